#include "readout/frame/visual_lane.hpp"

#include <algorithm>

#include "core/utf8.hpp"

namespace zv::readout {

namespace {

constexpr std::string_view kVisualPrefix = "globalThis.__divuvedOverlayVisual=JSON.parse(\"";
constexpr std::string_view kVisualSuffix =
    "\");globalThis.dispatchEvent(new CustomEvent('divuved-overlay-visual',{detail:globalThis.__divuvedOverlayVisual}));";
constexpr std::size_t kSmallestVisualBuffer = 4096;
// The longest script a frame within its cap can make: every JSON byte
// escaped to six.
constexpr std::size_t kLongestVisualScript = kVisualPrefix.size() + 6 * kVisualFrameByteCap + kVisualSuffix.size();

// The buffer for a script of about `size_hint` bytes. The hint is the last
// script's size, and a frame grows by a row or a text from one to the next:
// an eighth more keeps such a frame from copying its whole buffer into one
// twice the size.
std::size_t visual_buffer_for(std::size_t size_hint) {
    const std::size_t hint = std::clamp(size_hint, kSmallestVisualBuffer, kLongestVisualScript);
    return std::min(hint + hint / 8, kLongestVisualScript);
}

}  // namespace

std::optional<std::string> build_visual_lane_script(OverlayFrame& frame, std::string_view language,
                                                    std::size_t size_hint) {
    frame.language = language == "es" ? FrameLanguage::es : FrameLanguage::en;
    FrameBuffer buffer(kVisualFrameByteCap, visual_buffer_for(size_hint));
    buffer.append_plain(kVisualPrefix);
    FrameJson out(buffer);
    write_json(out, frame);
    if (!out.ok()) return std::nullopt;
    buffer.append_plain(kVisualSuffix);
    std::string script = buffer.take_text();
    if (!core::is_valid_utf8(script)) return std::nullopt;
    return script;
}

}  // namespace zv::readout
