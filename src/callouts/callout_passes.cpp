/*
 * Answers the scheduler's questions about a call-out by asking the trigger family that owns its
 * payload, and books into that family what became of the call-out. The shared state is
 * scheduler.triggers: the prechecks, deadline caps and validity tests read it, and the bookings
 * for delivery, finished speech and departure write it, so a booking changes what later tests
 * answer. Two of the question-like members write too: a refusal in the precheck and a fuel
 * deadline in the cap both alter family state. Payload types without a rule of their own pass the
 * tests and keep their deadline. The last members hand their work to free functions.
 */
#include "callouts/callout_passes.hpp"

#include <algorithm>

#include "callouts/calm.hpp"
#include "callouts/dispatch.hpp"
#include "callouts/family_slot.hpp"
#include "callouts/flag_triggers.hpp"
#include "callouts/gap_alerts.hpp"
#include "callouts/introduction.hpp"
#include "callouts/lap_time_speech.hpp"
#include "callouts/live_views.hpp"
#include "callouts/opponent_pits.hpp"
#include "callouts/pit_exit.hpp"
#include "callouts/pit_lane_triggers.hpp"
#include "callouts/pit_status.hpp"
#include "callouts/session_fuel_triggers.hpp"
#include "callouts/session_reset.hpp"
#include "callouts/still_applies.hpp"
#include "callouts/texts.hpp"

namespace zv::callouts {

namespace {

// A family's test of a payload it owns; true for every other payload.
template <typename P, typename Test>
bool owned_holds(const CalloutPayload& payload, Test test) {
    // A payload of another type answers true without running the test, so callers can chain
    // several of these with && and only the one matching the payload decides.
    const auto* p = std::get_if<P>(&payload);
    return p == nullptr || test(*p);
}

// The memory a family keeps in its `state` member, when it is in its slot.
template <typename Family, typename Triggers>
auto* memory_of(Triggers& triggers, TriggerFamilyId id) {
    // The pointer keeps the constness of the triggers passed in, so the const members get
    // read-only memory. The family is tested before its member's address is taken; callers must
    // expect null when the slot does not hold this family.
    auto* family = family_slot<Family>(triggers, id);
    return family ? &family->state : nullptr;
}
template <typename Triggers>
auto* gap_state(Triggers& triggers) {
    return memory_of<GapAlertTriggers>(triggers, TriggerFamilyId::gap_alerts);
}
template <typename Triggers>
auto* opponent_state(Triggers& triggers) {
    return memory_of<OpponentPitTriggers>(triggers, TriggerFamilyId::opponent_pits);
}

// 14 characters a second, rounded up, at least one second.
std::uint64_t speaking_time_ms(std::string_view text) {
    // Adding 13 before dividing by 14 rounds up: 30 characters give 30,013 / 14 = 2,143 ms, where
    // plain division would give 2,142. Texts of 14 characters or fewer take the one-second floor.
    // The size counts bytes, so a character stored in several bytes counts more than once.
    return std::max<std::uint64_t>(1'000, (mul_ms(text.size(), 1'000) + 13) / 14);
}

}  // namespace

// Tells whether the tyre text can be spoken to its end before the pit exit watch runs out. It
// estimates from the length of the rendered text in the given language, so the answer can differ
// between languages. Without the family, a running watch or a record there is no window and the
// answer is false.
bool tyres_text_fits_window(const TriggerState& state, const TyresPitExit& payload, std::uint64_t now_ms,
                            CalloutLanguage language) {
    const auto* family = family_slot<PitExitFamily>(state, TriggerFamilyId::pit_exit_recap);
    if (family == nullptr || !family->watch || payload.record == nullptr) return false;
    std::uint64_t needed = speaking_time_ms(render_callout_text(payload, language));
    if (payload.record->mode == static_cast<std::uint8_t>(TyreReadingMode::front_pair)) {
        // The rear pair follows the front pair in the same window.
        auto rear = std::make_shared<TyresPitExitRecord>(*payload.record);
        // The mode is changed on the copy only; the payload's own record must keep saying front
        // pair, because it is reached through a pointer that others may hold.
        rear->mode = static_cast<std::uint8_t>(TyreReadingMode::rear_pair);
        needed = add_ms(needed, speaking_time_ms(render_callout_text(TyresPitExit{std::move(rear)}, language)));
    }
    // The end must fall strictly before the limit. With now at 10,000 and two texts of 42
    // characters, 3,000 ms each, speech ends at 16,000: a watch valid until 16,000 refuses it, one
    // until 16,001 accepts it.
    return add_ms(now_ms, needed) < family->watch->valid_until_ms;
}

// Books from entry.spoken, the payload that was actually voiced, and not from the scheduled
// call-out, whose reading may differ. The flag, pit status and pit exit helpers get every payload
// and sort out their own; the rest are picked by type here.
void SchedulerPasses::book_spoken(CalloutScheduler& scheduler, const InFlightCallout& entry, std::uint64_t now_ms) {
    TriggerState& state = scheduler.triggers;
    book_flag_spoken(state, entry.spoken);
    book_pit_status_spoken(state, entry.spoken, now_ms);
    book_pit_exit_spoken(state, entry.spoken);
    if (const auto* gaps = std::get_if<ClassGaps>(&entry.spoken)) {
        if (auto* family = family_slot<GapAlertTriggers>(state, TriggerFamilyId::gap_alerts)) {
            note_gap_alert_delivered(family->state, *gaps, now_ms);
        }
    }
    if (std::holds_alternative<Introduction>(entry.spoken)) {
        if (IntroductionState* introduction = introduction_state(state)) introduction_finished(*introduction);
    }
    // This is the one place here where the fuel call-out is booked as said; book_departure covers
    // the case where it leaves without finishing.
    if (const auto* fuel = std::get_if<FuelCoversRace>(&entry.spoken)) book_fuel_spoken(state, *fuel, now_ms);
}

// The race-covering fuel call-out books nothing here: it is marked said when
// its speech finishes, since a said call-out no longer holds and would take
// its own card away.
void SchedulerPasses::book_delivery(CalloutScheduler& scheduler, const ScheduledCallout& callout, std::uint64_t) {
    TriggerState& state = scheduler.triggers;
    const CalloutPayload& payload = callout.payload;
    if (const auto* introduction = std::get_if<Introduction>(&payload); introduction && introduction->record) {
        if (IntroductionState* intro = introduction_state(state)) {
            // The introduction's state also learns whether the scheduler is speaking this very
            // call-out at the moment of delivery, so a card without speech can be told from one
            // with it.
            introduction_delivered(*intro, *introduction->record, scheduler.speaking(callout.id));
        }
    }
    if (const auto* pit = std::get_if<OpponentPit>(&payload)) {
        if (OpponentPitState* opponents = opponent_state(state)) mark_opponent_pit_delivered(*opponents, *pit);
    }
    if (const auto* speeding = std::get_if<PitSpeeding>(&payload)) book_speeding_delivered(state, *speeding);
    if (const auto* incidents = std::get_if<PersonalIncidents>(&payload)) book_incidents_delivered(state, *incidents);
}

// Undoes or closes what a family remembers about a call-out that leaves without finishing. A
// finished one returns at once: going on would report a completed introduction as dropped and a
// spoken fuel call-out as gone.
void SchedulerPasses::book_departure(CalloutScheduler& scheduler, const ScheduledCallout& callout, Departure how) {
    if (how == Departure::finished) return;
    TriggerState& state = scheduler.triggers;
    const CalloutPayload& payload = callout.payload;
    record_pit_exit_retired(state, payload);
    if (std::holds_alternative<Introduction>(payload)) {
        if (IntroductionState* introduction = introduction_state(state)) introduction_dropped(*introduction);
    }
    if (const auto* fuel = std::get_if<FuelCoversRace>(&payload)) book_fuel_gone(state, *fuel);
    if (const auto* pit = std::get_if<OpponentPit>(&payload)) {
        // Takes back the announced mark for this opponent's stop, as the call-out left before its
        // speech finished.
        if (OpponentPitState* opponents = opponent_state(state)) clear_opponent_pit_announced(*opponents, *pit);
    }
    // A gap alert the voice never said is spent.
    if (const auto* gaps = std::get_if<ClassGaps>(&payload); gaps && how == Departure::undelivered) {
        GapAlertState* alert = gap_state(state);
        // Only the alert this payload belongs to is switched off; a newer pending alert must
        // survive the departure of an older call-out. Other kinds of departure leave the pending
        // alert active.
        if (alert != nullptr && alert->pending && gap_candidate_current(*alert, *gaps)) alert->pending->active = false;
    }
}

// Decides whether a candidate may go further. A refusal is not always a plain answer: gap, tyre
// and fuel candidates are also closed in their family's state, so calling this as a mere query
// would lose them.
bool SchedulerPasses::precheck_candidate(CalloutScheduler& scheduler, const CalloutCandidate& candidate,
                                         std::uint64_t now_ms) {
    TriggerState& state = scheduler.triggers;
    const CalloutPayload& payload = candidate.payload;
    if (const auto* gaps = std::get_if<ClassGaps>(&payload)) {
        GapAlertState* alert = gap_state(state);
        const bool holds = alert != nullptr && alert->pending && gap_candidate_current(*alert, *gaps);
        if (holds && now_ms < alert->pending->first_deadline_ms) return true;
        // Reached when the alert is still the current one but its first deadline has come; a
        // deadline of 5,000 admits at 4,999 and refuses at 5,000. A candidate that no longer
        // matches is refused without touching the pending alert, which belongs to another.
        if (holds) alert->pending->active = false;
        return false;
    }
    // Only modes numbered above rear_pair are measured against the window here. Other modes, and a
    // payload without a record, fall through to the final true.
    if (const auto* tyres = std::get_if<TyresPitExit>(&payload);
        tyres && tyres->record && tyres->record->mode > static_cast<std::uint8_t>(TyreReadingMode::rear_pair)) {
        if (tyres_text_fits_window(state, *tyres, now_ms, scheduler.language())) return true;
        record_pit_exit_retired(state, payload);
        return false;
    }
    if (const auto* fuel = std::get_if<FuelCoversRace>(&payload)) {
        const std::optional<FuelCoversRaceStatus> status = fuel_covers_race_status(state);
        // The order of the two tests matters: the status is read without a check of its own, so
        // fuel_callout_holds has to be false whenever there is no status.
        if (fuel_callout_holds(state, *fuel) && now_ms < status->expires_ms) return true;
        // A refused candidate was never scheduled, so a stand-alone call-out with just its payload
        // and kind is built to reuse the departure booking. Its other fields keep their defaults,
        // and book_departure must not come to depend on them for a refusal.
        ScheduledCallout gone;
        gone.payload = payload;
        gone.kind = candidate.kind;
        book_departure(scheduler, gone, Departure::refused);
        return false;
    }
    if (const auto* pit = std::get_if<OpponentPit>(&payload)) {
        OpponentPitState* opponents = opponent_state(state);
        return opponents != nullptr && opponent_pit_precheck(*opponents, *pit, now_ms);
    }
    return true;
}

// Returns the earliest of the given deadline and every limit the families set, so it can shorten a
// deadline but never extend it. From 20,000, limits of 15,000 and 12,000 give 12,000, while a
// single limit of 25,000 leaves 20,000.
std::uint64_t SchedulerPasses::cap_deadline(CalloutScheduler& scheduler, const CalloutCandidate& candidate,
                                            std::uint64_t deadline_ms) {
    const TriggerState& state = scheduler.triggers;
    const CalloutPayload& payload = candidate.payload;
    std::optional<std::uint64_t> cap;
    // An empty limit means the family sets none and leaves the cap as it is; the order of the
    // calls does not change the minimum.
    const auto tighten = [&](std::optional<std::uint64_t> more) {
        if (more) cap = cap ? std::min(*cap, *more) : *more;
    };
    if (std::holds_alternative<PitExitRecap>(payload) || std::holds_alternative<TyresPitExit>(payload)) {
        tighten(pit_exit_deadline(state, payload));
    }
    // Speeding and incidents are recognised by the candidate's kind, unlike the payload tests
    // around them.
    if (candidate.kind == kind::pit_speeding) tighten(speeding_deadline(state));
    if (candidate.kind == kind::personal_incidents) tighten(personal_incidents_deadline(state));
    if (std::holds_alternative<PitEntryRecap>(payload)) tighten(pit_entry_recap_deadline(state));
    if (std::holds_alternative<PitPositionRepeat>(payload)) tighten(pit_position_repeat_expiry(state));
    if (const auto* request = std::get_if<PitServiceRequest>(&payload)) {
        tighten(pit_request_deadline(state, *request));
    }
    // Reports of a lap or a position are worth saying only in their own window.
    if (const auto* report = std::get_if<LapTimeReport>(&payload); report && report->record) {
        tighten(report->record->window_limit_ms);
    }
    if (const auto* change = std::get_if<PositionChange>(&payload)) tighten(change->valid_until_ms);
    if (const auto* introduction = std::get_if<Introduction>(&payload); introduction && introduction->record) {
        if (const IntroductionState* intro = introduction_state(state)) {
            tighten(introduction_deadline(*intro, *introduction->record));
        }
    }
    // The cap uses the second deadline, while the precheck admits by the first. With 5,000 and
    // 8,000, a candidate is admitted up to 4,999 and may then live until 8,000.
    if (std::holds_alternative<ClassGaps>(payload)) {
        const GapAlertState* alert = gap_state(state);
        if (alert != nullptr && alert->pending) tighten(alert->pending->second_deadline_ms);
    }
    if (const auto* pit = std::get_if<OpponentPit>(&payload)) {
        if (const OpponentPitState* opponents = opponent_state(state)) {
            tighten(opponent_pit_call_deadline(*opponents, *pit));
        }
    }
    // Stays after the other limits, because the value handed to the fuel state must already
    // include them. This branch writes to the triggers, so working out a fuel deadline has a
    // lasting effect.
    if (const auto* fuel = std::get_if<FuelCoversRace>(&payload)) {
        // The fuel state's own deadline comes down to the call-out's.
        tighten(cap_fuel_deadline(scheduler.triggers, *fuel, cap ? std::min(*cap, deadline_ms) : deadline_ms));
    }
    return cap ? std::min(*cap, deadline_ms) : deadline_ms;
}

// Checks one aspect of a call-out against the family state. Asking about a subject the payload
// does not belong to gives true, so a caller may test several subjects without knowing the type; a
// payload whose family memory is missing fails for gaps, opponent pits and introductions.
bool SchedulerPasses::subject_holds(const CalloutScheduler& scheduler, const ScheduledCallout& callout,
                                    CalloutSubject subject, std::uint64_t now_ms) const {
    const TriggerState& state = scheduler.triggers;
    const CalloutPayload& payload = callout.payload;
    switch (subject) {
        case CalloutSubject::gaps:
            return owned_holds<ClassGaps>(payload, [&](const ClassGaps& p) {
                const auto* family = family_slot<GapAlertTriggers>(state, TriggerFamilyId::gap_alerts);
                return family != nullptr && gap_candidate_current(family->state, p);
            });
        case CalloutSubject::opponent_pit:
            return owned_holds<OpponentPit>(payload, [&](const OpponentPit& p) {
                const OpponentPitState* opponents = opponent_state(state);
                return opponents != nullptr && opponent_pit_call_current(*opponents, p, now_ms);
            });
        case CalloutSubject::fuel:
            return owned_holds<FuelCoversRace>(payload,
                                               [&](const FuelCoversRace& p) { return fuel_callout_holds(state, p); });
        case CalloutSubject::introduction:
            return owned_holds<Introduction>(payload, [&](const Introduction& p) {
                const IntroductionState* intro = introduction_state(state);
                return intro != nullptr && p.record != nullptr && introduction_allowed(*intro, *p.record, now_ms);
            });
        case CalloutSubject::start_sequence: return start_sequence_holds(state, payload);
        case CalloutSubject::flag_warning: return flag_warning_holds(state, payload);
        case CalloutSubject::pit_limiter:
            return owned_holds<PitLimiter>(payload,
                                           [&](const PitLimiter& p) { return limiter_reminder_current(state, p); });
        // Uses the time-dependent incidents_confirmed, whereas speech_may_go_on asks
        // incidents_hold, which takes no time.
        case CalloutSubject::incidents:
            return owned_holds<PersonalIncidents>(
                payload, [&](const PersonalIncidents& p) { return incidents_confirmed(state, p, now_ms); });
        case CalloutSubject::pit_exit: return pit_exit_holds(state, payload);
        case CalloutSubject::pit_status: return pit_status_holds(state, payload);
        case CalloutSubject::speeding:
            return owned_holds<PitSpeeding>(payload, [&](const PitSpeeding& p) { return speeding_holds(state, p); });
        case CalloutSubject::pit_request:
            return owned_holds<PitServiceRequest>(
                payload, [&](const PitServiceRequest& p) { return pit_request_holds(state, p); });
    }
    // Reached only by a value outside the listed subjects, which then blocks nothing.
    return true;
}

// Tells whether what is shown or being said has been overtaken. The families' own state is asked
// first, then the payload is compared with the live context.
bool SchedulerPasses::stale(const CalloutScheduler& scheduler, const ScheduledCallout& callout,
                            const InFlightCallout* entry, const TriggerContext& context, std::uint64_t) const {
    const TriggerState& state = scheduler.triggers;
    // While speech is in flight the words being said are judged, since the scheduled payload may
    // differ from them.
    const CalloutPayload& shown = entry != nullptr ? entry->spoken : callout.payload;
    if (!pit_status_holds(state, shown) || !start_sequence_holds(state, shown) ||
        !owned_holds<FlagSignal>(shown, [&](const FlagSignal& p) { return flag_signal_pending(state, p); }) ||
        !flag_warning_holds(state, shown) ||
        !owned_holds<FlagGreen>(shown, [&](const FlagGreen& p) { return green_still_announced(state, p); })) {
        return true;
    }
    const StillAppliesVerdict verdict = still_applies(shown, context);
    if (verdict.verdict == StillApplies::gone) return true;
    if (!verdict.updated) return false;
    // A changed reading is stale only when it would be said differently.
    const CalloutLanguage language = scheduler.language();
    // Both readings are turned into spoken text in the same language and compared, so a number
    // that moved but still yields the same words does not count as stale.
    return speak_callout_text(*verdict.updated, language) != speak_callout_text(shown, language);
}

// The window includes its start and excludes its end: from 5,000 until 9,000 it is open at 5,000
// and 8,999, and closed at 9,000. A lap time report without a record is never open; payloads other
// than these two have no window and are always open.
bool SchedulerPasses::speaking_window_open(const ScheduledCallout& callout, std::uint64_t now_ms) const {
    if (const auto* report = std::get_if<LapTimeReport>(&callout.payload)) {
        return report->record != nullptr && lap_time_permit_open(*report->record, now_ms);
    }
    if (const auto* change = std::get_if<PositionChange>(&callout.payload)) {
        return change->valid_from_ms <= now_ms && now_ms < change->valid_until_ms;
    }
    return true;
}

// More lenient than stale: a reading that has merely changed does not stop speech under way, only
// a subject that is gone or a family that no longer stands by it.
bool SchedulerPasses::speech_may_go_on(const CalloutScheduler& scheduler, const InFlightCallout& entry,
                                       const TriggerContext& context) const {
    const TriggerState& state = scheduler.triggers;
    const CalloutPayload& spoken = entry.spoken;
    return pit_status_holds(state, spoken) &&
           owned_holds<PitEntryRecap>(spoken, [&](const PitEntryRecap& p) { return pit_entry_holds(state, p); }) &&
           owned_holds<PersonalIncidents>(spoken,
                                          [&](const PersonalIncidents& p) { return incidents_hold(state, p); }) &&
           owned_holds<PitLimiter>(spoken, [&](const PitLimiter& p) { return limiter_reminder_current(state, p); }) &&
           still_applies(spoken, context).verdict != StillApplies::gone;
}

std::uint8_t SchedulerPasses::classify_driving_calm(const TriggerContext& context) const {
    // The values are filled in by position, so their order has to follow the fields of
    // DriverInputs.
    const DriverInputs inputs{context.brake, context.throttle, context.calm.steering, context.lap_fraction};
    // The namespace qualifier is needed: inside this member the plain name finds the member
    // itself, not the free function that does the classification.
    return static_cast<std::uint8_t>(
        callouts::classify_driving_calm(inputs, track_zone_list(context.calm.coaching)));
}

void SchedulerPasses::reset_session(CalloutScheduler& scheduler, CalloutCommands& out) {
    reset_callout_session(scheduler, out);
}

void SchedulerPasses::quiet(CalloutScheduler& scheduler, std::uint64_t now_ms, CalloutCommands& out) {
    quiet_callouts(scheduler, now_ms, out);
}

// The context pointer is passed on without a null test, unlike in the members that take it by
// reference.
void SchedulerPasses::dispatch(CalloutScheduler& scheduler, std::uint64_t now_ms, const CalloutSessionKey& key,
                               const TriggerContext* context, CalloutCommands& out) {
    dispatch_callouts(scheduler, now_ms, key, context, out);
}

LiveViews SchedulerPasses::build_views(const CalloutScheduler& scheduler, std::uint64_t now_ms,
                                       const TriggerContext& context) {
    return build_live_views(scheduler, now_ms, context);
}

}  // namespace zv::callouts
