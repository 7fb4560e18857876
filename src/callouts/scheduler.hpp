#pragma once

// The call-out scheduler: the one record the call-out tick owns, and the
// evaluation step that runs once per live tick. A step books what the voice
// reported, keys the session, admits the trigger families' candidates under
// the fixed policy, queues, retires and sweeps them, lets the dispatch pass
// pick what is said next, and hands the voice its live views. What it
// produces for the card and the voice is a list of commands, delivered before
// the step returns.
//
// Every time is a millisecond of the scheduler's one monotonic clock; sums
// saturate at the largest value (never) and differences stop at 0.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "callouts/metrics.hpp"
#include "callouts/payload.hpp"
#include "callouts/scheduler_policy.hpp"
#include "callouts/triggers.hpp"
#include "core/clock.hpp"

namespace zv::callouts {

// Who asked for a telemetry confirmation, and whether it still wants one.
class ConfirmationOwner {
public:
    virtual ~ConfirmationOwner() = default;
    // Open and its own limit not yet passed at `now_ms`.
    virtual bool accepts(std::uint64_t now_ms) const = 0;
    // Whether it takes the delivery with `remaining_ms` left before the deadline.
    virtual bool accept_delivery(std::uint64_t remaining_ms) = 0;
};

// The pending confirmation the tick keeps in a slot and hands to one step.
// Shared with its owner, so its flags are atomic.
struct TelemetryConfirmation {
    CalloutSessionIdentity session;
    std::uint64_t first = 0;  // the two numbers that identify the request
    std::uint64_t second = 0;
    std::uint64_t created_ms = 0;
    std::uint64_t deadline_ms = 0;
    CalloutLanguage language = CalloutLanguage::english;
    std::shared_ptr<ConfirmationOwner> owner;
    std::atomic<bool> queued{true};
    std::atomic<bool> delivered{false};
};

// Before the deadline, still queued, and its owner still accepts.
bool telemetry_request_valid(const TelemetryConfirmation& confirmation, std::uint64_t now_ms);
// Sets the delivered flag when the owner takes the delivery; true then.
bool mark_telemetry_delivered(TelemetryConfirmation& confirmation, std::uint64_t remaining_ms);

// The unit of the queues and the card slot.
struct ScheduledCallout {
    CalloutPayload payload;
    std::string key;  // the candidate's dedupe key
    std::string id;   // "callout-{generation}-{sequence}"
    CalloutSessionIdentity session;
    std::uint64_t created_ms = 0;
    std::uint64_t deadline_ms = 0;
    std::uint64_t sequence = 0;
    bool lap_bound = false;
    std::uint8_t urgency = 0;
    std::uint8_t kind = kNoKind;

    // The confirmation of a telemetry confirmation, else none.
    TelemetryConfirmation* confirmation() const;
    bool has_kind() const { return kind != kNoKind; }
};

std::string callout_id(std::uint64_t generation, std::uint64_t sequence);

// Built by the dispatch pass when it hands a call-out to the voice.
struct DispatchDelivery;

struct InFlightCallout {
    ScheduledCallout callout;
    CalloutPayload spoken;  // the payload as it was spoken
    std::string display_text;
    std::shared_ptr<const DispatchDelivery> delivery;
    bool shown_on_card = false;
};

inline constexpr std::size_t kInFlightLimit = 16;

// What the card shows of a call-out.
struct CalloutRecord {
    std::string message_id;
    std::string event_key;
    std::uint8_t kind = kNoKind;
    std::uint8_t origin = 0;  // 0 proactive, 1 narrative, 2 answer
    std::uint8_t priority = 0;
    CalloutTone tone = CalloutTone::neutral;
    std::string text;
    std::uint8_t word_budget = 12;
    std::vector<CalloutMetric> evidence;
    std::uint8_t sim = 0;
    std::uint64_t generation = 0;
    std::uint64_t context_revision = 0;
    std::uint32_t age_ms = 0;
    std::uint32_t ttl_ms = 0;
    std::uint8_t state = 0;   // 0 pending, 1 delivered, 2 cancelled, 3 expired
    std::uint8_t reason = 0;  // not serialised: retire reason 0..3, 4 undelivered, 5 shown not spoken
};

inline constexpr std::uint8_t kRecordDelivered = 1;
inline constexpr std::uint8_t kRecordExpired = 3;
inline constexpr std::uint8_t kReasonUndelivered = 4;
inline constexpr std::uint8_t kReasonShownNotSpoken = 5;

// The record of a call-out describing `payload` (its own, or the copy as
// spoken) with its display text; the caller sets the reason.
CalloutRecord build_callout_record(const ScheduledCallout& callout, const CalloutPayload& payload,
                                   std::string display_text, std::uint64_t now_ms, std::uint8_t state);
// One object, keys in record order, "schemaVersion" first and "state" last.
std::string write_callout_record(const CalloutRecord& record);

// The live views the voice side keeps between call-outs; each is built by
// its own builder and absent when it does not exist on a tick.
struct IntroductionView;
struct PitExitView;
struct SpeedingView;
struct GapView;
struct OpponentPitCallList;
struct FuelWindowView;
struct PitServiceRequestList;

struct LiveViews {
    std::shared_ptr<const IntroductionView> introduction;
    std::shared_ptr<const PitExitView> pit_exit;
    std::shared_ptr<const SpeedingView> speeding;
    std::shared_ptr<const GapView> gaps;
    std::shared_ptr<const OpponentPitCallList> opponent_pits;  // none: the empty list
    std::shared_ptr<const FuelWindowView> fuel;
    std::shared_ptr<const PitServiceRequestList> pit_requests;  // none: the empty list
};

// What the dispatch pass hands the voice for one call-out.
struct SpeakRequest {
    ScheduledCallout callout;
    std::string display_text;
    std::string spoken_text;
    std::uint64_t duration_ms = 0;
    CalloutLanguage language = CalloutLanguage::english;
    // The live view of the call-out's family, when it has one.
    LiveViews views;
};

inline constexpr std::uint32_t kFadeMs = 300;
inline constexpr std::uint8_t kStopSubjectGone = 0;
inline constexpr std::uint8_t kStopSessionReset = 2;

struct StopSpeaking {
    std::uint32_t fade_ms = kFadeMs;
    std::uint8_t reason = kStopSubjectGone;
};

struct WithdrawCallout {
    std::string id;
    std::uint32_t fade_ms = kFadeMs;
};

using CalloutCommand = std::variant<std::shared_ptr<const SpeakRequest>, StopSpeaking, WithdrawCallout, CalloutRecord>;
using CalloutCommands = std::vector<CalloutCommand>;

// How the step meets the voice side: live views and delivered call-outs go
// out, ids of finished and undelivered speech come back. Implementations
// lock themselves; the voice host runs on another thread.
class LiveVoiceObserver {
public:
    virtual ~LiveVoiceObserver() = default;
    virtual void observe_introduction(std::shared_ptr<const IntroductionView> view) = 0;
    virtual void observe_pit_exit_plan(std::shared_ptr<const PitExitView> view) = 0;
    virtual void observe_class_gaps(std::shared_ptr<const GapView> view) = 0;
    virtual void observe_opponent_pit_calls(std::shared_ptr<const OpponentPitCallList> calls) = 0;
    virtual void observe_fuel_view(std::shared_ptr<const FuelWindowView> view) = 0;
    virtual void observe_pit_service_requests(std::shared_ptr<const PitServiceRequestList> requests) = 0;
    virtual void observe_pit_speeding(std::shared_ptr<const SpeedingView> view) = 0;
    // True when no card was published.
    virtual bool publish_delivered_callout(const SpeakRequest& request) = 0;
    virtual void stop_speaking(std::uint32_t fade_ms) = 0;
    virtual void withdraw_callout(const std::string& id) = 0;
    // Oldest first; each call empties its queue.
    virtual std::vector<std::string> take_undelivered_callout_ids() = 0;
    virtual std::vector<std::string> take_finished_callout_ids() = 0;
};

// While no voice side runs: nothing is kept and nothing comes back.
class NoVoiceObserver final : public LiveVoiceObserver {
public:
    void observe_introduction(std::shared_ptr<const IntroductionView>) override {}
    void observe_pit_exit_plan(std::shared_ptr<const PitExitView>) override {}
    void observe_class_gaps(std::shared_ptr<const GapView>) override {}
    void observe_opponent_pit_calls(std::shared_ptr<const OpponentPitCallList>) override {}
    void observe_fuel_view(std::shared_ptr<const FuelWindowView>) override {}
    void observe_pit_service_requests(std::shared_ptr<const PitServiceRequestList>) override {}
    void observe_pit_speeding(std::shared_ptr<const SpeedingView>) override {}
    bool publish_delivered_callout(const SpeakRequest&) override { return true; }
    void stop_speaking(std::uint32_t) override {}
    void withdraw_callout(const std::string&) override {}
    std::vector<std::string> take_undelivered_callout_ids() override { return {}; }
    std::vector<std::string> take_finished_callout_ids() override { return {}; }
};

// The records the card overlay reads, oldest first, at most 64.
inline constexpr std::size_t kCardQueueLimit = 64;

struct CalloutCardQueue {
    mutable std::mutex lock;
    std::deque<CalloutRecord> records;
};

// The call-out on the call-out card.
struct CardSlot {
    ScheduledCallout callout;
    CalloutRecord record;
    std::uint64_t first_end_ms = 0;
    std::uint64_t second_end_ms = 0;
    std::uint8_t urgency = 0;
    std::uint8_t kind = kNoKind;
};

// A flag with the time it lasts until, read by the tick for the card state.
struct CardMark {
    bool on = false;
    std::uint64_t until_ms = 0;
};

struct CurrentSpeech {
    std::string id;
    std::uint64_t deadline_ms = 0;
    std::uint8_t urgency = 0;
    std::uint8_t kind = kNoKind;
};

struct CalmWindow {
    bool open = false;
    std::uint64_t since_ms = 0;
    std::uint64_t serial = 0;
    bool confirmed = false;
};

inline constexpr std::uint8_t kCalm = 7;
inline constexpr std::uint64_t kCalmConfirmMs = 300;

// A hold the call-out tick starts: for a while since `at_ms` (it gives up
// after two minutes) or until `at_ms`.
struct ExternalHold {
    enum class Form : std::uint8_t { off, for_a_while, until };
    Form form = Form::off;
    std::uint64_t at_ms = 0;
};

// The hold while the driver talks to the engineer: talking since `at_ms`,
// cooling until `at_ms`, or stuck after two minutes of talking.
struct TalkingHold {
    enum class State : std::uint8_t { off, talking, cooling, stuck };
    State state = State::off;
    std::uint64_t at_ms = 0;
};

struct DispatchState {
    ExternalHold external_hold;
    TalkingHold talking_hold;
    std::optional<std::uint64_t> last_corner_name_ms;
    std::optional<std::uint64_t> last_pit_entry_recap_ms;
};

// `RetireReason`: why a queued call-out left.
enum class RetireReason : std::uint8_t { expired = 0, replaced = 1, evicted = 2, refused_at_dispatch = 3 };

// Saturating counters; none is reset by the step but the per-lap one.
struct CalloutCounters {
    std::uint64_t sequence = 0;
    std::uint64_t accepted = 0;
    std::uint64_t dedupe_refused = 0;
    std::array<std::uint64_t, 3> gate_refused{};  // by verdict 0, 1, 2
    std::uint64_t cooldown_refused = 0;
    std::uint64_t yellows_cancelled = 0;
    std::array<std::uint64_t, 4> retired{};  // by `RetireReason`
    std::uint64_t undelivered = 0;
    std::uint64_t speeches_stopped = 0;
    std::uint64_t dropped_on_clear = 0;
    std::uint32_t deliveries_this_lap = 0;
    std::uint64_t calm_serial_at_delivery = 0;
    std::uint32_t deliveries_in_window = 0;
    std::uint64_t spoken_deliveries = 0;
    std::uint64_t card_only_deliveries = 0;
    std::uint64_t holds_released = 0;  // by timeout
};

// Adds one unless the counter is at its largest value.
template <typename T>
void bump(T& counter) {
    if (counter != std::numeric_limits<T>::max()) ++counter;
}


// Which family's test a subject sweep applies.
enum class CalloutSubject : std::uint8_t {
    introduction,  // the introduction may still be raised
    pit_exit,      // the pit exit still holds
    gaps,          // the gap observation still holds
    opponent_pit,  // the opponent pit entry is still listed
    fuel,          // the fuel call-out still holds
    speeding,      // the speeding reading still holds
    pit_request,   // the pit service request slot still holds the request
    start_sequence,  // the start step's slot still refers to the payload's subject
    flag_warning,    // the black-flag warning is still in the payload's state
    pit_limiter,     // the limiter state still holds the same message
    incidents,       // the incident state is valid, unannounced and in its window
    pit_status,      // the pit status family still confirms the status or repeat
};

// What a departure tells the families: a call-out that left the queues (or
// was refused before), or an in-flight entry that finished or was not
// delivered.
enum class Departure : std::uint8_t { retired, refused, finished, undelivered };

// The passes and family checks the step calls at its fixed points; they are
// built by the trigger families, the calm and dispatch passes, the
// reset and the live views. Each answers for the payloads its family owns
// and holds for the others.
class CalloutPasses {
public:
    virtual ~CalloutPasses() = default;

    // A finished speech booked in its family (everything but the telemetry
    // confirmation, which the step books itself).
    virtual void book_spoken(CalloutScheduler& scheduler, const InFlightCallout& entry, std::uint64_t now_ms) = 0;
    // A call-out delivered now (spoken or shown on the card only) booked in
    // its family.
    virtual void book_delivery(CalloutScheduler& scheduler, const ScheduledCallout& callout, std::uint64_t now_ms) = 0;
    // The families told that a call-out left.
    virtual void book_departure(CalloutScheduler& scheduler, const ScheduledCallout& callout, Departure how) = 0;
    // The family pre-checks of a candidate; a failing one is booked as gone.
    virtual bool precheck_candidate(CalloutScheduler& scheduler, const CalloutCandidate& candidate,
                                    std::uint64_t now_ms) = 0;
    // The family cap of a new call-out's deadline.
    virtual std::uint64_t cap_deadline(CalloutScheduler& scheduler, const CalloutCandidate& candidate,
                                       std::uint64_t deadline_ms) = 0;
    // A family validity test.
    virtual bool subject_holds(const CalloutScheduler& scheduler, const ScheduledCallout& callout,
                               CalloutSubject subject, std::uint64_t now_ms) const = 0;
    // Whether an in-flight or shown call-out of a live kind is stale against
    // the context.
    virtual bool stale(const CalloutScheduler& scheduler, const ScheduledCallout& callout,
                       const InFlightCallout* entry, const TriggerContext& context, std::uint64_t now_ms) const = 0;
    // Whether a lap-time or position report's speaking window is still open;
    // true for every other payload.
    virtual bool speaking_window_open(const ScheduledCallout& callout, std::uint64_t now_ms) const = 0;
    // Whether the pit and incident call-out being spoken may go on.
    virtual bool speech_may_go_on(const CalloutScheduler& scheduler, const InFlightCallout& entry,
                                  const TriggerContext& context) const = 0;

    // The driving situation, 7 when calm.
    virtual std::uint8_t classify_driving_calm(const TriggerContext& context) const = 0;
    virtual void reset_session(CalloutScheduler& scheduler, CalloutCommands& out) = 0;
    virtual void quiet(CalloutScheduler& scheduler, std::uint64_t now_ms, CalloutCommands& out) = 0;
    virtual void dispatch(CalloutScheduler& scheduler, std::uint64_t now_ms, const CalloutSessionKey& key,
                          const TriggerContext* context, CalloutCommands& out) = 0;
    virtual LiveViews build_views(const CalloutScheduler& scheduler, std::uint64_t now_ms,
                                  const TriggerContext& context) = 0;
};

class CalloutScheduler {
public:
    CalloutScheduler(std::shared_ptr<const core::Clock> clock, std::shared_ptr<LiveVoiceObserver> observer,
                     std::shared_ptr<CalloutPasses> passes);

    CalloutSettings settings;
    TriggerState triggers;
    std::uint32_t stint = 0;
    CalmWindow calm;
    std::optional<std::uint64_t> last_delivery_ms;
    std::optional<CardSlot> card;
    CardMark expiry_mark;
    CardMark reference_changed_mark;
    DispatchState dispatch;
    std::vector<ScheduledCallout> urgent;  // insertion order
    std::vector<ScheduledCallout> normal;
    std::deque<InFlightCallout> in_flight;  // oldest first, at most 16
    std::optional<CurrentSpeech> speech;
    std::optional<std::uint32_t> completed_laps_seen;
    std::optional<CalloutSessionKey> session;
    DedupeKeys dedupe;
    CooldownMap cooldowns;
    CalloutCounters counters;

    // The clock's monotonic time in milliseconds.
    std::uint64_t now_ms() const;
    LiveVoiceObserver& observer() const { return *observer_; }
    CalloutPasses& passes() const { return *passes_; }
    const std::shared_ptr<CalloutCardQueue>& card_queue() const { return card_queue_; }
    CalloutLanguage language() const { return settings.language; }
    // The current speech ends now (or at `at_ms`): the last delivery is then.
    void end_speech(std::uint64_t at_ms);
    bool speaking(const std::string& id) const { return speech && speech->id == id; }

private:
    std::shared_ptr<const core::Clock> clock_;
    std::shared_ptr<LiveVoiceObserver> observer_;
    std::shared_ptr<CalloutPasses> passes_;
    std::shared_ptr<CalloutCardQueue> card_queue_ = std::make_shared<CalloutCardQueue>();
};

// When a new call-out counts as created: lap-time and position reports carry
// the start of their own speaking window, every other payload now.
std::uint64_t callout_created_at(const CalloutPayload& payload, std::uint64_t now_ms);
// A pit limiter reminder carries its own end; every other payload's deadline
// comes from its kind's expiry rule.
CalloutDeadline callout_deadline(const CalloutPolicy& row, const CalloutPayload& payload, const TriggerContext& context,
                                 std::uint64_t now_ms);

// One evaluation step; the commands are delivered before they are returned.
// `context` is none when there is no live data; the step consumes the
// confirmation.
CalloutCommands schedule_callouts(CalloutScheduler& scheduler, const CalloutSessionKey& key,
                                  const TriggerContext* context, std::shared_ptr<TelemetryConfirmation> confirmation);

// Each command in order: stop and withdraw to the voice, records logged and
// onto the card queue, speak requests to the voice's delivery.
void deliver_native_callouts(CalloutScheduler& scheduler, const CalloutCommands& commands);

// ---- Queues and retirement ----

// Whether `callout` goes to the urgent queue: it has a kind and urgency below 2.
bool goes_urgent(const ScheduledCallout& callout);
// Of call-outs (urgency, sequence), the position eviction takes out first:
// the largest urgency value, the oldest among equals.
std::size_t eviction_choice(const std::vector<ScheduledCallout>& queue);

void enqueue_callout(CalloutScheduler& scheduler, ScheduledCallout callout, std::uint64_t now_ms,
                     CalloutCommands& out);
void retire_callout(CalloutScheduler& scheduler, const ScheduledCallout& callout, RetireReason reason,
                    std::uint64_t now_ms, CalloutCommands& out);
void expire_queued_callouts(CalloutScheduler& scheduler, std::uint64_t now_ms, bool lap_advanced,
                            CalloutCommands& out);
CalloutCommands reapply_callout_gates(CalloutScheduler& scheduler, std::uint64_t now_ms);
// A subject sweep: queued call-outs failing the family's test are retired
// (replaced), the card cleared, in-flight ones withdrawn.
void sweep_subject(CalloutScheduler& scheduler, CalloutSubject subject, std::uint64_t now_ms, CalloutCommands& out);
// Lap-time and position reports whose speaking window closed.
void sweep_report_windows(CalloutScheduler& scheduler, std::uint64_t now_ms, CalloutCommands& out);
void queue_telemetry_confirmation(CalloutScheduler& scheduler, std::uint64_t now_ms, const CalloutSessionKey& key,
                                  std::shared_ptr<TelemetryConfirmation> confirmation, CalloutCommands& out);
CalloutCommands purge_telemetry_confirmations(CalloutScheduler& scheduler, std::uint64_t now_ms, bool force);
// The end time of a call-out's card, proposed by the dispatch pass.
std::uint64_t card_hold_end(const ScheduledCallout& callout, std::uint64_t proposed_ms);
// Withdraws the in-flight entry at `index`: the current speech ends when it
// is that entry, and a withdraw command goes out.
void withdraw_in_flight(CalloutScheduler& scheduler, std::size_t index, std::uint64_t now_ms, CalloutCommands& out);

// Withdraws, in order, every in-flight entry `leaves` picks.
template <typename Pred>
void withdraw_in_flight_if(CalloutScheduler& scheduler, std::uint64_t now_ms, CalloutCommands& out, Pred leaves) {
    for (std::size_t i = 0; i < scheduler.in_flight.size();) {
        if (leaves(std::as_const(scheduler.in_flight[i]))) {
            withdraw_in_flight(scheduler, i, now_ms, out);
        } else {
            ++i;
        }
    }
}

// Takes out of `queue`, keeping the order of both parts, every call-out
// `leaves` picks.
// Nothing is allocated when nothing leaves: the sweeps run on every tick.
template <typename Pred>
std::vector<ScheduledCallout> take_out(std::vector<ScheduledCallout>& queue, Pred leaves) {
    std::vector<ScheduledCallout> taken;
    auto kept = queue.begin();
    for (auto it = queue.begin(); it != queue.end(); ++it) {
        if (leaves(std::as_const(*it))) {
            taken.push_back(std::move(*it));
        } else {
            if (kept != it) *kept = std::move(*it);
            ++kept;
        }
    }
    queue.erase(kept, queue.end());
    return taken;
}
// The same on the urgent queue, then the normal one.
template <typename Pred>
std::vector<ScheduledCallout> take_out_of_queues(CalloutScheduler& scheduler, Pred leaves) {
    std::vector<ScheduledCallout> taken = take_out(scheduler.urgent, leaves);
    for (ScheduledCallout& c : take_out(scheduler.normal, leaves)) taken.push_back(std::move(c));
    return taken;
}

// A call-out out of the queues: its telemetry confirmation is queued no more.
void clear_queued(const ScheduledCallout& callout);

// Takes out of both queues, as dropped, every call-out `leaves` picks.
template <typename Pred>
void drop_from_queues(CalloutScheduler& scheduler, Pred leaves) {
    const std::vector<ScheduledCallout> dropped = take_out_of_queues(scheduler, leaves);
    for (const ScheduledCallout& c : dropped) clear_queued(c);
    scheduler.counters.dropped_on_clear = add_ms(scheduler.counters.dropped_on_clear, dropped.size());
}

}  // namespace zv::callouts
