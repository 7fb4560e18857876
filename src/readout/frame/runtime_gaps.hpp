#pragma once

// The gaps to the cars of the player's class just ahead and behind in the race
// order: the view the frame step publishes for the call-outs, with the hold
// each car's sample has been shown for, and the check a gap call-out makes of
// the samples it is based on.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "core/clock.hpp"
#include "core/hash.hpp"
#include "readout/frame/runtime_scoring.hpp"
#include "readout/frame/runtime_track_gaps.hpp"

namespace zv::readout {

enum class ClassReadingKind : std::uint8_t { seconds = 0, laps = 1, none = 2 };

// Why a side has no reading: 3 a car index out of range, 4 a sample older
// than one already shown or held too long; others pass through.
inline constexpr std::uint8_t kClassReadingOutOfRange = 3;
inline constexpr std::uint8_t kClassReadingStale = 4;

struct ClassNeighbourReading {
    ClassReadingKind kind = ClassReadingKind::none;
    std::uint8_t reason = 0;
    std::uint32_t laps = 0;
    double gap_s = 0.0;
    std::uint32_t neighbour_car = 0;
    core::Sha256Digest neighbour_key{};
    double player_progress = 0.0;     // laps
    double neighbour_progress = 0.0;  // laps
    double sample_time = 0.0;
    std::uint64_t offset_ms = 0;  // how long the sample has been shown for
    std::uint8_t direction = 0;   // 1 the neighbour is ahead, 0 behind
};

struct ClassNeighbourView {
    std::array<std::optional<ClassNeighbourReading>, 2> readings;  // ahead, behind
    std::uint32_t player_car = 0;
    std::uint32_t class_id = 0;
    core::Sha256Digest player_key{};
    double track_length = 0.0;
    double session_time = 0.0;
    std::uint32_t scoring_session_id = 0;
    LiveStamps stamps;
    std::uint64_t offset_ms = 0;
    std::uint64_t hold_limit_ms = 0;
    std::uint8_t state = 2;  // 6 ready
    bool non_empty = false;
};

// What a car's reading was last published for, and how long its sample had
// been shown then.
struct ClassReadingHold {
    LiveStamps stamps;
    std::uint32_t player_car = 0;
    core::Sha256Digest player_key{};
    core::Sha256Digest neighbour_key{};
    std::uint8_t direction = 0;
    core::MonotonicTime written{};
    double sample_time = 0.0;
    std::uint64_t hold_ms = 0;
};

// The last class-neighbour view, read by the call-out side; every access
// under `lock`.
struct ClassNeighbourSlot {
    mutable std::mutex lock;
    bool published = false;
    std::optional<ClassNeighbourView> view;
    core::MonotonicTime instant{};
    std::array<std::optional<ClassReadingHold>, 64> holds;
};

// A timing row as the row assembly ranks it: the car, its class and its
// place in that class.
struct ClassTimingRow {
    std::uint32_t car_index = 0;
    bool is_player = false;
    bool ranked = false;
    std::optional<std::uint32_t> class_id;
    std::optional<std::uint32_t> class_position;
};

// What one frame's class-neighbour view is computed from. The runtime context
// has already been found in a race with its leases current and neither
// suspension mark set; `scoring_session_id` is its session, `lease` the time
// its readings have been shown and the remaining lease.
struct ClassNeighbourInputs {
    const ScoringSnapshot& snapshot;
    const std::optional<TimingRoster>& roster;
    std::span<const ClassTimingRow> rows;
    const CarTimingTracker& tracker;
    std::uint32_t scoring_session_id = 0;
    LiveStamps stamps;
    GapHoldLease lease;
    bool competition = false;  // the runtime's competition flag
};

// The reading of the class neighbour ahead (or behind) of the player: seconds
// from both cars' crossings of the same point on the same lap, whole laps
// when a lap or more apart; none when either car is not cleanly on track.
std::optional<ClassNeighbourReading> class_neighbour_side(const ClassNeighbourInputs& in, std::uint32_t player_car,
                                                         std::uint32_t class_id, std::uint32_t class_position,
                                                         bool ahead);

// The frame's class-neighbour view; none when the rows, roster and snapshot
// do not name one player of one class with a unique place in it.
std::optional<ClassNeighbourView> class_neighbour_view(const ClassNeighbourInputs& in);

// Publishes the frame's view. A view of an earlier attachment of the source
// than the one stored is ignored; a sample shown again carries the time it
// has already been shown, and one older than a sample already shown is
// withdrawn.
void publish_class_neighbour_view(ClassNeighbourSlot& slot, std::optional<ClassNeighbourView> view,
                                  core::MonotonicTime now_instant);

// ---- the class competitors -------------------------------------------------------

// A car of the player's class as the opponent call-outs follow it: where it
// is in the race, the driver it belongs to, its place in the class, whether
// it is on track, and whether the road order agrees with the class order.
struct ClassCompetitor {
    bool current = false;  // `progress` known now
    double progress = 0.0;  // laps
    core::Sha256Digest key{};
    std::uint32_t car_index = 0;
    std::uint32_t class_position = 0;
    bool pit_area = false;
    std::uint8_t surface = 0;
    PitRoadStatus pit_road = PitRoadStatus::absent;
    bool on_pit_road = false;
    bool order_agrees = false;

    bool operator==(const ClassCompetitor&) const = default;
};

// The player's class in the race order, with the player's own place and
// progress and how old the player's sample is; in timing-row order.
struct ClassCompetitorList {
    LiveStamps stamps;
    std::uint64_t sample_age_ms = 0;
    // The player's sample is older than the frame's lease allows.
    bool expired = false;
    std::uint32_t player_car = 0;
    std::uint32_t class_id = 0;
    std::uint32_t class_position = 0;
    double player_progress = 0.0;
    double session_time = 0.0;
    double track_length = 0.0;
    std::vector<ClassCompetitor> competitors;
};

// What the class competitors are listed from, beside the class-neighbour
// inputs: the per-car table (by car index) and how long the frame's lease has left.
struct ClassCompetitorInputs {
    const ScoringSnapshot& snapshot;
    const std::optional<TimingRoster>& roster;
    std::span<const PerCarTiming> per_car;
    std::span<const ClassTimingRow> rows;
    const CarTimingTracker& tracker;
    LiveStamps stamps;
    std::uint64_t lease_left_ms = 0;
};

// None when the snapshot, roster, table or rows do not name one player of
// one class whose cars each hold a distinct place in it, or the player's
// progress is not known now.
std::optional<ClassCompetitorList> class_competitors(const ClassCompetitorInputs& in);

// A side of the class gaps as shown or spoken: seconds or laps with how long
// it may be held, or unavailable with its reason.
enum class ClassGapKind : std::uint8_t { seconds = 2, laps = 3, unavailable = 4 };

struct ClassGapReading {
    ClassGapKind kind = ClassGapKind::unavailable;
    std::uint8_t reason = 0;
    double gap_s = 0.0;
    std::uint32_t laps = 0;
    std::uint64_t hold_deadline_ms = 0;
    std::uint64_t hold_limit_ms = 0;

    bool operator==(const ClassGapReading&) const = default;
};

inline constexpr std::uint8_t kClassGapStateReady = 6;
inline constexpr std::uint8_t kClassReadingMissing = 1;

// Whether a published reading still describes the frame: the same neighbour
// driver in the player's class, both cars on track, the sample under 200 ms
// old, and both cars' progress since the sample plausible and still as far
// apart as the reading says.
bool reading_matches_frame(const ClassNeighbourReading& reading, const ClassNeighbourView& view,
                           const ScoringSnapshot& snapshot, const std::optional<TimingRoster>& roster,
                           const std::shared_ptr<const std::vector<live::ChannelCheck>>& fraction_frame);

// One side of a published view, re-checked against the frame, `now_ms` after
// the view was published.
ClassGapReading class_neighbour_reading(const ClassNeighbourView& view,
                                        const std::optional<ClassNeighbourReading>& reading,
                                        const ScoringSnapshot& snapshot, const std::optional<TimingRoster>& roster,
                                        const std::shared_ptr<const std::vector<live::ChannelCheck>>& fraction_frame,
                                        std::uint64_t now_ms);

inline constexpr std::string_view kClassGapPolicy = "observedRaceClassNeighborsV1";

// A published view re-checked against the frame, both sides with the policy
// they were measured under and the attachment they belong to.
struct ClassGapPair {
    std::array<ClassGapReading, 2> readings;  // ahead, behind
    std::string_view policy = kClassGapPolicy;
    LiveStamps stamps;
};

// The frame a published view is re-checked against. The runtime context, the
// frame and the live state have already been found to agree with the view's
// source, session, scope and player, in a race with leases current.
struct ClassGapFrame {
    const ScoringSnapshot& snapshot;
    const std::optional<TimingRoster>& roster;
    const std::shared_ptr<const std::vector<live::ChannelCheck>>& fraction_frame;
};

// None when the frame's player, his slot key or class, or the snapshot's
// track and session are not the view's, or the snapshot does not name one
// player among at most 64 distinct cars.
std::optional<ClassGapPair> class_neighbour_pair(const ClassNeighbourView& view, const ClassGapFrame& frame,
                                                 std::uint64_t now_ms);

// The live clock as a class-gap call-out carries it.
struct LiveClockRecord {
    double time = 0.0;
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    std::uint8_t kind = 0;  // 0 or 1
};

// What a class-gap call-out may announce: the pair, which sides hold a gap
// under a minute, and the live clock when it was usable.
struct ClassGapCalloutView {
    ClassGapPair pair;
    bool ahead = false;
    bool behind = false;
    std::optional<LiveClockRecord> clock;
};

// A side counts for a call-out only while its gap is under a minute.
inline constexpr double kClassGapCalloutLimit = 60.0;

// The simulator's flags under which no class gap is announced: checkered,
// yellow, red, yellow waving, caution and caution waving.
inline constexpr std::uint32_t kClassGapQuietFlags = 0xc119;

// The call-out view of the published class gaps. The strict gate has already
// been found open; `clock_usable` is false when a mark of the live state makes
// the clock unusable.
std::optional<ClassGapCalloutView> class_gap_callout_view(const ClassNeighbourSlot& slot, const ClassGapFrame& frame,
                                                          bool scoring_stale, std::uint32_t session_flags,
                                                          const LiveClockRecord& clock, bool clock_usable,
                                                          core::MonotonicTime now_instant);

// One observation of a class gap: the gap, when the sample was taken and
// observed, the timing point it was measured at with both cars' crossing
// times there, and the identities the gap belongs to.
struct ClassGapSample {
    std::uint64_t key = 0;
    double gap = 0.0;
    double sample_time = 0.0;
    double observation_time = 0.0;
    std::uint32_t bin = 0;
    double leading_time = 0.0;
    double chasing_time = 0.0;
    std::uint32_t player_identity = 0;
    std::uint32_t neighbour_identity = 0;
    std::uint8_t direction = 0;  // 1 the neighbour is ahead, 0 behind
};

inline constexpr std::size_t kClassGapWindowSamples = 8;

// A gap seen at or above the threshold (the anchor) and the samples after it.
struct ClassGapWindow {
    std::uint64_t key = 0;
    ClassGapSample anchor;
    std::array<std::optional<ClassGapSample>, kClassGapWindowSamples> samples;
    std::uint8_t count = 0;
    double start_time = 0.0;
    double threshold = 0.0;
};

// Whether the gap has really come under the threshold: seen at or above it,
// then at least three consistent, fresh samples below it over at least a
// quarter of a second, the current one below it too.
bool check_class_gap_reading(const ClassGapWindow& window, const ClassGapSample& current, double start_time,
                             double threshold);

}  // namespace zv::readout
