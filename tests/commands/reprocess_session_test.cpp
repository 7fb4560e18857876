// reprocess_session against a real database and the stand-in backend: a
// session stored from a real recording is rebuilt by the dry run and removed
// here and in the cloud; a dry run that fails, files that are gone, a stale
// confirmation and an unreachable cloud for an uploaded session change nothing.

#include "commands/account/reprocess_session.hpp"

#include "support/analysis_cache_entries.hpp"
#include "support/log_capture.hpp"

#include "ibt/found_file.hpp"
#include "ibt/processing_job.hpp"
#include "storage/recordings/file_registry.hpp"
#include "backend_command_test.hpp"
#include "support/ibt_writer.hpp"
#include "sync/account/deletion.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace zv::commands {
namespace {

namespace fs = std::filesystem;
using test::FakeReply;

// Runs reprocess_session on a session produced by a real processing job, so the tables hold rows
// that the command can rebuild, compare and delete. SetUp writes a recording, processes it and
// keeps the resulting session id; a test may then spoil the file, its links, the revision or the
// cloud's reply before it calls the command. stored_rows() and the list of requests the backend
// received show whether a refusal left both sides alone. The folder, harness and backend are
// inherited, so the base SetUp has to run before anything here uses them.
class ReprocessSessionTest : public testing::BackendCommandTest {
protected:
    void SetUp() override {
        BackendCommandTest::SetUp();
        recording_ = dir_ / "telemetry" / "drive.ibt";
        fs::create_directories(recording_.parent_path());
        ASSERT_TRUE(test::write_lap_recording(test::lap_recording_writer(std::string(test::kPracticeSessionInfo)),
                                              recording_, test::driven_laps({.laps = 4, .lap_seconds = 60.0})));
        // An empty id means the processing job failed; the fatal assertion then keeps the test
        // body from running without a session.
        session_id_ = store_recording();
        ASSERT_FALSE(session_id_.empty());
        // The owner is written by hand after processing. No WHERE is needed, since the recording
        // yields the only session in this database.
        exec("UPDATE sessions SET owner_user_id = ?1, owner_environment = 'production'", std::string(sync::testing::kUserId));
    }

    // Processes the recording into the real database, as the watcher would.
    std::string store_recording() {
        // The checks in this helper are EXPECT rather than ASSERT because it returns a value, and
        // gtest's fatal assertions work only in functions returning void.
        auto found = ibt::inspect_ibt_file_unindexed(recording_);
        EXPECT_TRUE(found);
        std::string id;
        {
            // The processing job below is handed this same database object, so the lock is
            // confined to the block and released before the job starts.
            auto db = harness_.service->db.lock();
            auto registered = ibt::register_found_file(*db, *found);
            EXPECT_TRUE(registered);
            // Registering and claiming come before the job, which receives the registered id in
            // its request.
            EXPECT_TRUE(storage::claim_ibt_file(*db, registered->id));
            id = registered->id;
        }
        ibt::IbtAnalysisContext analysis{.blocking = harness_.runtime.blocking_executor()};
        auto stored = harness_.run(ibt::run_ibt_processing_job(ibt::IbtProcessingContext{harness_.service->db, analysis},
                                                               ibt::IbtProcessingRequest{recording_, id, nullptr}));
        EXPECT_TRUE(stored) << files::error_message(stored.error());
        return stored ? stored->session_id : std::string();
    }


    // Every row of the tables a reprocess may change, as text.
    std::string stored_rows() {
        // Tables are walked in a fixed order and rows by rowid, so two calls with no change
        // between them give equal strings and a plain comparison finds any difference.
        std::string out;
        for (const char* table : {"sessions", "laps", "session_corners", "engineer_reports", "ibt_files",
                                  "source_file_sessions", "r2_orphan_queue"}) {
            out += table;
            out += ": ";
            // Builds the SQL expression that prints one row: for columns a and b it is quote(a) ||
            // ',' || quote(b). quote() turns NULL into the text NULL; without it a single NULL
            // column would make the whole row NULL, and group_concat would silently drop that row.
            const auto columns = value<std::string>(fmt::format(
                "SELECT group_concat('quote(' || name || ')', ' || '','' || ') FROM pragma_table_info('{}')", table));
            // Rows are joined with '|'. group_concat over no rows gives NULL, which COALESCE turns
            // into an empty text. Ordering by rowid requires each listed table to have one.
            out += value<std::string>(
                fmt::format("SELECT COALESCE(group_concat({}, '|'), '') FROM (SELECT * FROM {} ORDER BY rowid)", columns,
                            table));
            out += " count=" + std::to_string(value<std::int64_t>(fmt::format("SELECT COUNT(*) FROM {}", table)));
            out += "\n";
        }
        return out;
    }

    // Without an argument the revision is read at the moment of the call, so it matches the
    // current account; a test passes its own only to make it stale. The scratch folder is placed
    // directly under dir_, where leftovers can be looked for.
    CommandReply reprocess(std::optional<std::string> revision = std::nullopt) {
        return harness_.run(reprocess_session(
            ReprocessServices{.service = harness_.service,
                              .blocking = harness_.runtime.blocking_executor(),
                              .scratch_parent = dir_.path()},
            session_id_, revision ? *revision : harness_.confirmed_revision()));
    }

    // Only for refusals whose error text is JSON. The error is read only when the reply failed,
    // since a successful reply holds none.
    static core::Json refusal(const CommandReply& reply) {
        EXPECT_FALSE(reply);
        return reply ? core::Json() : core::Json::parse(reply.error());
    }

    // The file the session was built from; tests overwrite or shorten it in place, so its path
    // stays the one registered in the database.
    fs::path recording_;
    std::string session_id_;
};

TEST_F(ReprocessSessionTest, TheRebuiltSessionIsRemovedHereAndInTheCloud) {
    backend_.route("POST", std::string(sync::kDeleteSessionPath),
                   FakeReply(200, R"({"deleted":true,"lap_ids":[],"laps_deleted":4,"r2_cleanup_failures":0})"));
    // Counted before the command runs, because afterwards the rows are gone and the reported
    // number could not be checked.
    const auto laps = value<std::int64_t>("SELECT COUNT(*) FROM laps");
    ASSERT_GT(laps, 0);

    const CommandReply reply = reprocess();
    ASSERT_TRUE(reply) << reply.error();
    const core::Json result = core::Json::parse(*reply);
    EXPECT_EQ(result["cloudDeleted"], true);
    EXPECT_EQ(result["localDeleted"]["lapsDeleted"], laps);
    EXPECT_EQ(result["localDeleted"]["sessionsDeleted"], 1);
    EXPECT_EQ(result["ibtFilesReset"], 1);
    EXPECT_EQ(result["sources"], core::Json::parse(R"({"missing":0,"present":1,"total":1})"));
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM sessions"), 0);
    // Status and session id are read as one text: "discovered-" means the file is back to
    // discovered and its session_id is NULL. A link left behind would show the id in place of the
    // dash.
    EXPECT_EQ(value<std::string>("SELECT status || COALESCE(session_id, '-') FROM ibt_files"), "discovered-");
    const auto sent = backend_.requests_to("POST", std::string(sync::kDeleteSessionPath));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"session_id":")" + session_id_ + R"("})");
    // The throw-away database went with its folder.
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("reprocess-")) << entry.path();
    }
}

// Two entries of the same owner are planted, one for this session and one for a random session id.
// Only the first may go, which shows that the purge selects by session and not by account.
TEST_F(ReprocessSessionTest, TheSessionsRetainedAnalysisIsPurgedAroundTheWork) {
    backend_.route("POST", std::string(sync::kDeleteSessionPath),
                   FakeReply(200, R"({"deleted":true,"lap_ids":[],"laps_deleted":4,"r2_cleanup_failures":0})"));
    const fs::path data = dir_ / "data";
    fs::create_directories(data);
    const auto cache_folder = data / std::string(history::persistent_cache::kCacheFolderName);
    const core::Uuid owner = *core::parse_uuid(sync::testing::kUserId);
    const std::string mine = test::leave_cache_entry(data, owner, *core::parse_uuid(session_id_));
    const std::string other = test::leave_cache_entry(data, owner, core::new_uuid_v4());
    auto cache = history::persistent_cache::make_analysis_cache_state(data);
    // Differs from reprocess() in handing over the analysis cache, and in taking the session id so
    // that a missing session and a malformed id can be tried too.
    const auto run = [&](const std::string& session) {
        return harness_.run(reprocess_session(ReprocessServices{.service = harness_.service,
                                                                .blocking = harness_.runtime.blocking_executor(),
                                                                .scratch_parent = dir_.path(),
                                                                .analysis_cache = cache},
                                              session, harness_.confirmed_revision()));
    };

    test::LogCapture log;
    ASSERT_TRUE(run(session_id_));
    EXPECT_FALSE(fs::exists(cache_folder / mine));
    EXPECT_TRUE(fs::exists(cache_folder / other));
    EXPECT_FALSE(log.contains("Retained analysis purge"));

    // A purge that fails is a warning of each phase, never the command's failure.
    std::ofstream(cache_folder / "notes.txt") << "x";
    EXPECT_FALSE(run(session_id_));  // the session is gone by now
    // Both phases warn although the command itself is refused, so the second purge runs on the
    // failure path as well. The earlier check found no such line from the first run, so each count
    // belongs to this one.
    EXPECT_EQ(log.count("[cmd:reprocess] Retained analysis purge (before) skipped: Retained analysis purge failed"), 1U);
    EXPECT_EQ(log.count("[cmd:reprocess] Retained analysis purge (after) skipped: Retained analysis purge failed"), 1U);

    // A session id that is not a UUID purges nothing and says nothing of it.
    test::LogCapture quiet;
    // notes.txt is still in the cache folder, so an attempted purge would fail and log again;
    // silence therefore means that none was tried. A fresh capture is needed because the first
    // already holds the two warnings.
    EXPECT_FALSE(run("not-a-session"));
    EXPECT_FALSE(quiet.contains("Retained analysis purge"));
}

TEST_F(ReprocessSessionTest, AFailedDryRunLeavesTheRealDatabaseAndTheCloudUntouched) {
    const auto size = fs::file_size(recording_);
    // The size stays the same on purpose: a shorter file would count as missing and be refused
    // before the dry run. With every byte replaced, the file is found but no lap can be rebuilt
    // from it.
    std::ofstream(recording_, std::ios::binary | std::ios::trunc) << std::string(size, 'x');
    const std::string before = stored_rows();

    const core::Json error = refusal(reprocess());
    EXPECT_EQ(error["code"], "REPROCESS_REPARSE_SHORT");
    EXPECT_EQ(error["context"]["lapsRebuilt"], 0);
    EXPECT_GT(error["context"]["lapsStored"], 0);
    EXPECT_TRUE(error["context"]["reason"].get<std::string>().starts_with("drive.ibt: ")) << error.dump();
    EXPECT_EQ(stored_rows(), before);
    // The cloud is asked to delete only after the dry run has succeeded, so a failed one must
    // leave no request at all.
    EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(ReprocessSessionTest, RefusalsBeforeTheCloudChangeNothing) {
    const std::string before = stored_rows();
    const std::string revision = harness_.confirmed_revision();
    // Keeps the revision up to its first colon and replaces the rest with "false". This refusal is
    // plain text and not JSON, so it is compared whole instead of going through refusal().
    EXPECT_EQ(reprocess(revision.substr(0, revision.find(':')) + ":false"),
              std::unexpected(std::string("Account changed before confirmation. Refresh and try again.")));

    // Shorter on disk than recorded: the file counts as missing.
    fs::resize_file(recording_, 10);
    const core::Json missing = refusal(reprocess());
    EXPECT_EQ(missing["code"], "REPROCESS_SOURCE_MISSING");
    EXPECT_EQ(missing["context"], core::Json::parse(R"({"filesMissing":1,"filesPresent":0,"filesTotal":1})"));
    EXPECT_EQ(stored_rows(), before);

    // Compared rows must be checked before this point, as the test now changes the tables itself.
    // With both links from file to session removed, the session has no sources: the total is 0,
    // yet the code is the same as for a missing file.
    exec("UPDATE ibt_files SET session_id = NULL");
    exec("DELETE FROM source_file_sessions");
    const core::Json none = refusal(reprocess());
    EXPECT_EQ(none["context"], core::Json::parse(R"({"filesMissing":0,"filesPresent":0,"filesTotal":0})"));
    EXPECT_EQ(none["code"], "REPROCESS_SOURCE_MISSING");
    EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(ReprocessSessionTest, AnUnreachableCloudKeepsAnUploadedSessionButNotANewOne) {
    // The connection is dropped before a reply is sent, so the command cannot learn whether the
    // cloud deleted anything.
    FakeReply dropped(200, "{}");
    dropped.drop = test::FakeDrop::before_reply;
    backend_.route("POST", std::string(sync::kDeleteSessionPath), dropped);

    exec("UPDATE sessions SET is_synced = 1");
    // The refusal has to leave the session in place; the second half of the test reprocesses the
    // same id.
    EXPECT_EQ(refusal(reprocess())["code"], "REPROCESS_CLOUD_UNREACHABLE");
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM sessions"), 1);

    // With both flags cleared the row carries no mark of an upload, so the local removal goes
    // ahead and the reply reports cloudDeleted as false.
    exec("UPDATE sessions SET is_synced = 0, cloud_seen = 0");
    const CommandReply reply = reprocess();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(core::Json::parse(*reply)["cloudDeleted"], false);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM sessions"), 0);
}

}  // namespace
}  // namespace zv::commands
