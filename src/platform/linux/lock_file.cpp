#include "platform/linux/lock_file.hpp"

#include "platform/local_socket.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace zv::platform::linux_impl {

std::expected<os::UniqueFd, LockFileError> lock_file_now(const std::filesystem::path& path) {
    os::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return std::unexpected(LockFileError{false, local_socket::errno_text("open " + path.native())});
    // flock belongs to the open file description, so a second open in this
    // same process is refused like another process would be.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const bool busy = errno == EWOULDBLOCK;
        return std::unexpected(LockFileError{busy, local_socket::errno_text("lock " + path.native())});
    }
    return fd;
}

}  // namespace zv::platform::linux_impl
