// Session facts of the session-info text.

#include <gtest/gtest.h>

#include <string>

#include "ibt/session_info.hpp"
#include "files/session_facts.hpp"

namespace zv::ibt {
namespace {

// Feeds small hand-written session-info texts to the reader and checks the facts it finds, with no
// recording involved. Each text holds just the sections a test needs, so whatever is left out also
// exercises the defaults. A value that cannot be read gives an absent fact and does not spoil its
// neighbours. The small parsers for track length, session type and ini switches are called
// directly as well.
files::SessionFacts facts(const std::string& text) {
    return read_session_info_facts(text).facts;
}

// Entries are inserted as they are and must bring their own indentation and line ends. The player
// number picks which entry the facts are read from.
std::string drivers(int player, const std::string& entries) {
    return "DriverInfo:\n DriverCarIdx: " + std::to_string(player) + "\n Drivers:\n" + entries;
}

TEST(SessionFacts, DefaultsWhenNothingIsThere) {
    const files::SessionFacts f = facts("");
    EXPECT_EQ(f.track_name, "Unknown Track");
    EXPECT_EQ(f.car_name, "Unknown Car");
    EXPECT_EQ(f.session_type, "Practice");
    EXPECT_EQ(f.sim, "iracing");
    // Compares the whole struct, so a fact not named above must also stay at its default for an
    // empty text.
    EXPECT_EQ(f, files::SessionFacts{});
}

TEST(SessionFacts, FindSessionValueMatchesTheWholeKeyAndSkipsEmptyValues) {
    const std::string text = "WeekendInfo:\n TrackNameShort: short\n TrackName : spaced\n TrackDisplayName:   \r\n"
                             "  TrackName: Spa\r\n";
    // Three earlier lines are passed over: a longer key, a key with a space before the colon, and
    // a different key. The carriage return is trimmed from the result.
    EXPECT_EQ(find_session_value(text, "TrackName"), "Spa");
    // Just blanks and a carriage return after the colon count as no value, which is why the track
    // name below falls back to TrackName.
    EXPECT_FALSE(find_session_value(text, "TrackDisplayName"));
    EXPECT_EQ(facts(text).track_name, "Spa");
    EXPECT_FALSE(find_session_value(text, "trackname"));
}

TEST(SessionFacts, TrackLength) {
    // Miles are multiplied by 1.60934, so 3.2 gives 5.149888. A number without a unit is taken as
    // kilometres, and the unit's case does not matter. Text that does not start with a number, or
    // uses a decimal comma, gives nothing.
    const std::pair<std::string_view, std::optional<float>> cases[] = {
        {"3.20 mi", 5.149888F}, {"5.1 km", 5.1F}, {"5.1 KM", 5.1F}, {"5.1", 5.1F}, {"3.2 MI", 5.149888F},
        {"km 5.1", std::nullopt}, {"", std::nullopt}, {"5,1 km", std::nullopt},
    };
    for (const auto& [text, km] : cases) EXPECT_EQ(parse_track_length_km(text), km) << text;
}

TEST(SessionFacts, NumbersAndUnitsOfWeekendValues) {
    const files::SessionFacts f = facts(
        "WeekendInfo:\n SubSessionID: 9876543210\n SeasonID: 9876543210\n RaceWeek: +3\n"
        " TrackAirTemp: 77 F\n TrackSurfaceTemp: 25\n TrackWindVel: 4.02 m/s\n TrackWindDir: 2.36 rad\n"
        " TrackWidth: 12.5 m\n RelativeHumidity: wet\n TrackRelativeHumidity: 55 %\n TrackFogLevel: 10%%\n"
        " TrackPrecipitation: 0 %\n TrackSkies: Partly Cloudy\n BuildVersion: 2024.06.10.01\n");
    // The same number is kept here but refused for the season, whose value has to fit a smaller
    // range.
    EXPECT_EQ(f.subsession_id, 9876543210LL);
    EXPECT_FALSE(f.season_id);
    EXPECT_EQ(f.race_week, 3);
    // 77 F becomes (77 - 32) * 5 / 9 = 25 C. The surface temperature has no unit, so it is dropped
    // instead of guessed.
    EXPECT_EQ(f.air_temp_c, 25.0F);
    EXPECT_FALSE(f.track_temp_c);
    EXPECT_EQ(f.wind_speed_ms, 4.02F);
    EXPECT_EQ(f.wind_dir_rad, 2.36F);
    EXPECT_EQ(f.track_width_m, 12.5F);
    // RelativeHumidity holds no number, so the value comes from TrackRelativeHumidity.
    EXPECT_EQ(f.relative_humidity, 55.0F);
    EXPECT_EQ(f.fog_level, 10.0F);
    EXPECT_EQ(f.precipitation, 0.0F);
    EXPECT_EQ(f.skies, "Partly Cloudy");
    EXPECT_EQ(f.sim_version, "2024.06.10.01");
}

TEST(SessionFacts, PlayerEntry) {
    const std::string entries = "  - CarIdx: 1\n    CarScreenName: Other\n    IRating: 3000\n"
                                "  - CarIdx: 3\n    CarScreenName: Mine\n    CarClassShortName: GT4\n"
                                "    CarClassShortName: \n    IRating: 1500\n    LicLevel: x\n"
                                "    LicString: A 4.99\n";
    // The player's entry is the last one: the end of the text closes it.
    files::SessionFacts f = facts(drivers(3, entries));
    EXPECT_EQ(f.car_name, "Mine");
    // The second, empty class line does not erase the GT4 found before it.
    EXPECT_EQ(f.car_class, "GT4");
    EXPECT_EQ(f.irating, 1500);
    EXPECT_FALSE(f.license_level);
    EXPECT_EQ(f.license_string, "A 4.99");

    EXPECT_EQ(facts("DriverInfo:\n DriverCarIdx: +3\n Drivers:\n" + entries).irating, 1500);
    // With an index that is not a whole number no entry counts as the player's, so the rating
    // stays absent instead of coming from another driver.
    for (std::string idx : {"-", "3a", ""}) {
        EXPECT_FALSE(facts("DriverInfo:\n DriverCarIdx: " + idx + "\n Drivers:\n" + entries).irating) << idx;
    }
    // An empty screen name is a name; a section line ends the driver list.
    f = facts(drivers(1, "  - CarIdx: 1\n    CarScreenName: \nSplitTimeInfo:\n  - CarIdx: 2\n"));
    EXPECT_EQ(f.car_name, "");  // the description has no name for it
    EXPECT_EQ(f.license_string, std::nullopt);
}

TEST(SessionFacts, CarNameAndClassPreferTheSessionDescription) {
    const files::SessionFacts f =
        facts(drivers(2, " - CarIdx: 2\n   CarScreenName: \"Quoted Car\"\n   CarClassShortName: 'GT3'\n"
                         "   CarID: 55\n"));
    EXPECT_EQ(f.car_name, "Quoted Car");  // the description unquotes
    EXPECT_EQ(f.car_class, "GT3");
    EXPECT_EQ(f.car_id, 55);
}

TEST(SessionFacts, SessionTypesByNumber) {
    const std::string text = "SessionInfo:\n Sessions:\n - SessionNum: 0\n   SessionType: Practice\n"
                             " - SessionNum: 1\n   SessionType: Qualify\n - SessionNum: x\n   SessionType: Lost\n"
                             " - SessionNum: 2\n   SessionType: Race\nCameraInfo:\n - SessionNum: 3\n"
                             "   SessionType: Outside\n";
    const SessionInfoFacts read = read_session_info_facts(text);
    // The entry numbered x is dropped together with its type, and the entry after CameraInfo is
    // ignored because that line closes the session list.
    EXPECT_EQ(read.session_types, (SessionTypes{{0, "Practice"}, {1, "Qualify"}, {2, "Race"}}));
    EXPECT_EQ(read.facts.session_type, "Practice");

    // The fallback is used when there are no types at all. With a list that lacks the number, as
    // for 9 below, the answer is Practice and not the fallback.
    EXPECT_EQ(session_type_for_num({}, 4, "Race"), "Race");
    EXPECT_EQ(session_type_for_num(read.session_types, 1, "Race"), "Qualify");
    EXPECT_EQ(session_type_for_num(read.session_types, 9, "Race"), "Practice");
    EXPECT_EQ(facts("SessionInfo:\n SessionName: TESTING\n").session_type, "TESTING");
}

TEST(SessionFacts, IniSwitch) {
    // Everything from the semicolon on is a comment and blanks are trimmed; what remains must be
    // exactly 0 or 1, so 01 is refused.
    const std::pair<std::string_view, std::optional<bool>> cases[] = {
        {"1 ; enable", true}, {" 0", false}, {"01", std::nullopt}, {"", std::nullopt}, {"2", std::nullopt},
        {";1", std::nullopt},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(parse_ini_switch(text), value) << text;
}

}  // namespace
}  // namespace zv::ibt
