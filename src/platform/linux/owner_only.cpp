#include "platform/owner_only.hpp"

#include "os/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zv::platform {

namespace {

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::expected<bool, OwnerOnlyRefusal> folder_is_owner_only(int directory_fd) {
    struct stat st {};
    if (fstat(directory_fd, &st) != 0) return std::unexpected(OwnerOnlyRefusal{errno_text("stat")});
    if (!S_ISDIR(st.st_mode)) return std::unexpected(OwnerOnlyRefusal{"not a directory"});

    // The kernel keeps an access-list attribute only when the list holds more
    // than the three entries the mode bits express, so its presence means
    // someone besides the owner was given access. A default list needs no
    // check: with 0700 on the folder nobody else can reach what it holds.
    const ssize_t acl = fgetxattr(directory_fd, "system.posix_acl_access", nullptr, 0);
    if (acl < 0 && errno != ENODATA && errno != ENOTSUP) {
        return std::unexpected(OwnerOnlyRefusal{errno_text("reading the access list")});
    }
    const bool extra_entries = acl >= 0;
    return st.st_uid == geteuid() && (st.st_mode & 07777) == 0700 && !extra_entries;
}

std::expected<bool, OwnerOnlyRefusal> folder_is_owner_only(const std::filesystem::path& folder) {
    const os::UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP) return std::unexpected(OwnerOnlyRefusal{"a symbolic link"});
        if (errno == ENOTDIR) return std::unexpected(OwnerOnlyRefusal{"not a directory"});
        return std::unexpected(OwnerOnlyRefusal{errno_text("open")});
    }
    return folder_is_owner_only(fd.get());
}

}  // namespace zv::platform
