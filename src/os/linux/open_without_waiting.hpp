#pragma once

#include "os/unique_fd.hpp"

#include <sys/types.h>

#include <expected>
#include <system_error>

namespace zv::os::linux_impl {

// Opens `name` relative to `folder` (AT_FDCWD for a path) with O_NONBLOCK and
// O_CLOEXEC added, so that a FIFO planted under the name cannot hang the
// open, then takes O_NONBLOCK off again: reads and writes of regular files
// wait as usual.
std::expected<UniqueFd, std::error_code> open_without_waiting(int folder, const char* name, int flags, mode_t mode);

}  // namespace zv::os::linux_impl
