#pragma once

// Local stream sockets reachable by the owning user only, for the
// single-instance hand-over and the shell's local clients.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "os/unique_fd.hpp"

namespace zv::platform::local_socket {

// Creates a listening socket at `path` with mode 0600. A socket file left at
// the path by an earlier run is replaced; any other file there is refused.
std::expected<os::UniqueFd, std::string> listen_owner_only(const std::filesystem::path& path);

std::expected<os::UniqueFd, std::string> connect_local(const std::filesystem::path& path);

// True when the process at the other end runs as the same user as this one.
bool peer_is_same_user(int socket_fd);

// Writes all of `data`, retrying short writes; false on failure. Sockets are
// written without raising SIGPIPE.
bool write_all(int fd, std::string_view data, bool is_socket);

std::string errno_text(std::string_view what);

}  // namespace zv::platform::local_socket
