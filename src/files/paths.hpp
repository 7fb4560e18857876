#pragma once

// Paths as the file rows and log lines of both simulators show them.

#include <filesystem>
#include <string>

namespace zv::files {

// A path as the rows store it: invalid characters replaced.
std::string path_text(const std::filesystem::path& path);

}  // namespace zv::files
