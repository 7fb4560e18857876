// The orphan-object pass against the stand-in object store: a few of the
// user's queued objects per pass, oldest first; what a failure, a malformed
// key, an already-gone object and the pass's deadline do to a queued row.

#include "sync/cycle/orphan_objects.hpp"

#include "core/clock.hpp"
#include "storage/sessions/deletion_marks.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "sync_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <optional>

namespace zv::sync::orphan_objects_testing {
namespace {

using test::FakeBackend;
using test::FakeReply;
using test::ObjectStoreFault;
using testing::ServiceHarness;
using testing::kToken;
using testing::kUserId;

// Drives clean_r2_orphans through a service harness, with queue rows in a migrated database and a
// fake backend that records requests and can refuse, fail or hold them. A test queues keys, may
// stage a fault or an interruption, runs a pass, then reads the requests sent, the row's retry
// count and the captured log. A missing row means the object counts as deleted; a count of 0 means
// the pass charged it nothing. The fake remembers requests across passes, so a test must forget
// them before it counts again.
const std::string kPresign(FakeBackend::kPresignPath);

// Pads the number to twelve digits, so 7 ends in 000000000007 and the whole string has the shape
// of a UUID, which the pass demands of a lap id.
std::string lap_id(int n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }
std::string key_of(const std::string& user, const std::string& lap) {
    return fmt::format("production/users/{}/laps/{}.json.gz", user, lap);
}

// Signs in before each test, so a pass finds a user unless the test signs out. The queue and
// retries helpers hold the database lock for one call and free it on return, which leaves it
// available to the pass that follows.
class OrphanObjectsTest : public ::testing::Test {
protected:
    void SetUp() override { harness_.sign_in(kToken, kUserId); }

    // Queues a key (of the signed-in user unless told) and stores its object.
    void queue(const std::string& key, const std::string& user = kUserId) {
        auto db = harness_.service->db.lock();
        ASSERT_TRUE(storage::enqueue_r2_orphan(*db, key, user, storage::kOrphanPostFailedCleanup));
    }
    // The object is stored under the lap id alone, whatever the user, so two users must not share
    // a number.
    void queue_lap(int n, const std::string& user = kUserId) {
        queue(key_of(user, lap_id(n)), user);
        backend_.put_object(FakeBackend::object_key_of(lap_id(n)), "blob");
    }
    // The row's retry count; none once it left the queue.
    std::optional<std::int64_t> retries(const std::string& key) {
        auto db = harness_.service->db.lock();
        // The outer dereference expects the query itself to succeed; the optional inside it is
        // empty when no row has the key.
        return *db->query_optional<std::int64_t>("SELECT retry_count FROM r2_orphan_queue WHERE r2_key = ?1", key);
    }
    // Pins the sign-in generation afresh at each call, so a sign-out made earlier is already part
    // of what it pins, unlike one that comes while the pass runs.
    void pass() { harness_.run(clean_r2_orphans(*harness_.service, pin_sign_in_generation(harness_.service->backend))); }
    // The lap ids the presign function was asked to delete, in order.
    std::vector<std::string> deleted_laps() const {
        // Read from the presign requests, not from the store, so an id appears here even when the
        // delete that follows fails.
        std::vector<std::string> laps;
        for (const auto& seen : backend_.requests_to("POST", kPresign)) {
            laps.push_back(core::Json::parse(seen.body).at("lap_id").get<std::string>());
        }
        return laps;
    }

    // Members are built in this order and destroyed in reverse, so the clock, backend and folder
    // exist before harness_ is built from them and outlive it.
    core::FakeClock clock_;
    FakeBackend backend_;
    test::TempDir folder_;
    ServiceHarness harness_{backend_, testing::migrated_database(folder_.path()), &clock_};
};

TEST_F(OrphanObjectsTest, DeletesTenOfTheUsersObjectsPerPassOldestFirst) {
    for (int n = 1; n <= 15; ++n) {
        queue_lap(n);
        // The foreign row lands fourth in the queue. Without a filter on the user the first pass
        // would take laps 1, 2, 3, 100 and 4 to 9 instead of 1 to 10.
        if (n == 3) queue_lap(100, "other-user");
    }
    test::LogCapture log("info");
    pass();
    std::vector<std::string> first;
    for (int n = 1; n <= 10; ++n) first.push_back(lap_id(n));
    EXPECT_EQ(deleted_laps(), first);
    // Laps 10 and 11 sit on either side of the limit: the tenth row is gone, the eleventh is still
    // queued with no retry charged.
    EXPECT_EQ(retries(key_of(kUserId, lap_id(10))), std::nullopt);
    EXPECT_EQ(retries(key_of(kUserId, lap_id(11))), 0);
    EXPECT_EQ(backend_.object(FakeBackend::object_key_of(lap_id(1))), std::nullopt);
    EXPECT_TRUE(log.contains("[r2-orphan] Processing 10 queued orphan(s)"));
    EXPECT_TRUE(log.contains("[r2-orphan] Cleaned 10/10 orphan(s)"));
    EXPECT_EQ(log.count("operation=delete_orphan"), 10U) << log.text();

    // Dropping the first ten requests makes the next count cover the second pass alone: 15 queued
    // less 10 deleted leaves 5, starting at lap 11.
    backend_.forget_requests();
    pass();
    EXPECT_EQ(deleted_laps().size(), 5U);
    EXPECT_EQ(deleted_laps().front(), lap_id(11));
    // Another user's object waits for that user, its count untouched.
    EXPECT_EQ(retries(key_of("other-user", lap_id(100))), 0);
    EXPECT_TRUE(backend_.object(FakeBackend::object_key_of(lap_id(100))));
}

TEST_F(OrphanObjectsTest, EachFailureCostsOneRetryAndAnAlreadyGoneObjectCountsAsDeleted) {
    struct Case {
        const char* name;
        std::string key;
        std::function<void(FakeBackend&)> setup;
        // Whether the presign function is called at all; cleaned tells whether the row leaves the
        // queue. A store fault splits the two: the request goes out and the row stays.
        bool sends;
        bool cleaned;
    };
    const auto store_fault = [](int status, const char* code) {
        // Captures by value, since the returned function runs after store_fault has ended. The
        // fault covers one object request, which the case's own delete uses up, so the next case
        // meets a working store.
        return [=](FakeBackend& b) { b.fail_object_requests(1, ObjectStoreFault{status, code, ""}); };
    };
    const auto nothing = [](FakeBackend&) {};
    // The presign function's refusal stays routed, so it comes last.
    const std::vector<Case> cases = {
        {"access denied", key_of(kUserId, lap_id(1)), store_fault(403, "AccessDenied"), true, false},
        {"store error", key_of(kUserId, lap_id(2)), store_fault(500, "InternalError"), true, false},
        {"slow down", key_of(kUserId, lap_id(3)), store_fault(503, "SlowDown"), true, false},
        {"already gone", key_of(kUserId, lap_id(4)), nothing, true, true},
        {"bare key", lap_id(5) + ".json.gz", nothing, true, true},
        {"no .json.gz", fmt::format("production/users/{}/laps/{}.gz", kUserId, lap_id(6)), nothing, false, false},
        {"not a uuid", fmt::format("production/users/{}/laps/lap-7.json.gz", kUserId), nothing, false, false},
        {"presign refused", key_of(kUserId, lap_id(8)),
         [](FakeBackend& b) { b.route("POST", kPresign, FakeReply(500, R"({"error":"boom"})")); }, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Queues the row without storing an object, so the two cleaned cases show that deleting an
        // absent object succeeds.
        queue(c.key);
        c.setup(backend_);
        backend_.forget_requests();
        test::LogCapture log("info");
        pass();
        EXPECT_EQ(!deleted_laps().empty(), c.sends);
        // A new row starts at 0, so one failure reads 1, even for a malformed key that never
        // reached the backend.
        EXPECT_EQ(retries(c.key), c.cleaned ? std::nullopt : std::optional<std::int64_t>(1));
        EXPECT_EQ(log.contains("[r2-orphan] Cleaned 1/1 orphan(s)"), c.cleaned) << log.text();
        EXPECT_EQ(log.contains("[r2-orphan] Cleanup failed (retry 1): "), !c.cleaned) << log.text();
        if (!c.sends) {
            EXPECT_TRUE(log.contains("Invalid queued telemetry object reference")) << log.text();
            EXPECT_FALSE(log.contains("[r2-operation]")) << log.text();
        }
        // Failed rows stay queued and would join the next case's pass, spoiling its 1/1 count. The
        // lock is taken after the pass and freed at the end of the iteration, before queue needs
        // it again.
        auto db = harness_.service->db.lock();
        ASSERT_TRUE(db->execute_batch("DELETE FROM r2_orphan_queue"));
    }
}

TEST_F(OrphanObjectsTest, ARowStaysAfterFiveFailuresAndIsNotSelectedAgain) {
    // The path names user x, yet the row is queued under the signed-in user and still gets
    // selected, so ownership comes from the row and not from the key. The id is no UUID, which
    // makes a pass fail without any backend setup.
    const std::string key = "production/users/x/laps/not-a-lap.json.gz";
    queue(key);
    for (int attempt = 1; attempt <= 5; ++attempt) pass();
    EXPECT_EQ(retries(key), 5);
    // Capture starts after the fifth failure, so the silence belongs to the sixth pass alone: with
    // no row selected it does not even announce a batch.
    test::LogCapture log("info");
    pass();
    EXPECT_EQ(retries(key), 5);
    EXPECT_FALSE(log.contains("[r2-orphan]")) << log.text();
}

TEST_F(OrphanObjectsTest, SignedOutNothingIsTouched) {
    queue_lap(1);
    harness_.sign_out();
    pass();
    EXPECT_TRUE(backend_.requests().empty());
    EXPECT_EQ(retries(key_of(kUserId, lap_id(1))), 0);
}

TEST_F(OrphanObjectsTest, TheDeadlineOrASignOutStopsThePassWithTheRowsUnchanged) {
    struct Case {
        const char* name;
        std::function<void()> interrupt;
        // The deadline abandons the request in flight; a sign-out lets it finish.
        bool deadline;
    };
    const std::vector<Case> cases = {
        {"deadline", [this] { clock_.advance(kOrphanPassDeadline); }, true},
        {"sign-out", [this] { harness_.sign_out(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Brings the user back if the case before ended in a sign-out.
        harness_.sign_in(kToken, kUserId);
        // Rows survive the first case, so the second queues the same two keys again and must still
        // find their counts at 0.
        queue_lap(1);
        queue_lap(2);
        backend_.forget_requests();
        test::LogCapture log("info");
        // Held replies keep the pass inside its first request. Waiting for that request matters:
        // an interruption that landed earlier could end the pass with nothing sent, and the count
        // of 1 below would fail.
        backend_.hold();
        auto running = harness_.start(clean_r2_orphans(*harness_.service, pin_sign_in_generation(harness_.service->backend)));
        ASSERT_TRUE(backend_.await_requests(1));
        c.interrupt();
        // After a sign-out the reply is let go, and the pass must notice the change once the
        // request returns. At the deadline nothing is released, so the pass has to end while its
        // request is still unanswered.
        if (!c.deadline) backend_.release();
        ASSERT_EQ(running.wait_for(testing::kBoundedWait), std::future_status::ready);
        // Frees the request that the deadline case left held.
        backend_.release();
        EXPECT_EQ(backend_.requests().size(), 1U);
        // An interruption is not a failure, so it uses up none of a row's five tries, neither for
        // the lap in flight nor for the one not yet started.
        EXPECT_EQ(retries(key_of(kUserId, lap_id(1))), 0);
        EXPECT_EQ(retries(key_of(kUserId, lap_id(2))), 0);
        EXPECT_EQ(log.contains("[r2-orphan] Cleanup pass hit its deadline; the rest waits for the next cycle"),
                  c.deadline)
            << log.text();
        EXPECT_FALSE(log.contains("Cleanup failed")) << log.text();
    }
}

}  // namespace
}  // namespace zv::sync::orphan_objects_testing
