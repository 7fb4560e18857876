// The overlay scene window on the headless shell, whose windows keep every
// script evaluated in them: the page announcing itself, the trace lane's
// bounded mailbox, the static scripts' fences, a presentation refused without
// a simulator window in front, and the tear-down that frees the window.

#include "app/overlay_scene_window.hpp"

#include "app/overlay_window_commands.hpp"
#include "shell/headless.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace zv::app {
namespace {

using namespace std::chrono_literals;

struct HeadlessRun {
    std::unique_ptr<shell::HeadlessShell> shell;
    std::thread loop;
    std::promise<void> ended;

    HeadlessRun() {
        shell::HeadlessOptions options;
        options.args = {"scene_window_test"};
        options.input_fd = -1;
        auto built = shell::HeadlessShell::create(std::move(options));
        EXPECT_TRUE(built);
        shell = std::move(*built);
        loop = std::thread([this] { (void)shell->run({}); });
    }
    ~HeadlessRun() {
        shell->request_exit(0);
        loop.join();
    }
    // Runs `f` on the main thread and waits for it.
    template <class F>
    void on_main(F f) {
        std::promise<void> done;
        shell->post([&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }
    std::vector<std::string> scripts() {
        auto record = shell->window_record(kOverlaySceneLabel);
        return record ? record->scripts : std::vector<std::string>{};
    }
};

overlays::OverlayTraceFrame batch(std::uint64_t revision) {
    overlays::OverlayTraceFrame frame;
    frame.delivery_revision = revision;
    frame.t = {0.5};
    frame.dist = {1.0f};
    frame.thr = {0.5f};
    frame.brk = {0.0f};
    frame.speed = {30.0f};
    return frame;
}

// The batches a trace script carries, read back as the page reads them.
core::Json trace_batches(const std::string& script) {
    const auto start = script.find("JSON.parse(") + 11;
    const auto end = script.find(");globalThis.__divuvedOverlayTrace");
    return core::Json::parse(core::Json::parse(script.substr(start, end - start)).get<std::string>());
}

TEST(OverlaySceneWindow, ThePageLoadsHiddenAndSixteenTraceBatchesWaitTheOldestDroppedWithAGapMark) {
    HeadlessRun run;
    auto host = OverlaySceneWindow::create(*run.shell, nullptr, [] { return std::nullopt; });
    ASSERT_TRUE(host->build_window("practice"));
    ASSERT_TRUE(test::eventually([&] { return host->ready(); }, 5s));
    EXPECT_EQ(host->counters().page_loads.load(), 1u);
    auto record = run.shell->window_record(kOverlaySceneLabel);
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->visible);
    EXPECT_EQ(record->settings, overlay_window_settings());
    EXPECT_EQ(record->url, "overlay-scene.html");
    EXPECT_EQ(record->initialization_script, "globalThis.__divuvedRigExecution = 'practice';");

    // Seventeen batches before the main thread gets to them.
    run.on_main([&] {
        for (std::uint64_t i = 1; i <= 17; ++i) host->enqueue_trace_batch(batch(i), [] { return true; });
    });
    ASSERT_TRUE(test::eventually([&] { return run.scripts().size() == 1; }, 5s));
    const auto batches = trace_batches(run.scripts()[0]);
    ASSERT_EQ(batches.size(), 16u);
    EXPECT_EQ(batches[0]["deliveryRevision"], 2);
    EXPECT_EQ(batches[0]["gapBefore"], true);
    EXPECT_EQ(batches[1]["gapBefore"], false);
    EXPECT_EQ(batches[15]["deliveryRevision"], 17);
    EXPECT_NE(run.scripts()[0].find("__divuvedOverlayTrace=b[b.length-1]"), std::string::npos);

    // Batches whose fence no longer holds are not delivered.
    host->enqueue_trace_batch(batch(18), [] { return false; });
    run.on_main([] {});
    EXPECT_EQ(run.scripts().size(), 1u);

    // Last: every build clears the host's ready flag first, a refused one too,
    // so right after the first build it raced that page's load.
    EXPECT_FALSE(host->build_window("practice")) << "one scene window";
    // A failed build forbids the next for a second.
    EXPECT_FALSE(host->may_build(overlays::SceneClock::now()));
    EXPECT_TRUE(host->may_build(overlays::SceneClock::now() + 1100ms));
}

TEST(OverlaySceneWindow, StaticScriptsPassTheirQuickCheckAndAnEmptyOneEndsTheFlush) {
    HeadlessRun run;
    auto host = OverlaySceneWindow::create(*run.shell, nullptr, [] { return std::nullopt; });
    const auto fence = [](bool passes) { return overlays::SceneFence{{}, [passes] { return passes; }}; };
    // Queued before the page is there: the page's load flushes them.
    host->queue_static_script("one();", fence(true));
    host->queue_static_script("older();", fence(false));
    host->queue_static_script("two();", fence(true));
    host->queue_static_script("", fence(true));
    host->queue_static_script("after_the_end();", fence(true));
    ASSERT_TRUE(host->build_window("practice"));
    ASSERT_TRUE(test::eventually([&] { return run.scripts().size() == 2; }, 5s));
    run.on_main([] {});
    EXPECT_EQ(run.scripts(), (std::vector<std::string>{"one();", "two();"}));
}

TEST(OverlaySceneWindow, WithoutTheSimulatorInFrontAPresentationIsRefusedAndATearDownFreesTheWindow) {
    HeadlessRun run;
    auto host = OverlaySceneWindow::create(*run.shell, nullptr, [] { return std::nullopt; });
    ASSERT_TRUE(host->build_window("practice"));
    ASSERT_TRUE(test::eventually([&] { return host->ready(); }, 5s));

    bool built = false;
    overlays::ScenePresentation presentation;
    presentation.deadline = overlays::SceneClock::now() + 10s;
    presentation.handed_over = overlays::SceneClock::now();
    presentation.build_script = [&](std::string_view, std::size_t) -> std::optional<std::string> {
        built = true;
        return "frame();";
    };
    EXPECT_FALSE(host->hand_over(presentation));
    EXPECT_TRUE(host->hand_over(presentation)) << "the waiting one is replaced";
    host->request_step();
    ASSERT_TRUE(test::eventually([&] { return host->needs_hide(); }, 5s));
    EXPECT_EQ(host->counters().failed_hand_overs.load(), 1u);
    EXPECT_FALSE(built);
    EXPECT_TRUE(run.scripts().empty());

    // Nothing to show: the step hides the page, and with a tear-down destroys the window.
    host->request_step();
    ASSERT_TRUE(test::eventually([&] { return run.scripts().size() == 1; }, 5s));
    EXPECT_EQ(run.scripts()[0], overlays::kSceneHideScript);
    host->set_tear_down();
    host->request_step();
    ASSERT_TRUE(test::eventually([&] { return !host->window_exists(); }, 5s));
    EXPECT_FALSE(host->ready());
}

}  // namespace
}  // namespace zv::app
