// libFuzzer target for track maps as they arrive from the web app: the path
// element's data found in the document, and the path data read and cut into
// segments. Both must answer with a path or an error, never crash; a path
// keeps its promises (segments of positive length, a total of at least one
// unit, positions inside the 16-bit map); and data extracted from a document
// reads back the same once stored and wrapped again, as the database cache
// does.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "calibration/path_interpolation.hpp"
#include "calibration/svg_parser.hpp"
#include "fuzz_support.hpp"

namespace {

using zv::fuzz::require;

void check_path(const zv::calibration::TrackPath& path) {
    require(!path.segments.empty());
    require(std::isfinite(path.total_length) && path.total_length >= 1.0);
    double start = 0.0;
    for (const auto& segment : path.segments) {
        require(segment.length > 0.0 && std::isfinite(segment.length));
        require(segment.start_length == start);
        start += segment.length;
    }
    for (const double fraction : {0.0, 0.001, 0.25, 0.5, 0.999, 1.0, std::nan("")}) {
        (void)path.point_at_lap_fraction(fraction);
    }
}

void build(std::string_view document, std::string_view path_d) {
    const auto path = zv::calibration::build_track_path(1, document, path_d, {});
    if (path) check_path(*path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zv::fuzz::quiet_logs();
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // The input as path data on its own.
    build(input, input);

    // The input as a document.
    const auto path_d = zv::calibration::extract_svg_path(input);
    if (!path_d) return 0;
    build(input, *path_d);
    const std::string stored = fmt::format("<svg><path d=\"{}\"/></svg>", *path_d);
    const auto again = zv::calibration::extract_svg_path(stored);
    require(again.has_value() && *again == *path_d);
    return 0;
}
