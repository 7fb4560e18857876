/*
 * Sends historical page requests to a fake backend and checks which replies are accepted. A
 * request passes its own checks and the command gate, one POST goes out, and the reply is then
 * held against the request: owner, session, simulator, operation, track and the shape of the data.
 * Valid pages come back with their keys in a fixed order, while a reply that differs in one detail
 * is refused with a definite failure kind. Helpers build a correct reply first and the tests then
 * alter it, so each refusal has a single cause. The last tests cover requests stopped before
 * sending and an account switch during the read.
 */
#include "commands/historical/historical_page.hpp"

#include "core/clock.hpp"
#include "support/fake_backend.hpp"
#include "sync/account/auth.hpp"
#include "sync/imported_save_fixture.hpp"
#include "sync/sync_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace zv::commands {
namespace {

using PageKind = telemetry::HostFailureKind;
using core::Json;

constexpr const char* kPageRequest = "7c6b5a49-3827-4615-9e0d-c1b2a3948576";
constexpr const char* kPageSession = "1e2d3c4b-5a69-4788-9766-554433221100";
constexpr const char* kPageOtherSession = "2f3e4d5c-6b7a-4899-8877-665544332211";
constexpr const char* kPageSwitchedUser = "4b5c6d7e-8f90-4a1b-9c2d-3e4f5a6b7c8d";

std::string page_lap_id(int n) {
    // Room for the 36 characters of a UUID and the closing zero. For n = 1 the result is
    // a0000001-0000-4000-8000-000000000001, so ids sort in the order of n, which the tests on lap
    // order rely on.
    char text[37];
    std::snprintf(text, sizeof text, "a%07d-0000-4000-8000-%012d", n, n);
    return text;
}

// A valid lap for a cross-session page. It belongs to the other session, because a lap of the
// page's own session is refused, and its fuelAtStart is null, because a number there is refused
// too.
Json cross_lap(int n, std::uint64_t time_ms) {
    return Json{{"lapId", page_lap_id(n)}, {"sessionId", kPageOtherSession}, {"lapNumber", n},
                {"derivedLapTimeMs", time_ms}, {"officialLapTimeMs", nullptr}, {"measurementValid", true},
                {"simClean", nullptr}, {"createdAt", "2025-01-01T10:00:00Z"}, {"carName", "Car"},
                {"carClass", nullptr}, {"sessionType", "Practice"}, {"sessionDate", nullptr},
                {"airTempC", -100}, {"trackTempC", 200}, {"skies", nullptr}, {"irating", 2500},
                {"licenseString", nullptr}, {"fuelUsed", 1.5}, {"fuelAtStart", nullptr}, {"tireWearAvg", nullptr},
                {"sectorTimes", Json{{"s1", 30000}}}};
}

// A valid engineer report. Its keys use snake case, unlike the lap records, and its user and
// session are those of the page; a report of another user is refused.
Json report(int stint, int n) {
    return Json{{"id", page_lap_id(n)}, {"user_id", sync::testing::kUserId}, {"session_id", kPageSession},
                {"stint_number", stint}, {"phase", nullptr}, {"report_text", "Good stint."},
                {"report_summary", nullptr}, {"metrics_json", Json{{"bestLapMs", 91000.5}}}, {"model_used", nullptr},
                {"personality", nullptr}, {"created_at", "2025-01-01T10:00:00.123Z"}, {"updated_at", nullptr}};
}

class HistoricalPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        harness_.sign_in(sync::testing::kToken, sync::testing::kUserId);
        index_ = std::make_shared<IndexHostState>(workspace::WorkspaceIdentity{workspace_});
        registry_ = std::make_shared<workspace::ScopedOperationRegistry>(clock_);
    }

    workspace::PageScopeInput scope_input() {
        const auto live = harness_.run(sync::current_owner_scope(*harness_.service, *workspace_));
        // The owner stays empty when nobody is signed in, so a signed-out request can still be
        // built and sent through the checks.
        return {.owner_id = live.owner_id ? std::optional(live.owner_id->to_string()) : std::nullopt,
                .environment = live.environment,
                .workspace_id = sync::testing::kImportWorkspace,
                .account_epoch = live.account_epoch};
    }

    // The operation is dereferenced without a check, so the JSON passed in must be one the reader
    // accepts. Tests that need an invalid request change the struct afterwards.
    HistoricalPageRequest request(const Json& operation) {
        return HistoricalPageRequest{.schema_version = 1,
                                     .scope = scope_input(),
                                     .request_id = next_request_id(),
                                     .session_id = kPageSession,
                                     .sim = core::SimulatorKind::iracing,
                                     .operation = *read_historical_page_operation(operation),
                                     .expected_track_context = {.track_name = "Spa", .track_config = "GP"}};
    }
    std::string next_request_id() {
        char text[37];
        // A new id for each request, since the gate refuses an id that was used shortly before.
        // The fixed 24 characters and the twelve digits make 36.
        std::snprintf(text, sizeof text, "7c6b5a49-3827-4615-9e0d-%012d", ++requests_);
        return text;
    }

    // The reply the rules ask for: this request's owner, session, simulator,
    // operation and track, with `data`.
    static Json reply(const Json& operation, Json data) {
        // Builds the envelope that matches request(), with the same session, simulator and track,
        // and echoes the operation. The tests vary the data or spoil single fields of it.
        return Json{{"schemaVersion", 1}, {"contract", "divuved-history-page-v1"}, {"ownerId", sync::testing::kUserId},
                    {"sessionId", kPageSession}, {"sim", "iracing"}, {"operation", operation},
                    {"trackContext", Json{{"trackName", "Spa"}, {"trackConfig", "GP"}}}, {"data", std::move(data)}};
    }

    HistoricalAnswer run(HistoricalPageRequest r, test::FakeReply answer) {
        // The reply is routed anew for each run, so one test can feed many replies in turn.
        backend_.route("POST", std::string(kHistoricalPagePath), std::move(answer));
        return harness_.run(read_historical_page(std::move(r), "main", services()));
    }
    HistoricalAnswer run(const Json& operation, const std::string& body) {
        return run(request(operation), test::FakeReply(200, body));
    }
    HistoricalServices services() { return {.sync = harness_.service, .index = index_, .registry = registry_}; }
    // Counts the POSTs that reached the backend, which tells a request refused beforehand from a
    // reply refused on arrival.
    std::size_t sent() const { return backend_.requests_to("POST", std::string(kHistoricalPagePath)).size(); }

    std::optional<core::Uuid> workspace_ = core::parse_uuid(sync::testing::kImportWorkspace);
    core::FakeClock clock_;
    // Declared before harness_, which is built from it: members are initialised in the order of
    // declaration and destroyed in reverse.
    test::FakeBackend backend_;
    sync::testing::ServiceHarness harness_{backend_};
    std::shared_ptr<IndexHostState> index_;
    std::shared_ptr<workspace::ScopedOperationRegistry> registry_;
    int requests_ = 0;
};

const Json kSharing{{"kind", "sharingContext"}};
// The shared team repeats the id and the name of the team above it. The two have to agree, as the
// case with a renamed shared team shows. The accent colour may mix upper and lower case.
const Json kSharingData{
    {"teams", Json::array({Json{{"id", "t1"}, {"name", "Team"}, {"accentColor", "#aB12cD"}, {"currentUserRole", "coach"}}})},
    {"sharedTeams", Json::array({Json{{"teamId", "t1"}, {"teamName", "Team"}, {"status", "pending"}}})}};

TEST_F(HistoricalPageTest, EachOperationsDataIsCheckedAndWrittenBackInOrder) {
    const Json cross{{"kind", "crossSessionLaps"}, {"offset", 0}, {"carFilter", nullptr}, {"carClassFilter", nullptr},
                     {"lapTimeMin", nullptr}, {"lapTimeMax", nullptr}};
    // The leaderboard takes the same filter fields as the cross-session laps, so only the kind is
    // changed.
    Json board = cross;
    board["kind"] = "publicLeaderboard";
    const Json reports{{"kind", "engineerReports"}, {"offset", 10}};
    Json ten = Json::array();
    // Integer division puts the first five reports in stint 1 and the next five in stint 2, with
    // rising ids, which gives the ascending stint order that the check asks for.
    for (int i = 0; i < 10; ++i) ten.push_back(report(1 + i / 5, 10 + i));
    struct Case {
        const char* name;
        Json operation;
        Json data;
    };
    // The smallest valid forms stand beside the full ones: an empty list, null for a race that
    // does not exist, a bare true. The laps are sorted by time and then by id, so 1 and 2 at 90000
    // come before 0 at 91000. For the reports, offset 10 plus ten items gives nextOffset 20, and a
    // total of 25 leaves more to read.
    const std::vector<Case> cases = {
        {"sharing", kSharing, kSharingData},
        {"ai revision zero", Json{{"kind", "aiSetupRevision"}}, Json{{"revision", "0"}, {"overflow", false}}},
        {"cars ascending", Json{{"kind", "carsForTrack"}}, Json::array({"A", "B"})},
        {"no upcoming races", Json{{"kind", "upcomingRaces"}, {"today", "2024-02-29"}}, Json::array()},
        {"no race", Json{{"kind", "race"}, {"raceId", "r1"}}, nullptr},
        {"comparison", Json{{"kind", "comparisonExists"}, {"driverLapId", page_lap_id(1)},
                            {"referenceLapId", page_lap_id(2)}}, true},
        {"cross-session laps", cross,
         Json{{"items", Json::array({cross_lap(1, 90000), cross_lap(2, 90000), cross_lap(0, 91000)})},
              {"hasMore", false}, {"nextOffset", nullptr}}},
        {"empty leaderboard", board, Json{{"items", Json::array()}, {"hasMore", false}, {"nextOffset", nullptr}}},
        {"reports 10 of 25 from 10", reports,
         Json{{"items", ten}, {"hasMore", true}, {"nextOffset", 20}, {"total", 25},
              {"inventorySha256", std::string(64, 'a')}}},
    };
    for (const auto& c : cases) {
        auto page = run(c.operation, core::write_json(reply(c.operation, c.data)));
        ASSERT_TRUE(page) << c.name << ": " << telemetry::host_failure_text(page.error());
        EXPECT_EQ(page->at("data"), c.data) << c.name;
        std::vector<std::string> keys;
        for (const auto& [key, value] : page->items()) keys.push_back(key);
        // Comparing the keys as a list tests their order as well as their presence.
        EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "contract", "ownerId", "sessionId", "sim",
                                                  "operation", "trackContext", "data"}));
    }
    // The last request is the one for the reports, the final case of the table.
    const auto body = core::parse_strict(backend_.requests_to("POST", std::string(kHistoricalPagePath)).back().body);
    // The body holds just the operation, schema version, session and simulator. The scope, the
    // request id and the expected track are not sent; the track is compared here once the reply
    // has come.
    EXPECT_EQ(core::write_json(*body),
              R"({"operation":{"kind":"engineerReports","offset":10},"schemaVersion":1,"sessionId":")" +
                  std::string(kPageSession) + R"(","sim":"iracing"})");
    EXPECT_EQ(backend_.requests_to("POST", std::string(kHistoricalPagePath)).back().header("X-Vodeviv-Page-Features"),
              "verification-state");
}

TEST_F(HistoricalPageTest, MutatedRepliesAreRefused) {
    const std::string good = core::write_json(reply(kSharing, kSharingData));
    struct Case {
        const char* name;
        std::function<test::FakeReply()> answer;
        PageKind failure;
    };
    const auto body = [](std::string text) { return [text] { return test::FakeReply(200, text); }; };
    // Starts from a fresh valid reply on each call, so the changes of different cases do not add
    // up.
    const auto changed = [&](std::function<void(Json&)> change) {
        Json value = reply(kSharing, kSharingData);
        change(value);
        return core::write_json(value);
    };
    std::string duplicate = good;
    // Inserted right behind the opening brace, so the key occurs twice with the same value. The
    // reply is refused although the two agree, so duplicates are not merged.
    duplicate.insert(1, R"("contract":"divuved-history-page-v1",)");
    // Thirty-six nested arrays inside the reply's own object make 37 levels. The arrays alone
    // still pass parse_strict, which is why value() can be taken here; only the whole reply is too
    // deep.
    const std::string nested = changed([](Json& r) { r["data"] = core::parse_strict(std::string(36, '[') + std::string(36, ']')).value(); });
    // The kinds tell apart what went wrong. A malformed or mismatched reply is invalid_data, a
    // track that no longer fits the request is content_changed, excess size or depth is too_large,
    // and a 401 is denied. The oversized case is padded with spaces, which JSON permits after a
    // value, so its length is the only thing amiss.
    const std::vector<Case> cases = {
        {"extra key", body(changed([](Json& r) { r["extra"] = 1; })), PageKind::invalid_data},
        {"extra key in a team", body(changed([](Json& r) { r["data"]["teams"][0]["x"] = 1; })), PageKind::invalid_data},
        {"duplicate key", body(duplicate), PageKind::invalid_data},
        {"upper-case owner", body(changed([](Json& r) { r["ownerId"] = "6F1C2A4E-93B7-4D21-8A55-0C3E9D7F1B26"; })),
         PageKind::invalid_data},
        {"schema 2", body(changed([](Json& r) { r["schemaVersion"] = 2; })), PageKind::invalid_data},
        {"another session", body(changed([](Json& r) { r["sessionId"] = kPageOtherSession; })), PageKind::invalid_data},
        {"trailing value", body(good + " {}"), PageKind::invalid_data},
        {"role capitalised", body(changed([](Json& r) { r["data"]["teams"][0]["currentUserRole"] = "Coach"; })),
         PageKind::invalid_data},
        {"shared team renamed", body(changed([](Json& r) { r["data"]["sharedTeams"][0]["teamName"] = "Other"; })),
         PageKind::invalid_data},
        {"configuration gone", body(changed([](Json& r) { r["trackContext"]["trackConfig"] = nullptr; })),
         PageKind::content_changed},
        {"one byte over", body(good + std::string(kMaxHistoricalPageBytes + 1 - good.size(), ' ')),
         PageKind::too_large},
        {"one level too deep", body(nested), PageKind::too_large},
        {"wrong content type", [good] { return test::FakeReply(200, good, "text/html"); }, PageKind::invalid_data},
        {"refused sign-in", [] { return test::FakeReply(401, "{}"); }, PageKind::denied},
    };
    for (const auto& c : cases) EXPECT_EQ(run(request(kSharing), c.answer()).error(), c.failure) << c.name;
    // At the byte limit the same reply is read.
    EXPECT_TRUE(run(request(kSharing), test::FakeReply(200, good + std::string(kMaxHistoricalPageBytes - good.size(), ' '))));
}

TEST_F(HistoricalPageTest, LapAndReportPagesBoundToTheRequest) {
    // Offset 40 makes 41 the first valid rank, since ranks count from one across the whole board.
    const Json board{{"kind", "publicLeaderboard"}, {"offset", 40}, {"carFilter", nullptr}, {"carClassFilter", nullptr},
                     {"lapTimeMin", nullptr}, {"lapTimeMax", nullptr}};
    // The rank and the user are parameters because the checks concern them: ranks must follow on
    // from the offset, and a driver may not appear twice with the same car.
    const auto leader = [](int n, int rank, const char* user) {
        return Json{{"lapId", page_lap_id(n)}, {"sessionId", kPageOtherSession}, {"userId", user}, {"username", "D"},
                    {"derivedLapTimeMs", 90000 + n}, {"officialLapTimeMs", nullptr}, {"trackName", "Spa"},
                    {"trackConfig", "GP"}, {"carName", "Car"}, {"sim", "iracing"},
                    {"createdAt", "2025-01-01T10:00:00Z"}, {"rank", rank}, {"hasTelemetry", true},
                    {"carClass", nullptr}, {"sessionType", nullptr}, {"airTempC", nullptr}, {"trackTempC", nullptr},
                    {"skies", nullptr}, {"irating", nullptr}, {"licenseString", nullptr}, {"fuelUsed", nullptr},
                    {"fuelAtStart", 30.5}, {"tireWearAvg", nullptr}, {"sectorTimes", nullptr}};
    };
    const auto page_of = [](Json items) { return Json{{"items", std::move(items)}, {"hasMore", false}, {"nextOffset", nullptr}}; };
    // The valid counterpart of the refused boards: ranks 41 and 42, two drivers, rising times.
    const Json two = Json::array({leader(1, 41, sync::testing::kUserId), leader(2, 42, kPageSwitchedUser)});
    EXPECT_TRUE(run(board, core::write_json(reply(board, page_of(two)))));

    Json cross = board;
    // Keeps the offset of 40, which the case with hasMore relies on.
    cross["kind"] = "crossSessionLaps";
    const Json reports{{"kind", "engineerReports"}, {"offset", 20}};
    // Describes a last page, with no more to come. With offset 20 and a total of 25 exactly five
    // items are right.
    const auto reports_of = [](Json items, std::uint64_t total) {
        return Json{{"items", std::move(items)}, {"hasMore", false}, {"nextOffset", nullptr}, {"total", total},
                    {"inventorySha256", std::string(64, 'a')}};
    };
    Json five = Json::array();
    // The ids rise from 10 to 14 within one stint. The report cases below copy this list and spoil
    // one thing in the copy.
    for (int i = 0; i < 5; ++i) five.push_back(report(1, 10 + i));
    struct Case {
        const char* name;
        Json operation;
        Json data;
    };
    // Each page is well formed except for the point in its name. Six reports from offset 20 would
    // reach 26 of 25, a total of 19 lies below the offset of 20, and 3,600,000 ms is the first lap
    // time of a full hour. Two laps with equal times must be in the order of their ids, so 2
    // before 1 is refused.
    const std::vector<Case> refused = {
        {"rank off by one", board,
         page_of(Json::array({leader(1, 40, sync::testing::kUserId)}))},
        {"same driver and car twice", board,
         page_of(Json::array({leader(1, 41, sync::testing::kUserId), leader(2, 42, sync::testing::kUserId)}))},
        {"leaderboard lap with a null verification state", board,
         page_of(Json::array({[&] { auto l = leader(1, 41, sync::testing::kUserId); l["verificationState"] = nullptr; return l; }()}))},
        {"cross lap of the page's own session", cross,
         page_of(Json::array({[] { auto l = cross_lap(1, 90000); l["sessionId"] = kPageSession; return l; }()}))},
        {"cross lap with fuel at start", cross,
         page_of(Json::array({[] { auto l = cross_lap(1, 90000); l["fuelAtStart"] = 30.5; return l; }()}))},
        {"cross lap with an extra key", cross,
         page_of(Json::array({[] { auto l = cross_lap(1, 90000); l["lapRank"] = 1; return l; }()}))},
        {"cross laps out of order", cross, page_of(Json::array({cross_lap(2, 90000), cross_lap(1, 90000)}))},
        {"sector times as an array", cross,
         page_of(Json::array({[] { auto l = cross_lap(1, 90000); l["sectorTimes"] = Json::array(); return l; }()}))},
        {"lap time of an hour", cross, page_of(Json::array({cross_lap(1, 3'600'000)}))},
        {"hasMore with 19 laps", cross,
         [] { Json p{{"items", Json::array()}, {"hasMore", true}, {"nextOffset", 60}};
              // The laps are valid and sorted, with times from 90000 to 90018, so the count is the
              // only thing wrong. From offset 40 to nextOffset 60 there have to be 20 laps.
              for (int i = 0; i < 19; ++i) p["items"].push_back(cross_lap(i, 90000 + i));
              return p; }()},
        {"six reports of 25 from 20", reports,
         reports_of([&] { auto six = five; six.push_back(report(1, 20)); return six; }(), 25)},
        {"a report of another user", reports,
         reports_of([&] { auto other = five; other[0]["user_id"] = kPageSwitchedUser; return other; }(), 25)},
        {"reports out of stint order", reports,
         reports_of([&] { auto swapped = five; swapped[0]["stint_number"] = 2; return swapped; }(), 25)},
        {"report with an extra key", reports,
         reports_of([&] { auto extra = five; extra[0]["stint"] = 1; return extra; }(), 25)},
        {"null best lap", reports,
         reports_of([&] { auto nulled = five; nulled[0]["metrics_json"]["bestLapMs"] = nullptr; return nulled; }(), 25)},
        {"offset past the total", reports, reports_of(Json::array(), 19)},
        {"upper-case inventory digest", reports,
         [&] { auto p = reports_of(five, 25); p["inventorySha256"] = std::string(64, 'A'); return p; }()},
        {"race for another id", Json{{"kind", "race"}, {"raceId", "r1"}},
         Json{{"id", "r2"}, {"name", "N"}, {"track", "Spa"}, {"car", "Car"}, {"sim", "iracing"}, {"raceDate", nullptr},
              {"iracingTrackId", nullptr}}},
        {"false for a race", Json{{"kind", "race"}, {"raceId", "r1"}}, false},
        {"cars descending", Json{{"kind", "carsForTrack"}}, Json::array({"B", "A"})},
        {"revision with a leading zero", Json{{"kind", "aiSetupRevision"}}, Json{{"revision", "01"}, {"overflow", false}}},
    };
    // Each of these is invalid_data, even where the values come close to the limits, since the
    // reply contradicts itself or the request.
    for (const auto& c : refused) {
        EXPECT_EQ(run(c.operation, core::write_json(reply(c.operation, c.data))).error(), PageKind::invalid_data)
            << c.name;
    }
    // The same five reports unspoiled are accepted, which shows that the report cases above fail
    // by their changes alone.
    EXPECT_TRUE(run(reports, core::write_json(reply(reports, reports_of(five, 25)))));
}

// The routed reply would itself be refused, so the failure kind does not show where a request was
// stopped. The count of sent requests near the end settles that for the cases run before it.
TEST_F(HistoricalPageTest, RequestChecksAndTheSignedOutAccountSendNothing) {
    struct Case {
        const char* name;
        std::function<void(HistoricalPageRequest&)> change;
        PageKind failure;
    };
    // The values lie just beyond a limit where there is one, such as 513 bytes for the
    // configuration and 1,000,001 for the offset.
    const std::vector<Case> cases = {
        {"schema 2", [](auto& r) { r.schema_version = 2; }, PageKind::invalid_data},
        {"empty track", [](auto& r) { r.expected_track_context.track_name.clear(); }, PageKind::invalid_data},
        {"config of 513 bytes", [](auto& r) { r.expected_track_context.track_config = std::string(513, 'c'); },
         PageKind::invalid_data},
        {"offset past a million", [](auto& r) { r.operation.offset = 1'000'001; }, PageKind::invalid_data},
        {"session id upper case", [](auto& r) { r.session_id = "1E2D3C4B-5A69-4788-9766-554433221100"; },
         PageKind::invalid_data},
    };
    for (const auto& c : cases) {
        // A report request is used because it carries an offset, which one of the cases changes.
        auto r = request(Json{{"kind", "engineerReports"}, {"offset", 0}});
        c.change(r);
        EXPECT_EQ(run(std::move(r), test::FakeReply(200, "{}")).error(), c.failure) << c.name;
    }
    // 2023 has no 29 February, the year zero is not accepted, and the month needs two digits. By
    // contrast 2024-02-29, with which each request is built, is a real day.
    for (const char* today : {"2023-02-29", "0000-01-01", "2024-1-05"}) {
        auto r = request(Json{{"kind", "upcomingRaces"}, {"today", "2024-02-29"}});
        // Set on the finished struct, so the date reaches the request check itself instead of the
        // reader of the operation.
        r.operation.today = today;
        EXPECT_EQ(run(std::move(r), test::FakeReply(200, "{}")).error(), PageKind::invalid_data) << today;
    }
    // The minimum lies one millisecond above the maximum. The reader of the operation lets this
    // pass, as request() dereferences its result, and the request check refuses it.
    auto times = request(Json{{"kind", "publicLeaderboard"}, {"offset", 0}, {"carFilter", nullptr},
                              {"carClassFilter", nullptr}, {"lapTimeMin", 90001}, {"lapTimeMax", 90000}});
    EXPECT_EQ(run(std::move(times), test::FakeReply(200, "{}")).error(), PageKind::invalid_data);

    // The request is built after the sign-out, so its scope has no owner and agrees with the live
    // account. The answer is therefore denied and not scope_changed.
    harness_.sign_out();
    auto signed_out = request(kSharing);
    EXPECT_FALSE(signed_out.scope.owner_id);
    EXPECT_EQ(run(std::move(signed_out), test::FakeReply(200, "{}")).error(), PageKind::denied);
    // Covers the whole test up to here: none of the requests above reached the backend.
    EXPECT_EQ(sent(), 0U);

    // A non-canonical lap id of a comparison is the argument check's refusal.
    const auto read = read_historical_page_operation(Json{{"kind", "comparisonExists"},
                                                          {"driverLapId", "A0000001-0000-4000-8000-000000000001"},
                                                          {"referenceLapId", page_lap_id(2)}});
    ASSERT_FALSE(read);
    // The reader of operations reports its own message, not a failure kind, because it runs before
    // there is a request to send.
    EXPECT_EQ(read.error().message, "invalid_historical_page");
    EXPECT_FALSE(read_historical_page_operation(Json{{"kind", "race"}, {"raceId", "r"}, {"x", 1}}));
}

TEST_F(HistoricalPageTest, AnAccountSwitchDuringTheReadAnswersScopeChangedWithNoData) {
    backend_.route("POST", std::string(kHistoricalPagePath), test::FakeReply(200, core::write_json(reply(kSharing, kSharingData))));
    // The backend has to be held before the read starts, or the reply could arrive before the
    // account is switched.
    backend_.hold();
    auto pending = harness_.start(read_historical_page(request(kSharing), "main", services()));
    // Waits until the request has reached the backend, so the switch falls in the middle of the
    // read and not before it.
    ASSERT_TRUE(backend_.await_requests(1));
    harness_.sign_in(sync::testing::kToken, kPageSwitchedUser);
    // The backend is still holding its reply here, so the switch itself ends the read.
    ASSERT_EQ(pending.wait_for(sync::testing::kBoundedWait), std::future_status::ready);
    EXPECT_EQ(pending.get().error(), PageKind::scope_changed);
    backend_.release();
    // The interrupted read has also given up its place in the registry.
    EXPECT_EQ(registry_->active_count(), 0U);
}

}  // namespace
}  // namespace zv::commands
