/*
 * Converts runtime records into the payloads' gap and reason values and writes the shared value
 * shapes as JSON members. The typed `observed` overloads differ in how they print the value: each
 * hands a small lambda to the header's template, which writes the status and then the value or the
 * reason. Channels take the same path after being repacked as an ObservedValue.
 */
#include "overlays/native_payload_json.hpp"

namespace zv::overlays {

// The byte is compared before it is cast. `sentinel` is the inclusive upper bound, so an
// enumerator numbered above it would read as `not_published` until the bound is moved.
live::ChannelIssue absence_reason_of(std::uint8_t reason) {
    return reason <= static_cast<std::uint8_t>(live::ChannelIssue::sentinel) ? static_cast<live::ChannelIssue>(reason)
                                                                            : live::ChannelIssue::not_published;
}

// An interval gets no trend, so `gap` leaves that member out. Kinds other than 1 and 2 fall back
// to the default GapValue, which is unavailable.
GapValue gap_value_of(const RowInterval& interval) {
    switch (interval.kind) {
    case 1: return GapValue{GapValue::Kind::seconds, interval.seconds, 0, GapTrend::unknown};
    case 2: return GapValue{GapValue::Kind::laps, 0.0, interval.laps, GapTrend::unknown};
    default: return {};
    }
}

// The kind numbers differ from those of a RowInterval: 2 is not laps here but falls to
// unavailable, and 3 is an estimate. An estimate drops the record's trend.
GapValue gap_value_of(const GapRecord& record) {
    switch (record.kind) {
    case 1: return GapValue{GapValue::Kind::seconds, record.seconds, 0, record.trend};
    case 3: return GapValue{GapValue::Kind::estimated, record.seconds, 0, GapTrend::unknown};
    default: return {};
    }
}

void PayloadWriter::optional_text(std::string_view k, const std::optional<std::string>& v) {
    key(k);
    if (v) {
        core::append_json_string(out_, *v);
    } else {
        out_ += "null";
    }
}

void PayloadWriter::observed(std::string_view k, const ObservedValue<double>& v) {
    observed(k, v, [](std::string& out, double x) { core::append_f64(out, x); });
}

void PayloadWriter::observed(std::string_view k, const ObservedValue<float>& v) {
    observed(k, v, [](std::string& out, float x) { core::append_f32(out, x); });
}

void PayloadWriter::observed(std::string_view k, const ObservedValue<bool>& v) {
    observed(k, v, [](std::string& out, bool x) { out += x ? "true" : "false"; });
}

void PayloadWriter::observed(std::string_view k, const ObservedValue<std::uint32_t>& v) {
    observed(k, v, [](std::string& out, std::uint32_t x) { out += std::to_string(x); });
}

void PayloadWriter::observed(std::string_view k, const ObservedValue<std::int64_t>& v) {
    observed(k, v, [](std::string& out, std::int64_t x) { out += std::to_string(x); });
}

// An untracked lease ends after `availability`, so its age and budget are not written. In `budget`
// and `continuity` the lowest bit alone decides: 3 reads like 1, and 2 like 0.
void PayloadWriter::freshness(std::string_view k, const live::FreshnessLease& v) {
    object(k, [&](PayloadWriter& w) {
        if (v.state != live::LeaseState::tracked) {
            w.text("availability", "unavailable");
            return;
        }
        w.text("availability", "observed");
        w.integer("ageMs", v.age_ms);
        w.integer("staleAfterMs", v.budget_ms);
        w.boolean("stale", v.expired);
        w.text("budget", (v.budget & 1u) != 0 ? "measured" : "provisional");
        w.text("nativeContinuity", (v.continuity & 1u) != 0 ? "unknown" : "known");
    });
}

// The enum value is the index, so the names must keep the enumerators' order and a new enumerator
// needs a name here.
void PayloadWriter::coherence(std::string_view k, live::GuardState v) {
    static constexpr std::string_view names[] = {"guardVerified", "limited", "unknown"};
    text(k, names[static_cast<std::size_t>(v)]);
}

void PayloadWriter::qualification(std::string_view k, live::AdapterQualification v) {
    static constexpr std::string_view names[] = {"pendingWindows", "qualified", "unsupported"};
    text(k, names[static_cast<std::size_t>(v)]);
}

// Narrowing to float picks the 32-bit printer, so the digits are those of a float and not of the
// stored double.
void PayloadWriter::channel(std::string_view k, const live::LiveChannelValue& v) {
    observed(k, ObservedValue<float>{v.status, static_cast<float>(v.value), v.derived_origin, v.reason});
}

void PayloadWriter::channel_flag(std::string_view k, const live::LiveChannelValue& v) {
    observed(k, ObservedValue<bool>{v.status, v.value != 0.0, v.derived_origin, v.reason});
}

void PayloadWriter::gap(std::string_view k, const GapValue& v) {
    static constexpr std::string_view trends[] = {"closing", "opening", "steady"};
    object(k, [&](PayloadWriter& w) {
        switch (v.kind) {
        case GapValue::Kind::unavailable:
            w.text("kind", "unavailable");
            w.text("reason", "notPublished");
            break;
        case GapValue::Kind::seconds:
            w.text("kind", "seconds");
            w.f64("seconds", v.seconds);
            // The table has no name for `unknown`, so this test must precede the lookup.
            if (v.trend != GapTrend::unknown) w.text("trend", trends[static_cast<std::size_t>(v.trend)]);
            break;
        case GapValue::Kind::laps:
            w.text("kind", "laps");
            w.integer("laps", v.laps);
            break;
        case GapValue::Kind::estimated:
            w.text("kind", "estimated");
            w.f64("seconds", v.seconds);
            break;
        }
    });
}

}  // namespace zv::overlays
