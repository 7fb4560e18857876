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

// Opens `path` as a private file (created owner-only when missing; a link,
// a FIFO or another user's file is refused) and locks it exclusively without
// waiting. The lock ends with the descriptor or
// with the process, so a crashed holder never leaves it behind.
std::expected<os::UniqueFd, LockFileError> lock_file_now(const std::filesystem::path& path);

}  // namespace zv::platform::linux_impl
