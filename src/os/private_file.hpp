#pragma once

// The one way the program opens a file of its own folders by name. What sits
// under a private name is only trusted when it is what the program put there:
// a symbolic link would send the reads or writes to a file someone else
// chose, and a FIFO or a device would hang the open or the read for good.

#include "os/unique_fd.hpp"

#include <expected>
#include <filesystem>
#include <system_error>
#include <type_traits>

namespace zv::os {

enum class PrivateOpen {
    read,               // an existing file, read only
    append_create,      // written at its end, created (owner-only) when missing
    read_write_create,  // read and written, created (owner-only) when missing
};

// What was found under the name instead of a file of ours. Each is an error
// code of its own whose message names it.
enum class PrivateFileRefusal {
    link = 1,     // a symbolic link
    not_regular,  // a FIFO, a device, a socket or a folder
    not_ours,     // a regular file of another user
};

const std::error_category& private_file_category();
inline std::error_code make_error_code(PrivateFileRefusal refusal) {
    return {static_cast<int>(refusal), private_file_category()};
}

// Opens `path` without following a link in its last component and without
// waiting, then keeps the file only when it is a regular file the calling
// user owns; reads and writes on it wait as usual. Anything else fails with a
// PrivateFileRefusal, a missing file (with `read`) with
// no_such_file_or_directory, any other failure with the system's code.
std::expected<UniqueFd, std::error_code> open_private_file(const std::filesystem::path& path,
                                                           PrivateOpen how = PrivateOpen::read);

}  // namespace zv::os

template <>
struct std::is_error_code_enum<zv::os::PrivateFileRefusal> : std::true_type {};
