#include "readout/scene/frame_sink.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace zv::readout {

namespace {

// Replacement of one byte, or empty when it is copied as it is.
std::string_view escape_of(unsigned char c) {
    static constexpr char controls[32][7] = {
        "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
        "\\u0008", "\\u0009", "\\u000a", "\\u000b", "\\u000c", "\\u000d", "\\u000e", "\\u000f",
        "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
        "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f",
    };
    if (c < 0x20) return {controls[c], 6};
    if (c == '"') return "\\\"";
    if (c == '\\') return "\\\\";
    return {};
}

// The bytes that start an escape: control characters, the quotation mark,
// the backslash and the lead byte of the two line separators.
constexpr std::array<bool, 256> kMayNeedEscape = [] {
    std::array<bool, 256> table{};
    for (std::size_t c = 0; c < 0x20; ++c) table[c] = true;
    table['"'] = true;
    table['\\'] = true;
    table[0xE2] = true;
    return table;
}();

}  // namespace

bool frame_needs_escape(unsigned char c) { return kMayNeedEscape[c]; }

void FrameBuffer::grow(std::size_t n) {
    const std::size_t kept = used();
    const std::size_t size = std::max(kept + n, 2 * text_.size());
    // The new bytes are written before they are read: left as they come.
    text_.resize_and_overwrite(size, [](char*, std::size_t room) { return room; });
    w_ = text_.data() + kept;
    room_end_ = text_.data() + text_.size();
}

FrameWriteError frame_over_cap() { return FrameWriteError{"the frame is over the byte cap"}; }

FrameWrite frame_capped_write(FrameBuffer& frame, std::string_view piece) {
    if (piece.empty()) return {};
    const std::size_t n = piece.size();
    // Most text needs no escape at all: copied in one go.
    if (!frame_text_needs_escape(piece)) {
        if (frame.append_with(n, n, [&](char* w) { std::memcpy(w, piece.data(), n); })) return {};
        return std::unexpected(frame_over_cap());
    }
    if (n >= frame.budget_) {
        frame.count_past_cap(n);
        return std::unexpected(frame_over_cap());
    }
    frame.budget_ -= n;
    // Written in place: no escape is longer than six bytes per byte it replaces.
    char* const start = frame.room(6 * n);
    const auto* bytes = reinterpret_cast<const unsigned char*>(piece.data());
    char* w = start;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = bytes[i];
        if (!kMayNeedEscape[c]) {
            *w++ = static_cast<char>(c);
            continue;
        }
        std::string_view replacement = escape_of(c);
        if (c == 0xE2 && i + 2 < n && bytes[i + 1] == 0x80 && (bytes[i + 2] == 0xA8 || bytes[i + 2] == 0xA9)) {
            // Line and paragraph separators end a script line.
            replacement = bytes[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        }
        if (replacement.empty()) {
            *w++ = static_cast<char>(c);
            continue;
        }
        w = std::copy(replacement.begin(), replacement.end(), w);
    }
    frame.w_ = w;
    return {};
}

}  // namespace zv::readout
