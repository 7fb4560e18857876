#pragma once

// Check that a private folder is still reachable by its owner alone before
// its contents are trusted again, and make folders and files private: the
// sealed secrets in the database are only as safe as the file's mode, since
// the machine key behind the seal can be derived by any local user.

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

// Making private takes away every permission of the group and of others (and
// the special bits) and never adds one: the owner keeps exactly the
// permissions they had, so a folder or file they made read-only stays
// read-only (0555 becomes 0500, 0444 becomes 0400, 0755 becomes 0700).

// Creates `folder` (0700) when missing, its parents as the system makes them,
// and makes it private. Refused when it is a symbolic link, not a directory,
// or belongs to another user (left as it is).
std::expected<void, OwnerOnlyRefusal> make_owner_only_folder(const std::filesystem::path& folder);

// Makes `file` private, creating it empty (0600) when missing and `create` is
// set (a missing file is otherwise left missing). Refused when it is a
// symbolic link, not a regular file, or belongs to another user (left as it is).
std::expected<void, OwnerOnlyRefusal> make_owner_only_file(const std::filesystem::path& file, bool create);

// Makes an object already opened private to the calling user again, so that a
// widened access is repaired whenever the caller touches it: its mode made
// private as above, and no access-list entry beyond the mode bits (nor, on a
// folder, one its new files would inherit). Refused, and left as it is,
// when it is not of the kind `folder` says, belongs to another user, or is a
// file with more than one name (a hard link elsewhere could outlive it).
std::expected<void, OwnerOnlyRefusal> secure_owner_only(int fd, bool folder);

}  // namespace zv::platform
