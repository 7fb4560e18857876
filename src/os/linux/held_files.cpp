#include "os/held_files.hpp"

#include "os/linux/read_lease.hpp"
#include "os/unique_fd.hpp"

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

namespace zv::os {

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

// Calls `visit(pid, fd, pid_name, status)` for each descriptor of one process
// until it returns false; false when it did.
template <class Visit>
bool scan_process_descriptors(const char* pid_name, int pid, Visit& visit) {
    const std::string fd_dir = "/proc/" + std::string(pid_name) + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (fds == nullptr) return true;  // gone, or not ours to inspect
    bool more = true;
    while (more) {
        const dirent* fd_entry = ::readdir(fds);
        if (fd_entry == nullptr) break;
        const auto fd = parse_number(fd_entry->d_name);
        if (!fd) continue;
        struct stat st {};
        if (::stat((fd_dir + "/" + fd_entry->d_name).c_str(), &st) != 0) continue;
        more = visit(pid, *fd, pid_name, st);
    }
    ::closedir(fds);
    return more;
}

// The same for every process we may inspect, in the order /proc lists them
// (ascending process ids).
template <class Visit>
void scan_descriptors(Visit visit) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return;
    while (const dirent* entry = ::readdir(proc)) {
        const auto pid = parse_number(entry->d_name);
        if (!pid || *pid == 0) continue;
        if (!scan_process_descriptors(entry->d_name, *pid, visit)) break;
    }
    ::closedir(proc);
}

std::vector<OpenDescriptor> descriptors_of_ids(std::span<const FileId> wanted) {
    std::vector<OpenDescriptor> found;
    if (wanted.empty()) return found;
    scan_descriptors([&](int pid, int fd, const char* pid_name, const struct stat& st) {
        if (std::find(wanted.begin(), wanted.end(), FileId{st.st_dev, st.st_ino}) == wanted.end()) return true;
        const std::string info = "/proc/" + std::string(pid_name) + "/fdinfo/" + std::to_string(fd);
        found.push_back({pid, fd, descriptor_writable(info)});
        return true;
    });
    return found;
}

// The lease answers for every process at once but only on files we own; the
// /proc scan answers for the processes we may inspect. `id` is absent when the
// file could not be looked at.
bool written(std::optional<bool> lease, std::optional<FileId> id, Writers writers) {
    if (lease == true) return false;
    if (lease == false && writers == Writers::any_process) return true;
    const int self = writers == Writers::other_processes ? current_process_id() : -1;
    bool self_writes = false;
    const std::vector<OpenDescriptor> found =
        id ? descriptors_of_ids(std::span<const FileId>(&*id, 1)) : std::vector<OpenDescriptor>{};
    for (const auto& d : found) {
        if (!d.writable) continue;
        if (d.pid != self) return true;
        self_writes = true;
    }
    // The lease says someone writes; if it is not us, it is a process we
    // cannot see (another user, another PID namespace).
    return lease == false && !self_writes;
}

}  // namespace

namespace linux_impl {

std::optional<bool> read_lease_available(int fd) {
    // A writer that opens the file while we hold the lease makes the kernel
    // signal us (SIGIO by default, which would end the process). Route that
    // signal to one whose default is to be ignored; the lease is dropped
    // again at once, so the writer is delayed by no more than that.
    if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return std::nullopt;
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        return true;
    }
    if (errno == EAGAIN) return false;
    return std::nullopt;  // EACCES/EPERM: not our file; EINVAL: no leases here
}

}  // namespace linux_impl

std::vector<OpenDescriptor> descriptors_of(std::span<const std::filesystem::path> files) {
    std::vector<FileId> wanted;
    for (const auto& file : files) {
        struct stat st {};
        if (::stat(file.c_str(), &st) == 0) wanted.push_back({st.st_dev, st.st_ino});
    }
    return descriptors_of_ids(wanted);
}

std::vector<SocketHolder> socket_holders(std::span<const std::uint64_t> inodes, std::span<const int> first) {
    std::vector<SocketHolder> found;
    if (inodes.empty()) return found;
    auto visit = [&](int pid, int, const char*, const struct stat& st) {
        if (!S_ISSOCK(st.st_mode)) return true;
        const auto inode = static_cast<std::uint64_t>(st.st_ino);
        if (std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) return true;
        const bool seen = std::any_of(found.begin(), found.end(), [&](const SocketHolder& h) { return h.inode == inode; });
        if (!seen) found.push_back({inode, pid});
        return found.size() < inodes.size();
    };
    for (const int pid : first) {
        if (pid <= 0) continue;
        if (!scan_process_descriptors(std::to_string(pid).c_str(), pid, visit)) return found;
    }
    scan_descriptors(visit);
    return found;
}

std::optional<std::string> process_name(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!std::getline(in, name)) return std::nullopt;
    return name;
}

int current_process_id() { return static_cast<int>(::getpid()); }

bool process_exists(int pid) {
    if (pid <= 0) return false;
    // Signal 0 only checks; EPERM means it exists but is not ours.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

bool held_for_writing(const std::filesystem::path& path, Writers writers) {
    std::optional<bool> lease;
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd) lease = linux_impl::read_lease_available(fd.get());
    if (lease == true) return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return written(lease, std::nullopt, writers);
    return written(lease, FileId{st.st_dev, st.st_ino}, writers);
}

bool held_for_writing(int fd, Writers writers) {
    const auto lease = linux_impl::read_lease_available(fd);
    if (lease == true) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return written(lease, std::nullopt, writers);
    return written(lease, FileId{st.st_dev, st.st_ino}, writers);
}

}  // namespace zv::os
