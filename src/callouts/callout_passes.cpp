#include "callouts/callout_passes.hpp"

#include <algorithm>

#include "callouts/calm.hpp"
#include "callouts/dispatch.hpp"
#include "callouts/family_slot.hpp"
#include "callouts/flag_triggers.hpp"
#include "callouts/gap_alerts.hpp"
#include "callouts/introduction.hpp"
#include "callouts/lap_time_speech.hpp"
#include "callouts/opponent_pits.hpp"
#include "callouts/pit_exit.hpp"
#include "callouts/pit_lane_triggers.hpp"
#include "callouts/pit_status.hpp"
#include "callouts/session_fuel_triggers.hpp"
#include "callouts/session_reset.hpp"
#include "callouts/still_applies.hpp"

namespace zv::callouts {

namespace {

// A family's test of a payload it owns; true for every other payload.
template <typename P, typename Test>
bool owned_holds(const CalloutPayload& payload, Test test) {
    const auto* p = std::get_if<P>(&payload);
    return p == nullptr || test(*p);
}

}  // namespace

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
}

void SchedulerPasses::book_delivery(CalloutScheduler& scheduler, const ScheduledCallout& callout, std::uint64_t) {
    const auto* introduction = std::get_if<Introduction>(&callout.payload);
    if (introduction == nullptr || introduction->record == nullptr) return;
    if (IntroductionState* state = introduction_state(scheduler.triggers)) {
        introduction_delivered(*state, *introduction->record, scheduler.speaking(callout.id));
    }
}

void SchedulerPasses::book_departure(CalloutScheduler& scheduler, const ScheduledCallout& callout, Departure how) {
    if (how == Departure::finished) return;
    record_pit_exit_retired(scheduler.triggers, callout.payload);
    if (std::holds_alternative<Introduction>(callout.payload)) {
        if (IntroductionState* introduction = introduction_state(scheduler.triggers)) {
            introduction_dropped(*introduction);
        }
    }
}

bool SchedulerPasses::precheck_candidate(CalloutScheduler&, const CalloutCandidate&, std::uint64_t) { return true; }

std::uint64_t SchedulerPasses::cap_deadline(CalloutScheduler& scheduler, const CalloutCandidate& candidate,
                                            std::uint64_t deadline_ms) {
    const TriggerState& state = scheduler.triggers;
    const CalloutPayload& payload = candidate.payload;
    std::optional<std::uint64_t> cap;
    const auto tighten = [&](std::optional<std::uint64_t> more) {
        if (more) cap = cap ? std::min(*cap, *more) : *more;
    };
    if (std::holds_alternative<PitExitRecap>(payload) || std::holds_alternative<TyresPitExit>(payload)) {
        tighten(pit_exit_deadline(state, payload));
    }
    if (candidate.kind == kind::pit_speeding) tighten(speeding_deadline(state));
    if (candidate.kind == kind::personal_incidents) tighten(personal_incidents_deadline(state));
    if (std::holds_alternative<PitEntryRecap>(payload)) tighten(pit_entry_recap_deadline(state));
    if (std::holds_alternative<PitPositionRepeat>(payload)) tighten(pit_position_repeat_expiry(state));
    if (const auto* request = std::get_if<PitServiceRequest>(&payload)) {
        tighten(pit_request_deadline(state, *request));
    }
    return cap ? std::min(*cap, deadline_ms) : deadline_ms;
}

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
                const auto* family = family_slot<OpponentPitTriggers>(state, TriggerFamilyId::opponent_pits);
                return family != nullptr && opponent_pit_call_current(family->state, p, now_ms);
            });
        case CalloutSubject::fuel:
            return owned_holds<FuelCoversRace>(payload, [&](const FuelCoversRace& p) {
                const std::optional<FuelCoversRaceStatus> status = fuel_covers_race_status(state);
                return status && status->current && status->candidate == p.candidate && now_ms < status->expires_ms;
            });
        case CalloutSubject::pit_exit: return pit_exit_holds(state, payload);
        case CalloutSubject::pit_status: return pit_status_holds(state, payload);
        case CalloutSubject::speeding:
            return owned_holds<PitSpeeding>(payload, [&](const PitSpeeding& p) { return speeding_holds(state, p); });
        case CalloutSubject::pit_request:
            return owned_holds<PitServiceRequest>(
                payload, [&](const PitServiceRequest& p) { return pit_request_holds(state, p); });
        default: return true;
    }
}

bool SchedulerPasses::stale(const CalloutScheduler& scheduler, const ScheduledCallout& callout,
                            const InFlightCallout* entry, const TriggerContext& context, std::uint64_t) const {
    const TriggerState& state = scheduler.triggers;
    const CalloutPayload& shown = entry != nullptr ? entry->spoken : callout.payload;
    if (!pit_status_holds(state, shown) ||
        !owned_holds<FlagSignal>(shown, [&](const FlagSignal& p) { return flag_signal_pending(state, p); }) ||
        !owned_holds<FlagGreen>(shown, [&](const FlagGreen& p) { return green_still_announced(state, p); })) {
        return true;
    }
    const StillAppliesVerdict verdict = still_applies(shown, context);
    if (verdict.verdict == StillApplies::gone) return true;
    if (!verdict.updated) return false;
    // A changed reading is stale only when it would be said differently.
    const CalloutLanguage language = scheduler.language();
    return speak_callout_text(*verdict.updated, language) != speak_callout_text(shown, language);
}

bool SchedulerPasses::speaking_window_open(const ScheduledCallout& callout, std::uint64_t now_ms) const {
    if (const auto* report = std::get_if<LapTimeReport>(&callout.payload)) {
        return report->record != nullptr && lap_time_permit_open(*report->record, now_ms);
    }
    if (const auto* change = std::get_if<PositionChange>(&callout.payload)) {
        return change->valid_from_ms <= now_ms && now_ms < change->valid_until_ms;
    }
    return true;
}

bool SchedulerPasses::speech_may_go_on(const CalloutScheduler& scheduler, const InFlightCallout& entry,
                                       const TriggerContext& context) const {
    const TriggerState& state = scheduler.triggers;
    return pit_status_holds(state, entry.spoken) &&
           owned_holds<PitEntryRecap>(entry.spoken,
                                      [&](const PitEntryRecap& p) { return pit_entry_holds(state, p); }) &&
           still_applies(entry.spoken, context).verdict != StillApplies::gone;
}

std::uint8_t SchedulerPasses::classify_driving_calm(const TriggerContext& context) const {
    const DriverInputs inputs{context.brake, context.throttle, context.calm.steering, context.lap_fraction};
    return static_cast<std::uint8_t>(
        callouts::classify_driving_calm(inputs, track_zone_list(context.calm.coaching)));
}

void SchedulerPasses::reset_session(CalloutScheduler& scheduler, CalloutCommands& out) {
    reset_callout_session(scheduler, out);
}

void SchedulerPasses::quiet(CalloutScheduler& scheduler, std::uint64_t now_ms, CalloutCommands& out) {
    quiet_callouts(scheduler, now_ms, out);
}

void SchedulerPasses::dispatch(CalloutScheduler& scheduler, std::uint64_t now_ms, const CalloutSessionKey& key,
                               const TriggerContext* context, CalloutCommands& out) {
    dispatch_callouts(scheduler, now_ms, key, context, out);
}

// Each view is built from the memory of the family it shows; no family keeps
// that memory yet, so on every step none of the seven exists.
LiveViews SchedulerPasses::build_views(const CalloutScheduler&, std::uint64_t, const TriggerContext&) { return {}; }

}  // namespace zv::callouts
