#pragma once

// The steward: for every lap driven live it judges, by the simulator's own lap
// rules, whether the lap is valid. It watches the lap while it is driven (the
// simulator's invalidation flag, track-limit count, count-lap flag and how
// well the live feed covered the lap) and queues one verdict at the lap's end.
// Native reports that arrive after the line (the official lap time, a
// withheld time, a late count-lap flag) revise queued verdicts until the live
// lap machine takes them over. Runs with the kernel lock held.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

#include "kernel/kernel_types.hpp"
#include "core/json.hpp"
#include "live/analysis_sink.hpp"

namespace zv::kernel {

inline constexpr std::string_view kStewardPolicy = "steward-lap-validity-v2";
inline constexpr std::size_t kStewardQueueCapacity = 8;
inline constexpr std::size_t kClosureLogCapacity = 32;
inline constexpr std::size_t kClosureSampleCapacity = 4;
// The answer of a revision that changed no reason.
inline constexpr std::uint8_t kNoRevision = 9;

enum class StewardValidity : std::uint8_t { valid = 0, invalid = 1, unknown = 2 };

enum class StewardReason : std::uint8_t {
    observed_invalidation = 0,
    track_limits_exceeded = 1,
    native_count_rejected = 2,
    start_not_observed = 3,
    coverage_unavailable = 4,
    native_closure_unattributed = 5,
    native_closure_confirmed = 6,
    time_withheld = 7,
    limits_not_policed = 8,
};

std::string_view validity_name(StewardValidity validity);  // "Valid", ...
std::string_view reason_name(StewardReason reason);        // "NativeClosureConfirmed", ...
std::string_view reason_json_name(StewardReason reason);   // "nativeClosureConfirmed", ...
// "clean", "dirty" or "unknown".
std::string_view off_track_label(StewardValidity validity, StewardReason reason);

struct StewardLapEvidence {
    std::string_view policy = kStewardPolicy;
    std::int32_t lap = 0;
    double lap_start_s = 0.0;
    double lap_end_s = 0.0;
    StewardValidity validity = StewardValidity::unknown;
    StewardReason reason = StewardReason::start_not_observed;
    std::optional<std::uint32_t> native_time_ms;
    std::string_view off_track = "unknown";

    bool operator==(const StewardLapEvidence&) const = default;
};

// Who a watch or a verdict belongs to.
struct StewardIdentity {
    ObservationEpoch epoch;
    std::int32_t car_key = -1;
    std::optional<std::uint32_t> driver_key;

    bool operator==(const StewardIdentity&) const = default;
};

enum class NativeReportKind : std::uint8_t { time = 0, withheld = 1, none = 2 };

struct NativeTimeReport {
    NativeReportKind kind = NativeReportKind::none;
    float seconds = 0.0f;

    bool operator==(const NativeTimeReport&) const = default;
};

inline constexpr std::uint8_t kNothingSaved = 3;

struct StewardVerdictEntry {
    StewardIdentity identity;
    double lap_start = 0.0;
    std::int32_t native_lap_at_start = 0;
    StewardLapEvidence evidence;
    NativeTimeReport last_report;
    NativeTimeReport accepted_report;
    std::uint8_t saved_validity = kNothingSaved;
    std::uint8_t saved_reason = 0;
    bool vouched = false;
    bool exempt = false;
    bool processed = false;
    bool judged_unpoliced = false;
    bool closure_reported = false;
};

struct ClosureSample {
    double time = 0.0;
    std::int32_t lap_offset = 0;
};

struct StewardLapWatch {
    std::deque<ClosureSample> closure_samples;
    StewardIdentity identity;
    double lap_start = 0.0;
    std::int32_t native_lap = 0;
    double last_session_time = 0.0;
    double earliest_next_start = 0.0;
    bool track_limits_known_last = false;
    std::uint8_t last_track_limits = 0;
    bool invalidated_observed = false;
    bool invalidation_known = false;
    bool track_limits_known = false;
    bool track_limits_exceeded = false;
    bool count_rejected = false;
    bool exempt = false;
    bool invalidated_at_start = false;
    bool judged_unpoliced = false;
    bool start_pending = false;
    bool start_observed = false;
    bool covered = false;
    std::uint8_t count_lap_flag = 3;  // 3: not seen
};

struct NativeClosureReport {
    bool start_available = false;
    double reported_start = 0.0;
    bool index_available = false;
    std::int32_t reported_index = 0;
    StewardIdentity identity;
    NativeReportKind kind = NativeReportKind::none;
    float lap_time = 0.0f;
    double closure_time = 0.0;
};

// The lap offset of the last closed lap of one identity.
struct ClosureOffsetNote {
    StewardIdentity identity;
    std::int32_t lap_offset = 1;
};

// Indexes of the outcome counters: the nine reason codes, then judged unpoliced.
inline constexpr std::size_t kJudgedUnpolicedCounter = 9;
using StewardCounters = std::array<std::uint32_t, 10>;

struct StewardState {
    std::deque<StewardVerdictEntry> queue;  // oldest first
    std::deque<NativeClosureReport> closure_log;
    std::optional<StewardLapWatch> watch;
    // (epoch, driver key) while the simulator says track limits are not policed.
    std::optional<std::pair<ObservationEpoch, std::optional<std::uint32_t>>> unpoliced;
    std::optional<ClosureOffsetNote> closure_offset;
    StewardCounters counters{};
    StewardCounters baseline{};
    std::optional<bool> limits_policed;
    std::optional<bool> game_in_menus;
    // Nothing in the system sets it yet; it stays part of the formats.
    bool rig_qualified = false;
};

// The per-frame step, for every input that reaches the per-frame analysis.
void build_lap_verdict(StewardState& state, const live::SinkMessage& input, const ObservationEpoch& epoch);
// Drops the watch, the verdict queue and the closure log; counters stay.
void reset_steward(StewardState& state);
// The code of the lap being driven: 1 track limits exceeded, 0 invalidation
// seen, 9 no mark (or no watch of that lap).
std::uint8_t current_lap_code(const StewardState& state, std::optional<std::uint32_t> lap_number);
// The stint-reset summary: logs the counters' increases since the baseline
// and moves the baseline.
void summarise_steward_stint(StewardState& state);

// Revises an entry to `Invalid` / `TimeWithheld`; answers the former reason or 9.
std::uint8_t revise_verdict_time_withheld(StewardVerdictEntry& entry);
// One count moves from the answered former reason to the entry's present one.
void move_outcome(StewardCounters& counters, std::uint8_t answer, StewardReason present);

// What the steward snapshot command writes: the watch's lap, the queued
// verdicts, the outcome counters and the policing facts.
core::Json steward_snapshot_json(const StewardState& state);

// ---- native closure reports -------------------------------------------------------

struct ClosureMatch {
    std::uint8_t match = 2;  // 1 this lap, 0 the next lap's report, 2 not this lap
    bool exact = false;

    bool operator==(const ClosureMatch&) const = default;
};

ClosureMatch attribute_native_closure(const StewardLapEvidence& evidence, std::optional<double> closure_time,
                                      std::optional<double> reported_start, std::optional<std::int32_t> reported_index,
                                      std::int32_t lap_offset);
std::uint8_t apply_native_time_report(StewardVerdictEntry& entry, NativeReportKind kind, float lap_time, bool exact);
void note_closure_offset(StewardState& state, const StewardLapWatch& closed);
std::int32_t closure_offset_for(const StewardState& state, const StewardIdentity& identity);
void replay_closure_log(StewardState& state, StewardVerdictEntry& entry, double closed_last_session_time);

}  // namespace zv::kernel
