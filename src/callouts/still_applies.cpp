/*
 * Decides whether a call-out's statement is still true on the current tick and, where only its
 * figures moved, builds the payload again with the new ones. The entry point first rejects track
 * flags in the pit lane, then settles the driver's own flags, and sends the rest to a branch
 * chosen by payload type. Small helpers compare what the payload was raised on with the tick's
 * readings. No state is kept between calls. Missing readings usually end a call-out, but a few
 * clock and lap checks treat them as no objection.
 */
#include "callouts/still_applies.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "callouts/driving_triggers.hpp"
#include "callouts/gap_alerts.hpp"
#include "callouts/introduction.hpp"
#include "callouts/opponent_pits.hpp"
#include "callouts/pit_lane_triggers.hpp"
#include "callouts/scheduler.hpp"
#include "core/overloaded.hpp"

namespace zv::callouts {

namespace {

constexpr std::uint8_t kOnTrack = 0;
constexpr std::uint8_t kPitLane = 1;
constexpr std::uint8_t kPractice = 0;
constexpr std::uint8_t kRace = 2;
// Any one of these four bits means a yellow or caution is out, so green_applies refuses the green
// while one of them is set.
constexpr std::uint32_t kCautionBits =
    session_flag::yellow | session_flag::yellow_waving | session_flag::caution | session_flag::caution_waving;
// Two readings of a figure count as the same within one rounding step.
constexpr double kSameFigure = std::numeric_limits<double>::epsilon();

template <typename... T>
bool is_one_of(const CalloutPayload& p) {
    return (std::holds_alternative<T>(p) || ...);
}

StillAppliesVerdict when(bool holds) { return {holds ? StillApplies::holds : StillApplies::gone, std::nullopt}; }

StillAppliesVerdict updated_to(CalloutPayload next) { return {StillApplies::updated, std::move(next)}; }

bool finite_figure(const std::optional<double>& v) { return v && std::isfinite(*v); }

// The introduction's frame still carries the record: the observation of the
// same session, its token alive, and the record's items still plausible.
bool introduction_current(const IntroductionRecord* record, const IntroductionInputs& in) {
    // The liveness token is read through a pointer that may be null, so the pointer is tested
    // before the load. A missing record, frame or token counts as no longer current.
    if (record == nullptr || !in.observation || !in.alive || !in.alive->load()) return false;
    const ConditionsObservation& frame = *in.observation;
    if (record->session_generation != frame.snapshot.session_generation ||
        record->session_counter != frame.snapshot.session_counter) {
        return false;
    }
    // Each form has its own evidence. Conditions are compared with the frame, a follow-up needs
    // only to exist, and a setup warning holds while its flag is known and true; a value outside
    // the three forms falls through to false.
    switch (record->form) {
        case IntroductionForm::conditions:
            return record->conditions && conditions_match_frame(*record->conditions, frame.conditions);
        case IntroductionForm::follow_up: return record->follow_up.has_value();
        case IntroductionForm::setup_warning: return record->setup_name_suggests_other.value_or(false);
    }
    return false;
}

// The driver's own flag the payload names, from the tick's flag block.
std::optional<bool> driver_flag(const CalloutPayload& p, const DriverFlags& f) {
    // An empty result means the payload is not one of these seven flags, which tells still_applies
    // to go on to its own branches. Yellow and green are left out because they need more than one
    // flag to decide.
    return std::visit(core::Overloaded{
                          [&](const FlagBlack&) -> std::optional<bool> { return f.black; },
                          [&](const FlagMeatball&) -> std::optional<bool> { return f.meatball; },
                          [&](const FlagDisqualified&) -> std::optional<bool> { return f.disqualified; },
                          [&](const FlagRed&) -> std::optional<bool> { return f.red; },
                          [&](const FlagBlue&) -> std::optional<bool> { return f.blue; },
                          [&](const FlagWhite&) -> std::optional<bool> { return f.white; },
                          [&](const FlagCheckered&) -> std::optional<bool> { return f.checkered; },
                          [](const auto&) -> std::optional<bool> { return std::nullopt; },
                      },
                      p);
}

StillAppliesVerdict yellow_applies(const FlagYellow& p, const std::optional<DriverFlags>& flags) {
    if (!flags || !(flags->yellow || flags->caution)) return when(false);
    // A full-course caution outranks a local yellow when both are set, so waving is taken from the
    // caution's own flag. Example: a still local yellow (full_course false, waving false) meets
    // caution and caution_waving, and comes back as true, true under the same episode.
    const bool waving = flags->caution ? flags->caution_waving : flags->yellow_waving;
    if (p.full_course == flags->caution && p.waving == waving) return when(true);
    return updated_to(FlagYellow{p.episode, flags->caution, waving});
}

StillAppliesVerdict green_applies(const FlagGreen& p, const CautionBlock& caution, std::uint8_t session_type) {
    if (!caution.present || (caution.flags & kCautionBits) != 0) return when(false);
    // With no caution bit left, a local green is true as it stands; a full-course green also needs
    // the green bit itself and a race session.
    return when(!p.full_course || ((caution.flags & session_flag::green) != 0 && session_type == kRace));
}

StillAppliesVerdict laps_remaining_applies(const LapsRemaining& p, const std::optional<std::uint32_t>& laps) {
    // The count may only go down. A payload of 5 laps becomes 3 when 3 remain, but is gone at 1 or
    // 0, and also at 6. An unknown count leaves it standing. The narrowing cast keeps the value
    // because it is below the payload's own count.
    if (!laps || *laps == p.laps) return when(true);
    if (*laps < p.laps && *laps >= 2) return updated_to(LapsRemaining{static_cast<std::uint8_t>(*laps)});
    return when(false);
}

bool quali_chance_applies(const TriggerContext& c) {
    const std::optional<double>& remaining = c.session.time_remaining_s;
    const std::optional<double>& estimate = c.lap_time_estimate_s;
    if (!remaining || !estimate) return true;
    const std::optional<double>& distance = c.session.lap_distance;
    // Whole laps in the distance are dropped, so 7.25 gives 0.25; an absent or non-finite distance
    // counts as the start of a lap, which gives the longest limit.
    const double fraction = finite_figure(distance) ? *distance - std::floor(*distance) : 0.0;
    // The call holds while the time left is shorter than the rest of this lap plus one whole lap.
    // With an estimate of 90 s and a quarter of the lap done that is 67.5 + 90 = 157.5 s, so 150 s
    // left holds and 160 s does not.
    return *remaining < (1.0 - fraction) * *estimate + *estimate;
}

StillAppliesVerdict fuel_laps_applies(const FuelLaps& p, const TriggerContext& c) {
    const SessionFuelInputs& in = c.session;
    if (c.track_location == kPitLane || p.fuel_key != in.fuel_key) return when(false);
    // With no further stop only the last lap is worth a word.
    if (p.whole_laps > 1 && in.fuel_plan_phase == 2) return when(false);
    if (!finite_figure(in.fuel_laps)) return when(false);
    const double left = *in.fuel_laps;
    // Each band includes its upper edge: 2.0 laps is band 2, 2.1 is band 3, and anything above 3
    // has none. The figure may move inside its band: a call for 2 laps raised at 1.8 is refreshed
    // at 1.5, but gone at 0.9, because that is band 1 and another sentence.
    const std::uint8_t band = left <= 1.0 ? 1 : left <= 2.0 ? 2 : left <= 3.0 ? 3 : 0;
    if (band == 0 || band != p.whole_laps) return when(false);
    if (std::fabs(left - p.laps_left) > kSameFigure) return updated_to(FuelLaps{p.fuel_key, left, p.whole_laps});
    return when(true);
}

// The block may carry a race-covering verdict: no further stop, 2 to 10 laps
// to go, a margin of a lap or more.
bool fuel_block_usable(const SessionFuelInputs& in) {
    const std::optional<FuelToFinishSnapshot>& b = in.fuel_to_finish;
    return b && in.fuel_plan_phase == 2 && b->laps_to_go >= 2 && b->laps_to_go <= 10 && b->margin_laps >= 1.0;
}

// A block that is not usable is taken with no verdict, which never supports
// the call-out; a usable one must be the view the call-out was raised on.
bool fuel_covers_applies(const FuelCoversRace& p, const TriggerContext& c) {
    if (c.track_location != kOnTrack || p.snapshot == nullptr || !fuel_block_usable(c.session)) return false;
    const FuelToFinishSnapshot& b = *c.session.fuel_to_finish;
    return b.verdict != 3 && b.view_key == p.snapshot->view_key;
}

StillAppliesVerdict margin_applies(const FuelMargin& p, const std::optional<double>& margin) {
    if (!finite_figure(margin)) return when(false);
    // A change of sign is also just an update: 1.2 litres raised and -0.5 now gives a new payload,
    // and the rendered text turns from spare to short.
    if (std::fabs(*margin - p.litres) > kSameFigure) return updated_to(FuelMargin{*margin});
    return when(true);
}

StillAppliesVerdict opponent_pit_applies(const OpponentPit& p, const std::optional<OpponentPitView>& view) {
    if (!view) return when(false);
    RecentPitCall call;
    call.call_id = p.call_id;
    call.purpose = p.who <= static_cast<std::uint8_t>(OpponentPitWho::nearby) ? static_cast<OpponentPitWho>(p.who)
                                                                               : OpponentPitWho::group;
    for (const OpponentPitCar& car : p.cars) call.cars.push_back({car.identity, car.car_index, 0});
    std::optional<OpponentPit> refreshed = refresh_opponent_pit_call(call, *view);
    if (!refreshed) return when(false);
    // The refresh works from the mapped purpose, so the payload's own number is put back before
    // the comparison; otherwise a mapped value could differ from it and look like a change.
    refreshed->who = p.who;
    if (*refreshed == p) return when(true);
    return updated_to(std::move(*refreshed));
}

// Each side the alert watches read again from the tick's view.
StillAppliesVerdict class_gaps_applies(const ClassGaps& p, const std::optional<ClassGapView>& view) {
    if (!view || p.alert == nullptr) return when(false);
    // The work is done on a copy, because the alert is reached through a pointer and the held
    // payload must keep the readings it was raised with.
    auto event = std::make_shared<GapAlertEvent>(*p.alert);
    for (const GapSide side : {GapSide::ahead, GapSide::behind}) {
        if ((event->watched & static_cast<std::uint8_t>(side)) == 0) continue;
        std::optional<ClassGapReading>& slot = side == GapSide::ahead ? event->snapshot.ahead : event->snapshot.behind;
        if (!slot) continue;
        const ClassGapReading* now = class_gap_side_reading(*view, side);
        // One watched side whose reading is missing or has another identity ends the whole alert,
        // even if the other side still matches.
        if (now == nullptr || !same_gap_reading_identity(*slot, *now)) return when(false);
        const std::uint32_t lap = slot->lap_number;
        slot = *now;
        slot->lap_number = lap;
    }
    // The answer is an update even when the gaps are unchanged, as the old and new values are not
    // compared; each refreshed slot keeps the lap number of the raise.
    return updated_to(ClassGaps{std::move(event), p.alert_id});
}

bool same_limiter_reading(const PitLimiter& p, const std::optional<LimiterObservation>& seen) {
    if (!seen || p.observation == nullptr) return false;
    const LimiterObservation& held = *p.observation;
    return seen->current() && seen->identity == held.identity && seen->subject == held.subject &&
           seen->subject_generation == held.subject_generation;
}

bool request_listed(const PitServiceRequest& p, const std::vector<PitServiceRequestRow>& rows) {
    return std::ranges::any_of(rows, [&](const PitServiceRequestRow& row) { return row.request == p; });
}

bool lap_report_current(const LapTimeReport& p, const LapTimeInputs& laps) {
    // The permit can be withdrawn while the record lives on, so it is loaded afresh each time.
    // After that the report lasts until a different completed lap takes its place.
    if (p.record == nullptr || p.record->permit == nullptr || !p.record->permit->active.load()) return false;
    return laps.completed_lap && laps.completed_lap->record && *laps.completed_lap->record == p.record->lap;
}

bool position_current(const PositionChange& p, const std::optional<PositionObservation>& seen) {
    return p.current != nullptr && seen && seen->reading == *p.current;
}

// Phases 1 and 2 are those in which the programme says nothing.
bool programme_live(const ProgrammeInputs& programme) {
    return !programme.run || (programme.run->phase != 1 && programme.run->phase != 2);
}

}  // namespace

bool said_once(const CalloutPayload& payload) { return is_one_of<LapTime, LapPersonalBest>(payload); }

StillAppliesVerdict still_applies(const CalloutPayload& p, const TriggerContext& c) {
    // Flags shown on track say nothing to a car in the pit lane.
    if (c.track_location == kPitLane && is_one_of<FlagYellow, FlagGreen, FlagBlue>(p)) return when(false);
    const FlagInputs& flags = c.flag_pit.flags;
    const PitLaneInputs& pit = c.flag_pit.pit;
    const SessionFuelInputs& session = c.session;
    // Missing driver flags are replaced by defaults just to learn whether the payload is a driver
    // flag; the second test then makes it gone, because an absent block proves nothing.
    if (const auto q = driver_flag(p, flags.driver.value_or(DriverFlags{}))) return when(flags.driver && *q);
    // The last branch accepts any type not named above it, so a new payload type compiles without
    // a check of its own and simply holds until one is added.
    return std::visit(
        core::Overloaded{
            [&](const TelemetryReceived& q) {
                return when(q.confirmation != nullptr && q.confirmation->session == c.identity);
            },
            [&](const Introduction& q) { return when(introduction_current(q.record.get(), session.introduction)); },
            [&](const CornerName& q) {
                return when(c.track_location == kOnTrack && c.session_type == kPractice && c.identity.sim == 0 &&
                            named_place_holds(q, c));
            },
            [&](const Spotter& q) { return when(spotter_reading_holds(q, c)); },
            [&](const StartReady&) { return when(flags.start.present && c.session_type == kRace); },
            [&](const StartGo&) { return when(flags.start.present && c.session_type == kRace); },
            [&](const GreenHeld&) { return when(flags.start.present && c.session_type == kRace); },
            [&](const OneLapToGreen&) { return when(flags.start.present && c.session_type == kRace); },
            [&](const PersonalIncidents& q) { return when(session.incidents && session.incidents->count == q.total); },
            [&](const PitServiceRequest& q) { return when(request_listed(q, pit.requests)); },
            [&](const PitExitRecap& q) {
                return when(c.track_location == kOnTrack && pit.exit && pit.exit->exit_id == q.exit_id &&
                            pit.exit->requested == q.requested);
            },
            [&](const PitEntryRecap& q) {
                return when(c.track_location == kPitLane && pit.entry && pit.entry->entry_sequence == q.entry_sequence &&
                            pit.entry->requested == q.requested);
            },
            [&](const PitPositionRepeat& q) {
                return when(c.track_location == kPitLane && pit.status.box_state == kBoxStopped &&
                            pit.status.status == q.status);
            },
            [&](const PitServiceStatus& q) {
                return when(c.track_location == kPitLane && pit.status.box_state != kBoxAbsent &&
                            pit.status.status == q.status);
            },
            [&](const FlagSignal& q) {
                // The position in this array is the signal number, in the order flag_signal_text
                // uses: 1 is ten to go. The size test comes before the index, so a number of 3 or
                // more is gone rather than read past the end.
                static constexpr std::array<std::uint32_t, 3> bits{session_flag::crossed, session_flag::ten_to_go,
                                                                   session_flag::five_to_go};
                return when(c.identity.sim == 0 && c.session_type == kRace && flags.signals.present &&
                            q.signal < bits.size() && (flags.signals.flags & bits[q.signal]) != 0);
            },
            [&](const FlagDebris&) { return when(flags.debris.furled && flags.debris.debris); },
            [&](const FlagFurled&) { return when(flags.debris.furled.value_or(false)); },
            [&](const FlagFurledCleared&) { return when(flags.debris.furled && !*flags.debris.furled); },
            [&](const FlagYellow& q) { return yellow_applies(q, flags.driver); },
            [&](const FlagGreen& q) { return green_applies(q, flags.caution, c.session_type); },
            [&](const PitLimiter& q) { return when(same_limiter_reading(q, pit.limiter)); },
            [&](const PitSpeeding&) {
                return when(c.track_location == kPitLane && pit.speeding && speeding_reading_plausible(*pit.speeding));
            },
            [&](const MinutesRemaining& q) {
                // There are ten seconds of slack: a five-minute call holds at 310 s or less, and
                // an unknown time does not end it.
                return when(!session.time_remaining_s || *session.time_remaining_s <= q.minutes * 60.0 + 10.0);
            },
            [&](const LapsRemaining& q) { return laps_remaining_applies(q, session.laps_remaining); },
            [&](const QualiLastChance&) { return when(quali_chance_applies(c)); },
            [&](const LapTimeReport& q) { return when(lap_report_current(q, c.laps)); },
            [&](const PositionChange& q) { return when(position_current(q, c.class_race.position)); },
            [&](const LapTime&) { return when(false); },
            [&](const LapPersonalBest&) { return when(false); },
            [&](const FuelLaps& q) { return fuel_laps_applies(q, c); },
            [&](const OpponentPit& q) { return opponent_pit_applies(q, c.class_race.opponent_pits); },
            [&](const FuelCoversRace& q) { return when(fuel_covers_applies(q, c)); },
            [&](const FuelMargin& q) { return margin_applies(q, session.fuel_margin_litres); },
            [&](const PitWindowOpen&) { return when(session.pit_window_open); },
            [&](const BoxThisLap&) { return when(session.box_this_lap); },
            [&](const ClassGaps& q) { return class_gaps_applies(q, c.class_race.class_gaps); },
            [&](const TyresPitExit& q) {
                return when(c.track_location == kOnTrack && q.record != nullptr && pit.exit &&
                            pit.exit->exit_id == q.record->exit_id && pit.exit->tyres == q.record->report);
            },
            [&](const ProgramStageStart&) { return when(programme_live(c.programme)); },
            [&](const ProgramObjectiveMet&) { return when(programme_live(c.programme)); },
            [&](const ProgramStageComplete&) { return when(programme_live(c.programme)); },
            [&](const ProgramRunBroken&) { return when(programme_live(c.programme)); },
            [&](const ProgramProgress&) { return when(programme_live(c.programme)); },
            [](const auto&) { return when(true); },
        },
        p);
}

}  // namespace zv::callouts
