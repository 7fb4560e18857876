// The matching races command: its answer as the front end reads it, and a
// failure of the race read as the command error of the sync error.

#include "commands/races.hpp"

#include "support/fake_backend.hpp"
#include "support/temp_dir.hpp"
#include "sync/race_match_read.hpp"
#include "sync/sync_test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zv::commands {
namespace {

TEST(RacesCommandTest, AnswersTheKeptRacesOrTheCommandErrorOfTheRead) {
    test::FakeBackend backend;
    test::TempDir folder;
    sync::testing::ServiceHarness harness(backend, sync::testing::migrated_database(folder.path()));
    const auto ask = [&] { return harness.run(get_matching_races(*harness.service, "Spa", "Porsche 911 GT3 R")); };

    EXPECT_EQ(ask(), std::unexpected(std::string(R"({"code":"NOT_AUTHENTICATED","message":"Not authenticated"})")));

    harness.sign_in(sync::testing::kLongLivedToken, sync::testing::kUserId);
    backend.route("GET", std::string(sync::kRaceEventsPath),
                  test::FakeReply(200, R"j([{"id":"r1","name":"Spa 6h","race_date":"2025-06-01","track":"Spa",)j"
                                       R"j("car":"Porsche 911 GT3 R (992)","sim":"iRacing"},)j"
                                       R"j({"id":"r2","name":"Monza","track":"Monza","car":"Porsche 911 GT3 R"}])j"));
    backend.route("GET", "/rest/v1/race_preparations", test::FakeReply(200, "[]"));
    EXPECT_EQ(ask(), R"j([{"id":"r1","name":"Spa 6h","raceDate":"2025-06-01","raceTime":null,"track":"Spa",)j"
                     R"j("car":"Porsche 911 GT3 R (992)","fpTypes":[]}])j");

    backend.route("GET", std::string(sync::kRaceEventsPath), test::FakeReply(500, "down"));
    const auto failed = ask();
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find(R"("code":"SYNC_FAILED")"), std::string::npos) << failed.error();
}

}  // namespace
}  // namespace zv::commands
