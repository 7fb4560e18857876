#pragma once

// A TCP listener on 127.0.0.1 for a browser's redirect back to the program:
// the system picks the port, child processes never inherit the socket, and
// connections are taken without waiting so that the caller polls them under
// its own budget.

#include "os/unique_fd.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <system_error>

namespace zv::platform {

struct LoopbackListener {
    os::UniqueFd socket;
    std::uint16_t port = 0;
};

// Bound to 127.0.0.1 on a port the system picks, listening with `backlog`;
// the socket is non-blocking.
std::expected<LoopbackListener, std::error_code> listen_on_loopback(int backlog);

struct AcceptedConnection {
    // Non-blocking, not inherited by child processes.
    os::UniqueFd socket;
    // The peer's IPv4 address in network order, e.g. {127, 0, 0, 1}.
    std::array<std::uint8_t, 4> peer{};
};

// The next connection waiting on `listener`; none when nobody waits (or the
// peer gave up before it was taken).
std::expected<std::optional<AcceptedConnection>, std::error_code> accept_waiting(const LoopbackListener& listener);

}  // namespace zv::platform
