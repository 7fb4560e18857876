/*
 * Moves scheduled call-outs through their waiting stages and takes them out again when they are
 * displaced, outdated or no longer admitted. A new call-out enters the urgent or the normal queue,
 * pushes out those it supersedes, and the queue is then trimmed to its limit. Queued call-outs
 * mostly leave through one retirement step that books the departure and may emit a record, while
 * in-flight ones are withdrawn by id and the card is simply reset. The sweeps apply one test to
 * queues, card and in-flight list alike, so a call-out that stops being true disappears wherever
 * it has got to. Results reach the caller as commands appended to a list, and times are the
 * scheduler's milliseconds.
 */
#include <algorithm>
#include <array>
#include <iterator>

#include "callouts/scheduler.hpp"
#include "callouts/texts.hpp"
#include "core/overloaded.hpp"

namespace zv::callouts {

namespace {

template <typename T>
bool holds(const ScheduledCallout& c) {
    return std::holds_alternative<T>(c.payload);
}

bool is_single_car_call(const OpponentPit& call) {
    return call.who == static_cast<std::uint8_t>(OpponentPitWho::leader) ||
           call.who == static_cast<std::uint8_t>(OpponentPitWho::nearby);
}

// Whether the new call-out replaces the queued one.
bool replaces(const ScheduledCallout& next, const ScheduledCallout& queued) {
    // These kinds keep only their newest call-out, whatever the payload says.
    if (next.kind == kind::pit_entry_recap || next.kind == kind::personal_incidents ||
        next.kind == kind::corner_name) {
        return queued.kind == next.kind;
    }
    // A request displaces only a queued request for the same change; requests for different
    // changes wait side by side.
    if (const auto* request = std::get_if<PitServiceRequest>(&next.payload)) {
        const auto* other = std::get_if<PitServiceRequest>(&queued.payload);
        return other != nullptr && other->change == request->change;
    }
    // The status kinds form one group, so a newer status displaces a queued one even when their
    // kinds differ.
    if (is_pit_service_status_kind(next.kind)) return is_pit_service_status_kind(queued.kind);
    // This works one way: a later start_ready does not displace a queued start_go.
    if (next.kind == kind::start_go) return queued.kind == kind::start_ready;
    // A call about several cars displaces a single-car call only if it covers all of that call's
    // cars. A group call for cars A and B removes a queued leader call for A, but leaves one for
    // C.
    if (const auto* group = std::get_if<OpponentPit>(&next.payload); group != nullptr && !is_single_car_call(*group)) {
        const auto* single = std::get_if<OpponentPit>(&queued.payload);
        return single != nullptr && is_single_car_call(*single) &&
               std::ranges::all_of(single->cars, [&](const OpponentPitCar& car) {
                   return std::ranges::find(group->cars, car) != group->cars.end();
               });
    }
    return false;
}

// Without a session this answers false, so callers that must not treat a missing session as a
// refusal test for the session first.
bool gate_admits(const CalloutScheduler& scheduler, std::uint8_t kind, std::uint8_t urgency) {
    return scheduler.session &&
           gate_callout(scheduler.settings, kind, urgency, scheduler.session->session_type) == GateVerdict::admitted;
}

}  // namespace

// The flag lives in the confirmation object the call-out points to, so it changes even though the
// call-out is const. Call-outs without a confirmation are left alone.
void clear_queued(const ScheduledCallout& callout) {
    if (TelemetryConfirmation* confirmation = callout.confirmation()) confirmation->queued = false;
}

// A lower number is more urgent. A telemetry confirmation has no kind and so goes to the normal
// queue whatever its urgency.
bool goes_urgent(const ScheduledCallout& callout) { return callout.has_kind() && callout.urgency < 2; }

// Picks the least urgent entry, and the oldest among equals. Urgencies 2, 3, 3 with sequences 7,
// 8, 9 give index 1. An empty queue would also give 0, so the caller must make sure there is an
// entry.
std::size_t eviction_choice(const std::vector<ScheduledCallout>& queue) {
    std::size_t choice = 0;
    for (std::size_t i = 1; i < queue.size(); ++i) {
        const ScheduledCallout& c = queue[i];
        const ScheduledCallout& best = queue[choice];
        if (c.urgency > best.urgency || (c.urgency == best.urgency && c.sequence < best.sequence)) choice = i;
    }
    return choice;
}

void enqueue_callout(CalloutScheduler& scheduler, ScheduledCallout callout, std::uint64_t now_ms,
                     CalloutCommands& out) {
    const bool urgent = goes_urgent(callout);
    std::vector<ScheduledCallout>& queue = urgent ? scheduler.urgent : scheduler.normal;
    const std::uint64_t limit = urgent ? scheduler.settings.urgent_queue_limit : scheduler.settings.normal_queue_limit;
    // This must run before the push below, because the test reads the new call-out, which is moved
    // from there. Only the queue the newcomer joins is searched.
    std::vector<ScheduledCallout> replaced =
        take_out(queue, [&](const ScheduledCallout& queued) { return replaces(callout, queued); });
    queue.push_back(std::move(callout));
    std::vector<ScheduledCallout> evicted;
    // The newcomer is already in the queue and can itself be evicted: with a limit of 3 and
    // urgencies 2, 2, 2 waiting, an arriving 3 is dropped at once.
    while (queue.size() > limit) {
        const auto at = queue.begin() + static_cast<std::ptrdiff_t>(eviction_choice(queue));
        evicted.push_back(std::move(*at));
        queue.erase(at);
    }
    for (const ScheduledCallout& c : replaced) retire_callout(scheduler, c, RetireReason::replaced, now_ms, out);
    for (const ScheduledCallout& c : evicted) retire_callout(scheduler, c, RetireReason::evicted, now_ms, out);
}

// Expects a call-out already taken out of its queue. The flag, the departure and the counter are
// handled for every call-out; the record is only for kinds whose row is speakable, so a telemetry
// confirmation ends without one.
void retire_callout(CalloutScheduler& scheduler, const ScheduledCallout& callout, RetireReason reason,
                    std::uint64_t now_ms, CalloutCommands& out) {
    clear_queued(callout);
    scheduler.passes().book_departure(scheduler, callout, Departure::retired);
    bump(scheduler.counters.retired[static_cast<std::size_t>(reason)]);
    const CalloutPolicy* row = callout.has_kind() ? callout_policy(callout.kind) : nullptr;
    if (row == nullptr || !row->speakable) return;
    // Only an expiry with the card switched on sets the mark, which carries a time 3 seconds
    // ahead: 10,000 gives 13,000.
    if (reason == RetireReason::expired && scheduler.settings.card) {
        scheduler.expiry_mark = {true, add_ms(now_ms, 3'000)};
    }
    CalloutRecord record = build_callout_record(callout, callout.payload,
                                                render_callout_text(callout.payload, scheduler.language()), now_ms,
                                                kRecordExpired);
    // The record is built as expired for every reason; this field tells replaced, evicted and
    // expired apart.
    record.reason = static_cast<std::uint8_t>(reason);
    out.emplace_back(std::move(record));
}

void expire_queued_callouts(CalloutScheduler& scheduler, std::uint64_t now_ms, bool lap_advanced,
                            CalloutCommands& out) {
    // The deadline itself already counts as expired. When the lap advances, a lap-bound call-out
    // must also be at most 3,000 ms old: created at 50,000 with deadline 170,000, it survives a
    // lap change at 52,500 but not one at 54,000.
    const auto expired = [&](const ScheduledCallout& c) {
        const bool in_time = now_ms < c.deadline_ms;
        if (!lap_advanced || !c.lap_bound) return !in_time;
        return !(in_time && elapsed_ms(now_ms, c.created_ms) <= 3'000);
    };
    for (const ScheduledCallout& c : take_out_of_queues(scheduler, expired)) {
        retire_callout(scheduler, c, RetireReason::expired, now_ms, out);
    }
    // Whichever of the two ends comes first takes the card down, without a record.
    if (scheduler.card && (now_ms >= scheduler.card->first_end_ms || now_ms >= scheduler.card->second_end_ms)) {
        scheduler.card.reset();
    }
}

// The index must be valid, and later entries move down by one. The id is read for the speech check
// and the command before the erase invalidates the iterator.
void withdraw_in_flight(CalloutScheduler& scheduler, std::size_t index, std::uint64_t now_ms, CalloutCommands& out) {
    const auto at = scheduler.in_flight.begin() + static_cast<std::ptrdiff_t>(index);
    if (scheduler.speaking(at->callout.id)) scheduler.end_speech(now_ms);
    out.emplace_back(WithdrawCallout{at->callout.id});
    scheduler.in_flight.erase(at);
}

// Queued call-outs that fail are retired as replaced, even though nothing took their place.
void sweep_subject(CalloutScheduler& scheduler, CalloutSubject subject, std::uint64_t now_ms, CalloutCommands& out) {
    const CalloutPasses& passes = scheduler.passes();
    const auto fails = [&](const ScheduledCallout& c) { return !passes.subject_holds(scheduler, c, subject, now_ms); };
    for (const ScheduledCallout& c : take_out_of_queues(scheduler, fails)) {
        retire_callout(scheduler, c, RetireReason::replaced, now_ms, out);
    }
    if (scheduler.card && fails(scheduler.card->callout)) scheduler.card.reset();
    withdraw_in_flight_if(scheduler, now_ms, out, [&](const InFlightCallout& e) { return fails(e.callout); });
}

namespace {

template <typename Report>
void sweep_window(CalloutScheduler& scheduler, std::uint64_t now_ms, CalloutCommands& out) {
    const CalloutPasses& passes = scheduler.passes();
    const auto closed = [&](const ScheduledCallout& c) {
        return holds<Report>(c) && !passes.speaking_window_open(c, now_ms);
    };
    for (const ScheduledCallout& c : take_out(scheduler.normal, closed)) {
        // A window can close before the deadline. The reason then is replaced, which keeps the
        // expiry mark for call-outs that really ran out of time.
        retire_callout(scheduler, c, now_ms < c.deadline_ms ? RetireReason::replaced : RetireReason::expired, now_ms,
                       out);
    }
    if (scheduler.card && closed(scheduler.card->callout)) scheduler.card.reset();
    withdraw_in_flight_if(scheduler, now_ms, out, [&](const InFlightCallout& e) { return closed(e.callout); });
}

}  // namespace

void sweep_report_windows(CalloutScheduler& scheduler, std::uint64_t now_ms, CalloutCommands& out) {
    sweep_window<LapTimeReport>(scheduler, now_ms, out);
    sweep_window<PositionChange>(scheduler, now_ms, out);
}

// The gates below are applied to in-flight call-outs and the card; queued ones are reached here
// only through the subject sweeps.
CalloutCommands reapply_callout_gates(CalloutScheduler& scheduler, std::uint64_t now_ms) {
    CalloutCommands out;
    sweep_subject(scheduler, CalloutSubject::introduction, now_ms, out);
    sweep_subject(scheduler, CalloutSubject::pit_exit, now_ms, out);
    const CalloutSettings& settings = scheduler.settings;
    // A missing session does not block these two kinds, but a silent voice does. Urgency 2 is used
    // because anything below it would pass the topic switch unchecked.
    const bool speeding_blocked = !settings.voice || (scheduler.session && !gate_admits(scheduler, kind::pit_speeding, 2));
    const bool requests_blocked =
        !settings.voice || (scheduler.session && !gate_admits(scheduler, kind::pit_service_requests, 2));
    const auto stays = [&](const ScheduledCallout& c) {
        if (!c.has_kind()) return settings.voice && gate_admits(scheduler, kNoKind, c.urgency);
        if (settings.muted(c.kind)) return false;
        // Live kinds and confirmations are stricter: without a session the gate refuses them.
        if (is_live_kind(c.kind) && !(settings.voice && gate_admits(scheduler, c.kind, c.urgency))) return false;
        if (c.kind == kind::pit_speeding && speeding_blocked) return false;
        return !(c.kind == kind::pit_service_requests && requests_blocked);
    };
    // The index advances only when an entry stays, since an erase moves the next one into its
    // place. The reference c is dead after the erase, so its flag, speech and id are dealt with
    // first.
    for (std::size_t i = 0; i < scheduler.in_flight.size();) {
        const ScheduledCallout& c = scheduler.in_flight[i].callout;
        if (stays(c)) {
            ++i;
            continue;
        }
        clear_queued(c);
        if (scheduler.speaking(c.id)) scheduler.end_speech(now_ms);
        // A withdrawal past the deadline would reach nothing the voice still holds.
        if (now_ms < c.deadline_ms) out.emplace_back(WithdrawCallout{c.id});
        scheduler.in_flight.erase(scheduler.in_flight.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (scheduler.card) {
        const std::uint8_t k = scheduler.card->callout.kind;
        // Unlike the in-flight test, this ignores the voice setting, as a card can be shown
        // without it.
        const bool refused = (k == kind::pit_speeding || k == kind::pit_service_requests) && scheduler.session &&
                             !gate_admits(scheduler, k, 2);
        if (settings.muted(k) || refused) scheduler.card.reset();
    }
    sweep_subject(scheduler, CalloutSubject::gaps, now_ms, out);
    sweep_subject(scheduler, CalloutSubject::opponent_pit, now_ms, out);
    return out;
}

void queue_telemetry_confirmation(CalloutScheduler& scheduler, std::uint64_t now_ms, const CalloutSessionKey& key,
                                  std::shared_ptr<TelemetryConfirmation> confirmation, CalloutCommands& out) {
    if (!confirmation) return;
    if (!telemetry_request_valid(*confirmation, now_ms) || confirmation->session != key.identity ||
        gate_callout(scheduler.settings, kNoKind, 3, key.session_type) != GateVerdict::admitted) {
        // A refused confirmation gets its flag cleared here because it never reaches a queue that
        // would clear it later.
        confirmation->queued = false;
        return;
    }
    std::string dedupe = fmt::format("telemetry-{}-{}-{}", confirmation->first, confirmation->second,
                                     confirmation->session.sim);
    if (scheduler.dedupe.contains(dedupe)) {
        bump(scheduler.counters.dedupe_refused);
        return;
    }
    // The key is remembered before queueing and stays remembered if the call-out is evicted, so
    // the same confirmation is refused until newer keys push it out.
    scheduler.dedupe.remember(dedupe);
    // Raised first, so that the id and the sequence below carry the same new number.
    bump(scheduler.counters.sequence);
    ScheduledCallout callout;
    callout.key = std::move(dedupe);
    callout.id = callout_id(key.identity.generation, scheduler.counters.sequence);
    callout.session = key.identity;
    // Both times come from the confirmation, so waiting before this call does not extend its life.
    callout.created_ms = confirmation->created_ms;
    callout.deadline_ms = confirmation->deadline_ms;
    callout.sequence = scheduler.counters.sequence;
    callout.urgency = 3;
    callout.kind = kNoKind;
    // Read before the next line moves the pointer away.
    const CalloutLanguage language = confirmation->language;
    callout.payload = TelemetryReceived{std::move(confirmation), language};
    bump(scheduler.counters.accepted);
    enqueue_callout(scheduler, std::move(callout), now_ms, out);
}

// With force every confirmation leaves; otherwise only those no longer valid. Queued ones go
// without retirement, so they add no record and no retired count.
CalloutCommands purge_telemetry_confirmations(CalloutScheduler& scheduler, std::uint64_t now_ms, bool force) {
    CalloutCommands out;
    const auto leaves = [&](const ScheduledCallout& c) {
        const TelemetryConfirmation* confirmation = c.confirmation();
        return confirmation != nullptr && (force || !telemetry_request_valid(*confirmation, now_ms));
    };
    for (const ScheduledCallout& c : take_out_of_queues(scheduler, leaves)) clear_queued(c);
    // A notice whose window lapsed leaves the card too.
    if (scheduler.card && leaves(scheduler.card->callout)) scheduler.card.reset();
    withdraw_in_flight_if(scheduler, now_ms, out, [&](const InFlightCallout& e) {
        if (e.callout.has_kind()) return false;
        const TelemetryConfirmation* confirmation = e.callout.confirmation();
        const bool stays = !force && confirmation != nullptr && telemetry_request_valid(*confirmation, now_ms);
        // The predicate clears the flag itself, before the entry is withdrawn.
        if (!stays) clear_queued(e.callout);
        return !stays;
    });
    return out;
}

// The proposed end is used only for kinds with a fixed hold and no deadline of their own. With a
// proposal of 18,000 and a deadline of 30,000, a live kind outside the lists below ends at 30,000
// when sim is 0, and at 18,000 otherwise.
std::uint64_t card_hold_end(const ScheduledCallout& c, std::uint64_t proposed_ms) {
    if (!c.has_kind()) return c.deadline_ms;
    const bool fixed_hold = !is_live_kind(c.kind) || c.session.sim != 0;
    const bool own_deadline_payload = holds<Introduction>(c) || holds<PitExitRecap>(c) || holds<LapTimeReport>(c) ||
                                      holds<PositionChange>(c) || holds<OpponentPit>(c) || holds<FuelCoversRace>(c) ||
                                      holds<ClassGaps>(c) || holds<TyresPitExit>(c);
    const bool own_deadline_kind = c.kind == kind::personal_incidents || c.kind == kind::pit_entry_recap ||
                                   c.kind == kind::pit_limiter || c.kind == kind::pit_speeding ||
                                   c.kind == kind::pit_service_requests || is_pit_service_status_kind(c.kind);
    return fixed_hold && !own_deadline_payload && !own_deadline_kind ? proposed_ms : c.deadline_ms;
}

}  // namespace zv::callouts
