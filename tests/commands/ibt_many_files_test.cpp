// Two hundred recordings dropped into the watched folder at once, with the
// watcher running as the application runs it: every one is registered, and
// one batch of the process command stores each exactly once, reporting its
// progress in order.

#include "commands/files/ibt_process.hpp"
#include "files/file_claims.hpp"
#include "files/file_events.hpp"
#include "files/file_timestamps.hpp"
#include "files/watch_loop.hpp"
#include "ibt/batch_processing.hpp"
#include "ibt/watcher.hpp"
#include "storage/recordings/file_settings.hpp"
#include "storage/open.hpp"
#include "support/emitted_events.hpp"
#include "support/eventually.hpp"
#include "support/ibt_writer.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_database.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <thread>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace zv::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;

constexpr std::size_t kFiles = 200;
constexpr std::size_t kLapsDriven = 3;
// The lap a recording ends in is never stored.
constexpr std::size_t kLapsPerFile = kLapsDriven - 1;

using test::eventually;

using test::Emitted;

class ManyIbtFiles : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(folder_);
        fs::create_directories(staging_);
        fs::create_directories(dir_ / "db");
        auto db = test::open_fresh_database(dir_ / "db");
        ASSERT_TRUE(db) << db.error().text();
        state_ = std::make_unique<ibt::IbtWatcherState>(std::move(*db));
        state_->app = events_.emitter();
        state_->analysis =
            ibt::IbtAnalysisContext{nullptr, runtime_.blocking_executor(), nullptr, files::WallClockZone::utc()};
        state_->registry = &registry_;
        state_->sync = std::make_shared<core::SyncState>(runtime_.executor());
        state_->retry_signal = std::make_shared<core::async::Notify>(runtime_.executor());
        state_->watchdog = std::make_shared<files::WatchdogHandle>(storage::system_clock());

        // The user's settings: files are registered and wait for the user's choice.
        auto lock = state_->database.lock();
        auto settings = storage::load_ibt_settings(*lock);
        ASSERT_TRUE(settings);
        settings->auto_process_new_files = false;
        settings->auto_sync_after_process = false;
        settings->telemetry_path = folder_.string();
        ASSERT_TRUE(storage::save_ibt_settings(*lock, *settings));
    }

    void TearDown() override { stop_watcher(); }

    // Ends the watcher's run, if one was started; false when it did not end in time.
    bool stop_watcher() {
        if (!run_.valid()) return true;
        state_->watchdog->restart.request();
        const bool ended = run_.wait_for(30s) == std::future_status::ready;
        if (ended) run_.get();
        return ended;
    }

    std::int64_t count(std::string_view sql) {
        auto lock = state_->database.lock();
        auto value = lock->query_value<std::int64_t>(sql);
        return value ? *value : -1;
    }

    // Bounded wait for an event that satisfies `done`.
    bool await_event(const std::function<bool(const Emitted&)>& done, std::chrono::seconds limit) {
        return events_.await(done, limit);
    }
    std::vector<Emitted> events() { return events_.all(); }

    test::TempDir dir_;
    fs::path folder_ = dir_ / "telemetry";
    fs::path staging_ = dir_ / "staging";
    storage::FilesInFlight in_flight_;
    files::TelemetryFileRegistry registry_{in_flight_, storage::system_clock()};
    core::async::Runtime runtime_{core::async::Runtime::Options{.workers = 2, .blocking_threads = 2}};
    std::unique_ptr<ibt::IbtWatcherState> state_;
    std::future<std::expected<void, std::string>> run_;
    test::EmittedEvents events_;
};

TEST_F(ManyIbtFiles, DroppedAtOnceAllAreRegisteredAndOneBatchStoresEachOnce) {
    // Distinct recordings (their own start times and names), made aside.
    std::vector<std::string> names;
    for (std::size_t i = 0; i < kFiles; ++i) {
        names.push_back(fmt::format("testgt_testring 2026-01-{:02} {:02}-{:02}-00.ibt", 1 + i / 60, i % 60 / 10 + 10,
                                    i % 10 * 5));
        ASSERT_TRUE(test::write_lap_recording(
            test::lap_recording_writer(std::string(test::kPracticeSessionInfo)), staging_ / names.back(),
            test::driven_laps({.laps = kLapsDriven, .lap_seconds = 30.0, .hz = 20.0, .start_time = 100.0 + i})));
        fs::last_write_time(staging_ / names.back(), fs::file_time_type::clock::now() - 1h);
    }

    // Two hundred change notices overflow the watcher's queue of 100: the
    // dropped ones are caught by the listing of the next retry tick, 30 s in
    // the application and 2 s here.
    ibt::IbtWatcherConfig config;
    config.retry_period = 2s;
    test::LogCapture log("info");
    run_ = asio::co_spawn(runtime_.executor(),
                          ibt::start_ibt_watcher(*state_, folder_, state_->watchdog->restart.generation(), config),
                          asio::use_future);
    ASSERT_TRUE(log.await("IBT watcher started, monitoring for new files"));
    const auto started = std::chrono::steady_clock::now();
    for (const auto& name : names) fs::rename(staging_ / name, folder_ / name);

    // Registered by the watcher, and nothing processed on its own.
    eventually([&] { return count("SELECT count(*) FROM ibt_files") >= static_cast<std::int64_t>(kFiles); }, 90s);
    const auto registered = std::chrono::steady_clock::now();
    ASSERT_EQ(count("SELECT count(*) FROM ibt_files WHERE status = 'discovered'"), static_cast<std::int64_t>(kFiles));

    std::vector<std::string> ids;
    {
        auto lock = state_->database.lock();
        auto joined = lock->query_value<std::string>(
            "SELECT group_concat(id, ',') FROM (SELECT id FROM ibt_files ORDER BY file_name)");
        ASSERT_TRUE(joined);
        for (std::size_t at = 0; at <= joined->size();) {
            const std::size_t comma = std::min(joined->find(',', at), joined->size());
            ids.push_back(joined->substr(at, comma - at));
            at = comma + 1;
        }
    }
    ASSERT_EQ(ids.size(), kFiles);

    // The batch as the command starts it, for a signed-in user.
    state_->sync->set_user_id("driver-1");
    ibt::FileProcessingServices file_services(state_->database);
    file_services.analysis = state_->analysis;
    file_services.registry = &registry_;
    ibt::IbtBatchServices services(file_services);
    services.app = state_->app;
    services.sync = state_->sync;
    services.registry = std::make_shared<core::OperationRegistry>();
    services.wait = [](std::chrono::milliseconds) -> core::async::Task<void> { co_return; };
    services.executor = runtime_.executor();
    const auto answer = commands::process_ibt_files(services, ids);
    ASSERT_TRUE(answer) << answer.error();
    const Json started_op = Json::parse(*answer);
    EXPECT_EQ(started_op["total"], kFiles);

    const auto finished = [](const Emitted& e) {
        return e.event == ibt::kProgressEvent && e.payload["phase"] == "complete";
    };
    ASSERT_TRUE(await_event(finished, 600s));
    const auto processed = std::chrono::steady_clock::now();
    EXPECT_TRUE(stop_watcher());

    // Every file stored once: one session each, all ready with their laps.
    EXPECT_EQ(count("SELECT count(*) FROM ibt_files WHERE status = 'ready'"), static_cast<std::int64_t>(kFiles));
    EXPECT_EQ(count("SELECT count(*) FROM sessions"), static_cast<std::int64_t>(kFiles));
    EXPECT_EQ(count("SELECT count(DISTINCT session_id) FROM ibt_files"), static_cast<std::int64_t>(kFiles));
    EXPECT_EQ(count("SELECT count(*) FROM laps"), static_cast<std::int64_t>(kFiles * kLapsPerFile));

    // Each file started and completed once; progress only ever grows, and the last says it all.
    std::map<std::string, std::vector<std::string>> steps;
    std::uint64_t done_before = 0;
    Json last;
    for (const Emitted& e : events()) {
        if (e.event == files::kFileActivityEvent && e.payload["type"] != "lap_detected") {
            steps[e.payload["fileId"].get<std::string>()].push_back(e.payload["type"].get<std::string>());
        }
        if (e.event != ibt::kProgressEvent || e.payload["operationId"] != started_op["operationId"]) continue;
        const std::uint64_t done = e.payload["completed"].get<std::uint64_t>() + e.payload["failed"].get<std::uint64_t>();
        EXPECT_GE(done, done_before) << e.payload;
        EXPECT_LE(done, kFiles) << e.payload;
        done_before = done;
        last = e.payload;
    }
    EXPECT_EQ(steps.size(), kFiles);
    for (const auto& [id, kinds] : steps) {
        EXPECT_EQ(kinds, (std::vector<std::string>{"processing_started", "processing_complete"})) << id;
    }
    EXPECT_EQ(last["phase"], "complete");
    EXPECT_EQ(last["completed"], kFiles);
    EXPECT_EQ(last["failed"], 0);
    EXPECT_EQ(last["lapsFound"], kFiles * kLapsPerFile);

    const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::cout << "registered " << kFiles << " files in " << ms(registered - started) << " ms, processed them in "
              << ms(processed - registered) << " ms\n";
}

}  // namespace
}  // namespace zv::commands
