// Failed backend replies turned into SyncError, the predicates the upload
// phases decide by, and the command error the front end receives.

#include "sync/sync_error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zv::sync {
namespace {

namespace e = sync_errors;

// Checks the path of a failed reply: status, body and Retry-After become a SyncError, predicates
// sort that error for the upload phases, and it ends as a text or a command error with a code. The
// tests are mostly tables whose rows are compared as whole values, so the seconds or text inside a
// variant count as much as the variant itself. The functions get all they need as arguments, and a
// row's label or input is printed when it fails.
struct ReplyCase {
    const char* what;
    long status;
    // A string of its own rather than a pointer, because one row joins its body at run time.
    std::string body;
    // No value stands for a reply without the header, which differs from a header of 0.
    std::optional<std::uint64_t> retry_after;
    SyncError expected;
};

// Status and code must fit together: session_deleted with 410 gives SessionDeleted, while with 409
// it falls through to Api, whose text is the status, a colon and the body. The session-invalid
// message is looked at before the error code. Waits are held between 5 and 3600 seconds, so 2
// becomes 5 and 7200 becomes 3600; without a header the wait is 60, but 3600 for an archived
// source.
TEST(ApiErrorForStatus, StatusAndErrorCodeSelectTheVariant) {
    // Longer than the 64 characters that InvalidData keeps of a field name, so the row that uses
    // it shows the cut.
    const std::string field100(100, 'f');
    const ReplyCase cases[] = {
        {"429 plain text, short Retry-After", 429, "slow down", 2, e::RateLimited{5}},
        {"429 plain text, no Retry-After", 429, "slow down", std::nullopt, e::RateLimited{60}},
        {"429 plain text, long Retry-After", 429, "slow down", 7200, e::RateLimited{3600}},
        {"429 backfill scope", 429, R"({"error":"rate_limited","scope":"backfill"})", 30, e::BackfillHeld{30}},
        {"429 other scope", 429, R"({"error":"rate_limited","scope":"user"})", 30, e::RateLimited{30}},
        {"429 no scope", 429, R"({"error":"rate_limited"})", std::nullopt, e::RateLimited{60}},
        {"archived source, no Retry-After", 409, R"({"error":"CORNER_GENERATION_SOURCE_ARCHIVED"})", std::nullopt,
         e::SourceArchived{3600}},
        {"archived source, Retry-After", 410, R"({"error":"CORNER_GENERATION_SOURCE_ARCHIVED"})", 1,
         e::SourceArchived{5}},
        {"generation busy", 503, R"({"error":"CORNER_GENERATION_BUSY"})", std::nullopt, e::BackendNotReady{60}},
        {"upstream degraded", 503, R"({"error":"upstream_degraded"})", 90, e::BackendNotReady{90}},
        {"source conflict", 409, R"({"error":"CORNER_GENERATION_SOURCE_CONFLICT"})", std::nullopt,
         e::CloudSourceConflict{}},
        {"source gone", 410, R"({"error":"CORNER_GENERATION_SOURCE_GONE"})", std::nullopt, e::CloudSourceMissing{}},
        {"session invalid wins over the error code", 403,
         R"({"message":"DIVUVED_SESSION_INVALID","error":"session_not_owned"})", std::nullopt, e::TokenExpired{}},
        {"session not owned", 403, R"({"error":"session_not_owned"})", std::nullopt, e::SessionNotOwned{}},
        {"owner mismatch", 400, R"({"error":"corner_parent_owner_mismatch"})", std::nullopt, e::SessionNotOwned{}},
        {"parent session missing", 503, R"({"error":"parent_session_missing"})", std::nullopt, e::ParentMissing{}},
        {"session deleted", 410, R"({"error":"session_deleted"})", std::nullopt, e::SessionDeleted{}},
        {"session deleted with the wrong status", 409, R"({"error":"session_deleted"})", std::nullopt,
         e::Api{R"(409: {"error":"session_deleted"})"}},
        {"reset in progress", 409, R"({"error":"reset_in_progress"})", 12, e::UploadsDraining{12}},
        {"client outdated, bare", 426, R"({"error":"client_outdated"})", std::nullopt,
         e::ClientOutdated{"0.0.0", "Client update required."}},
        {"client outdated, full", 426,
         R"({"error":"client_outdated","minVersion":"2.0.1","error_description":"Update now"})", std::nullopt,
         e::ClientOutdated{"2.0.1", "Update now"}},
        {"client outdated, version not plain", 426, R"({"error":"client_outdated","minVersion":"2.0<script>"})",
         std::nullopt, e::ClientOutdated{"0.0.0", "Client update required."}},
        {"invalid payload, long field", 400, R"({"error":"invalid_payload","field":")" + field100 + R"("})",
         std::nullopt, e::InvalidData{std::string(64, 'f')}},
        {"invalid payload, field not a string", 400, R"({"error":"invalid_payload","field":3})", std::nullopt,
         e::InvalidData{}},
        {"500 any body", 500, "<html>oops</html>", std::nullopt, e::Api{"500: <html>oops</html>"}},
        {"code compared with its case", 503, R"({"error":"Upstream_Degraded"})", std::nullopt,
         e::Api{R"(503: {"error":"Upstream_Degraded"})"}},
        {"401 refused token", 401, R"({"error":"unauthorized"})", 30, e::TokenExpired{}},
        {"401 from a gateway", 401, "Bad gateway", 30, e::BackendNotReady{30}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(api_error_for_status(c.status, c.body, c.retry_after), c.expected) << c.what;
    }
}

// The field name comes from the server and may hold characters of several bytes, so the cut must
// not split one.
TEST(ApiErrorForStatus, InvalidDataFieldIsCutAtCharactersNotBytes) {
    std::string field;
    // In UTF-8 this letter takes two bytes: 70 letters are 140 bytes, and the 64 that are kept are
    // 128. A cut at 64 bytes would leave only 32 letters.
    for (int i = 0; i < 70; ++i) field += "é";
    const auto error = api_error_for_status(400, R"({"error":"invalid_payload","field":")" + field + R"("})", {});
    std::string kept;
    for (int i = 0; i < 64; ++i) kept += "é";
    EXPECT_EQ(error, SyncError(e::InvalidData{kept}));
}

// A dead token signs the user out, so a 401 counts as TokenExpired only if the body is a JSON
// object whose error is one of the known codes in the exact case. A gateway page, an empty body, a
// number or an array gives BackendNotReady instead, which is merely a wait.
TEST(UnauthorizedReply, OnlyTheBackendsOwnCodesMeanTheTokenIsDead) {
    const struct {
        const char* body;
        // The wait follows the same limits: 0 becomes 5, 5 and 6 stay as they are, 100000 becomes
        // 3600, and a missing header gives 60.
        std::optional<std::uint64_t> retry_after;
        SyncError expected;
    } cases[] = {
        {R"({"error":"divuved_session_invalid"})", std::nullopt, e::TokenExpired{}},
        {R"({"error":"unauthorized"})", std::nullopt, e::TokenExpired{}},
        {R"({"error":"Unauthorized"})", std::nullopt, e::BackendNotReady{60}},
        {R"({"message":"unauthorized"})", std::nullopt, e::BackendNotReady{60}},
        {R"({"error":401})", std::nullopt, e::BackendNotReady{60}},
        {R"(["unauthorized"])", std::nullopt, e::BackendNotReady{60}},
        {"", std::nullopt, e::BackendNotReady{60}},
        {"<html>401</html>", std::nullopt, e::BackendNotReady{60}},
        {"", 0, e::BackendNotReady{5}},
        {"", 5, e::BackendNotReady{5}},
        {"", 6, e::BackendNotReady{6}},
        {"", 100000, e::BackendNotReady{3600}},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_unauthorized_response(c.body, c.retry_after), c.expected) << c.body;
}

// An empty optional means that this check has nothing to say about the reply. The marker counts
// only under a 403, in the JSON message and in capitals; as bare text it is ignored.
TEST(SessionInvalid, OnlyA403WithTheMarkerMessage) {
    EXPECT_EQ(check_session_invalid(403, R"({"message":"DIVUVED_SESSION_INVALID"})"), SyncError(e::TokenExpired{}));
    EXPECT_EQ(check_session_invalid(401, R"({"message":"DIVUVED_SESSION_INVALID"})"), std::nullopt);
    EXPECT_EQ(check_session_invalid(403, R"({"message":"divuved_session_invalid"})"), std::nullopt);
    EXPECT_EQ(check_session_invalid(403, "DIVUVED_SESSION_INVALID"), std::nullopt);
    EXPECT_EQ(check_session_invalid(403, ""), std::nullopt);
}

// The predicates work on the text of an Api error, which starts with three status digits and a
// colon. In this table a permanent rejection is neither retryable nor transient, and a transient
// error is also retryable. The reverse does not hold: 429 is worth a retry but is not transient,
// and it counts as a client error too.
TEST(SyncErrorPredicates, RetryTransienceAndPermanence) {
    struct Case {
        const char* what;
        SyncError error;
        bool permanent;
        bool retryable;
        bool transient;
        bool client_error;
    };
    // The odd rows pin the text matching. "4xx: odd" is a client error because it has a 4 in front
    // and a colon at index 3, whereas "4000: odd" has its colon one place later and matches
    // nothing. Constraint names are found in any case, even under a 500, but "not configured" only
    // in lower case.
    const Case cases[] = {
        {"500", e::Api{"500: boom"}, false, true, true, false},
        {"429", e::Api{"429: slow"}, false, true, false, true},
        {"503", e::Api{"503: later"}, false, true, true, false},
        {"404", e::Api{"404: none"}, false, false, false, true},
        {"unique constraint under a 500", e::Api{"500: violates UNIQUE Constraint x"}, true, false, false, false},
        {"check_violation", e::Api{"400: check_violation"}, true, false, false, true},
        {"short api text", e::Api{"50"}, false, false, false, false},
        {"status without colon at 3", e::Api{"4000: odd"}, false, false, false, false},
        {"4 and a colon at 3 without digits", e::Api{"4xx: odd"}, false, false, false, true},
        {"network", e::Network{"refused"}, false, true, true, false},
        {"presign expired", e::PresignExpired{}, false, true, true, false},
        {"storage", e::Storage{"timeout"}, false, true, false, false},
        {"storage not configured", e::Storage{"bucket not configured"}, true, false, false, false},
        {"storage Not Configured", e::Storage{"bucket Not Configured"}, false, true, false, false},
        {"invalid data", e::InvalidData{}, true, false, false, true},
        {"delete blocked", e::DeleteBlocked{}, true, false, false, false},
        {"token expired", e::TokenExpired{}, false, false, false, true},
        {"backend not ready", e::BackendNotReady{60}, false, false, false, false},
        {"session deleted", e::SessionDeleted{}, false, false, false, true},
        {"cancelled", e::Cancelled{}, false, false, false, false},
    };
    // All four predicates are asked about the same error, so a change to one that upsets the
    // balance with the others shows up in its row.
    for (const auto& c : cases) {
        EXPECT_EQ(is_permanent_rejection(c.error), c.permanent) << c.what;
        EXPECT_EQ(is_retryable(c.error), c.retryable) << c.what;
        EXPECT_EQ(is_transient_server_error(c.error), c.transient) << c.what;
        EXPECT_EQ(is_permanent_client_error(c.error), c.client_error) << c.what;
    }
}

// The status is shown only when the part before the colon is all digits: "50a: x" reads as
// unknown. The short description drops the network detail but keeps the seconds of a rate limit.
TEST(SyncErrorTexts, ReasonOfAnApiErrorReadsTheLeadingStatus) {
    EXPECT_EQ(sync_error_reason(e::Api{"500: boom"}), "server rejected the upload (HTTP 500)");
    EXPECT_EQ(sync_error_reason(e::Api{"no status here"}), "server rejected the upload (HTTP unknown)");
    EXPECT_EQ(sync_error_reason(e::Api{"50a: x"}), "server rejected the upload (HTTP unknown)");
    EXPECT_EQ(sync_error_reason(e::Network{"x"}), "network error contacting the server");
    EXPECT_EQ(describe_sync_error(e::Network{"refused"}), "network error");
    EXPECT_EQ(describe_sync_error(e::RateLimited{7}), "Rate limited; retry after 7s");
}

// Several variants share a code, so the message is what tells them apart: BackendNotReady and
// BackfillHeld both arrive as RATE_LIMITED. SourceArchived is SYNC_FAILED although it carries a
// wait as well.
TEST(SyncCommandError, CodeByVariantMessageIsTheDisplayTextNoContext) {
    const struct {
        SyncError error;
        const char* code;
        const char* message;
    } cases[] = {
        {e::NotAuthenticated{}, "NOT_AUTHENTICATED", "Not authenticated"},
        {e::TokenExpired{}, "SESSION_EXPIRED", "Token expired or invalid - please log in again"},
        {e::Network{"Connection refused"}, "NETWORK_ERROR", "Network error: Connection refused"},
        {e::Api{"500: x"}, "SYNC_FAILED", "API error: 500: x"},
        {e::Database{storage::DatabaseError::other(storage::OtherErrorKind::general, "disk gone")}, "DATABASE_ERROR",
         "Database error: disk gone"},
        {e::Cancelled{}, "CANCELLED", "Sync cancelled by user"},
        {e::BackendNotReady{60}, "RATE_LIMITED", "Backend not ready; retry after 60s"},
        {e::BackfillHeld{9}, "RATE_LIMITED", "Old sessions held by the backfill guard; retry after 9s"},
        {e::SourceArchived{3600}, "SYNC_FAILED", "Lap parked: its cloud source is archived; retry after 3600s"},
        {e::ClientOutdated{"2.1.0", "x"}, "CLIENT_OUTDATED", "Client outdated: server requires v2.1.0"},
        {e::DeleteBlocked{}, "DELETE_BLOCKED", "the server still has linked records for it that must be removed first"},
        {e::ResetAccountChanged{}, "RESET_REMOTE_DONE_ACCOUNT_CHANGED",
         "the cloud data was deleted, then the account changed"},
        {e::SessionNotOwned{}, "SYNC_FAILED", "the session belongs to another account"},
    };
    for (const auto& c : cases) {
        const auto converted = sync_command_error(c.error);
        EXPECT_EQ(converted.code, c.code) << c.message;
        // The display text may leave out part of the error: for ClientOutdated it names version
        // 2.1.0 but not the description "x".
        EXPECT_EQ(converted.message, c.message);
        EXPECT_FALSE(converted.context.has_value()) << c.message;
    }
    // An absent context leaves no key in the JSON, not even a null one.
    EXPECT_EQ(core::command_error_to_json(sync_command_error(e::NotAuthenticated{})),
              R"({"code":"NOT_AUTHENTICATED","message":"Not authenticated"})");
}

}  // namespace
}  // namespace zv::sync
