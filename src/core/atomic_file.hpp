#pragma once

// Whole-file writes that a crash cannot leave half done, and bounded reads.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace zv::core {

// Owner-only mode for private stores.
inline constexpr std::filesystem::perms kPrivateFileMode = std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::owner_write;
inline constexpr std::filesystem::perms kDefaultFileMode =
    kPrivateFileMode | std::filesystem::perms::group_read | std::filesystem::perms::others_read;

// Writes `bytes` to the sibling "<file name>.tmp", flushes it to disk, renames
// it over `path` and flushes the directory. Readers see either the old or the
// new content, never a mix. On a failure before the rename the .tmp is removed
// and the old file is left as it was. A failure to flush the directory after
// the rename is still reported, although `path` then already holds the new
// content. The mode applies to the new file (the process umask may narrow it).
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> bytes,
                                                   std::filesystem::perms mode = kDefaultFileMode);
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                   std::filesystem::perms mode = kDefaultFileMode);

// not_regular: a link, folder, FIFO or device where ReadFileOptions::regular_only asks for a file.
enum class ReadFileErrorKind { not_found, too_large, not_regular, io };

struct ReadFileError {
    ReadFileErrorKind kind;
    std::string message;
};

struct ReadFileOptions {
    // Only a regular file named directly: a symbolic link in the last
    // component, a folder, a FIFO or a device is refused without being read
    // (and a FIFO without being waited on).
    bool regular_only = false;
};

// Reads the whole file when it holds at most `max_bytes`; a larger file is
// refused without being loaded.
std::expected<std::string, ReadFileError> read_file_limited(const std::filesystem::path& path, std::size_t max_bytes,
                                                            ReadFileOptions options = {});

}  // namespace zv::core
