#pragma once

// Checks and readings over retained windows that the kernel's readers share:
// the live evidence reference of a lap, the identity and source-context
// comparisons of two windows, the official-facts consistency of a window, and
// the per-segment samples and segment delta of a lap. Nothing here fails its
// caller: each answers a value or the evaluation reason.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kernel/kernel_types.hpp"
#include "kernel/native/observation_state.hpp"
#include "core/json.hpp"

namespace zv::kernel {

// A reference to one retained lap of the live kernel (the "live" kind of
// lap evidence).
struct EvidenceRef {
    std::uint8_t simulator = kNoSimulator;
    std::uint64_t generation = 0;
    std::uint64_t context_revision = 0;
    std::uint64_t snapshot_revision = 0;
    std::optional<std::uint32_t> lap_ordinal;
    std::optional<std::string> segment_id;

    bool operator==(const EvidenceRef&) const = default;
};

// "kind" first, then the fields in order; absent optionals as null.
core::Json evidence_ref_json(const EvidenceRef& reference);

// The identifying fields of two windows (their headers) are equal.
bool same_window_header(const WindowHeader& a, const WindowHeader& b);

// The window's four identity texts (car, variant, track, layout) are all known.
bool identity_texts_known(const WindowHeader& header);

// `identity_mismatch`, `identity_unknown`, `policy_mismatch`, or `no_failure`.
EvalReason window_identity_check(const RetainedWindow& a, const RetainedWindow& b);

enum class CompatibilityLimitation : std::uint8_t {
    identity_unknown = 0,
    source_unqualified = 1,
    native_continuity_unknown = 2,
    coherence_limited = 3,
};

std::string_view compatibility_limitation_name(CompatibilityLimitation flag);

enum class Comparability : std::uint8_t { canonical_exact = 0, same_source_context = 1, none = 2 };

struct ContextCheck {
    std::vector<CompatibilityLimitation> limitations;  // of the first window
    Comparability comparability = Comparability::none;
};

// Not strict: the identity check. Strict: both windows must know their
// source context and share it exactly.
std::expected<ContextCheck, EvalReason> window_context_check(const RetainedWindow& a, const RetainedWindow& b,
                                                             bool strict);

// The official lap number when the window's official lap context is present,
// published, of the window's generation and of the window's lap counter.
std::optional<std::uint32_t> official_facts_consistent(const RetainedWindow& window);

inline constexpr std::size_t kMaxSegmentSamples = 512;

struct SegmentSample {
    double fraction = 0.0;
    MeasuredValue speed_kmh;
    MeasuredValue brake;
    MeasuredValue throttle;
};

// "fraction", "speedKmh", "brake", "throttle".
core::Json segment_sample_json(const SegmentSample& sample);

// At most 512 evenly spaced samples whose lap fraction lies in [from, to].
std::expected<std::vector<SegmentSample>, EvalReason> segment_samples(const RetainedWindow& window, double from,
                                                                      double to);

// The time `latest` needed between two lap fractions minus the time
// `reference` needed ("derived" seconds), or unavailable with the reason.
MeasuredValue segment_delta(const RetainedWindow& latest, const RetainedWindow& reference, double from, double to,
                            bool strict);

}  // namespace zv::kernel
