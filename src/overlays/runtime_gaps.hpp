#pragma once

// The gaps to the cars of the player's class just ahead and behind in the race
// order: the view the frame step publishes for the call-outs, with the hold
// each car's sample has been shown for, and the check a gap call-out makes of
// the samples it is based on.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>

#include "core/clock.hpp"
#include "core/hash.hpp"
#include "overlays/runtime_track_gaps.hpp"

namespace zv::overlays {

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

// Publishes the frame's view. A view of an earlier attachment of the source
// than the one stored is ignored; a sample shown again carries the time it
// has already been shown, and one older than a sample already shown is
// withdrawn.
void publish_class_neighbour_view(ClassNeighbourSlot& slot, std::optional<ClassNeighbourView> view,
                                  core::MonotonicTime now_instant);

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

}  // namespace zv::overlays
