// The kernel's programme slot through the live host: installing a programme,
// its snapshot for the front end, and a replacement that closes the run being
// driven; nothing once the host is shut down.

#include "observation/live_programme.hpp"

#include <gtest/gtest.h>

#include "kernel/programme/program_engine_step.hpp"
#include "support/one_stint_programme.hpp"
#include "support/scripted_live_source.hpp"

namespace zv::observation {
namespace {

using core::Json;

// The tests reach the kernel through service->analysis(). A worker thread that fails to start is
// not reported here; the service then comes back without analysis.
std::shared_ptr<LiveService> live_service() {
    LiveServiceParts parts;
    parts.source_factory = std::make_shared<test::ScriptedFactory>();
    auto service = std::make_shared<LiveService>(std::move(parts));
    auto analysis = kernel::LiveAnalysisWorker::start(live::default_thread_starter("divuved-native-analysis"));
    if (analysis) service->attach_analysis(std::move(*analysis));
    return service;
}

TEST(LiveProgramme, ReplacingInstallsShowsAndClosesTheRunBeingDriven) {
    const auto service = live_service();
    // Two layers answer two questions: the outer optional says whether the host answered, the
    // inner view whether a programme is installed.
    auto before = live_programme_snapshot(*service);
    ASSERT_TRUE(before.has_value());
    EXPECT_FALSE(before->view.has_value());

    auto closed = replace_live_programme(*service, test_support::one_stint_programme("act-1"));
    ASSERT_TRUE(closed.has_value());
    // Nothing was installed before, so the list of closed runs is empty, which is still a success.
    EXPECT_TRUE(closed->empty());
    auto shown = live_programme_snapshot(*service);
    ASSERT_TRUE(shown && shown->view);
    EXPECT_EQ(shown->view->title, "Practice");
    ASSERT_EQ(shown->view->stages.size(), 1u);

    {
        // The run is opened straight on the kernel's state, under the kernel's mutex. The block
        // ends before the next replacement so that the lock is free again by then.
        const auto& kernel = service->analysis()->kernel();
        const std::scoped_lock lock(kernel->mutex());
        ASSERT_TRUE(kernel::open_programme_run(*kernel->state().programme, true));
    }
    closed = replace_live_programme(*service, std::nullopt);
    ASSERT_TRUE(closed.has_value());
    ASSERT_EQ(closed->size(), 1u);
    // The driver did not finish this run, so it closes as deactivated and carries no verdict.
    EXPECT_EQ(closed->front().reason, programme_model::CloseReason::deactivated);
    EXPECT_EQ(closed->front().rating, programme_model::kNoVerdictRating);
    EXPECT_FALSE(live_programme_snapshot(*service)->view.has_value());

    service->shutdown_live();
    // Here the outer optional is empty. Above, after removing the programme, only the view was.
    EXPECT_FALSE(live_programme_snapshot(*service).has_value());
    EXPECT_FALSE(replace_live_programme(*service, test_support::one_stint_programme("act-2")).has_value());
}

TEST(LiveProgramme, TheSnapshotShowsTheKernelsHoldPromptWhileAButtonIsHeld) {
    const auto service = live_service();
    ASSERT_TRUE(replace_live_programme(*service, test_support::one_stint_programme("act-1")));
    const auto& hold = service->analysis()->kernel()->hold_prompt();

    EXPECT_EQ(live_programme_snapshot(*service)->view->hold, std::nullopt);
    // The prompt is written directly to the kernel's slot; the next snapshot must pick it up
    // without a new programme. It takes progress first, while HoldProgress takes the action first.
    hold->write({0.25, programme_model::HoldAction::skip});
    auto shown = live_programme_snapshot(*service);
    ASSERT_TRUE(shown && shown->view);
    EXPECT_EQ(shown->view->hold, (programme_model::HoldProgress{programme_model::HoldAction::skip, 0.25}));
    EXPECT_EQ(programme_model::programme_view_json(*shown->view)["hold"], (Json{{"action", "skip"}, {"progress", 0.25}}));
    // A default prompt means that no button is held.
    hold->write({});
    shown = live_programme_snapshot(*service);
    EXPECT_TRUE(programme_model::programme_view_json(*shown->view)["hold"].is_null());

    // No programme, no view: a hold on its own shows nothing.
    hold->write({0.5, programme_model::HoldAction::repeat});
    // Only the programme is removed; the prompt written above stays in its slot.
    ASSERT_TRUE(replace_live_programme(*service, std::nullopt));
    EXPECT_FALSE(live_programme_snapshot(*service)->view.has_value());
    service->shutdown_live();
}

}  // namespace
}  // namespace zv::observation
