#pragma once

// Check that a private folder is still reachable by its owner alone before
// its contents are trusted again.

#include <expected>
#include <filesystem>
#include <string>

namespace zv::platform {

// The folder could not be inspected; callers treat it as a failed security check.
struct OwnerOnlyRefusal {
    std::string reason;
};

// True when the folder belongs to the calling user, its permission bits are
// exactly 0700 and it carries no access-list entry beyond them; false when any
// of that differs. Refused when the path is missing, is a symbolic link, is
// not a directory, or its access list cannot be read.
std::expected<bool, OwnerOnlyRefusal> folder_is_owner_only(const std::filesystem::path& folder);

// The same check on a folder already opened (O_DIRECTORY), so that the folder
// checked is the one the caller keeps using.
std::expected<bool, OwnerOnlyRefusal> folder_is_owner_only(int directory_fd);

}  // namespace zv::platform
