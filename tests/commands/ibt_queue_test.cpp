// Steering the processing queue: skipping, unskipping, retrying failed and
// stalled files, and putting an owned session's source files back.

#include "commands/files/ibt_queue.hpp"

#include "ibt_test_support.hpp"
#include "storage/recordings/file_registry.hpp"
#include "files/file_claims.hpp"

#include <gtest/gtest.h>

namespace zv::commands {
namespace {

using core::Json;
using ibt::testing::FileRow;
namespace fs = std::filesystem;
using testing::IbtCommandTest;

class IbtQueueTest : public IbtCommandTest {
protected:
    // Inserts the row first and then sets both error columns in a second statement, since FileRow
    // is given no error here. Left out, code and message are stored as NULL. The path is built
    // from the id, so id "long" becomes /t/long.ibt, the name that retry messages quote.
    void add(const std::string& id, std::string_view status, std::optional<std::string> code = std::nullopt,
             std::optional<std::string> message = std::nullopt, std::optional<std::string> session = std::nullopt) {
        ibt::testing::insert_ibt_file(
            *db_, FileRow{.id = id, .path = "/t/" + id + ".ibt", .status = std::string(status), .session_id = session});
        exec("UPDATE ibt_files SET error_code = ?1, error_message = ?2 WHERE id = ?3", code, message, id);
    }
    // The table name is joined into the SQL because a table cannot be a bound parameter; the id is
    // bound.
    std::string status(const std::string& id, std::string_view table = "ibt_files") {
        return value<std::string>(std::string("SELECT status FROM ") + std::string(table) + " WHERE id = ?1", id);
    }

    core::FakeClock clock_;
    storage::FilesInFlight in_flight_;
    // Built from the two members above, so they must stay declared before it: members are
    // initialised in declaration order.
    files::TelemetryFileRegistry registry_{in_flight_, clock_};
};

TEST_F(IbtQueueTest, SkipCountsEachIdAndExplainsTheRefusals) {
    // Starts with an error code and message so the test can see that skipping clears both.
    add("new", "discovered", "X", "old error");
    add("busy", "processing");
    add("done", "skipped");
    add("gone", "deleted_from_cloud");
    // Of five ids, "new" is skipped and "done" counts as a success because it already is, which
    // gives 2. The other three are refused, with one message each in the order of the ids.
    const Json result = Json::parse(run(skip_ibt_files(*db_, {"new", "busy", "done", "nope", "gone"}, clock_)));
    EXPECT_EQ(result.dump(),
              R"({"total":5,"succeeded":2,"failed":3,"errors":["File cannot be skipped while it is processing",)"
              R"("File no longer exists","File cannot be skipped while it is deleted_from_cloud"]})");
    EXPECT_EQ(status("new"), "skipped");
    // SQLite answers a truth expression with 1 or 0, so one integer checks both columns.
    EXPECT_EQ(value<std::int64_t>("SELECT error_code IS NULL AND error_message IS NULL FROM ibt_files WHERE id = 'new'"), 1);
    EXPECT_EQ(status("busy"), "processing");

    // An empty list is a normal reply with zero counts, not an error.
    EXPECT_EQ(run(skip_ibt_files(*db_, {}, clock_)), R"({"total":0,"succeeded":0,"failed":0,"errors":[]})");
}

TEST_F(IbtQueueTest, SkipAllAndUnskipMoveOnlyTheirStatuses) {
    add("a", "discovered");
    add("b", "discovered");
    add("big", "skipped_too_large");
    add("ready", "ready");
    // The reply is the number of rows moved: "a" and "b". The second call finds no discovered row
    // left and answers 0.
    EXPECT_EQ(run(skip_all_discovered_files(*db_)), CommandReply("2"));
    EXPECT_EQ(run(skip_all_discovered_files(*db_)), CommandReply("0"));

    // Both skipped statuses go back to discovered. "ready" is counted as succeeded too, although
    // its status stays as it was, so the count is not the number of rows changed.
    EXPECT_EQ(run(unskip_ibt_files(*db_, {"a", "big", "ready"}, clock_)),
              R"({"total":3,"succeeded":3,"failed":0,"errors":[]})");
    EXPECT_EQ(status("a"), "discovered");
    EXPECT_EQ(status("big"), "discovered");
    EXPECT_EQ(status("ready"), "ready");
    EXPECT_EQ(status("b"), "skipped");
}

TEST_F(IbtQueueTest, RetryFailedLeavesLapsTooLongToStoreAlone) {
    add("bad", "parse_error", "NO_VALID_LAPS", "No valid laps found");
    add("long", "parse_error", "LAP_TOO_LARGE", "Lap 3 is too long");
    add("fine", "ready");
    // One of four ids succeeds. The lap that is too long is told apart by its error code, since
    // "bad" and "long" share the status parse_error.
    const Json result = Json::parse(run(retry_failed_ibt_files(*db_, {"bad", "long", "fine", "nope"}, clock_)));
    EXPECT_EQ(result["succeeded"], 1);
    EXPECT_EQ(result["errors"], Json({"File long.ibt has a lap too long to store locally; retrying would fail again",
                                      "File fine.ibt is not in an error state", "File not found: nope"}));
    EXPECT_EQ(status("bad"), "discovered");
    EXPECT_EQ(value<std::int64_t>("SELECT error_code IS NULL FROM ibt_files WHERE id = 'bad'"), 1);
    EXPECT_EQ(status("long"), "parse_error");
}

TEST_F(IbtQueueTest, RetryStalledResetsOnlyRowsNoProcessingHolds) {
    // Both rows have the same status; the claim taken below on "held" is the one difference
    // between them.
    add("stuck", "processing");
    add("held", "processing");
    exec("INSERT INTO lmu_files (id, file_path, file_name, file_size_bytes, file_modified_at, status, discovered_at, "
         "created_at, updated_at) VALUES ('lmu', '/l/a.duckdb', 'a.duckdb', 1, 'x', 'processing', 'x', 'x', 'x')");
    // The claim lasts as long as this variable, here to the end of the test.
    auto claim = registry_.claim(core::SimulatorKind::iracing, "held");
    ASSERT_TRUE(claim);

    EXPECT_EQ(run(retry_stalled_file(*db_, registry_, "held", clock_)), CommandReply("false"));
    EXPECT_EQ(status("held"), "processing");
    EXPECT_EQ(run(retry_stalled_file(*db_, registry_, "stuck", clock_)), CommandReply("true"));
    EXPECT_EQ(status("stuck"), "discovered");
    // The row is discovered by now, no longer processing, so a second retry changes nothing and
    // answers false.
    EXPECT_EQ(run(retry_stalled_file(*db_, registry_, "stuck", clock_)), CommandReply("false"));

    {
        auto lmu_claim = registry_.claim(core::SimulatorKind::lmu, "lmu");
        // The command is given an id without a simulator, and it honours a claim on an LMU file as
        // well. The claim ends with this block, after which the same call succeeds.
        EXPECT_EQ(run(retry_stalled_file(*db_, registry_, "lmu", clock_)), CommandReply("false"));
    }
    EXPECT_EQ(run(retry_stalled_file(*db_, registry_, "lmu", clock_)), CommandReply("true"));
    EXPECT_EQ(status("lmu", "lmu_files"), "discovered");
}

TEST_F(IbtQueueTest, RefreshPutsBackTheOwnedSessionsFilesUnderTheCurrentLapContract) {
    const std::string marker = storage::lap_contract_marker();
    // The text is pinned because it is stored inside error messages: row "b" below carries it and
    // is left alone, row "c" carries a different one and is tried again.
    EXPECT_EQ(marker, "[lap contract 8388608/20971520/100000 analysis 7]");
    ibt::testing::insert_session(*db_, {.id = "s1", .owner = "me", .environment = "production"});
    ibt::testing::insert_session(*db_, {.id = "theirs", .owner = "you", .environment = "production"});
    ibt::testing::insert_session(*db_, {.id = "orphan"});
    add("a", "ready", std::nullopt, std::nullopt, "s1");
    add("b", "ready", "LAP_TOO_LARGE", "Lap 2 is too long " + marker, "s1");
    add("c", "ready", "LAP_TOO_LARGE", "Lap 2 is too long [lap contract 1/2/3 analysis 6]", "s1");
    add("d", "parse_error", std::nullopt, std::nullopt, "s1");

    // No user is set yet, so the first refresh is refused before it touches a row.
    core::SyncState sync(runtime_.executor());
    const auto refresh = [&](const std::string& session) {
        return run(refresh_session_analysis(*db_, sync, session, clock_));
    };
    EXPECT_EQ(refresh("s1"), std::unexpected(std::string(kNotSignedIn)));
    EXPECT_EQ(status("a"), "ready");

    sync.set_user_id("me");
    // The two ownership refusals are JSON with a code, while a missing session and a missing
    // sign-in answer plain text.
    EXPECT_EQ(Json::parse(refresh("theirs").error())["code"], "SESSION_OWNED_BY_OTHER_ACCOUNT");
    EXPECT_EQ(Json::parse(refresh("orphan").error())["code"], "SESSION_NOT_ADOPTED");
    EXPECT_EQ(refresh("none"), std::unexpected(std::string("Session not found: none")));
    // The two are "a", which has no error, and "c", whose refusal was made under another lap
    // contract. "b" was refused under the current one, and "d" is not ready, so both stay.
    EXPECT_EQ(refresh("s1"), CommandReply("2"));
    EXPECT_EQ(status("a"), "discovered");
    EXPECT_EQ(status("b"), "ready");
    EXPECT_EQ(status("c"), "discovered");
    EXPECT_EQ(status("d"), "parse_error");
}

}  // namespace
}  // namespace zv::commands
