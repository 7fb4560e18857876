#pragma once

// One decoded observation of one simulator tick (`LiveFrame`) and the small
// value types that travel with it. A source fills a frame on the live-observer
// thread; once the worker accepts it, the frame is shared read-only behind a
// reference count (`SharedFrame`), so everything a reader may follow from it is
// either held by value or behind a pointer to const.

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/simulator_kind.hpp"
#include "live/native_timing.hpp"

namespace zv::live {

using core::SimulatorKind;

// ---- adapters and identity ---------------------------------------------------

enum class AdapterQualification : std::uint8_t { pending_windows = 0, qualified = 1, unsupported = 2 };

// The decoder that produced a frame. Equal when all four fields are equal
// (texts byte for byte, absent equal to absent only).
struct AdapterDto {
    std::string id;
    std::optional<std::string> layout_version;
    std::optional<std::string> simulator_build;
    AdapterQualification qualification = AdapterQualification::pending_windows;

    bool operator==(const AdapterDto&) const = default;
};

enum class IdentityUnknownReason : std::uint8_t { not_published = 0, not_mapped = 1 };

// A known key text, or unknown with why. The reason of a known part is always
// `not_published`, so that equality compares only what is meaningful.
struct IdentityPart {
    std::optional<std::string> key;
    IdentityUnknownReason reason = IdentityUnknownReason::not_published;

    static IdentityPart known(std::string text) { return IdentityPart{std::move(text), {}}; }
    static IdentityPart unknown(IdentityUnknownReason why) { return IdentityPart{std::nullopt, why}; }
    bool is_known() const { return key.has_value(); }

    bool operator==(const IdentityPart&) const = default;
};

// Canonical car, variant, track and layout keys ("iracing:car:123", ...).
// The third key, the one timing work needs besides the car, is `track`.
struct SessionIdentityDto {
    IdentityPart car;
    IdentityPart variant;
    IdentityPart track;
    IdentityPart layout;

    bool operator==(const SessionIdentityDto&) const = default;
};

// ---- small session values ----------------------------------------------------

struct SessionKey {
    std::optional<std::int64_t> unique_id;
    std::optional<std::int32_t> session_num;

    bool operator==(const SessionKey&) const = default;
};

enum class SessionKindTag : std::uint8_t { practice, offline_testing, qualifying, race, warmup, other, unknown };

struct SessionKind {
    SessionKindTag tag = SessionKindTag::unknown;
    std::string label;  // only for `other`: the simulator's own text

    bool operator==(const SessionKind&) const = default;
};

enum class Validity : std::uint8_t { valid = 0, invalid = 1, unknown = 2 };

// Whether a sample was read coherently; every gate needs `guard_verified`.
enum class GuardState : std::uint8_t { guard_verified = 0, limited = 1, unknown = 2 };

enum class ClockOrigin : std::uint8_t { native, derived, unavailable };

struct ClockReading {
    ClockOrigin origin = ClockOrigin::unavailable;
    double seconds = 0.0;  // meaningful unless unavailable

    bool operator==(const ClockReading&) const = default;
};

struct PitObservation {
    bool observed = false;  // false: unknown, the other two fields unused
    bool visited = false;
    std::uint32_t transitions = 0;

    bool operator==(const PitObservation&) const = default;
};

// ---- checked channel values --------------------------------------------------

enum class ChannelIssue : std::uint8_t {
    not_published = 0,  // no value was read
    wrong_type = 1,
    unreadable = 2,
    non_finite = 3,
    out_of_range = 4,
    sentinel = 5,
};

enum class ChannelState : std::uint8_t {
    valid = 0,    // valid as read
    derived = 1,  // usable, as the source marked it (derived or filled in)
    invalid = 2,
};

// One checked channel value packed into a 64-bit word: low byte the state,
// second byte the issue when invalid, high 32 bits the value (an f32, i32 or
// u32 by the channel; an invalid value keeps what was read, for logging).
// The default is invalid with nothing read.
class ChannelCheck {
public:
    constexpr ChannelCheck() = default;

    static constexpr ChannelCheck from_word(std::uint64_t word) { return ChannelCheck(word); }
    static constexpr ChannelCheck make(ChannelState state, ChannelIssue issue, std::uint32_t value_bits) {
        return ChannelCheck(static_cast<std::uint64_t>(state) | (static_cast<std::uint64_t>(issue) << 8) |
                            (static_cast<std::uint64_t>(value_bits) << 32));
    }
    // A valid f32; -0.0 is stored as +0.0.
    static constexpr ChannelCheck valid_f32(float value) {
        return make(ChannelState::valid, ChannelIssue::not_published, std::bit_cast<std::uint32_t>(value + 0.0f));
    }
    static constexpr ChannelCheck valid_i32(std::int32_t value) {
        return make(ChannelState::valid, ChannelIssue::not_published, static_cast<std::uint32_t>(value));
    }
    static constexpr ChannelCheck valid_u32(std::uint32_t value) {
        return make(ChannelState::valid, ChannelIssue::not_published, value);
    }
    static constexpr ChannelCheck derived_f32(float value) {
        return make(ChannelState::derived, ChannelIssue::not_published, std::bit_cast<std::uint32_t>(value + 0.0f));
    }
    static constexpr ChannelCheck derived_u32(std::uint32_t value) {
        return make(ChannelState::derived, ChannelIssue::not_published, value);
    }
    static constexpr ChannelCheck invalid(ChannelIssue issue, std::uint32_t value_bits = 0) {
        return make(ChannelState::invalid, issue, value_bits);
    }
    static constexpr ChannelCheck invalid_f32(ChannelIssue issue, float value) {
        return invalid(issue, std::bit_cast<std::uint32_t>(value));
    }

    constexpr std::uint64_t word() const { return word_; }
    constexpr ChannelState state() const { return static_cast<ChannelState>(word_ & 0xFF); }
    constexpr ChannelIssue issue() const { return static_cast<ChannelIssue>((word_ >> 8) & 0xFF); }
    // Valid as read: what the gates require.
    constexpr bool is_valid() const { return (word_ & 0xFF) == 0; }
    // Valid or marked usable by the source: enough for a consumer that only needs a value.
    constexpr bool is_usable() const { return (word_ & 0xFF) <= 1; }
    constexpr std::uint32_t bits() const { return static_cast<std::uint32_t>(word_ >> 32); }
    constexpr float f32() const { return std::bit_cast<float>(bits()); }
    constexpr std::int32_t i32() const { return static_cast<std::int32_t>(bits()); }
    constexpr std::uint32_t u32() const { return bits(); }

    constexpr bool operator==(const ChannelCheck&) const = default;

private:
    explicit constexpr ChannelCheck(std::uint64_t word) : word_(word) {}
    std::uint64_t word_ = static_cast<std::uint64_t>(ChannelState::invalid);
};

// ---- observation steps -------------------------------------------------------

enum class DiscontinuityReason : std::uint8_t {
    context_changed = 0,
    session_changed = 1,
    tick_went_back = 2,
    clock_regressed = 3,
};

enum class StepKind : std::uint8_t { none, next, same, gap, discontinuity };

// How a frame follows the previous one: `skipped` is the gap's n (ticks
// skipped, at least 1), `reason` the discontinuity's; both unused otherwise.
struct ObservationStep {
    StepKind kind = StepKind::none;
    std::uint64_t skipped = 0;
    DiscontinuityReason reason = DiscontinuityReason::context_changed;

    bool operator==(const ObservationStep&) const = default;
};

// ---- shared blocks a frame refers to -----------------------------------------

// What decoded the frame, as the gates test it: 3 and 4 are the two reviewed kinds.
enum class AdapterKind : std::uint8_t {
    none = 0,
    undecided_a = 1,
    undecided_b = 2,
    iracing_reviewed = 3,
    lmu_reviewed = 4,
    named = 5,  // `adapter_name` holds the name
    no_adapter = 6,
};

struct FrameSource {
    SimulatorKind simulator = SimulatorKind::iracing;
    AdapterKind adapter_kind = AdapterKind::none;
    std::string adapter_name;

    bool operator==(const FrameSource&) const = default;
};

// One car of the roster the frame carries for overlays and call-outs. The
// iRacing session info fills the car index and number; Le Mans Ultimate's
// scoring rows fill the rest too (the vehicle id is the index there).
struct RosterEntry {
    std::uint16_t car_index = 0;
    std::optional<std::string> car_number;
    std::optional<std::string> driver_name;
    std::optional<std::string> class_name;
    std::optional<std::string> car_name;
    std::optional<std::uint32_t> class_key;
    std::optional<std::uint32_t> class_colour;
    ChannelCheck class_position;
    std::uint8_t flags = 0;

    bool operator==(const RosterEntry&) const = default;
};

struct CarRoster {
    std::vector<RosterEntry> entries;  // ascending car index

    bool operator==(const CarRoster&) const = default;
};

// One car of the per-car block and of the scoring block. Fields a simulator
// does not publish stay invalid with `not_published`.
struct PerCarEntry {
    std::uint16_t car_index = 0;
    ChannelCheck lap_completed;   // i32
    ChannelCheck lap_distance_m;  // f32
    ChannelCheck last_lap_time;   // f32 seconds
    ChannelCheck best_lap_time;   // f32 seconds
    ChannelCheck position;        // u32, 1 to 64
    ChannelCheck class_position;  // u32
    ChannelCheck in_world;        // u32 0 or 1
    ChannelCheck surface;         // u32, track surface + 1 (4 on track)
    ChannelCheck on_pit_road;     // u32 0 or 1
    ChannelCheck est_time;        // f32 seconds
    ChannelCheck f2_time;         // f32 seconds
    ChannelCheck tyre_compound;   // u32
    bool is_player = false;
    std::optional<std::string> name;

    bool operator==(const PerCarEntry&) const = default;
};

// The copy of the frame's adapter that the per-car block was built against,
// with what the timing side derived from it.
struct PerCarAdapterCopy {
    AdapterDto adapter;
    SimulatorKind simulator = SimulatorKind::iracing;
    std::uint64_t stamp_us = 0;
    bool stale = false;
    std::array<std::uint8_t, 3> key_bytes{};
    std::uint8_t timing_code = 6;  // 3 a timed lap, 4 not a timed lap, 6 unknown

    bool operator==(const PerCarAdapterCopy&) const = default;
};

// A small shared record with an alive flag. The worker issues one per piece of
// derived state and clears it when that state stops holding; consumers copy
// the pointer with what they derived and trust it only while `alive()`.
class ValidityToken {
public:
    bool alive() const { return alive_.load(std::memory_order_acquire); }
    void invalidate() { alive_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> alive_{true};
};

using TokenRef = std::shared_ptr<const ValidityToken>;

struct CapabilityEntry {
    bool available = false;
    std::uint32_t value = 0;

    // Unavailable entries match whatever value they hold.
    bool operator==(const CapabilityEntry& other) const {
        return available == other.available && (!available || value == other.value);
    }
};

inline constexpr std::size_t kCapabilityEntries = 21;
using CapabilityTable = std::array<CapabilityEntry, kCapabilityEntries>;

// The demand generation, context revision and selected source a derived view
// was computed in.
struct ViewScope {
    std::uint64_t generation = 0;
    std::uint64_t context_revision = 0;
    SimulatorKind selected_source = SimulatorKind::iracing;

    bool operator==(const ViewScope&) const = default;
};

// What the capability holds confirmed for a frame, with one token per entry
// (null where the entry is unavailable).
struct CapabilityView {
    AdapterDto adapter;
    std::optional<SessionIdentityDto> identity;
    SessionKey session_key;
    ViewScope scope;
    std::uint8_t timing_code = 6;
    CapabilityTable table{};

    bool operator==(const CapabilityView&) const = default;
};

// The per-car block: the player's row facts the gates and the capability table
// read, and the rows of every car. Copied before change when shared.
struct PerCarBlock {
    std::optional<PerCarAdapterCopy> adapter_copy;
    std::uint64_t stamp_us = 0;
    bool stale = false;
    std::array<std::uint8_t, 3> key_bytes{};
    std::uint8_t status_code = 0;  // 5 on track, 6 armed, 2 undecided
    bool player_row_present = false;
    std::uint32_t player_row_bits = 0;
    std::optional<std::uint32_t> second_row;
    bool pit_flag = false;
    std::uint32_t pit_value = 0;
    std::vector<PerCarEntry> cars;
    // Written by the worker when it accepts the frame; frames with the same
    // view share one record.
    std::shared_ptr<const CapabilityView> capability;
    std::array<TokenRef, kCapabilityEntries> capability_tokens{};
};

// The scoring sample the frame was cut from. Frames and caches compare it by
// identity (the shared pointer), never by contents.
struct ScoringBlock {
    std::optional<double> session_time;
    SessionKey session_key;
    std::vector<ChannelCheck> lap_fractions;  // by car index, f32 within [0, 1]
    ChannelCheck track_length_m;
    std::vector<PerCarEntry> cars;
};

// Source-specific decoded content (core channels, weather, session block, ...)
// defined by each source next to its decoder.
namespace iracing {
struct FrameDetail;
}
namespace lmu {
struct FrameDetail;
}
// What the features read of either detail (live/frame_readings.hpp).
struct FrameReadings;

// ---- the frame -----------------------------------------------------------------

// State of the session clock: tags 3 and 5 make the worker's clock ambiguous,
// 2 and 5 are refused by the tri-state, 4 is clean only with `a` and `b`
// positive and finite and `c` exactly 0.
struct ClockState {
    std::uint64_t tag = 0;
    double a = 0.0;
    double b = 0.0;
    double c = 0.0;

    bool operator==(const ClockState&) const = default;
};

// The player's slot as read from two tables, and its optional copy; timing
// needs all three equal.
struct ScoringSlot {
    std::int32_t primary = -1;
    std::int32_t secondary = -1;
    std::optional<std::int32_t> copy;

    bool operator==(const ScoringSlot&) const = default;
};

struct SourceSessionKey {
    std::uint64_t value = 0;
    std::uint32_t sub = 0;

    bool operator==(const SourceSessionKey&) const = default;
};

// Track surface codes as frames carry them (the simulator's value + 1).
inline constexpr std::uint8_t kSurfaceNotInWorld = 0;
inline constexpr std::uint8_t kSurfaceOffTrack = 1;
inline constexpr std::uint8_t kSurfaceInPitStall = 2;
inline constexpr std::uint8_t kSurfaceApproachingPits = 3;
inline constexpr std::uint8_t kSurfaceOnTrack = 4;

// Signal tags of the on-track and pit-road pairs.
enum class SignalTag : std::uint8_t { valid = 0, usable = 1, unknown = 2 };

struct LiveFrame {
    std::optional<std::uint64_t> scoring_stamp_us;
    std::optional<std::uint64_t> read_stamp_us;
    ClockState clock_state;
    AdapterDto adapter;
    std::optional<SessionIdentityDto> identity;
    std::optional<std::string> identity_echo;
    ScoringSlot scoring_slot;
    std::shared_ptr<const CarRoster> roster;
    std::shared_ptr<const ScoringBlock> scoring_block;
    std::shared_ptr<const PerCarBlock> per_car;
    SourceSessionKey source_session_key;
    bool continuity_unknown = false;
    std::uint8_t scoring_continuity = 0;
    bool step_observable = false;
    GuardState coherence = GuardState::unknown;
    std::optional<double> session_time;
    std::optional<std::int64_t> session_unique_id;
    std::optional<std::int32_t> session_num;
    std::uint64_t context_id = 0;
    std::int64_t tick = 0;
    std::optional<std::uint32_t> tick_rate;
    ChannelCheck speed;               // f32
    ChannelCheck lap_number;          // i32
    ChannelCheck lap_fraction;        // f32
    ChannelCheck session_time_check;  // f32 of the f64 in `frame_clock`
    ChannelCheck fuel_amount;         // f32
    double frame_clock = 0.0;
    ChannelCheck laps_completed;    // u32
    ChannelCheck last_lap_time;     // f32 seconds
    ChannelCheck current_lap_time;  // f32 seconds
    ChannelCheck class_position;    // u32
    bool track_surface_missing = true;
    std::uint8_t track_surface = 0;  // surface + 1: 4 is on track
    bool replay_unknown = true;
    bool replay_playing = false;
    bool car_left_right_missing = true;
    std::uint8_t car_left_right = 0;
    SignalTag on_track_tag = SignalTag::unknown;
    bool on_track = false;
    SignalTag pit_road_tag = SignalTag::unknown;
    bool on_pit_road = false;
    std::shared_ptr<const FrameSource> source;
    std::uint64_t published_stamp_us = 0;

    // Beyond what the gates read.
    std::optional<std::uint64_t> metadata_stamp_us;
    // Source marks the lap tracker reads: the lap's coverage may be tested
    // against the fraction seen after the line, and the simulator's lap time
    // is expected at this crossing (a sentinel then means "no time").
    bool lap_coverage_mark = false;
    bool lap_closing_mark = false;
    // What the live status shows beside the channels above.
    std::optional<std::string> car_name;
    std::optional<std::string> track_name;
    std::optional<std::string> track_config;
    // Advances whenever the source rebuilds its session metadata.
    std::uint64_t metadata_revision = 0;
    ChannelCheck gear;  // i32: -1 reverse, 0 neutral, n forward
    ChannelCheck brake_ratio;           // f32, 0 to 1
    ChannelCheck throttle_ratio;        // f32, 0 to 1
    ChannelCheck fuel_capacity;         // f32 litres
    ChannelCheck virtual_energy_ratio;  // f32, 0 to 1
    // The player's incident count and the source's impact counter; absent
    // where the simulator publishes none (or the reading is unusable).
    std::optional<std::uint32_t> incident_count;
    std::optional<std::uint32_t> impact_count;
    SessionKind session_kind;
    std::shared_ptr<const iracing::FrameDetail> iracing_detail;
    std::shared_ptr<const lmu::FrameDetail> lmu_detail;
    // Shares the allocation of whichever detail filled it.
    std::shared_ptr<const FrameReadings> readings;
    // The steward's native readings; absent when the source publishes none.
    std::optional<NativeTimingBlock> native_timing;
    // The lap's length in metres and the simulator's sector split points (lap
    // fractions in sector order), where the session publishes them.
    std::optional<double> track_length_m;
    std::shared_ptr<const std::vector<double>> sector_split_points;

    // The frame's simulator, from its source record (iRacing when it has none).
    SimulatorKind simulator() const { return source ? source->simulator : SimulatorKind::iracing; }
    AdapterKind adapter_kind() const { return source ? source->adapter_kind : AdapterKind::none; }
};

using SharedFrame = std::shared_ptr<const LiveFrame>;

inline constexpr std::string_view kIracingAdapterId = "iracing-sdk-v2";
inline constexpr std::string_view kIracingLayoutVersion = "2";
inline constexpr std::string_view kLmuSdkAdapterId = "lmu-native-sdk-v1";
inline constexpr std::string_view kLmuCandidateAdapterId = "lmu-native-candidate-v1";
inline constexpr std::string_view kLmuUnverifiedAdapterId = "lmu-native-unverified";

// The default adapter of each simulator, before a source decides otherwise.
AdapterDto new_adapter(SimulatorKind simulator);
// The frames each source starts from: its simulator and default adapter, no
// identity, every other optional field absent and every counter zero.
LiveFrame new_iracing_frame();
LiveFrame new_lmu_frame();

}  // namespace zv::live
