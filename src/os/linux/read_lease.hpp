#pragma once

#include <optional>

namespace zv::os::linux_impl {

// Whether the kernel grants a read lease on the file open for reading at `fd`,
// i.e. no process (this one included) has it open for writing. Absent when a
// lease cannot be asked for: not the file's owner, or a file system without
// leases.
std::optional<bool> read_lease_available(int fd);

}  // namespace zv::os::linux_impl
