// The session programme card's hold prompt through the frame step: what the
// button listener wrote into the kernel's hold cell shows on the card while
// the button is held, goes when it is released, and is read afresh even on a
// frame that reuses the readout while the kernel's lock is held elsewhere.

#include "readout/frame/runtime.hpp"

#include <gtest/gtest.h>

#include "kernel/kernel_step.hpp"
#include "kernel/programme/program_engine_step.hpp"
#include "support/one_stint_programme.hpp"
#include "support/overlay_field_replay.hpp"

namespace zv::readout {
namespace {

using test_support::FieldReplay;

void install_hold_test_programme(kernel::AnalysisKernel& kernel) {
    const std::scoped_lock lock(kernel.mutex());
    kernel::replace_programme_run(kernel.state(), kernel::programme_run_state(test_support::one_stint_programme("act-hold")));
}

// The card's hold after one more frame; none when the frame has no card.
std::optional<HoldPrompt> card_hold_after_frame(FieldReplay& field, OverlayRuntimeCache& cache, bool through_kernel) {
    if (through_kernel) {
        field.advance();
    } else {
        field.advance_record_only();
    }
    const WidgetRuntimeFrame frame = overlay_runtime_frame_step(field.sources(), field.scenes(), nullptr, cache);
    EXPECT_TRUE(frame && frame->result.programme_card.plan);
    if (!frame || !frame->result.programme_card.plan) return std::nullopt;
    return frame->result.programme_card.plan->view.hold;
}

TEST(ProgrammeCardHold, TheCardShowsTheHeldButtonAndDropsItOnRelease) {
    FieldReplay field(core::SimulatorKind::iracing);
    install_hold_test_programme(field.kernel());
    OverlayRuntimeCache cache;
    const auto& hold = field.kernel().hold_prompt();

    EXPECT_FALSE(card_hold_after_frame(field, cache, true));
    hold->write({0.4, programme_model::HoldAction::skip});
    auto shown = card_hold_after_frame(field, cache, true);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->action, HoldAction::skip);
    EXPECT_EQ(shown->progress, 0.4);
    hold->write({});
    EXPECT_FALSE(card_hold_after_frame(field, cache, true));

    // The kernel held elsewhere: the readout is reused, the hold is not.
    hold->write({0.2, programme_model::HoldAction::repeat});
    ASSERT_TRUE(card_hold_after_frame(field, cache, true));
    std::optional<HoldPrompt> released;
    {
        const test_support::HeldKernelLock held(field.kernel());
        hold->write({0.7, programme_model::HoldAction::repeat});
        shown = card_hold_after_frame(field, cache, false);
        hold->write({});
        released = card_hold_after_frame(field, cache, false);
    }
    EXPECT_GE(cache.readout_reuses, 2u);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->action, HoldAction::repeat);
    EXPECT_EQ(shown->progress, 0.7);
    EXPECT_FALSE(released);
}

}  // namespace
}  // namespace zv::readout
