#pragma once

// Whole-file writes that a crash cannot leave half done, and bounded reads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace zv::core {

// Owner-only mode for private stores.
inline constexpr std::filesystem::perms kPrivateFileMode = std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::owner_write;
inline constexpr std::filesystem::perms kPrivateFolderMode = std::filesystem::perms::owner_all;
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

// The temporary file of a replacing or creating write is named with a prefix
// and six random characters; the default prefix is this one.
inline constexpr std::string_view kTempFilePrefix = ".tmp";

struct ReplaceOptions {
    // A prefix of its own lets a store find what an interrupted write of
    // its own left (remove_own_temp_files).
    std::string_view temp_prefix = kTempFilePrefix;
    using Rename = std::function<std::expected<void, std::error_code>(const std::filesystem::path& from,
                                                                      const std::filesystem::path& to)>;
    // How often the final rename is tried, and the wait before each retry.
    int rename_attempts = 1;
    std::chrono::milliseconds rename_retry_delay{0};
    // Empty: the file system's rename. Tests put a failing one in its place.
    Rename rename = {};
};

// As write_file_atomic, but the temporary file gets a name of its own
// (the options' prefix and six random characters in the folder of `path`,
// owner-only), so
// a stale or planted sibling is never touched, and a failed rename is retried
// as `options` say. On any failure the temporary file is removed and `path`
// keeps its previous content.
std::expected<void, std::string> replace_file_atomic(const std::filesystem::path& path,
                                                     std::span<const std::uint8_t> bytes,
                                                     const ReplaceOptions& options = {});

// As replace_file_atomic, but the final move never replaces anything: when
// `path` exists (a file, a folder or a link, also one that appeared while the
// temporary file was written) the call fails and the temporary file is removed.
std::expected<void, std::string> create_file_atomic(const std::filesystem::path& path,
                                                    std::span<const std::uint8_t> bytes,
                                                    std::string_view temp_prefix = kTempFilePrefix);

// Removes what writes with `temp_prefix` left in `folder` when the process
// was killed between creating the temporary file and moving it into place:
// the regular files of the calling user named exactly `temp_prefix` and six
// random characters, nothing else (no link is followed). Only for a folder
// whose writes with that prefix are all over: a store calls it as it opens.
// The number of files removed; listing failures and files that cannot be
// removed are left for the next time.
std::size_t remove_own_temp_files(const std::filesystem::path& folder, std::string_view temp_prefix);

// not_regular: a link, folder, FIFO, device or another user's file where
// ReadFileOptions::regular_only asks for a file of ours.
enum class ReadFileErrorKind { not_found, too_large, not_regular, io };

struct ReadFileError {
    ReadFileErrorKind kind;
    std::string message;
};

struct ReadFileOptions {
    // Only a regular file of the calling user named directly, as a private
    // file of the program's own folders is opened (os::open_private_file): a
    // symbolic link in the last component, a folder, a FIFO, a device or
    // another user's file is refused without being read (and a FIFO without
    // being waited on).
    bool regular_only = false;
};

// Reads the whole file when it holds at most `max_bytes`; a larger file is
// refused without being loaded.
std::expected<std::string, ReadFileError> read_file_limited(const std::filesystem::path& path, std::size_t max_bytes,
                                                            ReadFileOptions options = {});

// The claim file that marks a repair of `file` in progress: ".<name>.repair"
// beside it (the name alone for a file named without a folder). None for an
// empty path, a root, a path whose last step is "." or "..", or a name that
// is not UTF-8 text.
std::optional<std::filesystem::path> repair_claim_path(const std::filesystem::path& file);

}  // namespace zv::core
