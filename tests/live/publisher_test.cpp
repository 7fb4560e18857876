/*
 * Drives the publisher by hand: a test puts frames into a worker state, publishes it at a time
 * given in microseconds, and looks at the stored status. Publishing stores a new status on a
 * change or, while active, at a heartbeat. A reader's cut derives a view of the stored status for
 * a later time, in which leases can have expired, without altering what is stored. Both feed the
 * publication count and the window of named reasons. The last tests build a status or its channels
 * straight from a frame.
 */
#include "live/publisher.hpp"

#include <gtest/gtest.h>

#include "frame_fixture.hpp"
#include "live/frame_readings.hpp"
#include "support/log_capture.hpp"

namespace zv::live {
namespace {

using testing::clean_iracing_frame;
using testing::kStampUs;

// Members are initialised in the order they are declared, and two of them rely on it: the worker
// state takes the demand object, and the generation is begun on the publisher. Moving either above
// what it uses would read an object not yet constructed.
struct Running {
    LivePublisher publisher;
    std::shared_ptr<DemandGenerations> demand = std::make_shared<DemandGenerations>();
    LiveWorkerState worker = new_worker_state(SimulatorKind::iracing, false, true, demand);
    std::uint64_t generation = publisher.begin_generation();

    void publish(std::uint64_t now_us) { publisher.publish_live_snapshot(generation, now_us, worker); }
    std::uint64_t revision() const { return publisher.load_published_status()->revision; }
};

LiveFrame observable() {
    LiveFrame f = clean_iracing_frame();
    f.step_observable = true;
    return f;
}

// Gives each reason as name=count, in the order the window holds them. With no window open the
// list is empty.
std::vector<std::string> reason_names(const LivePublisher& publisher) {
    std::vector<std::string> names;
    if (const auto window = publisher.reason_window()) {
        for (const auto& [name, count] : window->counts) names.push_back(name + "=" + std::to_string(count));
    }
    return names;
}

// A status can be loaded before any generation has begun. Its optional blocks are empty instead of
// holding zeros, so a reader can tell "not known" from a measured value.
TEST(LivePublisher, BlankStatusShowsNothingDecided) {
    const LivePublisher publisher;
    const SharedStatus status = publisher.load_published_status();
    EXPECT_EQ(status->state.kind, LiveStateKind::disabled);
    EXPECT_FALSE(status->session);
    EXPECT_FALSE(status->channels);
    EXPECT_FALSE(status->freshness);
    EXPECT_FALSE(status->last_lap);
    EXPECT_EQ(status->capabilities, LiveCapabilities{});
    EXPECT_EQ(status->capabilities.speed, LiveCapability::no_source);
    EXPECT_TRUE(status->quality.continuity_unknown);
    EXPECT_EQ(status->quality.coherence, GuardState::unknown);
    EXPECT_EQ(status->context_revision, 0u);
    EXPECT_EQ(status->schema_version, 3u);
    EXPECT_FALSE(publisher.active());
}

TEST(LivePublisher, FirstPublicationCountsOnlyFirst) {
    Running r;
    r.publish(kStampUs);
    EXPECT_EQ(reason_names(r.publisher), (std::vector<std::string>{"first=1"}));
    EXPECT_EQ(r.publisher.load_published_status()->state.kind, LiveStateKind::waiting_for_simulator);

    accept_live_frame(r.worker, observable());
    r.publish(kStampUs + 1000);
    // The window adds up across publications: the first one's entry stays at 1 while the change
    // from waiting to a live frame adds a state entry. The size check guards the index that
    // follows.
    const auto names = reason_names(r.publisher);
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[0], "first=1");
    EXPECT_NE(std::find(names.begin(), names.end(), "state=1"), names.end());
}

TEST(LivePublisher, UnchangedActiveStatusIsStoredAtTheHeartbeatOnly) {
    Running r;
    accept_live_frame(r.worker, observable());
    r.publish(kStampUs);
    const std::uint64_t first = r.revision();
    ASSERT_EQ(r.publisher.load_published_status()->state.kind, LiveStateKind::active);
    // The heartbeat is 100 ms with the limit included: at 99,999 us the revision stays, at 100,000
    // us it moves by one although nothing else changed.
    r.publish(kStampUs + 99'999);
    EXPECT_EQ(r.revision(), first);
    r.publish(kStampUs + 100'000);
    EXPECT_EQ(r.revision(), first + 1);

    // Without an accepted frame the status is not active and gets no heartbeat, so even a full
    // second later nothing new is stored.
    Running idle;
    idle.publish(0);
    const std::uint64_t idle_revision = idle.revision();
    idle.publish(1'000'000);
    EXPECT_EQ(idle.revision(), idle_revision);
}

TEST(LivePublisher, LateReaderSeesTheTelemetryLeaseExpiredOnce) {
    Running r;
    accept_live_frame(r.worker, observable());
    r.publish(kStampUs);
    const std::uint64_t count = r.publisher.publication_count();

    // At 400 ms the telemetry lease still holds; by 600 ms it has run out, which turns the state
    // and the speed channel stale in the cut.
    const LeaseCut early = r.publisher.compute_live_lease_cuts(kStampUs + 400'000);
    EXPECT_EQ(early.status->state.kind, LiveStateKind::active);
    EXPECT_EQ(early.status->freshness->telemetry.age_ms, 400u);
    EXPECT_FALSE(early.status->freshness->telemetry.expired);

    const LeaseCut late = r.publisher.compute_live_lease_cuts(kStampUs + 600'000);
    EXPECT_EQ(late.status->state.kind, LiveStateKind::stale);
    EXPECT_TRUE(late.status->freshness->telemetry.expired);
    EXPECT_EQ(late.status->channels->speed_mps.status, ChannelStatus::stale);
    // An expiry seen by a reader counts as a publication, even though no new status was stored.
    EXPECT_EQ(late.publication_count, count + 1);
    // The stored status itself is untouched.
    EXPECT_EQ(r.publisher.load_published_status()->state.kind, LiveStateKind::active);

    // The same expiry is seen again 100 ms later but is not counted twice, so the reason stays at
    // 1.
    r.publisher.compute_live_lease_cuts(kStampUs + 700'000);
    EXPECT_EQ(r.publisher.publication_count(), count + 1);
    const auto names = reason_names(r.publisher);
    EXPECT_EQ(std::count(names.begin(), names.end(), "expired:telemetry=1"), 1);
}

// A reader that sleeps until the status moves hears every stored status and
// every expired lease, and nothing from a round that stores nothing.
TEST(LivePublisher, TheSignalMovesWithEveryStoredStatusAndLeaseEventOnly) {
    Running r;
    auto signal = std::make_shared<core::WakeSignal>();
    r.publisher.notify_publications(signal);
    // Tells whether the signal moved since the previous call, keeping the last generation inside
    // the lambda. Every step below therefore needs its own call, or its movement would be credited
    // to the next one.
    auto moved = [&, last = signal->generation()]() mutable {
        const std::uint64_t now = signal->generation();
        const bool any = now != last;
        last = now;
        return any;
    };
    accept_live_frame(r.worker, observable());
    r.publish(kStampUs);
    EXPECT_TRUE(moved()) << "a new state";
    r.publish(kStampUs + 50'000);
    EXPECT_FALSE(moved()) << "nothing stored before the heartbeat";
    r.publish(kStampUs + 100'000);
    EXPECT_TRUE(moved()) << "the heartbeat's store";
    (void)r.publisher.compute_live_lease_cuts(kStampUs + 300'000);
    EXPECT_FALSE(moved()) << "a cut that expires nothing";
    (void)r.publisher.compute_live_lease_cuts(kStampUs + 700'000);
    EXPECT_TRUE(moved()) << "the telemetry lease expired";
    r.publisher.publish_disabled_status(SimulatorKind::iracing, 2, false);
    EXPECT_TRUE(moved()) << "live turned off";
}

TEST(LivePublisher, CutsWithinOneMillisecondOfAgeAreOneStatusAndAgeOnWithTheNext) {
    Running r;
    accept_live_frame(r.worker, observable());
    r.publish(kStampUs);

    // Ages are rounded up to whole milliseconds: 1.2 ms and 1.9 ms both give 2 and share one cut,
    // while 2.1 ms gives 3 and needs another.
    const LeaseCut first = r.publisher.compute_live_lease_cuts(kStampUs + 1'200);
    const LeaseCut again = r.publisher.compute_live_lease_cuts(kStampUs + 1'900);
    EXPECT_EQ(first.status, again.status) << "the same age in whole milliseconds: the cut is shared";
    EXPECT_EQ(again.status->freshness->telemetry.age_ms, 2u);
    const LeaseCut next = r.publisher.compute_live_lease_cuts(kStampUs + 2'100);
    EXPECT_NE(next.status, first.status);
    EXPECT_EQ(next.status->freshness->telemetry.age_ms, 3u);

    // A cut taken again after a newer store is the new status's, not the kept one.
    r.publish(kStampUs + 100'000);
    const LeaseCut stored_anew = r.publisher.compute_live_lease_cuts(kStampUs + 101'200);
    EXPECT_EQ(stored_anew.status->revision, r.revision());
    // The age runs from the frame's stamp, not from the newer store: 101.2 ms rounds up to 102,
    // where counting from the store would give 2.
    EXPECT_EQ(stored_anew.status->freshness->telemetry.age_ms, 102u);

    // An expired lease shared by two cuts is counted once; a new generation
    // forgets what expired, and the same cut then counts it again.
    const LeaseCut late = r.publisher.compute_live_lease_cuts(kStampUs + 700'000);
    ASSERT_EQ(late.status->state.kind, LiveStateKind::stale);
    const std::uint64_t count = r.publisher.publication_count();
    EXPECT_EQ(r.publisher.compute_live_lease_cuts(kStampUs + 700'000).publication_count, count);
    r.publisher.begin_generation();
    // Read after the new generation has begun, so that only what the next cut adds is measured.
    const std::uint64_t begun = r.publisher.publication_count();
    EXPECT_EQ(r.publisher.compute_live_lease_cuts(kStampUs + 700'000).publication_count, begun + 1);
    const auto names = reason_names(r.publisher);
    // The 2 is one expiry from each generation, so beginning a generation does not clear the
    // reason window.
    EXPECT_EQ(std::count(names.begin(), names.end(), "expired:telemetry=2"), 1);
}

TEST(LivePublisher, ReasonWindowLogsAfterAMinute) {
    const zv::test::LogCapture log("zarnel_divuved::live::publisher=info");
    Running r;
    const std::uint64_t t = 1'000'000;
    r.publish(t);
    // Raising a counter between publications is what adds the gaps reason to the open window.
    r.worker.counters.gaps = 1;
    r.publish(t + 59'999'999);
    EXPECT_FALSE(log.contains("live semantic lease cuts"));
    EXPECT_TRUE(r.publisher.reason_window());
    // The window opened with the first publication at t and closes at exactly 60 s, one
    // microsecond after the check above. This round changes nothing and adds no reason of its own,
    // yet it still writes the line and removes the window.
    r.publish(t + 60'000'000);
    EXPECT_TRUE(log.contains("live semantic lease cuts cuts=\"first=1 gaps=1\" window_s=60"));
    EXPECT_FALSE(r.publisher.reason_window());
}

TEST(LivePublisher, InactiveStatusOnlyForTheRunningGeneration) {
    Running r;
    accept_live_frame(r.worker, observable());
    r.publish(kStampUs);
    const std::uint64_t revision = r.publisher.load_published_status()->context_revision;
    // A request naming a generation other than the running one is ignored, so the active status
    // survives.
    r.publisher.publish_inactive_status(r.generation + 1, 9);
    EXPECT_EQ(r.publisher.load_published_status()->state.kind, LiveStateKind::active);
    r.publisher.publish_inactive_status(r.generation, 9);
    const SharedStatus blank = r.publisher.load_published_status();
    EXPECT_EQ(blank->state.kind, LiveStateKind::disabled);
    // The blank status carries the number passed as the second argument, not the publisher's own
    // generation, and keeps the context revision reached before.
    EXPECT_EQ(blank->generation, 9u);
    EXPECT_EQ(blank->context_revision, revision);
    EXPECT_FALSE(r.publisher.active());
    // A late round of the stopped worker publishes nothing.
    r.publish(kStampUs + 1);
    EXPECT_EQ(r.publisher.load_published_status(), blank);
}

TEST(LiveStatus, ShowsTheFrameTheWorkerAccepted) {
    Running r;
    LiveFrame f = observable();
    f.scoring_stamp_us = kStampUs - 600'000;
    f.track_config = "Grand Prix";
    f.fuel_amount = ChannelCheck::derived_f32(12.5f);
    accept_live_frame(r.worker, f);
    const LiveStatusDto status = build_live_status(r.worker, kStampUs + 1500, 7);
    ASSERT_TRUE(status.session);
    EXPECT_EQ(status.session->source_session_key, (SessionKey{900, 2}));
    EXPECT_EQ(status.session->track_config, "Grand Prix");
    EXPECT_EQ(status.freshness->telemetry.age_ms, 2u);  // 1.5 ms rounds up
    // The scoring stamp lies 600 ms before the telemetry stamp, so at 1.5 ms after the latter its
    // age is 601.5 ms, rounded up to 602. The two leases are judged apart: telemetry is still
    // fresh here.
    EXPECT_EQ(status.freshness->scoring.age_ms, 602u);
    EXPECT_TRUE(status.freshness->scoring.expired);
    EXPECT_EQ(status.capabilities.speed, LiveCapability::available);
    // Gear is missing in both views: the capability says that the source does not publish it, and
    // the channel below says that there is no value.
    EXPECT_EQ(status.capabilities.gear, LiveCapability::not_published);
    EXPECT_EQ(status.channels->fuel_litres, (LiveChannelValue{ChannelStatus::derived, 12.5, true, {}}));
    EXPECT_EQ(status.channels->gear.status, ChannelStatus::absent);
    EXPECT_EQ(status.quality.missed_ticks, std::nullopt);  // no gap or reset yet
    EXPECT_EQ(status.revision, 7u);
}

// The track's readings reach the status as the frame's record holds them; a
// wetness level that is no byte is out of range, not a level.
TEST(LiveStatus, CarriesTheTrackAndWeatherReadingsOfTheFrame) {
    // Only 4 fits a byte. Cut down to eight bits, 300 would become 44 and -1 would become 255,
    // both looking like real levels, so the range has to be checked before the value is narrowed.
    for (const std::int32_t wetness : {4, 300, -1}) {
        SCOPED_TRACE(wetness);
        auto readings = std::make_shared<FrameReadings>();
        readings->track_temp_c = ChannelCheck::valid_f32(31.5f);
        readings->air_temp_c = ChannelCheck::valid_f32(22.0f);
        readings->track_wetness = ChannelCheck::valid_i32(wetness);
        LiveFrame f = observable();
        f.readings = readings;
        const LiveChannels channels = channels_of(f, false);
        EXPECT_EQ(channels.track_temp_c, (LiveChannelValue{ChannelStatus::measured, 31.5, false, {}}));
        EXPECT_EQ(channels.air_temp_c.value, 22.0);
        if (wetness == 4) {
            EXPECT_EQ(channels.track_wetness, (LiveChannelValue{ChannelStatus::measured, 4, false, {}}));
        } else {
            // An out-of-range level is dropped but leaves its reason, which sets it apart from a
            // reading that was never there.
            EXPECT_EQ(channels.track_wetness.status, ChannelStatus::absent);
            EXPECT_EQ(channels.track_wetness.reason, ChannelIssue::out_of_range);
        }
    }
    EXPECT_EQ(channels_of(observable(), false).track_temp_c.status, ChannelStatus::absent) << "no record, no reading";
}

}  // namespace
}  // namespace zv::live
