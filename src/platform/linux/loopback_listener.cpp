#include "platform/loopback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace zv::platform {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

std::expected<LoopbackListener, std::error_code> listen_on_loopback(int backlog) {
    os::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return std::unexpected(last_error());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port at bind, which is why getsockname has to follow.
    address.sin_port = 0;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return std::unexpected(last_error());
    }
    if (::listen(fd.get(), backlog) != 0) return std::unexpected(last_error());
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &size) != 0) return std::unexpected(last_error());
    return LoopbackListener{std::move(fd), ntohs(bound.sin_port)};
}

std::expected<std::optional<AcceptedConnection>, std::error_code> accept_waiting(const LoopbackListener& listener) {
    for (;;) {
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        // On Linux an accepted socket does not inherit the listener's non-blocking mode, so the
        // flags are given again.
        os::UniqueFd fd(
            ::accept4(listener.socket.get(), reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (fd) {
            AcceptedConnection accepted{std::move(fd), {}};
            if (peer.sin_family == AF_INET) std::memcpy(accepted.peer.data(), &peer.sin_addr.s_addr, 4);
            return std::optional<AcceptedConnection>(std::move(accepted));
        }
        // A peer that left before it was taken is nobody waiting.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return std::nullopt;
        // An interrupting signal is no failure, so the accept is tried again.
        if (errno != EINTR) return std::unexpected(last_error());
    }
}

}  // namespace zv::platform
