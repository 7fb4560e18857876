/*
 * Supplies a track asset from the local outline table or vets one fetched from the backend. The
 * local read treats unusable stored data as no outline, so only a spent budget or a failed query
 * is an error. The backend side builds the request body and later holds the reply against the same
 * owner, layout and kind. A ribbon then has its size, encoding and digest checked, an outline its
 * own validity rules.
 */
#include "history/track_asset_read.hpp"

#include "core/base64url.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "storage/sessions/track_outlines.hpp"

#include <utility>

namespace zv::history {

namespace {

using telemetry::HostFailureKind;
using Failure = std::unexpected<HostFailureKind>;

bool budget_spent(const telemetry::ReadBudget& budget) { return !telemetry::check_read_budget(budget); }

std::expected<void, HostFailureKind> check_ribbon(const AssetRibbon& ribbon) {
    // The text's length is tested before decoding, which bounds the memory and work an oversized
    // reply can cause.
    if (ribbon.gzip_base64.size() > kMaxRibbonBase64Bytes || ribbon.sha256.size() != 64) {
        return Failure(HostFailureKind::too_large);
    }
    // The strict decoder takes only the canonical text (padding, no stray
    // bits), so encoding the bytes again gives the same text.
    auto bytes = core::decode_base64(ribbon.gzip_base64);
    if (!bytes || bytes->size() > kMaxRibbonBytes) return Failure(HostFailureKind::invalid_data);
    // The digest covers the decoded gzip bytes, neither the base64 text nor the unpacked ribbon.
    if (core::sha256_hex(*bytes) != ribbon.sha256) return Failure(HostFailureKind::invalid_data);
    return {};
}

}  // namespace

std::expected<std::optional<AssetOutline>, HostFailureKind> read_local_track_outline(
    storage::Connection& connection, const AssetLayout& layout, const telemetry::ReadBudget& budget) {
    if (layout.sim != core::SimulatorKind::iracing) return std::optional<AssetOutline>{};
    if (budget_spent(budget)) return Failure(HostFailureKind::cancelled);
    auto stored = storage::read_stored_track_outline_texts(connection, layout.track_id, layout.track_config);
    if (!stored) return Failure(HostFailureKind::unavailable);
    // Three cases end the same way: no row to use, no points text, or no bounds text.
    if (!*stored || !(*stored)->points || !(*stored)->bounds) return std::optional<AssetOutline>{};
    // Asked again because a cancel may have arrived during the query; parsing is then skipped.
    if (budget_spent(budget)) return Failure(HostFailureKind::cancelled);
    auto points = read_asset_points_text(*(*stored)->points);
    auto bounds = read_asset_bounds_text(*(*stored)->bounds);
    if (!points || !bounds) return std::optional<AssetOutline>{};
    AssetOutline outline{.points = std::move(*points), .bounds = *bounds};
    if (!is_valid_asset_outline(outline)) return std::optional<AssetOutline>{};
    return std::optional<AssetOutline>(std::move(outline));
}

std::string asset_request_body(const AssetLayout& layout, AssetKind kind) {
    core::Json body = core::Json::object();
    body["schemaVersion"] = 1;
    body["kind"] = asset_kind_text(kind);
    write_asset_layout(body, "layout", layout);
    return core::write_json(body, {.keys = core::KeyOrder::Sorted});
}

std::expected<void, HostFailureKind> check_fetched_asset_reply(const AssetReply& reply, const core::Uuid& owner,
                                                               const AssetLayout& layout, AssetKind kind) {
    if (reply.schema_version != 1 || reply.contract != kAssetContract) return Failure(HostFailureKind::invalid_data);
    // The layouts are equal once the comparison passes, so validating the requested one covers the
    // reply's too.
    if (reply.owner_id != owner || reply.layout != layout || reply.kind != kind || !is_valid_asset_layout(layout)) {
        return Failure(HostFailureKind::invalid_data);
    }
    // A reply without data is a proper answer: the backend has no such asset.
    if (!reply.data) return {};
    if (const auto* ribbon = std::get_if<AssetRibbon>(&*reply.data)) {
        if (kind != AssetKind::ribbon) return Failure(HostFailureKind::invalid_data);
        return check_ribbon(*ribbon);
    }
    const auto& outline = std::get<AssetOutline>(*reply.data);
    // The kind is tested in both branches, so an outline sent for a ribbon request is refused, as
    // is the reverse.
    if (layout.sim != core::SimulatorKind::iracing || kind != AssetKind::outline || !is_valid_asset_outline(outline)) {
        return Failure(HostFailureKind::invalid_data);
    }
    return {};
}

}  // namespace zv::history
