// The application setup and the start of the background services against a
// real database in a temporary folder and a shell stand-in.

#include "app/command_table.hpp"
#include "app/orderly_quit.hpp"
#include "app/setup.hpp"
#include "app/startup_hook.hpp"
#include "overlays/editor/editor_window.hpp"

#include "workspace/private_stores.hpp"

#include "fake_shell.hpp"
#include "storage/recordings/file_settings.hpp"
#include "storage/open.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "sync/service.hpp"
#include "support/test_database.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using testing::FakeShell;

using test::ScopedEnv;

// The services a start left running stop as the quit stops them, and the
// editor's watcher, which reads them, is done before they go.
void stop_started_services(FakeShell& app) {
    // The slot may be empty, as when a test started no services; then there is no editor to wait
    // for and the stops run at once.
    if (auto editor = app.services.overlays.editor_window.get()) {
        editor->shut_down_editor_window(std::chrono::seconds(30));
    }
    run_service_stops(app.services);
}

class AppSetup : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running at the same time apart, and the test name
        // keeps the tests of one process apart.
        root_ = fs::temp_directory_path() /
                ("zv-setup-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a folder left by an earlier run could carry the same name and
        // hand its old database to this test.
        fs::remove_all(root_);
        fs::create_directories(root_ / "data");
        auto opened = test::open_fresh_database(root_ / "data");
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may
        // dereference database_ unchecked. TearDown still runs then.
        ASSERT_TRUE(opened) << opened.error().text();
        database_.emplace(std::move(*opened));
        main_ = app_.add_window("main");
    }
    // The started services are stopped as the quit stops them, so that no
    // thread of theirs outlives the services it reads. Some may still be
    // writing in the folder: a removal that meets a new entry is tried again,
    // and what is left of a temporary folder fails no test.
    void TearDown() override {
        // This can't be left to the destructors: members are destroyed in reverse order of
        // declaration, so database_ goes before app_ and its services.
        stop_started_services(app_);
        std::error_code failed;
        // The error_code overloads report a failure instead of throwing out of TearDown, and five
        // attempts bound the loop if the folder can't be removed.
        for (int attempt = 0; attempt < 5 && fs::exists(root_, failed); ++attempt) fs::remove_all(root_, failed);
    }

    // Takes the database lock itself, so a caller lets go of its own first, as settings does with
    // its inner block. A failed ASSERT here leaves only this helper: the failure is recorded, but
    // the calling test runs on.
    void exec(const std::string& sql) {
        auto lock = database_->lock();
        auto done = lock->execute_batch(sql);
        ASSERT_TRUE(done) << done.error().text();
    }
    // Both settings rows as the first start writes them, then `sql`.
    void settings(const std::string& sql) {
        {
            auto lock = database_->lock();
            // The rows have to exist before `sql` runs: an UPDATE that matches no row changes
            // nothing and still succeeds, so the test would go on with default values.
            ASSERT_TRUE(storage::load_ibt_settings(*lock));
            ASSERT_TRUE(storage::load_lmu_settings(*lock));
        }
        exec(sql);
    }
    // Leaves a recording as an interrupted run would, in the middle of processing. The id goes
    // into the SQL text unescaped, so it must hold no quote, and it also names the path: "first"
    // gives /x/first.ibt.
    void processing_row(std::string_view id, int interrupted) {
        exec("INSERT INTO ibt_files (id, file_path, file_name, file_size_bytes, file_modified_at, status, "
             "discovered_at, created_at, updated_at, interrupted_count) VALUES ('" +
             std::string(id) + "', '/x/" + std::string(id) + ".ibt', 'f', 1, 't', 'processing', 't', 't', 't', " +
             std::to_string(interrupted) + ")");
    }

    fs::path root_;
    FakeShell app_;
    std::shared_ptr<testing::FakeWindow> main_;
    // Optional because the database can be opened only once SetUp has made its folder.
    std::optional<storage::LocalDatabase> database_;
    // No Documents folder: neither simulator's telemetry folder resolves.
    ScopedEnv home_{"HOME", std::nullopt};
    // Cleared along with HOME, so that a value from the tester's own environment can't lead the
    // start to real recordings. The folder check test sets it again for its own scope.
    ScopedEnv documents_{"XDG_DOCUMENTS_DIR", std::nullopt};
};

TEST_F(AppSetup, PauseFlagsStartFromTheStoredIracingValueOnly) {
    struct Case {
        int ibt_paused;
        int lmu_paused;
        bool expected;
    };
    // The first two cases set one flag each, so they tell the two simulators apart: 1/0 must pause
    // and 0/1 must not. A setup that read either row, or the wrong one, would fail one of them.
    for (const Case c : {Case{1, 0, true}, Case{0, 1, false}, Case{0, 0, false}}) {
        SCOPED_TRACE(std::to_string(c.ibt_paused) + "/" + std::to_string(c.lmu_paused));
        // A new shell for each case, since a second setup on the same shell keeps the state
        // registered first and would show the flags of the case before.
        FakeShell app;
        test::LogCapture log;
        // Both columns are written in each case because the rows outlive it: without the reset,
        // the 1 from case 1/0 would still be stored in case 0/1.
        settings("UPDATE ibt_settings SET auto_sync_paused = " + std::to_string(c.ibt_paused) +
                 "; UPDATE lmu_settings SET auto_sync_paused = " + std::to_string(c.lmu_paused) + ";");
        const SetupHandles handles = run_app_setup(app, app.services, root_ / "data", *database_);
        ASSERT_TRUE(handles.state);
        EXPECT_EQ(handles.state->auto_sync_paused->load(), c.expected);
        EXPECT_EQ(handles.state->processing_paused->load(), c.expected);
        // Compares the pointers, not the values: the handle and the state must share one flag, or
        // a pause set through one would be missed by the other.
        EXPECT_EQ(handles.auto_sync_paused, handles.state->auto_sync_paused);
        const std::string text = log.text();
        const auto first = text.find("Restored auto_sync_paused=true from database");
        EXPECT_EQ(first != std::string::npos, c.expected);
        if (first != std::string::npos) {
            // Searching from one past the first match finds a second line if there is one, so the
            // restore must be logged exactly once.
            EXPECT_EQ(text.find("Restored auto_sync_paused", first + 1), std::string::npos);
        }
    }
}

TEST_F(AppSetup, WithoutFoldersSetupRegistersItsRecordsAndMakesNoRequest) {
    test::LogCapture log;
    const SetupHandles handles = run_app_setup(app_, app_.services, root_ / "data", *database_);

    auto state = app_.services.commands.app.get();
    ASSERT_TRUE(state);
    EXPECT_EQ(handles.state, state);
    EXPECT_EQ(state->ibt_folder_text, "Not found");
    EXPECT_EQ(state->lmu_folder_text, "Not found");
    EXPECT_EQ(*state->tray_language->code.lock(), "en");
    ASSERT_TRUE(state->sync_service);
    EXPECT_EQ(handles.sync_service, state->sync_service);
    EXPECT_EQ(state->sync_service->state, state->sync);
    EXPECT_FALSE(state->sync_service->state->signed_in());
    EXPECT_FALSE(handles.ibt_telemetry_path);

    auto controls = app_.services.commands.watcher_controls.get();
    ASSERT_TRUE(controls);
    // These checks compare identity. The commands, the handles and the watcher contexts must hold
    // the same control objects, or a command would act on a control that no watcher looks at.
    EXPECT_EQ(controls->ibt, state->controls.ibt);
    EXPECT_EQ(controls->lmu, state->controls.lmu);
    EXPECT_EQ(handles.ibt_control, controls->ibt);
    EXPECT_EQ(handles.ibt_context->control, controls->ibt);
    EXPECT_EQ(handles.lmu_context->watchdog, controls->lmu);
    EXPECT_EQ(handles.lmu_context->processing_paused, state->processing_paused);
    EXPECT_EQ(handles.ibt_context->state->processing_paused, state->processing_paused);
    // The one object that must differ: the watcher's context has a calibrator of its own, apart
    // from the one in the state.
    EXPECT_NE(handles.ibt_context->calibrator, state->calibrator);

    // Nothing to repair: neither repair line, and no failure either.
    EXPECT_FALSE(log.contains("Recovered")) << log.text();
    EXPECT_FALSE(log.contains("Re-queued")) << log.text();
    EXPECT_FALSE(log.contains("Could not")) << log.text();

    // A second run keeps the records registered first.
    FakeShell& same = app_;
    // The second run must hand back the state already in the slot. Handles to a new state would be
    // cut off from the one the commands use.
    const SetupHandles again = run_app_setup(same, same.services, root_ / "data", *database_);
    EXPECT_EQ(app_.services.commands.app.get(), state);
    EXPECT_EQ(again.state, state);
}

TEST_F(AppSetup, AFailedRecoveryIsLoggedAndSetupGoesOn) {
    processing_row("stuck", 0);
    // RAISE(ABORT) undoes the UPDATE and returns its message as the error, while reads of the
    // table go on working. The repair therefore fails at its write, and the row below is still
    // 'processing'.
    exec("CREATE TRIGGER refuse BEFORE UPDATE ON ibt_files BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
    test::LogCapture log;
    const SetupHandles handles = run_app_setup(app_, app_.services, root_ / "data", *database_);
    EXPECT_TRUE(handles.state);
    EXPECT_TRUE(log.contains("Could not recover interrupted processing: ")) << log.text();
    EXPECT_TRUE(log.contains("disk says no")) << log.text();
    EXPECT_FALSE(log.contains("Could not unlink refused braking zones")) << log.text();
    auto lock = database_->lock();
    EXPECT_EQ(*lock->query_value<std::string>("SELECT status FROM ibt_files WHERE id = 'stuck'"), "processing");
}

TEST_F(AppSetup, StartRunsItsStepsInOrderAndShowsTheWindowWithoutATray) {
    processing_row("first", 0);
    // This setting and the row above give the start something to report: without them neither the
    // recovery line nor the restore line would be logged.
    settings("UPDATE ibt_settings SET auto_sync_paused = 1;");
    app_.arguments = {"zarnel_divuved", "--minimized"};
    test::LogCapture log;

    start_background_services(app_, app_.services, root_ / "data", *database_);

    // A minimised start needs the tray to bring the window back; there is none.
    EXPECT_TRUE(main_->visible);
    // The overlay controller publishes its status from its own thread; it is not a step of the start.
    auto events = app_.events_seen();
    std::erase_if(events, [](const auto& event) { return event.first == "divuved-overlay-status"; });
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "divuved:window-shown");
    EXPECT_FALSE(log.contains("main window stays in the tray"));

    const std::string text = log.text();
    const std::string lines[] = {
        "Recovered 1 files from incomplete operations",
        "Restored auto_sync_paused=true from database",
        "Error checking iRacing config: Could not find Documents directory",
        "Application setup complete",
    };
    // Each search begins where the line before was found, so a line logged too early counts as
    // missing. If "Application setup complete" came before the config error, the last search would
    // find nothing.
    std::size_t at = 0;
    for (const auto& line : lines) {
        const auto found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << text;
        at = found;
    }
    auto lock = database_->lock();
    EXPECT_EQ(*lock->query_value<std::string>("SELECT status FROM ibt_files WHERE id = 'first'"), "discovered");

    // The analysis workspace: its identity and both private stores, kept in the state.
    auto workspace = app_.services.commands.analysis.workspace.get();
    ASSERT_TRUE(workspace);
    ASSERT_TRUE(workspace->identity.available());
    EXPECT_TRUE(fs::exists(root_ / "data" / "analysis-workspace-id"));
    EXPECT_TRUE(workspace->imported_saves);
    EXPECT_TRUE(workspace->intentions);

    // What it placed, with the text size the start-up hook placed before it, is
    // everything the command table needs.
    app_.services.start.ui_zoom.place(std::make_shared<UiZoomState>());
    const auto bound = bind_commands(command_table(), app_.services);
    EXPECT_TRUE(bound) << (bound ? std::string() : bound.error());
}

TEST_F(AppSetup, TheOverlaySceneStoreOpensWithItsChangeListener) {
    {
        // Written before the start, because the store reads the file when it opens. The inner
        // block closes the stream, so the text is on disk by then.
        std::ofstream out(root_ / "data" / "overlay-scenes.json", std::ios::binary);
        out << "not a scene document";
    }
    start_background_services(app_, app_.services, root_ / "data", *database_);

    auto scenes = app_.services.overlays.scenes.get();
    ASSERT_TRUE(scenes);
    EXPECT_EQ(scenes->notice()["kind"], "recoveredDefaults");
    auto snapshot = scenes->scene_document_snapshot();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ((*snapshot)->scenes.size(), 6u);

    const std::vector<readout::SceneAction> on{readout::scene_action::SetEnabled{.enabled = true}};
    // The commit names revision 0, that of the recovered defaults, and the event below must carry
    // the next one, 1.
    ASSERT_TRUE(scenes->commit_scene_actions(0, on));
    auto events = app_.events_seen();
    std::erase_if(events, [](const auto& event) { return event.first == "divuved-overlay-status"; });
    ASSERT_FALSE(events.empty());
    // Looks at the last event rather than the count, since the start sends events of its own
    // before the commit.
    EXPECT_EQ(events.back().first, "divuved-overlay-scenes-changed");
    EXPECT_EQ(events.back().second, (core::Json{{"revision", 1}}));
}

TEST_F(AppSetup, IracingFolderCheckIsLoggedByOutcome) {
    const fs::path documents = root_ / "Documents";
    ScopedEnv documents_dir{"XDG_DOCUMENTS_DIR", documents.string()};
    struct Case {
        std::string name;
        std::function<void()> prepare;
        std::string line;
    };
    const fs::path telemetry = documents / "iRacing" / "telemetry";
    // The order matters, as each case builds on the folder the one before left: first no iRacing
    // folder, then an empty telemetry folder, then the same folder with one recording in it.
    const Case cases[] = {
        {"not installed", [] {}, "zarnel_divuved::setup: iRacing directory not found"},
        {"no files", [&] { fs::create_directories(telemetry); },
         "No IBT files found in telemetry directory. User may need to enable telemetry in iRacing."},
        {"files", [&] { std::ofstream(telemetry / "a.ibt") << "x"; }, "iRacing telemetry files found — configured"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        FakeShell app;
        // The fixture adds a main window to app_ alone, so a local shell needs its own.
        app.add_window("main");
        test::LogCapture log;
        start_background_services(app, app.services, root_ / "data", *database_);
        EXPECT_TRUE(log.contains(c.line)) << log.text();
        // This shell ends with the loop pass and TearDown doesn't know it, so its services are
        // stopped here. The check above is an EXPECT, which doesn't leave the loop when it fails,
        // so the stop is still reached.
        stop_started_services(app);
    }
}

}  // namespace
}  // namespace zv::app
