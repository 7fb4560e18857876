#include "overlays/editor/edit_runner.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace zv::overlays {
namespace {

using Refusal = OverlayEditRefusal;
using Answer = std::expected<OverlayEditState, Refusal>;

// A host, a scene store and a live source reading a session, with no
// desktop: the game's window never comes to the front here.
struct RunnerFixture {
    test::TempDir dir;
    std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
    std::shared_ptr<OverlayEditorHost> host = std::make_shared<OverlayEditorHost>(*clock);
    bool live = true;
    EditOperationServices services{
        [this]() -> std::optional<PlacementFrame> {
            if (!live) return std::nullopt;
            PlacementFrame f;
            f.state = live::LiveStateKind::active;
            f.telemetry = live::FreshnessLease{.state = live::LeaseState::tracked};
            f.session_key = live::SessionKey{1, 0};
            return f;
        },
        readout::SceneRepository::load(dir.path(), [] { return true; }, clock), std::make_shared<SimWindowObserver>(nullptr),
        std::make_shared<std::atomic<std::uint64_t>>(1)};

    std::future<Answer> run(EditOperationJob job, std::string label = "main") {
        auto& runtime = core::async::Runtime::shared();
        return asio::co_spawn(runtime.executor(),
                              run_overlay_edit_operation(host, services, std::move(job), std::move(label),
                                                         runtime.blocking_executor()),
                              asio::use_future);
    }
    BeginOperation begin_first() const {
        const readout::SceneSettings doc = **services.scenes->scene_document_snapshot();
        return BeginOperation{{doc.scenes.front().id, doc.revision}, std::nullopt};
    }
};

TEST(OverlayEditRunner, CallersSourceAndGateAreCheckedFirst) {
    RunnerFixture f;
    EXPECT_EQ(f.run(f.begin_first(), "divuved-overlay-editor").get().error(), Refusal::PermissionDenied);
    EXPECT_EQ(f.run(UndoOperation{{"e", 1}}, "divuved-overlay-editor").get().error(), Refusal::NotEditing);
    EXPECT_EQ(f.run(UndoOperation{{"e", 1}}, "settings").get().error(), Refusal::PermissionDenied);
    f.host->operation_gate.acquire();
    EXPECT_EQ(f.run(UndoOperation{{"e", 1}}).get().error(), Refusal::Busy);
    f.host->operation_gate.release();
    f.live = false;
    EXPECT_EQ(f.run(f.begin_first()).get().error(), Refusal::SourceInactive);
}

TEST(OverlayEditRunner, ABeginWaitingForTheGameIsCancelledByTheMainWindowsDiscard) {
    RunnerFixture f;
    std::future<Answer> begin = f.run(f.begin_first());
    const PlacementServices placement = f.services.placement();
    // While it waits, a read tells the front end so, and a second operation is refused.
    // The begin runs on the shared blocking pool, which a loaded machine may
    // be slow to give it; a begin that ended instead says how.
    const bool waiting = test::eventually([&] {
        const auto state = read_overlay_edit_state(*f.host, placement);
        return state && state->phase == OverlayEditPhase::WaitingForGame;
    });
    if (!waiting && begin.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        const Answer early = begin.get();
        FAIL() << "the begin ended before it waited: "
               << (early ? std::string("an edit state") : std::to_string(static_cast<int>(early.error())));
    }
    ASSERT_TRUE(waiting);
    EXPECT_EQ(f.run(UndoOperation{{"e", 1}}).get().error(), Refusal::Busy);

    const auto cancelled = cancel_pending_operation(*f.host, placement);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->reason, Refusal::Cancelled);
    const Answer answer = begin.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), Refusal::Cancelled);
    // The gate is free again and nothing is left in flight.
    EXPECT_TRUE(test::eventually([&] {
        const std::scoped_lock lock(f.host->operation_lock);
        return !f.host->operation;
    }, std::chrono::seconds(10)));
    EXPECT_FALSE(f.host->waiting);
    EXPECT_EQ(cancel_pending_operation(*f.host, placement).error(), Refusal::NotEditing);
}

// The front end reads the state while a begin is being started and while it
// waits; a reader looking at the operation slot at that moment delays the
// begin and its cancel, and refuses neither.
TEST(OverlayEditRunner, AReaderAtTheOperationSlotRefusesNeitherTheBeginNorItsCancel) {
    RunnerFixture f;
    const PlacementServices placement = f.services.placement();
    std::unique_lock reader(f.host->operation_lock);
    std::future<Answer> begin = f.run(f.begin_first());
    EXPECT_EQ(begin.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    reader.unlock();
    ASSERT_TRUE(test::eventually([&] { return f.host->waiting.load(); }));

    std::optional<std::expected<OverlayEditState, Refusal>> cancelled;
    reader.lock();
    std::thread cancel([&] { cancelled = cancel_pending_operation(*f.host, placement); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reader.unlock();
    cancel.join();
    ASSERT_TRUE(cancelled && *cancelled);
    EXPECT_EQ((*cancelled)->reason, Refusal::Cancelled);
    const Answer answer = begin.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), Refusal::Cancelled);
}

// The runner's own wait ends a begin that never sees the game; the task it
// left stops at its next check and lets the gate go.
TEST(OverlayEditRunner, ABeginThatNeverSeesTheGameEndsAtItsDeadline) {
    RunnerFixture f;
    const Answer answer = f.run(f.begin_first()).get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), Refusal::Deadline);
    EXPECT_TRUE(test::eventually([&] {
        if (!f.host->operation_gate.try_acquire()) return false;
        f.host->operation_gate.release();
        return true;
    }, std::chrono::seconds(10)));
    EXPECT_FALSE(f.host->waiting);
}

}  // namespace
}  // namespace zv::overlays
