#include "calibration/svg_parser.hpp"

#include <re2/re2.h>

namespace zv::calibration {

namespace {

// Compiled once per process, on first use. RE2 runs in linear time, which
// matters for documents that come from a server.
const RE2& path_pattern() {
    static const RE2 pattern(R"re(<path[^>]*\sd=["']([^"']+)["'])re");
    return pattern;
}

}  // namespace

std::expected<std::string, CalibrationError> extract_svg_path(std::string_view svg) {
    const RE2& pattern = path_pattern();
    if (!pattern.ok()) return std::unexpected(CalibrationError::svg_parse("Invalid regex for path extraction"));
    std::string data;
    if (!RE2::PartialMatch(svg, pattern, &data)) {
        return std::unexpected(CalibrationError::svg_parse("No path element found in SVG"));
    }
    return data;
}

}  // namespace zv::calibration
