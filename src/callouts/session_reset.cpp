/*
 * Empties the call-out scheduler to different depths. A session reset forgets queues, cooldowns,
 * dedupe keys and the families' memories; quieting keeps the keys and spares telemetry
 * confirmations; clearing the queue touches queued and in-flight call-outs and the card. Commands
 * for the voice side are appended to the caller's list, and shutdown builds on the reset, handing
 * its list on before returning it.
 */
#include "callouts/session_reset.hpp"

namespace zv::callouts {

namespace {

void clear_card(CalloutScheduler& s) {
    s.card.reset();
    s.expiry_mark = {};
    s.reference_changed_mark = {};
}

}  // namespace

void reset_callout_session(CalloutScheduler& s, CalloutCommands& out) {
    drop_from_queues(s, [](const ScheduledCallout&) { return true; });
    // The in-flight list is read here and again for the withdrawals, so it may be emptied only
    // after both passes.
    for (const InFlightCallout& e : s.in_flight) clear_queued(e.callout);
    clear_card(s);
    s.cooldowns.clear();
    s.dedupe.clear();
    s.counters.deliveries_this_lap = 0;
    s.counters.calm_serial_at_delivery = 0;
    s.counters.deliveries_in_window = 0;
    s.last_delivery_ms.reset();
    s.dispatch.last_corner_name_ms.reset();
    s.dispatch.last_pit_entry_recap_ms.reset();
    s.completed_laps_seen.reset();
    // A speeding warning must not linger on the voice side into the next session.
    for (const InFlightCallout& e : s.in_flight) {
        if (e.callout.kind == kind::pit_speeding) out.emplace_back(WithdrawCallout{e.callout.id});
    }
    s.in_flight.clear();
    // Without a running speech there is nothing to stop, so neither the command nor the count is
    // added.
    if (s.speech) {
        s.speech.reset();
        bump(s.counters.speeches_stopped);
        out.emplace_back(StopSpeaking{kFadeMs, kStopSessionReset});
    }
    for (const auto& family : s.triggers.families) {
        // A slot may be empty, hence the null check.
        if (family) family->start_over();
    }
    s.stint = 0;
    s.calm.open = false;
    s.calm.confirmed = false;
}

void quiet_callouts(CalloutScheduler& s, std::uint64_t now_ms, CalloutCommands& out) {
    const auto not_confirmation = [](const ScheduledCallout& c) { return c.confirmation() == nullptr; };
    drop_from_queues(s, not_confirmation);
    withdraw_in_flight_if(s, now_ms, out, [&](const InFlightCallout& e) { return not_confirmation(e.callout); });
    // A telemetry confirmation being spoken goes on.
    if (s.speech && s.speech->kind != kNoKind) s.end_speech(now_ms);
    clear_card(s);
    for (const auto& family : s.triggers.families) {
        if (family) family->clear_live();
    }
}

void clear_callout_queue(CalloutScheduler& s, std::uint64_t now_ms, CalloutCommands& out) {
    drop_from_queues(s, [](const ScheduledCallout&) { return true; });
    withdraw_in_flight_if(s, now_ms, out, [](const InFlightCallout&) { return true; });
    clear_card(s);
}

CalloutCommands shutdown_callouts(CalloutScheduler& s) {
    LiveVoiceObserver& observer = s.observer();
    // The observer's views go first, so the reset and the delivery run after they have been
    // withdrawn.
    observer.observe_introduction(nullptr);
    observer.observe_pit_exit_plan(nullptr);
    observer.observe_class_gaps(nullptr);
    observer.observe_opponent_pit_calls(nullptr);
    observer.observe_fuel_view(nullptr);
    observer.observe_pit_service_requests(nullptr);
    observer.observe_pit_speeding(nullptr);
    CalloutCommands out;
    reset_callout_session(s, out);
    deliver_native_callouts(s, out);
    return out;
}

}  // namespace zv::callouts
