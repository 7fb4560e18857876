/*
 * Appends JSON text to a frame as the inside of a double-quoted script string. A piece is first
 * counted in its unescaped size and refused if the count passes the cap, so the text is still
 * untouched on failure. One pass then looks for bytes to replace and copies the stretches between
 * them in whole runs.
 */
#include "overlays/frame_sink.hpp"

#include <limits>

namespace zv::overlays {

namespace {

// Replacement of one byte, or empty when it is copied as it is.
std::string_view escape_of(unsigned char c) {
    static constexpr char controls[32][7] = {
        "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
        "\\u0008", "\\u0009", "\\u000a", "\\u000b", "\\u000c", "\\u000d", "\\u000e", "\\u000f",
        "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
        "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f",
    };
    // The length 6 leaves out the terminator that fills the seventh byte of each row.
    if (c < 0x20) return {controls[c], 6};
    if (c == '"') return "\\\"";
    if (c == '\\') return "\\\\";
    return {};
}

}  // namespace

FrameWrite frame_capped_write(FrameBuffer& frame, std::string_view piece) {
    if (piece.empty()) return {};
    const std::size_t n = piece.size();
    const std::size_t room = std::numeric_limits<std::size_t>::max() - frame.byte_count_;
    // Saturates instead of wrapping, since a wrapped sum could fall back under the cap and let the
    // piece through.
    frame.byte_count_ = n > room ? std::numeric_limits<std::size_t>::max() : frame.byte_count_ + n;
    if (frame.byte_count_ > frame.byte_cap_) {
        return std::unexpected(FrameWriteError{"the frame is over the byte cap"});
    }
    std::string& out = frame.text_;
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(piece[i]);
        std::string_view replacement = escape_of(c);
        std::size_t taken = 1;
        // `i + 2 < n` keeps both lookaheads inside the piece.
        if (replacement.empty() && c == 0xE2 && i + 2 < n && static_cast<unsigned char>(piece[i + 1]) == 0x80) {
            // Line and paragraph separators end a script line.
            const auto last = static_cast<unsigned char>(piece[i + 2]);
            if (last == 0xA8 || last == 0xA9) {
                replacement = last == 0xA8 ? "\\u2028" : "\\u2029";
                taken = 3;
            }
        }
        if (replacement.empty()) continue;
        out.append(piece.data() + run, i - run);
        out += replacement;
        // The loop adds the last step itself: a separator at i = 4 moves i to 6, and the next run
        // starts at 7.
        i += taken - 1;
        run = i + 1;
    }
    out.append(piece.data() + run, n - run);
    return {};
}

}  // namespace zv::overlays
