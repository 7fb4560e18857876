#pragma once

// Whole-file writes that a crash cannot leave half done, and bounded reads.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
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

enum class ReadFileErrorKind { not_found, too_large, io };

struct ReadFileError {
    ReadFileErrorKind kind;
    std::string message;
};

// Reads the whole file when it holds at most `max_bytes`; a larger file is
// refused without being loaded.
std::expected<std::string, ReadFileError> read_file_limited(const std::filesystem::path& path, std::size_t max_bytes);

// The claim file that marks a repair of `file` in progress: ".<name>.repair"
// beside it (the name alone for a file named without a folder). None for an
// empty path, a root, a path whose last step is "." or "..", or a name that
// is not UTF-8 text.
std::optional<std::filesystem::path> repair_claim_path(const std::filesystem::path& file);

}  // namespace zv::core
