/*
 * Opens a file without blocking, then restores blocking mode on the same descriptor, retrying an
 * open that a signal interrupted.
 */
#include "os/linux/open_without_waiting.hpp"

#include "os/linux/error.hpp"

#include <fcntl.h>

#include <cerrno>

namespace zv::os::linux_impl {

std::expected<UniqueFd, std::error_code> open_without_waiting(int folder, const char* name, int flags, mode_t mode) {
    int fd = -1;
    do {
        fd = ::openat(folder, name, flags | O_NONBLOCK | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(last_error());
    // Owned from here on, so a failing fcntl closes the descriptor on return.
    UniqueFd owned(fd);
    const int current = ::fcntl(fd, F_GETFL);
    if (current < 0 || ::fcntl(fd, F_SETFL, current & ~O_NONBLOCK) != 0) return std::unexpected(last_error());
    return owned;
}

}  // namespace zv::os::linux_impl
