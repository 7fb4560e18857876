// Session corners to the stand-in backend: the body as sent, which corners
// are chosen, batching per session, the braking-zone rules with the
// contract probe and the acknowledgement, and how refusals mark corners.

#include "sync/uploads/session_corner_upload.hpp"

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "storage/uploads/corner_snapshot_payload.hpp"
#include "sync/account/cloud_ownership.hpp"
#include "sync_test_support.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace zv::sync::session_corner_upload_testing {
namespace {

using storage::PendingSessionCorner;
using test::FakeBackend;
using test::FakeReply;
using testing::kToken;
using testing::kUserId;
using testing::ServiceHarness;
using ::testing::ElementsAre;
namespace e = sync_errors;

const std::string kPath(kSessionCornerUploadPath);
const std::string kPresencePath(kVerifySyncPath);
// Header names are written in lower case here, while the contract test passes one in mixed case,
// so the lookup must ignore case. Replies carrying this list count as declaring the contract.
const test::FakeHeaders kContract{{"x-divuved-corner-zone-contract", "1"}};

// Builds a sound braking-zone association: a lap, the type "corner" and zone 2. The measurements
// stay unset, so a test that cares about ids alone can use the result as it is.
PendingSessionCorner zone_corner(std::string id) {
    PendingSessionCorner corner;
    corner.id = std::move(id);
    corner.session_id = "s";
    corner.lap_id = "l";
    corner.corner_type = "corner";
    corner.braking_zone_index = 2;
    return corner;
}

// Compares the whole body as text, so member order and the spelling of numbers are part of what is
// checked, not just the parsed values.
TEST(SessionCornerBody, MembersInOrderOptionalOnesLeftOutNonFiniteAsNull) {
    PendingSessionCorner full = zone_corner("c1");
    full.corner_index = 3;
    // 0.1F has no exact binary form. The expected text is 0.1, so the value must be written as a
    // float; widened to double first, it would come out as 0.10000000149011612.
    full.start_dist = 0.1F;
    // JSON has no infinity. The member must stay in the body as null, unlike an unset optional,
    // which is left out altogether.
    full.end_dist = std::numeric_limits<float>::infinity();
    full.entry_speed = 51.25F;
    full.apex_speed = 40.0F;
    full.exit_speed = 55.5F;
    full.max_lateral_g = 2.5F;
    full.steering_corrections = -1;
    // The key "b" stands before "a" on purpose: the expected body keeps that order, so parsing
    // into an object that sorts its keys would fail here.
    full.metadata_json = R"({"b":1,"a":[0.5]})";
    // The second corner leaves lap, speeds, steering and zone unset, and none of their members may
    // appear. Its corner_index of 0 must still be sent, because zero is a value and not an
    // absence.
    PendingSessionCorner bare;
    bare.id = "c2";
    bare.session_id = "s";
    bare.corner_index = 0;
    bare.corner_type = "straight";
    bare.start_dist = 0.5F;
    bare.end_dist = 0.75F;
    // Metadata that does not parse goes out as an empty object, so one damaged row does not stop
    // the batch or break the JSON around it.
    bare.metadata_json = "{oops";
    const std::vector<PendingSessionCorner> batch{full, bare};
    // The stored braking_zone_index 2 goes out as braking_zone_number 2: the member is renamed but
    // the number is not shifted.
    EXPECT_EQ(session_corner_upload_body(batch),
              R"({"corners":[{"client_id":"c1","session_id":"s","lap_id":"l","corner_index":3,)"
              R"("corner_type":"corner","start_dist":0.1,"end_dist":null,"entry_speed":51.25,"apex_speed":40.0,)"
              R"("exit_speed":55.5,"max_lateral_g":2.5,"steering_corrections":-1,"braking_zone_number":2,)"
              R"("metadata_json":{"b":1,"a":[0.5]}},)"
              R"({"client_id":"c2","session_id":"s","corner_index":0,"corner_type":"straight","start_dist":0.5,)"
              R"("end_dist":0.75,"metadata_json":{}}]})");
}

// Covers the three readers of a reply without a backend: the header check, the strict
// acknowledgement and the lenient list of stored ids.
TEST(SessionCornerBody, ContractHeaderAcknowledgementAndStoredIds) {
    EXPECT_TRUE(corner_zone_contract_declared({{"X-Divuved-Corner-Zone-Contract", "1"}}));
    EXPECT_FALSE(corner_zone_contract_declared({}));
    EXPECT_FALSE(corner_zone_contract_declared({{"x-divuved-corner-zone-contract", "true"}}));
    // The right value sent twice is still no declaration; exactly one header with the value "1" is
    // needed.
    EXPECT_FALSE(corner_zone_contract_declared(
        {{"x-divuved-corner-zone-contract", "1"}, {"x-divuved-corner-zone-contract", "1"}}));

    const std::vector<PendingSessionCorner> batch{zone_corner("a"), zone_corner("b")};
    // The acknowledgement may list the ids in another order than the batch, and a corner may carry
    // "orphaned":true.
    EXPECT_TRUE(corner_zone_acknowledgement_valid(R"([{"id":"b"},{"id":"a","orphaned":true}])", batch));
    // In turn: an id repeated, one missing, a foreign one, orphaned false, an unknown member, an
    // entry without id, an object instead of an array, and an empty body. Each must void the
    // acknowledgement as a whole.
    for (const char* invalid : {R"([{"id":"a"},{"id":"a"}])", R"([{"id":"a"}])", R"([{"id":"a"},{"id":"c"}])",
                                R"([{"id":"a"},{"id":"b","orphaned":false}])", R"([{"id":"a"},{"id":"b","x":1}])",
                                R"([{"id":"a"},{"orphaned":true}])", R"({"id":"a"})", ""}) {
        EXPECT_FALSE(corner_zone_acknowledgement_valid(invalid, batch)) << invalid;
    }

    // Bad entries are skipped one by one instead of voiding the list. "x" is not in the batch, the
    // bare "a" and the numeric id have the wrong form, and the second "b" is a repeat, which
    // leaves b, a in the order of the reply.
    EXPECT_THAT(stored_corner_ids(R"({"stored":[{"id":"b"},{"id":"x"},"a",{"id":1},{"id":"b"},{"id":"a"}]})", batch),
                ElementsAre("b", "a"));
    // A "stored" member that is no array, or a body that is no JSON, gives an empty list, so no
    // corner can be taken for stored.
    EXPECT_TRUE(stored_corner_ids(R"({"stored":{"id":"a"}})", batch).empty());
    EXPECT_TRUE(stored_corner_ids("not json", batch).empty());
}

// Tests insert rows with raw SQL, run one upload() and then compare two sides: posts() for what
// the backend received and state() for what the database recorded. Signing in and a default reply
// are set up beforehand, and a test replaces the reply by routing the same path again.
class SessionCornerUploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        harness_.sign_in(kToken, kUserId);
        // An empty array is enough of an answer for corners without a braking zone. Those with one
        // need their ids acknowledged, so tests using them set their own reply.
        backend_.route("POST", kPath, FakeReply(200, "[]"));
    }

    void exec(const std::string& sql) { harness_.exec(sql); }
    // The defaults describe a session whose corners may go: accepted by the cloud and owned by the
    // signed-in account. Passing 0 or another owner takes away one condition at a time.
    void session(const std::string& id, int cloud_accepted = 1, const std::string& owner = kUserId) {
        exec(fmt::format("INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at, "
                         "owner_user_id, owner_environment, cloud_accepted, is_synced) VALUES ('{}', 'T', 'C', "
                         "'Race', '2025-01-01T10:00:00Z', '2025-01-01T10:00:00Z', '{}', 'production', {}, 1)",
                         id, owner, cloud_accepted));
    }
    void lap(const std::string& id, const std::string& session_id, int is_synced = 1) {
        // The doubled braces are fmt's escape and reach SQL as '{}'. Values are pasted into the
        // statement, so ids must not contain quotes.
        exec(fmt::format("INSERT INTO laps (id, session_id, lap_number, lap_time_ms, summary, braking_zones, "
                         "created_at, is_synced) VALUES ('{}', '{}', 1, 90000, '{{}}', '[]', "
                         "'2025-01-01T10:00:00Z', {})",
                         id, session_id, is_synced));
    }
    // `lap` and `zone` are SQL values ("NULL" or a quoted text / a number).
    void corner(const std::string& id, const std::string& session_id, const std::string& lap_sql = "NULL",
                const std::string& zone = "NULL", const std::string& type = "corner") {
        // lap_sql and zone go in without added quotes, which is what lets NULL through; a lap id
        // must therefore bring its own, as in "'l'". The sync columns are not named, so a new
        // corner starts with their defaults, which state() shows as "0/-".
        exec(fmt::format("INSERT INTO session_corners (id, session_id, lap_id, corner_index, corner_type, start_dist, "
                         "end_dist, braking_zone_index, metadata_json, created_at) VALUES ('{}', '{}', {}, 1, '{}', "
                         "0.25, 0.5, {}, '{{}}', '2025-01-01T10:00:00Z')",
                         id, session_id, lap_sql, type, zone));
    }
    // "is_synced/sync_rejected" of a corner, "-" for NULL.
    std::string state(const std::string& id) {
        // In SQL, joining NULL to a text gives NULL, so COALESCE is needed to get a readable state
        // for a corner that was never rejected. The id must belong to an existing row.
        auto db = harness_.service->db.lock();
        return *db->query_value<std::string>(
            "SELECT is_synced || '/' || COALESCE(sync_rejected, '-') FROM session_corners WHERE id = ?1", id);
    }
    // Sessions named in `held` are left out of this run, and their corners stay unmarked.
    std::expected<void, SyncError> upload(std::set<std::string> held = {}) {
        return harness_.run(upload_session_corners(*harness_.service, kToken, std::move(held)));
    }
    // The corner ids of each post, in order.
    std::vector<std::vector<std::string>> posts() const {
        // One inner list stands for one request, so a comparison checks how corners were split
        // into batches as well as their order.
        std::vector<std::vector<std::string>> all;
        for (const auto& seen : backend_.requests_to("POST", kPath)) {
            auto& ids = all.emplace_back();
            const auto body = core::Json::parse(seen.body);
            for (const auto& c : body.at("corners")) ids.push_back(c.at("client_id"));
        }
        return all;
    }
    using Posts = std::vector<std::vector<std::string>>;

    // The harness is built from the backend and the folder's path, so it must stay declared after
    // both. Members are destroyed in reverse, which also ends the harness before the things it
    // uses.
    FakeBackend backend_;
    test::TempDir folder_;
    ServiceHarness harness_{backend_, testing::migrated_database(folder_.path())};
};

TEST_F(SessionCornerUploadTest, SendsTheChosenCornersPerSessionAndMarksThem) {
    session("s");
    session("t");
    session("held");
    session("not-accepted", 0);
    session("other", 1, "someone-else");
    lap("uploaded", "s");
    lap("waiting", "s", 0);
    lap("generation", "s");
    // Gives the lap "generation" a pending corner snapshot. The subselect supplies one
    // 64-character text as h, reused for each hash column. The lap itself counts as uploaded, so
    // the snapshot is what holds its corner back.
    exec("INSERT INTO corner_snapshots (lap_id, session_id, generation_id, schema_version, codec, analysis_version, "
         "compressed_sha256, decoded_sha256, source_metadata_json, source_metadata_sha256, corner_snapshot_json, "
         "corner_snapshot_sha256, state, created_at, updated_at) SELECT 'generation', 's', 'g', 1, '" +
         std::string(storage::kCornerSnapshotCodec) +
         "', 1, h, h, '{}', h, '[]', h, 'pending', 'now', 'now' FROM (SELECT '" +
         std::string(64, 'a') + "' AS h)");
    corner("s-template", "s");
    corner("s-lap", "s", "'uploaded'");
    corner("s-lap-waiting", "s", "'waiting'");
    corner("s-generation", "s", "'generation'");
    corner("t-template", "t");
    corner("held-template", "held");
    corner("not-accepted-template", "not-accepted");
    corner("other-template", "other");
    // A corner that already carries a rejection is not sent again, yet its session is not blocked:
    // t-second still goes.
    exec("UPDATE session_corners SET sync_rejected = 'old' WHERE id = 't-template'");
    corner("t-second", "t");
    // The capture has to exist before the upload, since it is what the log checks below read.
    test::LogCapture log("info");

    ASSERT_TRUE(upload({"held"}));
    // s-lap comes before s-template although it was inserted later, and the two sessions are never
    // mixed in one post.
    EXPECT_EQ(posts(), (Posts{{"s-lap", "s-template"}, {"t-second"}}));
    const auto seen = backend_.requests_to("POST", kPath);
    testing::expect_convention_headers(seen[0], "sb_publishable_key", kToken);
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    // No corner here has a braking zone, so the contract probe must not be made.
    EXPECT_TRUE(backend_.requests_to("OPTIONS", kPath).empty());
    EXPECT_EQ(state("s-lap"), "1/-");
    EXPECT_EQ(state("t-second"), "1/-");
    EXPECT_EQ(state("s-generation"), "0/-");
    EXPECT_EQ(state("held-template"), "0/-");
    // Counts the sessions that have something to send, s and t, and not the five that were
    // inserted.
    EXPECT_TRUE(log.contains("[sync] Syncing session corners of 2 session(s)"));
    EXPECT_TRUE(log.contains("[sync] Session corners sync complete"));
}

TEST_F(SessionCornerUploadTest, ALargeSessionGoesInBatchesOfTwoThousand) {
    session("s");
    // The recursion makes the numbers 1 to 4500. Padding them to five digits makes text order
    // equal number order, so c04500 is the last id either way.
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4500) "
         "INSERT INTO session_corners (id, session_id, corner_index, corner_type, start_dist, end_dist, "
         "metadata_json, created_at) SELECT printf('c%05d', i), 's', i, 'corner', 0.1, 0.2, '{}', "
         "'2025-01-01T10:00:00Z' FROM n");
    ASSERT_TRUE(upload());
    const auto sent = posts();
    // 4500 corners split as 2000 + 2000 + 500. The short last batch must be sent and marked like
    // the full ones.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].size(), 2000u);
    EXPECT_EQ(sent[1].size(), 2000u);
    EXPECT_EQ(sent[2].size(), 500u);
    EXPECT_EQ(sent[2].back(), "c04500");
    EXPECT_EQ(state("c04500"), "1/-");
}

// Each case spoils one part of an otherwise sound association: a zone just outside 1 to 10000, the
// wrong corner type, or no lap.
TEST_F(SessionCornerUploadTest, AnUnsoundAssociationKeepsItsSessionLocalWhileOthersGo) {
    struct Case {
        const char* what;
        std::string lap_sql;
        std::string zone;
        std::string type;
    };
    for (const auto& c : {Case{"zone 0", "'l'", "0", "corner"}, Case{"zone 10001", "'l'", "10001", "corner"},
                          Case{"a straight", "'l'", "1", "straight"}, Case{"no lap", "NULL", "1", "corner"}}) {
        SCOPED_TRACE(c.what);
        // Corners and laps are deleted before the sessions they refer to, so that each case starts
        // from empty tables.
        exec("DELETE FROM session_corners; DELETE FROM laps; DELETE FROM sessions;");
        session("bad");
        session("good");
        lap("l", "bad");
        // This corner has nothing wrong with it. It shows that one bad association holds back the
        // whole session, not just the corner that carries it.
        corner("bad-plain", "bad");
        corner("bad-zone", "bad", c.lap_sql, c.zone, c.type);
        corner("good-plain", "good");
        backend_.forget_requests();
        test::LogCapture log("warn");
        // The call reports the error although the good session was sent, so an error result does
        // not mean that nothing was uploaded.
        EXPECT_EQ(upload(), std::unexpected(SyncError(e::Api{std::string(kCornerZoneNumberInvalid)})));
        EXPECT_EQ(posts(), (Posts{{"good-plain"}}));
        EXPECT_EQ(state("bad-plain"), "0/-");
        EXPECT_TRUE(log.contains("[sync] Corners of session bad carry an invalid braking-zone association"));
    }
}

// The contract is needed twice: in the answer to the OPTIONS probe before sending, and in the
// reply to the post itself. Session "plain" has no braking zone and must get through in both
// parts.
TEST_F(SessionCornerUploadTest, AssociatedCornersNeedTheContractAndAFullAcknowledgement) {
    session("a");
    session("b");
    session("plain");
    lap("la", "a");
    lap("lb", "b");
    corner("a1", "a", "'la'", "1");
    corner("b1", "b", "'lb'", "2");
    corner("plain1", "plain");

    // The probe answers without the contract (or with it twice, or with another value): only the plain session goes.
    for (const test::FakeHeaders& headers :
         {test::FakeHeaders{}, test::FakeHeaders{{"x-divuved-corner-zone-contract", "1"},
                                                 {"x-divuved-corner-zone-contract", "1"}},
          test::FakeHeaders{{"x-divuved-corner-zone-contract", "true"}}}) {
        // plain1 was marked as uploaded in the previous round and would not be sent again without
        // this reset.
        exec("UPDATE session_corners SET is_synced = 0");
        backend_.forget_requests();
        backend_.route("OPTIONS", kPath, FakeReply(204, "", "text/plain", headers));
        EXPECT_EQ(upload(), std::unexpected(SyncError(e::Api{std::string(kCornerZoneProtocolUnavailable)})));
        // Two sessions need the contract, but the probe is made once for the call and its answer
        // serves both.
        EXPECT_EQ(backend_.requests_to("OPTIONS", kPath).size(), 1u);
        EXPECT_EQ(posts(), (Posts{{"plain1"}}));
    }

    // Declared: each associated batch must be acknowledged whole, by a reply that declares it too.
    backend_.route("OPTIONS", kPath, FakeReply(204, "", "text/plain", kContract));
    // Picks the reply by the first corner of the batch, so one run sees a valid acknowledgement,
    // an invalid one and a reply that is no JSON.
    backend_.route_responder("POST", kPath, [](const test::RecordedRequest& seen) {
        const std::string id = core::Json::parse(seen.body).at("corners").at(0).at("client_id");
        if (id == "a1") return FakeReply(200, R"([{"id":"a1","orphaned":true}])", "application/json", kContract);
        if (id == "b1") return FakeReply(200, R"([{"id":"b1","orphaned":false}])", "application/json", kContract);
        return FakeReply(200, "whatever");
    });
    exec("UPDATE session_corners SET is_synced = 0");
    backend_.forget_requests();
    EXPECT_EQ(upload(), std::unexpected(SyncError(e::Api{std::string(kCornerZoneAckInvalid)})));
    // The bad acknowledgement of b1 does not stop the run: plain1 is still posted, and the error
    // is returned at the end.
    EXPECT_EQ(posts(), (Posts{{"a1"}, {"b1"}, {"plain1"}}));
    EXPECT_EQ(state("a1"), "1/-");
    EXPECT_EQ(state("b1"), "0/-");
    // Without a braking zone, status 200 is enough; the body "whatever" is not held against the
    // corner.
    EXPECT_EQ(state("plain1"), "1/-");

    // A valid acknowledgement in a reply that does not declare the contract.
    backend_.route("POST", kPath, FakeReply(200, R"([{"id":"b1"}])"));
    // Just b1 is still pending. The probe declares the contract and the ids match, but the reply
    // lacks the header, so the error is the missing contract and not a bad acknowledgement.
    EXPECT_EQ(upload(), std::unexpected(SyncError(e::Api{std::string(kCornerZoneProtocolUnavailable)})));
    EXPECT_EQ(state("b1"), "0/-");
}

TEST_F(SessionCornerUploadTest, RefusalsRejectKeepOrEndTheCall) {
    session("s");
    session("t");
    corner("s1", "s");
    corner("s2", "s");
    corner("t1", "t");

    // The backend already stored two of the batch although the session is missing.
    backend_.route("POST", kPath,
                   FakeReply(409, R"({"error":"parent_session_missing","stored":[{"id":"s2"},{"id":"t1"}]})"));
    backend_.route("POST", kPresencePath, FakeReply(200, R"({"existing_ids":["s","t"]})"));
    // Both sessions get the same 409 reply, but each batch takes only its own ids from it: s2 for
    // the first, t1 for the second. A missing parent is no error of the call, and s1 stays pending
    // without a rejection.
    ASSERT_TRUE(upload());
    EXPECT_EQ(state("s1"), "0/-");
    EXPECT_EQ(state("s2"), "1/-");
    EXPECT_EQ(state("t1"), "1/-");
    // Each session refused once, both uploaded here: one look-up each. The
    // cloud holds both, so their corners now wait for a restart.
    EXPECT_EQ(backend_.requests_to("POST", kPresencePath).size(), 2u);
    backend_.forget_requests();
    ASSERT_TRUE(upload());
    // s1 is still "0/-", so it is the remembered look-up that keeps it from being posted, not a
    // mark in the database.
    EXPECT_TRUE(posts().empty());

    // A rejection settles its session; a server error stays the session's own
    // trouble (the other session still goes) and becomes the call's error.
    struct Case {
        const char* what;
        FakeReply reply;
        // Kept apart from `error` because a case may have to fail without the test fixing which
        // error it is, as with the server error.
        bool fails;
        std::optional<SyncError> error;  // the call's, when it is known
        std::string state;  // of s1
        std::size_t posts;
    };
    // One byte over the limit is enough to make the reply too large, even with status 200.
    const std::string too_large(kCornerReplyLimit + 1, ' ');
    const std::vector<Case> cases{
        {"invalid data", FakeReply(400, R"({"error":"invalid_payload"})"), false, std::nullopt,
         "0/" + sync_error_reason(e::InvalidData{}), 2},
        {"refused sign-in", FakeReply(401, R"({"error":"unauthorized"})"), true, e::TokenExpired{}, "0/-", 1},
        {"server error", FakeReply(500, "boom", "text/plain"), true, std::nullopt, "0/-", 2},
        {"reply too large", FakeReply(200, too_large), true, e::Api{std::string(kCornerZoneReplyTooLarge)}, "0/-", 2},
    };
    // Sessions s and t make one batch each, so two posts mean the run went on after the first
    // refusal. The refused sign-in stops after one, since the same token would serve the other
    // session too.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        exec("UPDATE session_corners SET is_synced = 0, sync_rejected = NULL");
        // The cloud held both sessions above: their corners would wait for a restart.
        harness_.service->uploads.parent_missing_counts.lock()->clear();
        backend_.forget_requests();
        backend_.route("POST", kPath, c.reply);
        const auto outcome = upload();
        EXPECT_EQ(outcome.has_value(), !c.fails);
        if (c.error) {
            EXPECT_EQ(outcome, std::unexpected(*c.error));
        }
        // A rejected corner keeps is_synced 0 and gets the reason beside it; the other failures
        // leave no reason, so the corner can be tried again.
        EXPECT_EQ(state("s1"), c.state);
        EXPECT_EQ(posts().size(), c.posts);
    }
}

}  // namespace
}  // namespace zv::sync::session_corner_upload_testing
