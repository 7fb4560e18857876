// The call-out loop as the overlay bridge runs it: the settings from the
// chosen scene, the reset and the observation flush, the frameless pass, and
// the card the frame's engineer card shows.

#include "callouts/callout_loop.hpp"

#include <gtest/gtest.h>

#include "loop_fixture.hpp"
#include "voice_host_fixture.hpp"

namespace zv::callouts {
namespace {

using testing::LoopFixture;

TEST(CalloutLoop, ALapClosedWhileWatchedReachesTheCardOnceAndTheOneBeforeDoesNot) {
    LoopFixture f;
    f.close_lap(1, 95.0);  // closed before the loop saw the session
    EXPECT_EQ(f.tick()->state, readout::CardState::idle);
    f.advance_ms(400);  // a calm stretch long enough to speak in
    EXPECT_FALSE(f.tick()->message);
    EXPECT_TRUE(f.scheduler().settings.card);

    f.close_lap(2, 96.25);  // slower: a lap time, not a best
    f.advance_ms(50);
    const auto card = f.tick();
    ASSERT_TRUE(card && card->message);
    EXPECT_EQ(card->state, readout::CardState::message);
    EXPECT_EQ(card->message->callout_kind, kind::lap_time);
    EXPECT_NE(card->message->text.find("1:36.250"), std::string::npos) << card->message->text;
    EXPECT_EQ(card->message->generation, 4u);
    EXPECT_EQ(card->message->context_revision, 7u);
    const std::uint64_t accepted = f.scheduler().counters.accepted;
    f.advance_ms(50);
    f.tick();
    EXPECT_EQ(f.scheduler().counters.accepted, accepted);

    // Off the straight, the card waits.
    f.driving(false);
    f.advance_ms(50);
    EXPECT_FALSE(f.tick()->message);
}

TEST(CalloutLoop, AResetFlushesWhatWasQueuedAndTheNextTickGoesOnWithTheAppliedSettings) {
    LoopFixture f;
    f.driving(false);
    f.tick();
    const CalloutSettings applied = f.scheduler().settings;
    f.queue_lap_time();
    f.tick();
    ASSERT_EQ(f.scheduler().normal.size(), 1u);

    const std::uint64_t dropped = f.scheduler().counters.dropped_on_clear;
    f.tick(true);
    EXPECT_TRUE(f.scheduler().normal.empty());
    EXPECT_EQ(f.scheduler().counters.dropped_on_clear, dropped + 1);
    EXPECT_TRUE(callout_settings_equal(f.scheduler().settings, applied));
    // The next tick is an ordinary one: a call-out queued now stays.
    f.queue_lap_time();
    f.tick();
    EXPECT_EQ(f.scheduler().normal.size(), 1u);
}

TEST(CalloutLoop, ANewObservationFlushesOnceNotOnEveryTick) {
    LoopFixture f;
    f.driving(false);
    f.tick();
    f.queue_lap_time();
    f.tick();
    EXPECT_EQ(f.scheduler().normal.size(), 1u);

    f.observation.identity = {4, 7, 0, 1};  // the kernel's observation started over
    f.tick();
    EXPECT_TRUE(f.scheduler().normal.empty());
    f.queue_lap_time();
    for (int i = 0; i < 3; ++i) f.tick();
    EXPECT_EQ(f.scheduler().normal.size(), 1u);
}

TEST(CalloutLoop, TheFramelessPassClearsWithoutSettingsAndStepsWithThem) {
    LoopFixture f;
    f.driving(false);
    f.tick();
    f.queue_lap_time();
    f.scheduler().card = CardSlot{f.scheduler().normal.back(), {}, ~0ULL, ~0ULL, 3, kind::lap_time};

    // No live session: nothing stays queued or on the card.
    f.status.session.reset();
    EXPECT_FALSE(f.frameless(true));
    EXPECT_TRUE(f.scheduler().normal.empty());
    EXPECT_FALSE(f.scheduler().card);
    EXPECT_FALSE(f.loop.current_settings);

    // A live session with a scene but no frame yet: the scene's settings are
    // installed and the scheduler steps for that session without a record.
    f.status = LoopFixture().status;
    f.document.scenes[0].widgets = {testing::card_widget({}, false)};
    EXPECT_FALSE(f.frameless(true));
    ASSERT_TRUE(f.loop.current_settings);
    EXPECT_FALSE(f.scheduler().settings.card);
    ASSERT_TRUE(f.scheduler().session);
    EXPECT_EQ(f.scheduler().session->identity, (CalloutSessionIdentity{4, 7, 0}));
    EXPECT_EQ(f.scheduler().session->session_type, 0u);
}

TEST(CalloutLoop, EqualSettingsDoNotReconfigureAndAChangedFieldDoesOnce) {
    LoopFixture f;
    f.tick();
    // Marks the installed settings: a reconfiguration replaces them whole.
    const auto mark = [&] { f.scheduler().settings.min_gap_ms = 1; };
    mark();
    f.tick();
    EXPECT_EQ(f.scheduler().settings.min_gap_ms, 1u);

    readout::EngineerCardSettings longer;
    longer.display_s = 12;
    f.committed.result.scene->widgets = {testing::card_widget(longer)};
    f.tick();
    EXPECT_EQ(f.scheduler().settings.card_hold_s, 12u);
    EXPECT_EQ(f.scheduler().settings.min_gap_ms, 8'000u);
    mark();
    f.tick();
    EXPECT_EQ(f.scheduler().settings.min_gap_ms, 1u);

    // The frame's own list changed where it stands: the loop still holds the
    // list it derived from, so the change is a list of its own and is seen.
    readout::EngineerCardSettings shorter;
    shorter.display_s = 5;
    f.committed.result.scene->widgets.front() = testing::card_widget(shorter);
    f.tick();
    EXPECT_EQ(f.scheduler().settings.card_hold_s, 5u);
    EXPECT_EQ(f.scheduler().settings.min_gap_ms, 8'000u);
    // Now the frame's list is its own; edited again, it is still seen.
    f.committed.result.scene->widgets.front() = testing::card_widget(longer);
    f.tick();
    EXPECT_EQ(f.scheduler().settings.card_hold_s, 12u);
}

// A voice host that grants a permit and holds a voice context lease for the
// fixture's live context; no host thread runs.
std::shared_ptr<voice::VoiceHost> speaking_voice_host(std::uint64_t context_revision) {
    voice::HostBlocks blocks;
    (void)blocks.host_link->settings.update(
        [](voice::VoiceSettingsState& state) { state.permit = std::make_shared<voice::HostPermit>(); });
    auto host = testing::threadless_voice_host(std::move(blocks));
    auto lease = std::make_shared<voice::ContextLease>();
    lease->context.context_revision = context_revision;
    lease->context.language = "en";
    (void)host->blocks().context_slot->block().update([&](voice::ContextSlotState& state) { state.lease = lease; });
    return host;
}

TEST(CalloutLoop, ANewLiveContextHandsTheSchedulerOneTelemetryNoticeWhileTheVoiceHostLives) {
    LoopFixture f;
    auto host = speaking_voice_host(7);
    f.loop.voice_host = host;
    f.status.state.kind = live::LiveStateKind::active;
    live::LiveFrame frame = live::new_iracing_frame();
    frame.on_track = true;
    frame.published_stamp_us = 10'000'000;
    frame.tick = 1;
    f.committed.frame = std::make_shared<const live::LiveFrame>(frame);
    f.committed.started_us = 10'005'000;
    f.advance_ms(10'000);

    // The voice was there before the live context: the first tick without a
    // session lets the loop know the voice's permit.
    auto session = f.status.session;
    f.status.session.reset();
    f.frameless(true);
    f.status.session = session;
    f.tick();
    const auto queued = [&] {
        std::size_t n = 0;
        for (const ScheduledCallout& c : f.scheduler().normal) n += c.confirmation() != nullptr;
        for (const InFlightCallout& e : f.scheduler().in_flight) n += e.callout.confirmation() != nullptr;
        return n;
    };
    ASSERT_TRUE(f.loop.voice_window.item);
    EXPECT_TRUE(f.loop.voice_window.handed);
    EXPECT_EQ(queued(), 1u);

    // Frames keep coming: the same window, not handed again.
    const auto item = f.loop.voice_window.item;
    frame.published_stamp_us += 50'000;
    frame.tick = 2;
    f.committed.frame = std::make_shared<const live::LiveFrame>(frame);
    f.committed.started_us += 50'000;
    f.advance_ms(50);
    f.tick();
    EXPECT_EQ(f.loop.voice_window.item, item);
    EXPECT_LE(queued(), 1u);

    // The voice host goes: its stop flag ends the window, and the notice leaves.
    host.reset();
    f.advance_ms(20);
    f.tick();
    EXPECT_FALSE(f.loop.voice_window.item);
    EXPECT_FALSE(item->active);
    EXPECT_EQ(queued(), 0u);
}

TEST(CalloutCardState, ShownCardsAndWhatTheCardSaysWithoutOne) {
    testing::SchedulerFixture f;
    CalloutScheduler& s = f.scheduler;
    s.session = f.key;
    EXPECT_EQ(callout_card_state(s, f.now()).state, readout::CardState::idle);

    const auto show = [&](std::uint8_t kind, std::uint8_t urgency) {
        ScheduledCallout c = f.callout(kind, urgency);
        CalloutRecord record = build_callout_record(c, c.payload, "Shown.", f.now(), kRecordDelivered);
        s.card = CardSlot{c, std::move(record), add_ms(f.now(), 8'000), c.deadline_ms, urgency, kind};
        return callout_card_state(s, f.now());
    };
    s.settings.wait_for_calm = true;
    s.calm.open = false;
    // Off a straight only the urgent and the pit speeding cards show.
    EXPECT_FALSE(show(kind::lap_time, 3).message);
    EXPECT_EQ(show(kind::flag_black, 1).state, readout::CardState::message);
    EXPECT_EQ(show(kind::pit_speeding, 2).state, readout::CardState::message);
    s.calm.open = true;
    const readout::CalloutCardState best = show(kind_byte(CalloutKind::LAP_PB), 3);
    EXPECT_EQ(best.state, readout::CardState::personal_best);
    ASSERT_TRUE(best.message);
    EXPECT_EQ(best.message->text, "Shown.");
    EXPECT_EQ(best.message->state, readout::MessageState::delivered);
    // A card past its end, or of another session, is not shown.
    f.advance_ms(8'000);
    EXPECT_FALSE(callout_card_state(s, f.now()).message);
    show(kind::lap_time, 3);
    s.session->identity.counter += 1;
    EXPECT_FALSE(callout_card_state(s, f.now()).message);

    s.card.reset();
    s.expiry_mark = {true, add_ms(f.now(), 3'000)};
    EXPECT_EQ(callout_card_state(s, f.now()).state, readout::CardState::late_hidden);
    f.advance_ms(3'000);
    EXPECT_EQ(callout_card_state(s, f.now()).state, readout::CardState::idle);
}

}  // namespace
}  // namespace zv::callouts
