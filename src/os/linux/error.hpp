#pragma once

#include <cerrno>
#include <system_error>

namespace zv::os::linux_impl {

// errno as a portable error code: compares equal to std::errc values and reads
// as the system's description.
inline std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace zv::os::linux_impl
