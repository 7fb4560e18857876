#pragma once

// The simulator's live memory image, written from an `.ibt` recording: the
// file and the image share one layout (header, variable headers, session-info
// text, data rows), so the recording's variable headers and rows are used as
// they are. The image keeps a few rotating rows, each stamped with its tick.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "live/iracing/memory_layout.hpp"
#include "live/iracing/reader.hpp"

namespace zv::test {

// An `.ibt` recording split into the pieces the live image is made of.
struct IbtPieces {
    live::iracing::MemoryHeader header;  // as the file has it
    std::vector<std::byte> var_headers;  // num_vars × 144 bytes
    std::string session_info;            // up to the first zero byte
    std::vector<std::byte> rows;         // every whole record, back to back

    std::size_t row_length() const { return static_cast<std::size_t>(header.buf_len); }
    std::size_t row_count() const { return rows.size() / row_length(); }
    std::span<const std::byte> row(std::size_t index) const {
        return std::span(rows).subspan(index * row_length(), row_length());
    }
};

// Fails with a display text when the file's headers do not describe a
// readable recording (every offset is checked against the file's size).
std::expected<IbtPieces, std::string> split_ibt(std::span<const std::byte> file);
std::expected<IbtPieces, std::string> read_ibt_pieces(const std::filesystem::path& path);

// Writes and updates the live image inside memory it does not own (a shared
// mapping, or a buffer in tests).
class LiveImage {
public:
    // Bytes the image of `pieces` takes with `rows` rotating rows (1 to 4).
    static std::uint64_t bytes_needed(const IbtPieces& pieces, std::int32_t rows);

    // Lays the image out in `memory` (at least bytes_needed): the header with
    // the status bit clear, the variable headers, the session-info text with
    // its counter at 1, and zeroed rows of tick 0.
    LiveImage(std::span<std::byte> memory, const IbtPieces& pieces, std::int32_t rows);

    void set_connected(bool connected);
    // Replaces the text and raises the counter; false when the text does not
    // fit the space the image keeps for it.
    bool set_session_info(std::string_view text);
    // Writes `row` into the slot after the last one written, then its tick,
    // so that a reader taking the newest tick never takes a half-written row.
    void publish(std::span<const std::byte> row, std::int32_t tick);

    live::iracing::MemoryHeader header() const;
    // Writes a header as given, for tests that damage it.
    void write_header(const live::iracing::MemoryHeader& header);
    std::span<std::byte> memory() const { return memory_; }

private:
    std::span<std::byte> memory_;
    std::int32_t session_info_capacity_ = 0;
    std::size_t next_slot_ = 0;
};

// Memory holding a live image (a buffer a test writes between reads) as the
// live reader sees the simulator's mapping: read in place, never copied.
class ImageMemoryView final : public live::iracing::MemoryView {
public:
    explicit ImageMemoryView(std::span<const std::byte> bytes) : bytes_(bytes) {}
    std::uint64_t length() const override { return bytes_.size(); }
    bool copy_out(std::uint64_t offset, std::span<std::byte> out) const override;

private:
    std::span<const std::byte> bytes_;
};

}  // namespace zv::test
