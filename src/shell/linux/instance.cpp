/*
 * Decides whether this process may run as the single instance, and restarts the program in place.
 * hold_instance() takes the lock and opens the hand-over listener, or passes the launch to the
 * holder and refuses; failures other than a held lock are only logged, and the start goes on.
 */
#include "shell/linux/instance.hpp"

#include "core/log_fmt.hpp"
#include "platform/local_socket.hpp"

#include <unistd.h>

namespace zv::shell {

namespace {

// Gives an empty string instead of throwing when the directory cannot be read.
std::string current_dir() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::string() : cwd.string();
}

}  // namespace

std::expected<InstanceHold, InstanceRefusal> hold_instance(const std::optional<std::filesystem::path>& lock_path,
                                                           const std::optional<std::filesystem::path>& socket,
                                                           const std::vector<std::string>& args) {
    InstanceHold hold;
    // No lock path means no check, and the socket is ignored as well.
    if (!lock_path) return hold;
    auto lock = platform::InstanceLock::acquire(*lock_path);
    if (lock) {
        hold.lock.emplace(std::move(*lock));
        if (socket) {
            auto listener = platform::local_socket::listen_owner_only(*socket);
            if (listener) {
                hold.listener = std::move(*listener);
            } else {
                core::log::logger<"shell">()->warn("Later launches cannot reach this instance: {}", listener.error());
            }
        }
    } else if (lock.error().held_elsewhere) {
        const platform::SecondLaunch launch{args, current_dir()};
        auto handed = socket ? platform::hand_over_launch(*socket, launch)
                             : std::expected<void, std::string>(std::unexpected(std::string("no hand-over socket")));
        // The refusal says already running even if the hand-over failed; only the text differs.
        return std::unexpected(InstanceRefusal{
            true, handed ? std::string("another instance is running; this launch was handed over to it")
                         : "another instance is running and could not be reached: " + handed.error()});
    } else {
        core::log::logger<"shell">()->warn("Running without the single-instance lock: {}", lock.error().text);
    }
    return hold;
}

std::string restart_process(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The pointers borrow from args, which must outlive the call; execv does not write through
    // them.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    // Reached only if execv failed, since success replaces the process.
    return platform::local_socket::errno_text("restart");
}

}  // namespace zv::shell
