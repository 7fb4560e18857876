/*
 * Turns the bytes of a recording into a live memory image and keeps that image up to date.
 * split_ibt() checks the file's headers and copies out its pieces; plan() decides where each piece
 * goes, for both bytes_needed() and the constructor, so the size asked for and the layout written
 * agree. After that the header inside the memory is the working state: the update methods read
 * offsets and counts back from it, and the object itself keeps just the text's capacity and the
 * next slot.
 */
#include "support/iracing_player/live_image.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>

namespace zv::test {

namespace ir = live::iracing;

namespace {

// Rounds up to a multiple of 16: 1 gives 16, 16 stays 16, 17 gives 32.
std::uint64_t round_up(std::uint64_t value) { return (value + 15) / 16 * 16; }

// Where the image puts each piece: header, variable headers right after it,
// room for the session-info text to grow, then the rows, 16-byte aligned.
struct Plan {
    std::uint64_t var_header_offset = ir::kHeaderBytes;
    std::uint64_t session_info_offset = 0;
    std::uint64_t session_info_capacity = 0;
    std::uint64_t first_row_offset = 0;
    std::uint64_t row_stride = 0;
    std::uint64_t size = 0;
};

// A session text of 100 bytes gets 2 * 100 + 4096 = 4296 bytes, rounded up to 4304. A row of 50
// bytes gets a stride of 64, so the next row starts aligned; the padding is not part of the row
// length the header states.
Plan plan(const IbtPieces& pieces, std::int32_t rows) {
    Plan p;
    p.session_info_offset = p.var_header_offset + pieces.var_headers.size();
    p.session_info_capacity = round_up(2 * pieces.session_info.size() + 4096);
    p.first_row_offset = round_up(p.session_info_offset + p.session_info_capacity);
    p.row_stride = round_up(pieces.row_length());
    p.size = p.first_row_offset + p.row_stride * static_cast<std::uint64_t>(rows);
    return p;
}

}  // namespace

// Checks run before any copy, each guarding the subspan or division that later relies on it. The
// pieces own their bytes, so the file's buffer may go once this returns.
std::expected<IbtPieces, std::string> split_ibt(std::span<const std::byte> file) {
    if (file.size() < ir::kHeaderBytes) return std::unexpected("shorter than its header");
    IbtPieces pieces;
    pieces.header = ir::decode_header(file.first<ir::kHeaderBytes>());
    const ir::MemoryHeader& h = pieces.header;
    const std::uint64_t size = file.size();
    // Negative values are refused before the casts to unsigned, and 32-bit header fields are
    // widened first, so the sum cannot wrap. An offset equal to the size passes with length 0,
    // which lets a recording without rows through.
    const auto inside = [size](std::int64_t offset, std::int64_t length) {
        return offset >= 0 && length >= 0 && std::uint64_t(offset) + std::uint64_t(length) <= size;
    };
    if (h.version != ir::kLayoutVersion) return std::unexpected("version " + std::to_string(h.version));
    // The length divides below and in row_count(), so zero must not get past here.
    if (h.buf_len <= 0) return std::unexpected("no row length");
    // Multiplied in 64 bits, so a huge count cannot overflow; a negative count gives a negative
    // length, which inside() refuses.
    const std::int64_t table_bytes = std::int64_t(h.num_vars) * std::int64_t(ir::kVarHeaderBytes);
    if (!inside(h.var_header_offset, table_bytes)) return std::unexpected("variable headers outside the file");
    if (!inside(h.session_info_offset, h.session_info_len)) return std::unexpected("session info outside the file");
    const std::int32_t first_row = h.rows[0].buf_offset;
    if (!inside(first_row, 0)) return std::unexpected("first row outside the file");

    const auto table = file.subspan(std::size_t(h.var_header_offset), std::size_t(table_bytes));
    pieces.var_headers.assign(table.begin(), table.end());
    const auto text = file.subspan(std::size_t(h.session_info_offset), std::size_t(h.session_info_len));
    pieces.session_info.assign(reinterpret_cast<const char*>(text.data()), text.size());
    // Without a zero byte find() gives npos, and min() then keeps the whole text.
    pieces.session_info.resize(std::min(pieces.session_info.find('\0'), pieces.session_info.size()));
    // Records run to the end of the file; a cut last record is left out.
    const std::size_t whole = (file.size() - std::size_t(first_row)) / std::size_t(h.buf_len);
    // With 100-byte rows and 1050 bytes left, whole is 10 and the last 50 bytes are dropped.
    const auto rows = file.subspan(std::size_t(first_row), whole * std::size_t(h.buf_len));
    pieces.rows.assign(rows.begin(), rows.end());
    return pieces;
}

std::expected<IbtPieces, std::string> read_ibt_pieces(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("cannot open " + path.string());
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto pieces = split_ibt(std::as_bytes(std::span(bytes)));
    if (!pieces) return std::unexpected(path.string() + ": " + pieces.error());
    return pieces;
}

std::uint64_t LiveImage::bytes_needed(const IbtPieces& pieces, std::int32_t rows) { return plan(pieces, rows).size; }

LiveImage::LiveImage(std::span<std::byte> memory, const IbtPieces& pieces, std::int32_t rows) : memory_(memory) {
    const Plan p = plan(pieces, rows);
    // Clearing everything first gives the rows their zeroes and leaves zero bytes after the
    // session text.
    std::fill(memory_.begin(), memory_.end(), std::byte{0});
    // Kept here because the header states the text's current length, not the room it may grow
    // into.
    session_info_capacity_ = static_cast<std::int32_t>(p.session_info_capacity);
    std::memcpy(memory_.data() + p.var_header_offset, pieces.var_headers.data(), pieces.var_headers.size());
    std::memcpy(memory_.data() + p.session_info_offset, pieces.session_info.data(), pieces.session_info.size());

    // Built afresh, since the file's offsets do not hold in the image; the tick rate, variable
    // count and row length are carried over.
    ir::MemoryHeader h;
    h.version = ir::kLayoutVersion;
    h.status = 0;
    h.tick_rate = pieces.header.tick_rate;
    h.session_info_update = 1;
    h.session_info_len = static_cast<std::int32_t>(pieces.session_info.size());
    h.session_info_offset = static_cast<std::int32_t>(p.session_info_offset);
    h.num_vars = pieces.header.num_vars;
    h.var_header_offset = static_cast<std::int32_t>(p.var_header_offset);
    h.num_buf = rows;
    h.buf_len = pieces.header.buf_len;
    for (std::int32_t i = 0; i < rows; ++i) {
        h.rows[std::size_t(i)].buf_offset =
            static_cast<std::int32_t>(p.first_row_offset + p.row_stride * std::uint64_t(i));
    }
    write_header(h);
}

ir::MemoryHeader LiveImage::header() const {
    return ir::decode_header(std::span<const std::byte, ir::kHeaderBytes>(memory_.data(), ir::kHeaderBytes));
}

void LiveImage::write_header(const ir::MemoryHeader& header) {
    ir::encode_header(header, std::span<std::byte, ir::kHeaderBytes>(memory_.data(), ir::kHeaderBytes));
}

// Reads the whole header, changes one bit and writes it all back, row table included. It must
// therefore not overlap a publish() on another thread, or an older tick could be written over the
// new one.
void LiveImage::set_connected(bool connected) {
    ir::MemoryHeader h = header();
    h.status = connected ? (h.status | ir::kStatusConnected) : (h.status & ~ir::kStatusConnected);
    write_header(h);
}

bool LiveImage::set_session_info(std::string_view text) {
    // A text as long as the capacity is refused too, so at least one zero byte follows it: a
    // capacity of 4304 takes up to 4303 bytes.
    if (text.size() >= static_cast<std::size_t>(session_info_capacity_)) return false;
    // The counter moves before and after the text changes, so that a reader
    // copying the text meanwhile sees the counter differ and tries again.
    ir::MemoryHeader h = header();
    // From a fresh image the counter goes from 1 to 2 here and to 3 once the text is in place.
    ++h.session_info_update;
    h.session_info_len = static_cast<std::int32_t>(text.size());
    write_header(h);
    std::atomic_thread_fence(std::memory_order_release);
    std::byte* start = memory_.data() + h.session_info_offset;
    // The whole capacity is cleared, not just the new length, so a shorter text leaves no tail of
    // the former one.
    std::fill_n(start, session_info_capacity_, std::byte{0});
    std::memcpy(start, text.data(), text.size());
    std::atomic_thread_fence(std::memory_order_release);
    ++h.session_info_update;
    write_header(h);
    return true;
}

void LiveImage::publish(std::span<const std::byte> row, std::int32_t tick) {
    ir::MemoryHeader h = header();
    const std::size_t slot = next_slot_;
    // With three rows the slots run 0, 1, 2, 0, so a row stays untouched through the next two
    // publishes and is overwritten by the third.
    next_slot_ = (next_slot_ + 1) % std::size_t(h.num_buf);
    // A row longer than the header's length is cut so that it cannot run into the next slot; a
    // shorter one leaves the slot's older bytes behind it.
    std::memcpy(memory_.data() + h.rows[slot].buf_offset, row.data(),
                std::min<std::size_t>(row.size(), std::size_t(h.buf_len)));
    // The row is complete before its tick says so.
    std::atomic_thread_fence(std::memory_order_release);
    // Just the tick at the start of this slot's table entry is written, so the rest of the header,
    // which a reader may be copying, is left alone.
    const std::size_t entry = ir::kRowTableOffset + ir::kRowEntryBytes * slot;
    std::memcpy(memory_.data() + entry, &tick, sizeof tick);
}

bool ImageMemoryView::copy_out(std::uint64_t offset, std::span<std::byte> out) const {
    // An empty span may hold a null pointer, which memcpy does not allow even for zero bytes.
    if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
    return true;
}

}  // namespace zv::test
