#pragma once

#include "support/temp_dir.hpp"

// Runs the lap_extractor executable as a child process and captures what it
// writes and how it exits.

#include <filesystem>
#include <string>
#include <vector>

namespace zv::lap_extractor::test {

struct ToolRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// `args` follow the program path; `program_name` is what the child sees as
// its first argument (the real path when empty).
ToolRun run_tool(const std::vector<std::string>& args, const std::string& program_name = {});

using zv::test::TempDir;

}  // namespace zv::lap_extractor::test
