#include "ibt/internal/stored_track_outline.hpp"

#include <array>
#include <utility>

#include "core/json.hpp"
#include "core/try.hpp"

namespace zv::ibt {

namespace {

constexpr std::string_view kReadOutline =
    "SELECT CASE WHEN length(CAST(points AS BLOB))<=8388608 THEN points ELSE NULL END,"
    "CASE WHEN length(CAST(bounds AS BLOB))<=1024 THEN bounds ELSE NULL END "
    "FROM track_outlines WHERE track_id=?1 AND (track_config=?2 OR (?2 IS NULL AND track_config IS NULL)) LIMIT 2";

static_assert(kMaxTrackOutlinePointsBytes == 8388608 && kMaxTrackOutlineBoundsBytes == 1024, "caps in the statement");

constexpr std::array<std::string_view, 3> kPointFields = {"x", "y", "distPct"};
constexpr std::array<std::string_view, 4> kBoundsFields = {"minX", "maxX", "minY", "maxY"};
// Object form only: an outline written as arrays of values is not ours.
constexpr core::RecordShape kPointShape{.name = "outline point", .fields = kPointFields, .allow_array = false};
constexpr core::RecordShape kBoundsShape{.name = "outline bounds", .fields = kBoundsFields, .allow_array = false};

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
        if (!point) return std::nullopt;
        points.push_back(*point);
    }
    return points;
}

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
    const auto failed = [&budget] { return std::unexpected(telemetry::failure_after_query_error(budget)); };

    auto statement = connection.prepare(kReadOutline);
    if (!statement || !statement->bind_all(static_cast<std::int64_t>(track_id), track_config)) return failed();
    auto row = statement->step();
    if (!row) return failed();
    if (!*row) return std::optional<TrackOutline>{};
    auto points_text = statement->get<std::optional<std::string>>(0);
    auto bounds_text = statement->get<std::optional<std::string>>(1);
    // A stored value that is not text (a blob, a number) is as malformed as bad JSON.
    const bool texts = points_text && bounds_text && *points_text && *bounds_text;
    auto second = statement->step();
    if (!second) return failed();
    if (*second || !texts) return std::optional<TrackOutline>{};

    ZV_TRY(telemetry::check_read_budget(budget));
    auto points = parse_outline_points(**points_text);
    auto bounds = parse_outline_bounds(**bounds_text);
    if (!points || !bounds) return std::optional<TrackOutline>{};
    return std::optional<TrackOutline>(TrackOutline{std::move(*points), *bounds});
}

}  // namespace zv::ibt
