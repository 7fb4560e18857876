#include "ibt/buffered_file.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "core/try.hpp"
#include "os/file.hpp"

namespace zv::ibt {

using telemetry::IoError;

std::expected<BufferedFile, IoError> BufferedFile::open(const std::filesystem::path& path) {
    auto fd = os::open_read(path);
    if (!fd) return std::unexpected(telemetry::io_error_from(fd.error()));
    return BufferedFile(std::move(*fd));
}

BufferedFile::BufferedFile(os::UniqueFd fd) : fd_(std::move(fd)), buffer_(std::make_unique<std::byte[]>(kBufferBytes)) {}

BufferedFile::BufferedFile(BufferedFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      buffer_(std::move(other.buffer_)),
      buffer_start_(other.buffer_start_),
      filled_(other.filled_),
      cursor_(other.cursor_) {}

BufferedFile::~BufferedFile() = default;

std::expected<std::uint64_t, IoError> BufferedFile::size() {
    const auto end = os::seek(fd_.get(), 0, os::SeekFrom::end);
    if (!end) return std::unexpected(telemetry::io_error_from(end.error()));
    if (auto start = os::seek(fd_.get(), 0); !start) {
        return std::unexpected(telemetry::io_error_from(start.error()));
    }
    // The OS position moved; whatever was buffered no longer matches it.
    buffer_start_ = 0;
    filled_ = 0;
    cursor_ = 0;
    return *end;
}

std::expected<void, IoError> BufferedFile::seek(std::uint64_t offset) {
    if (offset >= buffer_start_ && offset - buffer_start_ <= filled_) {
        cursor_ = static_cast<std::size_t>(offset - buffer_start_);
        return {};
    }
    // An offset beyond what the system can seek to fails as an invalid argument.
    if (auto moved = os::seek(fd_.get(), offset); !moved) {
        return std::unexpected(telemetry::io_error_from(moved.error()));
    }
    buffer_start_ = offset;
    filled_ = 0;
    cursor_ = 0;
    return {};
}

std::expected<std::size_t, IoError> BufferedFile::read_os(std::span<std::byte> out) {
    auto n = os::read_some(fd_.get(), out);
    if (!n) return std::unexpected(telemetry::io_error_from(n.error()));
    return *n;
}

std::expected<void, IoError> BufferedFile::read_exact(std::span<std::byte> out) {
    const std::uint64_t wanted_at = buffer_start_ + cursor_;
    const std::size_t wanted = out.size();
    while (!out.empty()) {
        if (cursor_ < filled_) {
            const std::size_t n = std::min(out.size(), filled_ - cursor_);
            std::memcpy(out.data(), buffer_.get() + cursor_, n);
            cursor_ += n;
            out = out.subspan(n);
            continue;
        }
        // The buffer is used up: the OS position is right behind it.
        buffer_start_ += filled_;
        filled_ = 0;
        cursor_ = 0;
        if (out.size() >= kBufferBytes) {
            // Large reads go straight to the caller, as copying them twice buys nothing.
            auto n = ZV_TRY(read_os(out));
            if (n == 0) break;
            buffer_start_ += n;
            out = out.subspan(n);
            continue;
        }
        auto n = ZV_TRY(read_os(std::span(buffer_.get(), kBufferBytes)));
        if (n == 0) break;
        filled_ = n;
    }
    if (!out.empty()) {
        return std::unexpected(telemetry::io_error(
            fmt::format("unexpected end of file reading {} bytes at offset {}", wanted, wanted_at)));
    }
    return {};
}

std::expected<std::span<const std::byte>, IoError> BufferedFile::read_view(std::span<std::byte> scratch) {
    const std::size_t wanted = scratch.size();
    if (filled_ - cursor_ < wanted && wanted <= kBufferBytes) {
        // The OS position stays right behind the buffered bytes: the bytes
        // left move to the front, and the fill goes on behind them.
        const std::size_t left = filled_ - cursor_;
        std::memmove(buffer_.get(), buffer_.get() + cursor_, left);
        buffer_start_ += cursor_;
        cursor_ = 0;
        filled_ = left;
        while (filled_ < wanted) {
            auto n = ZV_TRY(read_os(std::span(buffer_.get() + filled_, kBufferBytes - filled_)));
            if (n == 0) break;
            filled_ += n;
        }
    }
    if (filled_ - cursor_ >= wanted) {
        const std::span<const std::byte> view(buffer_.get() + cursor_, wanted);
        cursor_ += wanted;
        return view;
    }
    // Larger than the buffer, or the file ends first (read_exact reports it).
    ZV_TRY(read_exact(scratch));
    return std::span<const std::byte>(scratch);
}

}  // namespace zv::ibt
