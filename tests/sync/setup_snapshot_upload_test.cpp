// The car setup snapshot upload against the stand-in backend: the object
// transfer through presigned links, the metadata registration, the drain of
// the queue with its failure policy and cleanup, and the rules behind them.

#include "sync/uploads/setup_snapshot_upload.hpp"

#include "core/clock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "sync_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace zv::sync::setup_snapshot_upload_testing {
namespace {

using test::FakeBackend;
using test::FakeReply;
using testing::kToken;
using testing::kUserId;
using testing::ServiceHarness;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace e = sync_errors;

const std::string kPresign(kSetupSnapshotPresignPath);
const std::string kRegister(kSetupSnapshotSyncPath);
// The fake clock starts at this moment, so the retry times expected below are this plus a delay:
// 30 seconds give 00:00:30 and 120 give 00:02:00.
constexpr const char* kNow = "2025-01-01T00:00:00+00:00";
const std::string kHash(64, 'a');

// A queue row as the selection reads it, for the parts that take one directly.
SetupSnapshotQueueRow queue_row(const std::string& id) {
    // The bytes are the start of a gzip header and the size of 3 matches them. The diagnostics
    // carry missingIdentityKeys because a row without that list is refused when its metadata body
    // is built.
    SetupSnapshotQueueRow row;
    row.id = id;
    row.session_id = "s1";
    row.source_run_id = "run-" + id;
    row.sim = "iracing";
    row.channel = "ibt";
    row.raw_snapshot_gzip = {0x1f, 0x8b, 0x08};
    row.raw_snapshot_hash = kHash;
    row.raw_snapshot_size_bytes = 3;
    row.mapping_diagnostics_json = R"({"missingIdentityKeys":["rear.wingAngle"]})";
    row.parse_status = "partial";
    row.captured_at = "2025-01-01T00:00:00Z";
    row.sync_state = "pending";
    return row;
}

test::ObjectStoreFault store_fault(int status, std::optional<std::string> code = std::nullopt,
                                   std::string body = {}) {
    return test::ObjectStoreFault{status, std::move(code), std::move(body)};
}

// The registration function answering with the snapshot it was sent.
FakeReply echo_snapshot(const test::RecordedRequest& seen) {
    // The reply has to name the snapshot that was sent or the registration is refused as a
    // mismatch, so the id is read from the request. The field extra shows that unknown members are
    // tolerated.
    const auto body = core::Json::parse(seen.body);
    return FakeReply(200, fmt::format(R"({{"snapshot_id":"{}","extra":1}})", body.at("snapshot_id").get<std::string>()));
}

// Fixture for the upload of setup snapshots. Rows go in through SQL and the registration echoes
// their ids by default; drain() works on the queue as a whole, while transfer() runs the object
// step alone on a row that need not be in the database.
class SetupSnapshotUploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        harness_.sign_in(kToken, kUserId);
        session("s1");
        backend_.route_responder("POST", kRegister, echo_snapshot);
    }

    void exec(const std::string& sql) { harness_.exec(sql); }
    void session(const std::string& id, int is_synced = 1, const std::string& owner = kUserId,
                 const std::string& environment = "production") {
        // The defaults make a session whose snapshots may go: it is marked as in the cloud and
        // belongs to the signed-in account and to production. A test makes one of the three differ
        // to hold its rows back.
        exec(fmt::format("INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at, "
                         "owner_user_id, owner_environment, is_synced) VALUES ('{}', 'T', 'C', 'Race', "
                         "'2025-01-01T10:00:00Z', '2025-01-01T10:00:00Z', '{}', '{}', {})",
                         id, owner, environment, is_synced));
    }
    // A pending row with a 3-byte object; `extra` sets further columns ("col = value, ...").
    void snapshot(const std::string& id, const std::string& created_at = "2025-01-01T00:00:00Z",
                  const std::string& extra = "") {
        exec(fmt::format("INSERT INTO setup_snapshots (id, session_id, owner_user_id, source_run_id, sim, channel, "
                         "raw_snapshot_gzip, raw_snapshot_hash, raw_snapshot_size_bytes, mapping_diagnostics_json, "
                         "parse_status, captured_at, created_at, updated_at) VALUES ('{0}', 's1', '{1}', 'run-{0}', "
                         "'iracing', 'ibt', x'1f8b08', '{2}', 3, '{{\"missingIdentityKeys\":[]}}', 'partial', "
                         "'2025-01-01T00:00:00Z', '{3}', '{3}')",
                         id, kUserId, kHash, created_at));
        // Running as an update after the insert, extra can replace values the insert has set, such
        // as session_id or owner_user_id, as well as fill further columns.
        if (!extra.empty()) exec(fmt::format("UPDATE setup_snapshots SET {} WHERE id = '{}'", extra, id));
    }
    // state|count|last error|next retry|object key
    std::string row(const std::string& id) {
        // In SQLite joining a text with NULL gives NULL, so the columns that may be unset are
        // turned into a dash; without that one empty column would blank the whole line.
        auto db = harness_.service->db.lock();
        return *db->query_value<std::string>(
            "SELECT sync_state || '|' || sync_error_count || '|' || COALESCE(last_sync_error, '-') || '|' || "
            "COALESCE(next_retry_at, '-') || '|' || COALESCE(raw_snapshot_object_key, '-') FROM setup_snapshots "
            "WHERE id = ?1",
            id);
    }
    void drain() {
        // The account pins are taken at the time of the call, so this drain belongs to the current
        // sign-in. It returns nothing: what became of a row is read from the database and the
        // recorded requests.
        harness_.run(drain_setup_snapshot_queue(*harness_.service, pin_sign_in_generation(harness_.service->backend),
                                                kUserId));
    }
    std::expected<SetupSnapshotPresignResponse, SyncError> transfer(const SetupSnapshotQueueRow& r,
                                                                   SetupSnapshotObjectOperation operation,
                                                                   bool honour_cancel = true) {
        return harness_.run(transfer_setup_snapshot_object(*harness_.service, pin_sign_in_generation(harness_.service->backend),
                                                           r, operation, honour_cancel));
    }
    std::vector<std::string> registered_ids() const {
        std::vector<std::string> ids;
        for (const auto& seen : backend_.requests_to("POST", kRegister)) {
            ids.push_back(core::Json::parse(seen.body).at("snapshot_id").get<std::string>());
        }
        return ids;
    }
    static std::string key(const std::string& id) { return FakeBackend::setup_snapshot_key_of(id); }

    core::FakeClock clock_;
    FakeBackend backend_;
    test::TempDir folder_;
    ServiceHarness harness_{backend_, testing::migrated_database(folder_.path()), &clock_};
};

TEST_F(SetupSnapshotUploadTest, ADueRowIsStoredRegisteredAndMarkedSynced) {
    snapshot("a1", "2025-01-01T00:00:00Z",
             "canonical_vector_json = '{\"values\":[]}', adapter_id = 'iracing-bmwm4evogt4', "
             "mapping_diagnostics_json = '{\"setupName\":null,\"missingIdentityKeys\":[\"rear.wingAngle\"]}'");
    test::LogCapture log("info");
    drain();

    // A row goes out in three steps: a presigned link is asked for, the bytes are put to that
    // link, and the metadata is registered. The length in the first request is that of the stored
    // bytes.
    const auto presigns = backend_.requests_to("POST", kPresign);
    ASSERT_EQ(presigns.size(), 1u);
    EXPECT_EQ(presigns[0].body, R"({"operation":"put","snapshot_id":"a1","session_id":"s1","content_length":3})");
    testing::expect_convention_headers(presigns[0], "sb_publishable_key", kToken);
    EXPECT_EQ(backend_.object(key("a1")), std::string("\x1f\x8b\x08", 3));
    // The presigned link carries its own authorisation, so the apikey and Authorization headers of
    // the backend calls must not travel to the object store with the upload.
    for (const auto& seen : backend_.requests()) {
        if (seen.method != "PUT") continue;
        EXPECT_EQ(seen.header("Content-Type"), "application/gzip");
        EXPECT_FALSE(seen.header("apikey"));
        EXPECT_FALSE(seen.header("Authorization"));
    }
    // The stored JSON is unpacked for the body: missingIdentityKeys becomes a list of its own
    // while setupName is left out, and the canonical vector goes as an object and not as a text.
    // Unset texts go as null, but the unset coverage goes as 0.0.
    const auto registered = backend_.requests_to("POST", kRegister);
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].body,
              R"({"snapshot_id":"a1","session_id":"s1","sim":"iracing","channel":"ibt","source_run_id":"run-a1",)"
              R"("raw_snapshot_hash":")" + kHash + R"(","raw_snapshot_size_bytes":3,)"
              R"("captured_at":"2025-01-01T00:00:00Z","parse_status":"partial","parse_error_code":null,)"
              R"("algorithm":null,"fingerprint_version":null,"fingerprint_sha256":null,"car_key":null,)"
              R"("variant_key":null,"value_space":null,"mapping_coverage":0.0,)"
              R"("missing_identity_keys":["rear.wingAngle"],"canonical_values":{"values":[]},)"
              R"("exact_eligible":false,"adapter_id":"iracing-bmwm4evogt4","adapter_version":null,)"
              R"("update_count":null,"is_potentially_mixed":false})");
    testing::expect_convention_headers(registered[0], "sb_publishable_key", kToken);
    EXPECT_EQ(row("a1"), "synced|0|-|-|" + key("a1"));
    EXPECT_TRUE(log.contains("[setup-snapshot-sync] snapshot metadata synced"));

    // Synced rows are never selected again.
    backend_.forget_requests();
    drain();
    EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(SetupSnapshotUploadTest, OneDrainTakesTheTenOldestDueRowsOfTheAccount) {
    // Rows are inserted from r11 down to r00 with matching times, so the order found below must
    // come from created_at and not from the insertion.
    for (int i = 0; i < 12; ++i) snapshot(fmt::format("r{:02}", 11 - i), fmt::format("2025-01-01T00:00:{:02}Z", 11 - i));
    // Not due yet, or its session is not in the cloud, or belongs elsewhere.
    snapshot("later", "2024-01-01T00:00:00Z", "next_retry_at = '2025-01-01T00:00:01+00:00'");
    session("s-local", 0);
    session("s-other", 1, "someone-else");
    session("s-staging", 1, kUserId, "staging");
    // These rows are older than the ones that are sent and would go first if they were taken.
    // Their owner is cleared as well, so they also show that adoption depends on the session: the
    // three must still be without an owner at the end.
    for (const char* s : {"s-local", "s-other", "s-staging"}) {
        snapshot(std::string("in-") + s, "2024-01-01T00:00:00Z",
                 fmt::format("session_id = '{}', owner_user_id = NULL", s));
    }
    // A row saved before sign-in is adopted and then goes first; one due exactly now goes too.
    snapshot("ownerless", "2024-06-01T00:00:00Z", "owner_user_id = NULL");
    snapshot("due-now", "2024-07-01T00:00:00Z", std::string("next_retry_at = '") + kNow + "'");

    drain();
    // Fourteen rows are due: the two from the middle of 2024 and r00 to r11. The limit of ten
    // leaves r08 to r11 for another drain.
    EXPECT_THAT(registered_ids(),
                ElementsAre("ownerless", "due-now", "r00", "r01", "r02", "r03", "r04", "r05", "r06", "r07"));
    EXPECT_EQ(row("r08"), "pending|0|-|-|-");
    EXPECT_EQ(row("later"), "pending|0|-|2025-01-01T00:00:01+00:00|-");
    for (const char* s : {"in-s-local", "in-s-other", "in-s-staging"}) EXPECT_EQ(row(s), "pending|0|-|-|-") << s;
    auto db = harness_.service->db.lock();
    EXPECT_EQ(*db->query_value<std::string>("SELECT owner_user_id FROM setup_snapshots WHERE id = 'ownerless'"),
              kUserId);
    EXPECT_EQ(*db->query_value<std::int64_t>(
                  "SELECT COUNT(*) FROM setup_snapshots WHERE owner_user_id IS NULL AND id LIKE 'in-%'"),
              3);
}

TEST_F(SetupSnapshotUploadTest, ANetworkFailureStopsTheDrainAndTheNextAttemptStartsAtTheRegistration) {
    for (const char* id : {"a1", "a2", "a3", "a4"}) snapshot(id, std::string("2025-01-01T00:00:0") + id[1] + "Z");
    // The delay follows the count before the failure: 7 gives 3840 seconds, which leads to
    // 01:04:00, and the count then becomes 8.
    exec("UPDATE setup_snapshots SET sync_error_count = 7 WHERE id = 'a3'");
    // The client sends once more by itself when a reused connection closes
    // before any reply, so the third row's registration is dropped every time.
    std::atomic<bool> dropping{true};
    // The responder reads the flag while a drain is running and the test clears it between the
    // drains. It is captured by reference, so the second drain sees the change without a new
    // route.
    backend_.route_responder("POST", kRegister, [&dropping](const test::RecordedRequest& seen) {
        FakeReply reply = echo_snapshot(seen);
        if (dropping && core::Json::parse(seen.body).at("snapshot_id") == "a3") {
            reply.drop = test::FakeDrop::before_reply;
        }
        return reply;
    });
    drain();
    dropping = false;
    EXPECT_EQ(row("a2"), "synced|0|-|-|" + key("a2"));
    // Stored but not registered: the key stays; count 7 waits the longest delay.
    EXPECT_EQ(row("a3"), "pending|8|setup snapshot network error|2025-01-01T01:04:00+00:00|" + key("a3"));
    // a4 has no key and no error: the network failure ended the drain before this row was tried,
    // so it loses none of its attempts.
    EXPECT_EQ(row("a4"), "pending|0|-|-|-");

    // Two hours go past the retry time of 01:04:00. As the object key is already on the row, the
    // second drain skips presigning and storing for a3 and goes straight to the registration.
    clock_.advance(std::chrono::hours(2));
    backend_.forget_requests();
    drain();
    EXPECT_THAT(registered_ids(), ElementsAre("a3", "a4"));
    EXPECT_EQ(backend_.requests_to("POST", kPresign).size(), 1u);  // a4's only
    EXPECT_THAT(row("a3"), ::testing::StartsWith("synced|8|-|-|"));
}

TEST_F(SetupSnapshotUploadTest, EachFailureOfARowGetsItsWriteAndStopsOrGoesOn) {
    struct Case {
        const char* name;
        FakeReply reply;
        std::string first_row;  // state|count|error|retry|key of the failing row
        bool stops;
    };
    const std::string stored = "|" + key("f");
    // A rate limit and a refused token end the drain before the second row; the other answers let
    // it go on. The rate limit replaces the usual 30 seconds by the server's 120. The refused
    // token and the outdated client add nothing to the count and set no retry time, so neither
    // uses up an attempt.
    const std::vector<Case> cases{
        {"server error", FakeReply(503, "busy"),
         "pending|1|setup snapshot server rejection|2025-01-01T00:00:30+00:00" + stored, false},
        {"rate limited", FakeReply(429, R"({"error":"rate_limited"})", "application/json", {{"Retry-After", "+120"}}),
         "pending|1|setup snapshot rate limited|2025-01-01T00:02:00+00:00" + stored, true},
        {"outdated client", FakeReply(426, R"({"error":"client_outdated","minVersion":"2.0.0"})"),
         "deferred_client_outdated|0|-|-" + stored, false},
        {"token refused", FakeReply(401, R"({"error":"unauthorized"})"), "pending|0|-|-" + stored, true},
        // A plain refusal gives the row up and removes its stored object.
        {"refused", FakeReply(400, R"({"error":"nope"})"), "failed_terminal|0|setup snapshot server rejection|-|-",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM setup_snapshots");
        snapshot("f", "2025-01-01T00:00:01Z");
        snapshot("g", "2025-01-01T00:00:02Z");
        backend_.route_responder("POST", kRegister, [&c](const test::RecordedRequest& seen) {
            const auto id = core::Json::parse(seen.body).at("snapshot_id").get<std::string>();
            return id == "f" ? c.reply : echo_snapshot(seen);
        });
        drain();
        EXPECT_EQ(row("f"), c.first_row);
        EXPECT_EQ(row("g").starts_with("synced"), !c.stops) << row("g");
        // The object outlives the other outcomes, since a row that may still be registered needs
        // it; the terminal one has no further use for it.
        EXPECT_EQ(backend_.object(key("f")).has_value(), !c.first_row.starts_with("failed_terminal"));
    }
}

TEST_F(SetupSnapshotUploadTest, AFailedRemovalLeavesTheRowForCleanupInALaterCycle) {
    snapshot("f");
    backend_.route_responder("POST", kRegister, [this](const test::RecordedRequest&) {
        // The fault is armed inside the registration, when the object has already been stored, so
        // the one request it hits is the removal that follows the refusal.
        backend_.fail_object_requests(1, store_fault(500));
        return FakeReply(400, "{}");
    });
    test::LogCapture log("info");
    drain();
    EXPECT_EQ(row("f"), "delete_pending|1|setup snapshot cleanup failed|2025-01-01T00:00:30+00:00|" + key("f"));
    EXPECT_TRUE(backend_.object(key("f")));

    // Not due yet: nothing happens.
    backend_.forget_requests();
    drain();
    EXPECT_TRUE(backend_.requests().empty());

    // Thirty seconds later the row is due exactly. The cleanup then finishes the removal without
    // registering again, clears the key and the retry time, and leaves the count at 1.
    clock_.advance(std::chrono::seconds(30));
    drain();
    EXPECT_EQ(row("f"), "failed_terminal|1|setup snapshot metadata rejected|-|-");
    EXPECT_FALSE(backend_.object(key("f")));
    EXPECT_TRUE(backend_.requests_to("POST", kRegister).empty());
    EXPECT_FALSE(log.contains("failed to persist"));
}

TEST_F(SetupSnapshotUploadTest, TheCancelFlagEndsTheDrainBeforeTheNextRowAndTheAccountBeforeAnything) {
    snapshot("a1");
    // The flag is checked before the row is taken, so the row keeps its state and counts no
    // failure.
    harness_.service->state->control().cancel();
    drain();
    EXPECT_TRUE(backend_.requests().empty());
    EXPECT_EQ(row("a1"), "pending|0|-|-|-");

    harness_.service->state->control().reset();
    // The pins are taken first and the same account then signs in anew. Token and user are equal,
    // but the sign-in generation has moved on, and that alone makes the drain do nothing.
    const AccountPins stale = pin_sign_in_generation(harness_.service->backend);
    harness_.sign_in(kToken, kUserId);
    harness_.run(drain_setup_snapshot_queue(*harness_.service, stale, kUserId));
    EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(SetupSnapshotUploadTest, ObjectStoreAnswersDecideTheTransfer) {
    const SetupSnapshotQueueRow r = queue_row("t1");
    // Put: an expired link is presigned again once, then given up.
    backend_.fail_object_requests(2, store_fault(403, "RequestTimeTooSkewed"));
    auto skewed = transfer(r, SetupSnapshotObjectOperation::put);
    ASSERT_FALSE(skewed);
    EXPECT_EQ(skewed.error(), SyncError(e::PresignExpired{}));
    EXPECT_EQ(backend_.requests_to("POST", kPresign).size(), 2u);

    // Expiry told only in the body counts too.
    backend_.fail_object_requests(1, store_fault(403, std::nullopt, "<Code>ExpiredToken</Code>"));
    EXPECT_TRUE(transfer(r, SetupSnapshotObjectOperation::put));

    backend_.forget_requests();
    // The same status 403 with another code is not an expiry, so there is one presign request and
    // no second try.
    backend_.fail_object_requests(1, store_fault(403, "AccessDenied"));
    auto denied = transfer(r, SetupSnapshotObjectOperation::put);
    EXPECT_EQ(denied.error(), SyncError(e::Storage{"setup snapshot storage operation failed"}));
    EXPECT_EQ(backend_.requests_to("POST", kPresign).size(), 1u);

    backend_.fail_object_requests(1, store_fault(404));
    EXPECT_EQ(transfer(r, SetupSnapshotObjectOperation::put).error(),
              SyncError(e::Storage{"setup snapshot storage operation failed"}));

    // A removal of an object that is gone already has succeeded.
    auto removed = transfer(queue_row("absent"), SetupSnapshotObjectOperation::remove);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->object_key, key("absent"));
    // Requests have piled up since the last reset, so the removal's is the last. It names the
    // snapshot alone, without the session or a length.
    const auto presigns = backend_.requests_to("POST", kPresign);
    EXPECT_EQ(presigns.back().body, R"({"operation":"delete","snapshot_id":"absent"})");

    // With the cancel flag up, an upload sends nothing; a removal still runs.
    backend_.forget_requests();
    harness_.service->state->control().cancel();
    EXPECT_EQ(transfer(r, SetupSnapshotObjectOperation::put).error(), SyncError(e::Cancelled{}));
    EXPECT_TRUE(backend_.requests().empty());
    EXPECT_TRUE(transfer(r, SetupSnapshotObjectOperation::remove, false));
}

TEST_F(SetupSnapshotUploadTest, PresignRepliesAreCheckedBeforeAnythingIsSent) {
    const SetupSnapshotQueueRow r = queue_row("t1");
    // The link leads to the fake backend itself, so an upload sent in spite of a bad reply would
    // be recorded and raise the number of requests compared in the loop.
    const std::string url = backend_.origin() + "/object-store/x";
    const auto reply = [&](const std::string& method, const std::string& expires, const std::string& object_key) {
        return FakeReply(200, fmt::format(R"({{"url":"{}","method":"{}","expires_at":"{}","object_key":"{}"}})", url,
                                          method, expires, object_key));
    };
    const std::string good_key = "u/setup-snapshots/t1.json.gz";
    const std::string invalid = "invalid setup snapshot presign response";
    struct Case {
        const char* name;
        std::vector<FakeReply> replies;
        std::string error;
        std::size_t presigns;
    };
    // Times are judged by the fake clock: 2024-12-31T23:59:59Z is one second before its start and
    // so expired, while 2030 is ahead. In the expired case the method is wrong too, which shows
    // that expiry leads to a second request before the rest of the reply is judged.
    const std::vector<Case> cases{
        {"lower-case method", {reply("put", "2030-01-01T00:00:00Z", good_key)}, invalid, 1},
        {"another snapshot's key", {reply("PUT", "2030-01-01T00:00:00Z", "u/setup-snapshots/t2.json.gz")}, invalid, 1},
        {"a key with a scheme", {reply("PUT", "2030-01-01T00:00:00Z", "s3://u/setup-snapshots/t1.json.gz")}, invalid, 1},
        {"no key", {FakeReply(200, fmt::format(R"({{"url":"{}","method":"PUT","expires_at":"2030-01-01T00:00:00Z"}})", url))},
         invalid, 1},
        {"expiry not RFC 3339", {reply("PUT", "tomorrow", good_key)}, "invalid setup snapshot presign expiry", 1},
        // An expired link is asked for again once, whatever else is wrong with it.
        {"expired twice", {reply("put", "2024-12-31T23:59:59Z", good_key)}, invalid, 2},
        {"plain http", {FakeReply(200, fmt::format(R"({{"url":"http://127.0.0.1:1/x","method":"PUT",)"
                                                   R"("expires_at":"2030-01-01T00:00:00Z","object_key":"{}"}})",
                                                   good_key))},
         invalid, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        backend_.forget_requests();
        backend_.route_sequence("POST", kPresign, c.replies);
        auto sent = transfer(r, SetupSnapshotObjectOperation::put);
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error(), SyncError(e::Api{c.error}));
        // The count takes in the whole traffic and not just the presigns, so equality also proves
        // that no object was sent.
        EXPECT_EQ(backend_.requests().size(), c.presigns);
    }
    // The array form of the reply reads the same.
    backend_.route("POST", kPresign,
                   FakeReply(200, fmt::format(R"(["{}","PUT","2030-01-01T00:00:00Z","{}"])",
                                              backend_.origin() + "/object-store/" + good_key, good_key)));
    // A fault with status 200 makes the store answer with success, so the result does not depend
    // on whether the handwritten link would be honoured.
    backend_.fail_object_requests(1, store_fault(200));
    EXPECT_TRUE(transfer(r, SetupSnapshotObjectOperation::put));
}

TEST_F(SetupSnapshotUploadTest, TheRegistrationAcceptsOnlyAReplyNamingTheSameSnapshot) {
    // The mixed case of the id matters: the reply ab1 must be refused, so ids are compared
    // exactly.
    const SetupSnapshotQueueRow r = queue_row("Ab1");
    const auto registered = [&] {
        return harness_.run(register_setup_snapshot_metadata(*harness_.service,
                                                              pin_sign_in_generation(harness_.service->backend), r));
    };
    struct Case {
        const char* name;
        FakeReply reply;
        std::optional<SyncError> error;
    };
    // nullopt stands for success. A reply without an id and one that names another snapshot have
    // different texts, and an error status comes as the code, a colon and the body, the form from
    // which the failure policy below tells a server error.
    const std::vector<Case> cases{
        {"same id", FakeReply(200, R"({"snapshot_id":"Ab1"})"), std::nullopt},
        {"array form", FakeReply(200, R"(["Ab1"])"), std::nullopt},
        {"empty object", FakeReply(200, "{}"), e::Api{"invalid setup snapshot sync response"}},
        {"other case", FakeReply(200, R"({"snapshot_id":"ab1"})"),
         e::Api{"setup snapshot sync response identity mismatch"}},
        {"server error", FakeReply(503, "down"), e::Api{"503: down"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        backend_.route("POST", kRegister, c.reply);
        const auto result = registered();
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.error);
        } else {
            EXPECT_TRUE(result);
        }
    }
}

TEST(SetupSnapshotMetadataBody, StoredJsonIsDecodedOrTheRowIsRefused) {
    const std::string bad_diagnostics = "invalid local setup snapshot diagnostics";
    // The list must be present and hold texts: refused are an object without it, a value that is
    // no object, broken JSON, a number as an entry and a text in place of the list. An empty list
    // is accepted further down.
    for (const char* diagnostics : {"{}", "[]", "{", R"({"missingIdentityKeys":[1]})",
                                    R"({"missingIdentityKeys":"a"})"}) {
        SetupSnapshotQueueRow row = queue_row("x");
        row.mapping_diagnostics_json = diagnostics;
        EXPECT_EQ(setup_snapshot_metadata_body(row).error(), SyncError(e::Api{bad_diagnostics})) << diagnostics;
    }
    SetupSnapshotQueueRow row = queue_row("x");
    row.mapping_diagnostics_json = R"({"missingIdentityKeys":[]})";
    row.canonical_vector_json = "[1,2]";
    row.mapping_coverage = 0.75;
    row.adapter_version = 2;
    auto body = setup_snapshot_metadata_body(row);
    ASSERT_TRUE(body);
    EXPECT_THAT(*body, HasSubstr(R"("mapping_coverage":0.75,"missing_identity_keys":[],"canonical_values":[1,2],)"));
    EXPECT_THAT(*body, HasSubstr(R"("adapter_version":2,"update_count":null,)"));
    row.canonical_vector_json = "";
    EXPECT_THAT(*setup_snapshot_metadata_body(row), HasSubstr(R"("canonical_values":null,)"));
    row.canonical_vector_json = "{oops";
    EXPECT_EQ(setup_snapshot_metadata_body(row).error(), SyncError(e::Api{"invalid local canonical setup vector"}));
}

TEST(SetupSnapshotPolicy, RetryDelaysDoubleFromThirtySecondsToTheSeventhFailure) {
    // The delay is 30 seconds times two to the power of the count, which is held between 0 and 7:
    // 30 times 64 is 1920 and 30 times 128 is 3840. A count of 40 gives the same 3840.
    const std::vector<std::pair<std::int64_t, std::int64_t>> delays{
        {-1, 30}, {0, 30}, {1, 60}, {2, 120}, {6, 1920}, {7, 3840}, {40, 3840}};
    for (const auto& [count, seconds] : delays) EXPECT_EQ(setup_snapshot_retry_delay(count), seconds) << count;
}

TEST(SetupSnapshotPolicy, FailuresHaveTheirReasonAndReportClass) {
    using Class = SetupSnapshotFailureClass;
    struct Case {
        SyncError error;
        std::string_view reason;
        std::optional<Class> report;
    };
    // The reason is a fixed text that ends up in last_sync_error, so the server's own words, such
    // as busy, are not stored. The class is separate and decides about reporting: nullopt means no
    // report. The code before the colon must be a number, as 5xx gets no class, and the length
    // mismatch keeps its own text as the reason.
    const std::vector<Case> cases{
        {e::Network{"down"}, "setup snapshot network error", std::nullopt},
        {e::PresignExpired{}, "setup snapshot storage error", std::nullopt},
        {e::Api{"503: busy"}, "setup snapshot server rejection", Class::server_5xx},
        {e::Api{"invalid setup snapshot sync response"}, "setup snapshot server rejection", Class::protocol},
        {e::Api{"local setup snapshot length mismatch"}, "local setup snapshot length mismatch", Class::protocol},
        {e::Api{"setup snapshot sync response identity mismatch"}, "setup snapshot server rejection", std::nullopt},
        {e::Api{"5xx: odd"}, "setup snapshot server rejection", std::nullopt},
        {e::InvalidData{}, "setup snapshot server rejection", std::nullopt},
        {e::Database{storage::DatabaseError::other(storage::OtherErrorKind::no_row, "x")},
         "local setup snapshot database error", Class::local_database},
        {e::BackfillHeld{5}, "setup snapshot rate limited", std::nullopt},
        {e::UploadsDraining{5}, "setup snapshot uploads draining", std::nullopt},
        {e::BackendNotReady{5}, "setup snapshot service not ready", std::nullopt},
        {e::ParentMissing{}, "setup snapshot waits for its session", std::nullopt},
        {e::SessionDeleted{}, "setup snapshot terminal rejection", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt_sync_error(c.error));
        EXPECT_EQ(setup_snapshot_failure_reason(c.error), c.reason);
        EXPECT_EQ(setup_snapshot_failure_class(c.error), c.report);
    }
}

TEST(SetupSnapshotPolicy, EachClassIsReportedOncePerRun) {
    std::vector<std::string> sent;
    // The sender captures a local vector by reference, so it must be taken out again before the
    // test ends; a later report would otherwise write to a vector that is gone.
    set_setup_snapshot_failure_sender([&sent](std::string_view failure_class) { sent.emplace_back(failure_class); });
    // Classes no other test of this binary reports.
    report_setup_snapshot_failure(SetupSnapshotFailureClass::queue_read);
    report_setup_snapshot_failure(SetupSnapshotFailureClass::queue_read);
    report_setup_snapshot_failure(SetupSnapshotFailureClass::queue_write);
    set_setup_snapshot_failure_sender({});
    EXPECT_THAT(sent, ElementsAre("queue_read", "queue_write"));
}

}  // namespace
}  // namespace zv::sync::setup_snapshot_upload_testing
