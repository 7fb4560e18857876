#pragma once

// A read-only file read through one 8192-byte buffer. Seeking inside the
// bytes already buffered only moves the cursor, and the record pass reads
// each record in place from the buffer, so the file is read sequentially in
// large pieces and a record is copied only when it is larger than the buffer.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>

#include "os/unique_fd.hpp"
#include "telemetry/io_error.hpp"

namespace zv::ibt {

class BufferedFile {
public:
    static constexpr std::size_t kBufferBytes = 8192;

    static std::expected<BufferedFile, telemetry::IoError> open(const std::filesystem::path& path);

    BufferedFile(BufferedFile&& other) noexcept;
    BufferedFile& operator=(BufferedFile&&) = delete;
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;
    ~BufferedFile();

    // Seeks to the end to learn the size, then back to the start.
    std::expected<std::uint64_t, telemetry::IoError> size();
    std::expected<void, telemetry::IoError> seek(std::uint64_t offset);
    // Fills `out` whole or fails; a file that ends first is an error too.
    std::expected<void, telemetry::IoError> read_exact(std::span<std::byte> out);
    // The next `scratch.size()` bytes, failing as read_exact does. They are
    // handed out in place when they fit the buffer (what is left of it moves
    // to the front before the next fill), else copied into `scratch`. The
    // bytes stay valid until the next call on the file.
    std::expected<std::span<const std::byte>, telemetry::IoError> read_view(std::span<std::byte> scratch);

private:
    explicit BufferedFile(os::UniqueFd fd);
    std::expected<std::size_t, telemetry::IoError> read_os(std::span<std::byte> out);

    os::UniqueFd fd_;
    std::unique_ptr<std::byte[]> buffer_;
    std::uint64_t buffer_start_ = 0;  // file offset of buffer_[0]
    std::size_t filled_ = 0;          // valid bytes in the buffer
    std::size_t cursor_ = 0;          // next byte to hand out
};

}  // namespace zv::ibt
