#pragma once

// Files named inside one open folder. Every call works relative to the
// folder's descriptor, so a folder renamed or swapped for a link after it was
// opened and checked cannot redirect what is opened, written or removed; no
// call follows a symbolic link in the name it is given.

#include "os/unique_fd.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zv::os {

// Opens `path` as a folder. A symbolic link as its last component fails with
// std::errc::too_many_symbolic_link_levels, anything but a folder with
// std::errc::not_a_directory.
std::expected<UniqueFd, std::error_code> open_folder_no_follow(const std::filesystem::path& path);

enum class InFolderOpen {
    read,              // an existing file, read only
    read_write_create, // read and write, created (owner-only) when missing
    create_new_write,  // a new file (owner-only) for writing; an existing name fails with file_exists
};

// Opens `name` (one component, no separator) in the open `folder`. A link
// there fails with too_many_symbolic_link_levels, a missing name with
// no_such_file_or_directory.
std::expected<UniqueFd, std::error_code> open_in_folder(int folder, std::string_view name, InFolderOpen how);

// The names in the open `folder` ("." and ".." left out), in the order the
// system lists them; the listing stops after `most` + 1 names so that a
// caller learns that there are more than `most` without reading them all.
std::expected<std::vector<std::string>, std::error_code> folder_names(int folder, std::size_t most);

// Removes the file `name` of the open `folder` (never a folder).
std::expected<void, std::error_code> remove_in_folder(int folder, std::string_view name);

// Renames `from` to `to` inside the open `folder` without ever replacing: an
// existing `to` fails with file_exists. The folder is flushed afterwards so
// that the new name is on disk when the call returns.
std::expected<void, std::error_code> rename_in_folder_no_replace(int folder, std::string_view from,
                                                                 std::string_view to);

// Takes the exclusive lock of an open file without waiting. The lock belongs
// to this open of the file, so a second open in the same process is refused
// like another process would be (resource_unavailable_try_again); it ends
// when the descriptor closes or the process ends.
std::expected<void, std::error_code> lock_exclusive_now(int fd);

}  // namespace zv::os
