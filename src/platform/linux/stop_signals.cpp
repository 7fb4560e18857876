#include "platform/stop_signals.hpp"

#include "core/log_fmt.hpp"
#include "os/thread.hpp"
#include "os/unique_fd.hpp"
#include "platform/local_socket.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

namespace zv::platform {

namespace {

using local_socket::errno_text;

struct StopSignal {
    int number;
    std::string_view name;
};
constexpr StopSignal kStopSignals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};

// What the handler touches: only these, and only what is safe in a handler.
std::atomic<int> g_pipe_write{-1};
std::atomic<bool> g_heard{false};

extern "C" void on_stop_signal(int number) {
    const int saved_errno = errno;
    if (g_heard.exchange(true)) {
        // A second request: the signal's own action, as if never handled.
        struct sigaction plain {};
        plain.sa_handler = SIG_DFL;
        ::sigemptyset(&plain.sa_mask);
        ::sigaction(number, &plain, nullptr);
        // Blocked while its handler runs, it takes effect as the handler returns.
        ::raise(number);
    } else {
        const auto byte = static_cast<unsigned char>(number);
        [[maybe_unused]] const auto written = ::write(g_pipe_write.load(), &byte, 1);
    }
    errno = saved_errno;
}

std::string_view name_of(int number) {
    for (const auto& s : kStopSignals) {
        if (s.number == number) return s.name;
    }
    return "a stop signal";
}

}  // namespace

std::expected<void, std::string> watch_stop_signals(std::function<void(std::string_view signal)> on_first) {
    static std::mutex installing;
    std::lock_guard lock(installing);
    if (g_pipe_write.load() >= 0) return std::unexpected(std::string("the stop signals are already watched"));

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe"));
    os::UniqueFd read_end(fds[0]);
    // Kept open for the life of the process: the handler may write at any time.
    g_pipe_write.store(fds[1]);

    try {
        std::thread([read_end = std::move(read_end), on_first = std::move(on_first)] {
            os::set_thread_name("divuved-signals");
            unsigned char byte = 0;
            ssize_t n = 0;
            do {
                n = ::read(read_end.get(), &byte, 1);
            } while (n < 0 && errno == EINTR);
            if (n != 1 || !on_first) return;
            try {
                on_first(name_of(byte));
            } catch (const std::exception& e) {
                core::log::logger<"platform">()->error("The quit on a stop signal failed: {}", e.what());
            }
        }).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(std::string("the stop-signal thread cannot start: ") + e.what());
    }

    for (const auto& s : kStopSignals) {
        struct sigaction current {};
        if (::sigaction(s.number, nullptr, &current) != 0) return std::unexpected(errno_text("sigaction"));
        if (current.sa_handler == SIG_IGN) continue;
        struct sigaction handled {};
        handled.sa_handler = on_stop_signal;
        ::sigemptyset(&handled.sa_mask);
        // Calls the other threads are in go on rather than fail with EINTR.
        handled.sa_flags = SA_RESTART;
        if (::sigaction(s.number, &handled, nullptr) != 0) return std::unexpected(errno_text("sigaction"));
    }
    return {};
}

}  // namespace zv::platform
