#pragma once

// The kernel's observation core: the current observation epoch, the window of
// native observation of the lap in progress, the closed windows waiting for
// their official lap record, the retained windows and the candidate official
// lap records. A closed window is finished into an immutable `RetainedWindow`
// whose provenance digest binds every sample it holds. Every store has a
// capacity fixed when the core is built; nothing grows with a session.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/kernel_types.hpp"
#include "core/hash.hpp"
#include "live/frame.hpp"

namespace zv::kernel {

inline constexpr std::string_view kNativeMetricsContract = "divuved-native-metrics-v1";
inline constexpr std::string_view kSpatialObservationContract = "divuved-spatial-observation-v1";

inline constexpr std::size_t kDefaultSampleCapacity = 32'768;
inline constexpr std::size_t kDefaultRetainedCapacity = 8;
inline constexpr std::size_t kPendingWindowCapacity = 2;
inline constexpr std::size_t kCandidateRecordCapacity = 8;

// The official record of the latest completed lap, as the timing view of a
// message gives it. Pit facts and the official time reuse the frame's forms.
struct OfficialLapRecord {
    std::uint64_t generation = 0;
    std::optional<std::uint32_t> lap_counter;
    std::uint32_t lap_number = 0;
    live::ClockReading official_time;
    live::Validity validity = live::Validity::unknown;
    Completeness completeness = Completeness::partial;
    std::optional<std::uint64_t> native_missed_ticks;
    std::uint32_t discontinuity_count = 0;
    live::PitObservation pit;

    bool operator==(const OfficialLapRecord&) const = default;
};

// The timing view that travels with a frame: the lap counters, whether the
// lap line was reached with gap-free delivery (bit 0), the publication serial
// (0 while nothing is published) and the official record of the latest lap.
struct TimingView {
    std::uint32_t completed_laps = 0;
    std::uint32_t second_counter = 0;
    std::uint8_t delivery_flags = 0;
    std::uint64_t publication_serial = 0;
    std::optional<OfficialLapRecord> official;

    bool vouches_delivery() const { return (delivery_flags & 1U) != 0; }
};

// The session clock of a sample: the tag and status of a tagged reading with a 64-bit value.
struct SampleClock {
    std::uint8_t tag = 3;
    std::uint8_t status = 0;
    double seconds = 0.0;

    bool present() const { return tag <= 1; }
    bool operator==(const SampleClock&) const = default;
};

// One admitted frame as a window keeps it.
struct SampleRecord {
    SampleClock clock;
    TaggedReading lap_fraction;
    TaggedReading speed;     // metres per second
    TaggedReading brake;     // 0 to 1
    TaggedReading throttle;  // 0 to 1
    std::uint8_t track_signal = 2;  // 2 or more: missing
    std::uint8_t context_continuity = 0;
    std::uint8_t pit_state_unknown = 2;
    std::uint8_t in_pit_lane = 0;
    std::uint8_t session_state = 2;  // 2: absent

    bool operator==(const SampleRecord&) const = default;
};

struct ClockBracket {
    bool valid = false;
    double lower = 0.0;
    double upper = 0.0;

    bool operator==(const ClockBracket&) const = default;
};

struct OfficialLapContext {
    OfficialLapRecord record;
    std::uint64_t publication_serial = 0;  // the window's snapshot revision

    bool operator==(const OfficialLapContext&) const = default;
};

// What a window keeps of the frame it opened on (and the stamps it moved to).
struct WindowHeader {
    live::SessionKey session_key;
    std::optional<std::int64_t> first_native_tick;  // only when continuity is known
    std::optional<std::int64_t> last_native_tick;
    live::AdapterDto adapter;
    bool guard_verified = false;
    std::optional<live::SessionIdentityDto> identity;
    std::optional<std::int32_t> lap_counter;
    ObservationEpoch epoch;
    std::uint64_t observation_scope_epoch = 0;
    std::uint64_t source_instance = 0;
    std::uint64_t first_acquisition_us = 0;
    std::uint64_t last_acquisition_us = 0;
    std::uint8_t native_continuity = 1;  // 0 known, 1 unknown
    std::uint8_t coherence = 2;          // 0 guard-verified, 1 limited, 2 unknown

    bool continuity_known() const { return native_continuity == 0; }
};

struct ObservationWindow {
    WindowHeader header;
    CompletenessRecord completeness;
    ClockBracket opening;
    ClockBracket closing;
    std::optional<OfficialLapContext> official;
    CircularBuffer<SampleRecord> samples{1};
    std::unique_ptr<core::Sha256> digest;
};

// A finished lap observation; immutable and shared, so a reader may keep it
// after the kernel has let it go.
struct RetainedWindow {
    WindowHeader header;
    CompletenessRecord completeness;
    TimingRecord timing;
    std::optional<OfficialLapContext> official;
    std::string provenance_digest;  // 64 lower-case hex digits
    CircularBuffer<SampleRecord> samples{1};
    live::PitObservation pit;
    MeasuredValue lap_duration;
    MeasuredValue min_speed;
    MeasuredValue max_speed;
    MeasuredValue max_brake;
    MeasuredValue brake_throttle_overlap;
    std::string_view metrics_contract = kNativeMetricsContract;
    std::string_view spatial_contract = kSpatialObservationContract;
    live::Validity official_validity = live::Validity::unknown;
};

using SharedRetainedWindow = std::shared_ptr<const RetainedWindow>;

struct PendingWindow {
    ObservationWindow window;
    std::uint32_t completed_lap = 0;
};

// The timing view's counters at the previous admitted frame.
struct LapCounters {
    std::uint32_t completed_laps = 0;
    std::uint32_t second_counter = 0;
    std::uint8_t delivery_flags = 0;
};

class ObservationCore {
public:
    // None when a capacity is outside 1..65,536.
    static std::optional<ObservationCore> build(std::size_t sample_capacity = kDefaultSampleCapacity,
                                                std::size_t retained_capacity = kDefaultRetainedCapacity);

    // Forgets everything of the previous epoch and stores `epoch`; returns the
    // new retained revision.
    std::uint64_t adopt_observation_epoch(const ObservationEpoch& epoch);
    void reset_candidate_lap_records();
    // The oldest handle goes when the buffer is full; the revision grows.
    void push_retained(SharedRetainedWindow window);

    std::optional<LapCounters> counters;
    std::optional<ObservationWindow> open;
    CircularBuffer<PendingWindow> pending{kPendingWindowCapacity};
    CircularBuffer<SharedRetainedWindow> retained{kDefaultRetainedCapacity};
    CircularBuffer<OfficialLapRecord> candidates{kCandidateRecordCapacity};
    std::optional<ObservationEpoch> epoch;
    std::size_t sample_capacity = kDefaultSampleCapacity;
    std::size_t retained_capacity = kDefaultRetainedCapacity;
    live::SharedFrame previous_frame;
    std::uint64_t retained_revision = 0;
    std::uint64_t observation_scope_epoch = 0;
    std::uint64_t candidate_reset_count = 0;

private:
    ObservationCore() = default;
};

// Finishes a closed window, with the official record of its lap when one came.
RetainedWindow finish_retained_window(ObservationWindow window, const OfficialLapRecord* record);

// The session clock at a lap fraction of the window's samples: a sample within
// 1e-9 of it gives its own clock, else the first pair of samples that brackets
// it is interpolated. Each sample must carry a finite fraction and clock,
// fractions must not go down and clocks must rise; else the reason.
std::expected<double, EvalReason> time_at_fraction(const RetainedWindow& window, double fraction);

// The time the window needed from one lap fraction to another (0 <= from < to
// <= 1), only for a complete window without limitations; "derived" seconds.
MeasuredValue segment_duration(const RetainedWindow& window, double from, double to);

// ---- digest pieces --------------------------------------------------------------

void digest_u32(core::Sha256& digest, std::uint32_t value);
void digest_u64(core::Sha256& digest, std::uint64_t value);
void digest_bytes(core::Sha256& digest, std::string_view bytes);
// A 64-bit little-endian byte length, then the bytes.
void digest_text(core::Sha256& digest, std::string_view text);

}  // namespace zv::kernel
