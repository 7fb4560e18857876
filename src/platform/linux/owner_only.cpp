/*
 * Creates files and folders that only their owner can use, narrows existing ones, and checks
 * whether a folder is already that narrow. Paths are opened first, without following a link in the
 * last component, and the checks and changes then act on the descriptor, so they concern the
 * object that was opened even if its name is replaced meanwhile. restrict_opened is the shared
 * step that checks type and owner and cuts the mode; secure_owner_only also drops access lists.
 */
#include "platform/owner_only.hpp"

#include "os/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace zv::platform {

namespace {

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Takes away whatever the mode gives anyone but the owner (and the special
// bits), and nothing of the owner's own: a file or folder its owner made
// read-only stays read-only.
std::expected<void, OwnerOnlyRefusal> restrict_opened(int fd, bool directory) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return std::unexpected(OwnerOnlyRefusal{errno_text("stat")});
    if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        return std::unexpected(OwnerOnlyRefusal{directory ? "not a directory" : "not a regular file"});
    }
    if (st.st_uid != geteuid()) return std::unexpected(OwnerOnlyRefusal{"owned by another user"});
    // For example 0644 becomes 0600, 0555 becomes 0500 and 04755 becomes 0700. When nothing has to
    // go, fchmod is skipped.
    const mode_t owner_only = st.st_mode & S_IRWXU;
    if ((st.st_mode & 07777) != owner_only && fchmod(fd, owner_only) != 0) {
        return std::unexpected(OwnerOnlyRefusal{errno_text("chmod")});
    }
    return {};
}

// Reads the errno of the failed open, so it must be called directly after it.
OwnerOnlyRefusal open_refusal() {
    if (errno == ELOOP) return OwnerOnlyRefusal{"a symbolic link"};
    if (errno == ENOTDIR) return OwnerOnlyRefusal{"not a directory"};
    return OwnerOnlyRefusal{errno_text("open")};
}

}  // namespace

// Changes nothing. False means the folder was examined and is not owner-only; an error means it
// could not be examined or is no directory.
std::expected<bool, OwnerOnlyRefusal> folder_is_owner_only(int directory_fd) {
    struct stat st {};
    if (fstat(directory_fd, &st) != 0) return std::unexpected(OwnerOnlyRefusal{errno_text("stat")});
    if (!S_ISDIR(st.st_mode)) return std::unexpected(OwnerOnlyRefusal{"not a directory"});

    // The kernel keeps an access-list attribute only when the list holds more
    // than the three entries the mode bits express, so its presence means
    // someone besides the owner was given access. A default list needs no
    // check: with 0700 on the folder nobody else can reach what it holds.
    const ssize_t acl = fgetxattr(directory_fd, "system.posix_acl_access", nullptr, 0);
    // ENODATA means no list is set and ENOTSUP that the file system has none; both count as no
    // extra entries.
    if (acl < 0 && errno != ENODATA && errno != ENOTSUP) {
        return std::unexpected(OwnerOnlyRefusal{errno_text("reading the access list")});
    }
    const bool extra_entries = acl >= 0;
    // The mode must match exactly, so 0750 gives false, and so does 0500.
    return st.st_uid == geteuid() && (st.st_mode & 07777) == 0700 && !extra_entries;
}

std::expected<bool, OwnerOnlyRefusal> folder_is_owner_only(const std::filesystem::path& folder) {
    const os::UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::unexpected(open_refusal());
    return folder_is_owner_only(fd.get());
}

std::expected<void, OwnerOnlyRefusal> make_owner_only_folder(const std::filesystem::path& folder) {
    // A bare name has no parent, and the root is its own parent; neither needs this step. Parents
    // made here get the default mode and are not narrowed.
    if (folder.has_parent_path() && folder.parent_path() != folder) {
        std::error_code ec;
        std::filesystem::create_directories(folder.parent_path(), ec);
        if (ec) return std::unexpected(OwnerOnlyRefusal{"creating the parent folder: " + ec.message()});
    }
    // Something that already exists under this name is accepted for now; the open and
    // restrict_opened below refuse it if it is not a directory of this user.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(OwnerOnlyRefusal{errno_text("mkdir")});
    const os::UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::unexpected(open_refusal());
    return restrict_opened(fd.get(), true);
}

// With `create` false, a missing file counts as success, as there is nothing to narrow.
std::expected<void, OwnerOnlyRefusal> make_owner_only_file(const std::filesystem::path& file, bool create) {
    // O_NONBLOCK keeps the open from waiting for a writer on a FIFO, which restrict_opened then
    // refuses as not a regular file.
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (create ? O_CREAT : 0);
    const os::UniqueFd fd(open(file.c_str(), flags, 0600));
    if (!fd) {
        if (!create && errno == ENOENT) return {};
        return std::unexpected(open_refusal());
    }
    return restrict_opened(fd.get(), false);
}

std::expected<void, OwnerOnlyRefusal> secure_owner_only(int fd, bool folder) {
    if (!folder) {
        struct stat st {};
        if (fstat(fd, &st) != 0) return std::unexpected(OwnerOnlyRefusal{errno_text("stat")});
        // The mode belongs to the file, not the name, so a change would also show under its other
        // hard links. Other types pass on to restrict_opened, which refuses them.
        if (S_ISREG(st.st_mode) && st.st_nlink != 1) {
            return std::unexpected(OwnerOnlyRefusal{"a file with more than one name"});
        }
    }
    // Runs first so that type and owner are checked before a list is touched.
    if (auto restricted = restrict_opened(fd, folder); !restricted) return restricted;
    const auto drop_list = [fd](const char* name) -> std::expected<void, OwnerOnlyRefusal> {
        if (fremovexattr(fd, name) != 0 && errno != ENODATA && errno != ENOTSUP) {
            return std::unexpected(OwnerOnlyRefusal{errno_text("removing the access list")});
        }
        return {};
    };
    if (auto dropped = drop_list("system.posix_acl_access"); !dropped) return dropped;
    // Only folders carry a default list, which new entries inside would inherit.
    if (folder) return drop_list("system.posix_acl_default");
    return {};
}

}  // namespace zv::platform
