#pragma once

// Finding the track in a track-map document: the path data of its first
// path element.

#include "calibration/error.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace zv::calibration {

// The `d` attribute of the first path element whose `d` is preceded by white
// space and quoted with either quote, up to the next quote of either kind;
// SvgParse "No path element found in SVG" when there is none.
std::expected<std::string, CalibrationError> extract_svg_path(std::string_view svg);

}  // namespace zv::calibration
