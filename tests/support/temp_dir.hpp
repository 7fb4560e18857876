#pragma once

#include <filesystem>
#include <string_view>

namespace zv::test {

// A fresh, uniquely named folder under the system temp folder, removed with
// everything in it on destruction (also when a test made parts of it read-only).
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
    // Writes a file of `contents` in the folder and returns its path.
    std::filesystem::path write(std::string_view name, std::string_view contents) const;

private:
    std::filesystem::path path_;
};

}  // namespace zv::test
