#include "platform/process_facts.hpp"

#include "platform/linux/proc_fields.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace zv::platform {

std::optional<ProcessFacts> process_facts(std::uint32_t pid) {
    if (pid == 0) return std::nullopt;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (comm) state ppid ..."; the program name may itself hold ") ".
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest(text);
    rest.remove_prefix(close + 1);
    // Fields from the state (third field) on; the start time is the 22nd field.
    std::string_view fields[20];
    if (linux_impl::split_fields(rest, fields) < std::size(fields) || fields[0].size() != 1) return std::nullopt;
    std::uint64_t ticks = 0;
    const std::string_view start_time = fields[19];
    const auto [ptr, ec] = std::from_chars(start_time.data(), start_time.data() + start_time.size(), ticks);
    if (ec != std::errc{} || ptr != start_time.data() + start_time.size()) return std::nullopt;
    const long per_second = ::sysconf(_SC_CLK_TCK);
    if (per_second <= 0 || 10'000'000 % per_second != 0) return std::nullopt;
    const char state = fields[0][0];
    // Z: ended, not yet collected; X and x: being torn down.
    const bool running = state != 'Z' && state != 'X' && state != 'x';
    return ProcessFacts{ticks * static_cast<std::uint64_t>(10'000'000 / per_second), running};
}

std::optional<ProcessWatch> ProcessWatch::open(std::uint32_t pid, std::uint64_t creation_time) {
    if (pid == 0) return std::nullopt;
    // The handle names the process it was opened on for good; the creation
    // time, read after opening it, shows that this is still the one meant.
    os::UniqueFd handle(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
    if (!handle) return std::nullopt;
    const auto facts = process_facts(pid);
    if (!facts || !facts->running || facts->creation_time != creation_time) return std::nullopt;
    return ProcessWatch(std::move(handle));
}

bool ProcessWatch::running() const {
    // The handle turns readable when the process ends.
    pollfd ended{handle_.get(), POLLIN, 0};
    const int ready = ::poll(&ended, 1, 0);
    return ready == 0;
}

}  // namespace zv::platform
