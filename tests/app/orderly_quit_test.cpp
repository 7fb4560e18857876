// The orderly quit: a refused quit stops nothing; an allowed one runs the
// registered stops in the table's order on the request and again on the exit
// event; a batch that runs meanwhile stops at a file boundary and the database
// is closed only after the files in hand are stored; work that never ends
// holds the quit back no longer than its bound.

#include "app/orderly_quit.hpp"

#include "app/app_state.hpp"
#include "app/command_gate.hpp"
#include "app/quit_gate.hpp"
#include "app/recovery.hpp"
#include "core/clock.hpp"
#include "files/file_claims.hpp"
#include "files/file_events.hpp"
#include "files/processing_activity.hpp"
#include "ibt/batch_processing.hpp"
#include "storage/recordings/file_registry.hpp"
#include "storage/open.hpp"
#include "support/ibt_writer.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_shell.hpp"
#include "support/test_database.hpp"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::RunEvent;
using testing::FakeShell;

struct Trace {
    std::mutex mutex;
    std::vector<std::string> steps;
    void add(std::string step) {
        std::lock_guard lock(mutex);
        steps.push_back(std::move(step));
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return std::exchange(steps, {});
    }
};

TEST(OrderlyQuit, RegisteredStopsRunInTheTableOrderOnTheRequestAndAgainOnTheExit) {
    FakeShell app;
    Trace trace;
    // Registered in another order than the table's; the other services never started.
    const std::pair<ServiceStop, std::string> started[] = {{ServiceStop::live_host, "live host"},
                                                           {ServiceStop::global_shortcuts, "shortcuts"},
                                                           {ServiceStop::engineer_host, "engineer"},
                                                           {ServiceStop::simulator_control_host, "sim control"}};
    for (const auto& [step, name] : started) {
        EXPECT_TRUE(register_service_stop(app.services, step, [&trace, name] { trace.add(name); }));
    }
    EXPECT_FALSE(
        register_service_stop(app.services, ServiceStop::live_host, [&trace] { trace.add("second live host"); }));
    app.answers_wait = [&trace](auto) {
        trace.add("wait for answers");
        return true;
    };

    const std::vector<std::string> stops{"sim control", "engineer", "shortcuts", "live host"};
    RunEvent request{RunEvent::Kind::exit_requested, 0, false};
    on_run_event(app, app.services, request);
    EXPECT_FALSE(request.prevent_exit);
    auto first = stops;
    first.push_back("wait for answers");
    EXPECT_EQ(trace.taken(), first);
    // Again on the exit event; the calls were waited for once already.
    RunEvent exit{RunEvent::Kind::exit, 0, false};
    on_run_event(app, app.services, exit);
    EXPECT_EQ(trace.taken(), stops);
}

TEST(OrderlyQuit, ARefusedQuitStopsNothing) {
    struct Case {
        const char* what;
        std::function<void(FakeShell&)> arrange;
        std::size_t dialogs;
    };
    const Case cases[] = {
        {"stint results unsaved",
         [](FakeShell& app) {
             auto slot = std::make_shared<LiveResultWriterSlot>();
             slot->failed = true;
             app.services.live.result_writer.place(slot);
         },
         1},
        {"recovery boot",
         [](FakeShell& app) { app.services.start.recovery_boot.place(std::make_shared<RecoveryBootMarker>()); }, 0},
    };
    for (const auto& c : cases) {
        FakeShell app;
        c.arrange(app);
        bool stopped = false;
        register_service_stop(app.services, ServiceStop::simulator_control_host, [&stopped] { stopped = true; });
        bool waited = false;
        app.answers_wait = [&waited](auto) { return waited = true; };
        RunEvent request{RunEvent::Kind::exit_requested, 0, false};
        on_run_event(app, app.services, request);
        EXPECT_TRUE(request.prevent_exit) << c.what;
        EXPECT_FALSE(stopped) << c.what;
        EXPECT_FALSE(waited) << c.what;
        EXPECT_EQ(app.dialogs_seen().size(), c.dialogs) << c.what;
    }
}

// A batch of recordings under the file services as the application holds them.
class QuitDuringBatch : public test::ScratchDirTest {
protected:
    void SetUp() override {
        ScratchDirTest::SetUp();
        // Temporary copies of the recordings land here, to be counted.
        if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
        fs::create_directories(dir_ / "tmp");
        ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
        fs::create_directories(dir_ / "telemetry");
        fs::create_directories(dir_ / "db");
        auto db = test::open_fresh_database(dir_ / "db");
        ASSERT_TRUE(db);
        services_ = std::make_shared<AppState>(*db);
        services_->operations = std::make_shared<core::OperationRegistry>();
        services_->processing_paused = std::make_shared<std::atomic<bool>>(false);
        services_->activity = std::make_shared<files::ProcessingActivity>();
        services_->sync = std::make_shared<core::SyncState>(runtime_.executor());
        services_->sync->set_user_id("driver-1");
        app_.services.app.place(services_);
    }
    void TearDown() override {
        if (old_tmpdir_) {
            ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        ScratchDirTest::TearDown();
    }

    std::string add_file(const std::string& name) {
        const fs::path path = dir_ / "telemetry" / name;
        EXPECT_TRUE(test::write_lap_recording(test::lap_recording_writer(std::string(test::kPracticeSessionInfo)),
                                              path, test::driven_laps({.laps = 3, .lap_seconds = 30.0})));
        auto lock = services_->database.lock();
        auto row = storage::register_ibt_file(*lock, path.string(), name, 1, "2025-01-01T00:00:00Z", std::nullopt,
                                              clock_);
        EXPECT_TRUE(row);
        return row ? row->id : std::string();
    }

    ibt::IbtBatchServices batch() {
        ibt::FileProcessingServices files(services_->database);
        files.analysis = ibt::IbtAnalysisContext{nullptr, runtime_.blocking_executor(), &clock_,
                                                 files::WallClockZone::utc()};
        files.registry = &claims_;
        files.locked_file_wait = [](std::chrono::milliseconds) -> core::async::Task<void> { co_return; };
        files.clock = &clock_;
        ibt::IbtBatchServices services(std::move(files));
        services.app = [this](std::string_view name, const core::Json& payload) {
            if (name != files::kFileActivityEvent || payload["type"] != "processing_started") return;
            {
                std::lock_guard lock(mutex_);
                ++started_;
                changed_.notify_all();
            }
            // Every file started before the quit holds on until the quit took
            // no further work, so that each is surely in hand when it comes.
            for (int i = 0; i < 1000 && !services_->processing_paused->load(); ++i) std::this_thread::sleep_for(10ms);
        };
        services.sync = services_->sync;
        services.processing_paused = services_->processing_paused;
        services.registry = services_->operations;
        services.activity = services_->activity;
        services.wait = [](std::chrono::milliseconds) -> core::async::Task<void> { co_return; };
        services.executor = runtime_.executor();
        return services;
    }

    bool first_file_started() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [this] { return started_ > 0; });
    }

    core::FakeClock clock_;
    core::async::Runtime runtime_{core::async::Runtime::Options{4, 4}};
    std::optional<std::string> old_tmpdir_;
    std::shared_ptr<AppState> services_;
    storage::FilesInFlight in_flight_;
    files::TelemetryFileRegistry claims_{in_flight_, clock_};
    FakeShell app_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int started_ = 0;
};

TEST_F(QuitDuringBatch, TheBatchStopsAtAFileBoundaryAndTheDatabaseClosesAfterTheFilesInHand) {
    std::vector<std::string> ids;
    for (int i = 0; i < 8; ++i) ids.push_back(add_file("drive-" + std::to_string(i) + ".ibt"));
    const auto reply = core::parse_strict(ibt::process_ibt_files(batch(), ids));
    ASSERT_TRUE(reply);
    const auto operation = services_->operations->get_operation(reply->at("operationId").get<std::string>());
    ASSERT_TRUE(operation);
    ASSERT_TRUE(first_file_started());

    // By the time the quit waits for running work, no further file may be taken.
    std::optional<bool> held_before_wait;
    app_.answers_wait = [&](auto) {
        held_before_wait = operation->cancelled() && services_->processing_paused->load();
        return true;
    };
    RunEvent request{RunEvent::Kind::exit_requested, 0, false};
    on_run_event(app_, app_.services, request);
    EXPECT_EQ(held_before_wait, true);
    EXPECT_EQ(operation->phase(), core::OperationPhase::cancelled);

    // Closed for everyone after the quit; the exit event's second pass changes nothing.
    {
        auto later = services_->database.lock();
        EXPECT_FALSE(later->query_value<std::int64_t>("SELECT COUNT(*) FROM ibt_files"));
    }
    RunEvent exit{RunEvent::Kind::exit, 0, false};
    on_run_event(app_, app_.services, exit);

    // zarnel.db on its own: each file stored whole or not started, none left half-way.
    fs::create_directories(dir_ / "alone");
    fs::copy_file(dir_ / "db" / "zarnel.db", dir_ / "alone" / "zarnel.db");
    auto alone = storage::Connection::open(dir_ / "alone" / "zarnel.db", SQLITE_OPEN_READONLY);
    ASSERT_TRUE(alone);
    const auto ready = alone->query_value<std::int64_t>("SELECT COUNT(*) FROM ibt_files WHERE status = 'ready'");
    ASSERT_TRUE(ready);
    EXPECT_GE(*ready, 1);
    EXPECT_LT(*ready, static_cast<std::int64_t>(ids.size()));
    EXPECT_EQ(alone->query_value<std::int64_t>("SELECT COUNT(*) FROM ibt_files WHERE status = 'processing'"), 0);
    EXPECT_EQ(alone->query_value<std::int64_t>("SELECT COUNT(DISTINCT f.file_id) FROM source_file_sessions f JOIN laps l "
                                               "ON l.session_id = f.session_id"),
              ready);
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(QuitDuringBatch, FileWorkThatDoesNotEndDelaysTheQuitByItsBoundOnly) {
    auto stuck = files::enter_processing_activity(services_->activity, files::ProcessingSource::iracing_manual);
    const auto started = std::chrono::steady_clock::now();
    RunEvent request{RunEvent::Kind::exit_requested, 0, false};
    on_run_event(app_, app_.services, request, QuitTiming{200ms});
    // The work never ends: only the bound ends the wait, and not before it ran out.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    {
        auto later = services_->database.lock();
        EXPECT_FALSE(later->query_value<std::int64_t>("SELECT COUNT(*) FROM ibt_files"));  // closed all the same
    }
    // The exit event's pass does not wait for it a second time: with a bound
    // longer than any run of the suite, a second wait would never end.
    RunEvent exit{RunEvent::Kind::exit, 0, false};
    on_run_event(app_, app_.services, exit, QuitTiming{std::chrono::hours(1)});
}

}  // namespace
}  // namespace zv::app
