#pragma once

// The visual lane's script: one statement list evaluated in the overlay
// page that parses the frame's JSON, keeps it in the page global
// `__divuvedOverlayVisual` and raises "divuved-overlay-visual" with it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "readout/frame/frame_document.hpp"

namespace zv::readout {

// The frame's JSON (not the script around it) may take this many bytes.
inline constexpr std::size_t kVisualFrameByteCap = 131072;

// Sets the frame's language (Spanish exactly for "es") and writes the script
// into one buffer of at least `size_hint` bytes, with room to spare for a
// script a little longer than the hint. Nothing when the frame is
// over its cap or the text is not valid UTF-8: a frame is shown whole or not
// at all.
std::optional<std::string> build_visual_lane_script(OverlayFrame& frame, std::string_view language,
                                                    std::size_t size_hint);

}  // namespace zv::readout
