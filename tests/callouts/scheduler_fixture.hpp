/*
 * Lets a test run the real CalloutScheduler with its surroundings replaced. SchedulerFixture owns
 * the clock, observer and passes jointly with the scheduler, so a test can change or read them
 * between steps. A test puts candidates into a ScriptedFamily or builds queued and spoken
 * call-outs itself, moves the clock, calls step, and then looks at the returned commands, the
 * observer's log and the counters of the passes.
 */
#pragma once

// A scheduler over a fake clock, with passes that accept everything, a voice
// observer that records what it was handed, and trigger families that raise
// what a test scripts.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "callouts/scheduler.hpp"
#include "core/clock.hpp"

namespace zv::callouts::testing {

// Lets everything through until a test names an exception by call-out id; with the sets and the
// map empty, nothing is stale, closed, stopped or failing.
class AcceptingPasses final : public CalloutPasses {
public:
    // Holds one failing subject for an id. The call-out's other subjects still hold, so a test can
    // aim at a single check.
    std::map<std::string, CalloutSubject> failing_subjects;  // by id, the test it fails
    std::set<std::string> stale_ids;
    std::set<std::string> closed_window_ids;
    std::set<std::string> stopped_speech_ids;
    std::uint8_t calm_class = 0;
    int resets = 0;
    int quiets = 0;
    int dispatches = 0;
    int views_built = 0;
    // In the order the departures were booked, so a test can check the sequence as well as the
    // reasons.
    std::vector<std::pair<std::string, Departure>> departures;
    // Runs inside dispatch with the scheduler and the commands open to change, for tests that need
    // something to happen at that point of the step.
    std::function<void(CalloutScheduler&, std::uint64_t, CalloutCommands&)> on_dispatch;

    // Spoken and delivery bookings are dropped without a trace; departures are the ones a test can
    // look up.
    void book_spoken(CalloutScheduler&, const InFlightCallout&, std::uint64_t) override {}
    void book_delivery(CalloutScheduler&, const ScheduledCallout&, std::uint64_t) override {}
    void book_departure(CalloutScheduler&, const ScheduledCallout& callout, Departure how) override {
        departures.emplace_back(callout.id, how);
    }
    bool precheck_candidate(CalloutScheduler&, const CalloutCandidate&, std::uint64_t) override { return true; }
    // Gives the deadline back unshortened, so a call-out keeps the one it was handed in with.
    std::uint64_t cap_deadline(CalloutScheduler&, const CalloutCandidate&, std::uint64_t deadline) override {
        return deadline;
    }
    bool subject_holds(const CalloutScheduler&, const ScheduledCallout& c, CalloutSubject subject,
                       std::uint64_t) const override {
        // False needs both an entry for this id and the very subject being asked about.
        const auto failing = failing_subjects.find(c.id);
        return failing == failing_subjects.end() || failing->second != subject;
    }
    bool stale(const CalloutScheduler&, const ScheduledCallout& c, const InFlightCallout*, const TriggerContext&,
               std::uint64_t) const override {
        return stale_ids.contains(c.id);
    }
    bool speaking_window_open(const ScheduledCallout& c, std::uint64_t) const override {
        return !closed_window_ids.contains(c.id);
    }
    bool speech_may_go_on(const CalloutScheduler&, const InFlightCallout& e, const TriggerContext&) const override {
        return !stopped_speech_ids.contains(e.callout.id);
    }
    std::uint8_t classify_driving_calm(const TriggerContext&) const override { return calm_class; }
    void reset_session(CalloutScheduler&, CalloutCommands&) override { ++resets; }
    void quiet(CalloutScheduler&, std::uint64_t, CalloutCommands&) override { ++quiets; }
    void dispatch(CalloutScheduler& s, std::uint64_t now, const CalloutSessionKey&, const TriggerContext*,
                  CalloutCommands& out) override {
        ++dispatches;
        if (on_dispatch) on_dispatch(s, now, out);
    }
    LiveViews build_views(const CalloutScheduler&, std::uint64_t, const TriggerContext&) override {
        ++views_built;
        return {};
    }
};

// Writes views, speech, stops and withdrawals into one list, so their order relative to each other
// can be checked.
class RecordingObserver final : public LiveVoiceObserver {
public:
    // A test fills these two lists to play the voice reporting back; the take functions below hand
    // them to the scheduler.
    std::vector<std::string> finished;
    std::vector<std::string> undelivered;
    std::vector<std::string> calls;

    // For views just their presence is logged, as "introduction view" or "introduction none"; the
    // contents are not kept.
    void observe_introduction(std::shared_ptr<const IntroductionView> v) override { note("introduction", v != nullptr); }
    void observe_pit_exit_plan(std::shared_ptr<const PitExitView> v) override { note("pit exit", v != nullptr); }
    void observe_class_gaps(std::shared_ptr<const GapView> v) override { note("gaps", v != nullptr); }
    void observe_opponent_pit_calls(std::shared_ptr<const OpponentPitCallList> v) override {
        note("opponent pits", v != nullptr);
    }
    void observe_fuel_view(std::shared_ptr<const FuelWindowView> v) override { note("fuel", v != nullptr); }
    void observe_pit_service_requests(std::shared_ptr<const PitServiceRequestList> v) override {
        note("pit requests", v != nullptr);
    }
    void observe_pit_speeding(std::shared_ptr<const SpeedingView> v) override { note("speeding", v != nullptr); }
    // Accepts each request, so a test that wants a failed delivery has to put the id in
    // `undelivered`.
    bool publish_delivered_callout(const SpeakRequest& r) override {
        calls.push_back("speak " + r.callout.id);
        return true;
    }
    void stop_speaking(std::uint32_t fade) override { calls.push_back("stop " + std::to_string(fade)); }
    void withdraw_callout(const std::string& id) override { calls.push_back("withdraw " + id); }
    // The exchange leaves an empty list behind, so an id is reported once.
    std::vector<std::string> take_undelivered_callout_ids() override { return std::exchange(undelivered, {}); }
    std::vector<std::string> take_finished_callout_ids() override { return std::exchange(finished, {}); }

private:
    void note(const char* what, bool present) { calls.push_back(std::string(what) + (present ? " view" : " none")); }
};

// Raises the candidates a test puts in `next` on the following tick.
class ScriptedFamily final : public TriggerFamily {
public:
    std::vector<CalloutCandidate> next;
    void evaluate(std::uint64_t, const TriggerContext&, const CalloutScheduler&,
                  std::vector<CalloutCandidate>& out) override {
        // The candidates are moved out, which leaves used-up objects in `next`; clearing it
        // straight after keeps them from being raised again on a later tick.
        for (CalloutCandidate& c : next) out.push_back(std::move(c));
        next.clear();
    }
};

// An owner that accepts while it is open.
class OpenOwner final : public ConfirmationOwner {
public:
    // Decides both answers below, so closing the owner refuses the question and the delivery
    // alike.
    bool open = true;
    bool accepts(std::uint64_t) const override { return open; }
    bool accept_delivery(std::uint64_t) override { return open; }
};

// Members are initialized in the order they stand: clock, observer and passes have to come before
// the scheduler that takes them, and key before the context that reads it.
struct SchedulerFixture {
    std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
    std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
    std::shared_ptr<AcceptingPasses> passes = std::make_shared<AcceptingPasses>();
    CalloutScheduler scheduler{clock, observer, passes};
    CalloutSessionKey key{{7, 3, 0}, 2, 0};  // a race in iRacing
    // Copies identity and session type out of key once. A test that changes key afterwards has to
    // change the context as well if the two are to agree.
    TriggerContext context = [this] {
        TriggerContext c;
        c.identity = key.identity;
        c.session_type = key.session_type;
        return c;
    }();

    // Read through the scheduler, so that expected times are in its own milliseconds.
    std::uint64_t now() const { return scheduler.now_ms(); }
    void advance_ms(std::int64_t ms) { clock->advance(std::chrono::milliseconds(ms)); }

    // Fills an empty slot with a scripted family on first use. The cast is unchecked, so this must
    // not be called for a slot into which a test has put a family of another type.
    ScriptedFamily& family(TriggerFamilyId id) {
        auto& slot = scheduler.triggers.families[static_cast<std::size_t>(id)];
        if (!slot) slot = std::make_unique<ScriptedFamily>();
        return static_cast<ScriptedFamily&>(*slot);
    }
    // Built from the fixture's context, so a changed identity there reaches the candidate. The
    // payload defaults to a black flag whatever the kind, for tests that do not look at it.
    CalloutCandidate candidate(std::uint8_t kind, std::uint8_t urgency, std::string_view suffix,
                               CalloutPayload payload = FlagBlack{}) const {
        return make_callout_candidate(context, kind, urgency, suffix, std::move(payload));
    }
    CalloutCommands step() { return schedule_callouts(scheduler, key, &context, nullptr); }

    // A queued call-out as the step would accept it now.
    ScheduledCallout callout(std::uint8_t kind, std::uint8_t urgency, CalloutPayload payload = FlagBlack{}) {
        // Raised before it is read, so successive call-outs get different sequence numbers, and
        // with them different ids and keys.
        bump(scheduler.counters.sequence);
        ScheduledCallout c;
        c.payload = std::move(payload);
        c.kind = kind;
        c.urgency = urgency;
        c.sequence = scheduler.counters.sequence;
        c.id = callout_id(key.identity.generation, c.sequence);
        c.key = "key-" + c.id;
        c.session = key.identity;
        c.created_ms = now();
        c.deadline_ms = add_ms(now(), 10'000);
        return c;
    }
    // Puts the call-out in flight as the one being spoken.
    void speak(ScheduledCallout c, std::uint64_t deadline_ms) {
        // Copies the id, urgency and kind first, because c is moved into the entry below and must
        // not be read after that.
        scheduler.speech = CurrentSpeech{c.id, deadline_ms, c.urgency, c.kind};
        InFlightCallout entry;
        entry.spoken = c.payload;
        entry.display_text = "spoken";
        entry.callout = std::move(c);
        scheduler.in_flight.push_back(std::move(entry));
    }
};

}  // namespace zv::callouts::testing
