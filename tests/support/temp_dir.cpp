/*
 * Makes the folder with mkdtemp and removes it in the destructor, where failures end in an
 * error_code because a destructor must not throw.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace zv::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zv-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // mkdtemp has replaced the six X's in place, so the pattern now names the real folder.
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Entries cannot be removed from a folder its owner may not write to.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view name, std::string_view contents) const {
    const auto file = path_ / name;
    std::ofstream(file, std::ios::binary) << contents;
    return file;
}

}  // namespace zv::test
