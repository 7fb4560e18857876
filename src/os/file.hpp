#pragma once

// Thin file primitives over descriptors. Each does one system call (retrying
// an interrupted one) and returns the system's error code on failure; the
// callers word their own messages.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "os/unique_fd.hpp"

namespace zv::os {

struct ReadOpenOptions {
    // Off: a symbolic link in the last component fails with
    // std::errc::too_many_symbolic_link_levels instead of being followed.
    bool follow_links = true;
    // Off: the open does not wait (a FIFO without a writer); see set_blocking.
    bool block = true;
};

// Opens an existing file for reading.
std::expected<UniqueFd, std::error_code> open_read(const std::filesystem::path& path, ReadOpenOptions options = {});
// Opens a folder so that it can be flushed.
std::expected<UniqueFd, std::error_code> open_folder(const std::filesystem::path& path);
// Creates a new file for writing with `mode`; an existing file or link there
// fails with std::errc::file_exists.
std::expected<UniqueFd, std::error_code> create_new_file(const std::filesystem::path& path, std::filesystem::perms mode);
// Creates the folder with `mode` (its parent must exist) when nothing is
// there yet. Whatever is already there, a link included, is left as it is and
// is no failure: the caller checks what it found.
std::expected<void, std::error_code> create_folder(const std::filesystem::path& path, std::filesystem::perms mode);

struct TempFile {
    UniqueFd fd;
    std::filesystem::path path;
};
// Creates an owner-only file named `prefix` plus six random characters in
// `folder`; removing it is the caller's part.
std::expected<TempFile, std::error_code> create_temp_file(const std::filesystem::path& folder, std::string_view prefix);

// Makes reads on a descriptor opened with `block = false` wait again.
std::expected<void, std::error_code> set_blocking(int fd);

// Reads up to `buffer.size()` bytes; 0 at the end of the file.
std::expected<std::size_t, std::error_code> read_some(int fd, std::span<std::byte> buffer);
// Writes all of `bytes`, going on after short writes.
std::expected<void, std::error_code> write_all(int fd, std::span<const std::byte> bytes);

enum class SeekFrom { start, end };
// Moves the file position; the new position from the start of the file.
std::expected<std::uint64_t, std::error_code> seek(int fd, std::uint64_t offset, SeekFrom from = SeekFrom::start);

// Flushes the file's (or folder's) data to the storage device.
std::expected<void, std::error_code> sync(int fd);

// `link`: a symbolic link itself, only from link_status.
enum class FileKind { regular, folder, other, link };

struct FileStatus {
    FileKind kind = FileKind::other;
    std::uint64_t size = 0;
    std::chrono::sys_time<std::chrono::nanoseconds> modified{};
    // Names the file has (hard links); a second name elsewhere could outlive a removal or a check.
    std::uint64_t links = 0;
};

// Status of an open file, or of the file at `path` (links followed).
std::expected<FileStatus, std::error_code> file_status(int fd);
std::expected<FileStatus, std::error_code> file_status(const std::filesystem::path& path);
// Status of the name itself: a symbolic link is reported as FileKind::link, not followed.
std::expected<FileStatus, std::error_code> link_status(const std::filesystem::path& path);

struct OwnedFile {
    std::filesystem::path path;
    std::chrono::sys_time<std::chrono::nanoseconds> modified{};
};
// The regular files directly in `folder` whose names begin with `prefix` and
// that the calling user owns. Links are looked at, never followed, and left out.
std::expected<std::vector<OwnedFile>, std::error_code> own_regular_files(const std::filesystem::path& folder,
                                                                         std::string_view prefix);

// Removes one file name; a name that is not there fails with
// std::errc::no_such_file_or_directory.
std::expected<void, std::error_code> remove_file(const std::filesystem::path& path);
// Gives the file `existing` the second name `created`; an existing name
// there fails with std::errc::file_exists. Links in `existing` are not followed.
std::expected<void, std::error_code> hard_link(const std::filesystem::path& existing,
                                               const std::filesystem::path& created);
// Renames `from` over `to` in one step.
std::expected<void, std::error_code> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace zv::os
