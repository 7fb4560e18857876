#include "platform/file_holders.hpp"

#include "os/held_files.hpp"
#include "os/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace zv::platform {

FileOpenProbe probe_file_open(const std::filesystem::path& path) {
    os::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        const int err = errno;
        if (err == ENOENT) return {FileOpenProbe::Kind::absent, 0};
        if (err == 0) return {FileOpenProbe::Kind::refused, 0};
        return {FileOpenProbe::Kind::os_error, err};
    }
    fd.reset();
    if (os::held_for_writing(path)) return {FileOpenProbe::Kind::os_error, EBUSY};
    return {FileOpenProbe::Kind::opened, 0};
}

bool is_held_code(int os_code) { return os_code == EBUSY || os_code == ETXTBSY; }

bool is_access_denied_code(int os_code) { return os_code == EACCES || os_code == EPERM; }

std::string_view io_error_kind_name(int os_code) {
    switch (os_code) {
        case ENOENT: return "NotFound";
        case EACCES:
        case EPERM: return "PermissionDenied";
        case EEXIST: return "AlreadyExists";
        case EBUSY: return "ResourceBusy";
        case EROFS: return "ReadOnlyFilesystem";
        case ENOSPC: return "StorageFull";
        case ENOTDIR: return "NotADirectory";
        case EISDIR: return "IsADirectory";
        case EINVAL: return "InvalidInput";
        case EINTR: return "Interrupted";
        case EAGAIN: return "WouldBlock";
        case ETIMEDOUT: return "TimedOut";
        case ENOTEMPTY: return "DirectoryNotEmpty";
        case EXDEV: return "CrossesDevices";
        case ENAMETOOLONG: return "InvalidFilename";
        case ELOOP: return "FilesystemLoop";
        case EMLINK: return "TooManyLinks";
        case EFBIG: return "FileTooLarge";
        case ETXTBSY: return "ExecutableFileBusy";
        case ESTALE: return "StaleNetworkFileHandle";
        case EDEADLK: return "Deadlock";
        case ENOMEM: return "OutOfMemory";
        case ENOSYS: return "Unsupported";
        default: return "Other";
    }
}

std::vector<FileHolder> find_file_holders(std::span<const std::filesystem::path> files) {
    const int self = os::current_process_id();
    std::vector<FileHolder> holders;
    for (const auto& d : os::descriptors_of(files)) {
        if (d.pid == self) continue;
        if (std::any_of(holders.begin(), holders.end(), [&d](const FileHolder& h) { return h.pid == d.pid; })) {
            continue;
        }
        if (auto name = os::process_name(d.pid)) holders.push_back({d.pid, std::move(*name)});
    }
    return holders;
}

FileOwnerClass file_owner_class(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return FileOwnerClass::unknown;
    // root plays the part of the administrators: a file made by a program
    // run with sudo belongs to it.
    if (st.st_uid == 0) return FileOwnerClass::administrators;
    if (st.st_uid == ::geteuid()) return FileOwnerClass::user;
    return FileOwnerClass::other;
}

std::optional<bool> process_elevated() { return ::geteuid() == 0; }

std::expected<bool, int> read_only_attribute(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
    return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

std::expected<void, int> create_and_remove_file(const std::filesystem::path& path) {
    // A new name only: whatever is already there (a link among them) is left alone.
    os::UniqueFd fd(::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd) return std::unexpected(errno);
    fd.reset();
    ::unlink(path.c_str());
    return {};
}

}  // namespace zv::platform
