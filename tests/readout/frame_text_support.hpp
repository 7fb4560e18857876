#pragma once

// Reading back what the overlay writers put into a frame buffer: the JSON
// text under the script string's escapes.

#include <cstdint>
#include <string>
#include <string_view>

#include "readout/frame/frame_json.hpp"

namespace zv::readout {

// Undoes the script layer: \" and \\ and \uXXXX (control characters and the
// two line separators).
inline std::string unscript(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        const char next = s[++i];
        if (next != 'u') {
            out += next;
            continue;
        }
        const auto code = static_cast<std::uint32_t>(std::stoul(std::string(s.substr(i + 1, 4)), nullptr, 16));
        i += 4;
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else {
            out += "\xE2\x80";
            out += static_cast<char>(code == 0x2028 ? 0xA8 : 0xA9);
        }
    }
    return out;
}

// The JSON text of one value written on its own.
template <class T>
std::string json_of(const T& value) {
    FrameBuffer frame(1U << 20);
    FrameJson out(frame);
    write_json(out, value);
    if (!out.ok()) return "refused: " + out.result().error().message;
    return unscript(frame.text());
}

}  // namespace zv::readout
