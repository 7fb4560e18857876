// The watcher's attempt at one registered LMU file on generated sessions: the
// events and watcher status of a success; every early exit leaving the row as
// the attempt found it or as the refusal says; a file the game still holds
// (through the engine's lock or any read-write open) given up after five
// probes, or taken when it frees at the third; the outcome recorded for each
// kind of failure with the deferral count and its hour; and the size rule of
// the registration.

#include "lmu/file_processing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "file_processing_fixture.hpp"
#include "support/child_process.hpp"
#include "files/file_claims.hpp"
#include "files/file_events.hpp"

namespace zv::lmu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using storage::TelemetryFileStatus;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class LmuFileAtPathTest : public testing::LmuFileTest {
protected:
    // Returns when the attempt is over, so the row, events and waits can be checked straight away.
    void process(const fs::path& path) { run(process_lmu_file_at_path(*state_, path)); }

    // The guard is a temporary that lives until the end of the return statement, so the value is
    // copied out while the lock is held.
    std::uint32_t files_processed() { return state_->progress.lock()->files_processed; }
    std::optional<std::string> last_error() { return state_->progress.lock()->last_error; }
};

TEST_F(LmuFileAtPathTest, SuccessStoresTheFileReportsItAndUpdatesTheWatcher) {
    for (const bool with_app : {true, false}) {
        SCOPED_TRACE(with_app ? "with application" : "without application");
        // Nothing puts the callback back, so the round with an application has to come first.
        if (!with_app) state_->app = nullptr;
        events_.clear();
        const fs::path path = write_session(folder_ / (with_app ? "one.duckdb" : "two.duckdb"), 3);
        const std::string id = register_file(path);
        // A deferral and an old error are planted here so that the checks below can see the
        // success clear them; otherwise they would pass on an untouched state.
        registry_.note_deferral(core::SimulatorKind::lmu, id);
        state_->progress.lock()->last_error = "earlier failure";
        // Both rounds share one watcher state, so the count is compared with its value before this
        // attempt, not with zero.
        const std::uint32_t before = files_processed();

        test::LogCapture log;
        process(path);

        // Status and empty error code are fixed; what follows the second bar is left open.
        EXPECT_THAT(row(id), ::testing::StartsWith("ready||"));
        EXPECT_EQ(files_processed(), before + 1);
        EXPECT_EQ(state_->progress.lock()->last_processed_file, path.string());
        EXPECT_EQ(last_error(), std::nullopt);
        EXPECT_FALSE(registry_.deferral(core::SimulatorKind::lmu, id));
        EXPECT_FALSE(registry_.is_claimed(core::SimulatorKind::lmu, id));
        EXPECT_TRUE(waits_.empty());
        // The job names the file once; the attempt around it does not repeat it.
        const std::string text = log.text();
        const std::string named = "Processing LMU file: " + path.string();
        const auto first = text.find(named);
        // Needed before the second search: with npos, first + 1 wraps round to 0 and that search
        // would also find nothing, hiding a missing line.
        EXPECT_NE(first, std::string::npos) << text;
        EXPECT_EQ(text.find(named, first + 1), std::string::npos) << text;
        EXPECT_TRUE(log.contains("Successfully processed LMU file: 3 laps from Prototype 963 at Test Ring"))
            << log.text();
        if (with_app) {
            ASSERT_THAT(event_types(), ElementsAre("processing_started", "processing_complete"));
            const core::Json done = last_event();
            EXPECT_EQ(done.at("fileId"), id);
            EXPECT_EQ(done.at("filename"), "one.duckdb");
            EXPECT_EQ(done.at("lapsProcessed"), 3);
            EXPECT_EQ(done.at("trackName"), "Test Ring");
            EXPECT_EQ(done.at("carName"), "Prototype 963");
            EXPECT_FALSE(done.at("sessionId").get<std::string>().empty());
            // Fatal, because the next lines index into the array.
            ASSERT_EQ(done.at("lapDetails").size(), 3U);
            EXPECT_EQ(done.at("lapDetails")[0].at("lapNumber"), 1);
            EXPECT_EQ(done.at("lapDetails")[0].at("isValid"), true);
            // Keys in byte order.
            std::vector<std::string> keys;
            for (const auto& item : done.items()) keys.push_back(item.key());
            EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
        } else {
            EXPECT_TRUE(events().empty());
        }
        // The activity count has to return to zero in both rounds, with or without anyone
        // listening to the events.
        EXPECT_EQ(activity_->lock()->total, 0U);
    }
}

TEST_F(LmuFileAtPathTest, EarlyExitsLeaveTheRowAsTheyFoundItAndEmitNothing) {
    // Not registered at all.
    {
        const fs::path path = write_session(folder_ / "unknown.duckdb");
        test::LogCapture log;
        process(path);
        EXPECT_TRUE(log.contains("LMU file not registered, cannot process: " + path.string()));
    }
    // Claimed by another task: returns at once, the other claim stands.
    {
        const fs::path path = write_session(folder_ / "claimed.duckdb");
        const std::string id = register_file(path);
        auto other = registry_.claim(core::SimulatorKind::lmu, id);
        ASSERT_TRUE(other);
        test::LogCapture log;
        process(path);
        EXPECT_TRUE(log.contains("claimed.duckdb is already being processed"));
        EXPECT_EQ(row(id), "discovered||");
        // The attempt never got the claim, so an exit path that released it anyway would show up
        // here.
        EXPECT_TRUE(registry_.is_claimed(core::SimulatorKind::lmu, id));
    }
    // Gone from disk since it was registered.
    {
        const fs::path path = write_session(folder_ / "vanished.duckdb");
        const std::string id = register_file(path);
        // The file is removed only after registration, since a missing file cannot be described
        // and so would get no row.
        fs::remove(path);
        test::LogCapture log;
        process(path);
        EXPECT_TRUE(log.contains("vanished.duckdb is not readable right now")) << log.text();
        EXPECT_EQ(row(id), "discovered||");
    }
    // No longer queued: a row the user skipped is not taken.
    {
        const fs::path path = write_session(folder_ / "skipped.duckdb");
        const std::string id = register_file(path);
        set_status(id, "skipped");
        test::LogCapture log;
        process(path);
        EXPECT_TRUE(log.contains("skipped.duckdb is no longer queued; not processing it"));
        EXPECT_EQ(row(id), "skipped||");
    }
    // These three checks cover all four blocks at once, as the blocks share one state and
    // recorder; a case that emits an event or counts a file belongs in another test.
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(files_processed(), 0U);
    EXPECT_EQ(last_error(), std::nullopt);
}

TEST_F(LmuFileAtPathTest, AFileGrownPastTheLimitIsMarkedAndNeverOpened) {
    const fs::path path = write_session(folder_ / "huge.duckdb");
    const std::string id = register_file(path);
    // The file is registered at its small size and grown afterwards, so the limit has to be
    // applied again by the attempt itself. Resizing extends the file without a test having to
    // write that much data.
    fs::resize_file(path, kMaxLmuFileBytes + 1);
    process(path);
    // One byte over the limit still reads as 200 MB in the text.
    EXPECT_EQ(row(id), "skipped_too_large||File too large: 200 MB");
    EXPECT_TRUE(events().empty());
}

TEST_F(LmuFileAtPathTest, ALinkOutOfTheFolderIsRefusedOnlyWhileDiscovered) {
    // The real session lies beside the telemetry folder, and only the link to it lies inside.
    const fs::path elsewhere = write_session(dir_ / "elsewhere" / "real.duckdb");
    for (const bool discovered : {true, false}) {
        SCOPED_TRACE(discovered ? "discovered" : "skipped");
        const fs::path link = folder_ / (discovered ? "link1.duckdb" : "link2.duckdb");
        fs::create_symlink(elsewhere, link);
        const std::string id = register_file(link);
        // The second round puts the row into a state the user chose. The refusal is logged in both
        // rounds, but the parse error may replace only "discovered".
        if (!discovered) set_status(id, "skipped");
        test::LogCapture log;
        process(link);
        EXPECT_TRUE(log.contains("Refusing " + link.string() + ": it resolves outside its telemetry folder"));
        EXPECT_EQ(row(id), discovered ? "parse_error||The file resolves outside the telemetry folder and was not read"
                                      : "skipped||");
    }
    EXPECT_TRUE(events().empty());
}

TEST_F(LmuFileAtPathTest, AFileTheGameHoldsIsGivenUpAfterFiveProbesAndLeftQueued) {
    // The game's own engine lock, and a bare read-write open by another process.
    for (const bool engine_lock : {true, false}) {
        SCOPED_TRACE(engine_lock ? "engine lock" : "read-write open");
        const fs::path path = write_session(folder_ / (engine_lock ? "held1.duckdb" : "held2.duckdb"));
        const std::string id = register_file(path);
        std::optional<testing::GameProcess> game;
        std::optional<test::FileHolder> holder;
        if (engine_lock) {
            game.emplace(path);
            // The attempt must not start before the other process holds the file, or the first
            // probe would find it free.
            ASSERT_TRUE(game->ready());
        } else {
            // A plain open takes no lock, so a probe that only tried the engine's lock would call
            // this file free.
            holder.emplace(path, O_RDWR);
            ASSERT_TRUE(holder->opened());
        }
        EXPECT_FALSE(lmu_file_opens_now(path));
        // The recorder keeps its entries from the previous round.
        waits_.clear();

        test::LogCapture log;
        process(path);

        // Five probes have four waits between them: 1, wait, 2, wait, 3, wait, 4, wait, 5. The
        // fifth failure gives up without another wait, which is why the last retry message says
        // 4/5.
        EXPECT_EQ(waits_, std::vector<std::chrono::milliseconds>(4, 2000ms));
        EXPECT_TRUE(log.contains("LMU file " + path.string() + " is locked (attempt 4/5), retrying in 2000ms..."));
        EXPECT_TRUE(log.contains(
            "LMU file " + path.string() +
            " is locked, deferring: LMU file is locked (sim may still be recording). It will be processed when the "
            "session ends. Tried 5 times."))
            << log.text();
        EXPECT_EQ(row(id), "discovered||");
        EXPECT_TRUE(events().empty());
        if (game) game->release();
        if (holder) holder->let_go();
        // The same file opens once it is let go, so the refusal came from the holder and not from
        // the file.
        EXPECT_TRUE(lmu_file_opens_now(path));
    }
}

TEST_F(LmuFileAtPathTest, TheProbeLeavesTheGamesFileAndLogUntouched) {
    auto file = test::make_lmu_session(test::timed_laps(2, 20.0));
    file.wal_sql.push_back("CREATE TABLE \"Recording\"(value DOUBLE)");
    file.wal_sql.push_back("INSERT INTO \"Recording\" VALUES (1), (2)");
    const fs::path path = testing::write_or_fail(folder_ / "live.duckdb", file);
    // Appending with += adds no separator, giving live.duckdb.wal on a copy of the path.
    const fs::path wal = fs::path(path) += ".wal";
    const auto bytes = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string file_before = bytes(path);
    const std::string wal_before = bytes(wal);
    // A file that cannot be opened reads as an empty string, so without this check a missing log
    // would equal itself below and prove nothing.
    ASSERT_FALSE(wal_before.empty());
    // A log beside the file does not make the probe fail; it is the processing that later sends
    // such a file back to the queue.
    EXPECT_TRUE(lmu_file_opens_now(path));
    // A read-write open would have folded the log into the file and removed it.
    EXPECT_EQ(bytes(path), file_before);
    EXPECT_EQ(bytes(wal), wal_before);
}

TEST_F(LmuFileAtPathTest, AFileThatFreesAtTheThirdProbeIsProcessed) {
    const fs::path path = write_session(folder_ / "frees.duckdb");
    const std::string id = register_file(path);
    testing::GameProcess game(path);
    ASSERT_TRUE(game.ready());
    on_wait_ = [&](std::size_t count) {
        // Probe 1 fails, wait 1 passes, probe 2 fails, wait 2 releases the file, probe 3 succeeds.
        // As the wait does not sleep, the file must be free by the time this callback returns.
        if (count == 2) game.release();
    };
    test::LogCapture log;
    process(path);
    EXPECT_EQ(waits_.size(), 2U);
    EXPECT_TRUE(log.contains("LMU file " + path.string() + " became accessible after 3 attempts")) << log.text();
    EXPECT_THAT(row(id), ::testing::StartsWith("ready||"));
    EXPECT_THAT(event_types(), ElementsAre("processing_started", "processing_complete"));
}

TEST_F(LmuFileAtPathTest, FailuresAreRecordedAndAnnounced) {
    // Every lap begins in the pits: nothing may be stored.
    {
        const fs::path path = write_session(folder_ / "pits.duckdb", 2, true);
        const std::string id = register_file(path);
        process(path);
        EXPECT_THAT(row(id), ::testing::StartsWith("parse_error|NO_VALID_LAPS|"));
        // The exact list holds because this is the first attempt of the test; the next block looks
        // only at the last event, since events pile up.
        ASSERT_THAT(event_types(), ElementsAre("processing_started", "processing_failed"));
        const core::Json failed = last_event();
        EXPECT_EQ(failed.at("errorCode"), "NO_VALID_LAPS");
        EXPECT_EQ(failed.at("i18nKey"), "ibtFiles.errors.processFailed");
        // An empty object here, whereas a failure without a translation key carries null.
        EXPECT_EQ(failed.at("i18nParams"), core::Json::object());
        // The watcher keeps the same text that the event announced.
        EXPECT_EQ(last_error(), failed.at("error").get<std::string>());
    }
    // The game still writes its write-ahead log: back to the queue.
    {
        auto plan = test::timed_laps(2, 20.0);
        auto file = test::make_lmu_session(plan);
        file.wal_sql.push_back("CREATE TABLE \"Recording\"(value DOUBLE)");
        const fs::path path = testing::write_or_fail(folder_ / "recording.duckdb", file);
        // If closing the database had folded the log into the file, this would be an ordinary
        // success, so the log's presence is checked first.
        ASSERT_TRUE(fs::exists(fs::path(path) += ".wal"));
        const std::string id = register_file(path);
        process(path);
        EXPECT_EQ(row(id), "discovered||");
        EXPECT_EQ(last_event().at("type"), "processing_deferred");
        // The file went back to the queue without using up one of its deferrals.
        EXPECT_FALSE(registry_.deferral(core::SimulatorKind::lmu, id));
    }
}

// ---- the outcome recorder -----------------------------------------------------------

class LmuOutcomeTest : public testing::LmuFileTest {
protected:
    // Gives a new row in the "processing" state, the one state in which the recorder changes a
    // row. The running number gives each call its own path and therefore its own row.
    std::string processing_row() {
        ++rows_;
        const std::string id = register_file(write_session(folder_ / ("outcome" + std::to_string(rows_) + ".duckdb")));
        set_status(id, "processing");
        return id;
    }
    // Returns the status the row was given, or nullopt if it had already left "processing".
    std::optional<TelemetryFileStatus> record(const std::string& id, const LmuParseError& error) {
        auto lock = database().lock();
        return record_lmu_file_outcome(*lock, id, error, registry_, clock_);
    }
    int rows_ = 0;
};

TEST_F(LmuOutcomeTest, FinalFailuresStoreTheirStatusCodeAndText) {
    struct Case {
        LmuParseError error;
        std::string row;
    };
    // The expected rows are prefixes: where a code is stored the text after it is left open, and
    // the invalid-data text is cut short.
    const Case cases[] = {
        {telemetry::TooManyLaps{101, 100}, "skipped_too_many_laps|TOO_MANY_LAPS|"},
        {telemetry::NoValidLaps{}, "parse_error|NO_VALID_LAPS|"},
        {DuckDb{"Catalog Error: table missing"}, "parse_error||DuckDB error: Catalog Error: table missing"},
        {InvalidData{"GPS Time sample 5 is missing"}, "parse_error||Invalid telemetry data: GPS Time sample 5"},
        {DerivedPersistence{"disk I/O error"}, "parse_error||"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(error_message(c.error));
        const std::string id = processing_row();
        // Planted so that the check after the outcome can show a final failure dropping the count.
        registry_.note_deferral(core::SimulatorKind::lmu, id);
        // An empty result also differs from "discovered", so it is the row check on the next line
        // that proves the failure was stored.
        EXPECT_NE(record(id, c.error), TelemetryFileStatus::discovered);
        EXPECT_THAT(row(id), ::testing::StartsWith(c.row));
        EXPECT_FALSE(registry_.deferral(core::SimulatorKind::lmu, id));
    }
    // A row that left "processing" meanwhile is not touched.
    const std::string id = processing_row();
    set_status(id, "skipped");
    EXPECT_EQ(record(id, telemetry::NoValidLaps{}), std::nullopt);
    EXPECT_EQ(row(id), "skipped||");
}

TEST_F(LmuOutcomeTest, TransientFailuresGoBackToTheQueueFourTimesAnHour) {
    const std::string id = processing_row();
    const LmuParseError locked = FileLocked{"copy failed"};
    for (int attempt = 1; attempt <= 4; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(record(id, locked), TelemetryFileStatus::discovered);
        EXPECT_EQ(row(id), "discovered||");
        // The recorder has just put the row back in the queue, and it would ignore the next
        // failure unless the row were in "processing" again.
        set_status(id, "processing");
    }
    // Failures 1 to 4 were deferred; the fifth within the hour is final and also clears the count,
    // so a later retry begins from nothing.
    EXPECT_EQ(record(id, locked), TelemetryFileStatus::parse_error);
    EXPECT_EQ(row(id), "parse_error||" + error_message(locked));
    EXPECT_FALSE(registry_.deferral(core::SimulatorKind::lmu, id));

    // After more than an hour the count starts again.
    set_status(id, "processing");
    for (int attempt = 1; attempt <= 4; ++attempt) {
        (void)record(id, locked);
        set_status(id, "processing");
        // Each failure comes 3,601 s after the one before, just over the hour, so each starts a
        // new count at 1. If they added up, the record after the loop would be the fifth and end
        // in a parse error.
        clock_.advance(3601s);
    }
    EXPECT_EQ(record(id, locked), TelemetryFileStatus::discovered);
    EXPECT_EQ(registry_.deferral(core::SimulatorKind::lmu, id)->count, 1U);
}

TEST_F(LmuOutcomeTest, AWriteAheadLogStillBeingWrittenNeverCounts) {
    const std::string id = processing_row();
    // Seven rounds go past the four deferrals that a locked file gets, so a counted failure would
    // have ended in a parse error.
    for (int attempt = 1; attempt <= 7; ++attempt) {
        EXPECT_EQ(record(id, WalActive{"fresh log"}), TelemetryFileStatus::discovered);
        set_status(id, "processing");
    }
    EXPECT_FALSE(registry_.deferral(core::SimulatorKind::lmu, id));
}

TEST(LmuTransientErrors, OnlyBusyFilesDatabasesAndDisksAreTransient) {
    struct Case {
        LmuParseError error;
        bool transient;
    };
    // The kind of error decides first and its text second. FileLocked and WalActive are transient
    // whatever they say. DuckDb, FileNotFound and InvalidData depend on the wording: "Database Is
    // LOCKED" matches in any case, but the chronology code only in capitals. DerivedPersistence
    // and RequiredChannelMissing stay final even with "database is locked" in their text.
    const Case cases[] = {
        {FileLocked{"anything"}, true},
        {WalActive{"anything"}, true},
        {DuckDb{"IO Error: Could not set lock on file"}, true},
        {DuckDb{"Database Is LOCKED"}, true},
        {DuckDb{"Catalog Error: no table"}, false},
        {FileNotFound{"No space left on device"}, true},
        {FileNotFound{"No such file or directory"}, false},
        {InvalidData{"CHRONOLOGY_SOURCE_INVALID"}, true},
        {InvalidData{"chronology_source_invalid"}, false},
        {InvalidData{"disk is full"}, true},
        {DerivedPersistence{"database is locked"}, false},
        {telemetry::NoValidLaps{}, false},
        {telemetry::RequiredChannelMissing{"database is locked"}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_transient_lmu_error(c.error), c.transient) << testing::describe(c.error);
    }
}

// ---- registration, description and event details ------------------------------------

TEST_F(LmuFileAtPathTest, RegistrationMarksOnlyFilesAboveTwoHundredMebibytes) {
    const fs::path path = write_session(folder_ / "sized.duckdb");
    auto description = describe_lmu_file(path, clock_);
    ASSERT_TRUE(description);
    EXPECT_EQ(description->file_name, "sized.duckdb");
    EXPECT_EQ(description->file_size_bytes, fs::file_size(path));
    // 1970-01-01 is 116,444,736,000,000,000 ticks after 1601-01-01.
    EXPECT_GT(description->modified_ticks, 116'444'736'000'000'000ULL);
    // Twenty-five characters is the length of YYYY-MM-DDThh:mm:ss+00:00, a time to the second with
    // its offset.
    EXPECT_EQ(description->file_modified_at.size(), 25U) << description->file_modified_at;

    for (const std::uint64_t size : {kMaxLmuFileBytes, kMaxLmuFileBytes + 1}) {
        // Each size gets its own path, so that both registrations insert a new row. No file exists
        // under these names: registration works from the description alone.
        description->file_path = path.string() + std::to_string(size);
        description->file_size_bytes = size;
        storage::Result<storage::FileRegistration> registered;
        {
            // The inner block releases the lock before row() takes it again.
            auto lock = database().lock();
            registered = register_found_lmu_file(*lock, *description, clock_);
        }
        ASSERT_TRUE(registered);
        EXPECT_TRUE(registered->inserted);
        // The returned registration says "discovered" for both sizes, even though the larger
        // file's row is already marked as too large; the row in the database is the one to trust.
        EXPECT_EQ(registered->status, "discovered");
        EXPECT_EQ(row(registered->id), size == kMaxLmuFileBytes ? "discovered||"
                                                                : "skipped_too_large||File too large: 200 MB");
    }
    // A missing file yields no description, so it can never reach registration.
    EXPECT_FALSE(describe_lmu_file(folder_ / "missing.duckdb", clock_));
}

TEST(LmuFileEvents, DetailsOfFailuresAndTheEventName) {
    const core::Json too_many = lmu_processing_failed_detail(telemetry::TooManyLaps{101, 100});
    EXPECT_EQ(too_many.at("errorCode"), "TOO_MANY_LAPS");
    EXPECT_EQ(too_many.at("i18nKey"), "ibtFiles.tooManyLaps");
    EXPECT_EQ(too_many.at("i18nParams").at("limit"), 100);
    const core::Json other = lmu_processing_failed_detail(DuckDb{"boom"});
    EXPECT_EQ(other.at("error"), "DuckDB error: boom");
    // A failure without a code still carries all the keys, set to null, so a reader finds the same
    // fields each time.
    EXPECT_TRUE(other.at("errorCode").is_null());
    EXPECT_TRUE(other.at("i18nKey").is_null());
    EXPECT_TRUE(other.at("i18nParams").is_null());

    std::vector<std::pair<std::string, core::Json>> seen;
    const files::EventEmitter app = [&](std::string_view event, const core::Json& payload) {
        seen.emplace_back(std::string(event), payload);
    };
    // The extra detail is an array and not an object, so it has no keys to merge and leaves no
    // trace in the payload below.
    emit_lmu_file_activity(app, "processing_deferred", "id-1", "a.duckdb", core::Json::array({1}));
    // An empty emitter is accepted and does nothing, which is why only one event is seen.
    emit_lmu_file_activity(nullptr, "processing_deferred", "id-1", "a.duckdb");
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].first, "lmu:file-activity");
    EXPECT_EQ(core::write_json(seen[0].second),
              R"({"fileId":"id-1","filename":"a.duckdb","type":"processing_deferred"})");
}

}  // namespace
}  // namespace zv::lmu
