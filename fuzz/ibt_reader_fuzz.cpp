// libFuzzer target for the .ibt reader: every input is handed to the reader as
// a file, so the headers, counts, offsets, session-info text and records of
// any shape go through the same path as a recording from disk. The reader
// must answer with a parse result or an error, never crash or read outside
// what the file holds.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/log.hpp"
#include "ibt/parser.hpp"

namespace {

// One in-memory file for the whole run, rewritten for each input.
int memory_file() {
    static const int fd = [] {
        zv::core::log::Options quiet;
        quiet.filter = *zv::core::log::parse_filter("off");
        zv::core::log::init(std::move(quiet));
        return ::memfd_create("ibt-fuzz-input", MFD_CLOEXEC);
    }();
    return fd;
}

}  // namespace

#if !defined(__clang__)
// g++ also traces floating-point comparisons, which libFuzzer has no use
// for and does not define; they carry no feedback here.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = memory_file();
    if (fd < 0 || ::ftruncate(fd, 0) != 0) return 0;
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) return 0;
        done += static_cast<std::size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const auto parsed = zv::ibt::parse_ibt_file(path);
    if (!parsed) {
        // Every error has a text for the user.
        if (zv::ibt::error_message(parsed.error()).empty()) __builtin_trap();
    }
    (void)zv::ibt::read_ibt_session_lap_count(path);
    return 0;
}
