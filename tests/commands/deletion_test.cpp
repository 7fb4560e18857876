// The delete commands against the stand-in backend: a lap or a session only
// here, only in the cloud or in both, a cloud delete that failed or an account
// that moved during one, and a bulk selection followed through its progress.

#include "commands/account/deletion.hpp"

#include "backend_command_test.hpp"
#include "storage/account_scope.hpp"
#include "storage/sessions/deletion_marks.hpp"
#include "support/emitted_events.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "sync/account/deletion.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

namespace zv::commands {
namespace {

using test::FakeReply;

constexpr const char* kOtherAccount = "0b6f7c1e-2d3a-4f5b-9c8d-7e6f5a4b3c2d";
constexpr const char* kSessionDeleted =
    R"({"deleted":true,"lap_ids":["x"],"laps_deleted":1,"r2_cleanup_failures":0})";

// The run appends to this on the runtime's executor while the test may read it, hence the mutex.
// Both sides hold it through a shared_ptr, so the record lasts as long as either needs it.
struct RecordedWaits {
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> waits;
};

// The runner's pauses pass at once and are recorded.
core::async::Task<void> record_deletion_wait(std::shared_ptr<RecordedWaits> record, std::chrono::milliseconds delay) {
    const std::lock_guard lock(record->mutex);
    record->waits.push_back(delay);
    co_return;
}

// Adds to the signed-in backend fixture what the delete commands need besides the service: an
// operation registry, an event sink and recorded pauses. Each command gets its own
// DeletionServices from services(), but all of them share these three, so a test can watch a run
// that outlasts the command that began it.
class DeletionCommandTest : public testing::BackendCommandTest {
protected:
    // Writes a session and its laps in one sync state. A null owner leaves both owner columns
    // NULL, which is a session no account has adopted. Laps are named after the session and get
    // slower by 1 ms each: "s" with two laps gives s-lap1 at 90001 and s-lap2 at 90002, so
    // deleting the first one has to change the best time.
    void add_session(const std::string& id, const char* owner, std::int64_t synced, int laps = 0) {
        exec("INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at, owner_user_id, "
             "owner_environment, is_synced, total_laps) VALUES (?1, 'T', 'C', 'Practice', '2025-01-01T10:00:00+00:00', "
             "'x', ?2, ?3, ?4, ?5)",
             id, owner ? std::optional<std::string>(owner) : std::nullopt,
             owner ? std::optional<std::string>("production") : std::nullopt, synced, laps);
        for (int n = 1; n <= laps; ++n) {
            exec("INSERT INTO laps (id, session_id, lap_number, lap_time_ms, summary, braking_zones, created_at, "
                 "is_synced, is_valid) VALUES (?1, ?2, ?3, ?4, '{}', '[]', 'x', ?5, 1)",
                 fmt::format("{}-lap{}", id, n), id, n, 90000 + n, synced);
        }
    }

    // Reads the state the tests turn on: 0 is a row that exists only here, 1 an uploaded one, 2
    // one marked as deleted. Deleted rows stay in their table. The table name is formatted in
    // because SQL cannot bind one; the id is bound.
    std::int64_t synced(const std::string& table, const std::string& id) {
        return value<std::int64_t>(fmt::format("SELECT is_synced FROM {} WHERE id = ?1", table), id);
    }

    void route_inventory(const std::vector<std::string>& ids) {
        std::string rows = "[";
        // The text starts as "[" with length 1, so the first row gets no comma and later ones do.
        // An empty list gives "[]", an inventory without sessions.
        for (const auto& id : ids) rows += fmt::format(R"({}{{"id":"{}","total_laps":1}})", rows.size() > 1 ? "," : "", id);
        backend_.route("POST", std::string(sync::kDeletionInventoryPath), FakeReply(200, rows + "]"));
    }

    DeletionServices services() {
        DeletionServices s;
        s.service = harness_.service;
        s.registry = registry_;
        s.emit = events_.emitter();
        s.executor = harness_.runtime.executor();
        s.exclusion_wait = std::chrono::milliseconds(200);
        // The lambda owns a share of the record and passes it by value to a free coroutine, which
        // keeps it in its own frame. Were the lambda itself the coroutine, its capture would be
        // gone once the lambda was destroyed, even with the task still unfinished.
        s.wait = [record = waits_](std::chrono::milliseconds delay) { return record_deletion_wait(record, delay); };
        return s;
    }

    CommandReply lap(const std::string& id) {
        return harness_.run(delete_lap(services(), id, harness_.confirmed_revision()));
    }
    CommandReply session(const std::string& id) {
        return harness_.run(delete_session(services(), id, harness_.confirmed_revision()));
    }
    // Reduces a refusal to something short to compare: the code if the error is a JSON command
    // error, otherwise the plain text as it is. A success gives "(success)", so an unexpected one
    // shows up as a mismatch instead of a read of a missing error.
    static std::string error_code(const CommandReply& reply) {
        if (reply) return "(success)";
        auto parsed = core::parse_strict(reply.error());
        return parsed && parsed->is_object() ? parsed->at("code").get<std::string>() : reply.error();
    }

    // Counts lap and session deletes but not inventory requests, so 0 does not mean that the
    // backend was left alone.
    std::size_t cloud_deletes() {
        return backend_.requests_to("POST", std::string(sync::kDeleteLapPath)).size() +
               backend_.requests_to("POST", std::string(sync::kDeleteSessionPath)).size();
    }

    // These members are destroyed before the harness in the base class, so a test that starts a
    // run has to see it end before returning.
    core::SharedOperationRegistry registry_ = std::make_shared<core::OperationRegistry>();
    test::EmittedEvents events_;
    std::shared_ptr<RecordedWaits> waits_ = std::make_shared<RecordedWaits>();
};

TEST_F(DeletionCommandTest, ALapIsDeletedWhereverItLives) {
    add_session("s", sync::testing::kUserId, 0, 2);
    const CommandReply null_reply(std::string("null"));

    // Only here: no request, the lap is a tombstone and the session counts one lap less.
    EXPECT_EQ(lap("s-lap1"), null_reply);
    EXPECT_EQ(synced("laps", "s-lap1"), 2);
    EXPECT_EQ(value<std::int64_t>("SELECT total_laps FROM sessions WHERE id = 's'"), 1);
    // s-lap1 held the best time with 90001; with it gone, the session's best is recomputed from
    // s-lap2.
    EXPECT_EQ(value<std::int64_t>("SELECT best_lap_time_ms FROM sessions WHERE id = 's'"), 90002);
    EXPECT_EQ(cloud_deletes(), 0u);
    EXPECT_EQ(lap("s-lap1"), std::unexpected(std::string("Lap is already deleted.")));

    // Uploaded, and the backend still holds linked records: nothing changes here.
    exec("UPDATE laps SET is_synced = 1 WHERE id = 's-lap2'");
    backend_.route("POST", std::string(sync::kDeleteLapPath), FakeReply(409, R"({"code":"fk_violation"})"));
    EXPECT_EQ(error_code(lap("s-lap2")), "DELETE_BLOCKED");
    EXPECT_EQ(synced("laps", "s-lap2"), 1);

    // Uploaded, and the cloud deletes it.
    backend_.route("POST", std::string(sync::kDeleteLapPath), FakeReply(200, "{}"));
    EXPECT_EQ(lap("s-lap2"), null_reply);
    EXPECT_EQ(synced("laps", "s-lap2"), 2);

    // Only in the cloud.
    EXPECT_EQ(lap("cloud-lap"), null_reply);
    const auto sent = backend_.requests_to("POST", std::string(sync::kDeleteLapPath));
    // The blocked delete, the one that worked and the cloud-only one make three. Deleting s-lap1
    // and asking for it again sent nothing, so index 2 is the cloud-only lap.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].body, R"({"lap_id":"cloud-lap"})");
}

TEST_F(DeletionCommandTest, RefusalsBeforeAnythingIsTouched) {
    add_session("s", sync::testing::kUserId, 1, 1);
    add_session("theirs", kOtherAccount, 1, 1);
    add_session("unowned", nullptr, 1, 1);
    struct Case {
        const char* what;
        std::string id;
        std::string revision;
        std::string refusal;  // the plain text, or the command error's code
    };
    const std::string confirmed = harness_.confirmed_revision();
    // Both cases run with the sync flag set. The stale revision still gets the account message and
    // not SYNC_BUSY, which pins the order of the two checks.
    const Case cases[] = {
        {"a stale revision, refused before the busy sync is looked at", "s", "0:true",
         "Account changed before confirmation. Refresh and try again."},
        {"a running sync", "s", confirmed, "SYNC_BUSY"},
    };
    harness_.service->sync_in_progress().store(true);
    for (const Case& c : cases) {
        EXPECT_EQ(error_code(harness_.run(delete_lap(services(), c.id + "-lap1", c.revision))), c.refusal) << c.what;
        EXPECT_EQ(error_code(harness_.run(delete_session(services(), c.id, c.revision))), c.refusal) << c.what;
    }
    harness_.service->sync_in_progress().store(false);

    // Ownership is judged from the local row: another account's session and one without an owner
    // are refused with different codes, although both are marked as uploaded.
    EXPECT_EQ(error_code(lap("theirs-lap1")), "SESSION_OWNED_BY_OTHER_ACCOUNT");
    EXPECT_EQ(error_code(session("unowned")), "SESSION_NOT_ADOPTED");
    EXPECT_EQ(session("nowhere"), std::unexpected(std::string("Session not found: nowhere")));

    *harness_.service->state->signed_in_flag().write() = false;
    EXPECT_EQ(lap("cloud-lap"), std::unexpected(std::string("Not authenticated. Please sign in.")));
    EXPECT_EQ(session("s"), std::unexpected(std::string("Not authenticated. Please sign in.")));
    // Covers the refusals above as a whole: not even an inventory request went out, and the count
    // below shows that no lap was marked on the way.
    EXPECT_TRUE(backend_.requests().empty());
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM laps WHERE is_synced = 2"), 0);
}

// The cloud deleted the lap, then the account moved before the mark here:
// the lap keeps a note, the next request marks it without asking the cloud
// again, and the account's noted laps can be marked in one pass.
TEST_F(DeletionCommandTest, ALapTheCloudDeletedAsTheAccountMovedIsMarkedLater) {
    add_session("s", sync::testing::kUserId, 1, 3);
    backend_.route("POST", std::string(sync::kDeleteLapPath), FakeReply(200, "{}"));
    test::LogCapture log;
    // The callback moves the account epoch at the moment this line is logged, which is after the
    // cloud's reply and before the local mark. Moving it before the call would only test the
    // revision check.
    log.on_first_line("[delete-lap] Complete: lap=s-lap1", [this] { ++harness_.service->backend.account_epoch; });

    EXPECT_EQ(lap("s-lap1"), std::unexpected(std::string("Account changed during deletion. Refresh History.")));
    EXPECT_EQ(synced("laps", "s-lap1"), 1);
    {
        auto db = harness_.service->db.lock();
        // The inner scope gives the database back before the next command needs it.
        EXPECT_EQ(storage::lap_gone_from_cloud(*db, "s-lap1"), true);
    }

    // lap() reads the revision again, so this request is confirmed for the moved epoch. The note
    // stands in for the cloud's answer, which is why the request count below stays at 1.
    EXPECT_EQ(lap("s-lap1"), CommandReply(std::string("null")));
    EXPECT_EQ(synced("laps", "s-lap1"), 2);
    EXPECT_EQ(backend_.requests_to("POST", std::string(sync::kDeleteLapPath)).size(), 1u);

    // What a later check of the account does with such laps.
    add_session("theirs", kOtherAccount, 1, 1);
    {
        auto db = harness_.service->db.lock();
        ASSERT_TRUE(storage::note_lap_gone_from_cloud(*db, "s-lap2"));
        ASSERT_TRUE(storage::note_lap_gone_from_cloud(*db, "theirs-lap1"));
        // One lap is marked, not two: theirs-lap1 has a note but belongs to another account, and
        // s-lap1 was marked before. The environment has to equal the "production" that add_session
        // writes. s-lap3 has no note and stays uploaded, so the session goes from three laps to
        // one.
        EXPECT_EQ(storage::mark_laps_gone_from_cloud(*db, storage::AccountScope{sync::testing::kUserId, "production"}),
                  1u);
    }
    EXPECT_EQ(synced("laps", "s-lap2"), 2);
    EXPECT_EQ(synced("laps", "s-lap3"), 1);
    EXPECT_EQ(synced("laps", "theirs-lap1"), 1);
    EXPECT_EQ(value<std::int64_t>("SELECT total_laps FROM sessions WHERE id = 's'"), 1);
}

TEST_F(DeletionCommandTest, ASessionIsDeletedHereAndInTheCloud) {
    add_session("local", sync::testing::kUserId, 0, 2);
    const CommandReply local = session("local");
    ASSERT_TRUE(local) << local.error();
    // lapsDeleted counts what the cloud removed. It is 0 here although both local laps are marked,
    // as the query below shows.
    EXPECT_EQ(core::Json::parse(*local), core::Json::parse(R"({"lapsDeleted":0,"blobsDeleted":0,"errors":[]})"));
    EXPECT_TRUE(backend_.requests().empty());
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM laps WHERE session_id = 'local' AND is_synced = 2"), 2);

    add_session("up", sync::testing::kUserId, 1, 2);
    route_inventory({"up"});
    backend_.route("POST", std::string(sync::kDeleteSessionPath),
                   FakeReply(200, R"({"deleted":true,"lap_ids":["a","b"],"laps_deleted":2,"r2_cleanup_failures":1})"));
    // One object the cloud could not clean up is reported in `errors`, but the command still
    // succeeds and the session is marked. A bulk run treats the same reply as a failure.
    const CommandReply up = session("up");
    ASSERT_TRUE(up) << up.error();
    EXPECT_EQ(core::Json::parse(*up),
              core::Json::parse(R"({"lapsDeleted":2,"blobsDeleted":0,"errors":["Cloud telemetry cleanup pending: 1 objects"]})"));
    EXPECT_EQ(synced("sessions", "up"), 2);
    EXPECT_EQ(session("up"), std::unexpected(std::string("Session is already deleted.")));
}

TEST_F(DeletionCommandTest, ACloudDeleteThatFailedIsSentAgainOnTheNextRequest) {
    add_session("up", sync::testing::kUserId, 1, 1);
    route_inventory({"up"});
    backend_.route("POST", std::string(sync::kDeleteSessionPath), FakeReply(500, "boom"));
    // The mark of 2 below shows that the session is marked here before the cloud delete is known
    // to have worked. The failed delete has to be remembered apart from that mark, or the next
    // request would stop at "already deleted".
    EXPECT_EQ(error_code(session("up")), "SYNC_FAILED");
    // Marked here already, yet not "already deleted": the cloud still holds it.
    EXPECT_EQ(synced("sessions", "up"), 2);

    backend_.route("POST", std::string(sync::kDeleteSessionPath), FakeReply(200, kSessionDeleted));
    const CommandReply again = session("up");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(core::Json::parse(*again)["lapsDeleted"], 1);
    EXPECT_EQ(backend_.requests_to("POST", std::string(sync::kDeleteSessionPath)).size(), 2u);
    // The inventory route still lists `up`, yet nothing is sent a third time: once the cloud has
    // confirmed the delete, the local state decides.
    EXPECT_EQ(session("up"), std::unexpected(std::string("Session is already deleted.")));
}

// Together with the test above this fixes the order for an uploaded session: inventory first, then
// the local mark, then the cloud delete. A failure at the first step leaves nothing to undo.
TEST_F(DeletionCommandTest, AFailedInventoryLeavesTheSessionUntouched) {
    add_session("up", sync::testing::kUserId, 1, 1);
    backend_.route("POST", std::string(sync::kDeletionInventoryPath), FakeReply(503, "down"));
    EXPECT_FALSE(session("up"));
    EXPECT_EQ(synced("sessions", "up"), 1);
    EXPECT_TRUE(backend_.requests_to("POST", std::string(sync::kDeleteSessionPath)).empty());
}

class BulkDeletionTest : public DeletionCommandTest {
protected:
    // The whole run on its own, for a fresh operation over `ids`.
    core::OperationProgress run_bulk(const std::vector<std::string>& ids) {
        // Skips the command and with it the check of the selection against the inventory, so the
        // tests using this need no inventory route. harness_.run returns once the run has ended,
        // which makes the snapshot the final state.
        auto operation = registry_->create_operation(static_cast<std::uint32_t>(ids.size()));
        harness_.run(
            run_bulk_session_deletion(services(), operation, ids, harness_.service->backend.account_epoch.load()));
        return operation->snapshot();
    }
    core::Json last_event() {
        const auto all = events_.all();
        return all.empty() ? core::Json() : all.back().payload;
    }
};

TEST_F(BulkDeletionTest, TheSelectionMustMatchTheCloudInventory) {
    route_inventory({"a", "b"});
    // An empty selection, a duplicate, and an id the inventory does not hold. None may leave an
    // operation behind in the registry, which the size check at the end confirms.
    const std::vector<std::string> refused[] = {{}, {"a", "a"}, {"a", "c"}};
    for (const auto& ids : refused) {
        EXPECT_EQ(harness_.run(delete_sessions_bulk(services(), ids, harness_.confirmed_revision())),
                  std::unexpected(std::string("Cloud selection changed. Refresh History and confirm again.")));
    }
    EXPECT_EQ(harness_.run(delete_sessions_bulk(services(), {"a"}, "0:true")),
              std::unexpected(std::string("Account changed before confirmation. Refresh and try again.")));
    EXPECT_EQ(registry_->size(), 0u);
}

TEST_F(BulkDeletionTest, TheCommandStartsARunThatDeletesEverySessionAndThenLeaves) {
    add_session("a", sync::testing::kUserId, 1, 1);
    route_inventory({"a", "cloud-only"});
    backend_.route("POST", std::string(sync::kDeleteSessionPath), FakeReply(200, kSessionDeleted));

    const CommandReply reply =
        harness_.run(delete_sessions_bulk(services(), {"a", "cloud-only"}, harness_.confirmed_revision()));
    ASSERT_TRUE(reply) << reply.error();
    const core::Json started = core::Json::parse(*reply);
    EXPECT_EQ(started["total"], 2);
    EXPECT_EQ(started["succeeded"], 0);
    // The command answers with nothing succeeded yet while the run goes on by itself. The
    // operation leaves the registry at the very end, so once it is empty the events and waits can
    // be read as complete.
    ASSERT_TRUE(test::eventually([this] { return registry_->size() == 0; }, std::chrono::seconds(10)));

    const auto events = events_.all();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().event, kDeleteProgressEvent);
    EXPECT_EQ(events.front().payload["phase"], "deleting");
    EXPECT_EQ(events.back().payload["operationId"], started["operationId"]);
    EXPECT_EQ(events.back().payload["phase"], "complete");
    EXPECT_EQ(events.back().payload["completed"], 2);
    EXPECT_EQ(events.back().payload["currentItem"], nullptr);
    EXPECT_EQ(synced("sessions", "a"), 2);
    const std::lock_guard lock(waits_->mutex);
    // Two sessions give one pause of 100 ms between them. The 30000 ms pause comes after the last
    // session and before the operation leaves the registry; it takes no real time here because the
    // wait is only recorded.
    EXPECT_EQ(waits_->waits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(100),
                                                                     std::chrono::milliseconds(30000)}));
}

// The second of three sessions fails in one way or another: the first is
// done, the third never attempted, the run ends cancelled.
TEST_F(BulkDeletionTest, TheFirstFailureStopsTheRun) {
    // `error_start` is a format string that receives the case's prefix: "Delete {}-b: " becomes
    // "Delete c1-b: ", and the doubled brace in the last case yields a single one. `second_synced`
    // is 2 where the run got as far as the cloud, since the mark comes first, and 1 where the
    // owner check refused the session.
    struct Case {
        const char* what;
        const char* owner_of_second;
        FakeReply second_reply;
        std::string error_start;
        std::int64_t second_synced;
    };
    const Case cases[] = {
        {"the cloud refused", sync::testing::kUserId, FakeReply(500, "boom"), "Delete {}-b: ", 2},
        {"objects left to clean", sync::testing::kUserId,
         FakeReply(200, R"({"deleted":true,"lap_ids":[],"laps_deleted":0,"r2_cleanup_failures":3})"),
         "Cloud telemetry cleanup pending: 3 objects", 2},
        {"another account's session", kOtherAccount, FakeReply(200, kSessionDeleted),
         R"(Delete {}-b: {{"code":"SESSION_OWNED_BY_OTHER_ACCOUNT")", 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The cases share one database, so a new prefix for each keeps the session ids apart.
        const std::string prefix = fmt::format("c{}", ++n);
        add_session(prefix + "-a", sync::testing::kUserId, 1);
        add_session(prefix + "-b", c.owner_of_second, 1);
        add_session(prefix + "-c", sync::testing::kUserId, 1);
        backend_.forget_requests();
        // Replies are handed out in order. The third would let session c succeed, so c staying at
        // 1 below shows that the run stopped and not that the cloud refused it.
        backend_.route_sequence("POST", std::string(sync::kDeleteSessionPath),
                                {FakeReply(200, kSessionDeleted), c.second_reply, FakeReply(200, kSessionDeleted)});

        const auto progress = run_bulk({prefix + "-a", prefix + "-b", prefix + "-c"});
        EXPECT_EQ(progress.completed, 1u) << c.what;
        EXPECT_EQ(progress.failed, 1u) << c.what;
        ASSERT_EQ(progress.errors.size(), 1u) << c.what;
        EXPECT_TRUE(progress.errors[0].starts_with(fmt::format(fmt::runtime(c.error_start), prefix))) << progress.errors[0];
        EXPECT_EQ(progress.phase, core::OperationPhase::cancelled) << c.what;
        EXPECT_EQ(progress.current_item, std::nullopt) << c.what;
        EXPECT_EQ(last_event(), core::operation_progress_to_json(progress)) << c.what;
        EXPECT_EQ(synced("sessions", prefix + "-a"), 2) << c.what;
        EXPECT_EQ(synced("sessions", prefix + "-b"), c.second_synced) << c.what;
        EXPECT_EQ(synced("sessions", prefix + "-c"), 1) << c.what;
    }
}

TEST_F(BulkDeletionTest, ACancelLetsTheCurrentSessionFinish) {
    for (const char* id : {"a", "b", "c"}) add_session(id, sync::testing::kUserId, 1);
    backend_.route("POST", std::string(sync::kDeleteSessionPath), FakeReply(200, kSessionDeleted));
    // Holding the replies before the run starts fixes the timing: one request having arrived means
    // that the delete of `a` is under way, and the cancel lands before its reply. After the
    // release `a` is completed, and `b` is neither marked nor sent.
    backend_.hold();
    auto operation = registry_->create_operation(3);
    // start() hands back a future instead of waiting; run() would block here, with the reply held
    // and nobody left to release it.
    auto pending = harness_.start(run_bulk_session_deletion(services(), operation, {"a", "b", "c"},
                                                            harness_.service->backend.account_epoch.load()));
    ASSERT_TRUE(backend_.await_requests(1));
    registry_->cancel_operation_by_id(operation->operation_id());
    backend_.release();
    ASSERT_EQ(pending.wait_for(sync::testing::kBoundedWait), std::future_status::ready);

    EXPECT_EQ(operation->completed(), 1u);
    EXPECT_EQ(operation->phase(), core::OperationPhase::cancelled);
    EXPECT_EQ(cloud_deletes(), 1u);
    EXPECT_EQ(synced("sessions", "a"), 2);
    EXPECT_EQ(synced("sessions", "b"), 1);
}

TEST_F(BulkDeletionTest, ARunningSyncKeepsTheRunFromDeletingAnything) {
    add_session("a", sync::testing::kUserId, 1);
    harness_.service->sync_in_progress().store(true);
    const auto progress = run_bulk({"a"});
    EXPECT_EQ(progress.failed, 1u);
    ASSERT_EQ(progress.errors.size(), 1u);
    // The error is the bare command error, without the "Delete a: " that a failing session puts in
    // front, so it can be parsed for its code. The run counts one failure although it tried no
    // session.
    EXPECT_EQ(error_code(std::unexpected(progress.errors[0])), "SYNC_BUSY");
    EXPECT_EQ(progress.phase, core::OperationPhase::cancelled);
    EXPECT_TRUE(backend_.requests().empty());
    EXPECT_EQ(synced("sessions", "a"), 1);
}

}  // namespace
}  // namespace zv::commands
