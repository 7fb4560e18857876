/*
 * Decides whether two retained windows may be compared, and reads samples and time differences of
 * a lap segment from them. The parts meet in segment_delta: it tests the bounds, runs either the
 * strict context check or the plain identity check, takes one duration from each window and
 * subtracts. Failures travel as an EvalReason, in a std::expected or in an unavailable
 * MeasuredValue, so the order of the checks decides which reason a caller sees. The functions
 * share no state and only read the windows they are given.
 */
#include "kernel/scoring/window_checks.hpp"

#include <algorithm>
#include <cmath>

#include "core/try.hpp"

namespace zv::kernel {

namespace {

// A segment has a positive length within one lap: 0.0 to 1.0 passes, 0.5 to 0.5 fails, and so does
// 0.9 to 0.1, so a segment cannot run across the start of a lap.
bool segment_bounds_ok(double from, double to) {
    return std::isfinite(from) && std::isfinite(to) && from >= 0.0 && from < to && to <= 1.0;
}

bool same_contracts(const RetainedWindow& a, const RetainedWindow& b) {
    return a.metrics_contract == b.metrics_contract && a.spatial_contract == b.spatial_contract;
}

// The source context of a window is known: scope, instance, session key and
// the coherence byte (the guard flag is always known to the window).
bool source_context_known(const WindowHeader& header) {
    // Zero counts as not known for scope and instance, and one of the two session key parts is
    // enough. Coherence 2 is the unknown value; 0 and 1 both pass.
    return header.observation_scope_epoch != 0 && header.source_instance != 0 &&
           (header.session_key.unique_id.has_value() || header.session_key.session_num.has_value()) &&
           header.coherence != 2;
}

// Any nonzero coherence counts as limited, 2 included. The strict path has already turned 2 away
// through source_context_known before it asks this.
bool coherence_limited_header(const WindowHeader& header) { return header.coherence != 0; }

bool same_source_context(const WindowHeader& a, const WindowHeader& b) {
    // Coherence is compared as limited or not limited, while the other fields must be equal as
    // they stand.
    return a.epoch == b.epoch && a.source_instance == b.source_instance &&
           a.observation_scope_epoch == b.observation_scope_epoch && a.identity == b.identity &&
           a.adapter == b.adapter && a.guard_verified == b.guard_verified &&
           coherence_limited_header(a) == coherence_limited_header(b) && a.native_continuity == b.native_continuity;
}

// Only these limitations leave a strict segment comparison meaningful.
bool strict_segment_limitation(Limitation flag) {
    // This is a list of what is allowed, so a Limitation added elsewhere blocks strict deltas
    // until it is named here.
    return flag == Limitation::native_continuity_unknown || flag == Limitation::coherence_limited ||
           flag == Limitation::started_mid_lap || flag == Limitation::source_unqualified;
}

std::expected<double, EvalReason> raw_segment_time(const RetainedWindow& window, double from, double to) {
    const double end = ZV_TRY(time_at_fraction(window, to));
    const double start = ZV_TRY(time_at_fraction(window, from));
    const double duration = end - start;
    // The negated test also refuses a NaN duration, which `duration <= 0.0` would let through. A
    // duration of exactly zero is refused as well.
    if (!(duration > 0.0)) return std::unexpected(EvalReason::clock_regressed);
    return duration;
}

}  // namespace

core::Json evidence_ref_json(const EvidenceRef& reference) {
    core::Json out = core::Json::object();
    out["kind"] = "live";
    out["sim"] = simulator_text(reference.simulator);
    out["generation"] = reference.generation;
    out["contextRevision"] = reference.context_revision;
    out["snapshotRevision"] = reference.snapshot_revision;
    out["lapOrdinal"] = core::optional_json(reference.lap_ordinal);
    out["segmentId"] = core::optional_json(reference.segment_id);
    return out;
}

// Stricter than same_source_context: the coherence byte must match exactly, and the session key,
// lap counter, tick range and acquisition times count too. Two laps from one source context
// therefore still differ here.
bool same_window_header(const WindowHeader& a, const WindowHeader& b) {
    return a.session_key == b.session_key && a.first_native_tick == b.first_native_tick &&
           a.last_native_tick == b.last_native_tick && a.adapter == b.adapter && a.guard_verified == b.guard_verified &&
           a.identity == b.identity && a.lap_counter == b.lap_counter && a.epoch == b.epoch &&
           a.observation_scope_epoch == b.observation_scope_epoch && a.source_instance == b.source_instance &&
           a.first_acquisition_us == b.first_acquisition_us && a.last_acquisition_us == b.last_acquisition_us &&
           a.native_continuity == b.native_continuity && a.coherence == b.coherence;
}

bool identity_texts_known(const WindowHeader& header) {
    if (!header.identity) return false;
    const live::SessionIdentityDto& identity = *header.identity;
    return identity.car.is_known() && identity.variant.is_known() && identity.track.is_known() &&
           identity.layout.is_known();
}

// A different simulator is a mismatch even when the identity texts are unknown. Unknown texts are
// tested before the identities are compared, so two equally incomplete identities never pass as
// equal. Contracts come last, so policy_mismatch means that the identities did agree.
EvalReason window_identity_check(const RetainedWindow& a, const RetainedWindow& b) {
    if (a.header.epoch.simulator != b.header.epoch.simulator) return EvalReason::identity_mismatch;
    if (!identity_texts_known(a.header) || !identity_texts_known(b.header)) return EvalReason::identity_unknown;
    if (a.header.identity != b.header.identity) return EvalReason::identity_mismatch;
    if (!same_contracts(a, b)) return EvalReason::policy_mismatch;
    return EvalReason::no_failure;
}

std::string_view compatibility_limitation_name(CompatibilityLimitation flag) {
    switch (flag) {
        case CompatibilityLimitation::identity_unknown: return "identityUnknown";
        case CompatibilityLimitation::source_unqualified: return "sourceUnqualified";
        case CompatibilityLimitation::native_continuity_unknown: return "nativeContinuityUnknown";
        case CompatibilityLimitation::coherence_limited: return "coherenceLimited";
    }
    // Reached only by a value outside the four enumerators. The switch has no default, so
    // compilers can warn when a new flag lacks a name.
    return "identityUnknown";
}

// The two modes treat unknown identity texts differently: without strict they fail the check, with
// strict they become a limitation, because the shared source context carries the comparison
// instead.
std::expected<ContextCheck, EvalReason> window_context_check(const RetainedWindow& a, const RetainedWindow& b,
                                                             bool strict) {
    // The strict path never calls window_identity_check, so it needs this test of its own. Without
    // strict, it makes policy_mismatch win over an identity failure.
    if (!same_contracts(a, b)) return std::unexpected(EvalReason::policy_mismatch);
    if (!strict) {
        const EvalReason identity = window_identity_check(a, b);
        if (identity != EvalReason::no_failure) return std::unexpected(identity);
        return ContextCheck{{}, Comparability::canonical_exact};
    }
    // Has to come before the comparison below, since two headers that both hold zero for an
    // unknown scope would otherwise compare as equal.
    if (!source_context_known(a.header) || !source_context_known(b.header)) {
        return std::unexpected(EvalReason::source_context_unverified);
    }
    if (!same_source_context(a.header, b.header)) return std::unexpected(EvalReason::source_context_mismatch);
    // Identity, guard flag, native continuity and limited coherence are equal in both headers by
    // now, so the limitations are read from the first window alone.
    ContextCheck check{{}, Comparability::same_source_context};
    if (!identity_texts_known(a.header)) check.limitations.push_back(CompatibilityLimitation::identity_unknown);
    if (!a.header.guard_verified) check.limitations.push_back(CompatibilityLimitation::source_unqualified);
    if (!a.header.continuity_known()) check.limitations.push_back(CompatibilityLimitation::native_continuity_unknown);
    if (coherence_limited_header(a.header)) check.limitations.push_back(CompatibilityLimitation::coherence_limited);
    return check;
}

std::optional<std::uint32_t> official_facts_consistent(const RetainedWindow& window) {
    if (!window.official || window.official->publication_serial == 0) return std::nullopt;
    const OfficialLapRecord& record = window.official->record;
    if (record.generation != window.header.epoch.generation) return std::nullopt;
    const std::optional<std::int32_t>& own = window.header.lap_counter;
    // Two absent counters match; one absent counter does not. The has_value comparison also
    // protects the dereference of the record's counter. The sign test precedes the cast because -1
    // would become 4294967295 and could match a real unsigned value.
    const bool same_counter = record.lap_counter.has_value() == own.has_value() &&
                              (!own || (*own >= 0 && static_cast<std::uint32_t>(*own) == *record.lap_counter));
    if (!same_counter) return std::nullopt;
    return record.lap_number;
}

core::Json segment_sample_json(const SegmentSample& sample) {
    return core::Json{{"fraction", sample.fraction},
                      {"speedKmh", measured_value_json(sample.speed_kmh)},
                      {"brake", measured_value_json(sample.brake)},
                      {"throttle", measured_value_json(sample.throttle)}};
}

std::expected<std::vector<SegmentSample>, EvalReason> segment_samples(const RetainedWindow& window, double from,
                                                                      double to) {
    if (!segment_bounds_ok(from, to)) return std::unexpected(EvalReason::distance_not_bracketed);
    // Both passes below must use this same test, because the picked positions are computed from
    // the count of the first pass. Both ends are inclusive, so a sample exactly on a boundary
    // belongs to either neighbouring segment.
    const auto qualifies = [&](const SampleRecord& sample) {
        if (!sample.lap_fraction.present()) return false;
        const double fraction = sample.lap_fraction.value;
        return std::isfinite(fraction) && fraction >= from && fraction <= to;
    };
    std::size_t qualifying = 0;
    window.samples.for_each([&](const SampleRecord& sample) { qualifying += qualifies(sample) ? 1 : 0; });
    // Two samples are the minimum, which also keeps `kept - 1` below from being a zero divisor.
    if (qualifying < 2) return std::unexpected(EvalReason::insufficient_observations);
    const std::size_t kept = std::min(qualifying, kMaxSegmentSamples);
    std::vector<SegmentSample> out;
    out.reserve(kept);
    std::size_t ordinal = 0;
    window.samples.for_each([&](const SampleRecord& sample) {
        if (!qualifies(sample) || out.size() == kept) return;
        // Spreads the picks from the first to the last qualifying sample. With 1000 qualifying and
        // 512 kept, the positions run 0, 1 (999 / 511), 3 (1998 / 511) and so on up to 999. With
        // 512 or fewer, the position equals out.size() and every qualifying sample is taken.
        const std::size_t wanted = (qualifying - 1) * out.size() / (kept - 1);
        // The ordinal has to advance for skipped samples too. Wanted positions grow by at least
        // one per pick, so the walk never passes one it still needs.
        if (ordinal++ != wanted) return;
        out.push_back(SegmentSample{sample.lap_fraction.value, scale_reading(sample.speed, Unit::kilometres_per_hour, 3.6),
                                    scale_reading(sample.brake, Unit::ratio, 1.0),
                                    scale_reading(sample.throttle, Unit::ratio, 1.0)});
    });
    return out;
}

// Positive means that `latest` was slower: 31.5 s against 31.0 s gives 0.5. Its failures are
// tested before those of `reference` at each step, so its reason wins when both windows fail the
// same one.
MeasuredValue segment_delta(const RetainedWindow& latest, const RetainedWindow& reference, double from, double to,
                            bool strict) {
    constexpr Unit unit = Unit::seconds;
    if (!segment_bounds_ok(from, to)) return MeasuredValue::unavailable(EvalReason::distance_not_bracketed, unit);
    double latest_time = 0.0;
    double reference_time = 0.0;
    if (strict) {
        if (const auto check = window_context_check(latest, reference, true); !check) {
            return MeasuredValue::unavailable(check.error(), unit);
        }
        // A window without limitations passes, since all_of is true for an empty range.
        const auto coverage_ok = [](const RetainedWindow& window) {
            return std::all_of(window.completeness.limitations.begin(), window.completeness.limitations.end(),
                               strict_segment_limitation);
        };
        if (!coverage_ok(latest) || !coverage_ok(reference)) {
            return MeasuredValue::unavailable(EvalReason::insufficient_coverage, unit);
        }
        const auto a = raw_segment_time(latest, from, to);
        if (!a) return MeasuredValue::unavailable(a.error(), unit);
        const auto b = raw_segment_time(reference, from, to);
        if (!b) return MeasuredValue::unavailable(b.error(), unit);
        latest_time = *a;
        reference_time = *b;
    } else {
        const EvalReason identity = window_identity_check(latest, reference);
        if (identity != EvalReason::no_failure) return MeasuredValue::unavailable(identity, unit);
        const MeasuredValue a = segment_duration(latest, from, to);
        // The unavailable value is passed on as it is, which keeps the reason that
        // segment_duration gave.
        if (!a.available()) return a;
        const MeasuredValue b = segment_duration(reference, from, to);
        if (!b.available()) return b;
        latest_time = a.value;
        reference_time = b.value;
    }
    const double difference = latest_time - reference_time;
    // Keeps NaN and infinity out of a value marked as derived.
    if (!std::isfinite(difference)) return MeasuredValue::unavailable(EvalReason::non_finite, unit);
    return MeasuredValue::derived(difference, unit);
}

}  // namespace zv::kernel
