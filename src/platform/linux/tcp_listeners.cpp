#include "platform/tcp_listeners.hpp"

#include "os/held_files.hpp"
#include "platform/linux/proc_fields.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>

namespace zv::platform {

namespace {

template <class T>
bool parse_hex(std::string_view text, T& value) {
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return ec == std::errc{} && ptr == text.data() + text.size() && !text.empty();
}

template <class T>
bool parse_decimal(std::string_view text, T& value) {
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc{} && ptr == text.data() + text.size() && !text.empty();
}

struct Row {
    TcpListener listener;
    std::uint64_t inode = 0;
};

constexpr std::string_view kListenState = "0A";

using ListenerRows = std::expected<std::vector<Row>, ListenerTableError>;

// The table as /proc/net/tcp prints it. Printing it walks the whole
// established-connection hash of the kernel as well, some milliseconds on a
// server, so it is only the fallback.
ListenerRows proc_listener_rows(std::optional<std::uint16_t> port, std::size_t max_rows) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    if (!in || !std::getline(in, line)) return std::unexpected(ListenerTableError::unreadable);  // header line
    std::vector<Row> rows;
    std::size_t listeners = 0;
    while (std::getline(in, line)) {
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
        std::string_view fields[10];
        if (linux_impl::split_fields(line, fields) < std::size(fields)) return std::unexpected(ListenerTableError::unreadable);
        if (fields[3] != kListenState) continue;
        if (++listeners > max_rows) return std::unexpected(ListenerTableError::too_many_rows);
        const std::string_view local = fields[1];
        const auto colon = local.find(':');
        std::uint32_t address = 0;
        std::uint16_t local_port = 0;
        Row row;
        if (colon != 8 || !parse_hex(local.substr(0, colon), address) || !parse_hex(local.substr(colon + 1), local_port) ||
            !parse_decimal(fields[9], row.inode)) {
            return std::unexpected(ListenerTableError::unreadable);
        }
        if (port && local_port != *port) continue;
        // The kernel prints the address word as it lies in memory, so its bytes
        // in memory order are the address in network order.
        std::memcpy(row.listener.address.data(), &address, sizeof address);
        row.listener.port = local_port;
        rows.push_back(row);
    }
    if (in.bad()) return std::unexpected(ListenerTableError::unreadable);
    return rows;
}

class NetlinkSocket {
public:
    NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
    ~NetlinkSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// The listeners as the kernel's socket diagnostics dump them: asked for the
// listening state alone, the kernel walks only its listening hash. Nothing
// when the dump cannot be had (no diagnostics module, a refusing sandbox).
std::optional<ListenerRows> diag_listener_rows(std::optional<std::uint16_t> port, std::size_t max_rows) {
    const NetlinkSocket socket;
    if (socket.fd() < 0) return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.request.sdiag_family = AF_INET;
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = 1U << TCP_LISTEN;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket.fd(), &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof ask)) {
        return std::nullopt;
    }
    std::vector<Row> rows;
    std::size_t listeners = 0;
    bool over = false;
    alignas(nlmsghdr) std::array<char, 32768> buffer;
    while (true) {
        const ssize_t got = ::recv(socket.fd(), buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        auto length = static_cast<unsigned>(got);
        for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(message, length);
             message = NLMSG_NEXT(message, length)) {
            if (message->nlmsg_type == NLMSG_DONE) {
                if (over) return std::unexpected(ListenerTableError::too_many_rows);
                return rows;
            }
            if (message->nlmsg_type == NLMSG_ERROR) return std::nullopt;
            if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                return std::nullopt;
            }
            const auto* socket_row = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
            // The dump is read to its end even past the limit, so that the
            // socket is closed with nothing left unread.
            if (socket_row->idiag_state != TCP_LISTEN || over) continue;
            if (++listeners > max_rows) {
                over = true;
                continue;
            }
            Row row;
            // Both words arrive in network order: the address bytes as they lie,
            // the port turned to the host's order.
            std::memcpy(row.listener.address.data(), &socket_row->id.idiag_src[0], row.listener.address.size());
            row.listener.port = ntohs(socket_row->id.idiag_sport);
            row.inode = socket_row->idiag_inode;
            if (!port || row.listener.port == *port) rows.push_back(row);
        }
    }
}

}  // namespace

std::expected<std::vector<TcpListener>, ListenerTableError> ipv4_tcp_listeners(
    std::optional<std::uint16_t> port, std::size_t max_rows, std::span<const std::uint32_t> likely_owners) {
    std::optional<ListenerRows> found = diag_listener_rows(port, max_rows);
    ListenerRows listed = found ? std::move(*found) : proc_listener_rows(port, max_rows);
    if (!listed) return std::unexpected(listed.error());
    std::vector<Row>& rows = *listed;

    std::vector<std::uint64_t> inodes;
    for (const Row& row : rows) {
        if (row.inode != 0) inodes.push_back(row.inode);
    }
    std::vector<int> first;
    for (const std::uint32_t pid : likely_owners) {
        if (pid > 0 && pid <= static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
            first.push_back(static_cast<int>(pid));
        }
    }
    const std::vector<os::SocketHolder> holders = os::socket_holders(inodes, first);
    std::vector<TcpListener> table;
    table.reserve(rows.size());
    for (Row& row : rows) {
        const auto holder = std::find_if(holders.begin(), holders.end(),
                                         [&](const os::SocketHolder& h) { return h.inode == row.inode; });
        if (holder != holders.end()) row.listener.owner_pid = static_cast<std::uint32_t>(holder->pid);
        table.push_back(row.listener);
    }
    return table;
}

}  // namespace zv::platform
