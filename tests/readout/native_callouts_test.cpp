// Batches of native call-out events applied to the scheduler's state: offers
// taken or declined, outcomes passed on, and engineer cards queued and logged.

#include "readout/native_callouts.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace zv::readout {
namespace native_callouts_test {

// A voice path that takes the call-outs it is told to and remembers the outcomes.
class RecordingObserver final : public LiveVoiceObserver {
public:
    bool accept = true;
    // Filled before the answer is given, so declined offers are listed as well.
    std::vector<std::string> offered;
    // Both outcome calls append to this one list, which keeps their order relative to each other.
    std::vector<std::pair<std::string, std::uint32_t>> outcomes;

    bool offer(const ScheduledCallout& callout) override {
        offered.push_back(callout.id);
        return accept;
    }
    void outcome(std::uint32_t code) override { outcomes.emplace_back("", code); }
    void outcome_for_id(const std::string& id, std::uint32_t code) override { outcomes.emplace_back(id, code); }
};

ScheduledCallout callout(std::string id, std::uint8_t kind) {
    ScheduledCallout c;
    c.id = std::move(id);
    c.kind = kind;
    return c;
}

// Takes the events by value, so a test can write them as a braced list and still hand over a named
// vector.
void deliver(CalloutSchedulerState& state, std::vector<NativeCalloutEvent> events) {
    deliver_native_callouts(state, events);
}

TEST(NativeCallouts, AnAcceptedOfferIsRecordedAsHandedOver) {
    auto observer = std::make_shared<RecordingObserver>();
    CalloutSchedulerState state;
    state.observer = observer;
    ScheduledCallout pit = callout("p", kCalloutPitServiceRequests);
    pit.request_id = 7;
    ScheduledCallout session_time = callout("s", kCalloutSessionTime);
    session_time.session_time_record = 300;
    // The request id and the session-time record are set only on these pending entries. The offers
    // below carry just an id and a kind, so the details have to be found through the pending entry
    // with the same id.
    state.pending = {callout("r", kCalloutStartReady), pit, session_time, callout("f", kCalloutFuelLaps)};
    state.start_ready_pending = true;
    // Two requests are open, and the pending call-out names number 7, so only that one may be
    // cleared.
    state.pit_service_requests = {{7, true}, {8, true}};
    state.session_time_record = 300;
    state.session_time_announced = true;
    state.gap_alert = GapAlertState{"f"};
    state.fuel_laps_announced = true;
    // Names the third offer of the batch; the mark must be gone once that one is accepted.
    state.awaiting_hand_over = "s";

    deliver(state, {CalloutOffer{callout("r", kCalloutStartReady)}, CalloutOffer{callout("p", kCalloutPitServiceRequests)},
                    CalloutOffer{callout("s", kCalloutSessionTime)}, CalloutOffer{callout("f", kCalloutFuelLaps)}});
    EXPECT_EQ(observer->offered, (std::vector<std::string>{"r", "p", "s", "f"}));
    EXPECT_EQ(state.handed_over, 4U);
    EXPECT_FALSE(state.start_ready_pending);
    EXPECT_FALSE(state.pit_service_requests[0].request_pending);
    EXPECT_TRUE(state.pit_service_requests[1].request_pending) << "another request";
    EXPECT_FALSE(state.session_time_announced);
    EXPECT_FALSE(state.fuel_laps_announced);
    EXPECT_FALSE(state.awaiting_hand_over);
    EXPECT_EQ(state.delivery_history.size(), 4U);
    EXPECT_EQ(state.handed_over_by_kind[kCalloutFuelLaps], 1U);

    // Not in the pending list: counted and no longer awaited, but not in the history.
    state.awaiting_hand_over = "x";
    deliver(state, {CalloutOffer{callout("x", 43)}});
    EXPECT_EQ(state.handed_over, 5U);
    EXPECT_FALSE(state.awaiting_hand_over);
    EXPECT_EQ(state.delivery_history.size(), 4U);
    // The total rose from 4 to 5, but the count by kind stays at 0: like the history, it needs a
    // pending entry.
    EXPECT_EQ(state.handed_over_by_kind[43], 0U);

    // Declined: nothing changes.
    observer->accept = false;
    state.awaiting_hand_over = "r";
    state.start_ready_pending = true;
    deliver(state, {CalloutOffer{callout("r", kCalloutStartReady)}});
    EXPECT_EQ(state.handed_over, 5U);
    EXPECT_TRUE(state.start_ready_pending);
    EXPECT_EQ(state.awaiting_hand_over, "r");

    // A session-time call-out for another record leaves the mark set.
    observer->accept = true;
    state.session_time_announced = true;
    state.session_time_record = 360;
    deliver(state, {CalloutOffer{callout("s", kCalloutSessionTime)}});
    EXPECT_TRUE(state.session_time_announced);
}

TEST(NativeCallouts, OutcomesArePassedOnInOrder) {
    auto observer = std::make_shared<RecordingObserver>();
    CalloutSchedulerState state;
    state.observer = observer;
    deliver(state, {CalloutOutcome{3}, CalloutOutcomeForId{"a", 9}});
    EXPECT_EQ(observer->outcomes, (std::vector<std::pair<std::string, std::uint32_t>>{{"", 3}, {"a", 9}}));
    // An empty batch is allowed and leaves the two outcomes as they were.
    deliver(state, {});
    EXPECT_EQ(observer->outcomes.size(), 2U);
}

// No observer is set here. Both offers count as handed over although neither is pending, and the
// outcome, with nobody to receive it, doesn't add to the count.
TEST(NativeCallouts, WithoutAVoiceHostEveryOfferIsHandedOver) {
    CalloutSchedulerState state;
    deliver(state, {CalloutOffer{callout("a", 43)}, CalloutOffer{callout("b", 44)}, CalloutOutcome{1}});
    EXPECT_EQ(state.handed_over, 2U);
}

TEST(EngineerCardQueue, TheLast64CardsWithTheReasonLogged) {
    // The filter lets debug messages of this one target through, which the counts below depend on.
    test::LogCapture log("zarnel_divuved::overlays::runtime::native_callouts=debug");
    CalloutSchedulerState state;
    std::vector<NativeCalloutEvent> events;
    for (std::uint8_t i = 0; i < 65; ++i) {
        EngineerCalloutCard card;
        card.texts = {"card " + std::to_string(i)};
        // Only card 0 gets the shown-not-spoken reason, which the log prints as 5. The other 64
        // cards get reason 2 and the other message.
        card.reason = i == 0 ? kCardShownNotSpoken : 2;
        card.callout = i;
        events.emplace_back(CalloutCard{card});
    }
    deliver_native_callouts(state, events);
    // Stops the test if the size is wrong, since front and back of an empty queue are undefined.
    ASSERT_EQ(state.cards->cards.size(), 64U);
    EXPECT_EQ(state.cards->cards.front().callout, 1) << "the 65th pushed out the first";
    EXPECT_EQ(state.cards->cards.back().callout, 64);
    EXPECT_EQ(log.count("engineer callout shown on the card, not spoken"), 1U);
    EXPECT_TRUE(log.contains("reason=5 callout=0"));
    // One line is logged per card, 1 + 64 = 65, so the card pushed out of the queue is still in
    // the log.
    EXPECT_EQ(log.count("engineer callout never reached the driver"), 64U);
}

}  // namespace native_callouts_test
}  // namespace zv::readout
