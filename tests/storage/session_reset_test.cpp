// The destructive queries of the recovery commands: a reprocessed session
// leaves nothing derived from it behind, a re-sync marks only the account's
// uploaded rows, and a wipe removes the account's and unowned data with their
// snapshots while another account's sessions on the same PC stay whole.

#include "storage/recordings/file_registry.hpp"
#include "storage/sessions/session_reset.hpp"

#include "seeded_database.hpp"

#include <gtest/gtest.h>

namespace zv::storage {
namespace {

using testing::Cells;

// The full_session helper fills a session and its dependents, and rows_of and file_state turn the
// outcome into short strings. Each test can thus compare a session that must vanish with one that
// must stay, table by table.
class SessionResetTest : public ::testing::Test {
protected:
    // A session with every kind of row derived from it.
    void full_session(const std::string& id, const Cells& owner, std::int64_t synced = 1) {
        db.session(id, testing::merged(owner, {{"is_synced", synced}}));
        // Two laps, each with one corner and one acknowledged snapshot, against a single report,
        // result, setup and facts row. The expected counts below follow from this. No
        // source_file_sessions row is added here; tests that need the link insert it themselves.
        for (std::int64_t n = 1; n <= 2; ++n) {
            const std::string lap = id + "-lap" + std::to_string(n);
            db.lap(lap, id, {{"lap_number", n}, {"is_synced", synced}});
            db.corner(lap + "-c", id, lap, {{"is_synced", synced}});
            db.acked_corner_snapshot(lap, id);
        }
        db.engineer_report(id + "-report", id, {{"is_synced", synced}});
        db.program_result(id + "-result", id, {{"is_synced", synced}});
        db.insert("setup_snapshots", {{"id", id + "-setup"},
                                      {"session_id", id},
                                      {"source_run_id", "run"},
                                      {"sim", "iracing"},
                                      {"channel", "ibt"},
                                      {"mapping_diagnostics_json", "{}"},
                                      {"parse_status", "partial"},
                                      {"captured_at", "x"},
                                      {"created_at", "x"},
                                      {"updated_at", "x"}});
        db.insert("session_race_facts", {{"session_id", id}, {"facts_json", "{}"}, {"updated_at", "x"}});
    }

    // How many rows of each derived table name the session.
    std::string rows_of(const std::string& id) {
        // One string holds all the counts, so a single comparison covers every table and a failure
        // shows which one differs. Each entry ends with a space, the last one too, and expected
        // texts must do the same.
        std::string out;
        for (const char* table : {"sessions", "laps", "session_corners", "engineer_reports", "program_results",
                                  "corner_snapshots", "setup_snapshots", "session_race_facts",
                                  "source_file_sessions"}) {
            // The sessions table is the only one here that holds the session under its own id; the
            // others refer to it by session_id.
            const std::string column = std::string(table) == "sessions" ? "id" : "session_id";
            out += std::string(table) + "=" +
                   std::to_string(db.value<std::int64_t>(fmt::format("SELECT COUNT(*) FROM {} WHERE {} = '{}'", table,
                                                                     column, id))) +
                   " ";
        }
        return out;
    }

    std::string file_state(const std::string& table, const std::string& id) {
        // In SQL, joining text with NULL gives NULL, so a cleared session link is replaced by "-"
        // to keep the status readable, as in "discovered/-".
        return db.value<std::string>(fmt::format(
            "SELECT status || '/' || COALESCE(session_id, '-') FROM {} WHERE id = '{}'", table, id));
    }

    testing::SeededDatabase db;
    const Cells mine{{"owner_user_id", "user-a"}, {"owner_environment", "production"}};
    // The environment is the same as in mine, so these tests tell the two accounts apart by the
    // user id alone.
    const Cells theirs{{"owner_user_id", "user-b"}, {"owner_environment", "production"}};
    const AccountScope account{"user-a", "production"};
    // The order must match the table list in rows_of, because the two are compared as plain text.
    const std::string gone_rows = "sessions=0 laps=0 session_corners=0 engineer_reports=0 program_results=0 "
                                  "corner_snapshots=0 setup_snapshots=0 session_race_facts=0 source_file_sessions=0 ";
};

TEST_F(SessionResetTest, SourcesAreTheFilesNamingTheSessionOrLinkedToIt) {
    full_session("s", mine);
    full_session("sibling", mine);
    // This file is tied to the session twice, by its own column and by a link row further down,
    // yet it must be listed only once.
    db.file("ibt_files", "direct", "ready", {{"session_id", "s"}});
    // Its own column names the sibling, so only the link row leads from "s" to it. The size of 7
    // shows that each file's own size is reported, next to the 100 of the other one.
    db.file("lmu_files", "linked", "ready", {{"session_id", "sibling"}, {"file_size_bytes", std::int64_t{7}}});
    db.file("ibt_files", "unrelated", "ready", {{"session_id", "other"}});
    db.insert("source_file_sessions", {{"file_kind", "lmu"}, {"file_id", "linked"}, {"session_id", "s"}});
    db.insert("source_file_sessions", {{"file_kind", "ibt"}, {"file_id", "direct"}, {"session_id", "s"}});

    auto files = session_source_files(db.db(), "s");
    ASSERT_TRUE(files) << files.error().text();
    EXPECT_EQ(*files, (std::vector<SessionSourceFile>{{"ibt", "/t/direct", 100}, {"lmu", "/t/linked", 7}}));
    // The sibling shares the LMU file, so its laps count too.
    EXPECT_EQ(count_laps_sharing_sources(db.db(), "s"), 4u);
    // A session with no source files shares laps with nobody, so the count is 0 and not an error.
    EXPECT_EQ(count_laps_sharing_sources(db.db(), "nothing"), 0u);
}

// The marker in the error message records the limits under which a file was refused. A refusal
// under another contract may not hold today, so the first file does not count. Only the second
// one, with the marker that lap_contract_marker() gives now, does.
TEST_F(SessionResetTest, OnlyTheCurrentLapContractRefusesASource) {
    db.session("s", mine);
    db.file("ibt_files", "old", "parse_error",
            {{"session_id", "s"}, {"error_code", "LAP_TOO_LARGE"}, {"error_message", "too large [lap contract 1/2/3 analysis 1]"}});
    EXPECT_EQ(session_source_refused_as_too_large(db.db(), "s"), false);
    db.file("lmu_files", "now", "parse_error",
            {{"error_code", "LAP_TOO_LARGE"}, {"error_message", "too large " + lap_contract_marker()}});
    // The second file names no session in its own row, so the answer also depends on following the
    // link table.
    db.insert("source_file_sessions", {{"file_kind", "lmu"}, {"file_id", "now"}, {"session_id", "s"}});
    EXPECT_EQ(session_source_refused_as_too_large(db.db(), "s"), true);
}

TEST_F(SessionResetTest, AReprocessedSessionLeavesNothingDerivedBehind) {
    full_session("s", mine);
    full_session("keep", mine);
    // The status and the session link of this file must both go back, so that it looks newly
    // discovered and can be processed again.
    db.file("ibt_files", "direct", "ready", {{"session_id", "s"}, {"error_code", "X"}});
    db.file("lmu_files", "linked", "ready", {{"session_id", "keep"}});
    // The file belongs to "keep" by its own column and to "s" only through this link. It must
    // still be reset, because "s" cannot be rebuilt without it.
    db.insert("source_file_sessions", {{"file_kind", "lmu"}, {"file_id", "linked"}, {"session_id", "s"}});

    auto reset = reset_reprocessed_session(db.db(), "s", "2025-02-01T00:00:00+00:00");
    ASSERT_TRUE(reset) << reset.error().text();
    // These counts cover only some of the tables. Snapshots, programme results, setup and race
    // facts are removed without a number here, which is why rows_of is checked as well.
    EXPECT_EQ(*reset, (ReprocessedSessionReset{.corners_deleted = 2,
                                               .laps_deleted = 2,
                                               .reports_deleted = 1,
                                               .sessions_deleted = 1,
                                               .ibt_files_reset = 1,
                                               .lmu_files_reset = 1}));
    EXPECT_EQ(rows_of("s"), gone_rows);
    // No programme result is left without its session.
    EXPECT_EQ(db.value<std::int64_t>("SELECT COUNT(*) FROM program_results WHERE session_id IS NULL"), 0);
    EXPECT_EQ(file_state("ibt_files", "direct"), "discovered/-");
    EXPECT_EQ(file_state("lmu_files", "linked"), "discovered/-");
    // Although its file went back to discovered, "keep" loses none of its rows. The last count is
    // 0 only because this test never gave it a link row.
    EXPECT_EQ(rows_of("keep"), "sessions=1 laps=2 session_corners=2 engineer_reports=1 program_results=1 "
                               "corner_snapshots=2 setup_snapshots=1 session_race_facts=1 source_file_sessions=0 ");
}

TEST_F(SessionResetTest, ResyncMarksOnlyTheAccountsUploadedRows) {
    full_session("a", mine);
    full_session("b", theirs);
    // A sync state of 2 on the session and its rows: not uploaded in the sense of the re-sync, so
    // it must be left alone although the account owns it.
    full_session("gone", mine, 2);
    // Never uploaded and with three failed attempts, this lap is the one counted as freed. The
    // next lap has no errors and is waiting anyway, so it adds to no count.
    db.lap("a-stranded", "a", {{"lap_number", std::int64_t{3}}, {"sync_error_count", std::int64_t{3}}});
    db.lap("a-clean", "a", {{"lap_number", std::int64_t{4}}});

    auto counts = resync_account_rows(db.db(), account, "2025-02-01T00:00:00+00:00");
    ASSERT_TRUE(counts) << counts.error().text();
    // One session is reset because "b" has another owner and "gone" has state 2. The two skipped
    // snapshots are those of a-lap1 and a-lap2.
    EXPECT_EQ(*counts, (AccountResyncCounts{.sessions_reset = 1,
                                            .laps_reset = 2,
                                            .stranded_laps_freed = 1,
                                            .corners_reset = 2,
                                            .reports_reset = 1,
                                            .snapshots_skipped = 2}));
    // The laps whose acknowledged snapshot could not be sealed again stay uploaded with it.
    EXPECT_EQ(db.value<std::int64_t>("SELECT SUM(is_synced) FROM laps WHERE id IN ('a-lap1', 'a-lap2')"), 2);
    EXPECT_EQ(db.value<std::int64_t>("SELECT COUNT(*) FROM corner_snapshots WHERE session_id = 'a' AND state = 'acked'"),
              2);
    EXPECT_EQ(db.value<std::int64_t>("SELECT SUM(is_synced) FROM laps WHERE session_id = 'b'"), 2);
    // Two laps at state 2 add up to 4, so neither was changed to 0 or 1.
    EXPECT_EQ(db.value<std::int64_t>("SELECT SUM(is_synced) FROM laps WHERE session_id = 'gone'"), 4);
    EXPECT_EQ(db.value<std::int64_t>("SELECT is_synced FROM program_results WHERE id = 'b-result'"), 1);
    // Programme results are marked for upload again too, though none of the counts above mentions
    // them.
    EXPECT_EQ(db.value<std::int64_t>("SELECT is_synced FROM program_results WHERE id = 'a-result'"), 0);
}

TEST_F(SessionResetTest, AWipeKeepsAnotherAccountsSessionsAndTheirFiles) {
    full_session("a", mine);
    // A session without an owner is wiped along with the account's own; only sessions of another
    // account are spared.
    full_session("unowned", {});
    full_session("b", theirs);
    db.file("ibt_files", "file-a", "ready", {{"session_id", "a"}});
    db.file("ibt_files", "file-b", "ready", {{"session_id", "b"}});
    db.file("lmu_files", "file-unowned", "sync_error", {{"session_id", "unowned"}});
    // This status means the file was refused for its size. The wipe has to cut its link to the
    // deleted session but keep the status, so that it is not tried again.
    db.file("lmu_files", "file-skipped", "skipped_too_large", {{"session_id", "a"}});
    db.insert("source_file_sessions", {{"file_kind", "ibt"}, {"file_id", "file-b"}, {"session_id", "b"}});
    db.insert("r2_orphan_queue", {{"r2_key", "k-a"}, {"user_id", "user-a"}, {"reason", "r"}});
    db.insert("r2_orphan_queue", {{"r2_key", "k-b"}, {"user_id", "user-b"}, {"reason", "r"}});
    for (const char* owner : {"user-a", "user-b"}) {
        // Both lists share the environment, so the owner alone decides which one is removed.
        db.insert("race_lists", {{"owner_user_id", owner}, {"environment", "production"}, {"fetched_at", "x"},
                                 {"races_json", "[]"}});
    }

    auto wiped = wipe_account_data(db.db(), account, "2025-02-01T00:00:00+00:00");
    ASSERT_TRUE(wiped) << wiped.error().text();
    // "a" and "unowned" together give 2 sessions, 4 laps, 4 corners and 2 reports. The two files
    // reset are file-a and file-unowned; file-skipped loses its link but is not counted, and
    // file-b is untouched.
    EXPECT_EQ(*wiped, (AccountWipeCounts{.sessions_deleted = 2,
                                         .laps_deleted = 4,
                                         .corners_deleted = 4,
                                         .reports_deleted = 2,
                                         .track_outlines_deleted = 0,
                                         .files_reset = 2}));
    EXPECT_EQ(rows_of("a"), gone_rows);
    EXPECT_EQ(rows_of("unowned"), gone_rows);
    // The link row inserted above is still there, so this text ends in 1 where the same text in
    // the reprocessing test ends in 0.
    EXPECT_EQ(rows_of("b"), "sessions=1 laps=2 session_corners=2 engineer_reports=1 program_results=1 "
                            "corner_snapshots=2 setup_snapshots=1 session_race_facts=1 source_file_sessions=1 ");
    EXPECT_EQ(file_state("ibt_files", "file-a"), "discovered/-");
    EXPECT_EQ(file_state("lmu_files", "file-unowned"), "discovered/-");
    EXPECT_EQ(file_state("lmu_files", "file-skipped"), "skipped_too_large/-");
    EXPECT_EQ(file_state("ibt_files", "file-b"), "ready/b");
    // group_concat joins every key left in the table, so "k-b" alone proves both that the other
    // row is gone and that this one stayed. The race list check below works the same way.
    EXPECT_EQ(db.value<std::string>("SELECT group_concat(r2_key) FROM r2_orphan_queue"), "k-b");
    EXPECT_EQ(db.value<std::string>("SELECT group_concat(owner_user_id) FROM race_lists"), "user-b");
}

}  // namespace
}  // namespace zv::storage
