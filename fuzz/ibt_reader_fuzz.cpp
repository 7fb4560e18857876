// libFuzzer target for the .ibt reader: every input is handed to the reader as
// a file, so the headers, counts, offsets, session-info text and records of
// any shape go through the same path as a recording from disk. What the
// reader accepts then goes through the rest of the analysis a user's file
// gets before anything is stored: the lap limits, the session starts and the
// analysis of every session (laps, corners, stints, race facts). Each step
// must answer with a result or an error, never crash or read outside what
// the file holds.

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "fuzz_support.hpp"
#include "files/file_timestamps.hpp"
#include "files/lap_limits.hpp"
#include "files/processing_error.hpp"
#include "ibt/analysis_step.hpp"
#include "ibt/parser.hpp"

namespace {

using zv::fuzz::require;

// One in-memory file for the whole run, rewritten for each input.
int memory_file() {
    static const int fd = ::memfd_create("ibt-fuzz-input", MFD_CLOEXEC);
    return fd;
}

// Lap limits, session starts and the analysis of each session, as the
// processing job runs them after a successful read.
void analyse(zv::ibt::ParsedIbtFile file, const std::string& path) {
    using namespace zv::ibt;
    if (!zv::files::check_lap_limits(file.laps, file.min_lap_ms)) return;
    file.laps = partition_kept_laps(std::move(file.laps)).kept;

    // A fixed "now" and zone keep a run repeatable.
    const zv::core::WallTime now{std::chrono::seconds(1'700'000'000)};
    IbtBundleInput input;
    input.file_start = settle_session_start(file.session_start_date, path, zv::files::WallClockZone::utc(), now);
    input.starts = session_start_entries(file.sub_session_starts, file.tick_rate, input.file_start);
    input.source_key = ibt_source_key(std::nullopt, path);
    input.parsed = std::move(file);
    const IbtSessionBundles bundles = build_ibt_session_bundles(std::move(input));
    require(!bundles.groups.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zv::fuzz::quiet_logs();
    const int fd = memory_file();
    if (fd < 0 || ::ftruncate(fd, 0) != 0) return 0;
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) return 0;
        done += static_cast<std::size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    auto parsed = zv::ibt::parse_ibt_file(path);
    if (parsed) {
        analyse(std::move(*parsed), path);
    } else {
        // Every error has a text for the user.
        require(!zv::files::error_message(parsed.error()).empty());
    }
    (void)zv::ibt::read_ibt_session_lap_count(path);
    return 0;
}
