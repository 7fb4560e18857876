// The voice window: built from a live context that has just started while a
// voice context exists, turned into one item handed to the scheduler once,
// kept fresh while frames come, reset on a failed check, and latched off for a
// simulator whose stamps go back.

#include "callouts/voice_window.hpp"

#include <gtest/gtest.h>

#include "scheduler_fixture.hpp"

namespace zv::callouts {
namespace {

constexpr std::uint64_t kWindowNowMs = 100'000;

struct WindowFixture {
    std::shared_ptr<std::atomic<bool>> permit = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<voice::ContextLease> lease = make_lease("en");
    VoiceTickContext context;
    VoiceWindowView view;
    VoiceWindowState state;
    std::uint64_t now_us = 50'000'000;
    std::uint64_t now_ms = kWindowNowMs;

    WindowFixture() {
        context.guards.flags.push_back({permit, 1'000});
        context.guards.stop = stop;
        context.lease = lease;
        view.identity = {4, 7, 0};
        view.stamps = {4, 7};
        view.has_frame = view.has_session = view.allowed = view.current = true;
        view.start_us = now_us - 1'000'000;
        view.sample_us = now_us - 10'000;
        view.sample_counter = 100;
    }

    static std::shared_ptr<voice::ContextLease> make_lease(std::string language) {
        auto lease = std::make_shared<voice::ContextLease>();
        lease->context.context_revision = 7;
        lease->context.language = std::move(language);
        return lease;
    }

    // One tick; the item handed out, if any.
    std::shared_ptr<VoiceWindowItem> tick(bool with_context = true) {
        step_voice_window(state, {&view, with_context ? &context : nullptr, now_us, now_ms});
        return state.out;
    }
    // Time passes and a newer sample arrives.
    void later(std::uint64_t ms) {
        now_us += ms * 1000;
        now_ms += ms;
        view.sample_us = now_us - 10'000;
        ++view.sample_counter;
    }
};

TEST(VoiceWindow, OnePairIsHandedOnceAndKeptFreshANewPairHandsAgainABackwardPairLatchesOff) {
    WindowFixture f;
    const auto first = f.tick();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->active);
    EXPECT_FALSE(first->spanish());
    EXPECT_EQ(first->window().start_ms, kWindowNowMs - 1'000);
    EXPECT_EQ(first->window().end_ms, kWindowNowMs + 4'000);

    // The same pair: refreshed, nothing handed; the freshness moved on.
    f.later(150);
    EXPECT_FALSE(f.tick());
    EXPECT_EQ(f.state.item, first);
    f.later(150);  // 300 ms after the build: usable only because it was kept fresh
    EXPECT_TRUE(voice_window_usable(*first, f.now_ms * 1000));

    // A new context revision: the old item stops counting, a new one is handed.
    f.view.stamps.second = 8;
    f.view.identity.counter = 8;
    f.lease->context.context_revision = 8;
    f.view.start_us = f.now_us - 500'000;
    const auto second = f.tick();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_FALSE(first->active);

    // Stamps that go back latch the simulator off, even once they rise again.
    f.view.stamps = {4, 6};
    EXPECT_FALSE(f.tick());
    EXPECT_FALSE(second->active);
    EXPECT_TRUE(f.state.sim_stamps[0].done);
    f.view.stamps = {9, 9};
    EXPECT_FALSE(f.tick());
    // Another simulator is not affected.
    f.view.identity.sim = 1;
    EXPECT_TRUE(f.tick());
}

TEST(VoiceWindow, StampsOfZeroOrTheLargestValueLatchOff) {
    for (const auto& stamps : {std::pair<std::uint64_t, std::uint64_t>{0, 7}, {4, 0}, {UINT64_MAX, 7}, {4, UINT64_MAX}}) {
        WindowFixture f;
        f.view.stamps = stamps;
        EXPECT_FALSE(f.tick());
        EXPECT_TRUE(f.state.sim_stamps[0].done);
    }
}

TEST(VoiceWindow, TheLeaseLanguageDecidesTheItemAndAMissingLeaseKeepsTheWindowWaiting) {
    WindowFixture es;
    es.context.lease = WindowFixture::make_lease("es");
    const auto item = es.tick();
    ASSERT_TRUE(item);
    EXPECT_TRUE(item->spanish());

    for (const char* language : {"fr", "EN", "", "eng"}) {
        WindowFixture f;
        f.context.lease = WindowFixture::make_lease(language);
        EXPECT_FALSE(f.tick()) << language;
        EXPECT_FALSE(f.state.item) << language;
        EXPECT_FALSE(f.state.window) << language;
    }

    WindowFixture f;
    f.context.lease = nullptr;
    EXPECT_FALSE(f.tick());
    EXPECT_TRUE(f.state.window);
    EXPECT_FALSE(f.state.item);
    f.later(50);
    EXPECT_FALSE(f.tick());
    EXPECT_TRUE(f.state.window);
    // A lease of another context revision does not speak for the frame either.
    const auto other = WindowFixture::make_lease("en");
    other->context.context_revision = 6;
    f.context.lease = other;
    EXPECT_FALSE(f.tick());
    EXPECT_TRUE(f.state.window);
    // Once a lease for the frame comes, the waiting window becomes the item.
    f.context.lease = f.lease;
    EXPECT_TRUE(f.tick());
}

TEST(VoiceWindow, ANewContextWithoutFrameOrSessionBuildsNothing) {
    WindowFixture f;
    ASSERT_TRUE(f.tick());
    f.view.stamps = {5, 7};
    f.view.has_frame = f.view.has_session = false;
    EXPECT_FALSE(f.tick());
    EXPECT_FALSE(f.state.window);
    EXPECT_FALSE(f.state.item);
}

TEST(VoiceWindow, StartAndSampleAgesAtTheirLimits) {
    struct Case {
        std::uint64_t since_start_us;
        std::uint64_t sample_age_us;
        bool built;
        std::uint64_t start_ms;
    };
    const Case cases[] = {
        {4'999'999, 199'999, true, kWindowNowMs - 5'000},
        {5'000'000, 10'000, false, 0},
        {1'000'000, 200'000, false, 0},
        {1'500, 1'000, true, kWindowNowMs - 2},
        {2'000, 1'000, true, kWindowNowMs - 2},
        {0, 0, true, kWindowNowMs},
    };
    for (const Case& c : cases) {
        WindowFixture f;
        f.view.start_us = f.now_us - c.since_start_us;
        f.view.sample_us = f.now_us - c.sample_age_us;
        const auto window = build_voice_window(f.view, &f.context, f.now_us, f.now_ms);
        EXPECT_EQ(window.has_value(), c.built) << c.since_start_us << " " << c.sample_age_us;
        if (!window) continue;
        EXPECT_EQ(window->start_ms, c.start_ms) << c.since_start_us;
        EXPECT_EQ(window->end_ms, c.start_ms + 5'000);
        // Fresh for 200 ms less the sample's age.
        EXPECT_EQ(window->fresh.fresh_until_us, f.now_ms * 1000 + 200'000 - c.sample_age_us);
    }
    // A window that ends as it is built is never handed out.
    WindowFixture f;
    f.view.start_us = f.now_us - 4'999'999;
    EXPECT_FALSE(f.tick());
    EXPECT_FALSE(f.state.window);
}

TEST(VoiceWindow, WhatMustHoldBeforeAWindowIsBuilt) {
    const auto refused = [](auto change) {
        WindowFixture f;
        change(f);
        return f.tick() == nullptr && !f.state.window;
    };
    EXPECT_TRUE(refused([](WindowFixture& f) { f.view.current = false; }));
    // The voice context must have been known before the live context started.
    EXPECT_TRUE(refused([](WindowFixture& f) { f.context.guards.flags[0].since_us = f.view.start_us; }));
    EXPECT_TRUE(refused([](WindowFixture& f) { f.permit->store(false); }));
    EXPECT_TRUE(refused([](WindowFixture& f) { f.stop->store(true); }));
    EXPECT_TRUE(refused([](WindowFixture& f) { f.view.sample_us = f.now_us + 1; }));
    EXPECT_TRUE(refused([](WindowFixture& f) { f.view.start_us = f.now_us + 1; }));
    // A window whose start would fall before the scheduler clock's zero.
    EXPECT_TRUE(refused([](WindowFixture& f) { f.now_ms = 999; }));

    WindowFixture f;
    EXPECT_FALSE(f.tick(false));
    EXPECT_FALSE(f.state.window);
}

TEST(VoiceWindow, NotAllowedIsKeptButNotHandedUntilTheViewAllowsIt) {
    WindowFixture f;
    f.view.allowed = false;
    EXPECT_FALSE(f.tick());
    ASSERT_TRUE(f.state.item);
    f.later(20);
    f.view.allowed = true;
    EXPECT_EQ(f.tick(), f.state.item);
    f.later(20);
    EXPECT_FALSE(f.tick());
}

TEST(VoiceWindow, AFailedRefreshResetsAndTheSchedulersCopyStopsCounting) {
    const auto fails = [](auto change) {
        WindowFixture f;
        const auto item = f.tick();
        if (!item) return false;
        f.later(20);
        change(f);
        f.tick();
        return !f.state.item && !item->active && !item->accepts(f.now_ms);
    };
    EXPECT_TRUE(fails([](WindowFixture& f) { f.view.current = false; }));
    EXPECT_TRUE(fails([](WindowFixture& f) { f.permit->store(false); }));
    EXPECT_TRUE(fails([](WindowFixture& f) { f.lease->revoked = true; }));
    EXPECT_TRUE(fails([](WindowFixture& f) { f.view.sample_us = f.now_us - 200'000; }));
    // Frames stop coming: the freshness of the last sample runs out.
    EXPECT_TRUE(fails([](WindowFixture& f) {
        f.now_ms += 250;
        f.now_us += 100'000;
        f.view.sample_us = f.now_us - 10'000;
    }));
    // No view at all.
    WindowFixture f;
    const auto item = f.tick();
    ASSERT_TRUE(item);
    step_voice_window(f.state, {nullptr, &f.context, f.now_us, f.now_ms});
    EXPECT_FALSE(item->active);
    EXPECT_FALSE(f.state.out);
}

TEST(VoiceWindow, TheItemExpiresAtItsEndAndItsNoticeIsClaimedOnce) {
    WindowFixture f;
    const auto item = f.tick();
    ASSERT_TRUE(item);
    // Kept fresh up to its end, never past it.
    for (int i = 0; i < 40 && f.now_ms + 150 < item->window().end_ms; ++i) {
        f.later(150);
        f.tick();
    }
    EXPECT_TRUE(item->accepts(item->window().end_ms - 1));
    EXPECT_FALSE(item->accepts(item->window().end_ms));

    EXPECT_TRUE(item->accept_delivery(1'000));
    EXPECT_FALSE(item->accept_delivery(1'000));
    EXPECT_TRUE(item->acknowledged());
}

TEST(VoiceWindow, TheSchedulerQueuesTheNoticeAndDropsItWhenTheWindowIsReleased) {
    testing::SchedulerFixture s;
    s.advance_ms(10'000);
    WindowFixture f;
    f.now_ms = s.now();
    f.view.identity = s.key.identity;
    f.view.stamps = {s.key.identity.generation, s.key.identity.counter};
    f.lease->context.context_revision = s.key.identity.counter;
    f.view.start_us = f.now_us - 400;
    ASSERT_TRUE(f.tick());
    const std::shared_ptr<TelemetryConfirmation> confirmation = take_voice_window_out(f.state);
    ASSERT_TRUE(confirmation);
    EXPECT_FALSE(f.state.out);
    EXPECT_EQ(confirmation->deadline_ms, confirmation->created_ms + 5'000);
    EXPECT_TRUE(telemetry_request_valid(*confirmation, s.now()));

    CalloutCommands out;
    queue_telemetry_confirmation(s.scheduler, s.now(), s.key, confirmation, out);
    ASSERT_EQ(s.scheduler.normal.size(), 1u);
    reset_voice_window(f.state);
    EXPECT_FALSE(telemetry_request_valid(*confirmation, s.now()));
    (void)purge_telemetry_confirmations(s.scheduler, s.now(), false);
    EXPECT_TRUE(s.scheduler.normal.empty());
}

TEST(VoiceWindow, ReleasingTheHandOutClearsItsItem) {
    WindowFixture f;
    const auto item = f.tick();
    ASSERT_TRUE(item);
    release_voice_window_out(f.state);
    EXPECT_FALSE(f.state.out);
    EXPECT_FALSE(item->active);
    EXPECT_FALSE(take_voice_window_out(f.state));
}

TEST(VoiceGuards, HoldAndHoldBefore) {
    auto a = std::make_shared<std::atomic<bool>>(true);
    auto b = std::make_shared<std::atomic<bool>>(true);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    VoiceGuards g{{{a, 10}, {b, 20}}, stop};
    EXPECT_TRUE(guards_hold(g));
    EXPECT_TRUE(guards_hold_before(g, 21));
    EXPECT_FALSE(guards_hold_before(g, 20));
    b->store(false);
    EXPECT_FALSE(guards_hold(g));
    b->store(true);
    stop->store(true);
    EXPECT_FALSE(guards_hold(g));
    EXPECT_FALSE(guards_hold(VoiceGuards{{{nullptr, 0}}, nullptr}));
}

}  // namespace
}  // namespace zv::callouts
