#include "platform/linux/file_holders.hpp"

#include "platform/file_holders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <utility>

namespace zv::platform {

namespace linux_impl {

namespace {

struct FileId {
    dev_t dev;
    ino_t ino;
    friend bool operator==(const FileId&, const FileId&) = default;
};

// A /proc entry name that is a whole decimal number (a pid or a descriptor).
std::optional<int> parse_number(const char* name) {
    int value = 0;
    const char* end = name;
    while (*end != '\0') ++end;
    auto [ptr, ec] = std::from_chars(name, end, value);
    if (end == name || ec != std::errc{} || ptr != end || value < 0) return std::nullopt;
    return value;
}

// The access mode of a descriptor from /proc/<pid>/fdinfo/<fd> ("flags: 0100002").
bool descriptor_writable(const std::string& fdinfo_path) {
    std::ifstream in(fdinfo_path);
    std::string key;
    while (in >> key) {
        if (key == "flags:") {
            std::string octal;
            in >> octal;
            unsigned long flags = std::strtoul(octal.c_str(), nullptr, 8);
            const auto mode = flags & O_ACCMODE;
            return mode == O_WRONLY || mode == O_RDWR;
        }
        std::string rest;
        std::getline(in, rest);
    }
    return false;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::vector<OpenDescriptor> descriptors_of(std::span<const std::filesystem::path> files) {
    std::vector<FileId> wanted;
    for (const auto& file : files) {
        struct stat st {};
        if (::stat(file.c_str(), &st) == 0) wanted.push_back({st.st_dev, st.st_ino});
    }
    std::vector<OpenDescriptor> found;
    if (wanted.empty()) return found;

    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (const dirent* entry = ::readdir(proc)) {
        const auto pid = parse_number(entry->d_name);
        if (!pid || *pid == 0) continue;
        const std::string fd_dir = "/proc/" + std::string(entry->d_name) + "/fd";
        DIR* fds = ::opendir(fd_dir.c_str());
        if (fds == nullptr) continue;  // gone, or not ours to inspect
        while (const dirent* fd_entry = ::readdir(fds)) {
            const auto fd = parse_number(fd_entry->d_name);
            if (!fd) continue;
            const std::string link = fd_dir + "/" + fd_entry->d_name;
            struct stat st {};
            if (::stat(link.c_str(), &st) != 0) continue;
            if (std::find(wanted.begin(), wanted.end(), FileId{st.st_dev, st.st_ino}) == wanted.end()) continue;
            const std::string info = "/proc/" + std::string(entry->d_name) + "/fdinfo/" + fd_entry->d_name;
            found.push_back({*pid, *fd, descriptor_writable(info)});
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return found;
}

std::optional<std::string> process_name(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!std::getline(in, name)) return std::nullopt;
    return name;
}

std::optional<bool> read_lease_available(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) return std::nullopt;
    // A writer that opens the file while we hold the lease makes the kernel
    // signal us (SIGIO by default, which would end the process). Route that
    // signal to one whose default is to be ignored; the lease is dropped
    // again at once, so the writer is delayed by no more than that.
    if (::fcntl(fd.get(), F_SETSIG, SIGURG) != 0) return std::nullopt;
    if (::fcntl(fd.get(), F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
        return true;
    }
    if (errno == EAGAIN) return false;
    return std::nullopt;  // EACCES/EPERM: not our file; EINVAL: no leases here
}

bool written_by_other_process(const std::filesystem::path& path) {
    const auto lease = read_lease_available(path);
    if (lease == true) return false;
    const pid_t self = ::getpid();
    bool self_writes = false;
    const std::filesystem::path one[] = {path};
    for (const auto& d : descriptors_of(one)) {
        if (!d.writable) continue;
        if (d.pid != self) return true;
        self_writes = true;
    }
    // The lease says someone writes; if it is not us, it is a process we
    // cannot see (another user, another PID namespace).
    return lease == false && !self_writes;
}

}  // namespace linux_impl

FileOpenProbe probe_file_open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT) return {FileOpenProbe::Kind::absent, 0};
        if (err == 0) return {FileOpenProbe::Kind::refused, 0};
        return {FileOpenProbe::Kind::os_error, err};
    }
    ::close(fd);
    if (linux_impl::written_by_other_process(path)) return {FileOpenProbe::Kind::os_error, EBUSY};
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
    const pid_t self = ::getpid();
    std::vector<FileHolder> holders;
    for (const auto& d : linux_impl::descriptors_of(files)) {
        if (d.pid == self) continue;
        if (std::any_of(holders.begin(), holders.end(), [&d](const FileHolder& h) { return h.pid == d.pid; })) {
            continue;
        }
        if (auto name = linux_impl::process_name(d.pid)) holders.push_back({d.pid, std::move(*name)});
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

std::expected<void, int> clear_read_only_attribute(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
    if (::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0) return std::unexpected(errno);
    return {};
}

std::expected<void, int> create_and_remove_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return std::unexpected(errno);
    ::close(fd);
    ::unlink(path.c_str());
    return {};
}

}  // namespace zv::platform
