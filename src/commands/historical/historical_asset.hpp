#pragma once

// The track asset command of the history browser: the ribbon or the outline
// of a historical session's track, bound to the session catalogue the front
// end shows (its history metadata request and the digest of the catalogue it
// got). The catalogue is read again before and after the asset, so an asset
// is answered only while the catalogue still describes that layout. The
// asset comes from the stored outlines (iRacing outlines), from nowhere (no
// asset for a signed-out scope or a Le Mans Ultimate outline), or from the
// backend's asset function; nothing fetched is kept.

#include "commands/historical/historical_gate.hpp"
#include "commands/history/lap_host.hpp"
#include "core/async.hpp"
#include "core/json.hpp"
#include "history/asset_payload.hpp"
#include "workspace/imported_save_records.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zv::commands {

inline constexpr std::string_view kHistoricalAssetsPath = "/functions/v1/desktop-historical-assets";
inline constexpr std::size_t kMaxAssetAnswerBytes = 12'582'912;
inline constexpr std::size_t kMaxAssetAnswerDepth = 6;
inline constexpr std::size_t kMaxAssetSelectionBytes = 4096;

struct HistoricalAssetRequest {
    std::uint8_t schema_version = 0;
    workspace::PageScopeInput scope;
    std::string request_id;
    core::Json selection;  // the history metadata request of the page shown
    std::string expected_metadata_sha256;
    history::AssetLayout layout;
    history::AssetKind kind = history::AssetKind::ribbon;
};

// The seven keys, each once and no other, or the array of the seven values
// in order; the kind as its text or as an object whose one key names it.
std::expected<HistoricalAssetRequest, core::JsonError> read_historical_asset_request(const core::Json& value);

// What the asset to read is, once the command admitted it.
struct AssetQuery {
    core::Json selection;
    std::string expected_metadata_sha256;
    history::AssetLayout layout;
    history::AssetKind kind = history::AssetKind::ribbon;
    std::string window_label;  // handed on to the catalogue read
};

// The read inside the command's frame: the live scope, the catalogue
// binding, the asset from its source, the binding and the scope again, the
// cancel flag. Failures: scopeChanged, invalidData, contentChanged, busy,
// denied, tooLarge, cancelled, deadline, unavailable.
core::async::Task<std::expected<history::AssetReply, HostFailureKind>> read_historical_asset(LapReadServices lap_reads,
                                                                                           HistoricalWork work,
                                                                                           AssetQuery query);

// The command: the frame's admission (main window, schema 1, a valid
// layout, a lower-case digest, a selection of at most 4,096 bytes of compact
// JSON, the scope, the request id), then the read raced against the id's
// cancel, the deadline and an account change. The reply's JSON, or the
// failure kind.
core::async::Task<std::expected<core::Json, HostFailureKind>> get_historical_asset(HistoricalAssetRequest request,
                                                                                  std::string window_label,
                                                                                  HistoricalServices services,
                                                                                  LapReadServices lap_reads);

}  // namespace zv::commands
