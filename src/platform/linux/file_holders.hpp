#pragma once

// Linux side of the file holder layer. There are no sharing modes on Linux, so
// "held by another process" means "open for writing in another process". A
// read lease answers that for every process at once, but only for files we
// own; /proc/<pid>/fd answers it for the processes we may inspect, with names.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zv::platform::linux_impl {

struct OpenDescriptor {
    pid_t pid = 0;
    int fd = -1;
    bool writable = false;
};

// Descriptors of every inspectable process (this one included) that refer to
// one of the given files, matched by device and inode.
std::vector<OpenDescriptor> descriptors_of(std::span<const std::filesystem::path> files);

// The short program name of a process (/proc/<pid>/comm), if readable.
std::optional<std::string> process_name(pid_t pid);

// Whether the kernel would grant a read lease on the file, i.e. no process
// has it open for writing. Absent when a lease cannot be asked for (not the
// file's owner, a file system without leases, the file cannot be opened).
std::optional<bool> read_lease_available(const std::filesystem::path& path);

// Another process has the file open for writing.
bool written_by_other_process(const std::filesystem::path& path);

}  // namespace zv::platform::linux_impl
