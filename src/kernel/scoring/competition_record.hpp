#pragma once

// The live competition record: what happened between consecutive live frames
// while the driver runs laps. The fuel level at each start/finish crossing and
// the fuel used over each continuously observed lap, refuels, the tyre tread
// readings across a pit stop, the pit exit machine, and the limitation codes
// that say why observation was interrupted. The analysis worker owns one
// record behind the competition mutex, updates it once per frame message and
// replaces it whole at each of its resets; nothing here fails the worker.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kernel/scoring/competition_record_facts.hpp"
#include "kernel/lap/pit_exit_machine.hpp"

namespace zv::kernel {

// One byte; the fuel observations built from the record use the same code
// space and add 0 and 13 to 18.
enum class CompetitionLimitation : std::uint8_t {
    InsufficientObservations = 0,
    NativeContinuityUnknown = 1,
    CoherenceUnverified = 2,
    CrossingUnseen = 3,
    NativeGap = 4,
    TransportGap = 5,
    ClockConflict = 6,
    ChannelUnavailable = 7,
    TrackOrPitUnknown = 8,
    FullCourseCaution = 9,
    FuelFlagsUnknown = 10,
    PitOrOffTrack = 11,
    FuelIncreased = 12,
    SourceStale = 13,
    PolicyInvalid = 14,
    ConsumptionUnavailable = 15,
    SessionLimitUnknown = 16,
    NotPublished = 17,
    ApplicabilityUnverified = 18,
};

inline constexpr std::size_t kCompetitionLimitationCount = 19;

// The JSON text ("crossingUnseen", ...); empty for a byte outside the code space.
std::string_view competition_limitation_text(CompetitionLimitation code);

inline constexpr std::string_view kCompetitionFuelLapMethod =
    "observedContinuousOnTrackOutsidePitOfficialValidityUnknown";
inline constexpr std::uint8_t kCompetitionFuelKind = 7;
inline constexpr std::uint8_t kCompetitionFuelLapStored = 0;
inline constexpr std::uint8_t kCompetitionFuelLapEmpty = 2;

// One continuously observed lap.
struct CompetitionFuelLap {
    std::uint8_t status = kCompetitionFuelLapEmpty;
    std::uint8_t kind = kCompetitionFuelKind;
    double consumed_l = 0.0;
    std::string_view method = kCompetitionFuelLapMethod;
    std::uint64_t frames = 0;
    double start_fuel_l = 0.0;
    double end_fuel_l = 0.0;
    std::uint64_t serial = 0;
    std::uint32_t lap = 0;  // lap counter of the lap that ended

    bool operator==(const CompetitionFuelLap&) const = default;
};

// The newest 8 fuel laps; a push into a full buffer overwrites the oldest.
class CompetitionFuelLapBuffer {
public:
    static constexpr std::size_t kCapacity = 8;

    void push(const CompetitionFuelLap& lap);
    void clear() { *this = CompetitionFuelLapBuffer{}; }
    std::size_t size() const { return count_; }
    // The stored laps from the oldest onward.
    std::vector<CompetitionFuelLap> laps() const;

private:
    std::array<CompetitionFuelLap, kCapacity> slots_{};
    std::size_t next_ = 0;
    std::size_t count_ = 0;
};

// Distinct codes in first-seen order.
class CompetitionLimitationList {
public:
    void add(CompetitionLimitation code);
    bool contains(CompetitionLimitation code) const;
    std::vector<CompetitionLimitation> codes() const { return {codes_.begin(), codes_.begin() + count_}; }

private:
    std::array<CompetitionLimitation, kCompetitionLimitationCount> codes_{};
    std::size_t count_ = 0;
};

inline constexpr std::size_t kTyreZones = 12;  // four wheels by three zones

struct TyreZoneChange {
    bool changed = false;
    float reading = 0.0F;
    std::uint64_t stamp_us = 0;

    bool operator==(const TyreZoneChange&) const = default;
};

struct TyreZoneBaseline {
    bool valid = false;
    float reading = 0.0F;

    bool operator==(const TyreZoneBaseline&) const = default;
};

// Tread readings of one pit visit, to tell which zones got a new tyre.
struct TyreChangeTracker {
    bool active = false;
    std::uint64_t entry_serial = 0;
    std::array<TyreZoneChange, kTyreZones> changes{};
    std::array<TyreZoneBaseline, kTyreZones> baselines{};
    bool hold = false;

    bool operator==(const TyreChangeTracker&) const = default;
};

// The worker's facts about the pit lane entry in progress.
struct CompetitionPitEntry {
    std::uint64_t serial = 0;
    std::uint64_t stamp_us = 0;
    double lower_s = 0.0;
    double upper_s = 0.0;
    bool clean = false;
    bool clean_coverage = false;
    bool continuous = false;
    bool broken = false;
};

struct CompetitionFuelChange {
    bool finite = false;
    std::uint8_t kind = kCompetitionFuelKind;
    double litres = 0.0;  // previous minus current level
};

inline constexpr std::uint8_t kRefuelFalling = 1;
inline constexpr std::uint8_t kRefuelSeen = 2;

struct LiveCompetitionRecord {
    bool anchor_present = false;
    double anchor_fuel_l = 0.0;
    std::uint64_t frames_since_anchor = 0;
    TyreChangeTracker tyres;
    PitExitMachine pit_exit;
    CompetitionFuelLapBuffer fuel_laps;
    CompetitionLimitationList limitations;
    std::optional<std::uint8_t> last_reset_reason;  // 4, 5, 6, or 7 after a missing fuel level
    CompetitionFuelChange fuel_change;
    std::optional<CompetitionPitEntry> pit_entry;
    std::uint64_t refuel_count = 0;
    std::uint64_t reset_count = 1;
    std::uint64_t anchor_loss_count = 0;
    bool refuel_armed = false;
    std::uint8_t refuel_state = 0;  // 1 fuel falling, 2 refuel seen
};

// The record that replaces `previous` at a worker reset: fresh, with the
// reset count carried over plus one.
LiveCompetitionRecord next_competition_record(const LiveCompetitionRecord& previous);

// Iracing with a reviewed adapter, continuous, coherent, on track, not
// excluded, in the world on surface 1, 3 or 4, with the clean-pair status
// facts; both clocks valid and the earlier strictly before the later.
bool clean_continuous_pair(const CompetitionFrameFacts& earlier, const CompetitionFrameFacts& later);

// Gate status 4 or 5, on track and known to be outside the pit lane.
bool passes_competition_gate(const CompetitionFrameFacts& frame);

// The line anchor goes; one anchor loss when there was one.
void drop_competition_anchor(LiveCompetitionRecord& record);

// The internal reset with code 4, 5 or 6.
void competition_internal_reset(LiveCompetitionRecord& record, CompetitionLimitation code);

// Codes 1 and 2 of the later frame; either of them resets the pit exit machine
// and clears the refuel tracking.
void note_competition_continuity_flags(LiveCompetitionRecord& record, const CompetitionFrameFacts& later);

// Refuel arming and the fuel change of a pair whose clocks are valid and do
// not go back; `anchors_continuous` when the two frames' timing anchors
// followed each other.
void update_competition_fuel(LiveCompetitionRecord& record, const CompetitionFrameFacts& earlier,
                             const CompetitionFrameFacts& later, bool anchors_continuous);

// The fuel at the line of a pair, or the unavailability of a pair that fails
// the competition gate; `serial` is the message's publication serial.
void update_competition_line(LiveCompetitionRecord& record, const CompetitionFrameFacts& earlier,
                             const CompetitionFrameFacts& later, std::uint64_t serial);

// Tread readings across one pit visit, for a continuous, coherent pair (the
// caller resets the tracker otherwise).
void update_tyre_change_tracker(TyreChangeTracker& tracker, const CompetitionFrameFacts& earlier,
                                const CompetitionFrameFacts& later, std::uint64_t entry_serial, bool entry_flag);

}  // namespace zv::kernel
