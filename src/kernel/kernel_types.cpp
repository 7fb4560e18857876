/*
 * Names, serialises and judges the kernel's small value types. A channel check passes through
 * reading_of into a tagged reading, scale_reading turns that into a measured value or a reason for
 * having none, and measured_value_json writes the outcome. Limitation flags and gap counts gather
 * in a completeness record that the caller owns, and order_epoch ranks an incoming epoch against
 * the held one. No state is kept between calls.
 */
#include "kernel/kernel_types.hpp"

#include <algorithm>
#include <cmath>

#include "core/simulator_kind.hpp"

namespace zv::kernel {

namespace {

// Unsigned addition wraps, so a sum below an operand means overflow. UINT64_MAX - 1 plus 3 wraps
// to 1, and the answer is then held at UINT64_MAX.
std::uint64_t kernel_add_saturating(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t sum = a + b;
    return sum < a ? UINT64_MAX : sum;
}

// Accepts 1 to 256 bytes of printable ASCII, without spaces and without '#'.
bool is_combo_key_text(const core::Json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty() || text.size() > 256) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        // The cast gives each byte a value of 0 to 255 whatever the signedness of char, so bytes
        // of multi-byte UTF-8 characters fail the upper bound.
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 33 && byte <= 126 && c != '#';
    });
}

}  // namespace

// These texts end up in the limitations array of completeness_json, so renaming one changes that
// output.
std::string_view limitation_name(Limitation flag) {
    switch (flag) {
        case Limitation::transport_gap: return "transportGap";
        case Limitation::native_gap: return "nativeGap";
        case Limitation::native_continuity_unknown: return "nativeContinuityUnknown";
        case Limitation::coherence_limited: return "coherenceLimited";
        case Limitation::buffer_eviction: return "bufferEviction";
        case Limitation::spatial_regressed: return "spatialRegressed";
        case Limitation::clock_regressed: return "clockRegressed";
        case Limitation::started_mid_lap: return "startedMidLap";
        case Limitation::missing_track_signal: return "missingTrackSignal";
        case Limitation::context_discontinuity: return "contextDiscontinuity";
        case Limitation::source_unqualified: return "sourceUnqualified";
        case Limitation::non_finite: return "nonFinite";
    }
    return "nonFinite";
}

// A flag added to the enum counts as not benign until it is named here, and all_benign follows
// this choice.
bool is_benign_limitation(Limitation flag) {
    return flag == Limitation::native_continuity_unknown || flag == Limitation::coherence_limited ||
           flag == Limitation::source_unqualified;
}

// An empty list counts as benign.
bool all_benign(const std::vector<Limitation>& flags) {
    return std::all_of(flags.begin(), flags.end(), is_benign_limitation);
}

bool has_limitation(const std::vector<Limitation>& flags, Limitation flag) {
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

// Keeps each flag at most once, in the order of first appearance, so repeated gaps do not lengthen
// the list.
void add_limitation(std::vector<Limitation>& flags, Limitation flag) {
    if (!has_limitation(flags, flag)) flags.push_back(flag);
}

// A zero count changes nothing, neither total nor flag. The two kinds of gap are handled
// independently, so one call can add both flags.
void add_gap_counts(CompletenessRecord& record, std::uint64_t dropped, std::uint64_t missed_ticks) {
    if (dropped > 0) {
        record.transport_dropped_samples = kernel_add_saturating(record.transport_dropped_samples, dropped);
        add_limitation(record.limitations, Limitation::transport_gap);
    }
    if (missed_ticks > 0) {
        // A record without a tick count stays without one, since a sum begun here would pass for a
        // full total. With 5 held and 3 missed the count becomes 8; with none held it stays none,
        // and the flag alone tells of the gap.
        if (record.native_missed_ticks) {
            record.native_missed_ticks = kernel_add_saturating(*record.native_missed_ticks, missed_ticks);
        }
        add_limitation(record.limitations, Limitation::native_gap);
    }
}

std::string_view completeness_name(Completeness state) {
    switch (state) {
        case Completeness::complete: return "complete";
        case Completeness::partial: return "partial";
        case Completeness::indeterminate: return "indeterminate";
    }
    return "indeterminate";
}

core::Json completeness_json(const CompletenessRecord& record) {
    core::Json names = core::Json::array();
    for (const Limitation flag : record.limitations) names.push_back(limitation_name(flag));
    return core::Json{
        {"completeness", completeness_name(record.state)},
        {"observedSamples", record.observed_samples},
        {"nativeMissedTicks", core::optional_json(record.native_missed_ticks)},
        {"transportDroppedSamples", record.transport_dropped_samples},
        {"evictedSamples", record.evicted_samples},
        {"limitations", std::move(names)},
    };
}

std::string_view timing_basis_name(TimingBasis basis) {
    switch (basis) {
        case TimingBasis::native_publication: return "nativePublication";
        case TimingBasis::complete_source_clock: return "completeSourceClock";
        case TimingBasis::unavailable: return "unavailable";
    }
    return "unavailable";
}

core::Json timing_record_json(const TimingRecord& record) {
    // Stays JSON null when the record has no bracket, so the key is present either way.
    core::Json bracket = nullptr;
    if (record.bracket) {
        bracket = core::Json{{"lowerSeconds", record.bracket->lower_seconds},
                             {"upperSeconds", record.bracket->upper_seconds}};
    }
    return core::Json{{"basis", timing_basis_name(record.basis)}, {"bracket", std::move(bracket)}};
}

// The table is indexed by the enum's numeric value, so its order must match the EvalReason
// declaration: a reason inserted in the middle of only one of them shifts every later name. An
// index past the end reads as channelInsufficient.
std::string_view eval_reason_name(EvalReason reason) {
    static constexpr std::string_view kNames[] = {
        "channelUnsupported",      "channelInsufficient",     "nonFinite",
        "insufficientCoverage",    "insufficientObservations", "nativeContinuityUnknown",
        "durationUnattributed",    "distanceNotBracketed",    "distanceRegressed",
        "clockRegressed",          "identityUnknown",         "identityMismatch",
        "policyMismatch",          "referenceMissing",        "trackLengthUnknown",
        "semanticMapUnsupported",  "sourceResolverUnsupported", "evidenceUnbound",
        "sourceUnqualified",       "sourceContextUnverified", "sourceContextMismatch",
    };
    const auto index = static_cast<std::size_t>(reason);
    return index < std::size(kNames) ? kNames[index] : std::string_view("channelInsufficient");
}

// Tag 0 is a valid reading, 1 a derived one and 2 an invalid one. The status carries meaning only
// with tag 2, where the value is a placeholder zero.
TaggedReading reading_of(const live::ChannelCheck& check) {
    switch (check.state()) {
        case live::ChannelState::valid: return TaggedReading{0, 0, check.f32()};
        case live::ChannelState::derived: return TaggedReading{1, 0, check.f32()};
        case live::ChannelState::invalid: break;
    }
    return TaggedReading{2, static_cast<std::uint8_t>(check.issue()), 0.0f};
}

// Decodes the issue number that reading_of stored as status, so these cases depend on the numeric
// values of the channel issue enum. Unlisted numbers fall back to channel_insufficient.
EvalReason channel_reason(std::uint8_t tag, std::uint8_t status) {
    if (tag != 2) return EvalReason::channel_insufficient;
    switch (status) {
        case 0:
        case 1: return EvalReason::channel_unsupported;
        case 2: return EvalReason::channel_insufficient;
        case 3: return EvalReason::non_finite;
        default: return EvalReason::channel_insufficient;
    }
}

std::string_view unit_name(Unit unit) {
    switch (unit) {
        case Unit::seconds: return "seconds";
        case Unit::metres_per_second: return "metresPerSecond";
        case Unit::kilometres_per_hour: return "kilometresPerHour";
        case Unit::ratio: return "ratio";
        case Unit::lap_fraction: return "lapFraction";
        case Unit::metres: return "metres";
    }
    return "seconds";
}

// Writes a value or a reason, never both; the unit is written in either case.
core::Json measured_value_json(const MeasuredValue& value) {
    core::Json out = core::Json::object();
    switch (value.origin) {
        case ValueOrigin::measured:
            out["origin"] = "measured";
            out["value"] = value.value;
            break;
        case ValueOrigin::derived:
            out["origin"] = "derived";
            out["value"] = value.value;
            break;
        case ValueOrigin::unavailable:
            out["origin"] = "unavailable";
            out["reason"] = eval_reason_name(value.reason);
            break;
    }
    out["unit"] = unit_name(value.unit);
    return out;
}

MeasuredValue scale_reading(const TaggedReading& reading, Unit unit, double factor) {
    if (reading.tag == 2) return MeasuredValue::unavailable(channel_reason(reading.tag, reading.status), unit);
    if (reading.tag != 0 && reading.tag != 1) return MeasuredValue::unavailable(EvalReason::channel_insufficient, unit);
    const double widened = reading.value;
    if (reading.tag == 0) {
        // A non-finite reading tagged valid is reported as channel_insufficient; a derived one
        // goes on to the product test and is reported as non_finite.
        if (!std::isfinite(widened)) return MeasuredValue::unavailable(EvalReason::channel_insufficient, unit);
        if (factor == 1.0) return MeasuredValue::measured(widened, unit);
    }
    const double product = widened * factor;
    // Tests the product rather than the input, which catches both a non-finite derived reading and
    // an overflow caused by the factor.
    if (!std::isfinite(product)) return MeasuredValue::unavailable(EvalReason::non_finite, unit);
    return MeasuredValue::derived(product, unit);
}

// All or nothing: the sim text must be exactly "lmu" and all three ids must pass
// is_combo_key_text. Other keys in the object are ignored.
std::optional<LmuCombo> parse_lmu_combo(const core::Json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto sim = value.find("sim");
    if (sim == value.end() || !sim->is_string() || sim->get_ref<const std::string&>() != "lmu") return std::nullopt;
    LmuCombo combo;
    // The pointers lead into the local combo, so the loop fills it in place; on a bad key the
    // half-filled combo is dropped.
    const std::pair<const char*, std::string*> keys[] = {
        {"carId", &combo.car_id}, {"trackId", &combo.track_id}, {"layoutId", &combo.layout_id}};
    for (const auto& [name, target] : keys) {
        const auto found = value.find(name);
        // The end test must come first, because the iterator may not be dereferenced when the key
        // is absent.
        if (found == value.end() || !is_combo_key_text(*found)) return std::nullopt;
        *target = found->get<std::string>();
    }
    return combo;
}

// simulator_text reads this byte back, so the two mappings must change together.
std::uint8_t simulator_byte(live::SimulatorKind simulator) {
    return simulator == live::SimulatorKind::lmu ? 1 : 0;
}

std::string_view simulator_text(std::uint8_t simulator) {
    switch (simulator) {
        case 0: return core::simulator_kind_text(live::SimulatorKind::iracing);
        case 1: return core::simulator_kind_text(live::SimulatorKind::lmu);
        default: return "unknown";
    }
}

// Generation outranks revision. With generation 4, revision 7 held, generation 5, revision 1 is
// newer, while generation 4, revision 6 is stale.
EpochOrder order_epoch(const ObservationEpoch& held, const ObservationEpoch& incoming) {
    if (incoming.generation < held.generation) return EpochOrder::stale;
    if (incoming.generation > held.generation) return EpochOrder::newer;
    // Reached only with equal generations: another simulator is stale here whatever its revision,
    // so a change of simulator needs a higher generation to be taken as newer.
    if (incoming.simulator != held.simulator) return EpochOrder::stale;
    if (incoming.context_revision < held.context_revision) return EpochOrder::stale;
    if (incoming.context_revision > held.context_revision) return EpochOrder::newer;
    return EpochOrder::equal;
}

}  // namespace zv::kernel
