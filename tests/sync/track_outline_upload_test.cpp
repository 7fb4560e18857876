// Track outlines to the stand-in backend: which outlines go, their body as
// sent, how each answer marks, rejects, backs off or ends the pass, and the
// readers of the stored forms.

#include "sync/uploads/track_outline_upload.hpp"

#include "core/clock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "sync_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zv::sync::track_outline_upload_testing {
namespace {

using test::FakeBackend;
using test::FakeReply;
using testing::ServiceHarness;
namespace e = sync_errors;

using testing::kToken;
using testing::kUserId;
// Taken from the uploader's own constant, so these tests follow a changed path and do not pin its
// text.
const std::string kPath(kTrackOutlineUploadPath);
// One point as an object and one as an array in the order x, y, distPct, so outlines stored with
// the default exercise both forms.
constexpr const char* kPoints = R"([{"x":1.5,"y":-2.0,"distPct":0.1},[3.0,4.25,0.5]])";
// The array order is minX, maxX, minY, maxY, as the expected bodies show: 0 and 10 become the x
// limits, -5 and 5 the y limits.
constexpr const char* kBounds = R"([0.0,10.0,-5.0,5.0])";

class TrackOutlineUploadTest : public ::testing::Test {
protected:
    void SetUp() override { harness_.sign_in(kToken, kUserId); }

    void exec(const std::string& sql) { harness_.exec(sql); }
    // An outline and, unless `accepted` is none, a session on its layout.
    void outline(const std::string& id, int track_id, const std::string& config_sql, std::optional<int> accepted,
                 const std::string& points = kPoints) {
        // The values are pasted into the SQL without escaping. `config_sql` is an SQL expression,
        // so a text brings its own quotes, as in "'GP'", while NULL stands bare; points must not
        // contain an apostrophe.
        exec("INSERT INTO track_outlines (id, track_id, track_config, points, bounds, created_at) VALUES ('" + id +
             "', " + std::to_string(track_id) + ", " + config_sql + ", '" + points + "', '" + kBounds +
             "', '2025-01-01T10:00:00Z')");
        if (!accepted) return;
        // A NULL configuration becomes an empty text in the session. The outline without a
        // configuration then finds its session only if NULL and empty count as the same layout.
        exec("INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at, track_id, "
             "track_config, cloud_accepted) VALUES ('s-" + id + "', 'T', 'C', 'Race', '2025-01-01T10:00:00Z', "
             "'2025-01-01T10:00:00Z', " + std::to_string(track_id) + ", " + (config_sql == "NULL" ? "''" : config_sql) +
             ", " + std::to_string(*accepted) + ")");
    }
    // Gives "synced/rejection reason", with "-" for no reason: "0/-" is still waiting and "1/-" is
    // done. The result is dereferenced unchecked, so the id must exist.
    std::string state(const std::string& id) {
        auto db = harness_.service->db.lock();
        return *db->query_value<std::string>(
            "SELECT is_synced || '/' || COALESCE(sync_rejected, '-') FROM track_outlines WHERE id = ?1", id);
    }
    std::expected<void, SyncError> pass() { return harness_.run(upload_track_outlines_pass(*harness_.service)); }
    std::size_t sent() const { return backend_.requests_to("POST", kPath).size(); }
    // Returns the length of the current wait, not the instant it ends; nullopt means that the
    // layout has no entry in the table.
    std::optional<std::chrono::seconds> backoff(int track_id, std::optional<std::string> config) {
        auto table = harness_.service->uploads.track_outline_backoff.lock();
        const auto found = table->find({track_id, std::move(config)});
        if (found == table->end()) return std::nullopt;
        return found->second.wait;
    }

    // The clock, backend and folder come before the harness, which is built from all three and is
    // destroyed first.
    core::FakeClock clock_;
    FakeBackend backend_;
    test::TempDir folder_;
    ServiceHarness harness_{backend_, testing::migrated_database(folder_.path()), &clock_};
};

TEST_F(TrackOutlineUploadTest, SendsOutlinesOfLayoutsTheCloudHoldsAndMarksEach) {
    outline("no-config", 14, "NULL", 1);
    outline("empty-config", 14, "''", std::nullopt, "not json");  // the same layout's session serves it
    // Its session exists but is not accepted by the cloud, so the outline is held back and stays
    // "0/-" with no request.
    outline("not-in-cloud", 20, "'GP'", 0);
    // A conflict means the backend has the outline already.
    backend_.route_responder("POST", kPath, [](const test::RecordedRequest& seen) {
        return seen.body.find("track_config") != std::string::npos ? FakeReply(409, "{}") : FakeReply(201, "{}");
    });
    test::LogCapture log("info");
    ASSERT_TRUE(pass());

    const auto seen = backend_.requests_to("POST", kPath);
    ASSERT_EQ(seen.size(), 2u);
    std::vector<std::string> bodies{seen[0].body, seen[1].body};
    // Sorting frees the test from the order of sending. After the shared start, "points" comes
    // before "track_config", so the outline without a configuration is first.
    std::sort(bodies.begin(), bodies.end());
    // The distance passes through a 32-bit float, so 0.1 is written as 0.10000000149011612, while
    // 0.5 is exact and stays as it is.
    EXPECT_EQ(bodies[0], std::string(R"({"track_id":14,"points":[{"distPct":0.10000000149011612,"x":1.5,"y":-2.0},)"
                                     R"({"distPct":0.5,"x":3.0,"y":4.25}],"bounds":{"maxX":10.0,"maxY":5.0,)"
                                     R"("minX":0.0,"minY":-5.0},"created_by":")") +
                             kUserId + "\"}");
    // Unreadable points still send the outline, with none.
    EXPECT_EQ(bodies[1], std::string(R"({"track_id":14,"track_config":"","points":[],"bounds":{"maxX":10.0,)"
                                     R"("maxY":5.0,"minX":0.0,"minY":-5.0},"created_by":")") +
                             kUserId + "\"}");
    testing::expect_convention_headers(seen[0], "sb_publishable_key", kToken);
    EXPECT_TRUE(log.contains("Failed to deserialize track outline points for track 14"));
    EXPECT_TRUE(log.contains("Synced 2 track outline(s)"));
    EXPECT_EQ(state("no-config"), "1/-");
    EXPECT_EQ(state("empty-config"), "1/-");
    EXPECT_EQ(state("not-in-cloud"), "0/-");

    backend_.forget_requests();
    // The marks hold: the two synced outlines are not sent again, and the third still has no
    // accepted session.
    ASSERT_TRUE(pass());
    EXPECT_EQ(sent(), 0u);
}

TEST_F(TrackOutlineUploadTest, ANotYetAnswerBacksOffDoublingAndASuccessClearsIt) {
    outline("o", 14, "'GP'", 1);
    backend_.route("POST", kPath, FakeReply(425, R"({"message":"too early"})"));
    const std::vector<std::chrono::seconds> waits{std::chrono::seconds(300), std::chrono::seconds(600),
                                                  std::chrono::seconds(1200)};
    // In the first round the pass at 0 seconds sends and sets 300, the pass at 299 sends nothing,
    // and the next round starts at 300, where the second request goes out and the wait doubles to
    // 600.
    for (std::size_t i = 0; i < waits.size(); ++i) {
        ASSERT_TRUE(pass());
        EXPECT_EQ(sent(), i + 1);
        EXPECT_EQ(backoff(14, "GP"), waits[i]);
        // Skipped without a request until its instant.
        clock_.advance(waits[i] - std::chrono::seconds(1));
        ASSERT_TRUE(pass());
        EXPECT_EQ(sent(), i + 1);
        // The last second brings the clock to the exact end of the wait, where the following pass
        // may send again.
        clock_.advance(std::chrono::seconds(1));
    }
    EXPECT_EQ(state("o"), "0/-");
    backend_.route("POST", kPath, FakeReply(200, "{}"));
    ASSERT_TRUE(pass());
    // Success removes the entry altogether instead of leaving a wait of zero.
    EXPECT_EQ(backoff(14, "GP"), std::nullopt);
    EXPECT_EQ(state("o"), "1/-");
}

// A reply can leave the outline waiting, reject it for good with a reason, put its layout on a
// wait, or end the whole pass with an error. Only the invalid outline is marked as rejected, and
// only the one not owned is backed off.
TEST_F(TrackOutlineUploadTest, EachRefusalKeepsRejectsOrEndsThePass) {
    struct Case {
        const char* what;
        FakeReply reply;
        // Empty when the pass itself still succeeds, even though the outline was not taken.
        std::optional<SyncError> ends_with;
        std::string state;
        bool backs_off;
    };
    const std::vector<Case> cases{
        {"server error", FakeReply(503, "busy", "text/plain"), std::nullopt, "0/-", false},
        {"invalid outline", FakeReply(400, R"({"error":"invalid_payload","field":"points"})"), std::nullopt,
         "0/" + sync_error_reason(e::InvalidData{"points"}), false},
        {"not owned", FakeReply(403, R"({"reason":"outline_not_owned","error":"forbidden"})"), std::nullopt, "0/-",
         true},
        {"rate limited", FakeReply(429, R"({"error":"rate_limited"})", "application/json", {{"Retry-After", "30"}}),
         e::RateLimited{30}, "0/-", false},
        {"refused sign-in", FakeReply(401, R"({"error":"unauthorized"})"), e::TokenExpired{}, "0/-", false},
        {"client outdated", FakeReply(426, R"({"error":"client_outdated","minVersion":"2.0.0"})"),
         e::ClientOutdated{"2.0.0", "Client update required."}, "0/-", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        exec("DELETE FROM track_outlines; DELETE FROM sessions;");
        // The fixture is shared by all cases. Without this, the wait left by "not owned" would
        // make the next pass skip the same layout and send nothing.
        harness_.service->uploads.track_outline_backoff.lock()->clear();
        outline("o", 14, "'GP'", 1);
        backend_.route("POST", kPath, c.reply);
        const auto result = pass();
        if (c.ends_with) {
            EXPECT_EQ(result, std::unexpected(*c.ends_with));
        } else {
            EXPECT_TRUE(result) << fmt_sync_error(result.error());
        }
        EXPECT_EQ(state("o"), c.state);
        EXPECT_EQ(backoff(14, "GP").has_value(), c.backs_off);
    }
    // Every answer but the server error counted for the connection, so nothing failed in a row.
    EXPECT_EQ(harness_.service->backend.connectivity->consecutive_failures(), 0u);
}

TEST_F(TrackOutlineUploadTest, APassEndedEarlyLeavesItsAcceptedOutlinesForLater) {
    outline("a", 14, "'GP'", 1);
    outline("b", 15, "'GP'", 1);
    // One outline is accepted before the rate limit ends the pass. Which one comes first does not
    // matter, as both are expected to stay unmarked.
    backend_.route_sequence("POST", kPath, {FakeReply(201, "{}"), FakeReply(429, R"({"error":"rate_limited"})")});
    EXPECT_FALSE(pass());
    // The marks of accepted outlines are lost with the pass, so they are sent again later; a 409
    // at that point counts as success.
    EXPECT_EQ(state("a"), "0/-");
    EXPECT_EQ(state("b"), "0/-");

    backend_.route("POST", kPath, FakeReply(503, "busy", "text/plain"));
    ASSERT_TRUE(pass());
    // Two failures from one pass show that a 503 does not end it: the second outline is tried
    // after the first has failed.
    EXPECT_EQ(harness_.service->backend.connectivity->consecutive_failures(), 2u);

    harness_.sign_out();
    // Outlines are still waiting here, yet without a sign-in the pass reports an error and not an
    // empty success.
    EXPECT_EQ(pass(), std::unexpected(SyncError(e::NotAuthenticated{})));
}

TEST(TrackOutlineForms, ReadBothStoredFormsAndNameAMissingOrRepeatedField) {
    // The array form goes by position and the object form by key, so the shuffled keys of the
    // second point still land in x, y and distPct.
    EXPECT_EQ(read_track_points(R"([[1,2,0.25],{"distPct":0.5,"y":4,"x":3}])"),
              (std::vector<TrackPoint>{{1, 2, 0.25F}, {3, 4, 0.5F}}));
    EXPECT_EQ(read_track_bounds(R"({"minX":0,"maxX":1,"minY":2,"maxY":3})"), (TrackBounds{0, 1, 2, 3}));
    const auto missing = read_track_bounds(R"({"minX":0,"maxX":1,"minY":2})");
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error(), ::testing::HasSubstr("maxY"));
    // Both values of "x" are equal, so it is the repetition itself that is refused and not a
    // conflict between values.
    const auto repeated = read_track_points(R"([{"x":1,"x":1,"y":2,"distPct":0.5}])");
    ASSERT_FALSE(repeated);
    EXPECT_THAT(repeated.error(), ::testing::HasSubstr("x"));
    EXPECT_FALSE(read_track_bounds("[0,1,2]"));

    // When both keys are present, "reason" decides and "error" is not consulted, as the third row
    // shows. The bare text and the array fail because the code has to stand in a JSON object.
    for (const auto& [body, expected] : std::vector<std::pair<std::string, bool>>{
             {R"({"reason":"outline_not_owned"})", true},
             {R"({"error":"outline_not_owned"})", true},
             {R"({"reason":"other","error":"outline_not_owned"})", false},
             {R"(["outline_not_owned"])", false},
             {"outline_not_owned", false}}) {
        EXPECT_EQ(is_outline_not_owned(body), expected) << body;
    }
}

}  // namespace
}  // namespace zv::sync::track_outline_upload_testing
