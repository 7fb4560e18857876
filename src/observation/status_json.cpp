/*
 * Turns a live status record into the JSON object the front end receives, or into its text.
 * live_status_json builds the object from top to bottom and write_live_status_json hands that
 * object to the writer. The helpers before them each write one part and keep no state, so the
 * result depends on the status alone. Forms such as the session, clock readings and freshness come
 * from the live side's own serializers. A part that may be absent goes through or_null, so its
 * writer sees a present value.
 */
#include "observation/status_json.hpp"

#include <algorithm>
#include <cmath>

#include "live/frame_json.hpp"

namespace zv::observation {

namespace {

using core::Json;
using live::ChannelStatus;
using live::LiveCapability;
using live::LiveChannelValue;

// JSON has no spelling for NaN or an infinity, so the test has to come before the value becomes a
// Json number.
Json number_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// "reason" is written only beside "unavailable". The switch has no default, so a compiler can
// point out a capability added later; until it gets its own case it would come out as "noSource"
// through the last return.
Json capability_json(LiveCapability capability) {
    switch (capability) {
        case LiveCapability::available: return Json{{"availability", "available"}};
        case LiveCapability::not_published: return Json{{"availability", "unavailable"}, {"reason", "notPublished"}};
        case LiveCapability::not_implemented:
            return Json{{"availability", "unavailable"}, {"reason", "notImplemented"}};
        case LiveCapability::no_source: break;
    }
    return Json{{"availability", "unavailable"}, {"reason", "noSource"}};
}

Json capabilities_json(const live::LiveCapabilities& c) {
    return Json{{"speed", capability_json(c.speed)},       {"gear", capability_json(c.gear)},
                {"pedals", capability_json(c.pedals)},     {"lapPosition", capability_json(c.lap_position)},
                {"lapSummary", capability_json(c.lap_summary)}, {"relative", capability_json(c.relative)},
                {"fuel", capability_json(c.fuel)},         {"energy", capability_json(c.energy)}};
}

// Only the error state carries a second key, "code". A kind without a case here would also be
// written as an error, with whatever state.code holds at that time.
Json state_json(const live::LiveState& state) {
    switch (state.kind) {
        case live::LiveStateKind::disabled: return Json{{"kind", "disabled"}};
        case live::LiveStateKind::waiting_for_simulator: return Json{{"kind", "waitingForSimulator"}};
        case live::LiveStateKind::waiting_for_session: return Json{{"kind", "waitingForSession"}};
        case live::LiveStateKind::active: return Json{{"kind", "active"}};
        case live::LiveStateKind::stale: return Json{{"kind", "stale"}};
        case live::LiveStateKind::error: break;
    }
    return Json{{"kind", "error"}, {"code", state.code}};
}

// The gear's value: -1 reverse, 0 neutral, n forward (its number kept in one byte).
Json gear_value_json(double value) {
    // Every value below zero is plain reverse: -1 and -2 give the same object, without a number.
    if (value < 0) return Json{{"kind", "reverse"}};
    if (value == 0) return Json{{"kind", "neutral"}};
    // The cap comes before the cast so that the number fits one byte: 4.0 gives 4 and 300.0 gives
    // 255. The cast drops a fraction.
    return Json{{"kind", "forward"}, {"number", static_cast<unsigned>(std::min(value, 255.0))}};
}

// The flag chooses the form of the value: an object with a "kind" for the gear, a number or null
// for the others. The channel itself goes along to live_channel_json, which makes the final
// object.
Json channel_json(const LiveChannelValue& channel, bool gear) {
    return live::live_channel_json(channel, gear ? gear_value_json(channel.value) : number_or_null(channel.value));
}

// The gear is the one channel passed with true. With true on "speedMps", a speed of 30.0 would be
// written as forward gear 30.
Json channels_json(const live::LiveChannels& c) {
    return Json{{"speedMps", channel_json(c.speed_mps, false)},
                {"gear", channel_json(c.gear, true)},
                {"brakeRatio", channel_json(c.brake_ratio, false)},
                {"throttleRatio", channel_json(c.throttle_ratio, false)},
                {"lap", channel_json(c.lap, false)},
                {"lapDistFraction", channel_json(c.lap_dist_fraction, false)},
                {"sessionTimeS", channel_json(c.session_time_s, false)},
                {"fuelLitres", channel_json(c.fuel_litres, false)},
                {"fuelCapacityLitres", channel_json(c.fuel_capacity_litres, false)},
                {"virtualEnergyRatio", channel_json(c.virtual_energy_ratio, false)}};
}

Json freshness_json(const live::LiveFreshness& f) {
    return Json{{"telemetry", live::live_freshness_json(f.telemetry)}, {"scoring", live::live_freshness_json(f.scoring)},
                {"metadata", live::live_freshness_json(f.metadata)}};
}

// The counts come from q.counters, but missed_ticks belongs to q itself and is optional: null
// there means no number is known, which is different from 0.
Json quality_json(const live::LiveQuality& q) {
    return Json{{"framesAccepted", q.counters.frames_accepted},
                {"duplicateTicks", q.counters.duplicate_ticks},
                {"gaps", q.counters.gaps},
                {"missedTicks", core::optional_json(q.missed_ticks)},
                {"nativeContinuity", live::serialize_known(q.continuity_unknown)},
                {"coherence", live::serialize_guard_state(q.coherence)},
                {"resets", q.counters.resets},
                {"incoherentReads", q.counters.incoherent_reads},
                {"sinkDroppedFrames", q.counters.sink_dropped_frames},
                {"sinkDisconnects", q.counters.sink_disconnects}};
}

// The eight lap quality flags by index; the tracker sets no other.
constexpr std::string_view kLimitationTexts[] = {"startedMidLap",  "gap",            "coverageUnproven",
                                                 "crossingUnseen", "sessionChanged", "reconnected",
                                                 "discontinuity",  "missingTrackSignal"};

// Writes the last lap with its coverage as a nested object, so that the sample and missed tick
// counts stand beside the verdict they belong to.
Json last_lap_json(const live::LastLapStatus& lap) {
    // The views point at string literals and stay valid after the lambda returns. A coverage kind
    // without a case falls to the cautious "indeterminate", never to "complete".
    const auto coverage = [&]() -> std::string_view {
        switch (lap.coverage) {
            case live::LapCoverageKind::complete: return "complete";
            case live::LapCoverageKind::partial: return "partial";
            case live::LapCoverageKind::indeterminate: break;
        }
        return "indeterminate";
    }();
    Json limitations = Json::array();
    // Each entry is a position in kLimitationTexts, so reordering that table changes the meaning
    // of the flags. Indexes 0 and 3 give "startedMidLap" and "crossingUnseen"; an index of 8 or
    // more is skipped instead of read past the table. Order and repeats are kept, and a lap
    // without flags gives an empty array, not null.
    for (const std::uint8_t index : lap.limitations) {
        if (index < std::size(kLimitationTexts)) limitations.push_back(kLimitationTexts[index]);
    }
    return Json{{"id", Json{{"generation", lap.generation}, {"ordinal", lap.ordinal}}},
                {"lapNumber", core::optional_json(lap.lap_number)},
                {"duration", live::serialize_clock_reading(lap.duration)},
                {"coverage", Json{{"kind", coverage},
                                  {"samples", lap.samples},
                                  {"missedTicks", core::optional_json(lap.missed_ticks)}}},
                {"simValidity", live::serialize_validity(lap.sim_validity)},
                {"pit", live::serialize_pit_observation(lap.pit)},
                {"limitations", std::move(limitations)}};
}

// Calls `write` only when there is a value, so the functions passed in take a plain reference and
// need no test for absence.
template <class T, class F>
Json or_null(const std::optional<T>& value, F write) {
    return value ? write(*value) : Json(nullptr);
}

}  // namespace

// The same top-level keys are written in every state. Capabilities, state and quality always hold
// an object, while session, channels, freshness and lastLap may be null, so a reader tests the
// value and not whether the key exists.
Json live_status_json(const live::LiveStatusDto& status) {
    return Json{{"schemaVersion", status.schema_version},
                {"generation", status.generation},
                {"revision", status.revision},
                {"contextRevision", status.context_revision},
                {"selectedSource", live::serialize_simulator_kind(status.selected_source)},
                {"sourceChanged", status.source_changed},
                {"capabilities", capabilities_json(status.capabilities)},
                {"state", state_json(status.state)},
                {"session", or_null(status.session, live::live_session_json)},
                {"channels", or_null(status.channels, channels_json)},
                {"freshness", or_null(status.freshness, freshness_json)},
                {"quality", quality_json(status.quality)},
                {"lastLap", or_null(status.last_lap, last_lap_json)}};
}

std::string write_live_status_json(const live::LiveStatusDto& status) {
    return core::write_json(live_status_json(status));
}

}  // namespace zv::observation
