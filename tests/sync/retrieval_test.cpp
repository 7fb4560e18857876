// Reads of the account's cloud history and cloud laps against the stand-in
// backend: the requests as sent, paging, the readers' strictness, every kind
// of failed reply, and a sign-in change while the cloud is read.

#include "sync/reads/retrieval.hpp"

#include "sync_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <iterator>
#include <string>

namespace zv::sync::retrieval_testing {
namespace {

using test::FakeBackend;
using test::FakeReply;
using testing::kUserId;
using testing::ServiceHarness;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace e = sync_errors;

const std::string kUsableToken = testing::kLongLivedToken;
constexpr const char* kSessionId = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const std::string kHistoryPath(kSessionHistoryRpcPath);
const std::string kLapsPath(kCloudLapsPath);

// `count` lap rows numbered from `first`, written straight as text: the
// paging cases serve ten thousand rows, and building them as JSON values first
// cost the stand-in as much as the reader under test.
std::string lap_rows(std::size_t first, std::size_t count) {
    // Ids count from `first` and lap numbers from one above it, so a page starting at 500 opens
    // with lap-500 as lap number 501. A count of zero gives "[]".
    std::string rows = "[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) rows += ',';
        // Doubled braces are how fmt writes a literal brace; the single pairs are the two values
        // to fill in.
        fmt::format_to(std::back_inserter(rows),
                       R"({{"id":"lap-{}","lap_number":{},"lap_time_ms":90000,"is_valid":true}})", first + i,
                       first + i + 1);
    }
    rows += ']';
    return rows;
}

// The laps table of a session with `total` laps, answered page by page.
FakeBackend::Responder lap_table(std::size_t total) {
    return [total](const test::RecordedRequest& seen) {
        // The marker is eight characters long, so adding 8 lands on the first digit. The query
        // must contain an offset, as the reader's page requests do.
        const auto at = seen.query.find("&offset=");
        const std::size_t offset = std::stoul(seen.query.substr(at + 8));
        // With 1200 laps, offset 1000 yields 200 rows. Testing the offset first matters because
        // the subtraction is unsigned and would wrap past the end of the table.
        const std::size_t count = offset >= total ? 0 : std::min<std::size_t>(500, total - offset);
        return FakeReply(200, lap_rows(offset, count));
    };
}

// GoogleTest builds a new fixture for each test, so routes, recorded requests and the sign-in
// never carry over from one test to the next.
class RetrievalTest : public ::testing::Test {
protected:
    void SetUp() override { harness_.sign_in(kUsableToken, kUserId); }

    // Takes the pins at the moment of the call, so the read belongs to whoever is signed in right
    // then. Tests of a changed account pass their own pins instead.
    std::expected<std::vector<CloudSessionRow>, SyncError> history(std::int32_t limit = 20, std::int32_t offset = 0) {
        return harness_.run(read_cloud_session_history(*harness_.service, pin_cloud_read(*harness_.service), limit,
                                                       offset));
    }
    // Pins like history() and returns the joined pages; the default id is the canonical lower-case
    // one.
    std::expected<std::vector<CloudLapRow>, SyncError> laps(std::string id = kSessionId) {
        return harness_.run(read_cloud_laps(*harness_.service, pin_cloud_read(*harness_.service), std::move(id)));
    }

    // Declared before the harness, which is built on it and is destroyed first.
    FakeBackend backend_;
    ServiceHarness harness_{backend_, "sb_publishable_test"};
};

// Covers one exchange in both directions: how the rows are read, and the exact request that asked
// for them.
TEST_F(RetrievalTest, HistoryPostsLimitAndOffsetToTheFunction) {
    backend_.route("POST", kHistoryPath,
                   FakeReply(200, R"([{"id":"s1","track_name":"Spa","car_name":"GT3","total_count":41,"extra":[1]},)"
                                  R"({"id":"s2","track_name":"Monza","car_name":"LMP2","track_config":null,)"
                                  R"("session_type":"Race","started_at":"2025-01-01T10:00:00Z","total_laps":7,)"
                                  R"("best_lap_time_ms":91234,"sim":"lmu","total_count":41}])"));
    auto rows = history(2, -3);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    // Comparing the whole row also proves that fields absent from the reply keep their defaults
    // and that the unknown "extra" key is ignored.
    EXPECT_EQ((*rows)[0], (CloudSessionRow{.id = "s1", .track_name = "Spa", .car_name = "GT3", .total_count = 41}));
    EXPECT_EQ((*rows)[1].sim, "lmu");
    EXPECT_EQ((*rows)[1].best_lap_time_ms, 91234);

    const auto seen = backend_.requests_to("POST", kHistoryPath);
    ASSERT_EQ(seen.size(), 1u);
    // The body is compared as text, which fixes the key order and shows that a negative offset is
    // passed on without clamping.
    EXPECT_EQ(seen[0].body, R"({"p_limit":2,"p_offset":-3})");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    testing::expect_convention_headers(seen[0], "sb_publishable_test", kUsableToken);
}

// Runs three table sizes through the same reader: one ending in a short page, one ending exactly
// on a page boundary, and one larger than the reader will fetch.
TEST_F(RetrievalTest, LapsArePagedFiveHundredAtATime) {
    backend_.route_responder("GET", kLapsPath, lap_table(1200));
    auto rows = laps();
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 1200u);
    // Ids start at zero, so the last of 1200 is lap-1199; finding it at the back shows that pages
    // are appended in order.
    EXPECT_EQ(rows->back().id, "lap-1199");
    const auto seen = backend_.requests_to("GET", kLapsPath);
    // Pages of 500, 500 and 200 rows: the short third page ends the read without a further
    // request.
    ASSERT_EQ(seen.size(), 3u);
    // The whole query is fixed here, including the sort. Ordering by id after lap_number gives
    // laps with equal numbers a settled order, which paging by offset needs to avoid repeating or
    // skipping rows.
    EXPECT_EQ(seen[0].query,
              std::string("session_id=eq.") + kSessionId +
                  "&deleted_at=is.null&archived_at=is.null&select=id,lap_number,lap_time_ms,official_lap_time_ms,"
                  "is_valid,is_out_lap,is_in_lap&order=lap_number.asc,id.asc&limit=500&offset=0");
    EXPECT_THAT(seen[1].query, ::testing::EndsWith("&offset=500"));
    EXPECT_THAT(seen[2].query, ::testing::EndsWith("&offset=1000"));
    testing::expect_convention_headers(seen[0], "sb_publishable_test", kUsableToken);

    // Exactly two full pages: a third, empty one ends the paging.
    backend_.forget_requests();
    backend_.route_responder("GET", kLapsPath, lap_table(1000));
    ASSERT_EQ(laps()->size(), 1000u);
    EXPECT_EQ(backend_.requests_to("GET", kLapsPath).size(), 3u);

    // Never more than twenty pages.
    backend_.forget_requests();
    backend_.route_responder("GET", kLapsPath, lap_table(50'000));
    // Twenty pages of 500 rows make 10,000. Reaching the limit is no error: the caller gets those
    // rows and the remaining 40,000 are left out.
    ASSERT_EQ(laps()->size(), 10'000u);
    EXPECT_EQ(backend_.requests_to("GET", kLapsPath).size(), 20u);
}

// The id is placed in the query string, so the reader checks its form first and writes it in lower
// case.
TEST_F(RetrievalTest, OnlyACanonicalUuidGoesIntoTheQuery) {
    backend_.route("GET", kLapsPath, FakeReply(200, "[]"));
    // The same id as kSessionId in capitals is accepted; the query below must show it in lower
    // case.
    ASSERT_TRUE(laps("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"));
    ASSERT_EQ(backend_.requests().size(), 1u);
    EXPECT_THAT(backend_.requests()[0].query, StartsWith(std::string("session_id=eq.") + kSessionId + "&"));

    backend_.forget_requests();
    // Among the refused forms are a valid id with more text behind it and the same id in braces,
    // so a match on the beginning or a lenient UUID parser would not do.
    for (const char* hostile : {"x&select=*", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d&id=neq.0", "", "1 OR 1=1",
                                "{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}"}) {
        EXPECT_EQ(laps(hostile), std::unexpected(SyncError(e::Api{"Session id is not a UUID"}))) << hostile;
    }
    // The refusal comes before anything is sent, not from the backend.
    EXPECT_TRUE(backend_.requests().empty());
}

// Calls the parsers directly, without a backend, to show which deviations cost the whole reply.
TEST_F(RetrievalTest, ReadersRefuseRowsOfTheWrongShape) {
    // A null is_out_lap reads like a missing one and leaves the default, whereas is_valid must be
    // present, as the last check of this test shows.
    EXPECT_EQ(parse_cloud_lap_rows(R"([{"id":"a","lap_number":1,"lap_time_ms":2,"is_valid":false,"is_out_lap":null}])"),
              (std::vector<CloudLapRow>{{.id = "a", .lap_number = 1, .lap_time_ms = 2}}));
    for (const char* bad : {
             R"([{"id":"s","car_name":"C"}])",                                     // no track_name
             R"([{"id":"s","track_name":"T","track_name":"U","car_name":"C"}])",  // repeated key
             R"([{"id":1,"track_name":"T","car_name":"C"}])",                      // wrong type
             R"([{"id":"s","track_name":"T","car_name":"C","total_laps":1.5}])",  // not an integer
             R"({"id":"s","track_name":"T","car_name":"C"})",                      // not an array
             R"([["s","T","C"]])",                                                  // array form
         }) {
        EXPECT_FALSE(parse_cloud_session_rows(bad)) << bad;
    }
    EXPECT_THAT(parse_cloud_session_rows(R"([{"id":"s","car_name":"C"}])").error(), HasSubstr("missing field"));
    EXPECT_FALSE(parse_cloud_lap_rows(R"([{"id":"a","lap_number":1,"lap_time_ms":2}])"));  // no is_valid
}

// Goes through failures of the transport, the status and the body on the history path, then two on
// the laps path, whose messages name a different operation.
TEST_F(RetrievalTest, EveryFailedReplyBecomesItsError) {
    struct Case {
        const char* what;
        FakeReply reply;
        SyncError expected;
    };
    // The oversized body is 17 MiB of spaces between brackets, which is valid JSON for an empty
    // list, so only its size can make the read fail. Errors with an open ending, such as the parse
    // failures, are given here as the beginning of their text.
    const Case cases[] = {
        {"not JSON", FakeReply(200, "<html>", "text/html"),
         e::Api{"Failed to parse session history response: "}},
        {"wrong shape", FakeReply(200, R"({"rows":[]})"), e::Api{"Failed to parse session history response: "}},
        {"too large", FakeReply(200, "[" + std::string(17u << 20, ' ') + "]"),
         e::Api{"Failed to parse session history response: "}},
        {"cut off", [] {
             // The break in the connection is set on the finished reply, hence the small function
             // called on the spot.
             FakeReply r(200, lap_rows(0, 50));
             r.drop = test::FakeDrop::mid_body;
             return r;
         }(), e::Network{""}},
        {"backend 401", FakeReply(401, R"({"error":"divuved_session_invalid"})"), e::TokenExpired{}},
        {"gateway 401", FakeReply(401, "<html></html>", "text/html"), e::BackendNotReady{60}},
        {"403 session invalid", FakeReply(403, R"({"message":"DIVUVED_SESSION_INVALID"})"), e::TokenExpired{}},
        {"500", FakeReply(500, "boom", "text/plain"),
         e::Api{"Session history RPC failed (500 Internal Server Error): boom"}},
        {"redirect without target", FakeReply(302, "", "text/plain"), e::Api{"Session history RPC failed (302 Found): "}},
        // Followed (over https only) until the client's limit, then the last status stands.
        {"redirect loop", FakeReply(307, "", "text/plain", {{"Location", kHistoryPath}}),
         e::Api{"Session history RPC failed (307 Temporary Redirect): "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The same path gets a new reply on each round, so a round sees only its own case.
        backend_.route("POST", kHistoryPath, c.reply);
        const auto result = history();
        ASSERT_FALSE(result);
        // The index tells which kind of error it is; the text check below then covers the message
        // as far as the table gives it.
        EXPECT_EQ(result.error().index(), c.expected.index()) << fmt_sync_error(result.error());
        // Texts that come from a reader or the transport are only checked for their start.
        EXPECT_THAT(fmt_sync_error(result.error()), StartsWith(fmt_sync_error(c.expected)));
    }
    // Ten cases allow at most 20 requests: one per case plus ten more for the redirect loop.
    // Repeated attempts at failed replies would soon exceed that.
    EXPECT_LE(backend_.requests_to("POST", kHistoryPath).size(), std::size(cases) + 10);
    backend_.route("GET", kLapsPath, FakeReply(404, R"({"message":"no table"})"));
    EXPECT_EQ(laps(), std::unexpected(SyncError(e::Api{R"(Cloud laps query failed (404 Not Found): {"message":"no table"})"})));
    backend_.route("GET", kLapsPath, FakeReply(200, "[1]"));
    // The body is valid JSON, but its element is a number and not a lap object.
    EXPECT_THAT(fmt_sync_error(laps().error()), StartsWith("API error: Failed to parse cloud laps response: "));
}

// Two reasons to refuse a read locally, each with its own error, and neither may reach the
// backend.
TEST_F(RetrievalTest, NotConfiguredOrSignedOutSendsNothing) {
    ServiceHarness unconfigured(backend_, "");
    // Signed in on purpose, so that the empty key is the only thing that can stop the read.
    unconfigured.sign_in(kUsableToken, kUserId);
    EXPECT_EQ(unconfigured.run(read_cloud_session_history(*unconfigured.service, pin_cloud_read(*unconfigured.service),
                                                          20, 0)),
              std::unexpected(SyncError(e::Api{"Supabase not configured"})));
    harness_.sign_out();
    EXPECT_EQ(history(), std::unexpected(SyncError(e::NotAuthenticated{})));
    EXPECT_TRUE(backend_.requests().empty());
}

// Changes the account while the first page is under way. The read still fetches its remaining
// pages, but the rows belong to the earlier sign-in and are not handed out.
TEST_F(RetrievalTest, ASignInWhileLapsAreReadCancelsAfterTheLastPage) {
    backend_.route_responder("GET", kLapsPath, lap_table(1200));
    backend_.hold();
    auto pending = harness_.start(
        read_cloud_laps(*harness_.service, pin_cloud_read(*harness_.service), std::string(kSessionId)));
    // Waiting for the first request makes sure the sign-in falls within the read and not before it
    // has sent anything.
    ASSERT_TRUE(backend_.await_requests(1));
    harness_.sign_in(kUsableToken, "0b7d4f7e-1a0c-4f3e-9e55-3f1b2c4d5e6f");
    backend_.release();
    ASSERT_EQ(pending.wait_for(testing::kBoundedWait), std::future_status::ready);
    EXPECT_EQ(pending.get(), std::unexpected(SyncError(e::Cancelled{})));
    // All three pages of the 1200 laps were asked for, so the account check that cancels the read
    // comes after paging.
    EXPECT_EQ(backend_.requests_to("GET", kLapsPath).size(), 3u);

    // A history read started before the change is cancelled too.
    backend_.route("POST", kHistoryPath, FakeReply(200, "[]"));
    // One less than the current counters, the values a read would have pinned before the latest
    // sign-in. Two sign-ins have happened by now, so the subtraction cannot wrap.
    const auto stale = CloudReadPins{harness_.service->backend.account_epoch.load() - 1,
                                     harness_.service->backend.sign_in_generation.load() - 1};
    EXPECT_EQ(harness_.run(read_cloud_session_history(*harness_.service, stale, 20, 0)),
              std::unexpected(SyncError(e::Cancelled{})));
}

// A time is usable above 0 and below 3,600,000 ms, one hour. The official time is tried first,
// then the raw one, and if neither fits there is no time at all.
TEST(CloudLapTime, OfficialTimeFirstWhileItIsListable) {
    const auto lap = [](std::optional<std::int64_t> official, std::int64_t raw) {
        return usable_cloud_lap_time(CloudLapRow{.lap_time_ms = raw, .official_lap_time_ms = official});
    };
    EXPECT_EQ(lap(90'000, 90'125), 90'000u);
    // Exactly one hour is already out of range, so the raw 95,000 is taken.
    EXPECT_EQ(lap(3'600'000, 95'000), 95'000u);
    EXPECT_EQ(lap(0, 3'599'999), 3'599'999u);
    EXPECT_EQ(lap(std::nullopt, 1), 1u);
    EXPECT_EQ(lap(std::nullopt, 0), std::nullopt);
    // Both fail, the official one for being negative and the raw one for reaching the hour.
    EXPECT_EQ(lap(-5, 3'600'000), std::nullopt);
}

}  // namespace
}  // namespace zv::sync::retrieval_testing
