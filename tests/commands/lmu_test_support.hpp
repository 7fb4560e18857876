/*
 * Gives LMU command tests a fixture that builds a fresh database and the file processing services
 * in a temporary folder, on a fake clock. SetUp must run first, because db() and the SQL helpers
 * reach the database through services_. Tests put rows or files in place, pass a command's task to
 * run(), then read the result back with value() or status_of().
 */
#pragma once

// What the LMU command tests share: a fresh database whose settings name a
// telemetry folder of the test's own (and no Steam library or Documents
// folder), generated sessions written and registered there, rows in any
// state, the processing services with lock waits that return at once, and a
// runtime that runs one command to its end.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "core/async.hpp"
#include "core/clock.hpp"
#include "files/file_claims.hpp"
#include "files/processing_activity.hpp"
#include "lmu/file_processing.hpp"
#include "storage/recordings/file_settings.hpp"
#include "storage/open.hpp"
#include "support/lmu_writer.hpp"
#include "support/temp_dir.hpp"
#include "files/file_timestamps.hpp"
#include "support/test_database.hpp"

namespace zv::commands::testing {

namespace fs = std::filesystem;

// Members are destroyed in reverse order, so services_ goes first, while the clock, registry and
// runtime it was given still exist, and dir_ goes last. Keep that order when adding members.
class LmuCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(folder_);
        fs::create_directories(dir_ / "db");
        auto db = test::open_fresh_database(dir_ / "db");
        ASSERT_TRUE(db) << db.error().text();
        services_ = std::make_unique<lmu::LmuFileServices>(
            lmu::LmuProcessingContext{*db, runtime_.blocking_executor(), &clock_, files::WallClockZone::utc()});
        services_->registry = &registry_;
        services_->activity = activity_;
        // Empty sources keep folder lookup away from the Steam and Documents folders of the
        // machine running the tests.
        services_->folder_sources = lmu::FolderSources{};
        // The wait finishes without sleeping, so retries on a locked file cost no real time.
        services_->locked_file_wait = [](std::chrono::milliseconds) -> core::async::Task<void> { co_return; };
        configure_folder(folder_.string());
    }

    storage::LocalDatabase& db() { return services_->job.database; }

    void configure_folder(const std::optional<std::string>& folder) {
        auto lock = db().lock();
        // Loading creates row 1 on a fresh database. Without it the UPDATE would match nothing and
        // still succeed, leaving the folder unset. A failed ASSERT leaves only this helper, so a
        // calling test body carries on.
        ASSERT_TRUE(storage::load_lmu_settings(*lock, clock_));
        ASSERT_TRUE(lock->execute("UPDATE lmu_settings SET telemetry_path = ?1 WHERE id = 1", folder));
    }

    // A short driven session of timed laps.
    fs::path write_session(const fs::path& path, std::size_t laps = 2) {
        auto plan = test::timed_laps(laps, 20.0);
        plan.track_length_m = 1'500.0;
        plan.lead_in_seconds = 1.0;
        plan.tail_seconds = 1.0;
        fs::create_directories(path.parent_path());
        auto written = test::write_lmu_file(path, test::make_lmu_session(plan));
        EXPECT_TRUE(written) << written.error();
        return path;
    }

    // Registers the file as the watcher does; its row id.
    std::string register_file(const fs::path& path) {
        const auto description = lmu::describe_lmu_file(path, clock_);
        EXPECT_TRUE(description);
        // ASSERT cannot be used in a function that returns a value, so a failed description ends
        // here with an empty id.
        if (!description) return {};
        auto lock = db().lock();
        const auto row = lmu::register_found_lmu_file(*lock, *description, clock_);
        EXPECT_TRUE(row) << row.error().text();
        return row ? row->id : std::string();
    }

    // A row as it may stand after any history; the path need not exist.
    void insert_file(std::string_view id, std::string_view status, std::optional<std::string> code = std::nullopt,
                     std::optional<std::string> message = std::nullopt, std::optional<fs::path> path = std::nullopt) {
        // The default name comes from the id: "large" becomes "large.duckdb" in the telemetry
        // folder, which is the name the error texts show.
        const fs::path at = path.value_or(folder_ / (std::string(id) + ".duckdb"));
        // created_at and updated_at get the plain word "created" instead of a time, so a later
        // stamp by a command is easy to tell apart. A missing code or message is stored as NULL.
        exec("INSERT INTO lmu_files (id, file_path, file_name, file_size_bytes, file_modified_at, status, error_code, "
             "error_message, discovered_at, created_at, updated_at) VALUES (?1, ?2, ?3, 10, "
             "'2024-01-01T00:00:00+00:00', ?4, ?5, ?6, '2024-01-01T00:00:00+00:00', 'created', 'created')",
             id, at.string(), at.filename().string(), status, code, message);
    }

    template <class... Args>
    void exec(std::string_view sql, const Args&... args) {
        auto lock = db().lock();
        // Throwing ends the test at the broken statement, where a plain EXPECT would let it go on
        // with rows missing.
        if (auto done = lock->execute(sql, args...); !done) throw std::runtime_error(done.error().text());
    }
    // T must be given by the caller and must fit the column, as in value<std::int64_t> for a
    // COUNT. An error throws with the SQL in its text, since there is no value to return.
    template <class T, class... Args>
    T value(std::string_view sql, const Args&... args) {
        auto lock = db().lock();
        auto v = lock->query_value<T>(sql, args...);
        if (!v) throw std::runtime_error(std::string(sql) + ": " + v.error().text());
        return std::move(*v);
    }
    std::string status_of(std::string_view id) {
        return value<std::string>("SELECT status FROM lmu_files WHERE id = ?1", id);
    }

    template <class T>
    T run(core::async::Task<T> task) {
        // The task runs on the runtime's workers while get() blocks the test thread until it ends,
        // and get() rethrows whatever the task threw. Calling this from a worker would tie up that
        // worker.
        return asio::co_spawn(runtime_.executor(), std::move(task), asio::use_future).get();
    }

    test::TempDir dir_;
    fs::path folder_ = dir_ / "Telemetry";
    core::FakeClock clock_;
    storage::FilesInFlight in_flight_;
    // Built from in_flight_ and clock_, so both must be declared above it.
    files::TelemetryFileRegistry registry_{in_flight_, clock_};
    std::shared_ptr<files::ProcessingActivity> activity_ = std::make_shared<files::ProcessingActivity>();
    core::async::Runtime runtime_{core::async::Runtime::Options{.workers = 2, .blocking_threads = 2}};
    std::unique_ptr<lmu::LmuFileServices> services_;
};

}  // namespace zv::commands::testing
