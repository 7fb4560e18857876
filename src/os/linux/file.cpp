/*
 * Carries out the file primitives with Linux system calls and turns a failure into an error code.
 * New descriptors are put into a UniqueFd at once, through open_fd or in create_temp_file, so that
 * they close on every path. Status calls share status_of, and calls that answer with zero or an
 * error share done_if_zero. Errors travel through errno, which the next call may overwrite, so it
 * is read directly after the call that failed. No state is kept between calls.
 */
#include "os/file.hpp"

#include "os/linux/error.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <string>

namespace zv::os {

using linux_impl::last_error;

namespace {

// O_CLOEXEC is set in the open itself, so a program started by another thread at that moment
// cannot inherit the descriptor. `mode` matters only with O_CREAT, and the process's umask still
// takes bits away from it.
std::expected<UniqueFd, std::error_code> open_fd(const std::filesystem::path& path, int flags, mode_t mode = 0) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(last_error());
    return UniqueFd(fd);
}

// The link kind can come up only when the status was taken without following links, as link_status
// does.
FileStatus status_of(const struct stat& st) {
    const FileKind kind = S_ISREG(st.st_mode)   ? FileKind::regular
                         : S_ISDIR(st.st_mode) ? FileKind::folder
                         : S_ISLNK(st.st_mode) ? FileKind::link
                                               : FileKind::other;
    // The nanoseconds count forward even before 1970: -1 s and 500000000 ns make half a second
    // before the epoch.
    const auto since_epoch = std::chrono::seconds{st.st_mtim.tv_sec} + std::chrono::nanoseconds{st.st_mtim.tv_nsec};
    // A negative size is raised to 0 first, because the cast would turn -1 into a huge number.
    return FileStatus{kind, static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0)),
                      std::chrono::sys_time<std::chrono::nanoseconds>{since_epoch},
                      static_cast<std::uint64_t>(st.st_nlink)};
}

// Pass the call's result directly: anything run in between could change errno.
std::expected<void, std::error_code> done_if_zero(int result) {
    if (result != 0) return std::unexpected(last_error());
    return {};
}

}  // namespace

std::expected<UniqueFd, std::error_code> open_read(const std::filesystem::path& path, ReadOpenOptions options) {
    int flags = O_RDONLY;
    if (!options.follow_links) flags |= O_NOFOLLOW;
    // The flag stays on the descriptor after the open, which is why set_blocking exists.
    if (!options.block) flags |= O_NONBLOCK;
    return open_fd(path, flags);
}

std::expected<UniqueFd, std::error_code> open_folder(const std::filesystem::path& path) {
    return open_fd(path, O_RDONLY | O_DIRECTORY);
}

std::expected<UniqueFd, std::error_code> create_new_file(const std::filesystem::path& path, std::filesystem::perms mode) {
    // O_EXCL makes the test and the creation one step, so two callers cannot both create the name.
    // The mask leaves only permission bits for the system call.
    return open_fd(path, O_WRONLY | O_CREAT | O_EXCL, static_cast<mode_t>(mode & std::filesystem::perms::mask));
}

std::expected<void, std::error_code> create_folder(const std::filesystem::path& path, std::filesystem::perms mode) {
    // errno is looked at only when mkdir failed, as `||` stops after a success. EEXIST also covers
    // a plain file of that name.
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode & std::filesystem::perms::mask)) == 0 || errno == EEXIST) return {};
    return std::unexpected(last_error());
}

std::expected<TempFile, std::error_code> create_temp_file(const std::filesystem::path& folder, std::string_view prefix) {
    // mkostemp writes the chosen characters over the six X in this buffer, so the string must be
    // writable and holds the real name only after the call.
    std::string name = (folder / prefix).string() + "XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    return TempFile{UniqueFd(fd), std::filesystem::path(std::move(name))};
}

std::expected<std::vector<OwnedFile>, std::error_code> own_regular_files(const std::filesystem::path& folder,
                                                                         std::string_view prefix) {
    auto dir_fd = open_fd(folder, O_RDONLY | O_DIRECTORY);
    if (!dir_fd) return std::unexpected(dir_fd.error());
    DIR* dir = ::fdopendir(dir_fd->get());
    if (dir == nullptr) return std::unexpected(last_error());
    // Until fdopendir succeeds, dir_fd owns the descriptor and closes it on the error return. From
    // here on the directory stream owns it, and keeping both owners would close it twice.
    const int fd = dir_fd->release();  // closedir closes it
    const uid_t me = ::geteuid();
    std::vector<OwnedFile> found;
    for (;;) {
        // readdir returns null both at the end and on an error; only errno tells them apart. It is
        // cleared on each round because the fstatat below may have set it.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        const std::string_view name(entry->d_name);
        if (!name.starts_with(prefix)) continue;
        struct stat st {};
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        if (!S_ISREG(st.st_mode) || st.st_uid != me) continue;
        // The name is copied because the entry's memory may be reused by the next readdir.
        found.push_back(OwnedFile{folder / std::string(name), status_of(st).modified});
    }
    // Saved before closedir, which may change errno. After a failed read the partial list is
    // dropped.
    const int read_errno = errno;
    ::closedir(dir);
    if (read_errno != 0) return std::unexpected(std::error_code(read_errno, std::generic_category()));
    return found;
}

std::expected<void, std::error_code> set_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return std::unexpected(last_error());
    // Only O_NONBLOCK is cleared; the other flags are written back as they were read.
    return done_if_zero(::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK));
}

// May return fewer bytes than asked before the end of the file, so a caller wanting more must
// loop. An empty buffer also gives 0, which then does not mean the end.
std::expected<std::size_t, std::error_code> read_some(int fd, std::span<std::byte> buffer) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(last_error());
    }
}

std::expected<void, std::error_code> write_all(int fd, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        // After 4 of 10 bytes were written, the next round sends the remaining 6. When a later
        // round fails, the earlier bytes are already in the file.
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<std::uint64_t, std::error_code> seek(int fd, std::uint64_t offset, SeekFrom from) {
    // A larger offset would turn negative in the cast to off_t.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    // From the end, the offset is added: 0 gives the file's size, and 10 in a file of 100 bytes
    // gives 110, past its end.
    const off_t at = ::lseek(fd, static_cast<off_t>(offset), from == SeekFrom::start ? SEEK_SET : SEEK_END);
    if (at < 0) return std::unexpected(last_error());
    return static_cast<std::uint64_t>(at);
}

std::expected<void, std::error_code> sync(int fd) { return done_if_zero(::fsync(fd)); }

std::expected<FileStatus, std::error_code> file_status(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
    return status_of(st);
}

std::expected<FileStatus, std::error_code> file_status(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
    return status_of(st);
}

// For a link whose target is gone, this still reports the link, while file_status fails.
std::expected<FileStatus, std::error_code> link_status(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_error());
    return status_of(st);
}

std::expected<void, std::error_code> hard_link(const std::filesystem::path& existing,
                                               const std::filesystem::path& created) {
    return done_if_zero(::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, created.c_str(), 0));
}

std::expected<void, std::error_code> remove_file(const std::filesystem::path& path) {
    return done_if_zero(::unlink(path.c_str()));
}

// Both names must be on the same file system. When they already are hard links to one file, rename
// succeeds without doing anything and `from` remains.
std::expected<void, std::error_code> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    return done_if_zero(::rename(from.c_str(), to.c_str()));
}

}  // namespace zv::os
