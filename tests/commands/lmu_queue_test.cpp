// Skipping, restoring, retrying and pruning LMU rows: each status a row can
// be in against each command, with the per-file texts, the rows that must not
// change, and a prune that never forgets files of a folder it cannot reach.

#include "commands/files/lmu_queue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/json.hpp"
#include "lmu_test_support.hpp"

namespace zv::commands {
namespace {

using ::testing::ElementsAre;

// Runs the skip, unskip, retry, skip-all and prune commands against rows written straight into
// lmu_files, then reads the rows back with SQL. insert_file stores the word "created" as
// updated_at, so a row that still shows it was not stamped by the command. The per-id commands
// reply with JSON that batch() parses into counts and error texts, while skip-all and prune reply
// with a bare number.
class LmuQueueTest : public testing::LmuCommandTest {
protected:
    core::Json batch(const std::string& text) {
        auto json = core::parse_strict(text);
        EXPECT_TRUE(json) << text;
        // EXPECT lets the test go on after a bad reply, so an empty value is returned instead of
        // dereferencing a failed parse.
        return json ? *json : core::Json();
    }
    std::string updated_at(std::string_view id) {
        return value<std::string>("SELECT updated_at FROM lmu_files WHERE id = ?1", id);
    }
};

TEST_F(LmuQueueTest, SkipArchivesWhatIsNotBusyAndNamesWhyNot) {
    const auto empty = batch(run(skip_lmu_files(db(), {})));
    EXPECT_EQ(empty, core::parse_strict(R"({"total":0,"succeeded":0,"failed":0,"errors":[]})").value());

    insert_file("ready", "ready", "LAP_TOO_LARGE", "too long");
    insert_file("skipped", "skipped");
    insert_file("busy", "processing");
    insert_file("deleted", "deleted_from_cloud");
    insert_file("large", "skipped_too_large");
    // Three of the six succeed: "ready", "large" and the already "skipped" row. The errors follow
    // the order of the ids in the request, here busy, unknown, deleted.
    const auto result = batch(run(skip_lmu_files(db(), {"ready", "skipped", "busy", "unknown", "deleted", "large"}, clock_)));
    EXPECT_EQ(result.at("total"), 6);
    EXPECT_EQ(result.at("succeeded"), 3);
    EXPECT_EQ(result.at("errors"), core::parse_strict(R"(["LMU file cannot be archived while it is processing",
        "LMU file no longer exists", "LMU file cannot be archived while it is deleted_from_cloud"])").value());
    // In SQL a NULL operand makes the whole concatenation NULL, so coalesce turns a cleared code
    // into "-". "skipped-" therefore shows the new status and the dropped LAP_TOO_LARGE together.
    EXPECT_EQ(value<std::string>("SELECT status || coalesce(error_code, '-') FROM lmu_files WHERE id = 'ready'"),
              "skipped-");
    EXPECT_EQ(status_of("large"), "skipped");
    EXPECT_EQ(status_of("busy"), "processing");
    // Skipping twice changes nothing.
    EXPECT_EQ(updated_at("skipped"), "created");
}

TEST_F(LmuQueueTest, UnskipRestoresSkippedRowsAndLeavesOthersAsDone) {
    insert_file("skipped", "skipped", "X", "m");
    insert_file("many", "skipped_too_many_laps");
    insert_file("ready", "ready");
    const auto result = batch(run(unskip_lmu_files(db(), {"skipped", "many", "ready", "unknown"}, clock_)));
    // All four ids count as succeeded, even the "ready" row, which keeps its status and stamp, and
    // "unknown", which has no row. Retry differs here: it reports both cases as errors.
    EXPECT_EQ(result.at("succeeded"), 4);
    EXPECT_EQ(value<std::string>("SELECT status || coalesce(error_code, '-') FROM lmu_files WHERE id = 'skipped'"),
              "discovered-");
    EXPECT_EQ(status_of("many"), "discovered");
    EXPECT_EQ(status_of("ready"), "ready");
    EXPECT_EQ(updated_at("ready"), "created");
}

TEST_F(LmuQueueTest, RetryRequeuesParseErrorsButNotLapsTooLargeToStore) {
    insert_file("failed", "parse_error", "NO_VALID_LAPS", "No valid laps found");
    insert_file("nocode", "parse_error");
    // The error code decides this case, not the status: "nocode" has the same status without a
    // code and is requeued.
    insert_file("large", "parse_error", "LAP_TOO_LARGE", "lap");
    insert_file("ready", "ready");
    const auto result = batch(run(retry_failed_lmu_files(db(), {"failed", "nocode", "large", "ready", "unknown"}, clock_)));
    EXPECT_EQ(result.at("succeeded"), 2);
    EXPECT_EQ(result.at("errors"),
              core::parse_strict(R"(["File large.duckdb has a lap too long to store locally; retrying would fail again",
                  "File ready.duckdb is not in an error state", "File not found: unknown"])").value());
    EXPECT_EQ(value<std::string>("SELECT status || coalesce(error_message, '-') FROM lmu_files WHERE id = 'failed'"),
              "discovered-");
    EXPECT_EQ(status_of("nocode"), "discovered");
    EXPECT_EQ(status_of("large"), "parse_error");
}

TEST_F(LmuQueueTest, SkipAllTakesOnlyDiscoveredRowsAndKeepsTheirErrors) {
    EXPECT_EQ(run(skip_all_discovered_lmu_files(db(), clock_)), "0");
    insert_file("a", "discovered", "X", "kept");
    insert_file("b", "discovered");
    insert_file("c", "ready");
    EXPECT_EQ(run(skip_all_discovered_lmu_files(db(), clock_)), "2");
    // Unlike a skip by id, the bulk skip leaves the error code in place, hence "skippedX".
    EXPECT_EQ(value<std::string>("SELECT status || error_code FROM lmu_files WHERE id = 'a'"), "skippedX");
    EXPECT_NE(updated_at("a"), "created");
    EXPECT_EQ(status_of("c"), "ready");
}

TEST_F(LmuQueueTest, PruneForgetsOnlyWaitingFilesGoneFromAReachableFolder) {
    const auto blocking = runtime_.blocking_executor();
    insert_file("present", "discovered");
    // The temporary stream is closed at the end of this statement, so the file is on disk before
    // the prune looks for it.
    std::ofstream(folder_ / "present.duckdb") << "x";
    EXPECT_EQ(run(prune_missing_lmu_files(db(), blocking)), "0");

    // No file is written for "gone" or "gone-ready", though their folder exists. Only the waiting
    // row may go; the "ready" one stays.
    insert_file("gone", "discovered");
    insert_file("gone-ready", "ready");
    // The "Unplugged" folder is never created, so a missing file there proves nothing about
    // whether it was deleted.
    insert_file("unreachable", "discovered", std::nullopt, std::nullopt, dir_ / "Unplugged" / "u.duckdb");
    exec("INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at, sim) VALUES ('s1', "
         "'t', 'c', 'Practice', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00', 'lmu')");
    // Both links carry the same file_id and differ only in file_kind. A prune that deleted links
    // by id alone would also take the "ibt" one.
    exec("INSERT INTO source_file_sessions (file_kind, file_id, session_id) VALUES ('lmu', 'gone', 's1'), "
         "('ibt', 'gone', 's1')");
    EXPECT_EQ(run(prune_missing_lmu_files(db(), blocking)), "1");
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM lmu_files WHERE id = 'gone'"), 0);
    EXPECT_EQ(value<std::string>("SELECT group_concat(file_kind) FROM source_file_sessions WHERE file_id = 'gone'"),
              "ibt");
    EXPECT_EQ(status_of("gone-ready"), "ready");
    EXPECT_EQ(status_of("unreachable"), "discovered");
    EXPECT_EQ(status_of("present"), "discovered");
}

}  // namespace
}  // namespace zv::commands
