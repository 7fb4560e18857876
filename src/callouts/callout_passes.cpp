#include "callouts/callout_passes.hpp"

#include "callouts/calm.hpp"
#include "callouts/dispatch.hpp"
#include "callouts/session_reset.hpp"
#include "callouts/still_applies.hpp"
#include "callouts/texts.hpp"

namespace zv::callouts {

void SchedulerPasses::book_spoken(CalloutScheduler&, const InFlightCallout&, std::uint64_t) {}

void SchedulerPasses::book_delivery(CalloutScheduler&, const ScheduledCallout&, std::uint64_t) {}

void SchedulerPasses::book_departure(CalloutScheduler&, const ScheduledCallout&, Departure) {}

bool SchedulerPasses::precheck_candidate(CalloutScheduler&, const CalloutCandidate&, std::uint64_t) { return true; }

std::uint64_t SchedulerPasses::cap_deadline(CalloutScheduler&, const CalloutCandidate&, std::uint64_t deadline_ms) {
    return deadline_ms;
}

bool SchedulerPasses::subject_holds(const CalloutScheduler&, const ScheduledCallout&, CalloutSubject,
                                    std::uint64_t) const {
    return true;
}

bool SchedulerPasses::stale(const CalloutScheduler& scheduler, const ScheduledCallout& callout,
                            const InFlightCallout* entry, const TriggerContext& context, std::uint64_t) const {
    const CalloutPayload& shown = entry != nullptr ? entry->spoken : callout.payload;
    const StillAppliesVerdict verdict = still_applies(shown, context);
    if (verdict.verdict == StillApplies::gone) return true;
    if (!verdict.updated) return false;
    // A changed reading is stale only when it would be said differently.
    const CalloutLanguage language = scheduler.language();
    return render_callout_text(*verdict.updated, language) != render_callout_text(shown, language);
}

bool SchedulerPasses::speaking_window_open(const ScheduledCallout& callout, std::uint64_t now_ms) const {
    if (const auto* report = std::get_if<LapTimeReport>(&callout.payload); report != nullptr && report->record) {
        return report->record->window_start_ms <= now_ms && now_ms < report->record->window_limit_ms;
    }
    if (const auto* change = std::get_if<PositionChange>(&callout.payload)) {
        return change->valid_from_ms <= now_ms && now_ms < change->valid_until_ms;
    }
    return true;
}

bool SchedulerPasses::speech_may_go_on(const CalloutScheduler&, const InFlightCallout& entry,
                                       const TriggerContext& context) const {
    return still_applies(entry.spoken, context).verdict != StillApplies::gone;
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
