#include "overlays/native_payload_json.hpp"

namespace zv::overlays {

AbsenceReason absence_reason_of(std::uint8_t reason) {
    return reason <= static_cast<std::uint8_t>(AbsenceReason::sentinel) ? static_cast<AbsenceReason>(reason)
                                                                          : AbsenceReason::not_published;
}

std::string_view absence_reason_name(AbsenceReason reason) {
    static constexpr std::string_view names[] = {"notPublished", "wrongType",  "unreadable",
                                                 "nonFinite",    "outOfRange", "sentinel"};
    return names[static_cast<std::size_t>(reason)];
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

void PayloadWriter::freshness(std::string_view k, const std::optional<SourceAge>& v) {
    object(k, [&](PayloadWriter& w) {
        if (!v) {
            w.text("availability", "unavailable");
            return;
        }
        w.text("availability", "observed");
        w.integer("ageMs", v->age_ms);
        w.integer("staleAfterMs", v->stale_after_ms);
        w.boolean("stale", v->stale);
        w.text("budget", v->budget_measured ? "measured" : "provisional");
        w.text("nativeContinuity", v->continuity_known ? "known" : "unknown");
    });
}

void PayloadWriter::coherence(std::string_view k, ReadCoherence v) {
    static constexpr std::string_view names[] = {"guardVerified", "limited", "unknown"};
    text(k, names[static_cast<std::size_t>(v)]);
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
