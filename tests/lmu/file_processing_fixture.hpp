/*
 * Runs LMU file processing against a real database and real files, with the outside world replaced
 * by recorders. SetUp builds the watch state and fills in its services: the event callback stores
 * payloads in events_, and the lock wait stores its delay in waits_ and returns at once. A test
 * then writes a session, registers it for its row id, passes a task to run, and reads back the row
 * and the recorders. The database helpers take the database lock themselves and release it on
 * return.
 */
#pragma once

// Shared by the suites of the per-file processing and the processing run: a
// telemetry folder configured in a fresh database, generated sessions
// registered there, the events and lock waits of an attempt, and the row in
// one line.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "core/async.hpp"
#include "core/clock.hpp"
#include "lmu/file_processing.hpp"
#include "lmu_files.hpp"
#include "storage/recordings/file_settings.hpp"
#include "storage/open.hpp"
#include "support/recorded_events.hpp"
#include "files/file_claims.hpp"
#include "files/file_timestamps.hpp"
#include "files/processing_activity.hpp"
#include "support/test_database.hpp"

namespace zv::lmu::testing {

class LmuFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(folder_);
        std::filesystem::create_directories(dir_ / "db");
        auto db = test::open_fresh_database(dir_ / "db");
        // A fatal failure in SetUp keeps the test body from running, so tests may rely on state_
        // being set.
        ASSERT_TRUE(db) << db.error().text();
        state_ = std::make_unique<LmuFileWatchState>(
            LmuProcessingContext{*db, runtime_.blocking_executor(), &clock_, files::WallClockZone::utc()});
        state_->app = [this](std::string_view event, const core::Json& payload) {
            EXPECT_EQ(event, kLmuFileActivityEvent);
            events_.record(payload);
        };
        LmuFileServices& services = state_->services;
        services.registry = &registry_;
        services.activity = activity_;
        // No Steam library and no Documents folder: only the configured folder counts.
        services.folder_sources = FolderSources{};
        services.locked_file_wait = [this](std::chrono::milliseconds delay) -> core::async::Task<void> {
            // The delay is stored before the hook is called, so on_wait_ sees 1 at the first wait,
            // and nothing really sleeps.
            waits_.push_back(delay);
            if (on_wait_) on_wait_(waits_.size());
            co_return;
        };
        configure_folder(folder_.string());
    }

    void configure_folder(const std::optional<std::string>& folder) {
        auto lock = database().lock();
        ASSERT_TRUE(storage::load_lmu_settings(*lock, clock_));
        // An UPDATE that matches no row still succeeds, so this assertion does not prove that row
        // 1 was there.
        ASSERT_TRUE(lock->execute("UPDATE lmu_settings SET telemetry_path = ?1 WHERE id = 1", folder));
    }

    storage::LocalDatabase& database() { return state_->services.job.database; }

    // A short driven session; with `in_pits` every lap begins in the pits, so none can be stored.
    std::filesystem::path write_session(const std::filesystem::path& path, std::size_t laps = 2, bool in_pits = false) {
        auto plan = test::timed_laps(laps, 20.0);
        // The shortest plausible lap works out at 120 m/s, so 1,500 m needs at least 12.5 s and
        // laps of 20 s can count as valid.
        plan.track_length_m = 1'500.0;
        plan.lead_in_seconds = 1.0;
        plan.tail_seconds = 1.0;
        for (auto& lap : plan.laps) lap.pit_out = in_pits;
        // The path may lie outside folder_, in a directory that does not exist yet.
        std::filesystem::create_directories(path.parent_path());
        return write_or_fail(path, test::make_lmu_session(plan));
    }

    std::string register_file(const std::filesystem::path& path) {
        const auto description = describe_lmu_file(path, clock_);
        EXPECT_TRUE(description);
        // ASSERT macros need a void function, so failures here are noted with EXPECT and an empty
        // id is returned.
        if (!description) return {};
        auto lock = database().lock();
        const auto row = register_found_lmu_file(*lock, *description, clock_);
        EXPECT_TRUE(row) << row.error().text();
        return row ? row->id : std::string();
    }

    // Writes the status straight into the row, which lets a test place it in a state without
    // running the steps that normally lead there.
    void set_status(const std::string& id, std::string_view status) {
        auto lock = database().lock();
        ASSERT_TRUE(lock->execute("UPDATE lmu_files SET status = ?2 WHERE id = ?1", id, status));
    }

    // status|code|message of the row.
    std::string row(const std::string& id) {
        auto lock = database().lock();
        // In SQL, joining a NULL to a string gives NULL, so the code and message are turned into
        // empty strings first; a fresh row reads "discovered||".
        auto value = lock->query_value<std::string>(
            "SELECT status || '|' || coalesce(error_code, '') || '|' || coalesce(error_message, '') FROM lmu_files "
            "WHERE id = ?1",
            id);
        return value ? *value : "no row";
    }

    std::vector<core::Json> events() { return events_.all(); }
    std::vector<std::string> event_types() { return events_.types(); }
    core::Json last_event() { return events_.last(); }

    template <class T>
    T run(core::async::Task<T> task) {
        // Blocks the test thread until the task has finished on the runtime, and get rethrows an
        // exception that escaped the task.
        return asio::co_spawn(runtime_.executor(), std::move(task), asio::use_future).get();
    }

    TempFolder dir_;
    // Initialised from dir_, which therefore has to be declared before it.
    std::filesystem::path folder_ = dir_ / "Telemetry";
    core::FakeClock clock_;
    storage::FilesInFlight in_flight_;
    files::TelemetryFileRegistry registry_{in_flight_, clock_};
    std::shared_ptr<files::ProcessingActivity> activity_ = std::make_shared<files::ProcessingActivity>();
    core::async::Runtime runtime_{core::async::Runtime::Options{2, 2}};
    // Declared after the clock, registry and runtime that SetUp hands to it, so it is destroyed
    // before them.
    std::unique_ptr<LmuFileWatchState> state_;
    test::RecordedEvents events_;
    // Filled while a task runs and has no lock of its own, so read it only after run has returned.
    std::vector<std::chrono::milliseconds> waits_;
    std::function<void(std::size_t)> on_wait_;
};

}  // namespace zv::lmu::testing
