/*
 * Decides when the overlay page gets a reference line and builds the script that carries it. A
 * scene's widgets and the live context become requests; StaticLane::step compares each request's
 * asset key with what was last sent for that kind, and queues a cached or newly built script when
 * a send is due. The asset key ties this together: it picks the cached script, times the resends
 * and goes into the script, where the page compares it with the key it accepted. The lane keeps
 * its entries between steps, so it relies on being handed the window build count and the time on
 * each one.
 */
#include "overlays/bridge/static_lane.hpp"

#include <algorithm>

#include "core/utf8.hpp"
#include "readout/frame/frame_json.hpp"
#include "readout/scene/frame_sink.hpp"

namespace zv::overlays {

namespace {

constexpr auto kStaticResendEvery = std::chrono::seconds(5);
constexpr auto kStaticWarningEvery = std::chrono::seconds(60);
constexpr std::size_t kStaticFirstBuffer = 65'536;

std::string_view static_sim_text(core::SimulatorKind sim) { return sim == core::SimulatorKind::lmu ? "lmu" : "iracing"; }

std::string_view static_point_kind_text(ReferenceLinePointKind kind) {
    switch (kind) {
        case ReferenceLinePointKind::brake: return "brake";
        case ReferenceLinePointKind::turn_in: return "turnIn";
        case ReferenceLinePointKind::mrp: return "mrp";
        case ReferenceLinePointKind::throttle: return "throttle";
    }
    // Reached only by a value outside the enumerators, which is then written as a brake point.
    return "brake";
}

void write_static_asset(readout::FrameJson& out, const ReferenceLineAsset& a) {
    out.begin_object();
    out.member("kind", kReferenceLineAssetKind);
    out.member("schemaVersion", static_cast<std::uint64_t>(a.schema_version));
    out.member("sim", static_sim_text(a.sim));
    out.member("generation", a.generation);
    out.member("contextRevision", a.context_revision);
    out.member("identityKey", std::string_view(a.identity_key));
    out.member("revision", static_cast<std::uint64_t>(a.revision));
    out.member("lapTimeMs", static_cast<std::uint64_t>(a.lap_time_ms));
    out.member("drivenAt", std::string_view(a.driven_at));
    out.member("verified", a.verified);
    out.member("lengthM", a.length_m);
    out.key("pts");
    out.begin_array();
    // Each point becomes a two-element array, so (120, -45) is written as [120,-45].
    for (const auto& [px, py] : a.pts) {
        out.begin_array();
        out.integer(static_cast<std::int64_t>(px));
        out.integer(static_cast<std::int64_t>(py));
        out.end_array();
    }
    out.end_array();
    out.key("brk");
    out.begin_array();
    for (const std::uint8_t v : a.brk) out.integer(static_cast<std::uint64_t>(v));
    out.end_array();
    out.key("thr");
    out.begin_array();
    for (const std::uint8_t v : a.thr) out.integer(static_cast<std::uint64_t>(v));
    out.end_array();
    out.key("points");
    out.begin_array();
    for (const ReferenceLinePoint& p : a.points) {
        out.begin_object();
        out.member("zone", static_cast<std::uint64_t>(p.zone));
        out.member("kind", static_point_kind_text(p.kind));
        out.member("fraction", p.fraction);
        out.member("speedMps", p.speed_mps);
        out.member("peakPct", static_cast<std::uint64_t>(p.peak_pct));
        out.end_object();
    }
    out.end_array();
    out.end_object();
}

}  // namespace

// Simulator iracing, generation 3, context revision 7, identity "abc" and revision 2 give
// "iracing:3:7|abc|2". The line's points are not part of the key, so changed points under an
// unchanged key reuse the script already built.
std::string static_asset_key(const ReferenceLineAsset& asset) {
    return std::string(static_sim_text(asset.sim)) + ':' + std::to_string(asset.generation) + ':' +
           std::to_string(asset.context_revision) + '|' + asset.identity_key + '|' + std::to_string(asset.revision);
}

std::optional<std::string> build_static_asset_script(const ReferenceLineAsset& asset) {
    readout::FrameBuffer buffer(kStaticKeyByteCap, kStaticFirstBuffer);
    buffer.append_plain("(()=>{const k=\"");
    if (!readout::frame_capped_write(buffer, static_asset_key(asset))) return std::nullopt;
    buffer.append_plain("\";const a=globalThis.__divuvedOverlayStaticAccepted;if(a&&a[\"");
    if (!readout::frame_capped_write(buffer, kReferenceLineAssetKind)) return std::nullopt;
    // The accepted key is tested before JSON.parse, so a repeated script returns without parsing
    // the document again.
    buffer.append_plain("\"]===k)return;globalThis.__divuvedOverlayStatic=JSON.parse(\"");
    // Key and kind have used up part of the small first cap; the count restarts so that the
    // document is measured against its own, larger one.
    buffer.restart_count(kStaticAssetByteCap);
    readout::FrameJson out(buffer);
    write_static_asset(out, asset);
    if (!out.ok()) return std::nullopt;
    buffer.append_plain("\");dispatchEvent(new CustomEvent('divuved-overlay-static'));})()");
    std::string script = buffer.take_text();
    if (!core::is_valid_utf8(script)) return std::nullopt;
    return script;
}

std::vector<StaticAssetRequest> static_asset_requests(const std::vector<readout::Widget>& widgets,
                                                      std::shared_ptr<const ReferenceLineAsset> asset,
                                                      core::SimulatorKind sim, std::uint64_t generation,
                                                      std::uint64_t context_revision) {
    const auto wanted = std::ranges::find_if(
        widgets, [](const readout::Widget& w) { return w.enabled && w.kind == readout::WidgetKind::ReferenceLine; });
    if (wanted == widgets.end()) return {};
    const bool current =
        asset && asset->sim == sim && asset->generation == generation && asset->context_revision == context_revision;
    // Without a matching asset the request is still returned, with a null one: step then keeps the
    // kind marked as wanted but sends nothing. `current` is settled before the asset is moved
    // from.
    return {StaticAssetRequest{std::string(kReferenceLineAssetKind), current ? std::move(asset) : nullptr}};
}

StaticLaneOutcome StaticLane::step(const std::vector<StaticAssetRequest>& requests, std::uint64_t window_builds,
                                   core::MonotonicTime now) {
    StaticLaneOutcome outcome;
    // On the first step no build count is stored, so this is false.
    const bool same_window = window_builds_ == window_builds;
    window_builds_ = window_builds;
    // A kind that is no longer asked for loses its mark, so asking for it again later sends at
    // once, even within the five seconds.
    for (Entry& entry : entries_) {
        const bool asked = std::ranges::any_of(requests, [&](const StaticAssetRequest& r) { return r.kind == entry.kind; });
        if (!asked) entry.requested = false;
    }
    for (const StaticAssetRequest& request : requests) {
        auto found = std::ranges::find_if(entries_, [&](const Entry& e) { return e.kind == request.kind; });
        if (found == entries_.end()) {
            entries_.push_back(Entry{.kind = request.kind, .built_key = {}, .built_script = nullptr, .sent_key = {},
                                     .sent_at = {}, .requested = false});
            // push_back may move the entries, so the iterator is taken afresh.
            found = std::prev(entries_.end());
        }
        Entry& entry = *found;
        const bool was_requested = entry.requested;
        entry.requested = true;
        if (!request.asset) continue;
        const std::string key = static_asset_key(*request.asset);
        // Sent at 10 s, a key is still recent at 14.9 s and due again at 15 s. A time before the
        // last send counts as not recent, which also keeps the difference from going negative.
        const bool recent = entry.sent_at && now >= *entry.sent_at && now - *entry.sent_at < kStaticResendEvery;
        if (was_requested && same_window && entry.sent_key == key && recent) continue;
        // A build that failed is remembered as a null script under its key, so resends of that key
        // neither rebuild nor retry it.
        if (entry.built_key != key) {
            auto script = build_static_asset_script(*request.asset);
            entry.built_script = script ? std::make_shared<const std::string>(std::move(*script)) : nullptr;
            entry.built_key = key;
        }
        // Recorded for a refused script too, so a refusal is counted at the resend pace and not on
        // each step.
        entry.sent_key = key;
        entry.sent_at = now;
        if (entry.built_script) {
            outcome.queue.emplace_back(entry.kind, entry.built_script);
        } else {
            ++outcome.refused;
            // The warning time is shared by all kinds: after a warning at 0 s, refusals up to 59 s
            // are only counted, and one at 60 s warns again.
            if (!last_warning_ || now - *last_warning_ >= kStaticWarningEvery) {
                last_warning_ = now;
                outcome.warn = true;
            }
        }
    }
    return outcome;
}

}  // namespace zv::overlays
