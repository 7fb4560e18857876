/*
 * Applies a batch of scheduler events one by one: offers, outcomes and cards. An offer goes to the
 * observer first, and only an accepted one changes the scheduler's state, where it clears the flag
 * tied to its kind, joins the bounded history and raises the counters. Outcomes pass straight to
 * the observer, while cards go into a bounded queue under that queue's own lock.
 */
#include "readout/native_callouts.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/overloaded.hpp"

namespace zv::readout {

namespace {

using core::log::logger;

// What the scheduler forgets once a call-out has been handed over.
void record_hand_over(CalloutSchedulerState& state, const ScheduledCallout& callout) {
    switch (callout.kind) {
        case kCalloutStartReady: state.start_ready_pending = false; break;
        case kCalloutSessionTime:
            // The state's record must be set before comparing, because two empty optionals are
            // equal and a call-out without a record would otherwise match.
            if (state.session_time_record && callout.session_time_record == state.session_time_record) {
                state.session_time_announced = false;
            }
            break;
        case kCalloutPitServiceRequests:
            for (PitServiceRequestEntry& entry : state.pit_service_requests) {
                // An empty `request_id` equals no entry, so such a call-out clears nothing.
                if (callout.request_id == entry.request_id) entry.request_pending = false;
            }
            break;
        case kCalloutFuelLaps:
            if (state.gap_alert && state.gap_alert->fuel_laps_callout == callout.id) state.fuel_laps_announced = false;
            break;
        default: break;
    }
    // Dropping the oldest entry before appending keeps the history at 64 entries or fewer.
    if (state.delivery_history.size() == kDeliveryHistorySize) state.delivery_history.pop_front();
    state.delivery_history.emplace_back(callout.kind, callout.id);
    // The kind is a plain byte that may lie beyond the table; such a call-out is in the history
    // but not counted by kind.
    if (callout.kind < state.handed_over_by_kind.size()) {
        std::uint32_t& count = state.handed_over_by_kind[callout.kind];
        if (count != UINT32_MAX) ++count;
    }
}

void offer(CalloutSchedulerState& state, const ScheduledCallout& callout) {
    // A refused call-out leaves the state untouched, so it still counts as pending and awaited.
    if (!state.observer->offer(callout)) return;
    const auto pending = std::ranges::find(state.pending, callout.id, &ScheduledCallout::id);
    // The record is made from the pending entry, which stays in the list; an accepted id that is
    // not pending still raises the total below.
    if (pending != state.pending.end()) record_hand_over(state, *pending);
    if (state.handed_over != UINT64_MAX) ++state.handed_over;
    if (state.awaiting_hand_over == callout.id) state.awaiting_hand_over.reset();
}

void queue_card(CalloutSchedulerState& state, const EngineerCalloutCard& card) {
    EngineerCalloutCard copy = card;
    core::log::event(logger<"overlays::runtime::native_callouts">(), core::log::Level::debug,
                     copy.reason == kCardShownNotSpoken ? "engineer callout shown on the card, not spoken"
                                                        : "engineer callout never reached the driver",
                     {{"reason", static_cast<std::uint64_t>(copy.reason)},
                      {"callout", static_cast<std::uint64_t>(copy.callout)}});
    // The log event is written before this point, so the lock covers only the queue change.
    const std::scoped_lock guard(state.cards->lock);
    if (state.cards->cards.size() >= kEngineerCardQueueSize) state.cards->cards.pop_front();
    state.cards->cards.push_back(std::move(copy));
}

}  // namespace

void deliver_native_callouts(CalloutSchedulerState& state, std::span<const NativeCalloutEvent> events) {
    for (const NativeCalloutEvent& event : events) {
        std::visit(core::Overloaded{
                       [&](const CalloutOffer& e) { offer(state, e.callout); },
                       [&](const CalloutOutcome& e) { state.observer->outcome(e.code); },
                       [&](const CalloutOutcomeForId& e) { state.observer->outcome_for_id(e.id, e.code); },
                       [&](const CalloutCard& e) { queue_card(state, e.card); },
                   },
                   event);
    }
}

}  // namespace zv::readout
