#include "platform/linux/lock_file.hpp"

#include "os/folder_entries.hpp"
#include "os/private_file.hpp"

namespace zv::platform::linux_impl {

std::expected<os::UniqueFd, LockFileError> lock_file_now(const std::filesystem::path& path) {
    auto fd = os::open_private_file(path, os::PrivateOpen::read_write_create);
    if (!fd) return std::unexpected(LockFileError{false, "open " + path.native() + ": " + fd.error().message()});
    // flock belongs to the open file description, so a second open in this
    // same process is refused like another process would be.
    if (auto locked = os::lock_exclusive_now(fd->get()); !locked) {
        const bool busy = locked.error() == std::errc::resource_unavailable_try_again;
        return std::unexpected(LockFileError{busy, "lock " + path.native() + ": " + locked.error().message()});
    }
    return std::move(*fd);
}

}  // namespace zv::platform::linux_impl
