/*
 * Opens a loopback listener, connects to it from a second loopback address, and checks the
 * accepted peer and the flags on both sockets.
 */
#include "platform/loopback_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace zv::platform {
namespace {

// Close-on-exec is a flag of the descriptor, read with F_GETFD, while O_NONBLOCK belongs to the
// open file and is read with F_GETFL. Swapping the two would test the wrong bits.
bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool non_blocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// Binding before connecting fixes the source address the listener will see. The source port stays
// 0, so the system picks one.
os::UniqueFd connect_from(const char* source, std::uint16_t port) {
    os::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote), 0);
    return fd;
}

TEST(LoopbackListener, ListensOnAChosenPortAndNothingOfItIsInherited) {
    auto listener = listen_on_loopback(128);
    ASSERT_TRUE(listener);
    EXPECT_NE(listener->port, 0);
    EXPECT_TRUE(close_on_exec(listener->socket.get()));
    EXPECT_TRUE(non_blocking(listener->socket.get()));

    // Nobody waiting is no connection, not an error.
    auto none = accept_waiting(*listener);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    const auto client = connect_from("127.0.0.2", listener->port);
    std::optional<AcceptedConnection> accepted;
    // The accept does not wait, so the test polls, for about a second at most: 200 rounds of 5 ms.
    for (int i = 0; i < 200 && !accepted; ++i) {
        auto next = accept_waiting(*listener);
        ASSERT_TRUE(next);
        accepted = std::move(*next);
        if (!accepted) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->peer, (std::array<std::uint8_t, 4>{127, 0, 0, 2}));
    EXPECT_TRUE(close_on_exec(accepted->socket.get()));
    // On Linux an accepted socket does not take over the listener's non-blocking flag, so it has
    // to be set for the connection itself.
    EXPECT_TRUE(non_blocking(accepted->socket.get()));
}

}  // namespace
}  // namespace zv::platform
