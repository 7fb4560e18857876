/*
 * Runs one evaluation step of the call-outs and turns its outcome into commands for the voice and
 * the card. A step first books what the voice reported as finished or undelivered, then takes one
 * of three ways: the full path with live data, a reduced one without, or a reset when tick and
 * context disagree on the session. The trigger candidates become queued call-outs, and sweeps and
 * expiry thin the queues before the dispatch pass picks. State lives in CalloutScheduler, while
 * family rules sit behind CalloutPasses. The order of the phases matters, because later ones rely
 * on what earlier ones removed or stored. Views and commands go out last.
 */
#include "callouts/scheduler.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "core/json.hpp"
#include "core/log.hpp"
#include "callouts/texts.hpp"
#include "core/overloaded.hpp"

namespace zv::callouts {

// The deadline itself is already too late: with a deadline of 5000 a request passes at 4999 and
// fails at 5000. A request without an owner is invalid.
bool telemetry_request_valid(const TelemetryConfirmation& c, std::uint64_t now_ms) {
    return now_ms < c.deadline_ms && c.queued.load() && c.owner != nullptr && c.owner->accepts(now_ms);
}

// The owner decides first and the flag follows, so a refusal, or a missing owner, leaves the
// delivered flag as it was.
bool mark_telemetry_delivered(TelemetryConfirmation& c, std::uint64_t remaining_ms) {
    if (c.owner == nullptr || !c.owner->accept_delivery(remaining_ms)) return false;
    c.delivered = true;
    return true;
}

// The pointer is borrowed from the payload's shared pointer, so it must not outlive this call-out
// unless something else holds the confirmation. It is mutable even from a const call-out, which is
// how the booking code clears the queued flag.
TelemetryConfirmation* ScheduledCallout::confirmation() const {
    const auto* received = std::get_if<TelemetryReceived>(&payload);
    return received == nullptr ? nullptr : received->confirmation.get();
}

// Generation 3 and sequence 17 give "callout-3-17". The voice reports speech back by this string,
// and the in-flight list is searched by it.
std::string callout_id(std::uint64_t generation, std::uint64_t sequence) {
    return fmt::format("callout-{}-{}", generation, sequence);
}

namespace {

// A plain cast would wrap, turning 4294967296 into 0; the clamp gives 4294967295 instead. This
// matters for a deadline that means never, which sits at the largest 64-bit value.
std::uint32_t clamp_u32(std::uint64_t v) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

// Tone and evidence come from the payload passed in, while identity, session and times come from
// the call-out. The origin keeps its default of 0, proactive.
CalloutRecord build_callout_record(const ScheduledCallout& callout, const CalloutPayload& payload,
                                   std::string display_text, std::uint64_t now_ms, std::uint8_t state) {
    CalloutRecord r;
    r.message_id = callout.id;
    r.event_key = callout.key;
    r.kind = callout.kind;
    r.priority = callout.urgency;
    r.tone = callout_tone(payload);
    r.text = std::move(display_text);
    // The more urgent call-outs, with urgency 0 or 1, get the short budget of 5 words and the rest
    // 12.
    r.word_budget = callout.urgency < 2 ? 5 : 12;
    r.evidence = callout_metrics(payload);
    r.sim = callout.session.sim;
    r.generation = callout.session.generation;
    r.context_revision = callout.session.counter;
    r.age_ms = clamp_u32(elapsed_ms(now_ms, callout.created_ms));
    // The lifetime is counted from creation, not from now. Created at 1000 with a deadline of 9000
    // and built at 3000, the record has an age of 2000 and a lifetime of 8000.
    r.ttl_ms = clamp_u32(elapsed_ms(callout.deadline_ms, callout.created_ms));
    r.state = state;
    return r;
}

namespace {

// A name's position is the code stored in the record, so reordering either table changes the JSON
// without any compile error.
constexpr std::array<std::string_view, 3> kOrigins = {"proactive", "narrative", "answer"};
constexpr std::array<std::string_view, 4> kStates = {"pending", "delivered", "cancelled", "expired"};

template <std::size_t N>
void append_name(std::string& out, const std::array<std::string_view, N>& names, std::uint8_t value) {
    // A code beyond the table is written as null, which keeps the object well formed and the key
    // present.
    if (value < N) {
        core::append_json_string(out, names[value]);
    } else {
        out += "null";
    }
}

}  // namespace

std::string write_callout_record(const CalloutRecord& r) {
    std::string out = "{";
    // The flag is shared by the top-level keys through the lambda, and tells append_json_key
    // whether a key is the first of its object. Nested objects need a flag of their own.
    bool first = true;
    const auto key = [&](std::string_view k) { core::append_json_key(out, first, k); };
    key("schemaVersion");
    out += "1";
    key("messageId");
    core::append_json_string(out, r.message_id);
    key("eventKey");
    core::append_json_string(out, r.event_key);
    key("calloutId");
    // A kind without a name, such as a call-out that has none, still gets its key, with null as
    // the value.
    if (const auto name = kind_name(r.kind)) {
        core::append_json_string(out, *name);
    } else {
        out += "null";
    }
    key("origin");
    append_name(out, kOrigins, r.origin);
    key("priority");
    core::append_json_string(out, fmt::format("P{}", r.priority));
    key("tone");
    core::append_json_string(out, callout_tone_name(r.tone));
    key("text");
    core::append_json_string(out, r.text);
    key("wordBudget");
    out += fmt::format("{}", r.word_budget);
    key("evidence");
    out += "[";
    for (std::size_t i = 0; i < r.evidence.size(); ++i) {
        if (i != 0) out += ",";
        // Declared inside the loop, so the separators start afresh for each metric and the outer
        // flag stays untouched.
        bool metric_first = true;
        out += "{";
        core::append_json_key(out, metric_first, "key");
        core::append_json_string(out, r.evidence[i].name);
        core::append_json_key(out, metric_first, "value");
        core::append_f64(out, r.evidence[i].value);
        core::append_json_key(out, metric_first, "unit");
        core::append_json_string(out, metric_unit_name(r.evidence[i].unit));
        out += "}";
    }
    out += "]";
    key("sim");
    // Zero is iracing and every other value reads as lmu, so a third simulator needs a change
    // here.
    core::append_json_string(out, r.sim == 0 ? "iracing" : "lmu");
    key("generation");
    out += fmt::format("{}", r.generation);
    key("contextRevision");
    out += fmt::format("{}", r.context_revision);
    key("ageMs");
    out += fmt::format("{}", r.age_ms);
    key("ttlMs");
    out += fmt::format("{}", r.ttl_ms);
    key("state");
    append_name(out, kStates, r.state);
    out += "}";
    return out;
}

// None of the three pointers may be null: the clock, the observer and the passes are dereferenced
// later without a test.
CalloutScheduler::CalloutScheduler(std::shared_ptr<const core::Clock> clock, std::shared_ptr<LiveVoiceObserver> observer,
                                   std::shared_ptr<CalloutPasses> passes)
    : clock_(std::move(clock)), observer_(std::move(observer)), passes_(std::move(passes)) {}

// A clock reading before its epoch becomes 0, since casting a negative count to unsigned would
// give a huge time and expire everything at once.
std::uint64_t CalloutScheduler::now_ms() const {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->monotonic_now().time_since_epoch());
    return since.count() < 0 ? 0 : static_cast<std::uint64_t>(since.count());
}

// The moment is passed in because a speech that ran out ended at its deadline, which can lie
// before the current step.
void CalloutScheduler::end_speech(std::uint64_t at_ms) {
    speech.reset();
    last_delivery_ms = at_ms;
}

// Commands are visited in the order the step appended them, so a stop or withdrawal placed before
// a speak request reaches the voice before it.
void deliver_native_callouts(CalloutScheduler& scheduler, const CalloutCommands& commands) {
    LiveVoiceObserver& observer = scheduler.observer();
    for (const CalloutCommand& command : commands) {
        std::visit(core::Overloaded{
                       [&](const std::shared_ptr<const SpeakRequest>& request) {
                           // A null request is skipped. The returned flag about the card is not
                           // used here.
                           if (request) observer.publish_delivered_callout(*request);
                       },
                       [&](const StopSpeaking& stop) { observer.stop_speaking(stop.fade_ms); },
                       [&](const WithdrawCallout& withdraw) { observer.withdraw_callout(withdraw.id); },
                       [&](const CalloutRecord& record) {
                           // Reason 5 alone gets the first message; the retire reasons 0 to 3 and
                           // undelivered, 4, share the second.
                           core::log::event(core::log::logger<"callouts::native_callouts">(), core::log::Level::debug,
                                            record.reason == kReasonShownNotSpoken
                                                ? "engineer callout shown on the card, not spoken"
                                                : "engineer callout never reached the driver",
                                            {{"reason", static_cast<std::uint64_t>(record.reason)},
                                             {"message_id", record.message_id}});
                           CalloutCardQueue& queue = *scheduler.card_queue();
                           // The lock is taken per record and released before the next command, so
                           // a reader of the card queue waits for one push at most.
                           const std::scoped_lock guard(queue.lock);
                           // At 64 records the oldest makes room, so a reader that stops reading
                           // loses old records and the queue stays bounded.
                           if (queue.records.size() >= kCardQueueLimit) queue.records.pop_front();
                           queue.records.push_back(record);
                       },
                   },
                   command);
    }
}

std::uint64_t callout_created_at(const CalloutPayload& payload, std::uint64_t now_ms) {
    // A lap-time report without a record has no window start and counts as created now. With a
    // window start of 1000 and a step at 1400, the call-out is already 400 ms old when it is
    // queued.
    if (const auto* report = std::get_if<LapTimeReport>(&payload); report != nullptr && report->record) {
        return report->record->window_start_ms;
    }
    if (const auto* change = std::get_if<PositionChange>(&payload)) return change->valid_from_ms;
    return now_ms;
}

CalloutDeadline callout_deadline(const CalloutPolicy& row, const CalloutPayload& payload, const TriggerContext& context,
                                 std::uint64_t now_ms) {
    CalloutDeadline deadline = expiry_deadline(row, now_ms, context.lap_time_estimate_s, context.lap_fraction);
    // The reminder's own end replaces the time alone; whether the deadline is bound to the lap
    // still comes from the policy row.
    if (const auto* limiter = std::get_if<PitLimiter>(&payload)) deadline.at_ms = limiter->deadline_ms;
    return deadline;
}

namespace {

void append(CalloutCommands& out, CalloutCommands more) {
    std::ranges::move(more, std::back_inserter(out));
}

std::deque<InFlightCallout>::iterator in_flight_at(CalloutScheduler& scheduler, const std::string& id) {
    return std::ranges::find(scheduler.in_flight, id,
                             [](const InFlightCallout& e) -> const std::string& { return e.callout.id; });
}

// The pointer refers into the deque, so look the entry up again after anything that may erase from
// it.
InFlightCallout* find_in_flight(CalloutScheduler& scheduler, const std::string& id) {
    const auto found = in_flight_at(scheduler, id);
    return found == scheduler.in_flight.end() ? nullptr : &*found;
}

// Books a speech the voice reported as finished, in two lookups: the first settles the delivery,
// the second removes the entry. An id that is no longer in the list changes nothing unless it is
// still the current speech.
void book_finished(CalloutScheduler& scheduler, const std::string& id, std::uint64_t now_ms) {
    if (InFlightCallout* entry = find_in_flight(scheduler, id)) {
        if (TelemetryConfirmation* confirmation = entry->callout.confirmation()) {
            // A confirmation counts as delivered only while its speech is still the current one,
            // so a report that comes after the speech lapsed does not mark it.
            if (scheduler.speaking(id)) {
                // The test also guards the unsigned subtraction. A deadline of 5000 and a finish
                // at 4200 offer the owner 800 ms; at or past the deadline the owner is not asked.
                if (now_ms < confirmation->deadline_ms) {
                    mark_telemetry_delivered(*confirmation, confirmation->deadline_ms - now_ms);
                }
                confirmation->queued = false;
            }
        } else {
            scheduler.passes().book_spoken(scheduler, *entry, now_ms);
        }
    }
    // Looked up again: the booking may have changed the list. A finished
    // entry is acknowledged and leaves it.
    if (const auto found = in_flight_at(scheduler, id); found != scheduler.in_flight.end()) {
        // Moved out before the erase, because the departure booking still needs the call-out once
        // its slot is gone.
        const InFlightCallout entry = std::move(*found);
        scheduler.in_flight.erase(found);
        if (TelemetryConfirmation* confirmation = entry.callout.confirmation()) confirmation->queued = false;
        scheduler.passes().book_departure(scheduler, entry.callout, Departure::finished);
    }
    if (scheduler.speaking(id)) scheduler.end_speech(now_ms);
}

// Books speech the voice could not deliver. The entry leaves the list, the families hear of it,
// and a call-out of a speakable kind leaves a record for the card. An id already gone is ignored
// and not counted.
void book_undelivered(CalloutScheduler& scheduler, const std::string& id, std::uint64_t now_ms, CalloutCommands& out) {
    const auto found = in_flight_at(scheduler, id);
    if (found == scheduler.in_flight.end()) return;
    InFlightCallout entry = std::move(*found);
    scheduler.in_flight.erase(found);
    bump(scheduler.counters.undelivered);
    if (TelemetryConfirmation* confirmation = entry.callout.confirmation()) confirmation->queued = false;
    scheduler.passes().book_departure(scheduler, entry.callout, Departure::undelivered);
    // Resets the speech directly instead of calling end_speech, so the time of the last delivery
    // stays as it was: nothing was delivered now.
    if (scheduler.speaking(id)) scheduler.speech.reset();
    const CalloutPolicy* row = entry.callout.has_kind() ? callout_policy(entry.callout.kind) : nullptr;
    if (row == nullptr || !row->speakable) return;
    // Built from the payload as spoken, so the evidence matches the display text. If the card had
    // shown it, the state is delivered with reason 5, otherwise expired with reason 4.
    CalloutRecord record = build_callout_record(entry.callout, entry.spoken, entry.display_text, now_ms,
                                                entry.shown_on_card ? kRecordDelivered : kRecordExpired);
    record.reason = entry.shown_on_card ? kReasonShownNotSpoken : kReasonUndelivered;
    out.emplace_back(std::move(record));
}

void drop_confirmation(std::shared_ptr<TelemetryConfirmation>& confirmation) {
    // The flag is cleared before the pointer is let go, because the owner may hold the same
    // confirmation and would otherwise still see it as queued.
    if (confirmation) confirmation->queued = false;
    confirmation.reset();
}

// Absent views are passed on as null, so in a step without live data the voice receives empty
// views in place of the last ones.
void publish_views(CalloutScheduler& scheduler, const LiveViews& views) {
    LiveVoiceObserver& observer = scheduler.observer();
    observer.observe_introduction(views.introduction);
    observer.observe_pit_exit_plan(views.pit_exit);
    observer.observe_pit_speeding(views.speeding);
    observer.observe_class_gaps(views.gaps);
    observer.observe_opponent_pit_calls(views.opponent_pits);
    observer.observe_fuel_view(views.fuel);
    observer.observe_pit_service_requests(views.pit_requests);
}

// A yellow still queued for the caution a local green ends.
bool yellow_of_episode(const ScheduledCallout& c, std::uint64_t episode) {
    const auto* yellow = std::get_if<FlagYellow>(&c.payload);
    return yellow != nullptr && yellow->episode == episode;
}

// Takes the candidates in order through duplicate check, family pre-check, gate and cooldown, and
// queues those that pass. The order decides what is counted and booked: a duplicate is counted
// without telling the families, while a gate or cooldown refusal is also booked as a departure.
void admit_candidates(CalloutScheduler& scheduler, std::vector<CalloutCandidate> candidates,
                      const TriggerContext& context, std::uint64_t now_ms, CalloutCommands& out) {
    CalloutPasses& passes = scheduler.passes();
    // Built once, so all candidates of the step are measured against the same time, lap and stint.
    const CooldownClock clock{now_ms, context.lap_timing_valid, context.current_lap, scheduler.stint,
                              context.lap_time_estimate_s};
    for (CalloutCandidate& candidate : candidates) {
        const auto* received = std::get_if<TelemetryReceived>(&candidate.payload);
        const CalloutPolicy* row = callout_policy(candidate.kind);
        // Telemetry confirmations enter through queue_telemetry_confirmation, not here, so one
        // that arrives as a candidate is marked as no longer queued. The null check on the row
        // also protects its use for the deadline below.
        if (received != nullptr || row == nullptr) {
            if (received != nullptr && received->confirmation) received->confirmation->queued = false;
            continue;
        }
        if (scheduler.dedupe.contains(candidate.key)) {
            bump(scheduler.counters.dedupe_refused);
            continue;
        }
        if (!passes.precheck_candidate(scheduler, candidate, now_ms)) continue;
        // Filled in just far enough for a refusal to be booked. Id, key, sequence and deadline are
        // still unset at that point, so a refused departure must not be identified by them.
        ScheduledCallout callout;
        callout.payload = candidate.payload;
        callout.kind = candidate.kind;
        callout.urgency = candidate.urgency;
        callout.session = context.identity;
        const GateVerdict verdict = gate_callout(scheduler.settings, candidate.kind, candidate.urgency,
                                                 context.session_type);
        if (verdict != GateVerdict::admitted) {
            // The verdict's number is the index into an array of three, so a new kind of refusal
            // needs a larger array.
            bump(scheduler.counters.gate_refused[static_cast<std::size_t>(verdict)]);
            passes.book_departure(scheduler, callout, Departure::refused);
            continue;
        }
        if (scheduler.cooldowns.cooling(candidate.kind, candidate.variant, clock)) {
            bump(scheduler.counters.cooldown_refused);
            passes.book_departure(scheduler, callout, Departure::refused);
            continue;
        }
        // A newer flag call-out pushes out those of its kind still waiting in the normal queue.
        // This comes after the gate and cooldown, so a refused flag cannot remove one that was
        // already accepted.
        if (candidate.kind == kind::flag_yellow || std::holds_alternative<FlagSignal>(candidate.payload)) {
            for (const ScheduledCallout& c :
                 take_out(scheduler.normal, [&](const ScheduledCallout& c) { return c.kind == candidate.kind; })) {
                retire_callout(scheduler, c, RetireReason::replaced, now_ms, out);
            }
        }
        // A local green for episode 4 that finds the yellow of episode 4 still in the normal queue
        // cancels it and is dropped too. If no such yellow waits there, the green carries on to be
        // queued. Full-course greens skip this.
        if (const auto* green = std::get_if<FlagGreen>(&candidate.payload);
            green != nullptr && candidate.kind == kind::flag_green && !green->full_course) {
            std::vector<ScheduledCallout> yellows = take_out(
                scheduler.normal, [&](const ScheduledCallout& c) { return yellow_of_episode(c, green->episode); });
            if (!yellows.empty()) {
                // The caution ended before its yellow was said: neither is worth saying now.
                bump(scheduler.counters.yellows_cancelled);
                // The key is spent although the green is not queued, so the same green cannot be
                // admitted by a later step once its yellow is gone. Its cooldown is not started.
                scheduler.dedupe.remember(candidate.key);
                for (const ScheduledCallout& c : yellows) retire_callout(scheduler, c, RetireReason::replaced, now_ms, out);
                continue;
            }
        }
        // Key and cooldown are written only now, after the refusals, so a candidate turned down by
        // a gate or cooldown may be offered again under the same key.
        scheduler.dedupe.remember(candidate.key);
        scheduler.cooldowns.write(candidate.kind, candidate.variant, clock);
        const CalloutDeadline deadline = callout_deadline(*row, candidate.payload, context, now_ms);
        // The policy gives the deadline first and the family may then change it; the family sees
        // the candidate with its key still in place, before the move below.
        callout.deadline_ms = passes.cap_deadline(scheduler, candidate, deadline.at_ms);
        callout.lap_bound = deadline.lap_bound;
        callout.created_ms = callout_created_at(candidate.payload, now_ms);
        // Counted up before use, so the first call-out of a fresh scheduler has sequence 1.
        bump(scheduler.counters.sequence);
        callout.sequence = scheduler.counters.sequence;
        callout.id = callout_id(context.identity.generation, callout.sequence);
        callout.key = std::move(candidate.key);
        bump(scheduler.counters.accepted);
        enqueue_callout(scheduler, std::move(callout), now_ms, out);
    }
}

// The kinds whose current speech main_path tests with speech_may_go_on; speech of other kinds is
// not stopped by that test.
bool is_pit_or_incident_speech(std::uint8_t k) {
    return k == kind::personal_incidents || k == kind::pit_entry_recap || k == kind::pit_limiter ||
           is_pit_service_status_kind(k);
}

// Phase 15: what went away from under the pit speeding, pit request and fuel
// call-outs, then the family sweeps.
void sweep_subjects(CalloutScheduler& scheduler, std::uint64_t now_ms, CalloutCommands& out) {
    const CalloutPasses& passes = scheduler.passes();
    const auto holds = [&](const ScheduledCallout& c, CalloutSubject s) {
        return passes.subject_holds(scheduler, c, s, now_ms);
    };
    // Being in flight does not protect a speeding call-out: it is withdrawn at its deadline, or
    // earlier when the reading no longer holds.
    withdraw_in_flight_if(scheduler, now_ms, out, [&](const InFlightCallout& e) {
        return e.callout.kind == kind::pit_speeding &&
               (now_ms >= e.callout.deadline_ms || !holds(e.callout, CalloutSubject::speeding));
    });
    if (scheduler.card) {
        const ScheduledCallout& shown = scheduler.card->callout;
        // The two kinds differ on the card. A speeding card goes when its reading no longer holds,
        // while a pit request card also goes once its second end time is reached.
        const bool gone = (shown.kind == kind::pit_speeding && !holds(shown, CalloutSubject::speeding)) ||
                          (shown.kind == kind::pit_service_requests &&
                           (now_ms >= scheduler.card->second_end_ms || !holds(shown, CalloutSubject::pit_request)));
        if (gone) scheduler.card.reset();
    }
    withdraw_in_flight_if(scheduler, now_ms, out, [&](const InFlightCallout& e) {
        return e.callout.kind == kind::pit_service_requests &&
               (now_ms >= e.callout.deadline_ms || !holds(e.callout, CalloutSubject::pit_request));
    });
    // Chosen by payload type, not by kind, and reused for the queues, the card and the in-flight
    // list so that the three agree on what has gone.
    const auto fuel_gone = [&](const ScheduledCallout& c) {
        return std::holds_alternative<FuelCoversRace>(c.payload) && !holds(c, CalloutSubject::fuel);
    };
    for (const ScheduledCallout& c : take_out_of_queues(scheduler, fuel_gone)) retire_callout(scheduler, c, RetireReason::replaced, now_ms, out);
    if (scheduler.card && fuel_gone(scheduler.card->callout)) scheduler.card.reset();
    withdraw_in_flight_if(scheduler, now_ms, out, [&](const InFlightCallout& e) { return fuel_gone(e.callout); });
    // These families need no special deadline handling, so the shared sweep covers queues, card
    // and in-flight entries for each.
    for (CalloutSubject s : {CalloutSubject::introduction, CalloutSubject::pit_exit, CalloutSubject::gaps,
                             CalloutSubject::opponent_pit}) {
        sweep_subject(scheduler, s, now_ms, out);
    }
}

// The step with live data. Clean-up comes before admission so that new candidates meet current
// state, and the sweeps follow it so that they also cover what was just queued.
void main_path(CalloutScheduler& scheduler, const CalloutSessionKey& key, const TriggerContext& context,
               std::shared_ptr<TelemetryConfirmation> confirmation, std::uint64_t now_ms, CalloutCommands& out) {
    CalloutPasses& passes = scheduler.passes();
    // 4. A new session starts over; the first one is only stored.
    const CalloutSessionKey context_key{context.identity, context.session_type, context.addressing};
    // A change of addressing alone does not reset; it is stored with the new key.
    if (scheduler.session && (scheduler.session->identity != context.identity ||
                              scheduler.session->session_type != context.session_type)) {
        passes.reset_session(scheduler, out);
    }
    // Stored after the reset, so the new key stands whatever the reset did to the old one.
    scheduler.session = context_key;
    // 5, 6.
    append(out, reapply_callout_gates(scheduler, now_ms));
    append(out, purge_telemetry_confirmations(scheduler, now_ms, false));
    // Queued after the purge, so the purge of this step does not see the new confirmation.
    if (confirmation) queue_telemetry_confirmation(scheduler, now_ms, key, std::move(confirmation), out);
    // 7. Lap change.
    bool lap_advanced = false;
    // Only an increase counts as a new lap. The first reading is just stored, and a lower count is
    // stored without clearing the per-lap deliveries.
    if (scheduler.completed_laps_seen && context.completed_laps > *scheduler.completed_laps_seen) {
        scheduler.counters.deliveries_this_lap = 0;
        lap_advanced = true;
    }
    scheduler.completed_laps_seen = context.completed_laps;
    // 8. A speech the voice never reported ends at its deadline.
    if (scheduler.speech && now_ms >= scheduler.speech->deadline_ms) {
        // Copied because end_speech clears the original. With a deadline of 8000 and a step at
        // 8120, the last delivery is booked at 8000, so a late step does not push it back.
        const CurrentSpeech lapsed = *scheduler.speech;
        if (InFlightCallout* entry = find_in_flight(scheduler, lapsed.id)) {
            if (TelemetryConfirmation* c = entry->callout.confirmation()) c->queued = false;
        }
        scheduler.end_speech(lapsed.deadline_ms);
    }
    // 9. Calm window.
    if (passes.classify_driving_calm(context) != kCalm) {
        // One step that is not calm closes the window and the wait begins again. The serial is
        // kept, so each confirmed window has a number of its own.
        scheduler.calm.open = false;
        scheduler.calm.confirmed = false;
    } else {
        if (!scheduler.calm.open) scheduler.calm = {true, now_ms, scheduler.calm.serial, false};
        // A window opened at 10000 is not confirmed at 10250 but is at 10300. The serial goes up
        // once per window, as the confirmed flag blocks a second pass.
        if (!scheduler.calm.confirmed && elapsed_ms(now_ms, scheduler.calm.since_ms) >= kCalmConfirmMs) {
            scheduler.calm.confirmed = true;
            bump(scheduler.calm.serial);
        }
    }
    // 10, 11.
    admit_candidates(scheduler, evaluate_callout_triggers(scheduler.triggers, now_ms, context, scheduler), context,
                     now_ms, out);
    // 12. In-flight staleness.
    withdraw_in_flight_if(scheduler, now_ms, out, [&](const InFlightCallout& e) {
        // The entry is passed along so that the test can look at the payload as spoken; the card
        // check below has no entry and passes null.
        return e.callout.has_kind() && is_live_kind(e.callout.kind) &&
               passes.stale(scheduler, e.callout, &e, context, now_ms);
    });
    // 13. Card staleness.
    if (scheduler.card && is_live_kind(scheduler.card->callout.kind) &&
        passes.stale(scheduler, scheduler.card->callout, nullptr, context, now_ms)) {
        scheduler.card.reset();
    }
    // 14, 15.
    sweep_report_windows(scheduler, now_ms, out);
    sweep_subjects(scheduler, now_ms, out);
    // 16. The pit or incident call-out being spoken stops when its subject went.
    if (scheduler.speech && is_pit_or_incident_speech(scheduler.speech->kind)) {
        // If the speech has no in-flight entry left, there is no payload to judge and it goes on.
        if (InFlightCallout* entry = find_in_flight(scheduler, scheduler.speech->id);
            entry != nullptr && !passes.speech_may_go_on(scheduler, *entry, context)) {
            // The entry stays in the in-flight list; a later report from the voice can still find
            // and remove it.
            passes.book_departure(scheduler, entry->callout, Departure::undelivered);
            scheduler.end_speech(now_ms);
            bump(scheduler.counters.speeches_stopped);
            out.emplace_back(StopSpeaking{kFadeMs, kStopSubjectGone});
        }
    }
    // 17, 18.
    expire_queued_callouts(scheduler, now_ms, lap_advanced, out);
    // Dispatch comes last, so it picks from queues that are already swept and expired, and a
    // call-out admitted in this step can be chosen at once.
    passes.dispatch(scheduler, now_ms, key, &context, out);
}

// The step without live data: no triggers run and no subjects are swept, but queues still expire
// and dispatch still runs. The session is compared with the tick's key, as there is no context to
// take it from.
void idle_path(CalloutScheduler& scheduler, const CalloutSessionKey& key,
               std::shared_ptr<TelemetryConfirmation> confirmation, std::uint64_t now_ms, CalloutCommands& out) {
    CalloutPasses& passes = scheduler.passes();
    const bool same = scheduler.session && scheduler.session->identity == key.identity &&
                      scheduler.session->session_type == key.session_type;
    if (!same) {
        // With no session stored there is nothing to start over, so the first key is only kept.
        if (scheduler.session) passes.reset_session(scheduler, out);
        scheduler.session = key;
    }
    passes.quiet(scheduler, now_ms, out);
    append(out, reapply_callout_gates(scheduler, now_ms));
    append(out, purge_telemetry_confirmations(scheduler, now_ms, false));
    if (confirmation) queue_telemetry_confirmation(scheduler, now_ms, key, std::move(confirmation), out);
    if (scheduler.speech && now_ms >= scheduler.speech->deadline_ms) scheduler.end_speech(scheduler.speech->deadline_ms);
    // Calm cannot be judged without live data, so the window must be confirmed anew when the data
    // returns.
    scheduler.calm.open = false;
    scheduler.calm.confirmed = false;
    expire_queued_callouts(scheduler, now_ms, false, out);
    // The null context tells dispatch that there is no live data, so an implementation has to test
    // it before use.
    passes.dispatch(scheduler, now_ms, key, nullptr, out);
}

}  // namespace

CalloutCommands schedule_callouts(CalloutScheduler& scheduler, const CalloutSessionKey& key,
                                  const TriggerContext* context, std::shared_ptr<TelemetryConfirmation> confirmation) {
    // Read once and handed to all phases, so deadlines compared in one step agree with each other.
    const std::uint64_t now_ms = scheduler.now_ms();
    CalloutCommands out;
    // Finished reports go first: an id in both lists is removed here, and the undelivered pass
    // then finds nothing to count. Both run before the session check, so reports are booked even
    // when the step ends in a reset.
    for (const std::string& id : scheduler.observer().take_finished_callout_ids()) book_finished(scheduler, id, now_ms);
    for (const std::string& id : scheduler.observer().take_undelivered_callout_ids()) {
        book_undelivered(scheduler, id, now_ms, out);
    }
    // All three parts of the key must match for the full path, addressing included, although a
    // change of addressing between steps does not reset the session.
    if (context == nullptr) {
        idle_path(scheduler, key, std::move(confirmation), now_ms, out);
    } else if (context->identity == key.identity && context->session_type == key.session_type &&
               context->addressing == key.addressing) {
        main_path(scheduler, key, *context, std::move(confirmation), now_ms, out);
    } else {
        // The tick and its live record disagree about the session: nothing is said on it.
        drop_confirmation(confirmation);
        scheduler.passes().reset_session(scheduler, out);
    }
    // Views go out before the commands, so the voice already has this step's views when a speak
    // request arrives.
    publish_views(scheduler, context == nullptr ? LiveViews{} : scheduler.passes().build_views(scheduler, now_ms, *context));
    deliver_native_callouts(scheduler, out);
    // Already delivered at this point; a caller that delivered them again would put the records on
    // the card queue twice.
    return out;
}

}  // namespace zv::callouts
