#pragma once

// Which processes hold a file open, and whether another process is writing
// it. There are no sharing modes on Linux, so "held by another process" means
// "open for writing in another process"; a game that is still recording its
// file is the case this is for.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zv::os {

struct OpenDescriptor {
    int pid = 0;
    int fd = -1;
    bool writable = false;
};

// Descriptors of every process we may inspect (this one included) that refer
// to one of `files`, matched by file identity, not by name. Files that do not
// exist are passed over.
std::vector<OpenDescriptor> descriptors_of(std::span<const std::filesystem::path> files);

struct SocketHolder {
    std::uint64_t inode = 0;
    int pid = 0;
};

// A process holding each socket of `inodes`, among those we may inspect: the
// first of `first` that holds it, else the first in /proc order (the lowest id:
// the one that made it, for a socket shared by forking); sockets no such
// process holds are left out. The scan stops once every socket has its holder,
// so a caller that knows the likely holder names it in `first` and spares the
// scan of every other process.
std::vector<SocketHolder> socket_holders(std::span<const std::uint64_t> inodes, std::span<const int> first = {});

// The short program name of a process, if it can be read.
std::optional<std::string> process_name(int pid);

int current_process_id();

// Whether a process with this id runs (one of another user's counts too).
bool process_exists(int pid);

// Whose writers count. The database diagnosis passes over this process's own
// connections; a source file that anyone writes, this process included, is
// not ready to be copied.
enum class Writers { other_processes, any_process };

// Whether the file is open for writing by a process that counts. The
// descriptor form asks about a file this process has open for reading.
bool held_for_writing(const std::filesystem::path& path, Writers writers = Writers::other_processes);
bool held_for_writing(int fd, Writers writers = Writers::other_processes);

}  // namespace zv::os
