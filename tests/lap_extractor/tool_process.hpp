#pragma once

#include "support/program_under_test.hpp"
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

// The executable the suites run: this build's, or the one ZV_E2E_LAP_EXTRACTOR names.
inline const char* lap_extractor_path() {
    return zv::test::program_under_test("ZV_E2E_LAP_EXTRACTOR", LAP_EXTRACTOR_PATH);
}

// `args` follow the program path; `program_name` is what the child sees as
// its first argument (the real path when empty).
ToolRun run_tool(const std::vector<std::string>& args, const std::string& program_name = {});

using zv::test::TempDir;

}  // namespace zv::lap_extractor::test
