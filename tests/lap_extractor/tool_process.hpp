#pragma once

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

// A fresh directory under the system temp folder, removed on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace zv::lap_extractor::test
