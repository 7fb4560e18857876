#pragma once

// Which processes hold a file open, and whether another process is writing
// it. There are no sharing modes on Linux, so "held by another process" means
// "open for writing in another process"; a game that is still recording its
// file is the case this is for.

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

// The short program name of a process, if it can be read.
std::optional<std::string> process_name(int pid);

int current_process_id();

// Whether a process other than this one has the file open for writing. The
// descriptor form asks about a file this process has open for reading.
bool held_for_writing(const std::filesystem::path& path);
bool held_for_writing(int fd);

}  // namespace zv::os
