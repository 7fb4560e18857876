// Processing one registered LMU file on request, on generated sessions: the
// result and the event order of a success (every lap before the final event);
// each refusal with its text and the row left as it was; the game holding the
// file for the whole wait; a row that changes under the run; and the
// failures, deferred or final, with their texts.

#include "lmu/processing_run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "files/file_claims.hpp"
#include "file_processing_fixture.hpp"

namespace zv::lmu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Adds a shorthand to the shared fixture. Failures arrive here as finished text, not as an
// LmuParseError: a plain sentence, or JSON with a code when the caller gets a command error.
class LmuProcessingRunTest : public testing::LmuFileTest {
protected:
    std::expected<LmuProcessResult, std::string> process(const std::string& id) {
        // Passes the application, so events are emitted and can be checked. The end of the first
        // test passes a null one to show the run without them.
        return run(run_lmu_file_processing(id, state_->app, state_->services));
    }
};

TEST_F(LmuProcessingRunTest, SuccessReportsEveryLapBeforeTheFinalEvent) {
    const fs::path path = write_session(folder_ / "session.duckdb", 3);
    const std::string id = register_file(path);
    // Notes a deferral in advance, so the check further down proves that a successful run clears
    // it and not merely that none existed.
    registry_.note_deferral(core::SimulatorKind::lmu, id);

    const auto result = process(id);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->laps_processed, 3U);
    EXPECT_EQ(result->track_name, "Test Ring");
    EXPECT_THAT(row(id), StartsWith("ready||"));
    EXPECT_FALSE(registry_.deferral(core::SimulatorKind::lmu, id));
    // The claim and the activity count must both be given back, or the file would go on looking
    // busy after its run.
    EXPECT_FALSE(registry_.is_claimed(core::SimulatorKind::lmu, id));
    EXPECT_EQ(activity_->lock()->total, 0U);

    EXPECT_THAT(event_types(), ElementsAre("processing_started", "lap_detected", "lap_detected", "lap_detected",
                                           "processing_complete"));
    const auto all = events();
    // Starts at 1 because event 0 is processing_started, so event k belongs to the lap at index k
    // - 1.
    for (std::size_t k = 1; k <= 3; ++k) {
        EXPECT_EQ(all[k].at("lapNumber"), result->lap_details[k - 1].lap_number);
        EXPECT_EQ(all[k].at("lapTimeMs"), result->lap_details[k - 1].lap_time_ms);
        EXPECT_EQ(all[k].at("isValid"), true);
        EXPECT_EQ(all[k].at("filename"), "session.duckdb");
    }
    EXPECT_EQ(all.back().at("sessionId"), result->session_id);
    EXPECT_EQ(all.back().at("lapsProcessed"), 3);

    // Without an application the same run stores the file and emits nothing.
    const fs::path quiet = write_session(folder_ / "quiet.DUCKDB", 2);
    const std::string quiet_id = register_file(quiet);
    // Drops the events of the first run; otherwise the final check for an empty list would fail on
    // them.
    events_.clear();
    const auto silent = run(run_lmu_file_processing(quiet_id, nullptr, state_->services));
    ASSERT_TRUE(silent) << silent.error();
    EXPECT_THAT(row(quiet_id), StartsWith("ready||"));
    EXPECT_TRUE(events().empty());
}

TEST_F(LmuProcessingRunTest, RefusalsLeaveTheRowAsItWas) {
    const fs::path good = write_session(folder_ / "good.duckdb");
    struct Case {
        std::string name;
        // Prepares the case and gives the file id to process.
        std::function<std::string()> prepare;
        std::string error;
    };
    // Lives outside the cases because the first one fills it through its capture. The claim must
    // last through the run that it blocks, and the loop drops it before the next case.
    std::optional<files::FileClaim> held;
    const std::vector<Case> cases = {
        {"claimed elsewhere",
         [&] {
             const std::string id = register_file(good);
             held = registry_.claim(core::SimulatorKind::lmu, id);
             return id;
         },
         "File is already being processed"},
        {"no such row", [] { return std::string("no-such-id"); }, "LMU file not found in database"},
        {"write-ahead log, not a telemetry file",
         [&] {
             // The copy has the content of a good session, so its name alone causes the refusal.
             const fs::path wal = folder_ / "x.duckdb.wal";
             fs::copy_file(good, wal);
             return register_file(wal);
         },
         "Invalid file: must be a .duckdb file"},
        {"gone from disk",
         [&] {
             const fs::path gone = write_session(folder_ / "gone.duckdb");
             const std::string id = register_file(gone);
             // Removed after it was registered, so the row exists while its path no longer
             // resolves.
             fs::remove(gone);
             return id;
         },
         "Invalid file path: No such file or directory"},
        {"sibling folder with the folder's name as prefix",
         [&] { return register_file(write_session(dir_ / "Telemetry2" / "s.duckdb")); },
         "Access denied: file must be in the LMU telemetry directory"},
        {"no folder can be determined",
         [&] {
             configure_folder(std::nullopt);
             return register_file(good);
         },
         "Access denied: file must be in the LMU telemetry directory"},
        {"already processed",
         [&] {
             const std::string id = register_file(good);
             set_status(id, "ready");
             return id;
         },
         "LMU file is not queued for processing (it is ready)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes what the case before may have changed, the configured folder and the held claim,
        // before prepare sets up its own state.
        configure_folder(folder_.string());
        held.reset();
        const std::string id = c.prepare();
        // Read after prepare, which may itself change the row, so the comparison covers just the
        // run.
        const std::string before = row(id);
        const auto result = process(id);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(row(id), before);
        {
            auto lock = database().lock();
            // Several cases register the same good file, so the table is emptied to let the next
            // one start with a new row.
            ASSERT_TRUE(lock->execute("DELETE FROM lmu_files"));
        }
    }
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(activity_->lock()->total, 0U);
}

TEST_F(LmuProcessingRunTest, AFileInASubfolderIsAccepted) {
    // The counterpart of the Telemetry2 case above: a folder below the configured one is accepted,
    // while a sibling that merely begins with the same name is not.
    const std::string id = register_file(write_session(folder_ / "2024" / "nested.duckdb"));
    const auto result = process(id);
    ASSERT_TRUE(result) << result.error();
}

TEST_F(LmuProcessingRunTest, UnreadableSettingsAnswerWithTheDatabaseCommandError) {
    const std::string id = register_file(write_session(folder_ / "s.duckdb"));
    {
        auto lock = database().lock();
        // A NULL in this column makes the settings unreadable, so the run fails before it touches
        // the file's row, which is still discovered at the end.
        ASSERT_TRUE(lock->execute("UPDATE lmu_settings SET auto_sync_paused = NULL"));
    }
    const auto result = process(id);
    ASSERT_FALSE(result);
    const auto error = core::parse_strict(result.error());
    ASSERT_TRUE(error) << result.error();
    EXPECT_EQ(error->at("code"), "DATABASE_ERROR");
    EXPECT_EQ(row(id), "discovered||");
}

TEST_F(LmuProcessingRunTest, AFileTheGameKeepsIsGivenUpAfterFiveAttempts) {
    const fs::path path = write_session(folder_ / "held.duckdb");
    const std::string id = register_file(path);
    testing::GameProcess game(path);
    ASSERT_TRUE(game.ready());
    const auto result = process(id);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "LMU file " + path.string() + " is still locked after 5 attempts (10s). Sim may still be recording.");
    // Five attempts have four pauses between them, so four waits of 2,000 ms are recorded and none
    // follows the last attempt.
    EXPECT_EQ(waits_, std::vector<std::chrono::milliseconds>(4, 2000ms));
    EXPECT_EQ(row(id), "discovered||");
    EXPECT_TRUE(events().empty());
}

TEST_F(LmuProcessingRunTest, ARowDeletedDuringTheWaitIsNamedGone) {
    const fs::path path = write_session(folder_ / "deleted.duckdb");
    const std::string id = register_file(path);
    testing::GameProcess game(path);
    ASSERT_TRUE(game.ready());
    // Runs while the processing waits for its next attempt. It frees the file and deletes the row,
    // so the next attempt is no longer stopped by the lock and finds the row missing.
    on_wait_ = [&](std::size_t) {
        game.release();
        auto lock = database().lock();
        EXPECT_TRUE(lock->execute("DELETE FROM lmu_files WHERE id = ?1", id));
    };
    const auto result = process(id);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "LMU file is not queued for processing (it is gone)");
    EXPECT_TRUE(events().empty());
}

TEST_F(LmuProcessingRunTest, FailuresAreRecordedAndAnswered) {
    // Nothing may be stored: the parse error's command JSON.
    {
        const std::string id = register_file(write_session(folder_ / "pits.duckdb", 2, true));
        const auto result = process(id);
        ASSERT_FALSE(result);
        const auto error = core::parse_strict(result.error());
        ASSERT_TRUE(error) << result.error();
        EXPECT_EQ(error->at("code"), "NO_VALID_LAPS");
        EXPECT_EQ(error->at("i18nKey"), "ibtFiles.errors.processFailed");
        // Status, error code and message are joined by bars. The message is left open by matching
        // just the beginning.
        EXPECT_THAT(row(id), StartsWith("parse_error|NO_VALID_LAPS|"));
        const core::Json failed = last_event();
        EXPECT_EQ(failed.at("type"), "processing_failed");
        EXPECT_EQ(failed.at("errorCode"), "NO_VALID_LAPS");
        EXPECT_EQ(event_types().front(), "processing_started");
    }
    // The game still writes its write-ahead log: deferred, back in the queue.
    {
        auto file = test::make_lmu_session(test::timed_laps(2, 20.0));
        // A statement left in the write-ahead log makes the file look as if it were still being
        // recorded. The log is fresh, since nothing here sets its time back.
        file.wal_sql.push_back("CREATE TABLE \"Recording\"(value DOUBLE)");
        const fs::path path = testing::write_or_fail(folder_ / "recording.duckdb", file);
        const std::string id = register_file(path);
        // Clears the events of the first part, so that the exact list below covers this run alone.
        events_.clear();
        const auto result = process(id);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "recording.duckdb could not be read right now; it stays in the Queue");
        // A deferred file returns to discovered with no error recorded, unlike the parse error
        // above, so a later run can take it up again.
        EXPECT_EQ(row(id), "discovered||");
        EXPECT_THAT(event_types(), ElementsAre("processing_started", "processing_deferred"));
    }
}

}  // namespace
}  // namespace zv::lmu
