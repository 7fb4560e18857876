#include "platform/tcp_listeners.hpp"

#include "os/held_files.hpp"
#include "platform/linux/proc_fields.hpp"

#include <algorithm>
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

}  // namespace

std::expected<std::vector<TcpListener>, ListenerTableError> ipv4_tcp_listeners(
    std::optional<std::uint16_t> port, std::size_t max_rows, std::span<const std::uint32_t> likely_owners) {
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
