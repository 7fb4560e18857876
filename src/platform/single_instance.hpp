#pragma once

// One running instance per user: a lock file held for the life of the
// process, and a hand-over of later launches to the running instance.

#include "os/unique_fd.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::platform {

// A launch of the program while this instance runs.
struct SecondLaunch {
    std::vector<std::string> args;
    std::string cwd;
};

struct InstanceLockError {
    bool held_elsewhere = false;  // another live process holds the lock
    std::string text;
};

class InstanceLock {
public:
    // Takes `path` (created owner-only when missing) without waiting. The lock
    // ends with this object or with the process, however it ends.
    static std::expected<InstanceLock, InstanceLockError> acquire(const std::filesystem::path& path);

private:
    explicit InstanceLock(os::UniqueFd fd) : fd_(std::move(fd)) {}
    os::UniqueFd fd_;
};

// Where the lock and the hand-over socket live: the runtime folder, or the
// given fallback folder when there is none.
struct InstancePaths {
    std::filesystem::path lock;
    std::filesystem::path socket;
};
InstancePaths instance_paths(const std::filesystem::path& fallback_dir);

// Second launch side: sends the launch to the running instance's socket.
std::expected<void, std::string> hand_over_launch(const std::filesystem::path& socket,
                                                  const SecondLaunch& launch);

// The one-line form sent over the socket, and its reading on the other side.
std::string encode_second_launch(const SecondLaunch& launch);
std::expected<SecondLaunch, std::string> decode_second_launch(std::string_view line);

}  // namespace zv::platform
