// The race and preparation commands: their answers as the front end reads
// them, and failures as the command errors of the sync errors.

#include "commands/races/races.hpp"

#include "commands/races/preparations.hpp"
#include "support/fake_backend.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "sync/races/race_match_read.hpp"
#include "sync/sync_test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zv::commands {
namespace {

// Follows one command through signed out, a good answer and a server error, using the same
// question each time.
TEST(RacesCommandTest, AnswersTheKeptRacesOrTheCommandErrorOfTheRead) {
    test::FakeBackend backend;
    test::TempDir folder;
    sync::testing::ServiceHarness harness(backend, sync::testing::migrated_database(folder.path()));
    // Asks afresh at each call, so the later answers reflect the sign-in and the routes set in
    // between.
    const auto ask = [&] { return harness.run(get_matching_races(*harness.service, "Spa", "Porsche 911 GT3 R")); };

    // No route exists yet, so this answer has to come from the sign-in check.
    EXPECT_EQ(ask(), std::unexpected(std::string(R"({"code":"NOT_AUTHENTICATED","message":"Not authenticated"})")));

    harness.sign_in(sync::testing::kLongLivedToken, sync::testing::kUserId);
    // The two races separate the filters: r1 matches although its car name has a suffix that the
    // question lacks, while r2 has exactly the asked car but another track and is dropped.
    backend.route("GET", std::string(sync::kRaceEventsPath),
                  test::FakeReply(200, R"j([{"id":"r1","name":"Spa 6h","race_date":"2025-06-01","track":"Spa",)j"
                                       R"j("car":"Porsche 911 GT3 R (992)","sim":"iRacing"},)j"
                                       R"j({"id":"r2","name":"Monza","track":"Monza","car":"Porsche 911 GT3 R"}])j"));
    backend.route("GET", "/rest/v1/race_preparations", test::FakeReply(200, "[]"));
    // A missing race_time is answered as an explicit null, and with no preparations fpTypes is an
    // empty array instead of being left out.
    EXPECT_EQ(ask(), R"j([{"id":"r1","name":"Spa 6h","raceDate":"2025-06-01","raceTime":null,"track":"Spa",)j"
                     R"j("car":"Porsche 911 GT3 R (992)","fpTypes":[]}])j");

    // Replaces the earlier reply for this path. The command reports the failure and does not fall
    // back on the races it answered a moment ago.
    backend.route("GET", std::string(sync::kRaceEventsPath), test::FakeReply(500, "down"));
    const auto failed = ask();
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find(R"("code":"SYNC_FAILED")"), std::string::npos) << failed.error();
}

// Sets commands side by side that treat failure differently: listing races turns a lost connection
// into an error, while the runs of a preparation still succeed and carry the failure inside the
// answer.
TEST(RacesCommandTest, TheProgrammeTheLinkTheListAndThePreparationsRuns) {
    test::FakeBackend backend;
    test::TempDir folder;
    sync::testing::ServiceHarness harness(backend, sync::testing::migrated_database(folder.path()));
    harness.sign_in(sync::testing::kLongLivedToken, sync::testing::kUserId);

    backend.route("GET", "/rest/v1/race_preparations", test::FakeReply(200, "[]"));
    EXPECT_EQ(harness.run(get_race_programme(*harness.service, "race-1")), "null") << "a race without a preparation";

    // An unknown session id is refused with the same message as a foreign one, wrapped in the code
    // SYNC_FAILED.
    const auto linked = harness.run(link_session_to_race(*harness.service, "no-such-session", "race-1", "fp1"));
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), R"({"code":"SYNC_FAILED","message":"the session belongs to another account"})");

    test::FakeReply dropped(200, "[]");
    // The connection breaks before the reply is sent, so the status 200 is never received and the
    // caller sees a network error, not an empty list.
    dropped.drop = test::FakeDrop::before_reply;
    backend.route("GET", std::string(sync::kRaceEventsPath), dropped);
    // Created just before the call it watches, so the text holds nothing from the commands above.
    test::LogCapture log("warn");
    const auto listed = harness.run(list_races(*harness.service));
    ASSERT_FALSE(listed);
    EXPECT_NE(listed.error().find(R"("code":"NETWORK_ERROR")"), std::string::npos) << listed.error();
    EXPECT_NE(log.text().find("[preparations] the race list could not be served: network error"), std::string::npos)
        << log.text();

    backend.route("GET", "/rest/v1/program_results", dropped);
    const auto runs = harness.run(program_results_for_preparation(*harness.service, "prep-1"));
    ASSERT_TRUE(runs) << runs.error();
    // The preparation has no stored runs here, so results is empty; cloudUnavailable tells the
    // front end that the list may lack rows.
    EXPECT_EQ(*runs, R"({"preparationId":"prep-1","raceEventId":null,"cloudUnavailable":true,)"
                     R"("cloudError":"NETWORK_ERROR","results":[]})");
}

}  // namespace
}  // namespace zv::commands
