#pragma once

// Steam's list of game libraries (steamapps/libraryfolders.vdf), read the
// simple way: each line that holds the quoted key "path" and a quoted value
// names one library. Nesting and every other key are ignored.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::lmu {

// The file lists a handful of libraries; anything larger is not Steam's file.
inline constexpr std::size_t kMaxLibraryFileBytes = 1024 * 1024;

// The library paths named in the text, in order, with every doubled
// backslash made single. Lines end at a line feed; a carriage return before
// it is dropped.
std::vector<std::string> parse_library_folders(std::string_view text);

// The file's text; none when it is missing, cannot be read, is larger than
// kMaxLibraryFileBytes or is not valid UTF-8.
std::optional<std::string> read_library_file(const std::filesystem::path& path);

}  // namespace zv::lmu
