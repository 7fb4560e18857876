/*
 * Runs the LMU load and processing coroutines against generated session files and a freshly opened
 * local database. The fixture writes a file, registers and claims its row, blocks the test thread
 * until the coroutine has finished, and then the tests look at the rows, the lap notices, the log
 * and the bytes of the file itself. One fake clock serves the registry calls, the processing
 * context and the ages given to write-ahead logs, so its time moves when a test moves it. The
 * tests that process a file twice claim its row again before each further run.
 */
#include "lmu/processing_job.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "support/log_capture.hpp"
#include "core/hash.hpp"
#include "lmu/assembly_step.hpp"
#include "lmu_files.hpp"
#include "storage/recordings/file_registry.hpp"
#include "storage/open.hpp"
#include "files/file_events.hpp"
#include "files/file_timestamps.hpp"
#include "support/test_database.hpp"
#include "telemetry/chronology.hpp"

namespace zv::lmu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::describe;
using testing::TempFolder;
using testing::listing;
using testing::short_plan;

// Reads the file in binary mode, byte for byte. A file that cannot be opened gives an empty
// string, not an error, so two failed reads would compare equal.
std::string bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Splits microseconds into the whole seconds and the remainder that utimes expects: 1,500,000
// becomes {1, 500000}. The first pair is the access time, the second the modification time. The
// time must not lie before the epoch, or the remainder would be negative. A failed assertion
// leaves just this helper; the calling test goes on with the failure recorded.
void set_modified(const fs::path& path, core::WallTime when) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
    const timeval times[2] = {{micros / 1'000'000, micros % 1'000'000}, {micros / 1'000'000, micros % 1'000'000}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

class LmuProcessingJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The database gets a subfolder of the session folder, which has to exist before the
        // database is opened in it.
        fs::create_directories(game_ / "data");
        auto db = test::open_fresh_database(game_ / "data");
        ASSERT_TRUE(db) << db.error().text();
        // Reached only with an open database. The assertion above returns from SetUp otherwise,
        // and googletest then skips the test body, so the tests may dereference db_ without a
        // check.
        db_.emplace(std::move(*db));
    }

    // Hands over the fixture's own clock by address, so a later clock_.advance is seen by the next
    // run. The fixed UTC zone keeps the results independent of the machine's time zone.
    LmuProcessingContext context() { return {*db_, runtime_.blocking_executor(), &clock_, files::WallClockZone::utc()}; }

    template <class T>
    T await(core::async::Task<T> task) {
        // Starts the coroutine on the runtime and blocks here for its result; an exception thrown
        // inside it comes out of get(). Call it from the test thread: a runtime thread could end
        // up waiting for work that it has to do itself.
        return asio::co_spawn(runtime_.executor(), std::move(task), asio::use_future).get();
    }

    fs::path write(const std::string& name, const test::LmuFile& file) {
        return testing::write_or_fail(game_.path() / name, file);
    }

    // Registered and claimed, as the per-file processing hands a file over.
    std::string register_file(const fs::path& path) {
        // One lock covers registering and claiming and is released on return, before a test starts
        // a run on the same database.
        auto lock = db_->lock();
        auto row = storage::register_lmu_file(*lock, path.string(), path.filename().string(), 1,
                                              "2025-01-01T00:00:00Z", clock_);
        EXPECT_TRUE(row) << row.error().text();
        EXPECT_TRUE(storage::claim_lmu_file(*lock, row->id, clock_));
        return row->id;
    }

    // With the default null sender the run has nowhere to report its laps, which suits the tests
    // that look just at the result and the stored rows.
    std::expected<LmuProcessResult, LmuParseError> process(const fs::path& path,
                                                           files::LapNoticeSender* laps = nullptr) {
        return await(process_lmu_source_file(context(), path, laps));
    }
    // Runs the reading stage by itself. It needs no registered row, so the tests of file admission
    // call it on bare paths.
    std::expected<LmuParsedFile, LmuParseError> load(const fs::path& path) {
        return await(load_lmu_file(context(), path));
    }

    // Reads one value as text, which is why the queries cast their counts or join them to a
    // string. SQL NULL and a failed query both come back as an empty string, but the failed query
    // is also recorded as a test failure.
    std::string text(std::string_view sql) {
        auto lock = db_->lock();
        auto value = lock->query_value<std::optional<std::string>>(sql);
        EXPECT_TRUE(value) << value.error().text();
        return value ? value->value_or("") : "";
    }
    // The assertion ends just this helper, so after a failed statement the calling test still runs
    // on, already marked as failed.
    void execute(std::string_view sql) {
        auto lock = db_->lock();
        auto done = lock->execute(sql);
        ASSERT_TRUE(done) << done.error().text();
    }

    // The order of these members matters because they are destroyed in reverse: the database goes
    // first, then the runtime, then the clock, and last the folder in which the database was
    // opened.
    TempFolder game_;
    core::FakeClock clock_;
    // The second number is the size of the blocking pool, the one that stored_blobs varies.
    core::async::Runtime runtime_{core::async::Runtime::Options{2, 2}};
    std::optional<storage::LocalDatabase> db_;
};

TEST_F(LmuProcessingJobTest, StoresARegisteredFileWithoutWritingBesideIt) {
    // A name that is not UTF-8: the engine would refuse to open it by itself.
    const fs::path path = write("Test Ring \xff session.duckdb", test::make_lmu_session(short_plan(3)));
    const std::string id = register_file(path);
    // Both snapshots are taken after registration, so nothing but the processing run lies between
    // them and the comparisons further down.
    const std::string before = bytes_of(path);
    const auto names_before = listing(game_.path());

    // Nothing is received until the run is over, so the notices wait in the channel until the loop
    // near the end of the test drains it.
    auto [sender, receiver] = files::lap_notice_channel(runtime_.executor());
    const auto result = process(path, &sender);
    ASSERT_TRUE(result) << describe(result.error());

    EXPECT_EQ(result->track_name, "Test Ring");
    EXPECT_EQ(result->car_name, "Prototype 963");
    EXPECT_EQ(result->laps_processed, result->lap_details.size());
    // Fatal on purpose: with an empty list of laps the loops below would pass without having
    // checked anything.
    ASSERT_GE(result->laps_processed, 2U);
    // Status and session id are joined into one value. In SQL a NULL session id makes the whole
    // expression NULL, which text() turns into an empty string, so a row that is ready but has no
    // session fails here.
    EXPECT_EQ(text("SELECT status || '|' || session_id FROM lmu_files WHERE id = '" + id + "'"),
              "ready|" + result->session_id);
    EXPECT_EQ(text("SELECT sim || '|' || count(*) FROM sessions"), "lmu|1");
    // The inner query puts the rows in lap order before they are joined, so the result does not
    // depend on the order in which the laps were stored.
    EXPECT_EQ(text("SELECT group_concat(lap_number) FROM (SELECT lap_number FROM laps ORDER BY lap_number)"),
              "1,2,3");
    // Coverage is stored as the fraction the lap readers expect, not a percentage.
    for (const LapDetail& d : result->lap_details) {
        // The comparison is made inside the database and gives "1" when equal. The float is
        // widened to double first and printed with enough digits to read back the same value, for
        // instance 0.1F as 0.10000000149011612, so equality can be exact.
        EXPECT_EQ(text(fmt::format("SELECT CAST(track_coverage_pct = {} AS TEXT) FROM laps WHERE lap_number = {}",
                                   static_cast<double>(d.track_coverage), d.lap_number)),
                  "1");
        EXPECT_LE(d.track_coverage, 1.0F);
    }
    EXPECT_EQ(bytes_of(path), before);
    EXPECT_EQ(listing(game_.path()), names_before);

    // Has to come before the loop: receive gives an empty value once the channel is closed and
    // drained, while with an open channel the await after the last notice would not return.
    sender = files::LapNoticeSender(nullptr);  // closes the channel
    std::vector<files::LapNotice> notices;
    while (auto notice = await(receiver.receive())) notices.push_back(*notice);
    // Built from the returned lap details, so the comparison asks for one notice per processed
    // lap, with the same number, time and validity, and in the same order.
    std::vector<files::LapNotice> expected;
    for (const LapDetail& d : result->lap_details) {
        expected.push_back({static_cast<std::uint32_t>(d.lap_number), d.lap_time_ms, d.is_valid});
    }
    EXPECT_EQ(notices, expected);
}

// The laps' stored blobs and the digests sealed with them, in lap order, of
// `path` processed into a fresh database in `data` by a runtime whose blocking
// pool has `blocking_threads` threads. With one, the thread that prepares the
// laps is the pool's only one, so every lap is compressed on it in turn.
std::string stored_blobs(const fs::path& path, const fs::path& data, std::size_t blocking_threads,
                         const core::Clock& clock) {
    fs::create_directories(data);
    auto db = test::open_fresh_database(data);
    // Failures are returned as text because a fatal assertion cannot be used in a function that
    // returns a value. The caller's count of separators then fails and prints that text.
    if (!db) return "open failed: " + db.error().text();
    core::async::Runtime runtime{core::async::Runtime::Options{1, blocking_threads}};
    const LmuProcessingContext context{*db, runtime.blocking_executor(), &clock, files::WallClockZone::utc()};
    // Captures nothing and takes its arguments by value. A coroutine keeps its parameters in its
    // own frame, so context and path stay valid across both awaits.
    auto job = [](LmuProcessingContext context,
                  fs::path path) -> core::async::Task<std::expected<LmuProcessResult, LmuParseError>> {
        auto loaded = co_await load_lmu_file(context, path);
        if (!loaded) co_return std::unexpected(std::move(loaded.error()));
        // Loading and running are called directly here, so the file needs no registered row, while
        // process_lmu_source_file refuses a file without one.
        co_return co_await run_lmu_processing_job(context, std::move(*loaded), std::nullopt);
    };
    const auto result = asio::co_spawn(runtime.executor(), job(context, path), asio::use_future).get();
    if (!result) return "job failed: " + describe(result.error());
    auto lock = db->lock();
    // A lap becomes number:blob:digest:digest and laps are joined by semicolons, so six laps give
    // 5 semicolons and 18 colons. The join drops a lap without a snapshot, and a NULL part makes
    // its row NULL, which group_concat skips; either way the counts come out too low.
    auto rows = lock->query_value<std::optional<std::string>>(
        "SELECT group_concat(row, ';') FROM (SELECT l.lap_number || ':' || hex(l.telemetry_blob) || ':' || "
        "c.compressed_sha256 || ':' || c.decoded_sha256 AS row FROM laps l "
        "JOIN corner_snapshots c ON c.lap_id = l.id ORDER BY l.lap_number)");
    if (!rows) return "query failed: " + rows.error().text();
    // Without a single complete row group_concat gives NULL, which becomes an empty string here.
    return rows->value_or("");
}

TEST_F(LmuProcessingJobTest, LapsCompressedAtOnceStoreTheBytesOfLapsCompressedOneByOne) {
    const fs::path path = write("threads.duckdb", test::make_lmu_session(short_plan(6)));
    // The two runs share the source file and the clock but have their own database folders, so the
    // size of the blocking pool, 1 against 4, is what differs. Six laps are more than four threads
    // can take at once.
    const std::string alone = stored_blobs(path, game_.path() / "alone", 1, clock_);
    const std::string at_once = stored_blobs(path, game_.path() / "at_once", 4, clock_);
    // Every lap has its blob and digests: six rows, each with its gzip member.
    ASSERT_EQ(std::ranges::count(alone, ';'), 5) << alone.substr(0, 200);
    EXPECT_EQ(std::ranges::count(alone, ':'), 6 * 3);
    EXPECT_EQ(at_once, alone);
}

// The file is a well-formed session, so the absent row is the sole reason for the refusal. The
// count of sessions shows that the refused run stored nothing.
TEST_F(LmuProcessingJobTest, AnUnregisteredFileIsRefusedAfterItWasRead) {
    const fs::path path = write("unregistered.duckdb", test::make_lmu_session(short_plan(2)));
    const auto result = process(path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), LmuParseError(InvalidData{"LMU source file must be registered before processing"}));
    EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM sessions"), "0");
}

TEST_F(LmuProcessingJobTest, AdmissionRefusesMissingAndOversizedFiles) {
    const auto missing = load(game_.path() / "gone.duckdb");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(std::holds_alternative<FileNotFound>(missing.error())) << describe(missing.error());

    // Sparse files: only the size matters before anything is read.
    const fs::path over = game_.path() / "over.duckdb";
    std::ofstream(over).close();
    // One byte above the limit: 209,715,200 + 1 gives the 209,715,201 in the message. Growing an
    // empty file by resizing writes no data, so the test stays quick.
    fs::resize_file(over, kMaxLmuFileBytes + 1);
    EXPECT_EQ(load(over).error(),
              LmuParseError(InvalidData{"File too large: 209715201 bytes (max: 209715200 bytes)"}));

    const fs::path at_cap = game_.path() / "at_cap.duckdb";
    std::ofstream(at_cap).close();
    // A file of exactly the limit passes the size check. It holds nothing but zeros, so the engine
    // rejects it, and the DuckDb alternative of the error shows that reading got that far.
    fs::resize_file(at_cap, kMaxLmuFileBytes);
    const auto read = load(at_cap);
    ASSERT_FALSE(read);
    EXPECT_TRUE(std::holds_alternative<DuckDb>(read.error())) << describe(read.error());
}

TEST_F(LmuProcessingJobTest, AWriteAheadLogIsReadOnlyOnceItIsQuietAndChangesTheDigest) {
    auto file = test::make_lmu_session(short_plan(2));
    file.wal_sql.push_back("INSERT INTO metadata VALUES ('LogNote', 'x')");
    const fs::path path = write("logged.duckdb", file);
    // The suffix is appended to a copy, so path itself keeps its name. The += operator adds no
    // separator, whereas /= would make a folder of it.
    const fs::path wal = fs::path(path) += ".wal";
    ASSERT_TRUE(fs::exists(wal));

    // One second short of the quiet period. Together with the load at 300 s below, this pins the
    // limit: an age of 299 s is refused, an age of 300 s is accepted.
    set_modified(wal, clock_.wall_now() - 299s);
    const auto active = load(path);
    ASSERT_FALSE(active);
    EXPECT_EQ(active.error(), LmuParseError(WalActive{path.string() + " has a write-ahead log still being written"}));
    // A modification time ahead of the clock counts as still being written, too.
    set_modified(wal, clock_.wall_now() + 10s);
    EXPECT_TRUE(std::holds_alternative<WalActive>(load(path).error()));

    set_modified(wal, clock_.wall_now() - 300s);
    const auto names_before = listing(game_.path());
    const auto loaded = load(path);
    ASSERT_TRUE(loaded) << describe(loaded.error());
    // The digest with a log is taken over the hex digest of the main file followed by the raw
    // bytes of the log. Hashing the two files' bytes joined together would give another value.
    const std::string expected = core::sha256_hex(core::sha256_hex(bytes_of(path)) + bytes_of(wal));
    ASSERT_FALSE(loaded->lap_chronologies.empty());
    ASSERT_TRUE(loaded->lap_chronologies.front());
    EXPECT_EQ(loaded->lap_chronologies.front()->source_content_sha256, expected);
    EXPECT_EQ(listing(game_.path()), names_before);
}

// The kernel's account of this process's reads grows with every read of it:
// the second read on its digest thread never matches the copy, and that is
// the failure, not the engine's refusal of what it was given to open.
TEST_F(LmuProcessingJobTest, ASourceThatChangesBetweenItsTwoReadsIsRefusedBeforeTheEnginesVerdict) {
    // Procfs reports a size of zero for this path, so the size limit does not stop it and the two
    // reads take place.
    const auto read = load("/proc/self/io");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), LmuParseError(InvalidData{std::string(telemetry::kSourceInvalid)})) << describe(read.error());
}

TEST_F(LmuProcessingJobTest, AFileTheGameHoldsForWritingIsLockedForNow) {
    const fs::path path = write("recording.duckdb", test::make_lmu_session(short_plan(2)));
    testing::GameProcess game(path);
    // The load must not start before the other side has the file, or it could win the race and
    // succeed.
    ASSERT_TRUE(game.ready());
    // A quiet log, so that the open file itself is what stops the copy.
    const fs::path wal = fs::path(path) += ".wal";
    // One hour is well past the 300 s that a log has to be quiet. The generated session need not
    // have left a log, hence the check for its existence.
    if (fs::exists(wal)) set_modified(wal, clock_.wall_now() - 1h);
    const auto held = load(path);
    // Released before the assertions, so that a failing one does not return with the file still
    // held.
    game.release();
    ASSERT_FALSE(held);
    const auto* locked = std::get_if<FileLocked>(&held.error());
    ASSERT_NE(locked, nullptr) << describe(held.error());
    EXPECT_THAT(locked->text, ::testing::StartsWith(path.string() + ": "));
    EXPECT_TRUE(is_transient_file_error(locked->text));
}

// The markers stand inside longer messages and in differing case, so the match is on a part of the
// text. Ordinary engine errors, the code of a changed source and an empty text must not count as
// transient, or such failures would be retried.
TEST(LmuTransientFileError, MatchesBusyAndFullMarkersWithoutRegardToCase) {
    for (const char* text : {"The process cannot access the file: Being Used By Another Process",
                             "SQLITE_BUSY: database is locked", "write failed: No space left on device",
                             "IO Error: Could not set lock on file"}) {
        EXPECT_TRUE(is_transient_file_error(text)) << text;
    }
    for (const char* text : {"DuckDB error: Catalog Error: Table missing", "CHRONOLOGY_SOURCE_INVALID", ""}) {
        EXPECT_FALSE(is_transient_file_error(text)) << text;
    }
}

// Laps two apart, so that a lap taken by its place among the kept ones
// instead of its index in the file shows.
TEST_F(LmuProcessingJobTest, AssemblyTakesEachKeptLapWholeAndTiesTheSessionToAFileRowOnlyWhenThereIsOne) {
    const fs::path path = write("assembly.duckdb", test::make_lmu_session(short_plan(4)));
    const auto loaded = load(path);
    ASSERT_TRUE(loaded) << describe(loaded.error());
    const auto selected = select_lmu_laps(loaded->laps, loaded->track_length_m);
    ASSERT_TRUE(selected && selected->size() >= 3);
    // Picks the first and third selected laps. With a selection of 0, 1, 2, 3 this gives {0, 2},
    // so at k = 1 the file index is 2, and code that used k for both would deliver lap 2 in place
    // of lap 3.
    const std::vector<std::size_t> kept{(*selected)[0], (*selected)[2]};
    const LmuLapSplit& split = loaded->laps;

    for (const std::optional<std::string>& file_id : {std::optional<std::string>(), std::optional<std::string>("f1")}) {
        SCOPED_TRACE(file_id.value_or("no file row"));
        const std::optional<std::string> earlier = file_id ? std::optional<std::string>("s0") : std::nullopt;
        // A copy for each round, because the assembly consumes its input by move. The loaded
        // original stays whole, and split, which refers to it, remains usable for the comparisons.
        LmuParsedFile parsed = *loaded;
        // Has to run before the assembly below, which moves parsed away.
        LmuLapAnalysis analysis = analyse_lmu_laps(parsed.laps, kept, parsed.header.track_length_km);
        const LmuSessionAssembly assembled =
            assemble_lmu_session(std::move(parsed), kept, std::move(analysis), file_id, earlier);

        const telemetry::ProcessedSession& session = assembled.session;
        ASSERT_EQ(session.laps.size(), kept.size());
        ASSERT_EQ(assembled.lap_details.size(), kept.size());
        for (std::size_t k = 0; k < kept.size(); ++k) {
            const std::size_t i = kept[k];
            const telemetry::ProcessedLap& lap = session.laps[k];
            EXPECT_EQ(assembled.lap_details[k], split.details[i]);
            EXPECT_EQ(lap.lap_number, static_cast<std::uint32_t>(split.details[i].lap_number));
            EXPECT_EQ(lap.samples, split.samples[i]);
            EXPECT_EQ(lap.summary.pit_context, loaded->pit_contexts[i]);
            EXPECT_EQ(lap.facts.chronology, loaded->lap_chronologies[i]);
            EXPECT_EQ(lap.facts.official_lap_time_ms, split.official_ms[i]);
        }
        EXPECT_EQ(session.sim, "lmu");
        EXPECT_EQ(session.sample_rate_hz, kLmuSampleRateHz);
        EXPECT_EQ(session.source_file_id, file_id);
        EXPECT_EQ(session.previous_session_id, earlier);
        ASSERT_TRUE(session.setup_snapshot);
        EXPECT_EQ(session.setup_snapshot->channel, "duckdb");
        if (file_id) {
            EXPECT_EQ(session.setup_snapshot->source_run_id, "f1");
            // Fatal, because the lines after it dereference the reference to the file row.
            ASSERT_TRUE(session.file_ref);
            EXPECT_EQ(session.file_ref->kind, core::SimulatorKind::lmu);
            EXPECT_EQ(session.file_ref->file_id, "f1");
            EXPECT_EQ(session.file_ref->laps_stored, kept.size());
            EXPECT_EQ(session.file_ref->session_id, earlier);
        } else {
            // A file without a row keeps its setup under its session start.
            EXPECT_EQ(session.setup_snapshot->source_run_id,
                      "prepared:lmu:" + core::format_rfc3339_utc_millis(loaded->session_start));
            EXPECT_FALSE(session.file_ref);
        }
    }
}

TEST_F(LmuProcessingJobTest, ASecondRunFindsTheSessionAndKeepsOnlyUntimedLapsStoredBefore) {
    auto plan = short_plan(4);
    plan.laps[2].timed = false;
    const fs::path path = write("untimed.duckdb", test::make_lmu_session(plan));
    const std::string id = register_file(path);
    const auto first = process(path);
    ASSERT_TRUE(first) << describe(first.error());
    const std::vector<LapDetail> first_laps = first->lap_details;
    // Makes sure that the first run accepted the untimed lap; without one the rest of the test
    // would prove nothing.
    ASSERT_TRUE(std::any_of(first_laps.begin(), first_laps.end(), [](const LapDetail& d) { return !d.is_valid; }));

    // Unchanged: the same session, the same laps.
    ASSERT_TRUE(storage::claim_lmu_file(*db_->lock(), id, clock_));
    const auto again = process(path);
    ASSERT_TRUE(again) << describe(again.error());
    EXPECT_EQ(again->session_id, first->session_id);
    EXPECT_EQ(again->lap_details, first_laps);

    // The untimed lap no longer stored as it was: it is left out, the timed ones stay.
    execute("UPDATE laps SET lap_time_ms = lap_time_ms + 1 WHERE is_valid = 0");
    ASSERT_TRUE(storage::claim_lmu_file(*db_->lock(), id, clock_));
    const auto third = process(path);
    ASSERT_TRUE(third) << describe(third.error());
    EXPECT_EQ(third->session_id, first->session_id);
    for (const LapDetail& d : third->lap_details) EXPECT_TRUE(d.is_valid) << d.lap_number;
    // Exactly one lap is lost, the untimed one.
    EXPECT_EQ(third->lap_details.size() + 1, first_laps.size());
}

TEST_F(LmuProcessingJobTest, ASecondRunWithOnlyUnstoredUntimedLapsHasNoValidLaps) {
    auto plan = short_plan(3);
    for (auto& lap : plan.laps) lap.timed = false;
    const fs::path path = write("all_untimed.duckdb", test::make_lmu_session(plan));
    const std::string id = register_file(path);
    const auto first = process(path);
    ASSERT_TRUE(first) << describe(first.error());

    // Moves the stored laps to other numbers, lap 1 to 101 and so on, so that no untimed lap of
    // the file finds its row. As the plan has no timed laps either, nothing is left to keep.
    execute("UPDATE laps SET lap_number = lap_number + 100");
    ASSERT_TRUE(storage::claim_lmu_file(*db_->lock(), id, clock_));
    const auto again = process(path);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), LmuParseError(telemetry::NoValidLaps{}));
}

TEST_F(LmuProcessingJobTest, DerivedAnalysisFailureKeepsTheSessionAndUnchangedReportsStay) {
    const fs::path path = write("reports.duckdb", test::make_lmu_session(short_plan(4)));
    const std::string id = register_file(path);
    {
        test::LogCapture log("error");
        // The trigger makes the database itself abort inserts into the report table. The failure
        // thus strikes the derived step, and the trigger's message can be looked for in the log.
        execute("CREATE TRIGGER refuse_reports BEFORE INSERT ON engineer_reports BEGIN "
                "SELECT RAISE(ABORT, 'reports refused'); END");
        const auto result = process(path);
        ASSERT_TRUE(result) << describe(result.error());
        EXPECT_EQ(text("SELECT status FROM lmu_files"), "ready");
        EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM engineer_reports"), "0");
        EXPECT_NE(text("SELECT CAST(count(*) AS TEXT) FROM laps"), "0");
        EXPECT_TRUE(log.contains(
            "zarnel_divuved::lmu::processing: LMU derived intelligence not stored; the session is kept: "));
        EXPECT_TRUE(log.contains("reports refused"));
    }
    // Without this the next run would meet the same refusal and there would be no reports to
    // compare.
    execute("DROP TRIGGER refuse_reports");
    ASSERT_TRUE(storage::claim_lmu_file(*db_->lock(), id, clock_));
    ASSERT_TRUE(process(path));
    // The time of the last update is part of the text, so a report rewritten with the same wording
    // would still show up as a change.
    const std::string reports = text("SELECT group_concat(stint_number || '|' || updated_at || '|' || report_text, "
                                     "char(10)) FROM engineer_reports");
    ASSERT_NE(reports, "");
    EXPECT_THAT(reports, ::testing::HasSubstr("Stint 1: Laps "));

    // Moves the clock so that a rewritten report would carry a later time than the one remembered
    // above.
    clock_.advance(1h);
    ASSERT_TRUE(storage::claim_lmu_file(*db_->lock(), id, clock_));
    ASSERT_TRUE(process(path));
    EXPECT_EQ(text("SELECT group_concat(stint_number || '|' || updated_at || '|' || report_text, char(10)) "
                   "FROM engineer_reports"),
              reports);
}

}  // namespace
}  // namespace zv::lmu
