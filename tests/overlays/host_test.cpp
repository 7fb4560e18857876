// The overlay commands' work: who may call, what the arm refuses, the scene
// commands' limits and replies, and that a change arms or hides the overlays
// only once the store has committed it.

#include "overlays/controller/host.hpp"

#include "core/async_impl.hpp"
#include "readout/scene/scene_store_file.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"

namespace zv::overlays {
namespace {

using namespace std::chrono_literals;
using core::Json;
using ipc::Reply;

// Starts the command on the shared runtime and blocks the test thread until its reply is there. An
// exception thrown inside the command comes out of get() and fails the test.
template <class T>
T run(core::async::Task<T> task) {
    auto future = asio::co_spawn(core::async::Runtime::shared().executor(), std::move(task), asio::use_future);
    if (future.wait_for(5s) != std::future_status::ready) ADD_FAILURE() << "the command did not end";
    return future.get();
}

// The label is fixed to "main" because the commands under test take the calling window as an
// argument of their own; the permission test varies that argument, not this field.
ipc::Invocation call(std::string command, Json args) {
    ipc::Invocation inv;
    inv.command = std::move(command);
    inv.args = std::move(args);
    inv.window_label = "main";
    return inv;
}

Json set_enabled(bool enabled) { return Json{{"type", "setEnabled"}, {"enabled", enabled}}; }

// Each test gets its own directory, scene store and running service, so revisions start at 0 and
// nothing is armed.
class OverlayHostTest : public test::ScratchDirTest {
protected:
    void SetUp() override {
        // The base class has to run first, because the store is loaded from the scratch directory
        // it provides.
        test::ScratchDirTest::SetUp();
        scenes_ = readout::SceneRepository::load(dir_, [] { return true; }, std::make_shared<core::FakeClock>());
        service_ = *OverlayService::start({});
    }
    void TearDown() override {
        // The service is stopped while the directory still exists; the base class cleans up only
        // after that.
        service_->stop(200ms);
        test::ScratchDirTest::TearDown();
    }

    std::uint64_t revision() const { return (*scenes_->scene_document_snapshot())->revision; }
    bool armed() const { return service_->controller().flags()->armed.load(); }

    // Sends a change the whole way, from raw arguments to the committed reply. It fills in the
    // store's current revision, so it does not run into a conflict; a test that wants one builds
    // its call by hand.
    Reply change(const Json& actions, std::string window = "main") {
        auto read = read_scene_changes(call("change_overlay_scenes", {{"expectedRevision", revision()}, {"actions", actions}}));
        EXPECT_TRUE(read) << (read ? "" : read.error().dump());
        return run(change_overlay_scenes(scenes_, service_, std::move(window), std::move(*read)));
    }

    std::shared_ptr<readout::SceneRepository> scenes_;
    std::shared_ptr<OverlayService> service_;
};

TEST_F(OverlayHostTest, OnlyTheMainWindowIsAnswered) {
    const Json denied = "permissionDenied";
    // "Main" shows that the comparison is case-sensitive, and the empty label that a nameless
    // window is not taken for the main one.
    for (const std::string window : {"divuved-overlay-editor", "divuved-overlay-scene", "Main", ""}) {
        // The scenes are still switched off, which would give "configurationDisabled", so this
        // answer also shows that the window is checked first.
        EXPECT_EQ(arm_divuved_overlays(*scenes_, service_.get(), window).error(), denied) << window;
        EXPECT_EQ(hide_divuved_overlays(service_.get(), window).error(), denied);
        EXPECT_EQ(reset_overlay_perf(service_.get(), window).error(), denied);
        EXPECT_EQ(get_overlay_runtime_status(service_.get(), window, 1).error(), denied);
        EXPECT_EQ(run(get_overlay_scenes(scenes_, window)).error(), denied);
        EXPECT_EQ(run(get_overlay_scenes_notice(scenes_, window)).error(), denied);
        // The same change from "main" would be accepted: its revision is current and its action
        // valid. Only the window is wrong.
        EXPECT_EQ(change(Json::array({set_enabled(true)}), window).error(), denied);
    }
    EXPECT_EQ(revision(), 0u) << "nothing was changed";
    EXPECT_FALSE(armed());
}

TEST_F(OverlayHostTest, ArmRefusesInTheOrderOfItsChecks) {
    // The service is there, so the refusal comes from the stored switch alone.
    EXPECT_EQ(arm_divuved_overlays(*scenes_, service_.get(), "main").error(), "configurationDisabled");
    EXPECT_FALSE(armed());
    ASSERT_TRUE(change(Json::array({set_enabled(true)})));
    // The committed change has already armed the controller. Disarming it directly leaves the
    // stored switch on, so the arm calls below start from hidden overlays with an enabled
    // configuration.
    service_->controller().disarm(false);
    // A missing service is reported only once the configuration allows arming, which is why this
    // check needs the change above.
    EXPECT_EQ(arm_divuved_overlays(*scenes_, nullptr, "main").error(), "unsupportedPlatform");
    EXPECT_EQ(arm_divuved_overlays(*scenes_, service_.get(), "main"), Json(nullptr));
    // Arming and hiding can both be repeated: the second call answers null like the first and is
    // not an error.
    EXPECT_EQ(arm_divuved_overlays(*scenes_, service_.get(), "main"), Json(nullptr)) << "armed again";
    EXPECT_EQ(hide_divuved_overlays(service_.get(), "main"), Json(nullptr));
    EXPECT_EQ(hide_divuved_overlays(service_.get(), "main"), Json(nullptr));
    EXPECT_FALSE(armed());
    service_->controller().stop(200ms);
    // A stopped controller cannot be armed again. The configuration is still enabled and the
    // service still exists, so this is the last of the refusals.
    EXPECT_EQ(arm_divuved_overlays(*scenes_, service_.get(), "main").error(), "unavailable");
}

TEST_F(OverlayHostTest, StatusAndPerfResetWithAndWithoutTheService) {
    // Without a service the status is still a full document, with every field present and the
    // caller's time passed through as updatedAtMs.
    EXPECT_EQ(get_overlay_runtime_status(nullptr, "main", 42)->dump(),
              R"({"armed":false,"state":"disabled","sim":null,"windowMode":null,"sessionKind":null,)"
              R"("sceneId":null,"updatedAtMs":42,"perf":null})");
    EXPECT_EQ((*get_overlay_runtime_status(service_.get(), "main", 42))["state"], "disabled");
    EXPECT_EQ(reset_overlay_perf(nullptr, "main"), Json(nullptr));
    // One sample is added so that the reset has something to clear. The generation ends at 1: the
    // earlier call without a service did not count.
    service_->perf().dispatch_ns.add(5);
    EXPECT_EQ(reset_overlay_perf(service_.get(), "main"), Json(nullptr));
    EXPECT_EQ(service_->perf().dispatch_ns.count(), 0u);
    EXPECT_EQ(service_->perf().reset_generation.load(), 1u);
}

TEST_F(OverlayHostTest, ActionListsOfOneToFortyReachTheStore) {
    // Past the limit nothing more is read: not even elements that could not be.
    Json too_many = Json::array();
    for (int i = 0; i < 41; ++i) too_many.push_back(Json{{"type", "noSuchAction"}});
    auto read = read_scene_changes(call("change_overlay_scenes", {{"expectedRevision", 0}, {"actions", too_many}}));
    // A list that is too long is not a read error. It comes back marked and empty, and the command
    // then refuses it with the same reply as a list with no actions.
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->out_of_bounds);
    EXPECT_TRUE(read->actions.empty());
    EXPECT_EQ(run(change_overlay_scenes(scenes_, service_, "main", std::move(*read))).error(),
              (Json{{"store", "invalidSettings"}}));
    EXPECT_EQ(change(Json::array()).error(), (Json{{"store", "invalidSettings"}}));

    Json forty = Json::array();
    // The values alternate from false, so the fortieth, at i = 39, is true.
    for (int i = 0; i < 40; ++i) forty.push_back(set_enabled(i % 2 == 1));
    const Reply stored = change(forty);
    ASSERT_TRUE(stored) << stored.error().dump();
    // The forty actions are one commit: the revision goes from 0 to 1, not to 40.
    EXPECT_EQ((*stored)["revision"], 1);
    EXPECT_EQ((*stored)["enabled"], true);
    EXPECT_TRUE(armed()) << "the last setEnabled of the list wins";

    // Malformed arguments fail while they are read.
    struct Bad {
        const char* what;
        Json args;
    };
    const Bad bad[] = {
        {"unknown type", {{"expectedRevision", 1}, {"actions", Json::array({Json{{"type", "explode"}}})}}},
        {"negative revision", {{"expectedRevision", -1}, {"actions", Json::array({set_enabled(true)})}}},
        {"no revision", {{"actions", Json::array({set_enabled(true)})}}},
        {"not an array", {{"expectedRevision", 1}, {"actions", set_enabled(true)}}},
    };
    for (const Bad& b : bad) EXPECT_FALSE(read_scene_changes(call("change_overlay_scenes", b.args))) << b.what;
    // A single action has its own reader, which takes "action" where the list form takes
    // "actions", and it refuses an unknown type as well.
    EXPECT_FALSE(read_scene_change(call("change_overlay_scene", {{"expectedRevision", 1}, {"action", Json{{"type", "x"}}}})));
}

TEST_F(OverlayHostTest, TheSwitchFollowsOnlyACommittedChange) {
    ASSERT_TRUE(change(Json::array({set_enabled(false), set_enabled(true)})));
    EXPECT_TRUE(armed());
    // The armed flag alone would not show a needless second arming, since it would be true before
    // and after; an unchanged generation does.
    const auto generation = service_->controller().flags()->generation.load();
    ASSERT_TRUE(change(Json::array({Json{{"type", "rename"}, {"id", "iracing-race"}, {"name", "Sprint"}}})));
    EXPECT_EQ(service_->controller().flags()->generation.load(), generation) << "no setEnabled: controller untouched";

    // A stale revision is a conflict and tells the controller nothing.
    auto stale = read_scene_change(call("change_overlay_scene", {{"expectedRevision", 0}, {"action", set_enabled(false)}}));
    // Reading succeeds, because the reader does not compare revisions. The two commits above have
    // moved the store past 0, so the conflict appears only when the command runs.
    ASSERT_TRUE(stale);
    EXPECT_EQ(run(change_overlay_scenes(scenes_, service_, "main", std::move(*stale))).error(),
              (Json{{"store", "conflict"}}));
    EXPECT_TRUE(armed());

    // A commit whose file work fails: the stored switch stays on, and so do the overlays.
    const std::string stored = readout::serialize_scene_document(**scenes_->scene_document_snapshot());
    // A delete first backs up the document under a name made from its digest. A file with other
    // content already holds that name, so the delete cannot finish.
    std::ofstream(dir_ / ("overlay-scenes.before-delete-" + readout::short_text_digest(stored) + ".json")) << "planted";
    // The switch-off comes before the delete in the same list. If the actions took effect one at a
    // time, the overlays would be hidden even though the second action fails.
    const Reply failed = change(Json::array({set_enabled(false), Json{{"type", "delete"}, {"id", "lmu-qualify"}}}));
    EXPECT_EQ(failed.error(), (Json{{"store", "unavailable"}}));
    EXPECT_TRUE((*scenes_->scene_document_snapshot())->enabled);
    EXPECT_TRUE(armed());

    const Reply read = run(get_overlay_scenes(scenes_, "main"));
    ASSERT_TRUE(read);
    // The text was taken before the failed change, so equality shows that neither action left a
    // trace and that the command returns the document exactly as serialized.
    EXPECT_EQ(read->dump(), stored);
    EXPECT_EQ(run(get_overlay_scenes_notice(scenes_, "main")), Json(nullptr));
    EXPECT_EQ(run(get_overlay_scenes_notice(scenes_, "main")), Json(nullptr));
}

}  // namespace
}  // namespace zv::overlays
