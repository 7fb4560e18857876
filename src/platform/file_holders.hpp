#pragma once

// What the operating system can say about a file that an open failed on: can
// it be opened for writing, which processes hold it, who owns it, is it marked
// read-only. Used to explain and retry a failed open of the local database.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::platform {

// Outcome of opening an existing file for reading and writing (never creating
// or truncating it) and closing it again at once.
struct FileOpenProbe {
    enum class Kind { opened, absent, os_error, refused };
    Kind kind = Kind::opened;
    int os_code = 0;  // the platform's error code, for os_error

    friend bool operator==(const FileOpenProbe&, const FileOpenProbe&) = default;
};

// A file that another process holds open for writing probes as os_error with
// a code for which is_held_code() is true, even where the platform would let
// this process open it as well: the holder may be in the middle of writing.
FileOpenProbe probe_file_open(const std::filesystem::path& path);

bool is_held_code(int os_code);
bool is_access_denied_code(int os_code);

// Name of the error category of a platform error code, in the words the
// diagnosis uses: "NotFound", "PermissionDenied", "AlreadyExists",
// "ResourceBusy", ... and "Other" for codes without a category.
std::string_view io_error_kind_name(int os_code);

struct FileHolder {
    int pid = 0;
    std::string name;  // the program name as the system reports it, unfiltered
};

// Processes other than this one that have any of `files` open, in no
// particular order; a process holding several of them is listed once. Files
// that do not exist are passed over; processes that cannot be inspected are
// not listed.
std::vector<FileHolder> find_file_holders(std::span<const std::filesystem::path> files);

// Who owns a file, in the classes the diagnosis reports.
enum class FileOwnerClass { administrators, user, other, unknown };
FileOwnerClass file_owner_class(const std::filesystem::path& path);

// Whether this process runs with administrator rights; absent when unknown.
std::optional<bool> process_elevated();

// The file's read-only mark (no write permission for anyone), or the error code.
std::expected<bool, int> read_only_attribute(const std::filesystem::path& path);

// Creates `path` as a new file, closes and deletes it: whether the folder
// accepts new files. Anything already under the name (a link included) is
// left as it is and fails the call. A failed delete is ignored.
std::expected<void, int> create_and_remove_file(const std::filesystem::path& path);

}  // namespace zv::platform
