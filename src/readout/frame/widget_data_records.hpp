/*
 * Plain records with default values and no behaviour of their own: a builder fills one and the
 * overlay page reads what was written from it. Payloads hold their strings, lists and nested
 * records by value. The types do not enforce the ties between members, such as a state and the
 * optional that goes with it, so the code that fills a record has to keep them in step. CurrentLap
 * and PedalChannels are part of more than one payload, so a change to either reaches several
 * widgets.
 */
#pragma once

// The live payloads of the overlay widgets, one record per widget kind that
// has live data, as the overlay page reads them. The delta, braking cue and
// pace figures are the kernel readout's and the pace statistics' own records;
// the rest are filled by the widgets' input builders. An optional member is
// written as null unless its comment says it is left out.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/simulator_kind.hpp"
#include "readout/frame/kernel_readout.hpp"
#include "readout/frame/pace_statistics.hpp"
#include "readout/frame/widget_values.hpp"
#include "storage/programmes/program_results.hpp"

namespace zv::readout {

// One state at a time, not a set of bits: when several flags are out, one has to be chosen before
// it is stored here. A value-initialised state is `none`.
enum class FlagState : std::uint8_t {
    none,
    green,
    checkered,
    white,
    blue,
    yellow,
    caution,
    yellow_waving,
    caution_waving,
    red,
    meatball,
    black,
    disqualified,
    warning,
    debris,
};

// The lap being driven.
struct CurrentLap {
    // Optional because 0.0 is a real position, the start of the lap.
    std::optional<float> progress;  // left out when the lap fraction is unavailable
    bool in_pits = false;
    std::optional<LapExclusionReason> broken_by;  // left out when the lap is not broken
};

// ---- delta bar, live compare ------------------------------------------------------

struct LastLap {
    std::uint32_t lap = 0;
    // Whole milliseconds here but seconds in the member below: a gap of 250 ms is 0.25 there.
    std::uint32_t time_ms = 0;
    MeasuredNumber vs_best_s;
};

struct DeltaBarData {
    ReferenceState reference;
    DeltaStatus status;
    std::vector<SectorDelta> sectors;
    MeasuredValue<std::uint32_t> best_ms;
    // Optional as a whole, so a lap number does not appear without its time.
    std::optional<LastLap> last;
};

struct LiveCompareData {
    ReferenceState reference;
    std::uint8_t schema_version = 1;
    std::optional<std::uint64_t> reference_revision;
    DeltaStatus status;
    std::vector<ZoneDelta> zone_deltas;
    std::vector<SectorDelta> sectors;
};

// ---- corner delta, braking cue ----------------------------------------------------

struct CornerDeltaData {
    ReferenceState reference;
    // One zone, where the live compare payload carries a list of them.
    std::optional<ZoneDelta> latest;
};

struct BrakingCueData {
    ReferenceState reference;
    BrakingCue cue;
    // Zero until filled, so check it before dividing by it.
    std::uint32_t zones_total = 0;
};

// ---- pace -------------------------------------------------------------------------

inline constexpr std::uint8_t kPaceSnapshotSchemaVersion = 1;

struct PaceData {
    PaceSnapshot pace;
    // Separate from the pace figures, which can be shown while no lap is being driven.
    std::optional<CurrentLap> current;  // left out when no lap is being driven
};

// ---- engineer card ----------------------------------------------------------------

enum class CardState : std::uint8_t {
    idle,
    listening,
    analyzing,
    message,
    personal_best,
    invalid_lap,
    unknown_validity,
    late_hidden,
    provider_disconnected,
};
enum class MessageOrigin : std::uint8_t { proactive, narrative, answer };
enum class MessagePriority : std::uint8_t { p0, p1, p2, p3, p4 };
enum class MessageTone : std::uint8_t { neutral, gain, loss, warn };
enum class MessageState : std::uint8_t { pending, delivered, cancelled, expired };
// A ratio and percentage points differ by a factor of 100: a ratio of 0.05 is 5 percentage points.
enum class EvidenceUnit : std::uint8_t {
    seconds,
    milliseconds,
    metres,
    litres,
    laps,
    percentage_points,
    ratio,
    kilometres_per_hour,
    seconds_per_lap,
    count,
};

// The value is a double whatever the unit, so the number means nothing without it: 1500
// milliseconds and 1.5 seconds are the same time.
struct EvidenceItem {
    std::string key;
    double value = 0.0;
    EvidenceUnit unit = EvidenceUnit::count;
};

struct EngineerMessage {
    std::uint8_t schema_version = 1;
    std::string message_id;
    std::string event_key;
    // Being an index, it depends on the order of callout_ids: an entry inserted there shifts the
    // meaning of those after it. Index 0 is usable, hence the optional.
    std::optional<std::uint8_t> callout_kind;  // index into callout_ids
    MessageOrigin origin = MessageOrigin::proactive;
    MessagePriority priority = MessagePriority::p2;
    MessageTone tone = MessageTone::neutral;
    std::string text;
    std::uint8_t word_budget = 0;
    std::vector<EvidenceItem> evidence;
    // The default names a real simulator, not an unknown one, so a builder that forgets to set it
    // mislabels the message.
    core::SimulatorKind sim = core::SimulatorKind::iracing;
    std::uint64_t generation = 0;
    std::uint64_t context_revision = 0;
    // Age and lifetime are both durations, so they compare without a shared clock: age 3000 with
    // ttl 8000 leaves 5000 ms. Both are unsigned, so compare before subtracting, or an age past
    // the ttl wraps to a huge number.
    std::uint32_t age_ms = 0;
    std::uint32_t ttl_ms = 0;
    MessageState state = MessageState::pending;
};

struct EngineerCardData {
    CardState state = CardState::idle;
    // Nothing ties this to `state`: a card set to `message` can still have none, so test it before
    // reading.
    std::optional<EngineerMessage> message;
    std::optional<std::uint32_t> reference_changed_ms;
};

// ---- session programme ------------------------------------------------------------

enum class ProgrammeOrigin : std::uint8_t { preset, preparation };
// Practice n has the underlying value n - 1, so fp1 is 0 and fp10 is 9, followed by quali at 10.
enum class PracticeType : std::uint8_t { fp1, fp2, fp3, fp4, fp5, fp6, fp7, fp8, fp9, fp10, quali };
enum class ProgrammeRunState : std::uint8_t { active, suspended, paused, complete };
enum class SuspendedReason : std::uint8_t { session_type, car_or_track };
enum class OnMiss : std::uint8_t { retry, advance };
enum class StageState : std::uint8_t { pending, active, interrupted, done };
enum class CarriedRating : std::uint8_t { perfect, partial, unrated };
// The objective kinds, roles and units are the programme results' own.
using ObjectiveRole = storage::ObjectiveRole;
using ObjectiveKind = storage::ObjectiveKind;
enum class ObjectiveState : std::uint8_t { pending, in_progress, met, missed, broken, unmeasurable, manual };
using MeasureUnit = storage::ObjectiveUnit;
enum class MeasureComparator : std::uint8_t { at_most, at_least, within };
enum class StintBreakReason : std::uint8_t { pit, off_track, caution, incident, contact };
enum class QualifyingDeltaAvailability : std::uint8_t { lap, continuous, unavailable };
enum class VerdictScope : std::uint8_t { stint, stage, program };
enum class VerdictRating : std::uint8_t { perfect, partial, missed };
enum class VerdictNext : std::uint8_t { retry, advance, done };
enum class HoldAction : std::uint8_t { repeat, skip };
enum class RunLapMark : std::uint8_t { clean, broken, neutral };
enum class RunPhase : std::uint8_t { out_lap, partial, flying };

// Offline with the time the plan was fetched, or synced.
struct PlanSync {
    // Presence is the state itself: a time means offline, empty means synced. A default record
    // therefore reads as synced.
    std::optional<std::uint64_t> offline_fetched_at_ms;
};

struct ObjectiveCount {
    std::uint32_t done = 0;
    // Zero by default, so a share of done over required needs a check first.
    std::uint32_t required = 0;
};

struct ObjectiveMeasure {
    MeasureUnit unit = MeasureUnit::laps;
    MeasureComparator comparator = MeasureComparator::at_least;
    double target = 0.0;
    // The second bound of a range, for `within`; `at_most` and `at_least` compare with one bound.
    std::optional<double> target_high;
    // Empty is not the same as a measured 0.0.
    std::optional<double> value;
    std::optional<ObjectiveCount> count;
};

struct StageObjective {
    std::string id;
    ObjectiveRole role = ObjectiveRole::primary;
    ObjectiveKind kind = ObjectiveKind::laps;
    std::string label;
    ObjectiveState state = ObjectiveState::pending;
    // Three answers: yes, no and not known. Testing the optional itself is true even when it holds
    // false, so read the value explicitly.
    std::optional<bool> on_target;
    std::optional<ObjectiveMeasure> measure;
    std::optional<StintBreakReason> broken_by;
    bool personal_best = false;
    bool ticked = false;  // written only when set
};

struct ProgrammeStage {
    std::string id;
    std::string label;
    StageState state = StageState::pending;
    // Eight bits: counting past 255 would wrap to 0, below the first attempt.
    std::uint8_t attempt = 1;  // attempts count from 1
    std::vector<StageObjective> objectives;
    // Empty means no rating was carried, which differs from a carried `unrated`.
    std::optional<CarriedRating> carried;
};

struct QualifyingRun {
    std::uint8_t attempt = 1;
    std::uint8_t attempts = 1;
    std::optional<bool> last_valid;
    // Signed, so it can express a gap in either direction. Set it together with the availability
    // below, whose default, `unavailable`, matches an empty delta.
    std::optional<std::int64_t> delta_ms;
    QualifyingDeltaAvailability delta_availability = QualifyingDeltaAvailability::unavailable;
    bool calibrating = false;
};

struct ProgrammeRun {
    std::uint32_t stint = 0;
    std::uint32_t laps = 0;
    std::optional<QualifyingRun> qualifying;  // left out unless a qualifying run
};

struct RunVerdict {
    VerdictScope scope = VerdictScope::stint;
    std::uint8_t met = 0;
    // Starts at 1 so that met over total is defined in a default record: 0 of 1, which agrees with
    // the `missed` rating.
    std::uint8_t total = 1;
    VerdictRating rating = VerdictRating::missed;
    std::optional<std::string> highlight_id;
    VerdictNext next = VerdictNext::retry;
};

struct HoldPrompt {
    HoldAction action = HoldAction::repeat;
    double progress = 0.0;
};

struct RunLap {
    std::optional<std::uint32_t> ms;  // left out when the lap has no time
    RunLapMark mark = RunLapMark::neutral;
    bool counting = false;
    bool in_window = false;
    bool closing = false;  // written only when set
};

struct RunCurrentLap {
    RunPhase phase = RunPhase::out_lap;
    std::optional<StintBreakReason> broken_by;  // left out when the lap is not broken
};

struct RunLaps {
    bool open = false;
    std::vector<RunLap> laps;
    // Kept apart from the list above, so do not take one from the size of the other.
    std::uint32_t driven = 0;
    std::optional<double> window_mean_s;
    std::optional<RunCurrentLap> current;  // left out when absent
};

struct ProgrammeView {
    ProgrammeOrigin origin = ProgrammeOrigin::preset;
    std::string title;
    PracticeType session_type = PracticeType::fp1;
    PlanSync plan;
    ProgrammeRunState status = ProgrammeRunState::active;
    // Goes with the `suspended` status; the default status is `active` and has no reason.
    std::optional<SuspendedReason> suspended_reason;
    // An index into `stages`. The default 0 is out of range while that list is empty, so check the
    // size before using it.
    std::uint8_t stage_index = 0;
    std::vector<ProgrammeStage> stages;
    OnMiss on_miss = OnMiss::retry;
    std::optional<ProgrammeRun> run;
    std::optional<RunVerdict> verdict;
    std::optional<HoldPrompt> hold;
    std::optional<RunLaps> run_laps;  // left out without an open run
};

struct SessionProgramData {
    ProgrammeView program;
    std::optional<CurrentLap> current;  // left out when no lap is being driven
};

// ---- fuel, tyres, session info ----------------------------------------------------

enum class FuelLapExclusion : std::uint8_t { pit, out_lap, caution, discontinuity };

struct FuelHistoryEntry {
    std::uint32_t lap = 0;
    double litres = 0.0;
    // An excluded lap stays in the history with its reason, so the number of entries is not the
    // number of usable laps.
    std::optional<FuelLapExclusion> excluded;
};

// The name endings give the units: `_l` is litres and `_s` seconds. The amounts are measured one
// by one, so one that is missing need not blank the others.
struct FuelData {
    MeasuredNumber current_l;
    MeasuredNumber capacity_l;
    MeasuredNumber consumption_per_lap_l;
    std::uint32_t eligible_laps = 0;
    MeasuredValue<std::uint32_t> laps_left_fuel;
    MeasuredValue<std::uint32_t> box_lap;
    MeasuredNumber time_left_s;
    MeasuredValue<std::uint32_t> horizon_laps;
    MeasuredNumber fuel_to_finish_l;
    MeasuredNumber margin_l;
    MeasuredNumber to_add_l;
    // False is also the default, so on its own it does not prove that the fuel fits.
    bool exceeds_tank = false;
    bool reset_after_refuel = false;
    MeasuredNumber virtual_energy_ratio;
    std::vector<FuelHistoryEntry> history;  // oldest first
};

enum class LiveCadence : std::uint8_t { verified, pending_live_cadence };

// Used for both temperature and wear, so the unit comes from the member that holds it: degrees
// Celsius in `temp_c`, a ratio in `wear_ratio`.
struct TyreZones {
    MeasuredNumber left;
    MeasuredNumber middle;
    MeasuredNumber right;
};

struct TyreCorner {
    TyreZones temp_c;
    MeasuredNumber pressure_kpa;
    MeasuredNumber cold_pressure_kpa;
    TyreZones wear_ratio;
    // Zero laps ago is a valid observation, hence the optional for having none.
    std::optional<std::uint32_t> observed_laps_ago;
};

struct TyresData {
    std::optional<std::string> compound;
    // A builder has to raise this to `verified` explicitly.
    LiveCadence live_cadence = LiveCadence::pending_live_cadence;
    TyreCorner lf;
    TyreCorner rf;
    TyreCorner lr;
    TyreCorner rr;
};

enum class InfoSessionType : std::uint8_t { practice, qualify, race, warmup, testing, unknown };
enum class RemainingForm : std::uint8_t { bounded, unlimited, unknown };

// What is left of a session by one measure: an amount, no limit, or not
// known (written "unknown", or "unavailable" where a payload names it so).
template <class T>
struct SessionRemaining {
    RemainingForm form = RemainingForm::unknown;
    // For the other forms leave it at its default: the comparison below includes it, so two
    // `unlimited` records holding 0 and 5 would count as different.
    T value{};  // with `bounded`

    bool operator==(const SessionRemaining&) const = default;
};

struct SessionInfoData {
    InfoSessionType session_type = InfoSessionType::unknown;
    // Time and laps each have their own form: a session of 1800 s without a lap limit is `bounded`
    // here and `unlimited` below.
    SessionRemaining<double> remaining_time_s;
    SessionRemaining<std::uint32_t> remaining_laps;
    MeasuredValue<FlagState> flag;
    MeasuredValue<std::uint32_t> position;
    MeasuredValue<std::uint32_t> class_position;
    MeasuredNumber track_temp_c;
    MeasuredNumber air_temp_c;
    MeasuredValue<std::uint8_t> track_wetness;
};

// ---- track map, flags, inputs, pedals, trailing, reference line --------------------

struct TrackMapRival {
    // A plain number, unlike the player's measured one: 0.0 is a place on the track, so a rival
    // whose position is not known should be left out of the list.
    double fraction = 0.0;
    bool in_pit = false;
    std::optional<std::string> class_color;
};

struct TrackMapData {
    MeasuredNumber player_fraction;
    std::vector<TrackMapRival> rivals;
};

struct FlagsData {
    MeasuredValue<FlagState> flag;
    // Kept apart from the flag because it can be true while a flag is shown.
    bool last_lap = false;
    bool start = false;  // written only when set
};

// Says which channels exist, not their readings: no pedal or steering position travels in this
// record.
struct InputsData {
    bool has_clutch = false;
    bool has_steering = false;
    bool has_abs = false;
    MeasuredNumber steering_max_rad;
};

// Here a channel is paired with its filtered form, while TrailingData pairs it with a raw one, so
// do not copy between them by name alone.
struct PedalChannels {
    bool has_throttle = false;
    bool has_throttle_filtered = false;
    bool has_brake = false;
    bool has_brake_filtered = false;
    bool has_brake_pressure = false;
    bool has_clutch = false;
    bool has_clutch_filtered = false;
    bool has_ffb = false;
    bool on_track = false;
};

struct PedalsData {
    PedalChannels channels;
};

struct TrailingData {
    bool has_throttle = false;
    bool has_throttle_raw = false;
    bool has_brake = false;
    bool has_brake_raw = false;
    bool has_clutch = false;
    bool has_clutch_raw = false;
    bool has_ffb = false;
    bool has_steering = false;
    bool has_speed = false;
    bool has_abs = false;
    bool has_tc = false;
    bool has_wheel_slip = false;
    bool has_slip_angle = false;
    // Front and rear are separate because one can be ready without the other.
    bool wheel_slip_front_ready = false;
    bool wheel_slip_rear_ready = false;
    PedalChannels pedals;
};

enum class NoReferenceLine : std::uint8_t { no_lap, unresolved_identity, reading };
enum class DistanceUnits : std::uint8_t { metric, english };

// Ready with its revision, or none with why.
struct ReferenceLineState {
    // Test for presence, not for a non-zero value, since revision 0 counts as ready too. The
    // reason below has meaning while this is empty; its default, `reading`, does not claim that
    // there is no lap.
    std::optional<std::uint32_t> ready_revision;
    NoReferenceLine reason = NoReferenceLine::reading;
};

struct ReferenceLineData {
    ReferenceLineState state;
    // Independent of the state above: a line can be ready and still not be shown.
    bool visible = false;
    std::optional<DistanceUnits> units;
};

}  // namespace zv::readout
