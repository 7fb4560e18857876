/*
 * Turns the scheduler's trigger memory and the current context into small read-only snapshots that
 * carry their own expiry times. Each builder is a chain of refusals: the first condition that
 * fails ends it with a null pointer, and only a full pass allocates a view. The builders take the
 * scheduler and context as const and write nothing back, so the trigger families must have taken
 * in the same context beforehand; the speeding view, for one, needs the family's last reading to
 * equal the one in the context. One entry point runs the builders together, another picks one to
 * go with a given call-out.
 */
#include "callouts/live_views.hpp"

#include <algorithm>

#include "callouts/family_slot.hpp"
#include "callouts/gap_alerts.hpp"
#include "callouts/introduction.hpp"
#include "callouts/opponent_pits.hpp"
#include "callouts/pit_exit.hpp"
#include "callouts/pit_lane_triggers.hpp"
#include "callouts/session_fuel_triggers.hpp"

namespace zv::callouts {

namespace {

// A reading older than this no longer backs a view.
constexpr std::uint64_t kFreshMs = 200;

// The verdict depends on the settings, the kind and the session type, so a view can vanish when
// the session changes. Any verdict but admitted counts as a refusal.
bool admitted(const CalloutScheduler& scheduler, std::uint8_t kind, const TriggerContext& context) {
    return gate_callout(scheduler.settings, kind, 2, context.session_type) == GateVerdict::admitted;
}

// The introduction's content still stands on the frame: the first call-out's
// conditions still describe it, a follow-up or a warning still has its part.
bool introduction_content_valid(const IntroductionRecord& record, const TriggerContext& context) {
    // May be absent. Only the conditions form compares against it, and without a frame that form
    // is refused; the other two are judged from the record alone.
    const std::optional<ConditionsObservation>& frame = context.session.introduction.observation;
    switch (record.form) {
        case IntroductionForm::conditions:
            return record.conditions && frame && conditions_match_frame(*record.conditions, frame->conditions);
        case IntroductionForm::follow_up: return record.follow_up.has_value();
        // An unset flag counts as no suggestion, so the warning is dropped rather than spoken on
        // missing data.
        case IntroductionForm::setup_warning: return record.setup_name_suggests_other.value_or(false);
    }
    // Reached only by a form value outside the three cases, which is treated as no longer valid.
    return false;
}

}  // namespace

// Needs a pending record in an episode whose phase is 1 or 2. The null tests run before the
// dereferences that rely on them, so their order matters.
std::shared_ptr<const IntroductionView> build_introduction_view(const CalloutScheduler& scheduler,
                                                                std::uint64_t now_ms, const TriggerContext& context) {
    if (!scheduler.settings.voice) return nullptr;
    const IntroductionState* state = introduction_state(scheduler.triggers);
    if (state == nullptr || !state->episode || !state->episode->pending) return nullptr;
    const IntroductionState::Episode& episode = *state->episode;
    if ((episode.phase != 1 && episode.phase != 2) || !introduction_content_valid(*episode.pending, context)) {
        return nullptr;
    }
    // The earlier of two limits ends the view: with valid_until_ms 12000 and fresh_until_ms 10500
    // it ends at 10500, and a call at exactly 10500 already gets nothing.
    const std::uint64_t until = std::min(episode.valid_until_ms, episode.fresh_until_ms);
    if (now_ms >= until) return nullptr;
    const std::optional<ConditionsObservation>& frame = context.session.introduction.observation;
    // Filled by position, so the values must stay in the field order of the struct. The episode's
    // own limit goes in as the deadline and the earlier limit as the validity end. The snapshot
    // stays that of the episode, while the stamp follows the present frame when there is one.
    return std::make_shared<const IntroductionView>(IntroductionView{
        episode.pending, episode.observation.snapshot,
        frame ? frame->snapshot.frame_stamp : episode.observation.snapshot.frame_stamp, episode.valid_until_ms, until,
        scheduler.language()});
}

// Joins two sources that must speak of the same stop: the watch held by the family gives the plan
// and the window, the context's exit record gives the tyre readings.
std::shared_ptr<const PitExitView> build_pit_exit_view(const CalloutScheduler& scheduler, std::uint64_t now_ms,
                                                       const TriggerContext& context) {
    if (!scheduler.settings.voice) return nullptr;
    const auto* family = family_slot<PitExitFamily>(scheduler.triggers, TriggerFamilyId::pit_exit_recap);
    const std::optional<PitExitRecord>& record = context.flag_pit.pit.exit;
    // Matching exit ids keep the plan of one stop from being paired with the tyres of another. The
    // family is tested for null first because the watch is read through it.
    if (family == nullptr || !family->watch || !record || record->exit_id != family->watch->record.exit_id) {
        return nullptr;
    }
    const std::uint64_t window_end = family->watch->valid_until_ms;
    if (now_ms >= window_end || record->age_ms >= kFreshMs) return nullptr;
    // Freshness counts from when the record was read, not from now: at 10000 with an age of 150
    // the reading was taken at 9850 and holds until 10050. The window end can still cut this
    // shorter below.
    const std::uint64_t fresh_until = add_ms(elapsed_ms(now_ms, record->age_ms), kFreshMs);
    return std::make_shared<const PitExitView>(
        PitExitView{record->exit_id, family->watch->record.requested,
                    family->tyre_report ? family->tyre_report->record : nullptr, record->tyres, window_end,
                    std::min(window_end, fresh_until)});
}

// Lives as long as the alert it belongs to, so neither the voice switch nor the context is
// consulted.
std::shared_ptr<const GapView> build_gap_view(const CalloutScheduler& scheduler, std::uint64_t now_ms,
                                              const TriggerContext&) {
    const auto* family = family_slot<GapAlertTriggers>(scheduler.triggers, TriggerFamilyId::gap_alerts);
    if (family == nullptr || !family->state.pending) return nullptr;
    const PendingGapAlert& pending = *family->state.pending;
    // The event pointer is tested before its snapshot is read at the end of the condition. Passing
    // the first deadline does not end the view, only reaching the second does; both are handed on.
    if (!pending.active || pending.event == nullptr || now_ms >= pending.second_deadline_ms ||
        !class_gap_view_valid(pending.event->snapshot)) {
        return nullptr;
    }
    return std::make_shared<const GapView>(GapView{pending.event->snapshot, pending.event, pending.id,
                                                   pending.first_deadline_ms, pending.second_deadline_ms});
}

// The family's memory needs a key and an unexpired freshness deadline before the calls are worked
// out from it and the current view.
std::shared_ptr<const OpponentPitCallList> build_opponent_pit_list(const CalloutScheduler& scheduler,
                                                                   std::uint64_t now_ms,
                                                                   const TriggerContext& context) {
    if (!scheduler.settings.voice) return nullptr;
    const auto* family = family_slot<OpponentPitTriggers>(scheduler.triggers, TriggerFamilyId::opponent_pits);
    const std::optional<OpponentPitView>& view = context.class_race.opponent_pits;
    if (family == nullptr || !view || !family->state.key || now_ms >= family->state.freshness_deadline_ms) {
        return nullptr;
    }
    std::vector<OpponentPit> calls = current_opponent_pit_calls(family->state, *view, now_ms, scheduler.settings);
    // An empty result becomes null, so a list that exists holds at least one call.
    if (calls.empty()) return nullptr;
    return std::make_shared<const OpponentPitCallList>(OpponentPitCallList{std::move(calls)});
}

// Ties a pending fuel call-out to the newest figures: the candidate and its expiry come from the
// trigger state, the numbers from the context.
std::shared_ptr<const FuelWindowView> build_fuel_view(const CalloutScheduler& scheduler, std::uint64_t now_ms,
                                                      const TriggerContext& context) {
    if (!scheduler.settings.voice) return nullptr;
    const std::optional<FuelCoversRaceStatus> status = fuel_covers_race_status(scheduler.triggers);
    const SessionFuelInputs& in = context.session;
    if (!status || !status->pending || now_ms >= status->expires_ms || !in.fuel_to_finish ||
        context.track_location != 0) {
        return nullptr;
    }
    const FuelToFinishSnapshot& block = *in.fuel_to_finish;
    // The range of laps to go is inclusive, so 2 and 10 pass while 1 and 11 do not. Writing the
    // margin test as a negated comparison also refuses a NaN, which a plain "less than 1.0" would
    // let through. The view keys must match, so that the figures describe the same view the
    // call-out was raised on.
    if (in.fuel_plan_phase != 2 || block.laps_to_go < 2 || block.laps_to_go > 10 || !(block.margin_laps >= 1.0) ||
        block.verdict == 3 || !(block.view_key == status->snapshot.view_key)) {
        return nullptr;
    }
    // What is left of the 200 ms after the older of the two ages, capped by age_count. With ages
    // 30 and 80 there are 120 ms left; an age_count of 90 lowers that to 90.
    const std::uint64_t fresh = std::min(block.age_count, elapsed_ms(kFreshMs, std::max(block.reading_age_ms,
                                                                                         block.view_age_ms)));
    if (fresh == 0) return nullptr;
    // From the example above, at 5000 the view holds until 5090, or until the status expires if
    // that comes first.
    return std::make_shared<const FuelWindowView>(FuelWindowView{
        status->candidate, block, status->expires_ms, std::min(status->expires_ms, add_ms(now_ms, fresh))});
}

// The clock is left unnamed because no time is compared here; each entry carries its slot's
// deadline for the reader to check.
std::shared_ptr<const PitServiceRequestList> build_pit_request_list(const CalloutScheduler& scheduler,
                                                                    std::uint64_t,
                                                                    const TriggerContext& context) {
    if (!scheduler.settings.voice || !admitted(scheduler, kind::pit_service_requests, context)) return nullptr;
    PitServiceRequestList list;
    for (const PitServiceRequestRow& row : context.flag_pit.pit.requests) {
        if (!row.request) continue;
        // A request for which the triggers hold no deadline is left out, while the other rows
        // still go in.
        if (const auto end = pit_request_deadline(scheduler.triggers, *row.request)) {
            list.requests.push_back({*row.request, *end});
        }
    }
    if (list.requests.empty()) return nullptr;
    return std::make_shared<const PitServiceRequestList>(std::move(list));
}

// The reading in the context must equal the family's last one, which ties the episode number to
// the very reading that is shown.
std::shared_ptr<const SpeedingView> build_speeding_view(const CalloutScheduler& scheduler, std::uint64_t now_ms,
                                                        const TriggerContext& context) {
    if (!scheduler.settings.voice || !admitted(scheduler, kind::pit_speeding, context)) return nullptr;
    const auto* family = family_slot<PitSpeedingFamily>(scheduler.triggers, TriggerFamilyId::pit_speeding);
    const std::optional<SpeedingBlock>& reading = context.flag_pit.pit.speeding;
    if (family == nullptr || !reading || !family->previous || !(*family->previous == *reading) ||
        !family->episode_open || now_ms >= family->expires_ms || !speeding_reading_plausible(*reading)) {
        return nullptr;
    }
    // The end is counted from now: at 5000 an age_count of 120 gives 5120.
    return std::make_shared<const SpeedingView>(
        SpeedingView{*reading, family->episode, add_ms(now_ms, reading->age_count)});
}

// The initialisers fill the fields by position, so a field added or moved in LiveViews needs the
// same change here. One refused view leaves its own field null and does not affect the others.
LiveViews build_live_views(const CalloutScheduler& scheduler, std::uint64_t now_ms, const TriggerContext& context) {
    return LiveViews{build_introduction_view(scheduler, now_ms, context),
                     build_pit_exit_view(scheduler, now_ms, context),
                     build_speeding_view(scheduler, now_ms, context),
                     build_gap_view(scheduler, now_ms, context),
                     build_opponent_pit_list(scheduler, now_ms, context),
                     build_fuel_view(scheduler, now_ms, context),
                     build_pit_request_list(scheduler, now_ms, context)};
}

// Sets at most one field. Payload types decide first; speeding and service requests are told apart
// by the call-out's kind.
LiveViews attached_view(const CalloutScheduler& scheduler, const ScheduledCallout& callout, std::uint64_t now_ms,
                        const TriggerContext& context, bool speeding_confirmed) {
    LiveViews views;
    const CalloutPayload& p = callout.payload;
    if (std::holds_alternative<Introduction>(p)) {
        views.introduction = build_introduction_view(scheduler, now_ms, context);
    } else if (std::holds_alternative<PitExitRecap>(p) || std::holds_alternative<TyresPitExit>(p)) {
        // The recap and the tyre report of a stop share one view, which carries both the plan and
        // the tyres.
        views.pit_exit = build_pit_exit_view(scheduler, now_ms, context);
    } else if (std::holds_alternative<OpponentPit>(p)) {
        views.opponent_pits = build_opponent_pit_list(scheduler, now_ms, context);
    } else if (std::holds_alternative<FuelCoversRace>(p)) {
        views.fuel = build_fuel_view(scheduler, now_ms, context);
    } else if (std::holds_alternative<ClassGaps>(p)) {
        views.gaps = build_gap_view(scheduler, now_ms, context);
    } else if (callout.kind == kind::pit_speeding && speeding_confirmed) {
        // An unconfirmed speeding call-out matches no later branch and leaves with all fields
        // null.
        views.speeding = build_speeding_view(scheduler, now_ms, context);
    } else if (callout.kind == kind::pit_service_requests) {
        views.pit_requests = build_pit_request_list(scheduler, now_ms, context);
    }
    // A builder's refusal looks the same to the caller as a call-out that has no view.
    return views;
}

}  // namespace zv::callouts
