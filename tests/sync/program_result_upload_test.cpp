// Programme results to the stand-in backend: the body as sent, which
// results are read, how each answer marks the row, and which answers end
// the pass or lead to the parent presence check.

#include "sync/uploads/program_result_upload.hpp"

#include "core/hash.hpp"
#include "storage/programmes/program_activations.hpp"
#include "storage/programmes/program_result_reads.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "sync/account/cloud_ownership.hpp"
#include "sync_test_support.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zv::sync::program_result_upload_testing {
namespace {

using test::FakeBackend;
using test::FakeReply;
using testing::kToken;
using testing::kUserId;
using testing::ServiceHarness;
using ::testing::ElementsAre;
namespace e = sync_errors;

const std::string kPath(kProgramResultUploadPath);
const std::string kPresencePath(kVerifySyncPath);

// A result with each optional member filled, several of them awkwardly: plan keys out of order,
// evidence stamped for the live session, a temperature without a JSON form and conditions that do
// not parse. The test compares its body whole and then strips a copy.
storage::ProgramResultRecord full_result() {
    storage::ProgramResultRecord row;
    row.id = "r1";
    row.session_id = "s1";
    row.live_session_id = "live-1";
    row.sim = "iracing";
    row.race_event_id = "race-9";
    row.preparation_id = "prep-3";
    row.phase_id = "fp2";
    row.stint_index = 2;
    row.attempt = 3;
    row.run = 4;
    row.origin = "preparation";
    row.outcome = "partial";
    row.close_reason = "pit_road";
    row.plan_json = R"({"title":"Long run","stints":[]})";
    // Both stamps are out of date on purpose. The body must name the uploaded session s1 in place
    // of live-1 and carry a digest computed after that change, or the digest would not match the
    // evidence sent.
    row.outcome_json = R"({"met":1,"evidence":{"laps":[1],"digest":"stale","sourceSessionId":"live-1"}})";
    row.sector_splits_json = R"([{"lap":1}])";
    // JSON has no NaN, so the body sends null. A temperature that was never measured is different:
    // its member is left out altogether.
    row.track_surface_temp_c = std::numeric_limits<double>::quiet_NaN();
    row.conditions_json = "{not json";
    return row;
}

TEST(ProgramResultBody, SortedMembersRestampedEvidenceAndTheOptionalOnes) {
    // The digest is that of the evidence's canonical text without its digest.
    const std::string digest = core::sha256_hex(R"({"laps":[1],"sourceSessionId":"s1"})");
    // Members come in alphabetical order at each level, which makes the text repeatable. `sim` and
    // the live session id are not sent, and the unreadable conditions are left out without failing
    // the body.
    EXPECT_EQ(program_result_body(full_result(), "s1"),
              R"({"attempt":3,"client_id":"r1","close_reason":"pit_road","origin":"preparation",)"
              R"("outcome":"partial","outcome_json":{"evidence":{"digest":")" +
                  digest +
                  R"(","laps":[1],"sourceSessionId":"s1"},"met":1},"phase_id":"fp2",)"
                  R"("plan_json":{"stints":[],"title":"Long run"},"preparation_id":"prep-3","race_event_id":"race-9",)"
                  R"("run":4,"sector_splits_json":[{"lap":1}],"session_id":"s1","stint_index":2,)"
                  R"("track_surface_temp_c":null})");

    auto bare = full_result();
    bare.race_event_id.reset();
    bare.preparation_id.reset();
    bare.phase_id.reset();
    // An empty close reason counts as none, like the optionals reset above, and its member
    // disappears from the body.
    bare.close_reason.clear();
    // Cut-off text in an optional member costs only that member, as with the conditions above.
    bare.sector_splits_json = "[1,";
    bare.track_surface_temp_c.reset();
    bare.conditions_json = R"({"wet":false})";
    // Evidence is restamped only when the outcome is an object with the evidence directly in it.
    // Inside an array it goes out untouched, digest included.
    bare.outcome_json = R"([{"evidence":{"digest":"kept"}}])";
    EXPECT_EQ(program_result_body(bare, "s1"),
              R"({"attempt":3,"client_id":"r1","conditions":{"wet":false},"origin":"preparation",)"
              R"("outcome":"partial","outcome_json":[{"evidence":{"digest":"kept"}}],)"
              R"("plan_json":{"stints":[],"title":"Long run"},"run":4,"session_id":"s1","stint_index":2})");

    bare.track_surface_temp_c = 31.5;
    EXPECT_THAT(*program_result_body(bare, "s1"), ::testing::EndsWith(R"("track_surface_temp_c":31.5})"));
    // A repeated key makes the plan invalid, and without a valid plan there is no body at all.
    // That is stricter than for the optional members, which are just left out.
    bare.plan_json = R"({"a":1,"a":2})";
    EXPECT_EQ(program_result_body(bare, "s1"), std::nullopt);
}

TEST(ProgramResultBody, AcknowledgementsAreReadWholeOrNotAtAll) {
    // An unknown member is ignored and a missing `orphaned` means false, but a missing
    // `preparation_linked` stays empty and does not turn into false. The upload needs that
    // difference: false confirms a result, an absent value does not.
    EXPECT_EQ(parse_program_result_acks(R"([{"id":"a","preparation_linked":true,"extra":1},{"id":"b","orphaned":true}])"),
              (std::vector<ProgramResultAck>{{"a", true, false}, {"b", std::nullopt, true}}));
    // One bad entry voids the whole list, so a result is never marked from half of an answer.
    // Covered are an empty body, a bare object, an entry without id, a repeated key, a flag of the
    // wrong type and an entry that is no object.
    for (const char* unreadable : {"", "{}", R"([{"preparation_linked":true}])", R"([{"id":"a","id":"b"}])",
                                   R"([{"id":"a","orphaned":"yes"}])", R"(["a"])"}) {
        EXPECT_EQ(parse_program_result_acks(unreadable), std::nullopt) << unreadable;
    }
}

class ProgramResultUploadTest : public ::testing::Test {
protected:
    void SetUp() override { harness_.sign_in(kToken, kUserId); }

    void exec(const std::string& sql) { harness_.exec(sql); }
    // The defaults make a session whose results may be sent: uploaded, accepted by the cloud and
    // owned by the signed-in user. A test changes one of them to see the results held back.
    void session(const std::string& id, int cloud_accepted = 1, const std::string& owner = kUserId,
                 int is_synced = 1) {
        exec(fmt::format("INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at, "
                         "owner_user_id, owner_environment, cloud_accepted, is_synced) VALUES ('{}', 'T', 'C', "
                         "'Race', '2025-01-01T10:00:00Z', '2025-01-01T10:00:00Z', '{}', 'production', {}, {})",
                         id, owner, cloud_accepted, is_synced));
    }
    // `minute` becomes the minute of `created_at` and so decides the place in the sending order.
    // Each row gets its own run number from `run_`, and its own live session unless one is named.
    // The plan is placed between single quotes in the statement, so it must not contain one.
    void result(const std::string& id, const std::string& session_id, int minute = 0,
                const std::string& plan = R"({"title":"x"})", const std::string& live = "") {
        exec(fmt::format(
            "INSERT INTO program_results (id, session_id, live_session_id, sim, opened_at, closed_at, stint_index, "
            "attempt, run, origin, outcome, close_reason, plan_json, outcome_json, created_at, updated_at) VALUES "
            "('{0}', '{1}', '{2}', 'iracing', '2025-01-01T10:00:00Z', '2025-01-01T10:20:00Z', 1, 1, {3}, 'preset', "
            "'perfect', 'repeat', '{4}', '{{}}', '2025-01-01T11:{5:02}:00Z', '2025-01-01T11:00:00Z')",
            id, session_id, live.empty() ? "live-" + id : live, ++run_, plan, minute));
    }
    // "is_synced/sync_rejected" of a result, "-" for NULL.
    std::string state(const std::string& id) {
        auto db = harness_.service->db.lock();
        // Without COALESCE a NULL rejection would make the whole joined text NULL, and the sync
        // mark would be lost with it.
        return *db->query_value<std::string>(
            "SELECT is_synced || '/' || COALESCE(sync_rejected, '-') FROM program_results WHERE id = ?1", id);
    }
    // `held` names sessions whose results are to be skipped in this pass, whatever their rows say.
    std::expected<void, SyncError> upload(std::set<std::string> held = {}) {
        return harness_.run(upload_programme_results(*harness_.service, kToken, std::move(held)));
    }
    // The ids in the order the requests arrived, read from the bodies, so it shows both what was
    // sent and in which order.
    std::vector<std::string> sent() const {
        std::vector<std::string> ids;
        for (const auto& seen : backend_.requests_to("POST", kPath)) {
            ids.push_back(core::Json::parse(seen.body).at("client_id").get<std::string>());
        }
        return ids;
    }

    int run_ = 0;
    FakeBackend backend_;
    test::TempDir folder_;
    ServiceHarness harness_{backend_, testing::migrated_database(folder_.path())};
};

TEST_F(ProgramResultUploadTest, SendsTheReadyResultsOldestFirstAndMarksEachByItsAcknowledgement) {
    session("s");
    // One session for each reason to hold results back. Only not-accepted differs in its row; the
    // other two are held by the set passed to the upload and by the count of missing parents.
    for (const char* id : {"not-accepted", "held-by-cycle", "held-back"}) session(id, id == std::string("not-accepted") ? 0 : 1);
    session("other-account", 1, "someone-else");
    harness_.service->uploads.parent_missing_counts.lock()->insert_or_assign("held-back", 3);
    {
        // The inner block releases the database lock before the helpers below take it again.
        auto db = harness_.service->db.lock();
        storage::ProgramActivation foreign;
        foreign.live_session_id = "live-foreign";
        foreign.owner_user_id = "someone-else";
        foreign.owner_environment = "production";
        foreign.sim = "iracing";
        foreign.origin = "preset";
        foreign.preset_id = "p";
        // The activation belongs to another account while the session of its result belongs to the
        // signed-in one. The result must still not be sent.
        ASSERT_TRUE(storage::insert_program_activation(*db, foreign));
    }
    // What each result is answered with.
    const std::map<std::string, std::string> answers{
        {"ticked", R"([{"id":"ticked","preparation_linked":true}])"},
        {"acked", R"([{"id":"other"},{"id":"acked","preparation_linked":false}])"},
        {"orphaned", R"([{"id":"orphaned","preparation_linked":true,"orphaned":true}])"},
        {"null-link", R"([{"id":"null-link","preparation_linked":null}])"},
        {"empty", "[]"},
        {"object", R"({"id":"object"})"},
        {"no-id", R"([{"id":"no-id","preparation_linked":true},{"preparation_linked":true}])"},
    };
    int minute = 10;
    // The map runs in name order while the minutes fall from 10, so acked gets minute 10, empty 9
    // and so on down to ticked with 4. Sending by age therefore reverses the names, which neither
    // name order nor insertion order would do.
    for (const auto& [id, answer] : answers) result(id, "s", minute--);
    // Minute 30 puts it last. Its answer marks session s as deleted, which would otherwise touch
    // the results sent after it.
    result("tombstoned-meanwhile", "s", 30);
    result("r-not-accepted", "not-accepted");
    result("r-held-by-cycle", "held-by-cycle");
    result("r-held-back", "held-back");
    result("r-other-account", "other-account");
    result("r-foreign-activation", "s", 0, R"({"title":"x"})", "live-foreign");
    // A copy of acked, made before the pass, that differs in carrying an earlier rejection. That
    // alone keeps it from being sent again.
    exec("INSERT INTO program_results (id, session_id, live_session_id, sim, opened_at, closed_at, stint_index, "
         "attempt, run, origin, outcome, plan_json, outcome_json, created_at, updated_at, sync_rejected) SELECT "
         "'r-rejected', 's', 'live-x', sim, opened_at, closed_at, 1, 1, 99, origin, outcome, plan_json, "
         "outcome_json, created_at, updated_at, 'old' FROM program_results WHERE id = 'acked'");
    backend_.route_responder("POST", kPath, [&](const test::RecordedRequest& seen) {
        const auto id = core::Json::parse(seen.body).at("client_id").get<std::string>();
        if (id == "tombstoned-meanwhile") {
            // The session is marked as deleted between the request and the storing of its answer.
            // The acknowledgement is a good one, so only the store step can turn it down.
            auto db = harness_.service->db.lock();
            EXPECT_TRUE(db->execute("UPDATE sessions SET is_synced = 2 WHERE id = 's'"));
            return FakeReply(200, R"([{"id":"tombstoned-meanwhile","preparation_linked":false}])");
        }
        // `at` throws for an id that is not in the table, so a result that should have been held
        // back does not get an ordinary answer.
        return FakeReply(200, answers.at(id));
    });
    test::LogCapture log("info");

    ASSERT_TRUE(upload({"held-by-cycle"}));
    // Oldest first: the answers were stored newest first in name order.
    EXPECT_THAT(sent(), ElementsAre("ticked", "orphaned", "object", "null-link", "no-id", "empty", "acked",
                                    "tombstoned-meanwhile"));
    testing::expect_convention_headers(backend_.requests_to("POST", kPath)[0], "sb_publishable_key", kToken);
    EXPECT_EQ(backend_.requests_to("POST", kPath)[0].header("Content-Type"), "application/json");
    // Either value of `preparation_linked` confirms a result, so ticked and acked are both done.
    // `orphaned` outweighs the link: that result gets 2 although its answer says true.
    EXPECT_EQ(state("ticked"), "1/-");
    EXPECT_EQ(state("acked"), "1/-");
    EXPECT_EQ(state("orphaned"), "2/-");
    for (const char* pending : {"null-link", "empty", "object", "no-id", "tombstoned-meanwhile"}) {
        EXPECT_EQ(state(pending), "0/-") << pending;
    }
    // The four are null-link, empty, object and no-id. The last one fails although its own entry
    // is complete, because the entry beside it has no id. The tombstoned result is not among them:
    // its answer did confirm it.
    EXPECT_EQ(log.count("the cloud's answer does not confirm it; it stays pending"), 4u);
    EXPECT_TRUE(log.contains("[sync] Programme result orphaned belongs to a session deleted in the cloud"));
    EXPECT_TRUE(log.contains(R"([programme] result upload answered result=ticked stint=1 attempt=1 run=)"));
    // The expected text contains a bracket followed by a quote, which would end a plain raw
    // string; hence the delimiter x.
    EXPECT_TRUE(log.contains(R"x(outcome="acked (ticked the preparation)")x")) << log.text();
    // The seven of the table and the tombstoned one. Results held back are not counted.
    EXPECT_TRUE(log.contains("[sync] Syncing 8 programme result(s)"));
    EXPECT_TRUE(log.contains("[sync] Programme results sync complete"));
    // The acknowledgement of a result whose session went meanwhile stores nothing.
    EXPECT_TRUE(log.contains("reason=ackStoreFailed"));

    harness_.sign_out();
    backend_.forget_requests();
    // Without an account the call succeeds and sends nothing, although results are still pending.
    EXPECT_TRUE(upload());
    EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(ProgramResultUploadTest, AtMostFiftyPerCall) {
    session("s");
    // Minutes 0 to 50 give 51 results with r00 the oldest. The empty answers confirm none of them,
    // yet the pass goes on to its limit and leaves r50, the newest, for a later call.
    for (int i = 0; i < 51; ++i) result(fmt::format("r{:02}", i), "s", i);
    backend_.route("POST", kPath, FakeReply(200, "[]"));
    ASSERT_TRUE(upload());
    const auto ids = sent();
    ASSERT_EQ(ids.size(), 50u);
    EXPECT_EQ(ids.front(), "r00");
    EXPECT_EQ(ids.back(), "r49");
}

TEST_F(ProgramResultUploadTest, StoredJsonAndSizeAreCheckedBeforeAnyRequest) {
    session("s");
    result("duplicate-keys", "s", 1, R"({"a":1,"a":2})");
    result("exact", "s", 2);
    result("over", "s", 3);
    // Pad the two plans so that their bodies are exactly at and one byte over the limit.
    const auto base_size = [&](const std::string& id) {
        // Measures the body as the upload would build it, from the same query. The lock ends with
        // the lambda, so the updates that follow can take it.
        auto db = harness_.service->db.lock();
        auto rows = storage::program_results_ready_for_upload(*db, kUserId, "production", std::vector<std::string>{});
        for (const auto& row : *rows) {
            if (row.id == id) return program_result_body(row, "s")->size();
        }
        return std::size_t{0};
    };
    // The empty `pad` member is in place before measuring, so its key, quotes and comma are
    // already counted. Each x added later needs no escaping and makes the body exactly one byte
    // longer.
    exec("UPDATE program_results SET plan_json = '{\"title\":\"x\",\"pad\":\"\"}' WHERE id IN ('exact', 'over')");
    const std::size_t exact_pad = kProgramResultBodyLimit - base_size("exact");
    // With a base of 400 bytes, for example, the padding is the limit less 399, and the body ends
    // one byte over the limit.
    const std::size_t over_pad = kProgramResultBodyLimit + 1 - base_size("over");
    exec(fmt::format("UPDATE program_results SET plan_json = json_set(plan_json, '$.pad', '{}') WHERE id = 'exact'; "
                     "UPDATE program_results SET plan_json = json_set(plan_json, '$.pad', '{}') WHERE id = 'over'",
                     std::string(exact_pad, 'x'), std::string(over_pad, 'x')));
    backend_.route("POST", kPath, FakeReply(200, R"([{"id":"exact","preparation_linked":false}])"));

    ASSERT_TRUE(upload());
    ASSERT_THAT(sent(), ElementsAre("exact"));
    // A body of exactly the limit is still sent; only a longer one is refused.
    EXPECT_EQ(backend_.requests_to("POST", kPath)[0].body.size(), kProgramResultBodyLimit);
    EXPECT_EQ(state("exact"), "1/-");
    // Both refusals are stored with their reason and without a request. The mark stays 0, and the
    // reason is what keeps the row out of later passes.
    EXPECT_EQ(state("over"), "0/payload_too_large");
    EXPECT_EQ(state("duplicate-keys"), "0/stored result is not valid JSON");
}

TEST_F(ProgramResultUploadTest, EachRefusalRejectsKeepsOrEndsThePass) {
    struct Case {
        const char* what;
        FakeReply reply;
        // Empty when the pass goes on to the second result and ends in success.
        std::optional<SyncError> ends_with;
        std::string state;  // of the first result
        // Two when the first answer lets the pass go on, one when it ends it.
        std::size_t requests;
        std::uint32_t failures;  // counted against connectivity
    };
    // A 413, 400 or 403 concerns one result: it is rejected and the next one is tried. A 500
    // rejects nothing but counts as a failure each time, hence 2. A 401 or 503 would meet the next
    // result just the same, so the pass stops and both stay pending.
    const std::vector<Case> cases{
        {"too large", FakeReply(413, ""), std::nullopt, "0/payload_too_large", 2, 0},
        {"invalid data", FakeReply(400, R"({"error":"invalid_payload"})"), std::nullopt,
         "0/" + sync_error_reason(e::InvalidData{}), 2, 0},
        {"not owned", FakeReply(403, R"({"error":"session_not_owned"})"), std::nullopt,
         "0/" + sync_error_reason(e::SessionNotOwned{}), 2, 0},
        {"server error", FakeReply(500, "boom", "text/plain"), std::nullopt, "0/-", 2, 2},
        {"refused sign-in", FakeReply(401, R"({"error":"unauthorized"})"), e::TokenExpired{}, "0/-", 1, 0},
        {"not ready", FakeReply(503, R"({"error":"upstream_degraded"})"), e::BackendNotReady{60}, "0/-", 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A result rejected in one case would not be sent in the next, so each case starts from
        // new rows.
        exec("DELETE FROM program_results; DELETE FROM sessions;");
        session("s");
        result("a", "s", 1);
        result("b", "s", 2);
        backend_.forget_requests();
        backend_.route("POST", kPath, c.reply);
        // Sets the run of failures back to zero; otherwise the two from the server error would
        // show up in the cases after it.
        harness_.service->backend.connectivity->record_request_success();
        const auto outcome = upload();
        if (c.ends_with) {
            EXPECT_EQ(outcome, std::unexpected(*c.ends_with));
        } else {
            EXPECT_TRUE(outcome) << fmt_sync_error(outcome.error());
        }
        EXPECT_EQ(state("a"), c.state);
        // When the pass ended early, b was never tried and must be untouched. Otherwise it met the
        // same answer as a.
        EXPECT_EQ(state("b"), c.ends_with ? "0/-" : c.state);
        EXPECT_EQ(backend_.requests_to("POST", kPath).size(), c.requests);
        EXPECT_EQ(harness_.service->backend.connectivity->consecutive_failures(), c.failures);
    }

    // No answer at all: the pass ends with the transport failure.
    exec("UPDATE program_results SET sync_rejected = NULL");
    backend_.forget_requests();
    FakeReply dropped(200, "[]");
    dropped.drop = test::FakeDrop::before_reply;
    backend_.route("POST", kPath, dropped);
    const auto outcome = upload();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(std::holds_alternative<e::Network>(outcome.error()));
    // One request for two pending results: the second is not tried over a connection that just
    // failed.
    EXPECT_EQ(backend_.requests_to("POST", kPath).size(), 1u);

    // Cancelled before a result: nothing is sent.
    harness_.service->state->control().cancel();
    backend_.forget_requests();
    // Both results are still pending at this point, so it is the cancellation that keeps them from
    // being sent.
    EXPECT_EQ(upload(), std::unexpected(SyncError(e::Cancelled{})));
    EXPECT_TRUE(backend_.requests_to("POST", kPath).empty());
}

TEST_F(ProgramResultUploadTest, AMissingParentRunsThePresenceCheckForEachRefusedResult) {
    session("s");
    result("a", "s", 1);
    result("b", "s", 2);
    backend_.route("POST", kPath, FakeReply(409, R"({"error":"parent_session_missing"})"));
    // The cloud answers that it knows none of the sessions asked about, which agrees with the
    // refusal of the result.
    backend_.route("POST", kPresencePath, FakeReply(200, R"({"existing_ids":[]})"));
    test::LogCapture log("info");
    // A missing parent is no failure of the pass: it goes on to b and ends in success.
    ASSERT_TRUE(upload());
    // The session is uploaded here, so each refusal asks the cloud.
    EXPECT_EQ(backend_.requests_to("POST", kPresencePath).size(), 2u);
    EXPECT_TRUE(log.contains("[sync] Programme result a waits for its session to reach the cloud"));
    EXPECT_TRUE(log.contains(R"(outcome="waiting for its session")"));
    // The result is neither rejected nor marked as sent, so a later pass can try it once its
    // session is in the cloud.
    EXPECT_EQ(state("a"), "0/-");
}

}  // namespace
}  // namespace zv::sync::program_result_upload_testing
