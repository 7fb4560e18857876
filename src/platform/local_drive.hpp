#pragma once

// Whether a folder lies on a disk of this machine rather than on a network
// share or a user-space (FUSE) mount, judged by the type of the file system
// that holds it.

#include <cstdint>
#include <filesystem>

namespace zv::platform {

// A path that does not exist yet is judged by its nearest existing ancestor,
// the file system it would be created on. A path that cannot be examined for
// any other reason (no permission, a stale mount) is not local.
bool on_local_drive(const std::filesystem::path& path);

// The statfs f_type values of network and FUSE file systems.
bool is_remote_file_system_type(std::int64_t type);

}  // namespace zv::platform
