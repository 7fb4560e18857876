/*
 * Reads a track outline back from the two JSON texts stored for a track and its configuration. The
 * result has three forms: a failure when the budget or the query fails, an empty optional when
 * nothing usable is stored, and the outline itself. Malformed content counts as not stored, so a
 * caller can treat it like a missing outline and not as an error.
 */
#include "ibt/internal/stored_track_outline.hpp"

#include <array>
#include <utility>

#include "core/json.hpp"
#include "core/try.hpp"
#include "storage/sessions/track_outlines.hpp"

namespace zv::ibt {

namespace {

constexpr std::array<std::string_view, 3> kPointFields = {"x", "y", "distPct"};
constexpr std::array<std::string_view, 4> kBoundsFields = {"minX", "maxX", "minY", "maxY"};
// Object form only: an outline written as arrays of values is not ours.
constexpr core::RecordShape kPointShape{.name = "outline point", .fields = kPointFields, .allow_array = false};
constexpr core::RecordShape kBoundsShape{.name = "outline bounds", .fields = kBoundsFields, .allow_array = false};

// The three fields must all be present and readable as numbers. `distPct` is read as a float,
// unlike the two coordinates, to match the point's own type.
std::optional<TrackOutlinePoint> read_point(const core::Json& value) {
    const auto record = core::Record::read(value, kPointShape);
    if (!record) return std::nullopt;
    const auto x = record->get<double>("x");
    const auto y = record->get<double>("y");
    const auto dist_pct = record->get<float>("distPct");
    if (!x || !y || !dist_pct) return std::nullopt;
    return TrackOutlinePoint{*x, *y, *dist_pct};
}

}  // namespace

std::optional<std::vector<TrackOutlinePoint>> parse_outline_points(std::string_view text) {
    const auto json = core::parse_strict(text);
    if (!json) return std::nullopt;
    const auto elements = core::read_array(*json);
    if (!elements) return std::nullopt;
    std::vector<TrackOutlinePoint> points;
    points.reserve(elements->size());
    for (const core::Json& element : *elements) {
        auto point = read_point(element);
        // One bad point rejects the whole list, since leaving it out would silently change the
        // drawn shape. A list without elements passes and gives an empty vector.
        if (!point) return std::nullopt;
        points.push_back(*point);
    }
    return points;
}

// Succeeds only with all four bounds; there is no default for a missing side.
std::optional<TrackOutlineBounds> parse_outline_bounds(std::string_view text) {
    const auto json = core::parse_strict(text);
    if (!json) return std::nullopt;
    const auto record = core::Record::read(*json, kBoundsShape);
    if (!record) return std::nullopt;
    const auto min_x = record->get<double>("minX");
    const auto max_x = record->get<double>("maxX");
    const auto min_y = record->get<double>("minY");
    const auto max_y = record->get<double>("maxY");
    if (!min_x || !max_x || !min_y || !max_y) return std::nullopt;
    return TrackOutlineBounds{*min_x, *max_x, *min_y, *max_y};
}

std::expected<std::optional<TrackOutline>, telemetry::LapReadFailure> read_stored_track_outline(
    storage::Connection& connection, std::int32_t track_id, const std::optional<std::string>& track_config,
    const telemetry::ReadBudget& budget) {
    ZV_TRY(telemetry::check_read_budget(budget));
    // The budget is passed on because a query may fail just because the budget ran out, and
    // failure_after_query_error is given what it needs to tell the two apart.
    const auto failed = [&budget] { return std::unexpected(telemetry::failure_after_query_error(budget)); };

    auto stored = storage::read_stored_track_outline_texts(connection, track_id, track_config);
    if (!stored) return failed();
    // A stored value that is not text (a blob, a number) is as malformed as bad JSON.
    if (!*stored || !(*stored)->points || !(*stored)->bounds) return std::optional<TrackOutline>{};

    // Checked a second time because the query may have used up the budget, and parsing a long list
    // of points would be wasted then.
    ZV_TRY(telemetry::check_read_budget(budget));
    auto points = parse_outline_points(*(*stored)->points);
    auto bounds = parse_outline_bounds(*(*stored)->bounds);
    if (!points || !bounds) return std::optional<TrackOutline>{};
    return std::optional<TrackOutline>(TrackOutline{std::move(*points), *bounds});
}

}  // namespace zv::ibt
