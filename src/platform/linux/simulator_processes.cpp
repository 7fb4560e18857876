/*
 * Tells whether a simulator is running by walking /proc and matching the file name of each
 * process's program. The scan stops at the first match. When it cannot finish, because /proc fails
 * or too many processes are listed, the answer is true. A process whose program cannot be read
 * counts as no match.
 */
#include "platform/simulator_processes.hpp"

#include <dirent.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>

namespace zv::platform {

namespace {

// A /proc entry whose name is a whole decimal number: a process.
std::optional<std::uint32_t> process_id_of(const char* name) {
    std::uint32_t pid = 0;
    const char* end = name + std::strlen(name);
    const auto [ptr, ec] = std::from_chars(name, end, pid);
    // "12ab" stops before the end and "4294967296" does not fit 32 bits, so both are refused.
    if (name == end || ec != std::errc{} || ptr != end || pid == 0) return std::nullopt;
    return pid;
}

struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

std::optional<std::string> process_image_file_name(std::uint32_t pid) {
    if (pid == 0) return std::nullopt;
    // The image the process runs; another user's process cannot be looked at.
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::array<char, 4096> image{};
    const ssize_t length = ::readlink(link.c_str(), image.data(), image.size());
    // readlink cuts a long path without an error, so a full buffer is taken as a cut one.
    if (length <= 0 || static_cast<std::size_t>(length) >= image.size()) return std::nullopt;
    const std::string_view path(image.data(), static_cast<std::size_t>(length));
    const auto separator = path.find_last_of("/\\");
    return std::string(separator == std::string_view::npos ? path : path.substr(separator + 1));
}

std::optional<core::SimulatorKind> simulator_process_kind(std::uint32_t pid) {
    const auto name = process_image_file_name(pid);
    if (!name) return std::nullopt;
    return simulator_of_executable(*name);
}

bool simulator_running() {
    const std::unique_ptr<DIR, CloseDir> proc(::opendir("/proc"));
    if (!proc) return true;
    std::size_t listed = 0;
    while (true) {
        // readdir returns null both at the end and on an error; only errno, cleared before each
        // call, tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(proc.get());
        if (entry == nullptr) return errno != 0;
        const auto pid = process_id_of(entry->d_name);
        if (!pid) continue;
        if (++listed >= kSimulatorScanLimit) return true;
        if (simulator_process_kind(*pid)) return true;
    }
}

}  // namespace zv::platform
