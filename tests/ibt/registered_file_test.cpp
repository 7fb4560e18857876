// One processing attempt of a registered .ibt file on generated recordings:
// the events and watcher counters of a success, with and without an
// application; a file held for writing by another process (given up after
// five probes, or taken when it frees at the third); every early exit
// leaving its row as the attempt found it or as the refusal says; the outcome
// recorded for each kind of failure, with the deferral count and its hour;
// and which failures count as transient.

#include "ibt/registered_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "support/log_capture.hpp"
#include "ibt/found_file.hpp"
#include "files/transient_failure.hpp"
#include "storage/open.hpp"
#include "support/child_process.hpp"
#include "support/ibt_writer.hpp"
#include "support/recorded_events.hpp"
#include "support/temp_dir.hpp"
#include "files/file_claims.hpp"
#include "files/file_events.hpp"
#include "files/file_timestamps.hpp"
#include "files/locked_file.hpp"
#include "files/processing_error.hpp"
#include "files/watcher_health.hpp"
#include "support/test_database.hpp"

namespace zv::ibt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using storage::TelemetryFileStatus;


// Each test gets its own temporary folder, fresh database, fake clock and claim registry, wired
// into one watcher state. A test writes a recording, registers it, runs a single attempt with
// process(), and then reads the result back from the row, the recorded events, the watcher
// progress, the log and the requested waits.
class RegisteredFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(folder_);
        fs::create_directories(dir_ / "db");
        // The db folder has to exist before the database is opened in it. A failed open ends SetUp
        // at the ASSERT, before *db is read, and gtest then skips the test body.
        auto db = test::open_fresh_database(dir_ / "db");
        ASSERT_TRUE(db) << db.error().text();
        state_ = std::make_unique<IbtWatcherState>(std::move(*db));
        // The hook insists on one event name for whatever the attempt emits, so notices are told
        // apart only by their payload, which is the part that gets recorded.
        state_->app = [this](std::string_view event, const core::Json& payload) {
            EXPECT_EQ(event, files::kFileActivityEvent);
            events_.record(payload);
        };
        state_->analysis = IbtAnalysisContext{nullptr, runtime_.blocking_executor(), &clock_, files::WallClockZone::utc()};
        state_->registry = &registry_;
        // The analysis context, the watcher state and the registry are all given this one fake
        // clock, so a single advance() moves time for the three of them.
        state_->clock = &clock_;
        // Stands in for the real delay between probes: it notes the requested delay and returns at
        // once, so no test sleeps. The delay is stored before on_wait_ runs, so the hook sees 1 on
        // the first wait. The lambda is a coroutine that uses its captured this, so it has to stay
        // alive until the attempt ends.
        state_->locked_file_wait = [this](std::chrono::milliseconds delay) -> core::async::Task<void> {
            waits_.push_back(delay);
            if (on_wait_) on_wait_(waits_.size());
            co_return;
        };
    }

    fs::path write_drive(std::string_view name, const test::DrivePlan& plan) {
        const fs::path path = folder_ / name;
        // A failed write is reported but does not stop the helper, so the path comes back either
        // way and later checks may fail as a consequence.
        EXPECT_TRUE(test::write_lap_recording(test::lap_recording_writer(std::string(test::kPracticeSessionInfo)), path,
                                              test::driven_laps(plan)));
        return path;
    }

    // Inspects the file on disk and inserts its row, so the file must exist and still be
    // acceptable when this is called; tests that damage or remove a file do so afterwards. On
    // failure the id is empty. The database lock ends with the call, so the caller can go straight
    // on to row() or process().
    std::string register_file(const fs::path& path) {
        const auto found = inspect_ibt_file_unindexed(path, clock_);
        EXPECT_TRUE(found);
        if (!found) return {};
        auto lock = state_->database.lock();
        const auto row = register_found_file(*lock, *found, clock_);
        EXPECT_TRUE(row);
        return row ? row->id : std::string();
    }

    void process(const fs::path& path) {
        // get() blocks the test thread until the coroutine has finished and rethrows what it
        // threw. When process() returns, the attempt is over, and the checks that follow do not
        // race with it.
        asio::co_spawn(runtime_.executor(), process_registered_file(*state_, path), asio::use_future).get();
    }

    // status|code|message of the row.
    std::string row(const std::string& id) {
        auto lock = state_->database.lock();
        // In SQL, joining a NULL with || makes the whole result NULL, hence the coalesce around
        // the two nullable columns. A row without code or message reads "ready||".
        auto value = lock->query_value<std::string>(
            "SELECT status || '|' || coalesce(error_code, '') || '|' || coalesce(error_message, '') FROM ibt_files "
            "WHERE id = ?1",
            id);
        // An id that matches nothing, such as the empty id of an unregistered file, ends up here.
        return value ? *value : "no row";
    }

    std::vector<core::Json> events() { return events_.all(); }
    std::vector<std::string> event_types() { return events_.types(); }
    std::optional<core::Json> event_of(std::string_view type) { return events_.first_of(type); }

    // Declaration order matters from here on: folder_ is derived from dir_, and registry_ is built
    // from in_flight_ and clock_. Members are destroyed in reverse, so state_ goes before the
    // runtime, registry and clock it points to.
    test::TempDir dir_;
    fs::path folder_ = dir_ / "telemetry";
    core::FakeClock clock_;
    storage::FilesInFlight in_flight_;
    files::TelemetryFileRegistry registry_{in_flight_, clock_};
    core::async::Runtime runtime_{core::async::Runtime::Options{2, 2}};
    // Held by pointer because it can only be built once SetUp has an open database to move into
    // it.
    std::unique_ptr<IbtWatcherState> state_;
    test::RecordedEvents events_;
    std::vector<std::chrono::milliseconds> waits_;
    // Called with the number of waits so far, starting at 1. Left empty by tests that do not need
    // to act between two probes.
    std::function<void(std::size_t)> on_wait_;
};

TEST_F(RegisteredFileTest, SuccessStoresTheFileReportsItAndUpdatesTheWatcher) {
    // Both passes share one fixture, so the second starts with the progress left by the first;
    // that is why files_processed is compared with its value before the attempt.
    for (const bool with_app : {true, false}) {
        SCOPED_TRACE(with_app ? "with application" : "without application");
        if (!with_app) state_->app = nullptr;
        const fs::path path = write_drive(with_app ? "one.ibt" : "two.ibt", {.laps = 4, .lap_seconds = 60.0});
        const std::string id = register_file(path);
        // A deferral and an old error are planted first, so the checks below show that success
        // clears them rather than that they were never there.
        registry_.note_deferral(core::SimulatorKind::iracing, id);
        state_->progress.lock()->last_error = "earlier failure";
        const std::uint32_t processed_before = state_->progress.lock()->files_processed;

        test::LogCapture log;
        process(path);

        std::string session_id;
        std::string car;
        std::int64_t laps = 0;
        {
            // row() takes the same database lock, so this one is confined to the block and
            // released before the checks.
            auto lock = state_->database.lock();
            session_id = *lock->query_value<std::string>("SELECT session_id FROM ibt_files WHERE id = ?1", id);
            car = *lock->query_value<std::string>("SELECT car_name FROM ibt_files WHERE id = ?1", id);
            laps = *lock->query_value<std::int64_t>("SELECT laps_count FROM ibt_files WHERE id = ?1", id);
        }
        EXPECT_EQ(row(id), "ready||");
        // The test fixes only a lower bound for the four driven laps. The exact number is taken
        // from the row and then has to agree with the log line and the events.
        EXPECT_GE(laps, 2);
        // Compares the whole progress record: one more file processed, this path as the last file,
        // and no last error.
        EXPECT_EQ(*state_->progress.lock(), (files::WatcherProgress{processed_before + 1, path.string(), std::nullopt}));
        EXPECT_FALSE(registry_.deferral(core::SimulatorKind::iracing, id));
        EXPECT_FALSE(registry_.is_claimed(core::SimulatorKind::iracing, id));
        EXPECT_TRUE(log.contains("Processing IBT file: " + path.string()));
        EXPECT_TRUE(log.contains("Successfully processed IBT: " + std::to_string(laps) + " laps from testring at " + car))
            << log.text();
        if (!with_app) continue;

        const std::vector<std::string> types = event_types();
        ASSERT_FALSE(types.empty());
        EXPECT_EQ(types.front(), "processing_started");
        // Every lap notice was emitted before the attempt returned.
        EXPECT_EQ(std::count(types.begin(), types.end(), "lap_detected"), laps);
        EXPECT_EQ(std::count(types.begin(), types.end(), "processing_complete"), 1);
        const auto complete = event_of("processing_complete");
        ASSERT_TRUE(complete);
        EXPECT_EQ(complete->at("fileId"), id);
        EXPECT_EQ(complete->at("filename"), "one.ibt");
        EXPECT_EQ(complete->at("sessionId"), session_id);
        EXPECT_EQ(complete->at("trackName"), "testring");
        EXPECT_EQ(complete->at("carName"), car);
        EXPECT_EQ(complete->at("lapsProcessed"), laps);
        // Every lap of the file, the stored ones among them.
        std::int64_t stored = 0;
        for (const core::Json& detail : complete->at("lapDetails")) {
            // lapDetails also lists laps that are not stored. Each lap that is valid and neither
            // an out lap nor an in lap adds 1, and the sum has to equal the row's laps_count.
            stored += detail.at("isValid") == true && detail.at("isOutLap") == false && detail.at("isInLap") == false;
        }
        EXPECT_EQ(stored, laps);
        const auto lap = event_of("lap_detected");
        ASSERT_TRUE(lap);
        EXPECT_TRUE(lap->at("lapNumber").is_number());
        // Emptied after the pass with an application, so anything found after the loop could only
        // come from the pass without one.
        events_.clear();
    }
    EXPECT_TRUE(events().empty());
}

TEST_F(RegisteredFileTest, FileHeldForWritingIsProbedFiveTimesOrTakenWhenItFrees) {
    struct Case {
        const char* what;
        std::size_t let_go_at_wait;  // 0: never
        // Waits fall between probes, so there is one fewer than there are probes. Held throughout:
        // 5 probes, 4 waits. Let go during wait 2: probes 1 and 2 fail, probe 3 succeeds, 2 waits.
        std::size_t waits;
        const char* status;
        std::string last_line;
    };
    const Case cases[] = {
        {"held throughout", 0, 4, "discovered||",
         "is locked, deferring processing: File is in use by another process (likely iRacing). It will be "
         "processed when the session ends. Tried 5 times."},
        {"freed before the third probe", 2, 2, "ready||", "became accessible after 3 attempts"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path path = write_drive(std::string(c.what) + ".ibt", {.laps = 4, .lap_seconds = 60.0});
        const std::string id = register_file(path);
        // The writer is a separate process that keeps the file open write-only, which is the state
        // the probe reports as held for writing by another process.
        test::FileHolder child(path, O_WRONLY);
        ASSERT_TRUE(child.opened());
        waits_.clear();
        events_.clear();
        // Runs inside the wait, so the file is already free when the next probe looks. Counting
        // starts at 1, so a let_go_at_wait of 0 matches no wait and the file stays held.
        on_wait_ = [&](std::size_t n) {
            if (n == c.let_go_at_wait) child.let_go();
        };

        test::LogCapture log;
        process(path);

        // Checks number and length together: the delay is 2000 ms each time and does not grow from
        // one probe to the next.
        EXPECT_EQ(waits_, std::vector<std::chrono::milliseconds>(c.waits, 2000ms));
        for (std::size_t attempt = 1; attempt <= c.waits; ++attempt) {
            EXPECT_TRUE(log.contains("File " + path.string() + " is locked (attempt " + std::to_string(attempt) +
                                     "/5), retrying in 2000ms..."));
        }
        // The probe that ends the loop logs no retry line. In the held case this looks for
        // "(attempt 5/5)", which must be absent because the fifth failure gives up instead of
        // waiting again.
        EXPECT_FALSE(log.contains("(attempt " + std::to_string(c.waits + 1) + "/5)"));
        EXPECT_TRUE(log.contains(c.last_line)) << log.text();
        EXPECT_EQ(row(id), c.status);
        // A deferred file produces no events at all, not even processing_started; events appear
        // only once the file could be taken.
        EXPECT_EQ(event_types().empty(), c.let_go_at_wait == 0);
        EXPECT_FALSE(registry_.is_claimed(core::SimulatorKind::iracing, id));
    }
}

TEST_F(RegisteredFileTest, EarlyExitsLeaveTheRowAsTheStepSays) {
    struct Case {
        const char* what;
        // Prepares the file; gives its path and row id (empty when unregistered).
        std::function<std::pair<fs::path, std::string>()> prepare;
        std::string log_line;
        std::string row_after;
    };
    // Lives outside the cases because a claim lasts only as long as its object. Made inside
    // prepare and kept there, it would be gone before process() ran.
    std::optional<files::FileClaim> held_elsewhere;
    const fs::path outside = dir_ / "elsewhere";
    fs::create_directories(outside);

    const Case cases[] = {
        {"unregistered",
         [&] { return std::pair{write_drive("loose.ibt", {.laps = 3}), std::string()}; },
         "File not registered, cannot process: " + (folder_ / "loose.ibt").string(), "no row"},
        {"claimed by another task",
         [&] {
             const fs::path path = write_drive("busy.ibt", {.laps = 3});
             const std::string id = register_file(path);
             // The test itself plays the other task by holding the claim. The row stays
             // "discovered", so only the registry can turn the attempt away.
             held_elsewhere = registry_.claim(core::SimulatorKind::iracing, id);
             return std::pair{path, id};
         },
         "busy.ibt is already being processed", "discovered||"},
        {"gone from disk",
         [&] {
             const fs::path path = write_drive("gone.ibt", {.laps = 3});
             const std::string id = register_file(path);
             // Removed after registration, which needs the file on disk. The row keeps its state
             // and gets no error.
             fs::remove(path);
             return std::pair{path, id};
         },
         "gone.ibt is not readable right now: ", "discovered||"},
        {"grown past the size limit",
         [&] {
             const fs::path path = write_drive("grown.ibt", {.laps = 3});
             const std::string id = register_file(path);
             // Registered at its small size and grown only now, so the limit must be checked again
             // during the attempt. One byte over is enough, and the message then shows 500 MB for
             // both the size and the limit.
             fs::resize_file(path, kMaxIbtFileBytes + 1);
             return std::pair{path, id};
         },
         "Skipping IBT file > 500MB: " + (folder_ / "grown.ibt").string(),
         "skipped_too_large||File too large: 500 MB (max 500 MB)"},
        {"link out of the folder",
         [&] {
             // The target is a complete recording outside the telemetry folder, and the copy
             // inside is deleted, so the link is the only way to it. Its location is then the only
             // reason to refuse it, not its content.
             const fs::path target = outside / "real.ibt";
             fs::copy_file(write_drive("real.ibt", {.laps = 3}), target);
             fs::remove(folder_ / "real.ibt");
             const fs::path link = folder_ / "link.ibt";
             fs::create_symlink(target, link);
             return std::pair{link, register_file(link)};
         },
         "Refusing " + (folder_ / "link.ibt").string() + ": it resolves outside its telemetry folder",
         "parse_error||The file resolves outside the telemetry folder and was not read"},
        {"already ready",
         [&] {
             const fs::path path = write_drive("done.ibt", {.laps = 3});
             const std::string id = register_file(path);
             // Released when the lambda returns, before process() needs the database.
             auto lock = state_->database.lock();
             EXPECT_TRUE(storage::record_ibt_file_status(*lock, id, std::nullopt, TelemetryFileStatus::ready,
                                                         std::nullopt, std::nullopt, clock_));
             return std::pair{path, id};
         },
         "done.ibt is no longer queued; not processing it", "ready||"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        events_.clear();
        waits_.clear();
        const auto [path, id] = c.prepare();
        // Capture starts after prepare(), so the expected line must come from the attempt and not
        // from setting up the case.
        test::LogCapture log;
        process(path);
        EXPECT_TRUE(log.contains(c.log_line)) << log.text();
        EXPECT_EQ(row(id), c.row_after);
        EXPECT_TRUE(events().empty());
        // None of these exits goes through the locked-file wait, including the missing file, which
        // is given up at the first look.
        EXPECT_TRUE(waits_.empty());
        // The attempt must neither leave a claim of its own nor drop a foreign one. The right side
        // is true only for the case where the test holds the claim on this id.
        EXPECT_EQ(registry_.is_claimed(core::SimulatorKind::iracing, id),
                  held_elsewhere && held_elsewhere->key() == id);
        held_elsewhere.reset();
    }
    // Checked once after the loop: no early exit, whether it changed the row or not, counts as a
    // processed file.
    EXPECT_EQ(state_->progress.lock()->files_processed, 0U);
}

TEST_F(RegisteredFileTest, FailedJobIsRecordedWithItsCodeAndReportedForTranslation) {
    struct Case {
        const char* what;
        std::function<fs::path()> write;
        std::string status;
        std::optional<std::string> code;
        std::optional<std::string> key;
        // Compared as an ordered list, so the names must stand in the order in which the JSON
        // object iterates.
        std::vector<std::string> param_keys;  // none: null parameters
        // An empty start matches any message. For those cases the wording is left open, but the
        // event, the row and last_error must still carry the same text.
        std::string message_start;
    };
    // The long drive uses short laps and a low rate to stay small: 12 s at 10 Hz is 120 samples a
    // lap, so 104 laps come to about 12,480 samples.
    const Case cases[] = {
        {"too many laps", [&] { return write_drive("many.ibt", {.laps = 104, .lap_seconds = 12.0, .hz = 10.0}); },
         "skipped_too_many_laps", "TOO_MANY_LAPS", "ibtFiles.tooManyLaps", {"laps", "limit"}, ""},
        {"laps too short", [&] { return write_drive("short.ibt", {.laps = 3, .lap_seconds = 4.0}); }, "parse_error",
         "LAPS_TOO_SHORT", "ibtFiles.errors.processFailed", {"minMs"}, ""},
        {"damaged header",
         [&] {
             // A tick rate of 0 does not stop registration, so the failure comes from the job
             // itself. It has no code or translation key, only the message.
             const fs::path path = folder_ / "broken.ibt";
             test::IbtWriter writer;
             writer.set_overrides({.tick_rate = 0});
             EXPECT_TRUE(writer.write_file(path, 0, {}));
             return path;
         },
         "parse_error", std::nullopt, std::nullopt, {}, "Failed to parse IBT file: tick_rate 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        events_.clear();
        const fs::path path = c.write();
        const std::string id = register_file(path);
        process(path);

        const auto failed = event_of("processing_failed");
        ASSERT_TRUE(failed);
        const std::string message = failed->at("error").get<std::string>();
        EXPECT_TRUE(message.starts_with(c.message_start)) << message;
        // The message is taken from the event and then expected in the row, which ties the two
        // together without repeating the full text in the table.
        EXPECT_EQ(row(id), c.status + "|" + c.code.value_or("") + "|" + message);
        EXPECT_EQ(state_->progress.lock()->last_error, message);
        // Without a code the field must be present and null; at() would throw if it were left out.
        EXPECT_EQ(failed->at("errorCode"), c.code ? core::Json(*c.code) : core::Json(nullptr));
        EXPECT_EQ(failed->at("i18nKey"), c.key ? core::Json(*c.key) : core::Json(nullptr));
        if (c.code) {
            ASSERT_TRUE(failed->at("i18nParams").is_object());
            std::vector<std::string> keys;
            for (const auto& [key, value] : failed->at("i18nParams").items()) keys.push_back(key);
            EXPECT_EQ(keys, c.param_keys);
        } else {
            EXPECT_TRUE(failed->at("i18nParams").is_null());
        }
        // The start is announced before the failure is known, so a listener sees started and then
        // failed, and no completion.
        EXPECT_EQ(event_types().front(), "processing_started");
        EXPECT_FALSE(event_of("processing_complete"));
    }
}

// ---- the outcome recorder ------------------------------------------------------------

class RecordOutcomeTest : public RegisteredFileTest {
protected:
    // Gives a row in "processing", the state record_file_outcome is meant to replace. The counter
    // makes each file name new (f1.ibt, f2.ibt), so rows in one test do not collide.
    std::string processing_row() {
        const std::string id = register_file(write_drive("f" + std::to_string(++files_) + ".ibt", {.laps = 3}));
        auto lock = state_->database.lock();
        EXPECT_TRUE(storage::claim_ibt_file(*lock, id, clock_));
        return id;
    }
    // Returns the status that was written, or nullopt when the row was left alone.
    std::optional<TelemetryFileStatus> record(const std::string& id, const files::ProcessingError& error) {
        auto lock = state_->database.lock();
        return record_file_outcome(*lock, id, error, registry_, clock_);
    }
    // A deferral puts the row back to "discovered", so it has to be claimed again before the next
    // failure can be recorded.
    void back_to_processing(const std::string& id) {
        auto lock = state_->database.lock();
        EXPECT_TRUE(storage::claim_ibt_file(*lock, id, clock_));
    }

    int files_ = 0;
};

TEST_F(RecordOutcomeTest, TransientFailuresGoBackToTheQueueUntilTheFifthInAnHour) {
    const std::string id = processing_row();
    const files::ProcessingError locked = files::DatabaseFailed{"database is locked"};
    // Failures 1 to 4 each raise the deferral count and requeue the row without code or message,
    // so a waiting file shows no error. The fifth in the same hour is final.
    for (int attempt = 1; attempt <= 4; ++attempt) {
        EXPECT_EQ(record(id, locked), TelemetryFileStatus::discovered) << attempt;
        EXPECT_EQ(row(id), "discovered||");
        back_to_processing(id);
    }
    EXPECT_EQ(record(id, locked), TelemetryFileStatus::parse_error);
    EXPECT_EQ(row(id), "parse_error||Database error: database is locked");
    // Giving up also forgets the deferrals, so the count does not outlive the final status.
    EXPECT_FALSE(registry_.deferral(core::SimulatorKind::iracing, id));

    // Four deferrals, then more than an hour of quiet: the count starts again.
    const std::string other = processing_row();
    for (int attempt = 1; attempt <= 4; ++attempt) {
        EXPECT_EQ(record(other, locked), TelemetryFileStatus::discovered);
        back_to_processing(other);
    }
    // One second past the hour. Without the reset the next failure would be the fifth and final;
    // instead it is requeued and the count reads 1, not 5.
    clock_.advance(3601s);
    EXPECT_EQ(record(other, locked), TelemetryFileStatus::discovered);
    EXPECT_EQ(registry_.deferral(core::SimulatorKind::iracing, other)->count, 1U);
}

TEST_F(RecordOutcomeTest, FinalOutcomesFollowTheErrorAndOnlyReplaceProcessing) {
    struct Case {
        files::ProcessingError error;
        std::optional<TelemetryFileStatus> status;
        // Compared as a prefix, since the wording after the code is left open for the lap errors.
        std::string row;
    };
    // The last two entries are both OpenFailed and differ only in errno: EACCES is final at once,
    // while EBUSY sends the row back to the queue on its first failure.
    const Case cases[] = {
        {telemetry::TooManyLaps{120, 100}, TelemetryFileStatus::skipped_too_many_laps,
         "skipped_too_many_laps|TOO_MANY_LAPS|"},
        {telemetry::NoValidLaps{}, TelemetryFileStatus::parse_error, "parse_error|NO_VALID_LAPS|"},
        {files::OpenFailed{telemetry::io_error_from_errno(EACCES)}, TelemetryFileStatus::parse_error,
         "parse_error||Failed to open file: Permission denied (os error 13)"},
        {files::OpenFailed{telemetry::io_error_from_errno(EBUSY)}, TelemetryFileStatus::discovered, "discovered||"},
    };
    for (const Case& c : cases) {
        const std::string id = processing_row();
        SCOPED_TRACE(error_message(c.error));
        EXPECT_EQ(record(id, c.error), c.status);
        EXPECT_TRUE(row(id).starts_with(c.row)) << row(id);
    }

    // A row that left "processing" meanwhile keeps its newer state.
    const std::string id = processing_row();
    {
        auto lock = state_->database.lock();
        // Simulates a row finished by someone else between the claim and the failure report. The
        // late NoValidLaps must not overwrite "ready", and the nullopt says that nothing was
        // written.
        ASSERT_TRUE(storage::record_ibt_file_status(*lock, id, std::nullopt, TelemetryFileStatus::ready,
                                                    std::nullopt, std::nullopt, clock_));
    }
    EXPECT_EQ(record(id, telemetry::NoValidLaps{}), std::nullopt);
    EXPECT_EQ(row(id), "ready||");
}

// ---- transient failures and locked files ------------------------------------------------

TEST(TransientFailure, LocksFullDisksBusyDatabasesAndChangedSourcesOnly) {
    using telemetry::io_error;
    using telemetry::io_error_from_errno;
    struct Case {
        files::ProcessingError error;
        bool transient;
    };
    // For OpenFailed the errno decides, or the text when there is none. Lock and full-disk phrases
    // match in any letter case, but the source-changed marker only in capitals. DatabaseFailed is
    // judged by its text. For the other kinds listed the text does not count: "database is locked"
    // inside MissingVariable stays final.
    const Case cases[] = {
        {files::OpenFailed{io_error_from_errno(EBUSY)}, true},
        {files::OpenFailed{io_error_from_errno(ETXTBSY)}, true},
        {files::OpenFailed{io_error_from_errno(EAGAIN)}, true},
        {files::OpenFailed{io_error_from_errno(ENOSPC)}, true},
        {files::OpenFailed{io_error_from_errno(ETIMEDOUT)}, true},
        {files::OpenFailed{io_error_from_errno(EINTR)}, true},
        {files::OpenFailed{io_error_from_errno(EACCES)}, false},
        {files::OpenFailed{io_error_from_errno(ENOENT)}, false},
        // Here 32 is a broken pipe, not the sharing violation that number means elsewhere.
        {files::OpenFailed{io_error_from_errno(EPIPE)}, false},
        {files::OpenFailed{io_error("The process cannot access the file: Sharing Violation")}, true},
        {files::OpenFailed{io_error("Disk is FULL")}, true},
        {files::OpenFailed{io_error("CHRONOLOGY_SOURCE_CHANGED")}, true},
        {files::OpenFailed{io_error("chronology_source_changed")}, false},
        {files::OpenFailed{io_error("CHRONOLOGY_SOURCE_INVALID")}, false},
        {files::DatabaseFailed{"Database Is Busy"}, true},
        {files::DatabaseFailed{"could not set lock on file"}, true},
        {files::DatabaseFailed{"UNIQUE constraint failed"}, false},
        {files::ParseFailed{"disk is full"}, false},
        {files::MissingVariable{"database is locked"}, false},
        {files::DerivedIntelligenceFailed{"database is locked"}, false},
        {telemetry::RequiredChannelMissing{"no space left"}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(files::is_transient_failure(c.error), c.transient) << error_message(c.error);
    }
}

TEST(LockedFile, OnlyHeldOrWouldBlockFilesAreWaitedFor) {
    using telemetry::io_error_from_errno;
    EXPECT_TRUE(is_locked_file_error(io_error_from_errno(EBUSY)));
    EXPECT_TRUE(is_locked_file_error(io_error_from_errno(EAGAIN)));
    // Permission denied never clears by itself here.
    EXPECT_FALSE(is_locked_file_error(io_error_from_errno(EACCES)));
    EXPECT_FALSE(is_locked_file_error(io_error_from_errno(ENOENT)));
    // This error has text but no lock errno, and the word "held" alone does not make it worth
    // waiting for.
    EXPECT_FALSE(is_locked_file_error(telemetry::io_error("held")));

    test::TempDir dir;
    core::async::Runtime runtime(core::async::Runtime::Options{1, 1});
    int waits = 0;
    // Counts the waits instead of sleeping. It refers to the local counter, which is fine because
    // get() below blocks until the coroutine is done.
    files::LockedFileWait count = [&waits](std::chrono::milliseconds) -> core::async::Task<void> {
        ++waits;
        co_return;
    };
    const auto missing =
        asio::co_spawn(runtime.executor(), retry_locked_file(dir / "absent.ibt", count), asio::use_future).get();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to open file: No such file or directory (os error 2)");
    // A missing file fails on the first probe: its error is returned straight away and the wait is
    // never called.
    EXPECT_EQ(waits, 0);

    const fs::path path = dir / "held.ibt";
    // The temporary stream closes at the end of this statement, so the child is the only writer
    // when the file is probed.
    std::ofstream(path) << "x";
    test::FileHolder child(path, O_WRONLY);
    ASSERT_TRUE(child.opened());
    // Calls the single probe without the retry loop, so the error seen here is the raw one: EBUSY
    // with its own message, 16 being its number on Linux.
    const auto held = probe_file_readable(path);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().code.value(), EBUSY);
    EXPECT_EQ(held.error().message, "held for writing by another process (os error 16)");
    // The next probe follows immediately, so let_go() must not return before the child has really
    // given up the file.
    child.let_go();
    EXPECT_TRUE(probe_file_readable(path));
}

}  // namespace
}  // namespace zv::ibt
