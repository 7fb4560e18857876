/*
 * Turns track asset JSON into the payload structs and back, and tests their values in separate
 * steps. Each reader opens a record against its fixed shape, lets a FieldReader fill the struct
 * member by member, and hands both to `finish`, which decides between value and error; nested
 * records go through the same path one level down. Reading settles only form and types. Limits on
 * ids, sizes, ranges and order are tested by `is_valid_asset_layout` and `is_valid_asset_outline`,
 * which the readers do not call. Nothing is shared between calls but constants.
 */
#include "history/asset_payload.hpp"

#include "core/try.hpp"
#include "telemetry/historical_native.hpp"
#include "telemetry/json_form.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <utility>

namespace zv::history {

namespace {

// Indexed by the numeric value of AssetKind, and `read_asset_kind` uses positions 0 and 1
// directly, so the order here must follow the enum.
constexpr std::array<std::string_view, 2> kKindNames = {"ribbon", "outline"};

// In these field lists the order matters as well as the names: a record that comes as an array is
// matched to its members by position.
constexpr std::array<std::string_view, 3> kLayoutFields = {"sim", "trackId", "trackConfig"};
constexpr core::RecordShape kLayoutShape{.name = "AssetLayout", .fields = kLayoutFields};
constexpr std::array<std::string_view, 2> kRibbonFields = {"gzipBase64", "sha256"};
constexpr core::RecordShape kRibbonShape{.name = "AssetRibbon", .fields = kRibbonFields};
constexpr std::array<std::string_view, 2> kOutlineFields = {"points", "bounds"};
constexpr core::RecordShape kOutlineShape{.name = "AssetOutline", .fields = kOutlineFields};
constexpr std::array<std::string_view, 3> kPointFields = {"x", "y", "distPct"};
constexpr core::RecordShape kPointShape{.name = "AssetPoint", .fields = kPointFields};
constexpr std::array<std::string_view, 4> kBoundsFields = {"minX", "maxX", "minY", "maxY"};
constexpr core::RecordShape kBoundsShape{.name = "AssetBounds", .fields = kBoundsFields};
// Used for reading only. `write_asset_reply` sets the same six members by hand, so a new member
// has to be added in both places.
constexpr std::array<std::string_view, 6> kReplyOrder = {"schemaVersion", "contract", "ownerId",
                                                         "layout",        "kind",     "data"};
constexpr core::RecordShape kReplyShape{.name = "AssetReply", .fields = kReplyOrder};

// Bounds may stray from the box by this much, for rounding on the way.
constexpr double kOutlineSlack = 0.000001;

using telemetry::FieldReader;

// The FieldReader calls return nothing to their caller; an error stays in the reader until it is
// looked at here. A reader that returned its struct without this step would pass on a half-filled
// value.
template <class T>
std::expected<T, core::JsonError> finish(T value, const FieldReader& fields) {
    if (fields.error()) return std::unexpected(*fields.error());
    return value;
}

std::expected<double, core::JsonError> read_number(const core::Json& value) { return core::read_f64(value); }

std::expected<AssetPoint, core::JsonError> read_point(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, kPointShape));
    FieldReader fields(record);
    AssetPoint point;
    fields.nested("x", read_number, point.x);
    fields.nested("y", read_number, point.y);
    fields.nested("distPct", read_number, point.dist_pct);
    return finish(point, fields);
}

std::expected<std::vector<AssetPoint>, core::JsonError> read_points(const core::Json& value) {
    auto items = ZV_TRY(core::read_array(value));
    std::vector<AssetPoint> points;
    // The cap bounds only the first allocation. An array of 250,000 items reserves 100,001 places
    // and grows from there, so `is_valid_asset_outline` still sees its real size and refuses it.
    points.reserve(std::min(items.size(), kMaxAssetOutlinePoints + 1));
    for (const core::Json& item : items) points.push_back(ZV_TRY(read_point(item)));
    return points;
}

std::expected<AssetBounds, core::JsonError> read_bounds(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, kBoundsShape));
    FieldReader fields(record);
    AssetBounds bounds;
    fields.nested("minX", read_number, bounds.min_x);
    fields.nested("maxX", read_number, bounds.max_x);
    fields.nested("minY", read_number, bounds.min_y);
    fields.nested("maxY", read_number, bounds.max_y);
    return finish(bounds, fields);
}

std::expected<AssetRibbon, core::JsonError> read_ribbon(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, kRibbonShape));
    FieldReader fields(record);
    AssetRibbon ribbon;
    fields.required("gzipBase64", ribbon.gzip_base64);
    fields.required("sha256", ribbon.sha256);
    return finish(std::move(ribbon), fields);
}

std::expected<AssetOutline, core::JsonError> read_outline(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, kOutlineShape));
    FieldReader fields(record);
    AssetOutline outline;
    fields.nested("points", read_points, outline.points);
    fields.nested("bounds", read_bounds, outline.bounds);
    return finish(std::move(outline), fields);
}

// Null is a successful read with no data, distinct from an error. The members alone pick the
// variant, ribbon first, without regard to the reply's `kind`. When both attempts fail, their own
// errors are dropped for one general message at offset 0.
std::expected<std::optional<AssetData>, core::JsonError> read_data(const core::Json& value) {
    if (value.is_null()) return std::optional<AssetData>{};
    if (auto ribbon = read_ribbon(value)) return std::optional<AssetData>(std::move(*ribbon));
    if (auto outline = read_outline(value)) return std::optional<AssetData>(std::move(*outline));
    return std::unexpected(core::JsonError{.kind = core::JsonErrorKind::InvalidValue,
                                           .message = "data did not match any variant of untagged enum AssetData",
                                           .offset = 0});
}

// True for an empty text, so the caller tests the length first. The cast is needed because
// `std::isxdigit` is undefined for negative char values.
bool is_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The hyphenated form of a UUID text given hyphenated, as 32 digits, braced
// or as a URN; none for anything else.
std::optional<core::Uuid> parse_any_uuid_form(std::string_view text) {
    if (text.starts_with("urn:uuid:")) {
        text.remove_prefix(9);
    } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        // 38 is the 36 characters of the hyphenated form plus two braces. 32 bare digits in braces
        // make 34 characters and are not unwrapped here.
        text = text.substr(1, 36);
    }
    if (text.size() == 32 && is_hex(text)) {
        // Cuts the digits into groups of 8, 4, 4, 4 and 12, starting at offsets 0, 8, 12, 16 and
        // 20, to get the hyphenated form.
        const std::string hyphenated = std::string(text.substr(0, 8)) + '-' + std::string(text.substr(8, 4)) + '-' +
                                       std::string(text.substr(12, 4)) + '-' + std::string(text.substr(16, 4)) + '-' +
                                       std::string(text.substr(20));
        return core::parse_uuid(hyphenated);
    }
    return core::parse_uuid(text);
}

// A text that is no UUID is an error rather than an absent owner, so a garbled owner cannot pass
// for null.
std::expected<std::optional<core::Uuid>, core::JsonError> read_owner(const core::Json& value) {
    if (value.is_null()) return std::optional<core::Uuid>{};
    auto text = ZV_TRY(core::read_string(value));
    auto uuid = parse_any_uuid_form(text);
    if (!uuid) return std::unexpected(core::invalid_value(value, "a UUID"));
    return std::optional<core::Uuid>(*uuid);
}

// Finite, not negative and at most 1.
bool in_unit_range(double v) { return std::isfinite(v) && v >= 0.0 && v <= 1.0; }

core::Json point_json(const AssetPoint& point) {
    core::Json out = core::Json::object();
    out["x"] = point.x;
    out["y"] = point.y;
    out["distPct"] = point.dist_pct;
    return out;
}

// No tag is written: the member names alone tell a ribbon from an outline, which is also how
// `read_data` tells them apart.
core::Json data_json(const AssetData& data) {
    core::Json out = core::Json::object();
    if (const auto* ribbon = std::get_if<AssetRibbon>(&data)) {
        out["gzipBase64"] = ribbon->gzip_base64;
        out["sha256"] = ribbon->sha256;
        return out;
    }
    const auto& outline = std::get<AssetOutline>(data);
    core::Json points = core::Json::array();
    for (const AssetPoint& point : outline.points) points.push_back(point_json(point));
    const AssetBounds& b = outline.bounds;
    out["points"] = std::move(points);
    out["bounds"] = core::Json{{"minX", b.min_x}, {"maxX", b.max_x}, {"minY", b.min_y}, {"maxY", b.max_y}};
    return out;
}

}  // namespace

// `at` throws `std::out_of_range` for an enum value outside the table instead of reading past it.
std::string_view asset_kind_text(AssetKind kind) { return kKindNames.at(static_cast<std::size_t>(kind)); }

std::expected<AssetKind, core::JsonError> read_asset_kind(const core::Json& value) {
    auto text = ZV_TRY(core::read_string(value));
    if (text == kKindNames[0]) return AssetKind::ribbon;
    if (text == kKindNames[1]) return AssetKind::outline;
    return std::unexpected(core::unknown_variant(text, kKindNames));
}

// A track id of 0 or an overlong configuration still reads here; `is_valid_asset_layout` is what
// turns it down.
std::expected<AssetLayout, core::JsonError> read_asset_layout(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, kLayoutShape));
    FieldReader fields(record);
    AssetLayout layout;
    fields.nested("sim", telemetry::read_wire_simulator_field, layout.sim);
    fields.required("trackId", layout.track_id);
    fields.nullable("trackConfig", layout.track_config);
    return finish(std::move(layout), fields);
}

bool is_valid_asset_layout(const AssetLayout& layout) {
    if (layout.track_id < 1) return false;
    if (!layout.track_config) return true;
    // `size` counts bytes, not characters: 256 two-byte characters just fit, and one more byte is
    // too many.
    return layout.track_config->size() <= kMaxAssetTrackConfigBytes &&
           layout.track_config->find('\0') == std::string::npos;
}

// The schema version and contract are read as they come, without comparison to the expected ones,
// and `kind` is not matched against the variant in `data`. A caller that depends on either has to
// compare them itself.
std::expected<AssetReply, core::JsonError> read_asset_reply(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, kReplyShape));
    FieldReader fields(record);
    AssetReply reply;
    fields.required("schemaVersion", reply.schema_version);
    fields.required("contract", reply.contract);
    fields.nested("ownerId", read_owner, reply.owner_id);
    fields.nested("layout", read_asset_layout, reply.layout);
    fields.nested("kind", read_asset_kind, reply.kind);
    fields.nested("data", read_data, reply.data);
    return finish(std::move(reply), fields);
}

// Replaces an entry already held under `key`.
void write_asset_layout(core::Json& object, std::string_view key, const AssetLayout& layout) {
    core::Json entry = core::Json::object();
    entry["sim"] = core::simulator_kind_text(layout.sim);
    entry["trackId"] = layout.track_id;
    entry["trackConfig"] = core::optional_json(layout.track_config);
    object[std::string(key)] = std::move(entry);
}

std::string write_asset_reply(const AssetReply& reply) {
    core::Json out = core::Json::object();
    out["schemaVersion"] = reply.schema_version;
    out["contract"] = reply.contract;
    // A missing owner, like missing data below, is written as an explicit null, because the strict
    // form wants the member present.
    out["ownerId"] = reply.owner_id ? core::Json(reply.owner_id->to_string()) : core::Json(nullptr);
    write_asset_layout(out, "layout", reply.layout);
    out["kind"] = asset_kind_text(reply.kind);
    out["data"] = reply.data ? data_json(*reply.data) : core::Json(nullptr);
    return core::write_json(out);
}

// Points and bounds are stored as two texts, so neither reader can test one against the other;
// that takes an AssetOutline built from both.
std::expected<std::vector<AssetPoint>, core::JsonError> read_asset_points_text(std::string_view text) {
    auto json = ZV_TRY(core::parse_strict(text));
    return read_points(json);
}

std::expected<AssetBounds, core::JsonError> read_asset_bounds_text(std::string_view text) {
    auto json = ZV_TRY(core::parse_strict(text));
    return read_bounds(json);
}

bool is_valid_asset_outline(const AssetOutline& outline) {
    const auto& points = outline.points;
    if (points.size() < kMinAssetOutlinePoints || points.size() > kMaxAssetOutlinePoints) return false;
    const AssetBounds& b = outline.bounds;
    if (!in_unit_range(b.min_x) || !in_unit_range(b.max_x) || !in_unit_range(b.min_y) || !in_unit_range(b.max_y)) {
        return false;
    }
    // Strictly below, so an outline without width or height, such as 0.4 to 0.4, is refused.
    if (!(b.min_x < b.max_x) || !(b.min_y < b.max_y)) return false;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const AssetPoint& p = points[i];
        // The unit range has no slack. With a lower bound of 0, an x of -0.0000005 fails here
        // although the bounds test below would let it through.
        if (!in_unit_range(p.x) || !in_unit_range(p.y) || !in_unit_range(p.dist_pct)) return false;
        // With `min_x` at 0.2 the limit is 0.199999: an x of 0.1999995 passes and 0.199998 does
        // not.
        if (p.x < b.min_x - kOutlineSlack || p.x > b.max_x + kOutlineSlack) return false;
        if (p.y < b.min_y - kOutlineSlack || p.y > b.max_y + kOutlineSlack) return false;
        // Equal neighbours pass: 0.5, 0.5, 0.6 is valid, 0.5, 0.4 is not. The first point has no
        // predecessor to compare with.
        if (i > 0 && p.dist_pct < points[i - 1].dist_pct) return false;
    }
    return true;
}

}  // namespace zv::history
