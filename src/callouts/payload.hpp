#pragma once

// What a call-out says: one record per variant, with the numbers that belong
// to it. A payload travels with its kind and may serve several kinds, so the
// kind is never read from the payload. Records that the families share with
// their own state (the gap alert, the introduction, the lap and position
// readings, the tyre readings at pit exit) are held by shared reference and
// never changed once raised; the records owned by the call-out tick are only
// named here.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "callouts/kind.hpp"
#include "readout/session_conditions.hpp"

namespace zv::callouts {

// Stored as one byte of the call-out settings: 0 English, any other Spanish.
enum class CalloutLanguage : std::uint8_t { english = 0, spanish = 1 };

constexpr CalloutLanguage callout_language_from_byte(std::uint8_t byte) {
    return byte == 0 ? CalloutLanguage::english : CalloutLanguage::spanish;
}

// Owned by the call-out tick; payloads only carry them.
struct TelemetryConfirmation;
struct LimiterObservation;

// The key a published fuel view is known by: a new key is a new view.
struct FuelViewKey {
    double value = 0.0;
    std::array<std::uint64_t, 2> counters{};

    bool operator==(const FuelViewKey&) const = default;
};

// The fuel-to-finish reading as the tick publishes it; a race-covering fuel
// status carries the one it was raised on.
struct FuelToFinishSnapshot {
    std::uint32_t laps_to_go = 0;
    double margin_laps = 0.0;
    std::uint8_t verdict = 3;  // 3 none
    std::uint64_t reading_age_ms = 0;
    std::uint64_t view_age_ms = 0;
    std::uint64_t age_count = 0;
    std::uint64_t lap_epoch = 0;
    FuelViewKey view_key{};
    double fuel_litres = 0.0;
    double litres_per_lap = 0.0;

    bool operator==(const FuelToFinishSnapshot&) const = default;
};

// The completed laps the tick holds for one session.
struct LapListRecord {
    std::uint64_t session_generation = 0;
    std::uint64_t session_counter = 0;

    bool covers(std::uint64_t generation, std::uint64_t counter) const {
        return session_generation == generation && session_counter == counter;
    }
};

// Set once the session it was handed out for has ended.
struct SessionMarker {
    std::atomic<bool> set{false};
};

// Flag that a raised reminder still applies; the trigger clears it, the
// step reads it before delivery.
using AliveToken = std::shared_ptr<std::atomic<bool>>;

// ---- Session introduction ----

// The frame an introduction was made from, as far as its delivery rules read it.
struct IntroductionSnapshot {
    std::uint8_t session_kind = 0;    // 0 practice, 1 qualifying, 2 race, 3 warmup, other race-like
    std::int32_t session_state = 0;   // the simulator's session state number
    bool started = false;
    std::uint64_t frame_stamp = 0;
    std::uint64_t session_generation = 0;
    std::uint64_t session_counter = 0;

    bool operator==(const IntroductionSnapshot&) const = default;
};

enum class IntroductionForm : std::uint8_t { conditions = 0, setup_warning = 1, follow_up = 2 };

struct IntroductionRecord {
    IntroductionSnapshot snapshot{};
    IntroductionForm form = IntroductionForm::conditions;
    // The conditions of the first call-out, and the follow-up's air
    // temperature and pit limit, in the display unit.
    std::optional<readout::SessionConditions> conditions{};
    std::optional<readout::AirAndPitLimit> follow_up{};
    std::optional<bool> setup_name_suggests_other{};  // the setup name check's result
    std::shared_ptr<const std::string> lead_in{};
    bool lead_in_used = false;
    std::uint8_t delivery_mode = 0;  // 0, 1 or 2, decided at selection
    std::uint64_t session_generation = 0;
    std::uint64_t session_counter = 0;
};

// ---- Pit service ----

// Tyre mask: 1 left front, 2 right front, 4 left rear, 8 right rear.
inline constexpr std::uint8_t kTyreLeftFront = 0x1;
inline constexpr std::uint8_t kTyreRightFront = 0x2;
inline constexpr std::uint8_t kTyreLeftRear = 0x4;
inline constexpr std::uint8_t kTyreRightRear = 0x8;

// Request flags of a pit request summary: bits 0..3 the tyre mask.
inline constexpr std::uint8_t kRequestTyreMask = 0x0f;
inline constexpr std::uint8_t kRequestFuel = 0x10;
inline constexpr std::uint8_t kRequestWindshield = 0x20;
inline constexpr std::uint8_t kRequestFastRepair = 0x40;

struct PitRequestSummary {
    std::optional<double> fuel_litres{};
    std::optional<std::string> compound{};
    std::uint8_t flags = 0;

    bool operator==(const PitRequestSummary&) const = default;
};

// The four identity values of one stop.
using PitStopId = std::array<std::uint64_t, 4>;

enum class PitRequestChange : std::uint8_t { tyres = 0, windshield = 1, fast_repair = 2, compound = 3 };

// Tyres: value is the new tyre mask; windshield and fast repair: 1 requested,
// 0 not; compound: value is the compound's index, `compound` its display
// name and `compound_id` the simulator's own name of it.
struct PitServiceRequest {
    PitRequestChange change = PitRequestChange::tyres;
    std::uint8_t value = 0;
    std::string compound{};
    std::string compound_id{};
    std::uint64_t generation = 0;  // of the request slot
    std::uint64_t version = 0;

    bool operator==(const PitServiceRequest&) const = default;
};

struct PitEntryRecap {
    PitRequestSummary requested{};
    std::uint64_t entry_sequence = 0;
    std::uint64_t occurrence = 0;
};

struct PitExitRecap {
    PitRequestSummary requested{};
    PitStopId exit_id{};
};

// Tread read during the stop, tyres in the order left front, right front,
// left rear, right rear.
struct PitTyreReport {
    std::array<std::uint8_t, 4> percent{};
    // Three per tyre, outer to inner; the middle one is the centre of the tread.
    std::array<float, 12> tread{};

    bool operator==(const PitTyreReport&) const = default;
};

enum class TyreReadingMode : std::uint8_t { front_pair = 0, rear_pair = 1, lowest = 2 };

struct TyresPitExitRecord {
    PitTyreReport report{};
    std::uint8_t mode = 2;  // TyreReadingMode; any value above 1 is the lowest reading
    std::uint64_t report_number = 0;
    PitStopId exit_id{};
    std::optional<PitTyreReport> reference{};
};

struct TyresPitExit {
    std::shared_ptr<const TyresPitExitRecord> record{};
};

struct PitServiceStatus {
    std::uint64_t occurrence = 0;
    std::uint16_t status = 0;  // the simulator's pit service status code
};

struct PitPositionRepeat {
    std::uint64_t occurrence = 0;  // of the announced first warning
    std::uint64_t repeat = 0;
    std::uint16_t status = 0;
};

// The live subject a limiter observation is about: an observation is usable
// only while the subject is still at the generation it was taken at.
struct LimiterSubject {
    std::atomic<std::uint64_t> generation{0};
};

struct PitExitEvent {
    std::uint64_t visit = 0;
    std::uint64_t exit = 0;
    std::uint64_t since_exit_ms = 0;

    bool operator==(const PitExitEvent&) const = default;
};

// What the tick observes of the pit limiter on one frame.
struct LimiterObservation {
    std::array<std::uint8_t, 40> identity{};  // the simulator's session identity
    std::optional<std::uint64_t> visit{};     // the pit lane visit
    std::uint64_t time_in_lane_ms = 0;
    std::optional<PitExitEvent> exit{};
    std::shared_ptr<const LimiterSubject> subject{};
    std::uint64_t subject_generation = 0;
    std::uint64_t sequence = 0;
    double time_s = 0.0;  // session time
    std::uint64_t age_ms = 0;
    bool engaged = false;
    bool in_lane = false;

    // Its subject is still at the generation it was taken at.
    bool current() const { return subject && subject->generation.load() == subject_generation; }
};

enum class LimiterReminderState : std::uint8_t { off_in_lane = 0, switched_off = 1, on_after_exit = 2 };

struct PitLimiter {
    std::uint8_t state = 0;  // LimiterReminderState; other values read as still on
    std::uint8_t phase = 0;  // 0 in the lane, 1 after exit
    std::uint64_t reminder = 0;
    std::uint64_t reference_ms = 0;
    std::uint64_t deadline_ms = 0;
    std::uint64_t lap_epoch = 0;
    std::shared_ptr<const LimiterObservation> observation{};
    AliveToken alive{};
};

struct PitSpeeding {
    std::uint64_t episode = 0;
};

// ---- Flags and race control ----

struct FlagSignal {
    std::uint64_t counter = 0;
    std::uint8_t signal = 0;  // 0 crossed flags, 1 ten to go, 2 five to go
};
struct FlagDebris {};
struct FlagFurled {
    std::uint64_t episode = 0;
};
struct FlagFurledCleared {
    std::uint64_t episode = 0;
};
struct FlagBlack {};
struct FlagMeatball {};
struct FlagDisqualified {};
struct FlagRed {};
struct FlagYellow {
    std::optional<std::uint64_t> episode{};  // the open caution episode
    bool full_course = false;
    bool waving = false;

    bool operator==(const FlagYellow&) const = default;
};
struct FlagGreen {
    std::uint64_t episode = 0;
    bool full_course = false;  // green after a full-course caution
};
struct FlagBlue {};
struct FlagWhite {};
struct FlagCheckered {};
struct LastLap {};

struct StartReady {
    std::uint64_t counter = 0;
};
struct StartGo {
    std::uint64_t counter = 0;
};
struct GreenHeld {
    std::uint64_t counter = 0;
};
struct OneLapToGreen {
    std::uint64_t counter = 0;
};

// ---- Session, incidents and fuel ----

struct TelemetryReceived {
    std::shared_ptr<TelemetryConfirmation> confirmation{};
    // The language of the request that asked for the confirmation.
    CalloutLanguage language = CalloutLanguage::english;
};

struct Introduction {
    std::shared_ptr<const IntroductionRecord> record{};
};

struct PersonalIncidents {
    std::uint64_t episode = 0;
    std::uint32_t increment = 0;
    std::uint32_t total = 0;
};

struct MinutesRemaining {
    std::uint8_t minutes = 0;
};
struct LapsRemaining {
    std::uint8_t laps = 0;
};
struct QualiLastChance {};

struct FuelLaps {
    std::optional<std::uint64_t> fuel_key{};
    double laps_left = 0.0;
    std::uint8_t whole_laps = 0;  // the band: 1, 2 or 3 laps
};

struct FuelCoversRace {
    std::uint64_t candidate = 0;
    std::shared_ptr<const FuelToFinishSnapshot> snapshot{};
};

struct FuelMargin {
    double litres = 0.0;  // positive = spare
};

struct PitWindowOpen {};
struct BoxThisLap {};

// ---- Driving and coaching ----

// Side code 0 none, 1 left, 2 right, 3 both, 4 two left, 5 two right; 6 when
// there is no reading.
struct SpotterReading {
    std::uint64_t identity = 0;
    std::uint8_t side = 6;
    std::array<std::uint8_t, 7> detail{};

    bool operator==(const SpotterReading&) const = default;
};

struct Spotter {
    SpotterReading reading{};
};

struct NamedPlace {
    std::string id{};
    std::string name{};  // the display name, which is the spoken text
    std::uint32_t presence = 0;

    bool operator==(const NamedPlace&) const = default;
};

struct CornerName {
    NamedPlace place{};
};

struct PaceDrop {
    bool average_present = false;
    double average_s = 0.0;  // the moving average, the pace estimate
    double loss_s = 0.0;
    double baseline_s = 0.0;  // the reference pace
    std::uint8_t laps = 0;
};

struct PaceConsistency {
    bool sigma_present = false;
    double sigma_s = 0.0;
    bool steadier = false;
};

struct PaceDegradation {
    double slope_s_per_lap = 0.0;
    std::uint32_t laps = 0;
    bool accelerating = false;
};

struct PaceOnTarget {
    double vs_target_s = 0.0;
};

struct BrakeZoneVerdict {
    std::optional<std::string> name{};
    std::uint32_t zone = 0;
    double offset_m = 0.0;  // positive = braked late

    bool operator==(const BrakeZoneVerdict&) const = default;
};

struct BrakeVerdict {
    BrakeZoneVerdict zone{};
    std::optional<BrakeZoneVerdict> best{};
};

struct ReferenceChanged {};

// ---- Lap times and positions ----

// The lap record as the completed-lap reading carries it.
struct CompletedLapRecord {
    std::uint64_t session_generation = 0;
    std::uint64_t session_counter = 0;
    std::uint32_t lap_number = 0;
    std::uint32_t lap_time_ms = 0;
    bool personal_best = false;
    std::uint8_t session_type = 0;
    bool valid = false;

    bool operator==(const CompletedLapRecord&) const = default;
};

// Whether a reported lap may still be spoken, and until when.
struct LapSpeakingPermit {
    std::atomic<bool> active{true};
    std::atomic<std::uint64_t> end_ms{0};
};

struct LapTimeReportRecord {
    CompletedLapRecord lap{};
    CalloutKind kind = CalloutKind::LAP_TIME;  // LAP_PB for a personal best
    std::uint64_t window_start_ms = 0;
    std::uint64_t window_limit_ms = 0;
    std::shared_ptr<LapSpeakingPermit> permit{};
    std::shared_ptr<const LapListRecord> lap_list{};
    std::shared_ptr<const SessionMarker> session_marker{};
};

struct LapTimeReport {
    std::shared_ptr<const LapTimeReportRecord> record{};
};

struct LapTime {
    bool delta_present = false;
    double delta_s = 0.0;  // positive = slower
    std::uint32_t lap_time_ms = 0;
};

struct LapPersonalBest {
    bool gain_present = false;
    double gain_s = 0.0;  // positive = faster
    std::uint32_t lap_time_ms = 0;
};

// The driver's class position as the tick reads it.
struct PositionReading {
    std::uint64_t session_generation = 0;
    std::uint64_t session_counter = 0;
    std::uint64_t sample_counter = 0;
    double session_time = 0.0;
    std::uint64_t stamp_us = 0;
    std::uint32_t class_position = 0;
    std::uint32_t completed_laps = 0;
    bool excluded = false;
    bool excluded_second = false;

    bool operator==(const PositionReading&) const = default;
};

struct PositionChange {
    std::shared_ptr<const PositionReading> previous{};
    std::shared_ptr<const PositionReading> current{};
    std::uint64_t id = 0;
    std::uint64_t valid_from_ms = 0;
    std::uint64_t valid_until_ms = 0;
};

// ---- Class gaps ----

enum class GapSide : std::uint8_t { ahead = 1, behind = 2 };

struct ClassGapReading {
    GapSide side = GapSide::ahead;
    double gap_s = 0.0;
    std::uint16_t bin = 0;  // 0..399, the lap in 400 equal parts
    double lead_time_s = 0.0;
    double trail_time_s = 0.0;
    double sample_time_s = 0.0;
    double current_time_s = 0.0;
    std::uint32_t lap_number = 0;
    std::uint64_t neighbour = 0;
    std::array<std::uint64_t, 2> view_counters{};
    bool stale = false;

    bool operator==(const ClassGapReading&) const = default;
};

struct ClassGapView {
    std::uint64_t session_generation = 0;
    std::uint64_t session_counter = 0;
    std::uint64_t session_key = 0;
    std::optional<ClassGapReading> ahead{};
    std::optional<ClassGapReading> behind{};
    double laps_remaining = 0.0;
    std::uint64_t start_ms = 0;
    std::uint64_t deadline_ms = 0;
    std::uint64_t expiry_ms = 0;

    bool operator==(const ClassGapView&) const = default;
};

enum class GapAlertFamily : std::uint8_t { update = 0, threshold = 1, trend = 2 };

struct GapThresholdDetail {
    double alert_distance_s = 0.0;
    double reference_time_s = 0.0;
    std::array<std::uint64_t, 2> view_counters{};
    bool flag = false;
    std::uint64_t capture_start_ms = 0;

    bool operator==(const GapThresholdDetail&) const = default;
};

enum class GapTrendKind : std::uint8_t { growing = 0, closing = 1 };

struct GapTrendVerdict {
    GapTrendKind kind = GapTrendKind::growing;
    double laps_to_catch = 0.0;  // closing only
    double rate_s_per_lap = 0.0;

    bool operator==(const GapTrendVerdict&) const = default;
};

// Sides an alert watches, as a mask of GapSide values.
inline constexpr std::uint8_t kWatchAhead = 1;
inline constexpr std::uint8_t kWatchBehind = 2;

struct GapAlertEvent {
    ClassGapView snapshot{};
    GapAlertFamily family = GapAlertFamily::update;
    std::uint8_t watched = kWatchAhead | kWatchBehind;
    std::optional<GapThresholdDetail> threshold{};
    std::optional<GapTrendVerdict> trend{};
    std::uint64_t event_ms = 0;
};

struct ClassGaps {
    std::shared_ptr<const GapAlertEvent> alert{};
    std::uint64_t alert_id = 0;
};

// ---- Opponents in the pits ----

struct OpponentPitCar {
    std::array<std::uint8_t, 32> identity{};
    std::uint32_t car_index = 0;
    std::uint32_t class_position = 0;

    bool operator==(const OpponentPitCar&) const = default;
};

enum class OpponentPitWho : std::uint8_t { leader = 0, nearby = 1, group = 2 };

struct OpponentPit {
    std::vector<OpponentPitCar> cars{};
    std::uint64_t call_id = 0;
    std::uint8_t who = 0;  // OpponentPitWho; other values read as a group

    bool operator==(const OpponentPit&) const = default;
};

// ---- Practice programme ----

// The kind of a stint's objective.
enum class ProgrammeFocus : std::uint8_t {
    qualifying = 0,
    laps = 1,
    fast_lap = 2,
    consistency = 3,
    long_run = 4,
    pace = 5,
    fuel = 6,
    degradation = 7,
    braking = 8,
    no_incidents = 9,
    notes = 10,
};

// What an objective's number measures.
enum class ObjectiveValueKind : std::uint8_t {
    laps = 0,
    lap_time = 1,
    seconds = 2,
    litres_per_lap = 3,
    seconds_per_lap = 4,
    metres = 5,
    none = 6,
};

struct ObjectiveTarget {
    std::uint8_t form = 0;  // 0 single value, 1 range, 2 no measured target
    double upper = 0.0;     // a range's upper bound
    double value = 0.0;
    std::uint8_t comparison = 0;  // 0 under, 1 at least, other exact or range
    std::uint8_t value_kind = 0;  // ObjectiveValueKind
    std::uint8_t focus = 0;       // ProgrammeFocus

    bool operator==(const ObjectiveTarget&) const = default;
};

struct ProgramStageStart {
    std::uint8_t stint = 0;
    std::uint8_t attempt = 0;
    std::uint8_t focus = 0;
    ObjectiveTarget target{};
};

struct ProgramObjectiveMet {
    bool detail_present = false;
    double value = 0.0;
    std::uint8_t value_kind = 0;
    std::uint8_t focus = 0;
};

struct ProgramStageComplete {
    std::uint8_t result = 0;   // 2 the programme is complete, else a stint result
    std::uint8_t verdict = 0;  // 0 complete, 1 half done, other missed
    bool advancing = false;
    std::uint8_t perfect = 0;
    std::uint8_t total = 0;
    std::optional<ObjectiveTarget> next{};
};

// Reason 1 off track, 2 caution, 3 incident, 4 contact, any other pit.
struct ProgramRunBroken {
    std::uint32_t laps = 0;
    std::uint32_t required = 0;
    std::uint8_t reason = 0;
};

struct ProgramProgress {
    std::uint32_t done = 0;
    std::uint32_t required = 0;
};

// ---- The payload ----

using CalloutPayload =
    std::variant<TelemetryReceived, Introduction, Spotter, CornerName, StartReady, StartGo, GreenHeld, OneLapToGreen,
                 PersonalIncidents, PitServiceRequest, PitExitRecap, PitEntryRecap, PitPositionRepeat,
                 PitServiceStatus, FlagSignal, FlagDebris, FlagFurled, FlagFurledCleared, FlagBlack, FlagMeatball,
                 FlagDisqualified, FlagRed, FlagYellow, FlagGreen, FlagBlue, FlagWhite, FlagCheckered, LastLap,
                 PitLimiter, PitSpeeding, MinutesRemaining, LapsRemaining, QualiLastChance, LapTimeReport,
                 PositionChange, LapTime, LapPersonalBest, FuelLaps, OpponentPit, FuelCoversRace, FuelMargin,
                 PitWindowOpen, BoxThisLap, ClassGaps, TyresPitExit, PaceDrop, PaceConsistency, PaceDegradation,
                 PaceOnTarget, BrakeVerdict, ReferenceChanged, ProgramStageStart, ProgramObjectiveMet,
                 ProgramStageComplete, ProgramRunBroken, ProgramProgress>;

inline constexpr std::size_t kCalloutPayloadVariants = 56;
static_assert(std::variant_size_v<CalloutPayload> == kCalloutPayloadVariants);

// The tag of a payload: its variant's position in the order above.
inline std::size_t callout_payload_tag(const CalloutPayload& payload) { return payload.index(); }

}  // namespace zv::callouts
