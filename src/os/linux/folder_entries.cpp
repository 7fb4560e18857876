/*
 * Works on the entries of a folder through an open folder descriptor, so renaming or swapping the
 * folder's path meanwhile does not redirect a call. Functions that take entry names refuse
 * anything but a plain component before any system call. `open_folder_no_follow` yields a
 * descriptor the others can use; opening by name goes through `open_without_waiting`, except for
 * exclusive creation.
 */
#include "os/folder_entries.hpp"

#include "os/linux/error.hpp"
#include "os/linux/open_without_waiting.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace zv::os {

using linux_impl::last_error;

namespace {

// One plain component: a name with a separator or a dot name would reach
// outside the folder.
bool is_plain_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::error_code invalid_name() { return std::make_error_code(std::errc::invalid_argument); }

}  // namespace

std::expected<UniqueFd, std::error_code> open_folder_no_follow(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    return UniqueFd(fd);
}

std::expected<UniqueFd, std::error_code> open_in_folder(int folder, std::string_view name, InFolderOpen how) {
    if (!is_plain_component(name)) return std::unexpected(invalid_name());
    const std::string text(name);
    constexpr int kFlags = O_NOFOLLOW | O_NOCTTY;
    switch (how) {
        // Opened without waiting: a FIFO planted under the name cannot hang the open.
        case InFolderOpen::read: return linux_impl::open_without_waiting(folder, text.c_str(), kFlags | O_RDONLY, 0);
        case InFolderOpen::read_write_create:
            return linux_impl::open_without_waiting(folder, text.c_str(), kFlags | O_RDWR | O_CREAT, 0600);
        case InFolderOpen::create_new_write: break;
    }
    // O_EXCL fails when the name exists, even as a link, so this open cannot meet a waiting FIFO
    // and needs no O_NONBLOCK.
    int fd = -1;
    do {
        fd = ::openat(folder, text.c_str(), kFlags | O_CLOEXEC | O_WRONLY | O_CREAT | O_EXCL, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(last_error());
    return UniqueFd(fd);
}

std::expected<std::vector<std::string>, std::error_code> folder_names(int folder, std::size_t most) {
    // A fresh open of the folder: the listing position of `folder` itself is
    // left alone.
    const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        // The error is taken before close, which may overwrite errno. Once fdopendir succeeds,
        // `dir` owns the descriptor and closedir closes it.
        const std::error_code error = last_error();
        ::close(fd);
        return std::unexpected(error);
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; a nonzero errno marks the failure,
    // hence the reset.
    errno = 0;
    // Stops one name past `most`, so the caller can tell a cut listing: with `most` 2 and five
    // files, three names come back.
    while (names.size() <= most) {
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    const int read_errno = errno;
    ::closedir(dir);
    if (read_errno != 0) return std::unexpected(std::error_code(read_errno, std::generic_category()));
    return names;
}

std::expected<void, std::error_code> remove_in_folder(int folder, std::string_view name) {
    if (!is_plain_component(name)) return std::unexpected(invalid_name());
    if (::unlinkat(folder, std::string(name).c_str(), 0) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<void, std::error_code> rename_in_folder_no_replace(int folder, std::string_view from,
                                                                 std::string_view to) {
    if (!is_plain_component(from) || !is_plain_component(to)) return std::unexpected(invalid_name());
    const std::string old_name(from);
    const std::string new_name(to);
    // RENAME_NOREPLACE makes the check and the rename one step: an existing `to` gives EEXIST and
    // both entries stay.
    if (::syscall(SYS_renameat2, folder, old_name.c_str(), folder, new_name.c_str(), RENAME_NOREPLACE) != 0) {
        return std::unexpected(last_error());
    }
    // Syncing the folder lets the new name survive a crash. A failure here is reported although
    // the rename has already happened.
    int rc = 0;
    do {
        rc = ::fsync(folder);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(last_error());
    return {};
}

// The lock belongs to the open file description, so it lasts until it is unlocked or the last
// duplicate of `fd` is closed.
std::expected<void, std::error_code> lock_exclusive_now(int fd) {
    int rc = 0;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (errno == EWOULDBLOCK) return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::unexpected(last_error());
    }
    return {};
}

}  // namespace zv::os
