/*
 * Converts live channels, freshness leases and gap records into the value shapes that the frame's
 * payloads share, and writes gaps and leases as JSON. Conversion and writing are separate steps: a
 * record first becomes an observation, SourceFreshness or GapValue, and the writers see just that
 * shape. A kind or state the converters do not recognise ends as an unavailable default, not as an
 * error.
 */
#include "readout/frame/native_payload_json.hpp"

namespace zv::readout {

live::ChannelIssue absence_reason_of(std::uint8_t reason) {
    return reason <= static_cast<std::uint8_t>(live::ChannelIssue::sentinel) ? static_cast<live::ChannelIssue>(reason)
                                                                            : live::ChannelIssue::not_published;
}

namespace {

// The live status and the observation's status list the same states in the
// same order.
template <class T>
ChannelObservation<T> observation_of(const live::LiveChannelValue& v, T value) {
    // The status is cast by number, so a state added or moved in one of the two enums has to be
    // matched in the other, or channels report the wrong status without a compile error.
    return {static_cast<ObservationStatus>(v.status), value,
            v.derived_origin ? ValueOrigin::derived : ValueOrigin::measured, v.reason};
}

}  // namespace

ChannelObservation<float> channel_observation(const live::LiveChannelValue& v) {
    return observation_of(v, static_cast<float>(v.value));
}

ChannelObservation<bool> channel_flag_observation(const live::LiveChannelValue& v) {
    return observation_of(v, v.value != 0.0);
}

SourceFreshness source_freshness_of(const live::FreshnessLease& v) {
    // An untracked lease yields the default value, and its age and budget are not looked at.
    if (v.state != live::LeaseState::tracked) return {};
    return SourceFreshness{true,
                           v.age_ms,
                           v.budget_ms,
                           v.expired,
                           (v.budget & 1u) != 0 ? FrameBudget::measured : FrameBudget::provisional,
                           (v.continuity & 1u) != 0 ? NativeContinuity::unknown : NativeContinuity::known};
}

GapValue gap_value_of(const RowInterval& interval) {
    switch (interval.kind) {
    case 1: return GapValue{GapValue::Kind::seconds, interval.seconds, 0, GapTrend::unknown};
    case 2: return GapValue{GapValue::Kind::laps, 0.0, interval.laps, GapTrend::unknown};
    default: return {};
    }
}

GapValue gap_value_of(const GapRecord& record) {
    switch (record.kind) {
    case 1: return GapValue{GapValue::Kind::seconds, record.seconds, 0, record.trend};
    // Kind bytes are not interchangeable between the two records: 2 is a lap count in a
    // RowInterval, while here 3 is an estimate and 2 falls to the default.
    case 3: return GapValue{GapValue::Kind::estimated, record.seconds, 0, GapTrend::unknown};
    default: return {};
    }
}

void write_json(FrameJson& out, const live::FreshnessLease& lease) { write_json(out, source_freshness_of(lease)); }

void write_json(FrameJson& out, const GapValue& v) {
    static constexpr FrameWord trends[] = {"closing", "opening", "steady"};
    out.run(kSmallRunBound, [&](auto& o) {
        o.begin_object();
        switch (v.kind) {
        case GapValue::Kind::unavailable:
            o.member("kind", FrameWord("unavailable"));
            o.member("reason", FrameWord("notPublished"));
            break;
        case GapValue::Kind::seconds:
            o.member("kind", FrameWord("seconds"));
            o.member("seconds", v.seconds);
            // The trend's number indexes the three words above, so unknown has to be ruled out
            // first; the key is then left out.
            if (v.trend != GapTrend::unknown) o.member("trend", trends[static_cast<std::size_t>(v.trend)]);
            break;
        case GapValue::Kind::laps:
            o.member("kind", FrameWord("laps"));
            o.member("laps", v.laps);
            break;
        case GapValue::Kind::estimated:
            o.member("kind", FrameWord("estimated"));
            o.member("seconds", v.seconds);
            break;
        }
        o.end_object();
    });
}

}  // namespace zv::readout
