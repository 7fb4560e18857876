#include "overlays/frame_sink.hpp"

namespace zv::overlays {

std::expected<void, FrameWriteError> frame_capped_write(FrameBuffer& frame, std::string_view piece) {
    if (piece.size() > frame.byte_cap_ - frame.byte_count_) {
        return std::unexpected(FrameWriteError{"the frame is over the byte cap"});
    }
    frame.byte_count_ += piece.size();
    static constexpr char hex[] = "0123456789abcdef";
    std::string& out = frame.text_;
    for (std::size_t i = 0; i < piece.size(); ++i) {
        const auto c = static_cast<unsigned char>(piece[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else if (c == 0xE2 && i + 2 < piece.size() && static_cast<unsigned char>(piece[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(piece[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(piece[i + 2]) == 0xA9)) {
            // Line and paragraph separators end a script line.
            out += static_cast<unsigned char>(piece[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return {};
}

}  // namespace zv::overlays
