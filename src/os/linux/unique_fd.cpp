#include "os/unique_fd.hpp"

#include "os/linux/error.hpp"

#include <unistd.h>

namespace zv::os {

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

std::expected<void, std::error_code> UniqueFd::close() noexcept {
    // The descriptor is gone after close(2) even when it fails (EINTR included
    // on Linux), so it is never closed a second time.
    const int result = ::close(std::exchange(fd_, -1));
    if (result != 0) return std::unexpected(linux_impl::last_error());
    return {};
}

}  // namespace zv::os
