#pragma once

// One track asset of the history browser: the backend's asset reply, the
// reply the front end gets, and the outline stored in `track_outlines`. A
// ribbon is a gzip payload carried as base64 text with the digest of its
// compressed bytes and is never decompressed here; an outline is the track
// line in coordinates normalised to 0..1 with its bounds. Records are read
// strictly (every member present, optional ones as null; no other member,
// none twice) and may come as the array of their members in order.

#include "core/json.hpp"
#include "core/simulator_kind.hpp"
#include "core/uuid.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zv::history {

inline constexpr std::string_view kAssetContract = "divuved-history-assets-v1";
inline constexpr std::size_t kMinAssetOutlinePoints = 2;
inline constexpr std::size_t kMaxAssetOutlinePoints = 100'000;
inline constexpr std::size_t kMaxAssetTrackConfigBytes = 512;

enum class AssetKind : std::uint8_t { ribbon, outline };
std::string_view asset_kind_text(AssetKind kind);
std::expected<AssetKind, core::JsonError> read_asset_kind(const core::Json& value);

struct AssetLayout {
    core::SimulatorKind sim = core::SimulatorKind::iracing;
    std::int32_t track_id = 0;
    std::optional<std::string> track_config;

    bool operator==(const AssetLayout&) const = default;
};

std::expected<AssetLayout, core::JsonError> read_asset_layout(const core::Json& value);

// A track id of at least 1, and no configuration or one of at most 512
// bytes without NUL (an empty one is valid).
bool is_valid_asset_layout(const AssetLayout& layout);

struct AssetRibbon {
    std::string gzip_base64;
    std::string sha256;  // of the decoded bytes, lower-case hex

    bool operator==(const AssetRibbon&) const = default;
};

struct AssetPoint {
    double x = 0;
    double y = 0;
    double dist_pct = 0;

    bool operator==(const AssetPoint&) const = default;
};

struct AssetBounds {
    double min_x = 0;
    double max_x = 0;
    double min_y = 0;
    double max_y = 0;

    bool operator==(const AssetBounds&) const = default;
};

struct AssetOutline {
    std::vector<AssetPoint> points;
    AssetBounds bounds;

    bool operator==(const AssetOutline&) const = default;
};

// Untagged: a ribbon when it reads as one, else an outline.
using AssetData = std::variant<AssetRibbon, AssetOutline>;

struct AssetReply {
    std::uint8_t schema_version = 1;
    std::string contract{kAssetContract};
    std::optional<core::Uuid> owner_id;
    AssetLayout layout;
    AssetKind kind = AssetKind::ribbon;
    std::optional<AssetData> data;  // none: no asset is available
};

// `ownerId` in any standard UUID text form (hyphenated, 32 digits, braced,
// URN) or null.
std::expected<AssetReply, core::JsonError> read_asset_reply(const core::Json& value);
// The front end's form: members in order, the owner as lower-case hyphenated text.
std::string write_asset_reply(const AssetReply& reply);
void write_asset_layout(core::Json& object, std::string_view key, const AssetLayout& layout);

// The two texts of a stored outline: the JSON array of points and the
// JSON bounds.
std::expected<std::vector<AssetPoint>, core::JsonError> read_asset_points_text(std::string_view text);
std::expected<AssetBounds, core::JsonError> read_asset_bounds_text(std::string_view text);

// 2 to 100,000 points; bounds in 0..1 with min below max; every point in
// 0..1 and within the bounds give or take 0.000001; lap distance never
// decreasing. Allocates nothing.
bool is_valid_asset_outline(const AssetOutline& outline);

}  // namespace zv::history
