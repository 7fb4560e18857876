#pragma once

// The live analysis kernel's shared vocabulary: the fixed-capacity circular
// buffer every kernel store uses, the limitation flags and completeness of an
// observation, the timing basis of a duration, the evaluation reason codes,
// the `MeasuredValue` that carries a value or why it is missing, the
// observation epoch that orders messages, and the small parsers and gates on
// simulator and track layout. Nothing here fails its caller: parsers and checks
// answer none or a reason code.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/simulator_kind.hpp"
#include "live/frame.hpp"

namespace zv::kernel {

// ---- circular buffer -----------------------------------------------------------

inline constexpr std::size_t kMaxValidatedCapacity = 65'536;

// A configured capacity within 1..65,536, or none.
inline std::optional<std::size_t> validated_capacity(std::size_t capacity) {
    if (capacity < 1 || capacity > kMaxValidatedCapacity) return std::nullopt;
    return capacity;
}

// Storage for exactly `capacity` elements, allocated once; a push into a full
// buffer replaces the oldest element and hands it back.
template <class T>
class CircularBuffer {
public:
    // A constant capacity of the code; 0 is taken as 1 so the invariants hold.
    explicit CircularBuffer(std::size_t capacity) : slots_(capacity == 0 ? 1 : capacity) {}

    // A configured capacity: none outside 1..65,536.
    static std::optional<CircularBuffer> with_validated_capacity(std::size_t capacity) {
        if (!validated_capacity(capacity)) return std::nullopt;
        return CircularBuffer(capacity);
    }

    std::optional<T> push(T item) {
        if (length_ == slots_.size()) {
            std::optional<T> displaced = std::move(slots_[head_]);
            slots_[head_] = std::move(item);
            head_ = (head_ + 1) % slots_.size();
            return displaced;
        }
        slots_[(head_ + length_) % slots_.size()] = std::move(item);
        ++length_;
        return std::nullopt;
    }

    std::optional<T> pop() {
        if (length_ == 0) return std::nullopt;
        std::optional<T> taken = std::move(slots_[head_]);
        slots_[head_].reset();
        head_ = (head_ + 1) % slots_.size();
        --length_;
        return taken;
    }

    const T* last() const {
        if (length_ == 0) return nullptr;
        const auto& slot = slots_[(head_ + length_ - 1) % slots_.size()];
        return slot ? &*slot : nullptr;
    }

    void clear() {
        for (std::size_t i = 0; i < length_; ++i) {
            auto& slot = slots_[(head_ + i) % slots_.size()];
            if (!slot) break;
            slot.reset();
        }
        length_ = 0;
    }

    // The i-th element from the oldest; null for an empty slot.
    const T* at(std::size_t i) const {
        if (i >= length_) return nullptr;
        const auto& slot = slots_[(head_ + i) % slots_.size()];
        return slot ? &*slot : nullptr;
    }

    template <class F>
    void for_each(F&& visit) const {
        for (std::size_t i = 0; i < length_; ++i) {
            if (const T* item = at(i)) visit(*item);
        }
    }

    std::size_t size() const { return length_; }
    std::size_t capacity() const { return slots_.size(); }
    bool empty() const { return length_ == 0; }
    bool full() const { return length_ == slots_.size(); }

private:
    std::vector<std::optional<T>> slots_;
    std::size_t head_ = 0;
    std::size_t length_ = 0;
};

// ---- limitations and completeness ------------------------------------------------

enum class Limitation : std::uint8_t {
    transport_gap = 0,
    native_gap = 1,
    native_continuity_unknown = 2,
    coherence_limited = 3,
    buffer_eviction = 4,
    spatial_regressed = 5,
    clock_regressed = 6,
    started_mid_lap = 7,
    missing_track_signal = 8,
    context_discontinuity = 9,
    source_unqualified = 10,
    non_finite = 11,
};

std::string_view limitation_name(Limitation flag);
// Continuity unknown, coherence limited and an unqualified source do not by
// themselves withdraw an official verdict.
bool is_benign_limitation(Limitation flag);
bool all_benign(const std::vector<Limitation>& flags);
bool has_limitation(const std::vector<Limitation>& flags, Limitation flag);
// Appends the flag unless it is present (flags keep their order of first occurrence).
void add_limitation(std::vector<Limitation>& flags, Limitation flag);

enum class Completeness : std::uint8_t { complete = 0, partial = 1, indeterminate = 2 };

struct CompletenessRecord {
    Completeness state = Completeness::partial;
    std::uint64_t observed_samples = 0;
    // Present when native tick accounting applies to the window.
    std::optional<std::uint64_t> native_missed_ticks;
    std::uint64_t transport_dropped_samples = 0;
    std::uint64_t evicted_samples = 0;
    std::vector<Limitation> limitations;

    bool operator==(const CompletenessRecord&) const = default;
};

// Drops grow the transport count (and raise `transportGap`); missed ticks grow
// the native count only where it is kept, and raise `nativeGap` either way.
void add_gap_counts(CompletenessRecord& record, std::uint64_t dropped, std::uint64_t missed_ticks);

std::string_view completeness_name(Completeness state);
core::Json completeness_json(const CompletenessRecord& record);

// ---- timing basis ------------------------------------------------------------------

enum class TimingBasis : std::uint8_t { native_publication = 0, complete_source_clock = 1, unavailable = 2 };

struct DurationBracket {
    double lower_seconds = 0.0;
    double upper_seconds = 0.0;

    bool operator==(const DurationBracket&) const = default;
};

struct TimingRecord {
    std::optional<DurationBracket> bracket;
    TimingBasis basis = TimingBasis::unavailable;

    bool operator==(const TimingRecord&) const = default;
};

std::string_view timing_basis_name(TimingBasis basis);
core::Json timing_record_json(const TimingRecord& record);

// ---- evaluation reasons and measured values --------------------------------------

enum class EvalReason : std::uint8_t {
    channel_unsupported = 0,
    channel_insufficient = 1,
    non_finite = 2,
    insufficient_coverage = 3,
    insufficient_observations = 4,
    native_continuity_unknown = 5,
    duration_unattributed = 6,
    distance_not_bracketed = 7,
    distance_regressed = 8,
    clock_regressed = 9,
    identity_unknown = 10,
    identity_mismatch = 11,
    policy_mismatch = 12,
    reference_missing = 13,
    track_length_unknown = 14,
    semantic_map_unsupported = 15,
    source_resolver_unsupported = 16,
    evidence_unbound = 17,
    source_unqualified = 18,
    source_context_unverified = 19,
    source_context_mismatch = 20,
    no_failure = 21,  // never written
};

std::string_view eval_reason_name(EvalReason reason);

// One reading as the kernel keeps it: tag 0 measured, 1 derived (both carry the
// value), 2 absent with a status byte, 3 not provided.
struct TaggedReading {
    std::uint8_t tag = 3;
    std::uint8_t status = 0;
    float value = 0.0f;

    bool present() const { return tag <= 1; }
    bool operator==(const TaggedReading&) const = default;
};

// A live channel value as a tagged reading: valid is measured, derived is
// derived, invalid is absent with the channel's issue as its status.
TaggedReading reading_of(const live::ChannelCheck& check);

// The reason an absent reading gives: status 0 or 1 unsupported, 2
// insufficient, 3 non-finite; anything else insufficient.
EvalReason channel_reason(std::uint8_t tag, std::uint8_t status);

enum class ValueOrigin : std::uint8_t { measured = 0, derived = 1, unavailable = 2 };
enum class Unit : std::uint8_t {
    seconds = 0,
    metres_per_second = 1,
    kilometres_per_hour = 2,
    ratio = 3,
    lap_fraction = 4,
    metres = 5,
};

struct MeasuredValue {
    ValueOrigin origin = ValueOrigin::unavailable;
    double value = 0.0;  // for measured and derived
    EvalReason reason = EvalReason::insufficient_observations;  // for unavailable
    Unit unit = Unit::seconds;

    static MeasuredValue measured(double value, Unit unit) { return {ValueOrigin::measured, value, {}, unit}; }
    static MeasuredValue derived(double value, Unit unit) { return {ValueOrigin::derived, value, {}, unit}; }
    static MeasuredValue unavailable(EvalReason reason, Unit unit) {
        return {ValueOrigin::unavailable, 0.0, reason, unit};
    }
    bool available() const { return origin != ValueOrigin::unavailable; }
    bool operator==(const MeasuredValue& other) const {
        return origin == other.origin && unit == other.unit &&
               (origin == ValueOrigin::unavailable ? reason == other.reason : value == other.value);
    }
};

std::string_view unit_name(Unit unit);
// "origin", then "value" or "reason", then "unit".
core::Json measured_value_json(const MeasuredValue& value);

// The reading widened and multiplied by `factor` (3.6 turns m/s into km/h).
MeasuredValue scale_reading(const TaggedReading& reading, Unit unit, double factor);

// ---- parsers and gates ----------------------------------------------------------------

struct LmuCombo {
    std::string car_id;
    std::string track_id;
    std::string layout_id;

    bool operator==(const LmuCombo&) const = default;
};

// An object with "sim" "lmu" and three keys of 1 to 256 visible ASCII
// characters without '#'; anything else none.
std::optional<LmuCombo> parse_lmu_combo(const core::Json& value);

using core::same_track_layout;

// ---- observation epoch -------------------------------------------------------------------

// The simulator byte of an epoch: 0 iRacing, 1 Le Mans Ultimate, 2 none.
inline constexpr std::uint8_t kNoSimulator = 2;

std::uint8_t simulator_byte(live::SimulatorKind simulator);
std::string_view simulator_text(std::uint8_t simulator);

// Orders observations: generation first; within a generation a different
// simulator is unrelated (stale), then the context revision.
struct ObservationEpoch {
    std::uint64_t generation = 0;
    std::uint64_t context_revision = 0;
    std::uint8_t simulator = kNoSimulator;

    bool operator==(const ObservationEpoch&) const = default;
};

enum class EpochOrder : std::uint8_t { stale, equal, newer };

// How `incoming` stands against the `held` stamp.
EpochOrder order_epoch(const ObservationEpoch& held, const ObservationEpoch& incoming);

}  // namespace zv::kernel
