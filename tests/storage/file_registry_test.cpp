// The telemetry file registry: registration, claims, outcomes, recovery,
// pruning and the rows with their upload state.

#include "storage/recordings/file_registry.hpp"

#include "core/uuid.hpp"
#include "seeded_database.hpp"

#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

namespace zv::storage {
namespace {

using ::testing::HasSubstr;
using testing::Cells;
using test::LogCapture;
using testing::SeededDatabase;
using testing::TempDir;

// Drives a file's row through its life in the registry: registration inserts it as discovered, a
// claim moves it to processing, an outcome makes it ready, failed or skipped, and a requeue or
// recovery brings it back to discovered. The tests call the storage functions with a fake clock
// and read the tables back with SQL, often as one joined string, so a status and its side effects
// are checked together. Claims and outcomes depend on the row's current status, so the order of
// calls within a test matters. The upload state follows from linked sessions and laps.
constexpr std::string_view kRegistryNow = "2025-01-01T00:00:00+00:00";  // the fake clock's start

class FileRegistryTest : public ::testing::Test {
protected:
    // A file row of `table` in `status`; the remaining NOT NULL columns filled.
    void file(std::string_view table, std::string_view id, std::string_view status, const Cells& more = {}) {
        // Unless more overrides them, a row has the path "/t/" plus its id, size 100 and the
        // modification time 2025-01-01T00:00:00+00:00; later expectations rely on these values.
        s.file(table, id, status, more);
    }
    // Reads a single text. In SQL || gives NULL as soon as one part is NULL, so the queries below
    // wrap nullable columns in COALESCE.
    std::string text(std::string_view sql) { return s.value<std::string>(sql); }

    SeededDatabase s;
};

TEST_F(FileRegistryTest, RegistrationInsertsOnceAndRefreshesOnlyWhatChanged) {
    auto first = register_ibt_file(s.db(), "/t/a.ibt", "a.ibt", 100, "2025-01-01T08:00:00+00:00", 12, s.clock);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_TRUE(first->inserted);
    EXPECT_FALSE(first->updated);
    EXPECT_EQ(first->status, "discovered");
    ASSERT_TRUE(core::parse_uuid(first->id));
    EXPECT_EQ(first->id, core::parse_uuid(first->id)->to_string());  // lower case
    // In the 8-4-4-4-12 form the version digit has index 8 + 1 + 4 + 1 = 14, so this asks for a
    // version 4 UUID.
    EXPECT_EQ(first->id[14], '4');
    EXPECT_EQ(text("SELECT discovered_at || created_at || updated_at FROM ibt_files"),
              std::string(kRegistryNow) + std::string(kRegistryNow) + std::string(kRegistryNow));

    // Moves the clock so that a write by the rescan would show in updated_at.
    s.clock.advance(std::chrono::seconds(5));
    auto same = register_ibt_file(s.db(), "/t/a.ibt", "a.ibt", 100, "2025-01-01T08:00:00+00:00", std::nullopt, s.clock);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, (FileRegistration{first->id, "discovered", "2025-01-01T08:00:00+00:00", false, false}));
    EXPECT_EQ(text("SELECT updated_at FROM ibt_files"), kRegistryNow);  // an unchanged rescan writes nothing
    EXPECT_EQ(s.value<std::int64_t>("SELECT estimated_laps FROM ibt_files"), 12);  // kept without an estimate

    // The estimate alone is new, 15 instead of 12, and that is enough for an update stamped with
    // the moved clock.
    auto grown = register_ibt_file(s.db(), "/t/a.ibt", "a.ibt", 100, "2025-01-01T08:00:00+00:00", 15, s.clock);
    ASSERT_TRUE(grown);
    EXPECT_TRUE(grown->updated);
    EXPECT_EQ(s.value<std::int64_t>("SELECT estimated_laps FROM ibt_files"), 15);
    EXPECT_EQ(text("SELECT updated_at FROM ibt_files"), "2025-01-01T00:00:05+00:00");

    // Once ready, the row ignores a rescan: size, time and estimate all differ in the next call,
    // yet the stored size stays 100.
    ASSERT_TRUE(s.db().execute("UPDATE ibt_files SET status = 'ready'"));
    auto ready = register_ibt_file(s.db(), "/t/a.ibt", "a.ibt", 999, "2025-02-01T08:00:00+00:00", 20, s.clock);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, "ready");
    EXPECT_FALSE(ready->updated);
    EXPECT_EQ(s.value<std::int64_t>("SELECT file_size_bytes FROM ibt_files"), 100);
}

// A file already on disk before the pipeline was installed keeps its older
// time. installed_at written by the migration is datetime('now') text, whose
// bytes sort before every RFC 3339 text of the same day ("2025-06-01 1..." <
// "2025-06-01T0..."), so the times are compared, not the texts.
TEST_F(FileRegistryTest, TheKeptModificationTimeComparesTimesWithTheInstallation) {
    struct Case {
        const char* name;
        std::optional<std::string> installed_at;
        std::string stored;
        std::string expected;
    };
    // The later time that the rescan reports. It replaces the stored one unless that lies before
    // the installation.
    const std::string given = "2025-06-02T10:00:00+00:00";
    // In the third case 12:00+02:00 is 10:00 UTC, so the stored 11:00 is later and gives way,
    // although as text it sorts first. In the second, text order would err the other way: a space
    // sorts below T, so the stored 09:00 would seem later than the installation at 12:00.
    const std::vector<Case> cases = {
        {"stored before installation", "2025-06-01T12:00:00+00:00", "2025-06-01T09:00:00+00:00",
         "2025-06-01T09:00:00+00:00"},
        {"installation in datetime('now') form", "2025-06-01 12:00:00", "2025-06-01T09:00:00+00:00",
         "2025-06-01T09:00:00+00:00"},
        {"installation with another offset", "2025-06-01T12:00:00+02:00", "2025-06-01T11:00:00+00:00", given},
        {"stored after installation", "2025-06-01T08:00:00+00:00", "2025-06-01T09:00:00+00:00", given},
        {"no installation time", std::nullopt, "2025-06-01T09:00:00+00:00", given},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The paths repeat in each case, so a row left over would turn the first registration into
        // a rescan.
        s.exec("DELETE FROM ibt_files; DELETE FROM ibt_settings; DELETE FROM lmu_files; DELETE FROM lmu_settings");
        for (const char* settings : {"ibt_settings", "lmu_settings"}) {
            s.insert(settings, {{"id", std::int64_t{1}},
                                {"installed_at", c.installed_at ? testing::Cell(*c.installed_at) : testing::Cell(nullptr)},
                                {"created_at", "x"},
                                {"updated_at", "x"}});
        }
        ASSERT_TRUE(register_ibt_file(s.db(), "/t/a.ibt", "a.ibt", 1, c.stored, std::nullopt, s.clock));
        ASSERT_TRUE(register_lmu_file(s.db(), "/t/a.duckdb", "a.duckdb", 1, c.stored, s.clock));
        auto ibt = register_ibt_file(s.db(), "/t/a.ibt", "a.ibt", 1, given, std::nullopt, s.clock);
        auto lmu = register_lmu_file(s.db(), "/t/a.duckdb", "a.duckdb", 1, given, s.clock);
        ASSERT_TRUE(ibt && lmu);
        EXPECT_EQ(ibt->file_modified_at, c.expected);
        EXPECT_EQ(lmu->file_modified_at, c.expected);
        // Size and name are the same in both calls, so a kept time leaves nothing to write and
        // updated must be false.
        EXPECT_EQ(ibt->updated, c.expected == given);
        EXPECT_EQ(text("SELECT file_modified_at FROM ibt_files"), c.expected);
        EXPECT_EQ(text("SELECT file_modified_at FROM lmu_files"), c.expected);
    }
}

TEST_F(FileRegistryTest, ClaimsTakeDiscoveredAndProcessingRowsOnly) {
    // Carries an earlier failure, to show that a claim clears both the message and the code.
    file("ibt_files", "d", "discovered", {{"error_message", "old"}, {"error_code", "X"}});
    file("ibt_files", "p", "processing");
    file("ibt_files", "r", "ready");
    file("lmu_files", "l", "discovered");
    EXPECT_EQ(claim_ibt_file(s.db(), "d", s.clock), true);
    // A row already in processing can be claimed again, so a successful claim does not prove that
    // nobody else holds the file.
    EXPECT_EQ(claim_ibt_file(s.db(), "p", s.clock), true);
    EXPECT_EQ(claim_ibt_file(s.db(), "r", s.clock), false);
    // An id without a row is an ordinary false, not an error.
    EXPECT_EQ(claim_ibt_file(s.db(), "missing", s.clock), false);
    EXPECT_EQ(claim_lmu_file(s.db(), "l", s.clock), true);
    EXPECT_EQ(text("SELECT status || '|' || COALESCE(error_message, '-') || COALESCE(error_code, '-') || updated_at "
                   "FROM ibt_files WHERE id = 'd'"),
              "processing|--" + std::string(kRegistryNow));
    EXPECT_EQ(text("SELECT status FROM ibt_files WHERE id = 'r'"), "ready");
}

TEST_F(FileRegistryTest, OutcomesFollowTheExpectedStatusAndTheLapTooLargeRule) {
    file("ibt_files", "plain", "processing");
    // A session_id marks a file that already gave a session, which changes how a lap that is too
    // large is recorded.
    file("ibt_files", "with_session", "processing", {{"session_id", "s1"}});
    file("ibt_files", "done", "processing");

    // The third argument is the status the row must have for the write to happen; nullopt, as in
    // the next call, skips that check. No message is given here, so the code itself becomes the
    // text, and the lap contract follows in brackets.
    ASSERT_EQ(record_ibt_file_status(s.db(), "plain", TelemetryFileStatus::processing,
                                     TelemetryFileStatus::parse_error, std::nullopt, "LAP_TOO_LARGE", s.clock),
              true);
    // The stored status differs from the one passed: because of the session, parse_error turns
    // into ready. processed_at stays NULL, unlike for the row "done", where ready is the requested
    // outcome.
    ASSERT_EQ(record_ibt_file_status(s.db(), "with_session", std::nullopt, TelemetryFileStatus::parse_error,
                                     "Lap 3 is too large", "LAP_TOO_LARGE", s.clock),
              true);
    EXPECT_EQ(text("SELECT status || '|' || error_message FROM ibt_files WHERE id = 'plain'"),
              "parse_error|LAP_TOO_LARGE [lap contract 8388608/20971520/100000 analysis 7]");
    // A file that already gave a session stays usable and still shows the error.
    EXPECT_EQ(text("SELECT status || '|' || error_message || '|' || COALESCE(processed_at, 'none') FROM ibt_files "
                   "WHERE id = 'with_session'"),
              "ready|Lap 3 is too large [lap contract 8388608/20971520/100000 analysis 7]|none");

    // The row is no longer in the expected status: nothing changes.
    EXPECT_EQ(record_ibt_file_status(s.db(), "plain", TelemetryFileStatus::processing, TelemetryFileStatus::ready,
                                     std::nullopt, std::nullopt, s.clock),
              false);
    EXPECT_EQ(text("SELECT status FROM ibt_files WHERE id = 'plain'"), "parse_error");

    // A requested ready stamps processed_at. The code NOTE is stored as given and the message
    // stays NULL, since the fallback text belongs to LAP_TOO_LARGE.
    ASSERT_EQ(record_ibt_file_status(s.db(), "done", TelemetryFileStatus::processing, TelemetryFileStatus::ready,
                                     std::nullopt, "NOTE", s.clock),
              true);
    EXPECT_EQ(text("SELECT status || '|' || processed_at || '|' || error_code || '|' || "
                   "COALESCE(error_message, 'null') FROM ibt_files WHERE id = 'done'"),
              "ready|" + std::string(kRegistryNow) + "|NOTE|null");
}

TEST_F(FileRegistryTest, LeMansOutcomesAlwaysCheckTheirOriginAndNeverStampProcessing) {
    file("lmu_files", "a", "processing");
    file("lmu_files", "b", "discovered");
    // The flag tells the origin: true expects a row in processing, false one in discovered. Row a
    // is in processing, so this call changes nothing and the next one still finds it there.
    EXPECT_EQ(record_lmu_file_status(s.db(), "a", false, TelemetryFileStatus::skipped, std::nullopt, std::nullopt,
                                     s.clock),
              false);
    EXPECT_EQ(record_lmu_file_status(s.db(), "a", true, TelemetryFileStatus::ready, std::nullopt, std::nullopt,
                                     s.clock),
              true);
    EXPECT_EQ(record_lmu_file_status(s.db(), "b", false, TelemetryFileStatus::skipped_too_large, "big", "TOO_BIG",
                                     s.clock),
              true);
    // The ordered subquery fixes the sequence that group_concat sees. Both rows show "-" for
    // processed_at, the ready one included, unlike in ibt_files.
    EXPECT_EQ(text("SELECT group_concat(status || ':' || COALESCE(processed_at, '-'), ',') FROM "
                   "(SELECT * FROM lmu_files ORDER BY id)"),
              "ready:-,skipped_too_large:-");
}

TEST_F(FileRegistryTest, RequeueReturnsFailuresExceptLapsTooLarge) {
    file("lmu_files", "too_large", "parse_error", {{"error_code", "LAP_TOO_LARGE"}});
    // A NULL code needs its own care: in SQL, error_code <> 'LAP_TOO_LARGE' is NULL for this row,
    // not true, so a plain comparison would never requeue it.
    file("lmu_files", "no_code", "parse_error", {{"error_message", "bad"}});
    file("lmu_files", "other", "parse_error", {{"error_code", "NO_VALID_LAPS"}});
    file("lmu_files", "ready", "ready");
    EXPECT_EQ(requeue_failed_lmu_file(s.db(), "too_large", s.clock), false);
    EXPECT_EQ(requeue_failed_lmu_file(s.db(), "no_code", s.clock), true);
    EXPECT_EQ(requeue_failed_lmu_file(s.db(), "other", s.clock), true);
    EXPECT_EQ(requeue_failed_lmu_file(s.db(), "ready", s.clock), false);
    // no_code held the message "bad" before, so its "-" shows that a requeue clears the message.
    EXPECT_EQ(text("SELECT group_concat(id || ':' || status || ':' || COALESCE(error_message, '-'), ',') FROM "
                   "(SELECT * FROM lmu_files ORDER BY id)"),
              "no_code:discovered:-,other:discovered:-,ready:ready:-,too_large:parse_error:-");
}

// Rows of both kinds left in "processing" before the cutoff by a task that is
// gone come back; fresh and in-flight rows stay. updated_at in datetime('now')
// form is compared as a time: "2025-01-01 09:59:00" sorts after the cutoff
// text below although it lies before it.
TEST_F(FileRegistryTest, RecoveryReturnsStrandedRowsOfBothKindsOnce) {
    const std::string cutoff = "2025-01-01T09:00:00+00:00";
    file("ibt_files", "old", "processing", {{"updated_at", "2025-01-01T08:00:00+00:00"}});
    file("ibt_files", "fresh", "processing", {{"updated_at", "2025-01-01T09:30:00+00:00"}});
    // A space sorts below T, so compared as text this row would seem older than the cutoff and be
    // recovered. As a time, 09:59 is after 09:00 and the row stays.
    file("ibt_files", "fresh_sqlite_form", "processing", {{"updated_at", "2025-01-01 09:59:00"}});
    file("ibt_files", "old_sqlite_form", "processing", {{"updated_at", "2025-01-01 08:59:00"}});
    file("ibt_files", "busy", "processing", {{"updated_at", "2025-01-01T08:00:00+00:00"}});
    file("ibt_files", "ready", "ready", {{"updated_at", "2025-01-01T08:00:00+00:00"}});
    file("lmu_files", "old_lmu", "processing", {{"updated_at", "2025-01-01T08:00:00Z"}});
    FilesInFlight in_flight;
    // By its time this row is due for recovery; only its entry in the set keeps it in processing.
    ASSERT_TRUE(in_flight.join(core::SimulatorKind::iracing, "busy"));
    ASSERT_TRUE(in_flight.join(core::SimulatorKind::lmu, "busy"));  // same id, other kind: no effect on the iRacing row

    // The capture starts before the call whose log line it has to catch.
    LogCapture log;
    auto recovered = recover_stranded_processing_files(s.db(), cutoff, in_flight, s.clock);
    ASSERT_TRUE(recovered) << recovered.error().text();
    // old, old_sqlite_form and old_lmu: one count covers both tables.
    EXPECT_EQ(*recovered, 3u);
    EXPECT_EQ(text("SELECT group_concat(id, ',') FROM (SELECT id FROM ibt_files WHERE status = 'discovered' "
                   "UNION ALL SELECT id FROM lmu_files WHERE status = 'discovered' ORDER BY id)"),
              "old,old_lmu,old_sqlite_form");
    EXPECT_EQ(text("SELECT updated_at FROM ibt_files WHERE id = 'old'"), kRegistryNow);
    const std::string lines = log.text();
    EXPECT_THAT(lines, HasSubstr("Recovered 3 file(s) left in processing by a task that is gone"));
    // The second search starts just after the first hit, so it proves that one line reports both
    // kinds together.
    EXPECT_EQ(lines.find("Recovered", lines.find("Recovered") + 1), std::string::npos);

    // The recovered rows are discovered now, so the same cutoff finds nothing more.
    auto again = recover_stranded_processing_files(s.db(), cutoff, in_flight, s.clock);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
}

TEST_F(FileRegistryTest, PruningDeletesOnlyDiscoveredRowsAndTheirLinksInOneTransaction) {
    s.session("s1");
    for (const char* id : {"a", "b", "c"}) {
        // b is in processing, so the list passed below contains a row that must survive together
        // with its link.
        file("ibt_files", id, std::string_view(id) == "b" ? "processing" : "discovered");
        s.insert("source_file_sessions", {{"file_kind", "ibt"}, {"file_id", id}, {"session_id", "s1"}});
    }
    // The same file id under the other kind; pruning ibt files must leave this link alone.
    s.insert("source_file_sessions", {{"file_kind", "lmu"}, {"file_id", "a"}, {"session_id", "s1"}});

    // An empty list deletes nothing; it does not stand for all files.
    EXPECT_EQ(prune_discovered_files(s.db(), core::SimulatorKind::iracing, {}), 0u);
    const std::vector<std::string> ids = {"a", "b", "c", "missing"};
    // Four ids go in but 2 comes back: b is not discovered and "missing" has no row, so only a and
    // c are deleted and counted.
    EXPECT_EQ(prune_discovered_files(s.db(), core::SimulatorKind::iracing, ids), 2u);
    EXPECT_EQ(text("SELECT group_concat(id, ',') FROM ibt_files"), "b");
    EXPECT_EQ(text("SELECT group_concat(file_kind || ':' || file_id, ',') FROM "
                   "(SELECT * FROM source_file_sessions ORDER BY file_kind, file_id)"),
              "ibt:b,lmu:a");

    // A failure on the second file takes back the first as well.
    file("lmu_files", "x", "discovered");
    file("lmu_files", "y", "discovered");
    s.insert("source_file_sessions", {{"file_kind", "lmu"}, {"file_id", "y"}, {"session_id", "s1"}});
    // Makes the deletion of y's link abort when x, first in the list, has had its turn. The link
    // inserted above is needed, because without it the trigger has no row to fire on.
    s.exec("CREATE TEMP TRIGGER refuse_y BEFORE DELETE ON source_file_sessions WHEN OLD.file_id = 'y' "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const std::vector<std::string> both = {"x", "y"};
    auto failed = prune_discovered_files(s.db(), core::SimulatorKind::lmu, both);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "refused");
    // Both rows are still there, and autocommit shows that the transaction was ended, not left
    // open for the next statement.
    EXPECT_EQ(s.value<std::int64_t>("SELECT COUNT(*) FROM lmu_files"), 2);
    EXPECT_TRUE(s.db().in_autocommit());
}

TEST(FileRemovedTest, OnlyAMissingFileInAPresentFolderCountsAsRemoved) {
    TempDir dir;
    // The temporary stream is destroyed at the end of the statement, so the file is written and
    // closed before the checks.
    std::ofstream(dir / "present.ibt") << "x";
    std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
    EXPECT_FALSE(is_file_removed(dir / "present.ibt"));
    // The one true case: the folder is there and the name in it is not. A missing folder, a path
    // without a parent or a file used as a folder gives false, since none of them proves that the
    // file was deleted.
    EXPECT_TRUE(is_file_removed(dir / "gone.ibt"));
    EXPECT_FALSE(is_file_removed(dir / "no_folder" / "gone.ibt"));  // a missing drive looks like this
    EXPECT_FALSE(is_file_removed("gone.ibt"));                       // no parent folder
    EXPECT_FALSE(is_file_removed(dir / "dangling"));                 // the link itself is there
    EXPECT_FALSE(is_file_removed(dir / "present.ibt" / "child"));   // not-a-folder is not "not found"
}

TEST_F(FileRegistryTest, UploadStateFollowsTheLinkedSessionsAndLaps) {
    struct Case {
        const char* name;
        std::string status;
        bool linked;
        std::int64_t session_synced;
        std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> laps;  // is_synced, sync_error_count
        std::optional<FileUploadState> expected;
    };
    using S = FileUploadState;
    // is_synced 2 marks something removed and counts as finished, like 1. One unsynced lap with 10
    // errors is enough for stuck, while 9 errors or a NULL count still mean pending. A waiting
    // session gives pending even when its lap is uploaded.
    const std::vector<Case> cases = {
        {"not ready", "processing", true, 0, {}, std::nullopt},
        {"ready without links", "ready", false, 0, {}, S::pending},
        {"everything uploaded or removed", "ready", true, 1, {{1, 0}, {2, 0}}, S::synced},
        {"removed session, removed laps", "ready", true, 2, {{2, 0}}, S::synced},
        {"session waits", "ready", true, 0, {{1, 0}}, S::pending},
        {"lap at the error budget", "ready", true, 1, {{1, 0}, {0, 10}}, S::stuck},
        {"lap one below the budget", "ready", true, 1, {{0, 9}}, S::pending},
        {"error count NULL", "ready", true, 1, {{0, std::nullopt}}, S::pending},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = fmt::format("f{}", n);
        // The increment stands in the second name, so file and session share a number. Each case
        // needs new names because the rows of earlier cases stay in the tables.
        const std::string session = fmt::format("s{}", n++);
        s.session(session, {{"is_synced", c.session_synced}});
        for (std::size_t i = 0; i < c.laps.size(); ++i) {
            s.lap(fmt::format("{}-{}", session, i), session,
                  {{"is_synced", c.laps[i].first},
                   {"sync_error_count",
                    c.laps[i].second ? testing::Cell(*c.laps[i].second) : testing::Cell(nullptr)}});
        }
        for (const char* table : {"ibt_files", "lmu_files"}) file(table, id, c.status);
        // The unlinked case still has its session in the database, which shows that only the link
        // ties the file to it.
        if (c.linked) {
            for (const char* kind : {"ibt", "lmu"}) {
                s.insert("source_file_sessions", {{"file_kind", kind}, {"file_id", id}, {"session_id", session}});
            }
        }
        auto ibt = get_ibt_file_by_id(s.db(), id);
        auto lmu = get_lmu_file_by_path(s.db(), "/t/" + id);
        // There are two layers: the outer result tells whether the query worked, the inner
        // optional whether a row was found. The error may only be read after a failed query, hence
        // the condition in the message.
        ASSERT_TRUE(ibt && *ibt) << (ibt ? "" : ibt.error().text());
        ASSERT_TRUE(lmu && *lmu) << (lmu ? "" : lmu.error().text());
        EXPECT_EQ((*ibt)->upload_state, c.expected);
        EXPECT_EQ((*lmu)->upload_state, c.expected);
    }
}

TEST_F(FileRegistryTest, RowsMapByPositionAndWriteTheFrontEndForm) {
    // 12 and 10 differ so that swapped lap columns would show. session_id is set but no link row
    // exists, so the upload state is pending.
    file("ibt_files", "i", "ready",
         {{"estimated_laps", std::int64_t{12}}, {"laps_count", std::int64_t{10}}, {"session_id", "s"},
          {"processed_at", "2025-01-02T00:00:00+00:00"}, {"error_code", "E"}});
    file("lmu_files", "l", "no_such_status", {{"track_name", "Le Mans"}});

    auto ibt = get_ibt_file_by_path(s.db(), "/t/i");
    ASSERT_TRUE(ibt && *ibt);
    EXPECT_EQ((*ibt)->estimated_laps, 12);
    EXPECT_EQ((*ibt)->laps_count, 10);
    EXPECT_EQ(core::write_json(to_json(**ibt)),
              R"({"id":"i","filePath":"/t/i","fileName":"i","fileSizeBytes":100,)"
              R"("fileModifiedAt":"2025-01-01T00:00:00+00:00","status":"ready","uploadState":"pending",)"
              R"("errorMessage":null,"errorCode":"E","sessionId":"s","trackName":null,"carName":null,)"
              R"("lapsCount":10,"estimatedLaps":12,"discoveredAt":"2025-01-01T00:00:00+00:00",)"
              R"("processedAt":"2025-01-02T00:00:00+00:00","syncedAt":null})");

    auto lmu = get_lmu_file_by_id(s.db(), "l");
    ASSERT_TRUE(lmu && *lmu);
    EXPECT_EQ((*lmu)->status, TelemetryFileStatus::discovered);  // an unknown text reads as discovered
    // The status that was read is not ready, so uploadState is null. The lmu form has no
    // estimatedLaps key.
    EXPECT_EQ(core::write_json(to_json(**lmu)),
              R"({"id":"l","filePath":"/t/l","fileName":"l","fileSizeBytes":100,)"
              R"("fileModifiedAt":"2025-01-01T00:00:00+00:00","status":"discovered","uploadState":null,)"
              R"("errorMessage":null,"errorCode":null,"sessionId":null,"trackName":"Le Mans","carName":null,)"
              R"("lapsCount":null,"discoveredAt":"2025-01-01T00:00:00+00:00","processedAt":null,"syncedAt":null})");

    // A missing row is a successful read with an empty optional, not an error.
    auto nothing = get_ibt_file_by_id(s.db(), "nothing");
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(nothing->has_value());
    // A value of the wrong type in a required column fails the read.
    ASSERT_TRUE(s.db().execute("UPDATE ibt_files SET file_size_bytes = 'big' WHERE id = 'i'"));
    // SQLite keeps text that is not a number even in an integer column, so "big" reaches the
    // reader, which must fail rather than return a made-up size.
    auto broken = get_ibt_file_by_id(s.db(), "i");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().other_error()->kind, OtherErrorKind::wrong_column_type);
}

TEST_F(FileRegistryTest, DiscoveredListsAndTheIndexReadTheRows) {
    file("ibt_files", "a", "discovered");
    file("ibt_files", "b", "ready", {{"file_size_bytes", std::int64_t{7}}});
    file("lmu_files", "c", "discovered");
    // Each list holds the discovered rows of its own table: b is ready and c belongs to lmu, so
    // only a is left.
    EXPECT_EQ(discovered_ibt_files(s.db()), (std::vector<DiscoveredFile>{{"a", "/t/a"}}));
    EXPECT_EQ(discovered_lmu_files(s.db()), (std::vector<DiscoveredFile>{{"c", "/t/c"}}));
    // The index takes ibt rows whatever their status, which is why b is in it, and keys them by
    // path with size and modification time.
    auto index = ibt_file_index(s.db());
    ASSERT_TRUE(index);
    EXPECT_EQ(index->size(), 2u);
    EXPECT_EQ(index->at("/t/b"), (FileIndexEntry{7, "2025-01-01T00:00:00+00:00"}));
}

TEST(FileStatusTest, TextsReadBackExactly) {
    // Walks the enum by number, which needs values without gaps from 0. A status placed after
    // skipped_too_many_laps is not covered until this bound moves.
    for (int i = 0; i <= static_cast<int>(TelemetryFileStatus::skipped_too_many_laps); ++i) {
        const auto status = static_cast<TelemetryFileStatus>(i);
        EXPECT_EQ(parse_file_status(file_status_text(status)), status);
    }
    // Both parsers are case-sensitive but treat unknown text differently: a file status falls back
    // to discovered, an upload state becomes nullopt.
    EXPECT_EQ(parse_file_status("Ready"), TelemetryFileStatus::discovered);
    EXPECT_EQ(parse_upload_state("stuck"), FileUploadState::stuck);
    EXPECT_EQ(parse_upload_state("Stuck"), std::nullopt);
    // Without the LAP_TOO_LARGE code the message passes through unchanged: none stays none, and no
    // lap contract is added.
    EXPECT_EQ(stored_error_message(std::nullopt, "OTHER"), std::nullopt);
    EXPECT_EQ(stored_error_message("msg", std::nullopt), "msg");
}

// The stored `file_kind` text is not the `sim` text: an iRacing file is "ibt".
TEST(FileKindTest, StoredTextsReadBackAndNothingElseReads) {
    EXPECT_EQ(file_kind_text(core::SimulatorKind::iracing), "ibt");
    EXPECT_EQ(file_kind_text(core::SimulatorKind::lmu), "lmu");
    for (auto kind : {core::SimulatorKind::iracing, core::SimulatorKind::lmu}) {
        EXPECT_EQ(parse_file_kind(file_kind_text(kind)), kind);
    }
    // The sim name "iracing" is not accepted in place of "ibt", and the case of the letters
    // counts.
    for (std::string_view unknown : {"iracing", "IBT", "duckdb", ""}) {
        EXPECT_EQ(parse_file_kind(unknown), std::nullopt) << unknown;
    }
}

TEST(FilesInFlightTest, AFileIsHeldOncePerKind) {
    FilesInFlight set;
    EXPECT_TRUE(set.join(core::SimulatorKind::iracing, "a"));
    // A false from join means that the file is already held; the same id under lmu is a separate
    // entry and still free.
    EXPECT_FALSE(set.join(core::SimulatorKind::iracing, "a"));
    EXPECT_FALSE(set.contains(core::SimulatorKind::lmu, "a"));
    // Whoever got true from join has to call leave, because recovery skips a file for as long as
    // the set holds it.
    set.leave(core::SimulatorKind::iracing, "a");
    EXPECT_FALSE(set.contains(core::SimulatorKind::iracing, "a"));
    // This function takes no set as an argument, so its answer does not come from the one above.
    EXPECT_FALSE(is_file_in_flight(core::SimulatorKind::iracing, "a"));
}

}  // namespace
}  // namespace zv::storage
