// The scoring hand-off the worker keeps for readers: when a frame's scoring
// rows replace it, when it is emptied or left alone, and the view a native
// observation snapshot attaches for a reader's frame.

#include "kernel/scoring/scoring_handoff.hpp"

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "kernel/kernel_step.hpp"
#include "kernel/live_analysis_worker.hpp"
#include "kernel/native/native_observation.hpp"
#include "core/clock.hpp"
#include "support/frame_replay.hpp"

namespace zv::kernel {
namespace {

using namespace std::chrono_literals;
using test::FrameReplay;
using test::FrameReplaySettings;

// A scoring block of `rows` cars, the player among them.
void with_scoring_rows(live::LiveFrame& frame, std::size_t rows) {
    // This call comes first because the copy below needs a scoring block to start from.
    test::with_player_scoring(frame);
    auto block = std::make_shared<live::ScoringBlock>(*frame.scoring_block);
    // Shrinking drops rows from the end. With `rows` at 0 the block is still attached to the frame
    // but holds no cars, which is a different case from a frame with no block.
    if (rows < block->cars.size()) block->cars.resize(rows);
    while (block->cars.size() < rows) {
        live::PerCarEntry car;
        // Filler rows take the current row count plus 10 as their index, so a row added when four
        // are present gets 14 and no two fillers share an index.
        car.car_index = static_cast<std::uint16_t>(block->cars.size() + 10);
        block->cars.push_back(car);
    }
    frame.scoring_block = std::move(block);
}

// One slot fed by one replay. The slot lives across calls, so each frame meets whatever the
// earlier frames left in it.
struct HandoffRig {
    explicit HandoffRig(FrameReplaySettings settings = {}) : replay(settings) {}

    // Returns a shared copy of the slot's record, so a caller that stores the result becomes a
    // holder of it. Passing an edit replaces the default one: an edit that does nothing sends a
    // frame without scoring rows.
    SharedScoringHandoff frame(const FrameReplay::Edit& edit = test::with_player_scoring) {
        refresh_scoring_handoff(slot, replay.next(edit));
        return slot.handoff;
    }

    ScoringHandoffSlot slot;
    FrameReplay replay;
};

TEST(ScoringHandoff, AFreshScoringBlockReplacesTheRecordAndABadOneEmptiesIt) {
    HandoffRig rig;
    const SharedScoringHandoff first = rig.frame();
    ASSERT_TRUE(first);
    const live::LiveObservation& sent = *rig.replay.last();
    // Compares pointers, not contents: the record shares the frame's block instead of copying it.
    EXPECT_EQ(first->rows, sent.frame->scoring_block);
    EXPECT_EQ(first->epoch, (ObservationEpoch{1, 1, 0}));
    EXPECT_EQ(first->publication_serial, sent.serial);
    EXPECT_EQ(first->scoring_stamp_us, *sent.frame->scoring_stamp_us);
    EXPECT_EQ(first->player_car_index, 3);
    EXPECT_EQ(first->session_key, (live::SessionKey{1001, 0}));
    EXPECT_EQ(first->session_word, 0);

    // A frame without a scoring block leaves the record as it is.
    EXPECT_EQ(rig.frame([](live::LiveFrame&) {}), first);

    // 256 rows still go over; 257 empty the slot.
    EXPECT_EQ(rig.frame([](live::LiveFrame& f) { with_scoring_rows(f, 256); })->rows->cars.size(), 256u);
    EXPECT_FALSE(rig.frame([](live::LiveFrame& f) { with_scoring_rows(f, 257); }));

    // Unlike a frame with no block at all, each of these brings a block that can't be used, and
    // that empties the slot instead of leaving the old record.
    const FrameReplay::Edit refused[] = {
        [](live::LiveFrame& f) { with_scoring_rows(f, 0); },
        [](live::LiveFrame& f) {
            test::with_player_scoring(f);
            f.scoring_continuity = 1;  // the source marks its scoring as broken
        },
        [](live::LiveFrame& f) {
            test::with_player_scoring(f);
            f.scoring_stamp_us.reset();
        },
        [](live::LiveFrame& f) {
            test::with_player_scoring(f);
            f.scoring_stamp_us = 0;  // older than the record held
        },
    };
    for (const auto& edit : refused) {
        // The slot is filled again before each edit, since the edit before it emptied the slot.
        // The zero stamp also needs a held record to be older than.
        ASSERT_TRUE(rig.frame());
        EXPECT_FALSE(rig.frame(edit));
    }
}

// The slot rewrites its record in place only while nobody else holds it: a
// reader's copy keeps what it was given.
TEST(ScoringHandoff, ARecordAReaderHoldsIsNeverRewritten) {
    HandoffRig rig;
    // The returned copy dies at the end of this statement, which leaves the slot as the only
    // holder. Only the address is kept, for comparison.
    const ScoringHandoff* place = rig.frame().get();
    ASSERT_NE(place, nullptr);
    const SharedScoringHandoff second = rig.frame();
    EXPECT_EQ(second.get(), place) << "nobody held the first record";
    const live::LiveObservation& sent = *rig.replay.last();
    EXPECT_EQ(second->rows, sent.frame->scoring_block);
    EXPECT_EQ(second->publication_serial, sent.serial);
    EXPECT_EQ(second->scoring_stamp_us, *sent.frame->scoring_stamp_us);

    // Both values are copied out before the next frame, because a rewrite in place would show
    // through `second` as well.
    const std::uint64_t serial_held = second->publication_serial;
    const auto rows_held = second->rows;
    const SharedScoringHandoff third = rig.frame();
    EXPECT_NE(third.get(), second.get());
    EXPECT_EQ(second->publication_serial, serial_held);
    EXPECT_EQ(second->rows, rows_held);
    EXPECT_EQ(third->rows, rig.replay.last()->frame->scoring_block);
}

TEST(ScoringHandoff, ANewEpochOrASourceLossEmptiesTheSlotAndAnOlderStampLeavesIt) {
    HandoffRig rig;
    ASSERT_TRUE(rig.frame());
    const live::SinkContext lost = rig.replay.lose_source();
    // A source loss arrives as a bare context with no frame. It moves the context revision from 1
    // to 2 and empties the slot, but the slot keeps the new epoch to judge later messages by.
    refresh_scoring_handoff(rig.slot, lost);
    EXPECT_FALSE(rig.slot.handoff);
    EXPECT_EQ(rig.slot.epoch, (ObservationEpoch{1, 2, 0}));

    const SharedScoringHandoff renewed = rig.frame();
    ASSERT_TRUE(renewed);
    EXPECT_EQ(renewed->epoch, (ObservationEpoch{1, 2, 0}));

    FrameReplaySettings older;
    // Generation 0 is below the slot's 1, so this replay's frame belongs to an older epoch. Its
    // rows are good, yet they neither replace nor empty the record.
    older.generation = 0;
    FrameReplay stale(older);
    refresh_scoring_handoff(rig.slot, stale.next(test::with_player_scoring));
    EXPECT_EQ(rig.slot.handoff, renewed);
    EXPECT_EQ(rig.slot.epoch, (ObservationEpoch{1, 2, 0}));
}

// Builds a request that matches the replay's last frame, so a test can change one field and see
// what that field decides. The revision bound equals the record's serial, the lowest value that
// still admits it.
ObservationRequest handoff_request(const FrameReplay& replay, std::uint64_t now_us) {
    ObservationRequest request;
    request.epoch = ObservationEpoch{1, 1, 0};
    request.revision_bound = replay.last()->serial;
    request.keys.session_key = live::SessionKey{1001, 0};
    request.telemetry_stale = false;
    request.max_age_ms = 1'000;
    request.now_us = now_us;
    return request;
}

TEST(ScoringHandoffView, BelongsToTheRequestsEpochSessionAndRevisionAndCarriesItsAge) {
    AnalysisKernel kernel(std::move(*KernelState::build()));
    FrameReplay replay;
    replay.next();  // the hand-off's stamp is then past the clock's origin
    refresh_scoring_handoff(kernel.scoring_handoff(), replay.next(test::with_player_scoring));
    const std::uint64_t stamp = *replay.last()->frame->scoring_stamp_us;

    // An age of 1,200,001 µs is 1200.001 ms, which becomes 1201. Being past the 1000 ms limit
    // marks the view stale but doesn't withhold it.
    const auto view = scoring_handoff_view(kernel, handoff_request(replay, stamp + 1'200'001));
    ASSERT_TRUE(view);
    EXPECT_EQ(view->handoff, kernel.scoring_handoff().handoff);
    EXPECT_EQ(view->age_ms, 1'201u);  // rounded up
    EXPECT_TRUE(view->stale);
    // An age of exactly the limit is still fresh.
    const auto fresh = scoring_handoff_view(kernel, handoff_request(replay, stamp + 1'000'000));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->age_ms, 1'000u);
    EXPECT_FALSE(fresh->stale);

    const auto refused = [&](const auto& change) {
        // Starts from an accepted request of age zero, so a refusal can only come from the change.
        ObservationRequest request = handoff_request(replay, stamp);
        change(request);
        return !scoring_handoff_view(kernel, request);
    };
    EXPECT_TRUE(refused([](ObservationRequest& r) { r.epoch.context_revision = 2; }));
    EXPECT_TRUE(refused([](ObservationRequest& r) { r.revision_bound -= 1; }));
    EXPECT_TRUE(refused([](ObservationRequest& r) { r.keys.session_key.session_num = 1; }));
    EXPECT_TRUE(refused([&](ObservationRequest& r) { r.now_us = stamp - 1; }));
    EXPECT_TRUE(refused([](ObservationRequest& r) { r.telemetry_stale.reset(); }));
    EXPECT_TRUE(refused([](ObservationRequest& r) { r.now_us.reset(); }));
    // The telemetry flag has to be present, but its value doesn't decide whether a view is given.
    EXPECT_FALSE(refused([](ObservationRequest& r) { r.telemetry_stale = true; }));

    kernel.mark_stopped();
    EXPECT_FALSE(scoring_handoff_view(kernel, handoff_request(replay, stamp)));
}

TEST(ScoringHandoffView, ANativeObservationSnapshotAttachesIt) {
    AnalysisKernel kernel(std::move(*KernelState::build()));
    FrameReplay replay;
    const live::LiveObservation sent = replay.next(test::with_player_scoring);
    {
        // The step and the hand-off refresh happen under one lock, so that a reader taking the
        // mutex sees both or neither. The block ends the lock before the snapshot is read.
        const std::scoped_lock lock(kernel.mutex());
        step_analysis_kernel(kernel.state(), sent);
        refresh_scoring_handoff(kernel.scoring_handoff(), sent);
    }
    core::FakeClock clock;
    telemetry::ReadBudget budget;
    budget.clock = &clock;
    // The fake clock is never advanced here, so the budget can't run out.
    budget.deadline = clock.monotonic_now() + 60s;
    const auto snapshot =
        read_native_observations(kernel, handoff_request(replay, *sent.frame->scoring_stamp_us), budget);
    ASSERT_TRUE(snapshot);
    ASSERT_TRUE(snapshot->scoring_handoff);
    EXPECT_EQ(snapshot->scoring_handoff->handoff->rows, sent.frame->scoring_block);
    EXPECT_EQ(snapshot->scoring_handoff->age_ms, 0u);
}

}  // namespace
}  // namespace zv::kernel
