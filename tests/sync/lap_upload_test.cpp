// One lap into the cloud against the stand-in backend: the blob PUT and the
// registration as sent, byte for byte; the size limits; each failing step
// with its retries, its clean-up of the stored blob and the orphan queue.

#include "sync/uploads/lap_upload.hpp"

#include "storage/recordings/sample_blob.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "sync/uploads/upload_request.hpp"
#include "sync_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zv::sync::lap_upload_testing {
namespace {

using test::FakeBackend;
using test::FakeReply;
using test::ObjectStoreFault;
using testing::ServiceHarness;
namespace e = sync_errors;

// Runs upload_lap against a fake backend and checks what was sent, stored, logged and returned. A
// normal upload asks for a presigned URL, PUTs the blob there, then POSTs a registration naming
// the blob's URL; a very small blob skips the first two steps. Later tests break one step at a
// time and check whether the blob is kept, deleted or queued as an orphan. The fixture's backend
// holds routes, armed faults and recorded requests across uploads, so tests that loop clear the
// records before each case. The last two tests cover the retry delay and the reply parser by
// themselves.
constexpr const char* kLapId = "8e2f4c61-0b3a-4d7e-9f15-6a2c8d4e1b70";
constexpr const char* kSessionId = "c4a1e9d2-5f3b-4a68-8e17-2b9d0f6c3a54";
using testing::kToken;
using testing::kUserId;
constexpr std::string_view kLapPath = kLapUploadPath;
const std::string kRegistered = R"([{"id":"cloud-lap-7","source_identity":null,"created":true}])";

// Bytes follow i * 31 + 7 modulo 256, so byte 0 is 7, byte 8 is 255 and byte 9 wraps to 30. The
// pattern repeats only after 256 bytes, which lets a comparison with the stored object notice
// shifted or missing data.
LapUploadRecord lap_with_blob(std::size_t blob_bytes) {
    LapUploadRecord lap;
    lap.id = kLapId;
    lap.session_id = kSessionId;
    lap.lap_number = 7;
    lap.lap_time_ms = 91'250;
    lap.is_valid = true;
    lap.fuel_used = 2.5F;
    lap.telemetry_blob.resize(blob_bytes);
    for (std::size_t i = 0; i < blob_bytes; ++i) lap.telemetry_blob[i] = static_cast<std::uint8_t>(i * 31 + 7);
    lap.track_coverage_pct = 0.98F;
    return lap;
}

std::string bytes_of(const LapUploadRecord& lap) { return {lap.telemetry_blob.begin(), lap.telemetry_blob.end()}; }

class LapUploadTest : public ::testing::Test {
protected:
    // Signing in comes first because upload pins the current sign-in generation and sends this
    // user's token.
    void SetUp() override { harness_.sign_in(kToken, kUserId); }

    // Blocks until the coroutine has finished and hands back its result, so a temporary lap passed
    // in stays alive for the whole upload.
    std::expected<std::string, SyncError> upload(const LapUploadRecord& lap) {
        return harness_.run(upload_lap(*harness_.service, pin_sign_in_generation(harness_.service->backend), kToken, lap));
    }
    // Filters by path because presign requests are POSTs too and would otherwise be counted as
    // registrations.
    std::vector<test::RecordedRequest> posts() const { return backend_.requests_to("POST", std::string(kLapPath)); }
    std::size_t puts() const { return count_requests("PUT"); }
    std::size_t deletes() const { return count_requests("DELETE"); }
    std::size_t count_requests(const std::string& method) const {
        std::size_t count = 0;
        for (const auto& seen : backend_.requests()) count += seen.method == method;
        return count;
    }
    std::string key() const { return FakeBackend::object_key_of(kLapId); }
    std::string object_url() const { return backend_.origin() + FakeBackend::kObjectStorePrefix + key(); }

    // Rows of the orphan queue as "key|user|reason".
    std::vector<std::string> orphans() {
        auto db = harness_.service->db.lock();
        auto stmt = db->prepare("SELECT r2_key || '|' || user_id || '|' || reason FROM r2_orphan_queue ORDER BY id");
        std::vector<std::string> rows;
        while (stmt && stmt->step().value_or(false)) rows.push_back(*stmt->get<std::string>(0));
        return rows;
    }

    FakeBackend backend_;
    test::TempDir folder_;
    // Declared last because it is built from the backend and the folder, and so it is also
    // destroyed before them.
    ServiceHarness harness_{backend_, testing::migrated_database(folder_.path())};
};

TEST_F(LapUploadTest, StoresTheBlobThenRegistersTheLapNamingIt) {
    backend_.route("POST", std::string(kLapPath), FakeReply(201, kRegistered));
    const auto lap = lap_with_blob(4096);
    test::LogCapture log("info");

    const auto cloud_id = upload(lap);
    ASSERT_TRUE(cloud_id) << fmt_sync_error(cloud_id.error());
    EXPECT_EQ(*cloud_id, "cloud-lap-7");
    EXPECT_EQ(backend_.object(key()), bytes_of(lap));

    const auto seen = backend_.requests();
    // Exactly three requests in a fixed order: presign, PUT, registration. The check is an ASSERT
    // because the lines below index into the list.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].path, FakeBackend::kPresignPath);
    EXPECT_EQ(seen[1].method, "PUT");
    ASSERT_EQ(seen[2].path, kLapPath);
    // The expected body comes from lap_upload_body itself. What matters here is that it was given
    // the signed-in user and the URL of the object just stored; the exact JSON is covered by the
    // record tests.
    EXPECT_EQ(seen[2].body, lap_upload_body(lap, kUserId, object_url()));
    EXPECT_EQ(seen[2].header("Content-Type"), "application/json");
    testing::expect_convention_headers(seen[2], "sb_publishable_key", kToken);
    EXPECT_TRUE(log.contains("[r2-operation] operation=put transport=presigned status=ok"));
    EXPECT_TRUE(log.contains("object_size_bytes=4096"));
    EXPECT_TRUE(log.contains("[sync-lap] OK: lap=7 session=" + std::string(kSessionId)));
    EXPECT_TRUE(harness_.service->backend.connectivity->is_online());
}

TEST_F(LapUploadTest, BlobSizeDecidesBetweenNoBlobAStoredBlobAndARefusal) {
    backend_.route("POST", std::string(kLapPath), FakeReply(201, "[]"));
    struct Case {
        std::size_t bytes;
        bool stored;
        bool refused;
    };
    // Both limits are inclusive on the stored side: kSmallestStoredBlob and
    // kMaxCompressedBlobBytes are uploaded. One byte below the minimum still registers the lap,
    // only without a URL; one byte above the maximum fails the upload.
    for (const Case c : {Case{0, false, false}, Case{kSmallestStoredBlob - 1, false, false},
                         Case{kSmallestStoredBlob, true, false}, Case{storage::kMaxCompressedBlobBytes, true, false},
                         Case{storage::kMaxCompressedBlobBytes + 1, false, true}}) {
        SCOPED_TRACE(c.bytes);
        backend_.forget_requests();
        const auto lap = lap_with_blob(c.bytes);
        const auto cloud_id = upload(lap);
        EXPECT_EQ(puts(), c.stored ? 1u : 0u);
        if (c.refused) {
            EXPECT_EQ(cloud_id, std::unexpected(SyncError(e::Api{"Telemetry blob exceeds 8 MB size limit"})));
            // The size is checked before any traffic, so not even a presign request goes out.
            EXPECT_TRUE(backend_.requests().empty());
            continue;
        }
        // An empty answer leaves the lap its own id.
        EXPECT_EQ(cloud_id, std::string(kLapId));
        ASSERT_EQ(posts().size(), 1u);
        // Kept in a named string because the optional below holds only a view; a view of the
        // temporary from object_url() would dangle.
        const std::string url = object_url();
        EXPECT_EQ(posts()[0].body,
                  lap_upload_body(lap, kUserId, c.stored ? std::optional<std::string_view>(url) : std::nullopt));
    }
}

TEST_F(LapUploadTest, FailedBlobStepsEndTheUploadBeforeTheRegistration) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        SyncError error;
        std::size_t presigns;
        std::size_t puts;
    };
    // In this order: a routed presign function stays routed.
    const std::vector<Case> cases{
        {"store refuses every PUT",
         [&] {
             // Three faults match the three attempts, so all are used up here and none is left for
             // the next case. Each attempt asks for a new URL, hence three presigns as well.
             backend_.fail_object_requests(3, ObjectStoreFault{500, std::nullopt, "<Error><Code>InternalError</Code></Error>"});
         },
         e::Storage{"Presigned R2 PUT failed with HTTP 500 Internal Server Error"}, 3, 3},
        {"URL expired at every presign", [&] { backend_.set_presign_lifetime(std::chrono::seconds(-60)); },
         e::PresignExpired{}, 6, 0},
        {"presign refused",
         [&] {
             // Restores a usable lifetime, so that the 400 is the only reason for this failure. A
             // refusal is not retried, which leaves a single presign.
             backend_.set_presign_lifetime(std::chrono::seconds(900));
             backend_.route("POST", FakeBackend::kPresignPath, FakeReply(400, R"({"message":"no"})"));
         },
         e::Api{R"(400: {"message":"no"})"}, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        backend_.forget_requests();
        c.arrange();
        const auto cloud_id = upload(lap_with_blob(512));
        EXPECT_EQ(cloud_id, std::unexpected(c.error));
        EXPECT_EQ(backend_.requests_to("POST", FakeBackend::kPresignPath).size(), c.presigns);
        EXPECT_EQ(puts(), c.puts);
        EXPECT_TRUE(posts().empty());
    }
}

// After a 5xx or a lost connection the client cannot tell whether the lap was registered. Deleting
// the blob could leave a registered lap pointing at nothing, so it stays in the store and no
// orphan is queued.
TEST_F(LapUploadTest, ARegistrationThatMayHaveCommittedKeepsItsBlob) {
    struct Case {
        const char* what;
        FakeReply reply;
        std::string reason_logged;
    };
    FakeReply dropped;
    dropped.drop = test::FakeDrop::before_reply;
    for (const auto& c : {Case{"server error", FakeReply(503, "upstream busy", "text/plain"),
                               "server rejected the upload (HTTP 503)"},
                          Case{"dropped connection", dropped, "network error contacting the server"}}) {
        SCOPED_TRACE(c.what);
        backend_.forget_requests();
        backend_.route("POST", std::string(kLapPath), c.reply);
        // Created inside the loop so that the retry lines counted below belong to this case alone.
        test::LogCapture log("info");
        const auto cloud_id = upload(lap_with_blob(256));
        ASSERT_FALSE(cloud_id);
        // Three attempts; the HTTP client itself sends a request once more when
        // a reused connection closes before any reply, so a drop may add requests.
        EXPECT_EQ(log.count("[retry] supabase-lap attempt"), 2u);
        EXPECT_TRUE(log.contains("[retry] supabase-lap failed after 3 attempt(s)"));
        EXPECT_GE(posts().size(), 3u);
        EXPECT_TRUE(log.contains("[sync-lap] POST for lap 7 may have committed (" + c.reason_logged + ")"));
        EXPECT_TRUE(backend_.object(key()));
        EXPECT_EQ(deletes(), 0u);
        EXPECT_TRUE(orphans().empty());
        // Three failed requests in a row: the backend counts as unreachable.
        EXPECT_FALSE(harness_.service->backend.connectivity->is_online());
    }
}

// A 4xx means the lap was not registered, so nothing will refer to the blob and it can go. If the
// DELETE fails as well, the key is written to the orphan queue so that it is not lost.
TEST_F(LapUploadTest, ARefusedRegistrationDeletesItsBlobOrQueuesIt) {
    backend_.route("POST", std::string(kLapPath), FakeReply(400, R"({"message":"bad lap"})"));
    auto refused = upload(lap_with_blob(256));
    EXPECT_EQ(refused, std::unexpected(SyncError(e::Api{R"(400: {"message":"bad lap"})"})));
    EXPECT_EQ(posts().size(), 1u);  // a refusal is not retried
    EXPECT_EQ(deletes(), 1u);
    EXPECT_FALSE(backend_.object(key()));
    EXPECT_TRUE(orphans().empty());

    // The store refuses the clean-up: the key waits in the queue for the orphan pass.
    backend_.forget_requests();
    // The fault is armed while the registration is being answered, when the PUT is already done.
    // Armed any earlier, the single fault would hit the PUT and the upload would never reach the
    // clean-up.
    backend_.route_responder("POST", std::string(kLapPath), [&](const test::RecordedRequest&) {
        backend_.fail_object_requests(1, ObjectStoreFault{403, std::nullopt, "<Error><Code>AccessDenied</Code></Error>"});
        return FakeReply(422, R"({"message":"rejected"})");
    });
    test::LogCapture log("warn");
    refused = upload(lap_with_blob(256));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(backend_.object(key()));
    EXPECT_TRUE(log.contains("[sync-lap] R2 cleanup failed for lap " + std::string(kLapId) + ", queuing orphan"));
    EXPECT_THAT(orphans(), ::testing::ElementsAre(lap_object_key(kUserId, kLapId) + "|" + kUserId +
                                                  "|supabase_post_failed_r2_cleanup"));
    EXPECT_EQ(lap_object_key(kUserId, kLapId),
              "production/users/" + std::string(kUserId) + "/laps/" + std::string(kLapId) + ".json.gz");
}

TEST_F(LapUploadTest, ACancelOnceTheBlobIsStoredDeletesItAndRegistersNothing) {
    // Raised right after the PUT's record is written, once the blob is stored.
    test::LogCapture log("info");
    // Hooking the log line places the cancel between the PUT and the registration without relying
    // on timing.
    log.on_first_line("[r2-operation] operation=put transport=presigned status=ok",
                      [&] { harness_.service->state->control().cancel(); });
    EXPECT_EQ(upload(lap_with_blob(256)), std::unexpected(SyncError(e::Cancelled{})));
    EXPECT_TRUE(log.contains("[sync-lap] Cancelled between R2 and Supabase for lap 7, cleaning up R2 blob"));
    EXPECT_EQ(puts(), 1u);
    // The clean-up DELETE is still sent although the service has been cancelled.
    EXPECT_EQ(deletes(), 1u);
    EXPECT_FALSE(backend_.object(key()));
    EXPECT_TRUE(posts().empty());
}

TEST_F(LapUploadTest, ACancelBeforeTheRetryWaitReturnsTheLastFailureAtOnce) {
    // Raised by the attempt itself: a cancel during a live PUT would abandon
    // the exchange instead, which is a different path.
    int attempts = 0;
    test::LogCapture log("info");
    // Calls the retry helper directly with an attempt that cancels and then fails. The result is
    // that attempt's Storage error, not Cancelled, and the count of 1 shows that no second attempt
    // started.
    const auto result = harness_.run(retry_with_backoff<std::string>(
        *harness_.service, "r2-upload", kUploadAttempts,
        [&]() -> core::async::Task<std::expected<std::string, SyncError>> {
            ++attempts;
            harness_.service->state->control().cancel();
            co_return std::unexpected(e::Storage{"store unavailable"});
        }));
    EXPECT_EQ(result, std::unexpected(SyncError(e::Storage{"store unavailable"})));
    EXPECT_EQ(attempts, 1);
    EXPECT_TRUE(log.contains("[retry] r2-upload attempt 1/3 failed"));
    EXPECT_TRUE(log.contains("[retry] r2-upload cancelled during backoff"));
}

TEST(RetryBackoff, DoublesFromHalfASecondWithJitterBelowAQuarter) {
    // A whole second has no nanosecond part, so the jitter is zero and the bare delays show: 500
    // ms, then 1000 ms.
    const core::WallTime at_second = core::from_unix_millis(1'700'000'000'000);
    EXPECT_EQ(backoff_delay(1, at_second), std::chrono::milliseconds(500));
    EXPECT_EQ(backoff_delay(2, at_second), std::chrono::milliseconds(1000));
    // 999,999,999 ns into the second: the jitter is that count modulo a quarter of the delay.
    const auto late = at_second + std::chrono::nanoseconds(999'999'999);
    // A quarter of 500 is 125, and 999,999,999 % 125 is 124, giving 624 ms. For the second attempt
    // the remainder modulo 250 is 249, giving 1249 ms.
    EXPECT_EQ(backoff_delay(1, late), std::chrono::milliseconds(500 + 999'999'999 % 125));
    EXPECT_EQ(backoff_delay(2, late), std::chrono::milliseconds(1000 + 999'999'999 % 250));
    // One millisecond before the epoch. A millisecond is 1,000,000 ns, a multiple of 125, so no
    // jitter is added.
    EXPECT_EQ(backoff_delay(1, core::from_unix_millis(-1)), std::chrono::milliseconds(500));
}

TEST(InsertReply, ReadsTheArrayItsFunctionsAnswer) {
    EXPECT_EQ(parse_insert_reply("[]"), std::vector<InsertReply>{});
    // Row order is kept, unknown keys such as x are ignored, and a null source_identity reads as
    // false.
    EXPECT_EQ(parse_insert_reply(R"([{"id":"a","source_identity":true,"x":1},{"id":"b","source_identity":null}])"),
              (std::vector<InsertReply>{{"a", true}, {"b", false}}));
    // One fault in any element rejects the whole reply: no outer array, a missing or numeric id, a
    // source_identity that is text, an element that is not an object, or text that is not JSON. An
    // empty array, by contrast, is valid.
    for (const char* bad : {R"({"id":"a"})", R"([{"source_identity":true}])", R"([{"id":5}])",
                            R"([{"id":"a","source_identity":"yes"}])", "[1]", "not json"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_insert_reply(bad));
    }
}

}  // namespace
}  // namespace zv::sync::lap_upload_testing
