// The session description shared by the .ibt reader and the live source.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/session_description.hpp"

namespace zv::core {
namespace {

std::string drivers(int player, const std::string& entries) {
    return "DriverInfo:\n DriverCarIdx: " + std::to_string(player) + "\n Drivers:\n" + entries;
}

TEST(SessionDescription, RepeatedUniqueKeysLeaveTheirMemberAbsent) {
    EXPECT_EQ(describe_session("WeekendInfo:\n TrackID: 12\n").track_id, 12U);
    EXPECT_FALSE(describe_session("WeekendInfo:\n TrackID: 12\n TrackID: 12\n").track_id);
    EXPECT_FALSE(describe_session("WeekendInfo:\n TrackID: 0\n").track_id);
    EXPECT_FALSE(describe_session("WeekendInfo:\n TrackID: +12\n").track_id);

    const std::string one = " - CarIdx: 5\n   CarScreenName: Car\n   CarID: 9\n";
    EXPECT_EQ(describe_session(drivers(5, one)).own_car_name, "Car");
    EXPECT_FALSE(describe_session("DriverInfo:\n DriverCarIdx: 5\n DriverCarIdx: 5\n Drivers:\n" + one).own_car_name);
    EXPECT_FALSE(describe_session(drivers(64, " - CarIdx: 64\n   CarScreenName: Car\n")).own_car_name);
    EXPECT_FALSE(describe_session(drivers(5, " - CarIdx: 5\n   CarID: 9\n   CarID: 9\n")).own_car_id);
}

TEST(SessionDescription, CarClassesNeedAUniqueCarIndex) {
    const SessionDescription d = describe_session(
        drivers(1, " - CarIdx: 1\n   CarClassShortName: A\n - CarIdx: 2\n   CarClassShortName: B\n"
                   " - CarIdx: 2\n   CarClassShortName: C\n - CarIdx: 3\n"));
    EXPECT_EQ(d.car_classes, (std::vector<CarClassEntry>{{1, "A"}}));
    EXPECT_FALSE(describe_session(drivers(2, " - CarIdx: 2\n - CarIdx: 2\n")).own_car_index);
}

TEST(SessionDescription, ListLimits) {
    std::string many_drivers;
    for (int i = 0; i < 257; ++i) many_drivers += " - CarIdx: 1\n   CarClassShortName: X\n";
    const SessionDescription drivers_over = describe_session(drivers(1, many_drivers));
    EXPECT_TRUE(drivers_over.car_classes.empty());
    EXPECT_FALSE(drivers_over.own_car_index);

    const auto sessions = [](int n) {
        std::string text = "WeekendInfo:\n TrackID: 3\nSessionInfo:\n Sessions:\n";
        for (int i = 0; i < n; ++i) text += " - SessionNum: " + std::to_string(i) + "\n";
        return text;
    };
    EXPECT_EQ(describe_session(sessions(128)).track_id, 3U);
    EXPECT_EQ(describe_session(sessions(129)), SessionDescription{});
}

TEST(SessionDescription, SectorLayout) {
    const auto sectors = [](const std::string& entries) {
        return describe_session("SplitTimeInfo:\n Sectors:\n" + entries).sector_starts;
    };
    EXPECT_EQ(sectors(" - SectorNum: 1\n   SectorStartPct: 0.5\n - SectorNum: 0\n   SectorStartPct: 0.000000\n"),
              (std::vector<double>{0.0, 0.5}));
    EXPECT_EQ(sectors(" - SectorNum: 0\n   SectorStartPct: 0\n"), (std::vector<double>{0.0}));
    const std::string refused[] = {
        "",
        " - SectorNum: 0\n   SectorStartPct: 0\n - SectorNum: 2\n   SectorStartPct: 0.5\n",   // gap
        " - SectorNum: 0\n   SectorStartPct: 0\n - SectorNum: 1\n   SectorStartPct: 0.5\n"
        " - SectorNum: 2\n   SectorStartPct: 0.5\n",                                            // not rising
        " - SectorNum: 0\n   SectorStartPct: 1.0\n",                                            // not below 1
        " - SectorNum: 0\n   SectorStartPct: 0\n   SectorStartPct: 0\n",                        // repeated
        " - SectorNum: 0\n   SectorStartPct: half\n",
    };
    for (const std::string& entries : refused) EXPECT_FALSE(sectors(entries)) << entries;
    std::string many;
    for (int i = 0; i < 65; ++i) {
        many += " - SectorNum: " + std::to_string(i) + "\n   SectorStartPct: " + std::to_string(i / 100.0) + "\n";
    }
    EXPECT_FALSE(sectors(many));
}

TEST(SessionDescription, TrackLengthAndSessionList) {
    const SessionDescription d = describe_session(
        "WeekendInfo:\n TrackLength: 3.20 mi\n TrackLength: 1 km\nSessionInfo:\n Sessions:\n"
        " - SessionNum: 0\n   SessionType: \"Lone Practice\"\n   SessionName: PRACTICE\n"
        " - SessionNum: x\n   SessionType: Race\n     SessionName: nested, not read\n");
    EXPECT_DOUBLE_EQ(*d.track_length_m, 3.2 * 1609.34);  // the first line counts
    EXPECT_EQ(d.sessions, (std::vector<SessionEntry>{{0, "Lone Practice", "PRACTICE"},
                                                     {std::nullopt, "Race", std::nullopt}}));
    EXPECT_FALSE(describe_session("WeekendInfo:\n TrackLength: long\n").track_length_m);
}

}  // namespace
}  // namespace zv::core
