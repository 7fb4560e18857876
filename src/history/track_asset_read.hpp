#pragma once

// The two sources of a track asset besides "none": the outline stored in
// `track_outlines` (iRacing layouts only) and the backend's asset reply,
// with the body a backend read sends and the checks its reply must pass
// before the front end sees it.

#include "core/uuid.hpp"
#include "history/asset_payload.hpp"
#include "storage/connection.hpp"
#include "telemetry/host_failure.hpp"
#include "telemetry/read_budget.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

namespace zv::history {

inline constexpr std::size_t kMaxRibbonBase64Bytes = 11'184'768;
inline constexpr std::size_t kMaxRibbonBytes = 8'388'574;

// The layout's one stored outline when it reads and passes the outline's
// rules; none for another simulator, no row, two rows (ambiguous), a text
// over its cap, or a stored outline that does not read or is refused. A
// raised cancel flag or a passed deadline before or after the query is
// cancelled; a failed query unavailable.
std::expected<std::optional<AssetOutline>, telemetry::HostFailureKind> read_local_track_outline(
    storage::Connection& connection, const AssetLayout& layout, const telemetry::ReadBudget& budget);

// {"kind", "layout": {"sim", "trackConfig", "trackId"}, "schemaVersion": 1},
// keys in ascending order.
std::string asset_request_body(const AssetLayout& layout, AssetKind kind);

// A fetched reply against the request: schema 1, the assets contract, the
// request's owner, layout and kind, a valid layout, and data that is none,
// a ribbon for a ribbon request whose base64 text decodes canonically to at
// most 8,388,574 bytes with that SHA-256 (a text over 11,184,768 bytes or a
// digest not of 64 bytes is too large), or a valid iRacing outline for an
// outline request. The ribbon is never decompressed.
std::expected<void, telemetry::HostFailureKind> check_fetched_asset_reply(const AssetReply& reply,
                                                                          const core::Uuid& owner,
                                                                          const AssetLayout& layout, AssetKind kind);

}  // namespace zv::history
