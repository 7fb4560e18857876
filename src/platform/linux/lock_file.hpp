#pragma once

// An advisory lock file taken without waiting, shared by the single-instance
// lock and the live reader lock.

#include "os/unique_fd.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace zv::platform::linux_impl {

struct LockFileError {
    bool held_elsewhere = false;  // another open of the file holds the lock
    std::string text;
};

// Opens `path` (created owner-only when missing, never through a link) and
// locks it exclusively without waiting. The lock ends with the descriptor or
// with the process, so a crashed holder never leaves it behind.
std::expected<os::UniqueFd, LockFileError> lock_file_now(const std::filesystem::path& path);

}  // namespace zv::platform::linux_impl
