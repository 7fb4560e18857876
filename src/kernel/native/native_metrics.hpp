#pragma once

// Native metrics of a lap: the tick before and the tick after each of its two
// line crossings, taken straight from the simulator's ticks with the frame's
// full stamp and identity. From them follow the lap's time bounds (lower,
// observed, upper) and a proof digest that binds the bounds to exactly those
// crossings and to the retained window of the lap. The tracker runs inside the
// kernel step once per input; any break of tick continuity, of source identity
// or of the lap-number sequence starts it over, so the laps around a break get
// no metrics.

#include <cstdint>
#include <optional>
#include <string>

#include "kernel/kernel_types.hpp"
#include "kernel/native/observation_state.hpp"
#include "live/analysis_sink.hpp"
#include "live/observation.hpp"

namespace zv::kernel {

inline constexpr std::string_view kPartialClockBracketsContract = "divuved-partial-clock-brackets-v1";
inline constexpr std::size_t kNativeMetricsCapacity = 8;

// The frame's session description texts, compared as a whole.
struct SessionTexts {
    std::optional<std::string> track;
    std::optional<std::string> car;
    std::optional<std::string> track_config;

    bool operator==(const SessionTexts&) const = default;
};

SessionTexts session_texts_of(const live::LiveFrame& frame);

// The frame that carries a live observation (with its native timing block), or null.
const live::LiveFrame* observed_frame_of(const live::SinkMessage& input);

// The session time when it is the simulator's own (not derived), finite and
// not negative; -0 reads as 0.
std::optional<double> native_session_time(const live::LiveFrame& frame);

// How the timing view's counters moved between two consecutive frames: the
// second counter is unchanged and the completed-lap counter either stayed or
// grew by one at a line reached with vouched delivery (the crossing).
enum class LapStep : std::uint8_t { same_lap, crossing, broken };
LapStep lap_step_of(const LapCounters& before, const TimingView& now);

struct FrameTimingRecord {
    live::StepKey stamp;  // session key, source instance, native tick and clock
    std::optional<live::SessionIdentityDto> identity;
    SessionTexts texts;
    std::optional<std::int32_t> lap_sequence;
    ObservationEpoch epoch;
    std::uint64_t scope = 0;
    std::uint64_t acquisition_us = 0;
    double session_time = 0.0;
    bool continuity_unknown = true;
    std::uint8_t coherence = 2;
};

// Same epoch, scope, source instance, session key, texts, identity and state bytes.
bool same_timing_source(const FrameTimingRecord& a, const FrameTimingRecord& b);

// What a metrics record keeps of the retained window of its lap.
struct AttachedWindow {
    WindowHeader header;
    std::string digest;
    std::string metrics_contract;
    std::string spatial_contract;
};

struct NativeMetricsRecord {
    FrameTimingRecord start;  // first tick after the start crossing
    double start_lower = 0.0;
    std::uint32_t lap_number = 0;
    FrameTimingRecord end;  // last tick before the end crossing
    std::optional<AttachedWindow> window;
    double end_upper = 0.0;
};

struct MetricsPendingStart {
    FrameTimingRecord start;
    double lower = 0.0;
    std::uint32_t lap_number = 0;
};

struct NativeMetricsTracker {
    std::optional<FrameTimingRecord> previous;
    std::optional<LapCounters> readings;
    std::optional<MetricsPendingStart> pending;
    CircularBuffer<NativeMetricsRecord> queue{kNativeMetricsCapacity};
    // Presence and lap number of the official timing last seen.
    std::optional<std::optional<std::uint32_t>> official_key;
};

void reset_native_metrics(NativeMetricsTracker& tracker);

// The per-input update. `timing` is the timing view of a frame input (null
// for a source-lost notice); `scope` is the observation scope the step runs under.
void track_native_metrics(NativeMetricsTracker& tracker, const live::SinkMessage& input, const TimingView* timing,
                          const ObservationCore& core, std::uint64_t scope);

// Attaches retained windows to queued records when the official key changed.
void attach_lap_records(NativeMetricsTracker& tracker, const OfficialLapRecord* official, const ObservationCore& core);

struct LapMetrics {
    NativeMetricsRecord record;
    std::string proof_digest;  // 64 lower-case hex digits
    double observed = 0.0;
    double lower = 0.0;
    double upper = 0.0;
};

struct SpatialObservation {
    double observed = 0.0;
    double lower = 0.0;
    double upper = 0.0;
    std::string proof_digest;
};

std::optional<LapMetrics> find_lap_metrics(const CircularBuffer<NativeMetricsRecord>& queue,
                                           const RetainedWindow& window);
std::optional<SpatialObservation> spatial_observation_of(const LapMetrics& metrics, const RetainedWindow& window);

// The proof digest over the four bounds, the two contracts and the window's digest.
std::string clock_bracket_proof_digest(std::string_view metrics_contract, std::string_view spatial_contract,
                                       std::string_view window_digest, double start_lower, double start_upper,
                                       double end_lower, double end_upper);

}  // namespace zv::kernel
