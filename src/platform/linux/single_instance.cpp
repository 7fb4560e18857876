/*
 * Lets a second launch of the program pass its arguments and working directory to the one already
 * running. A lock file marks the running instance, and a socket beside it carries the message: one
 * JSON object ended by a newline. The decoder checks both fields and returns what is wrong as
 * text.
 */
#include "platform/single_instance.hpp"

#include "core/json.hpp"
#include "core/try.hpp"
#include "platform/known_folders.hpp"
#include "platform/linux/lock_file.hpp"
#include "platform/local_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace zv::platform {

using local_socket::errno_text;

std::expected<InstanceLock, InstanceLockError> InstanceLock::acquire(const std::filesystem::path& path) {
    auto fd = linux_impl::lock_file_now(path);
    if (!fd) return std::unexpected(InstanceLockError{fd.error().held_elsewhere, std::move(fd.error().text)});
    return InstanceLock(std::move(*fd));
}

InstancePaths instance_paths(const std::filesystem::path& fallback_dir) {
    // Both paths come from one folder; launches that resolve different folders would neither meet
    // at the lock nor find the socket.
    const auto dir = user_runtime_dir().value_or(fallback_dir);
    return InstancePaths{dir / "zarnel-divuved.lock", dir / "zarnel-divuved.sock"};
}

std::string encode_second_launch(const SecondLaunch& launch) {
    core::Json message = core::Json::object();
    message["args"] = launch.args;
    message["cwd"] = launch.cwd;
    return core::write_json(message) + "\n";
}

std::expected<SecondLaunch, std::string> decode_second_launch(std::string_view line) {
    auto parsed = core::parse_strict(line);
    if (!parsed) return std::unexpected(parsed.error().message);
    static constexpr std::string_view kFields[] = {"args", "cwd"};
    auto record = core::Record::read(*parsed, core::RecordShape{"SecondLaunch", kFields, 2, false});
    if (!record) return std::unexpected(record.error().message);
    SecondLaunch launch;
    auto args = record->get<std::span<const core::Json>>("args");
    if (!args) return std::unexpected(args.error().message);
    // One argument that is not a string rejects the whole message, so a launch never arrives with
    // only part of its arguments.
    for (const auto& arg : *args) {
        auto text = core::read<std::string>(arg);
        if (!text) return std::unexpected(text.error().message);
        launch.args.push_back(std::move(*text));
    }
    auto cwd = record->get<std::string>("cwd");
    if (!cwd) return std::unexpected(cwd.error().message);
    launch.cwd = std::move(*cwd);
    return launch;
}

std::expected<void, std::string> hand_over_launch(const std::filesystem::path& socket,
                                                  const SecondLaunch& launch) {
    auto fd = ZV_TRY(local_socket::connect_local(socket));
    if (!local_socket::write_all(fd.get(), encode_second_launch(launch), true)) {
        return std::unexpected(errno_text("send"));
    }
    ::shutdown(fd.get(), SHUT_WR);
    // Success means the bytes went into the socket; no reply is read, so it does not show that the
    // other side acted on them.
    return {};
}

}  // namespace zv::platform
