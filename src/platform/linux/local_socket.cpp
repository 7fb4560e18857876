/*
 * Opens Unix stream sockets at a file path for one user's own processes, on both the listening and
 * the connecting side. Both sides turn the path into an address with address_of, and the
 * descriptor is handed to the caller, who owns it from then on. A process that accepts connections
 * can ask peer_is_same_user who is at the other end, and write_all sends a whole buffer over a
 * socket or another descriptor.
 */
#include "platform/local_socket.hpp"

#include "core/try.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zv::platform::local_socket {

// Reads errno, so it has to run before any other call that may change it.
std::string errno_text(std::string_view what) {
    return std::string(what) + ": " + std::strerror(errno);
}

namespace {

std::expected<sockaddr_un, std::string> address_of(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // One byte stays free for the terminating zero that the zeroed struct supplies: with Linux's
    // 108-byte sun_path, 107 bytes fit and 108 are refused.
    if (text.empty() || text.size() >= sizeof(address.sun_path)) {
        return std::unexpected("socket path is empty or longer than " +
                               std::to_string(sizeof(address.sun_path) - 1) + " bytes: " + text);
    }
    std::memcpy(address.sun_path, text.data(), text.size());
    return address;
}

}  // namespace

std::expected<os::UniqueFd, std::string> listen_owner_only(const std::filesystem::path& path) {
    auto address = ZV_TRY(address_of(path));

    struct stat st {};
    // bind fails on a name that exists, so a socket left from an earlier run is removed first.
    // lstat looks at a link itself, so a link is refused even if it points to a socket.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return std::unexpected("not a socket, left in place: " + path.native());
        if (unlink(path.c_str()) != 0) return std::unexpected(errno_text("removing the old socket"));
    }

    os::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(errno_text("socket"));
    // The socket file is born owner-only, so there is no moment in which
    // another user could connect.
    const mode_t previous = umask(0177);
    // The mode comes out as 0777 & ~0177 = 0600. The umask belongs to the whole process, so it is
    // put back before the result is looked at.
    const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(sockaddr_un));
    const int bind_errno = errno;
    umask(previous);
    if (bound != 0) {
        errno = bind_errno;
        return std::unexpected(errno_text("bind " + path.native()));
    }
    if (chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 16) != 0) {
        // The text is made before unlink, which could overwrite errno.
        auto error = errno_text("listen " + path.native());
        unlink(path.c_str());
        return std::unexpected(error);
    }
    return fd;
}

std::expected<os::UniqueFd, std::string> connect_local(const std::filesystem::path& path) {
    auto address = ZV_TRY(address_of(path));
    os::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(errno_text("socket"));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(sockaddr_un)) != 0) {
        return std::unexpected(errno_text("connect " + path.native()));
    }
    return fd;
}

// Compares the user id the kernel recorded for the connection with our effective one; if it can't
// be read, the answer is no.
bool peer_is_same_user(int socket_fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
    return peer.uid == geteuid();
}

// After false, part of the data may already have gone out. MSG_NOSIGNAL turns a closed peer into
// an EPIPE error instead of a SIGPIPE; plain write has no such flag.
bool write_all(int fd, std::string_view data, bool is_socket) {
    while (!data.empty()) {
        const ssize_t n = is_socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL)
                                    : ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A short write is normal, so the loop goes on with what is left.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace zv::platform::local_socket
