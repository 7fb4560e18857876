#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

namespace zv::core {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadChunk = 64 * 1024;

std::string os_error(std::string_view what, const fs::path& p, int err) {
    return std::string{what} + " " + p.string() + ": " + std::generic_category().message(err);
}

class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    // Closes now so that a failed close (lost delayed write) can be seen.
    int close() {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> bytes, const fs::path& p) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error("cannot write", p, errno));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

// Writes and closes the temporary file; the caller removes it on failure.
std::expected<void, std::string> fill_temp(const fs::path& tmp, std::span<const std::uint8_t> bytes, fs::perms mode) {
    UniqueFd fd{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                       static_cast<mode_t>(mode & fs::perms::mask))};
    if (fd.get() < 0) return std::unexpected(os_error("cannot create", tmp, errno));
    if (auto r = write_all(fd.get(), bytes, tmp); !r) return r;
    if (::fsync(fd.get()) != 0) return std::unexpected(os_error("cannot flush", tmp, errno));
    if (fd.close() != 0) return std::unexpected(os_error("cannot close", tmp, errno));
    return {};
}

std::expected<void, std::string> sync_directory(const fs::path& dir) {
    UniqueFd fd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (fd.get() < 0) return std::unexpected(os_error("cannot open directory", dir, errno));
    // Some file systems cannot flush a directory at all; nothing more can be done there.
    if (::fsync(fd.get()) != 0 && errno != EINVAL) return std::unexpected(os_error("cannot flush directory", dir, errno));
    return {};
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::span<const std::uint8_t> bytes,
                                                   fs::perms mode) {
    if (!path.has_filename()) return std::unexpected("no file name in " + path.string());
    fs::path tmp = path;
    tmp += ".tmp";
    // A .tmp left by an interrupted write is replaced, not reused: reusing it
    // would keep its old mode, and creating exclusively refuses a planted link.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error("cannot remove", tmp, errno));
    if (auto r = fill_temp(tmp, bytes, mode); !r) {
        ::unlink(tmp.c_str());
        return r;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(os_error("cannot replace", path, err));
    }
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path{"."};
    return sync_directory(dir);
}

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view bytes, fs::perms mode) {
    return write_file_atomic(path, std::span{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, mode);
}

std::expected<std::string, ReadFileError> read_file_limited(const fs::path& path, std::size_t max_bytes) {
    UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (fd.get() < 0) {
        const int err = errno;
        const auto kind = err == ENOENT || err == ENOTDIR ? ReadFileErrorKind::not_found : ReadFileErrorKind::io;
        return std::unexpected(ReadFileError{kind, os_error("cannot open", path, err)});
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(ReadFileError{ReadFileErrorKind::io, os_error("cannot stat", path, errno)});
    if (S_ISDIR(st.st_mode)) return std::unexpected(ReadFileError{ReadFileErrorKind::io, os_error("cannot read", path, EISDIR)});
    const auto too_large = [&] {
        return std::unexpected(ReadFileError{ReadFileErrorKind::too_large,
                                             path.string() + " is larger than " + std::to_string(max_bytes) + " bytes"});
    };
    const auto size = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
    if (S_ISREG(st.st_mode) && size > max_bytes) return too_large();

    // The reported size can be stale or zero (growing files, pseudo files), so
    // read until the end but never more than one byte past the cap.
    const std::size_t limit = max_bytes == std::numeric_limits<std::size_t>::max() ? max_bytes : max_bytes + 1;
    std::string out;
    out.reserve(std::min(size, max_bytes));
    while (out.size() < limit) {
        const std::size_t want = std::min(kReadChunk, limit - out.size());
        const std::size_t old = out.size();
        out.resize(old + want);
        const ssize_t n = ::read(fd.get(), out.data() + old, want);
        if (n < 0) {
            if (errno == EINTR) {
                out.resize(old);
                continue;
            }
            return std::unexpected(ReadFileError{ReadFileErrorKind::io, os_error("cannot read", path, errno)});
        }
        out.resize(old + static_cast<std::size_t>(n));
        if (n == 0) break;
    }
    if (out.size() > max_bytes) return too_large();
    return out;
}

}  // namespace zv::core
