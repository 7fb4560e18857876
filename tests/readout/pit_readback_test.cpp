// The pit controls read back after a pit fuel request: the readback context
// of a frame, the pit service observation, the readback over a scripted run
// of frames, and the pit service, pit exit reading and readback call-out views.

#include "readout/pit_readback.hpp"

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "callout_frame_fixture.hpp"
#include "live/iracing/channels.hpp"
#include "live/iracing/decode.hpp"
#include "readout/callout_views.hpp"

namespace zv::readout {
namespace pit_readback_test {

namespace ir = live::iracing;
using std::chrono::milliseconds;

// A fixed instant from which every deadline and step is offset, so no test depends on the real
// clock.
const core::MonotonicTime t0 = core::MonotonicTime{} + std::chrono::hours(3);

// A live iRacing frame in the pit lane with the fuel service set to add
// `pit_fuel` litres, and the kernel's observations of the session.
struct PitLane {
    // Must be declared before o, whose initialiser reads pair.status; members are initialised in
    // declaration order.
    callout_fixtures::LivePair pair;
    kernel::FuelPitObservations o = frame_fixtures::observations_for(pair.status);
    ir::FrameDetail detail;

    explicit PitLane(float pit_fuel = 0.0f) {
        // The two ages differ on purpose, which shows which of the two leases limits the readback
        // deadline.
        pair.status.freshness->telemetry.age_ms = 20;
        pair.status.freshness->scoring.age_ms = 60;
        pair.status.channels = live::LiveChannels{};
        // The live channel, the frame and the kernel's observations have to agree on 40 litres;
        // the pit exit reading is no longer current once the kernel says 39.
        pair.status.channels->fuel_litres = frame_fixtures::measured(40.0);
        pair.frame.fuel_amount = live::ChannelCheck::valid_f32(40.0f);
        pair.frame.track_surface_missing = false;
        pair.frame.track_surface = 4;
        // The observations must come from the same adapter as the session, or the pit service
        // observation is refused.
        o.adapter = pair.status.session->adapter;
        // Bit 4 is the fuel service, the same bit that set_pit_fuel puts in the frame's own flags.
        o.session_limits->pit_service_requested_flags = frame_fixtures::measured(0b10000);
        set_pit_fuel(pit_fuel);
    }
    // Changes what the simulator reports as fuel to add. It attaches a new FrameDetail each time,
    // so a copy of a lane can take another amount without altering the detail attached to the
    // original.
    void set_pit_fuel(float litres) {
        detail.core.checks[ir::scalar_index("PitSvFuel")] = live::ChannelCheck::valid_f32(litres);
        detail.session_clock.pit_service_flags = live::ChannelCheck::valid_u32(0b10000);
        live::iracing::attach_detail(pair.frame, std::make_shared<ir::FrameDetail>(detail));
    }
    PitControlObservation controls() const { return observe_pit_controls(pair.status, &pair.frame, 0); }
    std::optional<FuelReadbackContext> context(core::MonotonicTime now = t0) const {
        return fuel_readback_context(pair.status, pair.frame, &o, controls(), now);
    }
    // Holds pointers into this lane, so it must not outlive the lane and it sees later changes to
    // the lane's fields.
    ViewEvidence evidence() const { return ViewEvidence{&pair.status, &o, nullptr, &pair.frame}; }
};

using Change = std::function<void(PitLane&)>;

TEST(FuelReadbackContext, AFreshIracingFrameWithTheKernelsObservations) {
    const PitLane lane(42.5f);
    const auto context = lane.context();
    ASSERT_TRUE(context);
    EXPECT_EQ(context->pit_fuel, (MeasuredControl{"L", 42.5, true}));
    EXPECT_EQ(context->fuel_level, 40.0);
    EXPECT_EQ(context->fuel_fill_requested, 1);
    EXPECT_EQ(context->key, *view_frame_key(lane.pair.status, lane.pair.frame));
    // The budget is 500 ms, so 500 - 60 = 440 for scoring and 500 - 20 = 480 for telemetry. The
    // earlier one wins, because the context is only as good as its oldest part.
    EXPECT_EQ(context->deadline, t0 + milliseconds(440)) << "scoring has 440 ms of its budget left, telemetry 480";

    // Each row spoils one condition of a lane that otherwise yields a context, so a failure points
    // to that condition. Scoring is refused at exactly 500 ms, when none of its budget is left.
    const std::vector<std::pair<std::string, Change>> refusals{
        {"scoring at its budget", [](PitLane& l) { l.pair.status.freshness->scoring.age_ms = 500; }},
        {"telemetry expired", [](PitLane& l) { l.pair.status.freshness->telemetry.expired = true; }},
        {"no fuel reading", [](PitLane& l) { l.pair.frame.fuel_amount = live::ChannelCheck::invalid(live::ChannelIssue::not_published); }},
        {"kernel without fuel", [](PitLane& l) { l.o.current_fuel.reset(); }},
        {"another attachment's observations", [](PitLane& l) { l.o.context_revision += 1; }},
        {"no session limits", [](PitLane& l) { l.o.session_limits.reset(); }},
        {"another session's frame", [](PitLane& l) { l.pair.frame.session_num = 7; }},
        {"no pit controls published",
         [](PitLane& l) {
             l.pair.frame.iracing_detail.reset();
             l.pair.frame.readings.reset();
         }},
    };
    for (const auto& [name, change] : refusals) {
        PitLane broken(42.5f);
        change(broken);
        EXPECT_FALSE(broken.context()) << name;
    }
}

TEST(PitServiceObservation, TheServiceAsTheKernelObservedIt) {
    const PitLane lane(30.0f);
    // No time is passed in, so freshness is judged from the ages in the status and the
    // observations alone.
    const auto seen = pit_service_observation(lane.pair.status, lane.pair.frame, &lane.o);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->pit_fuel_litres, 30.0);
    EXPECT_TRUE(seen->fuel_fill);
    EXPECT_TRUE(seen->service_active);
    EXPECT_EQ(seen->fuel_level, 40.0);

    // Observations are already refused at 200 ms, a tighter limit than the 500 ms that the
    // readback context allows. A negative amount is refused because the pit control itself is
    // invalid below zero.
    const std::vector<std::pair<std::string, Change>> refusals{
        {"observations 200 ms old", [](PitLane& l) { l.o.telemetry_freshness.age_ms = 200; }},
        {"service flags unread", [](PitLane& l) { l.o.session_limits->pit_service_requested_flags = {}; }},
        {"service state unread", [](PitLane& l) { l.o.session_limits->pit_service_active = {}; }},
        {"another adapter", [](PitLane& l) { l.o.adapter.layout_version = "other"; }},
        {"negative pit fuel", [](PitLane& l) { l.set_pit_fuel(-0.5f); }},
        {"incoherent frame", [](PitLane& l) { l.pair.frame.coherence = live::GuardState::unknown; }},
    };
    for (const auto& [name, change] : refusals) {
        PitLane broken(30.0f);
        change(broken);
        EXPECT_FALSE(pit_service_observation(broken.pair.status, broken.pair.frame, &broken.o)) << name;
    }
    EXPECT_FALSE(pit_service_observation(lane.pair.status, lane.pair.frame, nullptr)) << "no observations";
}

// A request planned to read back as 42.5 litres, made on the lane's session.
PendingReadback request_of(const PitLane& lane, core::MonotonicTime deadline = t0 + std::chrono::seconds(5)) {
    PendingReadback readback;
    // Identifies the request. The view in ReadbackFixture is built with the same 11 and stops
    // following the cell when this number changes.
    readback.stamp = 11;
    // Taken from the lane as it is now; when the session later moves on, the frame's key no longer
    // matches and the readback is abandoned.
    readback.key = *view_frame_key(lane.pair.status, lane.pair.frame);
    readback.expected_litres = 42.5;
    // Amounts come from the simulator as floats, so they are compared within a small margin. 42.5
    // is exact in a float, and 40 is far outside the margin.
    readback.tolerance = 1e-5;
    readback.deadline = deadline;
    return readback;
}

TEST(ControlReadback, ScriptedFramesConfirmTimeOutOrAbandonIt) {
    struct Step {
        std::optional<float> pit_fuel;  // none: the frame gives no context
        int at_ms;
        ReadbackState expected;
    };
    struct Script {
        std::string name;
        std::vector<Step> steps;
        // Defaults to a function that does nothing, so the loop can call it for every script
        // without testing for an empty one.
        Change last_change = [](PitLane&) {};
    };
    // The first script shows that a frame without context leaves the request pending, and that a
    // confirmation survives the amount going back to 0. In the second the right amount arrives at
    // exactly 5000 ms and still times out, so the deadline comes before the amount. The third
    // raises both revisions together: the context still forms, but its key differs, and the
    // matching 42.5 litres must not confirm a request from another session.
    const std::vector<Script> scripts{
        {"the simulator takes the amount a frame later",
         {{0.0f, 0, ReadbackState::pending}, {std::nullopt, 50, ReadbackState::pending},
          {42.5f, 100, ReadbackState::confirmed}, {0.0f, 150, ReadbackState::confirmed}}},
        {"the simulator shows another amount until the deadline",
         {{40.0f, 0, ReadbackState::pending}, {40.0f, 4999, ReadbackState::pending},
          {42.5f, 5000, ReadbackState::timed_out}, {42.5f, 5100, ReadbackState::timed_out}}},
        {"the session changes under the request",
         {{0.0f, 0, ReadbackState::pending}, {42.5f, 100, ReadbackState::abandoned}},
         [](PitLane& l) { l.pair.status.context_revision += 1; l.o.context_revision += 1; }},
    };
    for (const Script& script : scripts) {
        PitLane lane;
        // One readback runs through all steps of a script, because each expected state depends on
        // what the earlier frames did to it.
        PendingReadback readback = request_of(lane);
        for (std::size_t i = 0; i < script.steps.size(); ++i) {
            const Step& step = script.steps[i];
            // Applied before the last frame is read, so the earlier steps still see the original
            // session.
            if (i + 1 == script.steps.size()) script.last_change(lane);
            std::optional<FuelReadbackContext> context;
            const core::MonotonicTime now = t0 + milliseconds(step.at_ms);
            // Without an amount the context stays empty, but the readback is still observed, since
            // time passes for it all the same.
            if (step.pit_fuel) {
                lane.set_pit_fuel(*step.pit_fuel);
                context = lane.context(now);
            }
            EXPECT_EQ(observe_control_readback(readback, context, now), step.expected) << script.name << ", step " << i;
        }
        // Only the first script confirms, at its step of 100 ms. The step at 150 ms must not move
        // that time.
        const std::optional<core::MonotonicTime> confirmed_at =
            readback.state == ReadbackState::confirmed ? std::optional(t0 + milliseconds(100)) : std::nullopt;
        EXPECT_EQ(readback.confirmed, confirmed_at) << script.name;
    }
}

ViewDeadlines until(milliseconds lasting = milliseconds(4000)) {
    return callout_fixtures::view_window(t0, lasting, lasting);
}

// Lasts 5 s, longer than the 4 s view window, so the delivery is not what ends a view in these
// tests.
std::shared_ptr<const CalloutDelivery> delivery() { return callout_fixtures::delivery_until(t0 + std::chrono::seconds(5)); }

TEST(PitViews, ThePitServiceAndThePitExitReading) {
    PitLane lane(30.0f);
    CalloutViewRegistry registry;
    registry.publish("service", publish_view(*pit_service_record(lane.pair.status, lane.pair.frame, &lane.o, until()),
                                                 delivery()));
    // The reading is optional, and it goes into the record below as it is, so its presence is
    // established first.
    ASSERT_TRUE(fuel_pit_reading(lane.pair.status, lane.pair.frame, lane.o));
    registry.publish("exit", publish_view(FuelObservationViewRecord{
                                                       until(), fuel_pit_reading(lane.pair.status, lane.pair.frame, lane.o)},
                                                   delivery()));
    const core::MonotonicTime at = t0 + milliseconds(10);
    EXPECT_TRUE(is_current(registry.lookup("service"), lane.evidence(), at));
    EXPECT_TRUE(is_current(registry.lookup("exit"), lane.evidence(), at));
    EXPECT_TRUE(is_current_for_speech(registry.lookup("exit"), lane.evidence(), {}, at));

    // Each row names the view it should end and makes one change after that view was recorded. The
    // recorded facts must still hold in the current evidence; being fresh is not enough.
    const std::vector<std::tuple<std::string, std::string, Change>> breakages{
        {"service", "the fuel to add changed", [](PitLane& l) { l.set_pit_fuel(20.0f); }},
        {"service", "the service ended", [](PitLane& l) { l.o.session_limits->pit_service_active = frame_fixtures::measured(0); }},
        {"service", "no observations", [](PitLane& l) { l.o.telemetry_freshness.expired = true; }},
        {"exit", "another pit visit", [](PitLane& l) { l.o.pit_passages.push_back(frame_fixtures::pit_visit(90.0, 95.0)); }},
        {"exit", "the observed fuel is not the live one", [](PitLane& l) { l.o.current_fuel = 39.0F; }},
        {"exit", "the car's place on track unknown", [](PitLane& l) { l.pair.frame.track_surface_missing = true; }},
        {"exit", "telemetry 200 ms old", [](PitLane& l) { l.pair.status.freshness->telemetry.age_ms = 200; }},
    };
    for (const auto& [id, name, change] : breakages) {
        // The view is published from the intact lane and judged against this altered copy, which
        // stands for the same session a moment later.
        PitLane broken = lane;
        change(broken);
        // A view that has failed once stays expired, so every case needs a registry and a view of
        // its own.
        CalloutViewRegistry fresh;
        fresh.publish(id, id == "service" ? publish_view(*pit_service_record(lane.pair.status, lane.pair.frame,
                                                                                 &lane.o, until()),
                                                             delivery())
                                          : publish_view(FuelObservationViewRecord{
                                                                      until(), fuel_pit_reading(lane.pair.status,
                                                                                                lane.pair.frame, lane.o)},
                                                                  delivery()));
        EXPECT_FALSE(is_current(fresh.lookup(id), broken.evidence(), at)) << name;
        // The original evidence would satisfy the view again, yet it must stay expired: a call-out
        // that was dropped may not come back when values return.
        EXPECT_FALSE(is_current(fresh.lookup(id), lane.evidence(), at)) << name << ": and stays expired";
    }
}

struct ReadbackFixture {
    PitLane lane;
    // Shared between the view and the test, so the test can read the state that checking the view
    // has produced.
    std::shared_ptr<ReadbackCell> cell = std::make_shared<ReadbackCell>();
    CalloutViewRegistry registry;
    std::shared_ptr<std::atomic<bool>> finished;

    ReadbackFixture() {
        // The request has to be in the cell before the record is built, because the record copies
        // its key from there.
        cell->pending = request_of(lane);
        ReadbackViewRecord record{until(), cell, 11, cell->pending->key};
        // Kept before publishing so that the test can watch the flag through the same pointer the
        // record holds.
        finished = record.request_finished;
        registry.publish("readback", publish_view(record, delivery()));
    }
    // Checking the view also advances the readback in the cell, so the order and times of these
    // calls are part of each scenario.
    bool current(int at_ms) { return is_current(registry.lookup("readback"), lane.evidence(), t0 + milliseconds(at_ms)); }
    ReadbackState state() const {
        // The pending request is read and written under this lock, here and where the test
        // replaces the stamp.
        const std::scoped_lock guard(cell->lock);
        return cell->pending->state;
    }
};

TEST(ReadbackView, WaitsForTheConfirmationWithoutGivingUpTheReadback) {
    ReadbackFixture f;
    // A plain pit view expires on its first failed check. This one has to return false and stay
    // alive, since the amount may arrive a few frames later; the check at 60 ms succeeds on the
    // same view.
    EXPECT_FALSE(f.current(10)) << "the simulator does not show it yet";
    EXPECT_EQ(f.state(), ReadbackState::pending) << "and the readback goes on";
    EXPECT_FALSE(f.finished->load());
    f.lane.set_pit_fuel(42.5f);
    EXPECT_TRUE(f.current(60));
    EXPECT_EQ(f.state(), ReadbackState::confirmed);
    EXPECT_TRUE(is_current_for_speech(f.registry.lookup("readback"), f.lane.evidence(), {}, t0 + milliseconds(60)));

    ReadbackFixture replaced;
    {
        const std::scoped_lock guard(replaced.cell->lock);
        // The view was published for stamp 11, so 12 stands for a newer request that has taken
        // over the cell.
        replaced.cell->pending->stamp = 12;
    }
    replaced.lane.set_pit_fuel(42.5f);
    EXPECT_FALSE(replaced.current(10)) << "another request is pending now";
    // The view's own request is over, which the flag reports, while the newer one stays pending
    // even though the simulator shows 42.5 litres.
    EXPECT_TRUE(replaced.finished->load());
    EXPECT_EQ(replaced.state(), ReadbackState::pending) << "the other request is not touched";

    ReadbackFixture late;
    // The deadline is 5 s after t0 and counts as passed at exactly that instant.
    EXPECT_FALSE(late.current(5000)) << "past the readback's deadline";
    EXPECT_EQ(late.state(), ReadbackState::timed_out);
    late.lane.set_pit_fuel(42.5f);
    // Both the time, 10 ms, and the amount would now fit, so only the stored timed_out state can
    // cause the refusal. The end states are final.
    EXPECT_FALSE(late.current(10)) << "a timed-out readback is never confirmed afterwards";

    ReadbackFixture moved;
    // Status and observations move together, so the evidence agrees with itself and only the key
    // of the request is out of date.
    moved.lane.pair.status.context_revision += 1;
    moved.lane.o.context_revision += 1;
    EXPECT_FALSE(moved.current(10));
    EXPECT_EQ(moved.state(), ReadbackState::abandoned) << "the session changed under the request";
    // Abandoning ends the request for good and sets the flag, unlike the wait in the first
    // scenario, which leaves it clear.
    EXPECT_TRUE(moved.finished->load());
}

}  // namespace pit_readback_test
}  // namespace zv::readout
