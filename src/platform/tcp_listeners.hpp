#pragma once

// The IPv4 TCP listener table with the process that owns each listener.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

namespace zv::platform {

struct TcpListener {
    std::array<std::uint8_t, 4> address{};  // in network order: {127, 0, 0, 1}
    std::uint16_t port = 0;
    // The process holding the listening socket: the first of the caller's
    // likely owners that holds it, else the first in process id order (the
    // maker, for a socket that forked processes share); 0 when no process we
    // may inspect holds it.
    std::uint32_t owner_pid = 0;
};

enum class ListenerTableError : std::uint8_t {
    unreadable,    // the system's table could not be read or parsed
    too_many_rows, // more listeners than the caller's limit
};

// Listeners on `port` (every port when absent). The whole table counts
// towards `max_rows`, so a caller's limit holds whatever the filter. Owners
// are looked for among `likely_owners` first, which spares a scan of every
// process when one of them holds the socket.
std::expected<std::vector<TcpListener>, ListenerTableError> ipv4_tcp_listeners(
    std::optional<std::uint16_t> port, std::size_t max_rows, std::span<const std::uint32_t> likely_owners = {});

}  // namespace zv::platform
