#pragma once

// Whether a file can be read right now without racing its writer: opened for
// reading only and closed again at once. There are no sharing modes here, so
// "another process holds it open for writing" is asked separately and reported
// as the held code.

#include <expected>
#include <filesystem>

namespace zv::platform {

// The platform's error code on failure; a file that another process has open
// for writing fails with a code for which is_held_code() (file_holders.hpp)
// is true.
std::expected<void, int> probe_file_readable(const std::filesystem::path& path);

}  // namespace zv::platform
