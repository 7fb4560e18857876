// Lap blobs through presigned object-store URLs against the stand-in backend:
// the presign request and the object request as sent, byte for byte; the one
// re-presign after an expiry; every refusal of the presign function or the
// store; cancellation and account switches while a request is in flight.

#include "sync/uploads/object_store.hpp"

#include "core/gzip.hpp"
#include "support/log_capture.hpp"
#include "sync_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

namespace zv::sync {
namespace {

using namespace std::chrono_literals;
using testing::ServiceHarness;
using test::FakeBackend;
using test::FakeReply;
using test::ObjectStoreFault;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace e = sync_errors;

constexpr const char* kLapId = "3d0c9a51-7e2b-4f18-9c64-5a1e8b2d7f30";
using testing::kToken;
constexpr const char* kStoreUserId = "6f1c2a4e-93b7-4d21-8a55-0c3e9d7f1b26";

// The samples hold a zero byte, so the length is given outright: sizeof minus one drops the
// terminator and keeps the rest. Taken from the pointer alone the text would end at that zero. The
// blob is thus binary both before and after packing.
std::string lap_blob() {
    constexpr char kSamples[] = "lap samples \x00\x01\xff and more";
    auto packed = core::gzip_compress(std::string_view(kSamples, sizeof kSamples - 1));
    if (!packed) throw std::runtime_error(packed.error());
    return std::string(packed->begin(), packed->end());
}

// One signed-in service against one backend. Most tests go through put and remove, then compare
// the returned grant or error with what the backend has recorded.
class ObjectStoreTest : public ::testing::Test {
protected:
    void SetUp() override { harness_.sign_in(kToken, kStoreUserId); }

    // The sign-in is pinned anew at each call, so a put after another sign_in belongs to the new
    // account. The result is the grant that was used, not the store's reply.
    std::expected<PresignResponse, SyncError> put(std::string blob, bool cancellable = true) {
        return harness_.run(presign_and_request(*harness_.service, pin_sign_in_generation(harness_.service->backend),
                                                ObjectOperation::put, kLapId, std::move(blob), cancellable));
    }
    // A delete carries no payload and is sent as not cancellable; a payload would be refused
    // before anything is sent.
    std::expected<PresignResponse, SyncError> remove() {
        return harness_.run(presign_and_request(*harness_.service, pin_sign_in_generation(harness_.service->backend),
                                                ObjectOperation::remove, kLapId, std::nullopt, false));
    }
    std::size_t presigns() const { return backend_.requests_to("POST", FakeBackend::kPresignPath).size(); }
    // Counted by the path, so PUT and DELETE requests to the store are both included and presign
    // requests are not.
    std::size_t object_requests() const {
        std::size_t count = 0;
        for (const auto& seen : backend_.requests()) count += seen.path.starts_with(FakeBackend::kObjectStorePrefix);
        return count;
    }
    std::string key() const { return FakeBackend::object_key_of(kLapId); }

    // Declared before the harness, which is built from it and must be gone before the backend is.
    FakeBackend backend_;
    ServiceHarness harness_{backend_, "sb_publishable_test"};
};

TEST_F(ObjectStoreTest, PutSendsThePresignRequestThenTheBlobWithoutCredentials) {
    const std::string blob = lap_blob();
    const auto grant = put(blob);
    ASSERT_TRUE(grant) << fmt_sync_error(grant.error());
    EXPECT_EQ(grant->method, "PUT");
    EXPECT_EQ(grant->object_key, key());
    EXPECT_EQ(grant->telemetry_url, backend_.origin() + FakeBackend::kObjectStorePrefix + key());
    EXPECT_EQ(backend_.object(key()), blob);

    const auto seen = backend_.requests();
    // Exactly two requests in this order; the object request cannot be made before the presign
    // reply has supplied its URL.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, FakeBackend::kPresignPath);
    // Compared as text, so the order of the fields is part of the check. content_length is the
    // size of the packed blob, the same number that the PUT then sends as its Content-Length.
    EXPECT_EQ(seen[0].body, std::string(R"({"operation":"put","lap_id":")") + kLapId +
                                R"(","content_length":)" + std::to_string(blob.size()) + "}");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    testing::expect_convention_headers(seen[0], "sb_publishable_test", kToken);

    EXPECT_EQ(seen[1].method, "PUT");
    EXPECT_EQ(seen[1].path, FakeBackend::kObjectStorePrefix + key());
    EXPECT_EQ(seen[1].body, blob);
    EXPECT_EQ(seen[1].header("Content-Type"), "application/gzip");
    EXPECT_EQ(seen[1].header("Content-Length"), std::to_string(blob.size()));
    EXPECT_EQ(seen[1].header("User-Agent"), "ZarnelDivuved/1.5.11");
    // The presigned URL is the whole authority: neither the key nor the token goes to the store.
    EXPECT_FALSE(seen[1].header("Authorization"));
    EXPECT_FALSE(seen[1].header("apikey"));
}

TEST_F(ObjectStoreTest, DeletePresignsWithoutALengthAndAGoneObjectCountsAsDeleted) {
    // The object is placed in the store directly, so the presign found below is the delete's own.
    backend_.put_object(key(), lap_blob());
    test::LogCapture log("info");
    auto deleted = harness_.run(run_r2_operation(*harness_.service, pin_sign_in_generation(harness_.service->backend), kLapId));
    ASSERT_TRUE(deleted) << fmt_sync_error(deleted.error());
    EXPECT_FALSE(backend_.object(key()));
    const auto presign = backend_.requests_to("POST", FakeBackend::kPresignPath);
    ASSERT_EQ(presign.size(), 1u);
    // A delete has no length to announce, so content_length is left out altogether rather than
    // sent as zero or null.
    EXPECT_EQ(presign[0].body, std::string(R"({"operation":"delete","lap_id":")") + kLapId + R"("})");
    EXPECT_TRUE(log.contains("[r2-operation] operation=delete transport=presigned status=ok latency_ms="));
    EXPECT_FALSE(log.contains("object_size_bytes"));

    // Deleted again: the store answers 404, which is success.
    const auto again = remove();
    ASSERT_TRUE(again) << fmt_sync_error(again.error());
    EXPECT_EQ(again->method, "DELETE");
}

TEST_F(ObjectStoreTest, ExpiryPresignsOnceMoreAndOtherRefusalsFailAtOnce) {
    // The body says nothing of an expiry here, so the error-code header alone must be enough. The
    // next fault is the reverse: no header, and the expiry is named in the body's text.
    const auto expired_in_header = ObjectStoreFault{403, "RequestExpired", "<Error><Code>AccessDenied</Code></Error>"};
    const auto expired_in_body = ObjectStoreFault{403, std::nullopt, "<Error><Message>Request has expired</Message></Error>"};
    const auto forbidden = ObjectStoreFault{403, std::nullopt, "<Error><Code>AccessDenied</Code></Error>"};
    struct Case {
        const char* what;
        std::vector<ObjectStoreFault> faults;
        std::optional<SyncError> error;  // none: the blob is stored
        std::size_t presigns;
        std::size_t object_requests;
    };
    // An expiry allows one more presign and no third. The 500 case has the expiry text in its body
    // and still fails at once: the text counts together with status 403, not by itself.
    const Case cases[] = {
        {"expired by the error-code header", {expired_in_header}, std::nullopt, 2, 2},
        {"expired by the body", {expired_in_body}, std::nullopt, 2, 2},
        {"expired twice", {expired_in_header, expired_in_body}, e::PresignExpired{}, 2, 2},
        {"403 without an expiry", {forbidden}, e::Storage{"Presigned R2 PUT failed with HTTP 403 Forbidden"}, 1, 1},
        {"500", {ObjectStoreFault{500, std::nullopt, "Request has expired"}},
         e::Storage{"Presigned R2 PUT failed with HTTP 500 Internal Server Error"}, 1, 1},
        {"a code without a phrase", {ObjectStoreFault{599, std::nullopt, ""}},
         e::Storage{"Presigned R2 PUT failed with HTTP 599 <unknown status code>"}, 1, 1},
    };
    for (const auto& c : cases) {
        // A new backend for each case, so that faults, stored objects and recorded requests start
        // out empty.
        FakeBackend backend;
        ServiceHarness harness(backend);
        harness.sign_in(kToken, kStoreUserId);
        // Each fault answers one object request, in the order given, and later requests succeed.
        // With a single expiry the first PUT gets 403 and the second is stored: two presigns and
        // two object requests.
        for (const auto& fault : c.faults) backend.fail_object_requests(1, fault);
        const auto result = harness.run(presign_and_request(*harness.service, pin_sign_in_generation(harness.service->backend),
                                                            ObjectOperation::put, kLapId, lap_blob(), true));
        if (c.error) {
            ASSERT_FALSE(result) << c.what;
            EXPECT_EQ(result.error(), *c.error) << c.what << ": " << fmt_sync_error(result.error());
            EXPECT_FALSE(backend.object(FakeBackend::object_key_of(kLapId))) << c.what;
        } else {
            ASSERT_TRUE(result) << c.what << ": " << fmt_sync_error(result.error());
            // The blob is packed again for the comparison, which relies on the compression giving
            // the same bytes for the same input.
            EXPECT_EQ(backend.object(FakeBackend::object_key_of(kLapId)), lap_blob()) << c.what;
        }
        EXPECT_EQ(backend.requests_to("POST", FakeBackend::kPresignPath).size(), c.presigns) << c.what;
        // Everything that is not a presign counts as an object request, so a stray request to
        // another path would show up here as well: four requests less two presigns leave two.
        EXPECT_EQ(backend.requests().size() - c.presigns, c.object_requests) << c.what;
    }
}

TEST_F(ObjectStoreTest, AnExpiredGrantIsNeverUsed) {
    // The grant is already five seconds past its expiry when it arrives. The client sees this from
    // expires_at, asks once more, gets another expired grant and gives up without sending the
    // blob.
    backend_.set_presign_lifetime(-5s);
    EXPECT_EQ(put(lap_blob()), std::unexpected(SyncError(e::PresignExpired{})));
    EXPECT_EQ(presigns(), 2u);
    EXPECT_EQ(object_requests(), 0u);

    // A grant that the store no longer honours is presigned afresh.
    backend_.set_presign_lifetime(900s);
    backend_.expire_issued_urls(false);
    const auto grant = put(lap_blob());
    ASSERT_TRUE(grant) << fmt_sync_error(grant.error());
}

TEST_F(ObjectStoreTest, PresignRefusalsAndBadRepliesSendNoObjectRequest) {
    const std::string https_url = backend_.origin() + "/object-store/telemetry/x.gz?signature=0";
    // Builds a complete grant, so a case can spoil one field and keep the others valid. The year
    // 2999 keeps the expiry out of the cases that are about something else.
    const auto grant_json = [&](std::string url, std::string method, std::string expires) {
        return R"({"url":")" + url + R"(","method":")" + method + R"(","expires_at":")" + expires +
               R"(","telemetry_url":"t"})";
    };
    struct Case {
        const char* what;
        FakeReply reply;
        SyncError error;
    };
    // The grants are checked against the operation: the method must be that of the request, the
    // URL https and the expiry a proper RFC 3339 time. Retry-After is bounded: 9999 seconds come
    // back as 3600.
    const Case cases[] = {
        {"method of the other operation", FakeReply{200, grant_json(https_url, "DELETE", "2999-01-01T00:00:00Z")},
         e::Api{"Invalid desktop-r2-presign response: method mismatch"}},
        {"plain http object URL", FakeReply{200, grant_json("http://127.0.0.1:9/o", "PUT", "2999-01-01T00:00:00Z")},
         e::Api{"Invalid desktop-r2-presign response: url is not https"}},
        {"expiry not RFC 3339", FakeReply{200, grant_json(https_url, "PUT", "tomorrow")},
         e::Api{"Invalid desktop-r2-presign response: expires_at is not RFC3339"}},
        {"429 with Retry-After", FakeReply{429, "{}", "application/json", {{"Retry-After", "9999"}}},
         e::RateLimited{3600}},
        {"401 refusing the token", FakeReply{401, R"({"error":"unauthorized"})"}, e::TokenExpired{}},
    };
    for (const auto& c : cases) {
        backend_.route("POST", FakeBackend::kPresignPath, c.reply);
        const auto result = put(lap_blob());
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error(), c.error) << c.what << ": " << fmt_sync_error(result.error());
    }
    // For these replies only the start of the message is checked, since the rest depends on how
    // the parser words its error. The lower-case method shows that the comparison is
    // case-sensitive.
    for (const auto& [what, reply] : {std::pair<const char*, FakeReply>{"lower-case method", FakeReply{200, grant_json(https_url, "put", "2999-01-01T00:00:00Z")}},
                                      {"not JSON", FakeReply{200, "<html>"}},
                                      {"trailing characters", FakeReply{200, grant_json(https_url, "PUT", "2999-01-01T00:00:00Z") + "x"}}}) {
        backend_.route("POST", FakeBackend::kPresignPath, reply);
        const auto result = put(lap_blob());
        ASSERT_FALSE(result) << what;
        ASSERT_TRUE(std::holds_alternative<e::Api>(result.error())) << what;
        EXPECT_THAT(std::get<e::Api>(result.error()).text, StartsWith("Invalid desktop-r2-presign response: "));
    }
    // Checked once at the end over all replies above: a blob must not leave before its grant has
    // passed the checks.
    EXPECT_EQ(object_requests(), 0u);
}

TEST(PresignResponse, RequiredFieldsAndTheirTypes) {
    const std::string full =
        R"({"url":"https://s/o","method":"PUT","expires_at":"2030-01-01T00:00:00Z","telemetry_url":"t","object_key":"k","extra":1})";
    // The unknown field is ignored, so a server may add fields without breaking the client.
    const auto read = parse_presign_response(full);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, (PresignResponse{"https://s/o", "PUT", "2030-01-01T00:00:00Z", "t", "k"}));

    // object_key may be absent, while the other four fields are required. An expires_at of \"e\"
    // passes here because parsing checks the type and not the time format; presign_and_request
    // refuses a bad time later.
    const auto without_key =
        parse_presign_response(R"({"url":"u","method":"DELETE","expires_at":"e","telemetry_url":"t"})");
    ASSERT_TRUE(without_key) << without_key.error();
    EXPECT_FALSE(without_key->object_key);

    for (const char* bad : {
             R"({"url":"u","method":"PUT","expires_at":"e"})",                                   // no telemetry_url
             R"({"url":"u","url":"v","method":"PUT","expires_at":"e","telemetry_url":"t"})",     // duplicate
             R"({"url":1,"method":"PUT","expires_at":"e","telemetry_url":"t"})",                 // wrong type
             R"({"url":"u","method":"GET","expires_at":"e","telemetry_url":"t"})",               // no such method
             R"(["u","PUT","e","t"])",                                                           // not an object
         }) {
        EXPECT_FALSE(parse_presign_response(bad)) << bad;
    }
}

TEST_F(ObjectStoreTest, CancelStopsACancellableSendAtOnceAndNothingElse) {
    // Raised before the start: a cancellable put sends nothing, a delete goes ahead.
    harness_.service->state->control().cancel();
    EXPECT_EQ(put(lap_blob()), std::unexpected(SyncError(e::Cancelled{})));
    EXPECT_TRUE(backend_.requests().empty());
    backend_.put_object(key(), lap_blob());
    EXPECT_TRUE(remove());
    EXPECT_TRUE(put(lap_blob(), false));
    // Without the reset the next cancellable put would end before its first request, and the wait
    // for that request would fail.
    harness_.service->state->control().reset();

    // Raised while the store holds the PUT: the call ends without waiting for the reply.
    const auto before = backend_.requests().size();
    backend_.hold();
    auto pending = harness_.start(presign_and_request(*harness_.service, pin_sign_in_generation(harness_.service->backend),
                                                      ObjectOperation::put, kLapId, lap_blob(), true));
    ASSERT_TRUE(backend_.await_requests(before + 1));
    // Lets the presign that is being held go through while holding stays on, so the PUT that
    // follows is caught in turn.
    backend_.release_held();
    ASSERT_TRUE(backend_.await_requests(before + 2));  // the PUT is in the store's hands
    harness_.service->state->control().cancel();
    // The reply is still held at this point, so the call can only have ended through the cancel.
    // Releasing before this wait would leave open which of the two ended it.
    ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
    backend_.release();
    EXPECT_EQ(pending.get(), std::unexpected(SyncError(e::Cancelled{})));
}

TEST_F(ObjectStoreTest, AccountSwitchDuringThePutEndsTheCallCancelled) {
    // The call is started as not cancellable and no cancel is raised, so the Cancelled at the end
    // can only come from the change of account.
    backend_.hold();
    auto pending = harness_.start(presign_and_request(*harness_.service, pin_sign_in_generation(harness_.service->backend),
                                                      ObjectOperation::put, kLapId, lap_blob(), false));
    ASSERT_TRUE(backend_.await_requests(1));
    backend_.release_held();
    ASSERT_TRUE(backend_.await_requests(2));
    harness_.sign_in("other.token.value", "0b7e3a52-1c4d-4e8f-9a60-2d5b7c9e1f03");
    // Released before the wait, unlike in the cancel test: nothing here claims that a switch ends
    // the call while the PUT is still held.
    backend_.release();
    ASSERT_EQ(pending.wait_for(testing::kBoundedWait), std::future_status::ready);
    EXPECT_EQ(pending.get(), std::unexpected(SyncError(e::Cancelled{})));
}

TEST_F(ObjectStoreTest, NothingIsSentWithoutConfigurationTokenOrAFittingPayload) {
    ServiceHarness unconfigured("", "sb_publishable_test");
    // Signed in all the same, so that the configuration is the one thing lacking.
    unconfigured.sign_in(kToken, kStoreUserId);
    EXPECT_EQ(unconfigured.run(presign_and_request(*unconfigured.service, {}, ObjectOperation::put, kLapId,
                                                   lap_blob(), true)),
              std::unexpected(SyncError(e::Api{"Supabase not configured for R2 presigning"})));
    harness_.sign_out();
    EXPECT_EQ(put(lap_blob()), std::unexpected(SyncError(e::NotAuthenticated{})));
    harness_.sign_in(kToken, kStoreUserId);
    // The payload has to fit the operation: a put without one and a delete with one are the same
    // error, found before any presign is requested.
    const auto payload = std::unexpected(SyncError(e::Api{"Invalid presigned R2 operation payload"}));
    EXPECT_EQ(harness_.run(presign_and_request(*harness_.service, {}, ObjectOperation::put, kLapId, std::nullopt,
                                               true)),
              payload);
    EXPECT_EQ(harness_.run(presign_and_request(*harness_.service, {}, ObjectOperation::remove, kLapId, "x", false)),
              payload);
    // Covers the missing token and both unfitting payloads at once, since all of them ran against
    // this backend.
    EXPECT_TRUE(backend_.requests().empty());
}

TEST(ObjectStoreTransport, PresignToNoServerIsANetworkError) {
    std::string origin;
    {
        // The backend ends with this block and leaves behind an origin where nothing listens any
        // more, which is a sure way to get a refused connection.
        FakeBackend gone;
        origin = gone.origin();
    }
    ServiceHarness harness(origin);
    harness.sign_in(kToken, kStoreUserId);
    const auto result =
        harness.run(presign_and_request(*harness.service, {}, ObjectOperation::remove, kLapId, std::nullopt, false));
    ASSERT_FALSE(result);
    EXPECT_TRUE(std::holds_alternative<e::Network>(result.error())) << fmt_sync_error(result.error());
}

TEST(ObjectStoreTransport, TransportFailuresByKindAndContext) {
    using K = TransportFailure;
    struct Case {
        K kind;
        // Decides how a timeout is reported: as Storage with the caller's context when set, as
        // Network with the transport's own text when not. The connect and other rows have it set
        // and still give Network, so it affects timeouts and not those kinds.
        bool timeout_is_storage;
        SyncError error;
    };
    const Case cases[] = {
        {K::unusable_request, false, e::Storage{"ctx"}},
        {K::timeout, true, e::Storage{"ctx"}},
        {K::timeout, false, e::Network{"text"}},
        {K::connect, true, e::Network{"text"}},
        {K::other, true, e::Network{"text"}},
        {K::stopped, false, e::Cancelled{}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(map_transport_error(TransportError{c.kind, "text"}, "ctx", c.timeout_is_storage), c.error)
            << static_cast<int>(c.kind) << " " << c.timeout_is_storage;
    }
}

TEST(AccountPins, TokenReadsAndEpochChecksFollowThePins) {
    ServiceHarness harness;
    auto& service = *harness.service;
    harness.sign_in(kToken, kStoreUserId);
    const AccountPins cycle = pin_sign_in_generation(service.backend);
    // Pins the account epoch but leaves the sign-in generation open, whereas the pins above are
    // taken from the current sign-in. The difference shows in the error after the next sign-in.
    const AccountPins confirmed{&service.backend, std::nullopt, service.backend.account_epoch.load()};
    EXPECT_EQ(harness.run(read_access_token(service.backend, cycle)), kToken);
    EXPECT_EQ(harness.run(read_access_token(service.backend, {})), kToken);
    EXPECT_TRUE(ensure_account_epoch_current(service.backend, cycle));

    ServiceHarness other;
    // Pins belong to the backend they were taken from: checked against another service they count
    // as out of date. Empty pins tie the work to nothing and pass.
    EXPECT_EQ(ensure_account_epoch_current(other.service->backend, cycle), std::unexpected(SyncError(e::Cancelled{})));
    EXPECT_TRUE(ensure_account_epoch_current(other.service->backend, {}));

    // Another sign-in: a token is stored again, but not for the pinned work.
    harness.sign_in("other.token.value", kStoreUserId);
    // Work pinned to the sign-in finds no token of its own and gets NotAuthenticated; work pinned
    // to the epoch alone gets Cancelled from the same read. Callers that tell the two apart depend
    // on this difference.
    EXPECT_EQ(harness.run(read_access_token(service.backend, cycle)), std::unexpected(SyncError(e::NotAuthenticated{})));
    EXPECT_EQ(harness.run(read_access_token(service.backend, confirmed)), std::unexpected(SyncError(e::Cancelled{})));
    EXPECT_EQ(ensure_account_epoch_current(service.backend, cycle), std::unexpected(SyncError(e::Cancelled{})));
    harness.sign_out();
    EXPECT_EQ(harness.run(read_access_token(service.backend, {})), std::unexpected(SyncError(e::NotAuthenticated{})));
}

}  // namespace
}  // namespace zv::sync
