// The session description shared by the .ibt reader and the live source.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/session_description.hpp"

namespace zv::core {
namespace {

// A text laid out as the simulator writes it, every member of the description
// present once.
constexpr std::string_view kFullText = R"(---
WeekendInfo:
 TrackName: monza full
 TrackID: 239
 TrackLength: 5.79 km
 TrackDisplayName: Autodromo Nazionale Monza
 TrackConfigName: Grand Prix
 TrackPitSpeedLimit: 80.00 kph
 TrackSurfaceTemp: 35.12 C
 TrackDynamicTrack: 1
 SessionID: 12345
 SubSessionID: 67890
 WeekendOptions:
  NumStarters: 20
SessionInfo:
 Sessions:
 - SessionNum: 0
   SessionType: Practice
   SessionTrackRubberState: moderate usage
   ResultsPositions:
   - Position: 1
     CarIdx: 3
 - SessionNum: 1
   SessionType: Race
CameraInfo:
 Groups:
 - GroupNum: 2
   GroupName: Cockpit
   Cameras:
   - CameraNum: 1
     CameraName: CamCockpit
 - GroupNum: 1
   GroupName: Nose
   IsScenic: false
   Cameras:
   - CameraNum: 2
     CameraName: CamNose2
   - CameraNum: 1
     CameraName: CamNose
DriverInfo:
 DriverCarIdx: 1
 DriverSetupName: baseline.sto
 DriverCarFuelKgPerLtr: 0.750
 DriverTires:
 - TireIndex: 0
   TireCompoundType: "Hard"
 - TireIndex: 1
   TireCompoundType: "Wet"
 Drivers:
 - CarIdx: 0
   CarScreenName: Safety Car
   CarClassShortName:
 - CarIdx: 1
   CarScreenName: Ferrari 296 GT3
   CarClassShortName: GT3
   CarID: 173
SplitTimeInfo:
 Sectors:
 - SectorNum: 0
   SectorStartPct: 0.000000
 - SectorNum: 1
   SectorStartPct: 0.333
...
)";

// Puts a player index and ready-made list entries into one driver section. The entries bring their
// own indentation and line ends, and their dashes sit one space in, at the same depth as the
// Drivers key.
std::string drivers(int player, const std::string& entries) {
    return "DriverInfo:\n DriverCarIdx: " + std::to_string(player) + "\n Drivers:\n" + entries;
}

// `groups` groups of `cameras` cameras each, numbered from 1.
std::string camera_info(int groups, int cameras) {
    std::string text = "CameraInfo:\n Groups:\n";
    for (int g = 1; g <= groups; ++g) {
        text += " - GroupNum: " + std::to_string(g) + "\n   GroupName: G" + std::to_string(g) + "\n   Cameras:\n";
        // Camera numbers start again at 1 in each group, so a number is unique only within its
        // group. camera_info(2, 2) yields cameras 1 and 2 twice, which the reader accepts.
        for (int c = 1; c <= cameras; ++c) {
            text += "   - CameraNum: " + std::to_string(c) + "\n     CameraName: C" + std::to_string(c) + "\n";
        }
    }
    return text;
}

TEST(SessionDescription, ReadsEveryMemberOfAFullText) {
    const SessionDescription d = describe_session(kFullText);
    // The text lists group 2 before group 1, and camera 2 before camera 1 inside Nose. The
    // expected order is by number at both levels, so the reader has to sort.
    const std::vector<CameraGroup> cameras{
        {1, "Nose", {{1, "CamNose"}, {2, "CamNose2"}}},
        {2, "Cockpit", {{1, "CamCockpit"}}},
    };
    // Values arrive converted: 80 kph is divided by 3.6 and 5.79 km becomes 5790 m. Car 0 has an
    // empty class name and so no class entry, and session 1 states no rubber, so it appears among
    // the types only. The second sector start passes through a float, which is why 0.333 is
    // written as a float and then widened.
    const SessionDescription want{
        .pit_speed_limit_mps = 80.0 / 3.6,
        .fuel_density_kg_per_l = 0.75,
        .track_length_m = 5790.0,
        .car_classes = {{1, "GT3"}},
        .session_types = {{0, "Practice"}, {1, "Race"}},
        .session_rubber_states = {{0, "moderate usage"}},
        .tyre_compounds = {{0, "Hard"}, {1, "Wet"}},
        .setup_name = "baseline.sto",
        .track_display_name = "Autodromo Nazionale Monza",
        .track_config_name = "Grand Prix",
        .own_car_name = "Ferrari 296 GT3",
        .sector_starts = std::vector<double>{0.0, static_cast<double>(0.333F)},
        .track_id = 239,
        .session_id = 12345,
        .sub_session_id = 67890,
        .own_car_id = 173,
        .own_car_index = 1,
        .track_surface_temp_c = 35.12F,
        .camera_groups = {std::make_shared<const std::vector<CameraGroup>>(cameras)},
        .dynamic_track = DynamicTrack::yes,
    };
    // The expected camera groups live in a shared vector made just above, so this can hold only if
    // equality compares the groups themselves and not their pointers.
    EXPECT_EQ(d, want);
    EXPECT_EQ(describe_session(""), SessionDescription{});
}

TEST(SessionDescription, NumbersWithUnits) {
    using Member = std::function<std::optional<double>(const SessionDescription&)>;
    const Member length = [](const SessionDescription& d) { return d.track_length_m; };
    const Member pit = [](const SessionDescription& d) { return d.pit_speed_limit_mps; };
    const Member fuel = [](const SessionDescription& d) { return d.fuel_density_kg_per_l; };
    const Member surface = [](const SessionDescription& d) -> std::optional<double> {
        return d.track_surface_temp_c;
    };
    const auto weekend = [](const std::string& lines) { return "WeekendInfo:\n" + lines; };
    const auto driver = [](const std::string& lines) { return "DriverInfo:\n" + lines; };
    struct Case {
        std::string text;
        // Refers to one of the four functions above, which outlive the table.
        const Member& member;
        std::optional<double> want;
    };
    // Repeats are treated in two ways. The last track length wins, even when it is unreadable, so
    // "far" after 3 km leaves nothing. Pit speed, surface temperature and fuel density are dropped
    // when given twice, even with equal values, and a second section header alone is enough to
    // drop the pit speed or the density. Conversions to check by hand: 3.2 mi times 1609.344 is
    // 5149.9008 m, 72 kph is 20 m/s, and 98.6 F is 37 C. A density of 0.3 or 1.5 is accepted, 1.6
    // is not.
    const Case cases[] = {
        {weekend(" TrackLength: 5.51 km\n"), length, 5510.0},
        {weekend(" TrackLength: 3.2 mi\n"), length, 5149.9008},
        {weekend(" TrackLength: 812 m\n"), length, 812.0},
        {weekend(" TrackLength: 5.51 km long\n"), length, std::nullopt},
        {weekend(" TrackLength: 2000 km\n"), length, std::nullopt},
        {weekend(" TrackLength: 5.51\n"), length, std::nullopt},  // a unit is required
        {weekend(" TrackLength: 5.51 KM\n"), length, std::nullopt},
        {weekend(" TrackLength: -5 km\n"), length, std::nullopt},
        {weekend(" TrackLength: 3 km\n TrackLength: 4 km\n"), length, 4000.0},  // each line replaces the last
        {weekend(" TrackLength: 3 km\n TrackLength: far\n"), length, std::nullopt},
        {weekend(" TrackPitSpeedLimit: 72.00 kph\n"), pit, 20.0},
        {weekend(" TrackPitSpeedLimit: '72.00 kph'\n"), pit, 20.0},
        {weekend(" TrackPitSpeedLimit: 45.00 mph\n"), pit, std::nullopt},
        {weekend(" TrackPitSpeedLimit: 0 kph\n"), pit, std::nullopt},
        {weekend(" TrackPitSpeedLimit: 72 kph now\n"), pit, std::nullopt},
        {weekend(" TrackPitSpeedLimit: 72 kph\n TrackPitSpeedLimit: 72 kph\n"), pit, std::nullopt},
        {weekend(" TrackPitSpeedLimit: 72 kph\n") + weekend(" TrackID: 1\n"), pit, std::nullopt},
        // The first key line after the header fixes the depth of the keys.
        {weekend(" TrackID: 1\n   TrackPitSpeedLimit: 72 kph\n"), pit, std::nullopt},
        {weekend(" TrackSurfaceTemp: 98.60 F\n"), surface, 37.0},
        {weekend(" TrackSurfaceTemp: 31.5 C\n"), surface, 31.5},
        {weekend(" TrackSurfaceTemp: 31.5 C hot\n"), surface, std::nullopt},
        {weekend(" TrackSurfaceTemp: 31.5\n"), surface, std::nullopt},
        {weekend(" TrackSurfaceTemp: 31.5 C\n TrackSurfaceTemp: 31.5 C\n"), surface, std::nullopt},
        {driver(" DriverCarFuelKgPerLtr: 0.750\n"), fuel, 0.75},
        {driver(" DriverCarFuelKgPerLtr: 0.3\n"), fuel, 0.3},
        {driver(" DriverCarFuelKgPerLtr: 1.5\n"), fuel, 1.5},
        {driver(" DriverCarFuelKgPerLtr: 1.6\n"), fuel, std::nullopt},
        {driver(" DriverCarFuelKgPerLtr: ~\n"), fuel, std::nullopt},
        {driver(" DriverCarFuelKgPerLtr: 0.75\n DriverCarFuelKgPerLtr: 0.75\n"), fuel, std::nullopt},
        {driver(" DriverCarFuelKgPerLtr: 0.75\n") + driver(""), fuel, std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<double> got = c.member(describe_session(c.text));
        // Must stop the test on a mismatch, because the comparison below dereferences both
        // optionals.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
        if (got) {
            // The tolerance is relative, about 0.0055 for 5510 m. It works because the expected
            // values are positive; a negative one would make the tolerance negative and the check
            // would fail.
            EXPECT_NEAR(*got, *c.want, 1e-6 * *c.want) << c.text;
        }
    }
}

TEST(SessionDescription, TextsAndIdentifiers) {
    const auto setup = [](const std::string& value) {
        return describe_session("DriverInfo:\n DriverSetupName: " + value + "\n").setup_name;
    };
    EXPECT_EQ(setup("baseline.sto"), "baseline.sto");
    // Both kinds of slash separate folders, and what follows the last one is the name.
    EXPECT_EQ(setup("setups\\gt3/race 2.sto"), "race 2.sto");
    EXPECT_EQ(setup("\"quoted.sto\""), "quoted.sto");
    EXPECT_EQ(setup(std::string(128, 's')), std::string(128, 's'));
    // A refused name gives no value, not a shortened or repaired one. "shared/" has nothing left
    // after its slash, 129 characters is one past the limit, and the others are special YAML
    // forms, an open quote, a colon or a control character.
    const std::string refused_names[] = {".",      "..",     "shared/", std::string(129, 's'), "race:wet.sto",
                                         "\"unclosed.sto", "&anchor", "[a, b]", "null", "tab\tbed.sto"};
    for (const std::string& refused : refused_names) {
        EXPECT_FALSE(setup(refused)) << refused;
    }
    // Unlike the display name below, a setup name given twice is dropped, even if both lines
    // agree.
    EXPECT_FALSE(describe_session("DriverInfo:\n DriverSetupName: a.sto\n DriverSetupName: a.sto\n").setup_name);

    // The session ID here is the largest value that fits in 32 unsigned bits; one more is refused
    // further down.
    const SessionDescription once = describe_session(
        "WeekendInfo:\n TrackDisplayName: 'First'\n TrackDisplayName: \"Monza\"\n TrackConfigName: GP\n"
        " TrackDynamicTrack: 0\n SessionID: 4294967295\n");
    EXPECT_EQ(once.track_display_name, "Monza");  // a later name replaces an earlier one
    EXPECT_EQ(once.track_config_name, "GP");
    EXPECT_EQ(once.dynamic_track, DynamicTrack::no);
    EXPECT_EQ(once.session_id, 4294967295U);

    // A repeated configuration name, track ID or dynamic-track flag is ambiguous and comes back as
    // absent or unknown, whether or not the values agree.
    const SessionDescription twice = describe_session(
        "WeekendInfo:\n TrackConfigName: GP\n TrackConfigName: GP\n TrackID: 5\n TrackID: 6\n"
        " TrackDynamicTrack: 1\n TrackDynamicTrack: 1\n");
    EXPECT_FALSE(twice.track_config_name);
    EXPECT_FALSE(twice.track_id);
    EXPECT_EQ(twice.dynamic_track, DynamicTrack::unknown);

    // An identifier is plain digits from 1 up to the 32-bit maximum. Zero, a sign, a trailing
    // letter or a missing value leaves it absent.
    for (const std::string id : {"0", "+12", "-12", "4294967296", "12a", ""}) {
        EXPECT_FALSE(describe_session("WeekendInfo:\n SubSessionID: " + id + "\n").sub_session_id) << id;
    }
    // Just 0 and 1 have a meaning for this flag; another number reads the same as no answer.
    EXPECT_EQ(describe_session("WeekendInfo:\n TrackDynamicTrack: 2\n").dynamic_track, DynamicTrack::unknown);
    // Keys count wherever they sit in their section; headers may end in more colons.
    EXPECT_EQ(describe_session("WeekendInfo::\n   TrackID: 7\n").track_id, 7U);
    // Text after the colon means the line does not open a section, so the key below it belongs to
    // none.
    EXPECT_FALSE(describe_session("WeekendInfo: here\n TrackID: 7\n").track_id);
    // A known key in the wrong section is ignored.
    EXPECT_FALSE(describe_session("SessionInfo:\n TrackID: 7\n").track_id);
}

TEST(SessionDescription, TheOwnCarAndTheClassTable) {
    // One well-formed entry for car 5, reused below with different player indexes to separate a
    // good match from the ways it can fail.
    const std::string one = " - CarIdx: 5\n   CarScreenName: 'Car'\n   CarID: 9\n";
    const SessionDescription own = describe_session(drivers(5, one));
    EXPECT_EQ(own.own_car_name, "Car");
    EXPECT_EQ(own.own_car_id, 9U);
    EXPECT_EQ(own.own_car_index, 5);

    // The own car needs one player index, in range, that matches exactly one entry. The cases
    // break this in turn: the index line is repeated, 64 is too high, car 5 is listed twice, and
    // player 6 has no entry.
    const std::string no_own_car[] = {
        "DriverInfo:\n DriverCarIdx: 5\n DriverCarIdx: 5\n Drivers:\n" + one,
        drivers(64, " - CarIdx: 64\n   CarScreenName: Car\n"),
        drivers(5, one + one),  // two entries carry the player's index
        drivers(6, one),
    };
    for (const std::string& text : no_own_car) {
        const SessionDescription d = describe_session(text);
        // Name, ID and index go together here: without a clear match none of them is set.
        EXPECT_FALSE(d.own_car_name || d.own_car_id || d.own_car_index) << text;
    }
    // The car is found, but two CarID lines leave its ID absent even though they agree.
    EXPECT_FALSE(describe_session(drivers(5, " - CarIdx: 5\n   CarID: 9\n   CarID: 9\n")).own_car_id);

    // Car 2 is listed with classes B and C, and neither is kept, since choosing one would be a
    // guess. Car 3 names no class and 70 is out of range, which leaves car 1 alone in the table.
    const SessionDescription classes = describe_session(
        drivers(1, " - CarIdx: 1\n   CarClassShortName: A\n - CarIdx: 2\n   CarClassShortName: B\n"
                   " - CarIdx: 2\n   CarClassShortName: C\n - CarIdx: 3\n - CarIdx: 70\n   CarClassShortName: D\n"));
    EXPECT_EQ(classes.car_classes, (std::vector<CarClassEntry>{{1, "A"}}));

    std::string many;
    // The remainder keeps the index of each entry between 0 and 63, so the 257 entries reuse
    // indexes; neither a class table nor an own car results.
    for (int i = 0; i < 257; ++i) many += " - CarIdx: " + std::to_string(i % 64) + "\n   CarClassShortName: X\n";
    const SessionDescription over = describe_session(drivers(1, many));
    EXPECT_TRUE(over.car_classes.empty());
    EXPECT_FALSE(over.own_car_index);
}

TEST(SessionDescription, SessionsAndTyres) {
    const auto sessions = [](const std::string& entries) {
        return describe_session("SessionInfo:\n Sessions:\n" + entries);
    };
    // An entry with no usable number is skipped without harming its neighbours: "x" and the
    // unnumbered session vanish while 0 and 1 stay.
    const SessionDescription listed = sessions(
        " - SessionNum: 0\n   SessionType: Practice\n   SessionTrackRubberState: low usage\n"
        " - SessionNum: 1\n   SessionType: Race\n - SessionNum: x\n   SessionType: Lost\n"
        " - SessionType: Unnumbered\n   SessionTrackRubberState: high usage\n");
    EXPECT_EQ(listed.session_types, (std::vector<SessionTypeEntry>{{0, "Practice"}, {1, "Race"}}));
    EXPECT_EQ(listed.session_rubber_states, (std::vector<SessionRubberState>{{0, "low usage"}}));

    // A key repeated inside one entry is worse than a bad number: it empties both lists, including
    // the sound session 2 placed before it.
    for (const std::string repeated : {" - SessionNum: 0\n   SessionType: Practice\n   SessionType: Race\n",
                                       " - SessionNum: 0\n   SessionNum: 1\n   SessionType: Race\n"}) {
        const SessionDescription d = sessions(" - SessionNum: 2\n   SessionType: Race\n" + repeated);
        EXPECT_TRUE(d.session_types.empty() && d.session_rubber_states.empty()) << repeated;
    }

    // Past 128 sessions the whole text is refused, whatever else it holds.
    std::string many;
    // Bare numbers are enough here, because entries count towards the limit even without a type.
    for (int i = 0; i < 129; ++i) many += " - SessionNum: " + std::to_string(i) + "\n";
    const std::string rest = "WeekendInfo:\n TrackID: 3\n TrackPitSpeedLimit: 72 kph\n" + camera_info(1, 1);
    // Cutting at the last " - " removes session 128 and leaves 128 entries, numbered 0 to 127,
    // which is still allowed.
    EXPECT_EQ(describe_session(rest + "SessionInfo:\n Sessions:\n" + many.substr(0, many.rfind(" - "))).track_id, 3U);
    // With the 129th entry back, the track ID, pit speed and cameras are lost too, so the result
    // equals an empty description.
    EXPECT_EQ(describe_session(rest + "SessionInfo:\n Sessions:\n" + many), SessionDescription{});

    const auto tyres = [](const std::string& entries) {
        return describe_session("DriverInfo:\n DriverTires:\n" + entries).tyre_compounds;
    };
    // Tyre indexes run from 0 to 63. Entries 64 and -1 and the one without a compound are skipped
    // singly, and the rest of the list survives.
    EXPECT_EQ(tyres(" - TireIndex: 0\n   TireCompoundType: \"Hard\"\n - TireIndex: 64\n   TireCompoundType: S\n"
                    " - TireIndex: -1\n   TireCompoundType: S\n - TireIndex: 63\n   TireCompoundType: 'Wet'\n"
                    " - TireIndex: 2\n"),
              (std::vector<TyreCompound>{{0, "Hard"}, {63, "Wet"}}));
    std::string sixteen;
    for (int i = 0; i < 16; ++i) sixteen += " - TireIndex: " + std::to_string(i) + "\n   TireCompoundType: T\n";
    EXPECT_EQ(tyres(sixteen).size(), 16U);
    // A seventeenth tyre entry empties the list instead of being cut off, so a caller never sees a
    // partial one.
    EXPECT_TRUE(tyres(sixteen + " - TireIndex: 16\n   TireCompoundType: T\n").empty());
}

TEST(SessionDescription, SectorLayout) {
    const auto sectors = [](const std::string& entries) {
        return describe_session("SplitTimeInfo:\n Sectors:\n" + entries).sector_starts;
    };
    // Sectors are put in order of their number, not of their place in the text. A plus sign is
    // accepted here, although the identifiers above refuse it.
    EXPECT_EQ(sectors(" - SectorNum: 1\n   SectorStartPct: 0.5\n - SectorNum: +0\n   SectorStartPct: 0.000000\n"),
              (std::vector<double>{0.0, 0.5}));
    EXPECT_EQ(sectors(" - SectorNum: 0\n   SectorStartPct: 0\n"), (std::vector<double>{0.0}));
    // One bad entry refuses the layout as a whole, since a missing or misplaced sector would shift
    // the meaning of the others. Numbers must run from 0 without gaps or repeats, and starts must
    // rise and stay below 1.
    const std::string refused[] = {
        "",
        " - SectorNum: 0\n   SectorStartPct: 0\n - SectorNum: 2\n   SectorStartPct: 0.5\n",   // gap
        " - SectorNum: 0\n   SectorStartPct: 0\n - SectorNum: 1\n   SectorStartPct: 0.5\n"
        " - SectorNum: 2\n   SectorStartPct: 0.5\n",                                            // not rising
        " - SectorNum: 0\n   SectorStartPct: 1.0\n",                                            // not below 1
        " - SectorNum: 0\n   SectorStartPct: 0\n   SectorStartPct: 0\n",                        // repeated
        " - SectorNum: 0\n   SectorStartPct: half\n",
        " - SectorNum: 0\n   SectorStartPct: 0\n - SectorNum: 0\n   SectorStartPct: 0.5\n",   // one number twice
        " - SectorNum: 0\n",
    };
    for (const std::string& entries : refused) EXPECT_FALSE(sectors(entries)) << entries;
    std::string many;
    for (int i = 0; i < 65; ++i) {
        // Starts run from 0.00 to 0.64, rising and below 1, so the number of sectors is the one
        // thing wrong with the full list.
        many += " - SectorNum: " + std::to_string(i) + "\n   SectorStartPct: " + std::to_string(i / 100.0) + "\n";
    }
    // Dropping the last entry leaves 64 sectors, the most that is accepted.
    EXPECT_EQ(sectors(many.substr(0, many.rfind(" - ")))->size(), 64U);
    EXPECT_FALSE(sectors(many));
}

TEST(SessionDescription, CameraGroupsAreAllOrNothing) {
    // These pieces are joined by indentation: text added after a complete group continues that
    // group. Three spaces before a key address the group and five address its last camera, so the
    // depth of an added line decides which rule it breaks.
    const std::string group = " - GroupNum: 1\n   GroupName: Nose\n   Cameras:\n";
    const std::string camera = "   - CameraNum: 1\n     CameraName: CamNose\n";
    const std::string good = "CameraInfo:\n Groups:\n" + group + camera;
    struct Case {
        const char* what;
        std::string section;
        bool present;
    };
    // The size limits are tested one at a time. 65 groups of one camera stay far below 256
    // cameras, 33 cameras sit in a single group, and 9 groups of 29 make 261 while each group
    // stays within 32. The remaining cases each spoil an otherwise good section with a missing
    // part, a repeat, wrong nesting, a number out of range or a control character, and one such
    // fault discards the groups read before it.
    const Case cases[] = {
        {"one group", good, true},
        {"64 groups", camera_info(64, 1), true},
        {"32 cameras", camera_info(1, 32), true},
        {"256 cameras in all", camera_info(8, 32), true},
        {"65 groups", camera_info(65, 1), false},
        {"33 cameras in a group", camera_info(1, 33), false},
        {"257 cameras in all", camera_info(9, 29), false},
        {"no groups", "CameraInfo:\n Groups:\n", false},
        {"a group without cameras", "CameraInfo:\n Groups:\n" + group, false},
        {"a camera without a name", "CameraInfo:\n Groups:\n" + group + "   - CameraNum: 1\n", false},
        {"a group without a name", "CameraInfo:\n Groups:\n - GroupNum: 1\n   Cameras:\n" + camera, false},
        {"two groups of one number", good + group + camera, false},
        {"two cameras of one number", good + camera, false},
        {"two group names", good + "   GroupName: Again\n", false},
        {"two camera names", good + "     CameraName: Again\n", false},
        {"a second number in a camera", good + "     CameraNum: 2\n", false},
        {"a second Cameras line", good + "   Cameras:\n", false},
        {"a second Groups line", good + " Groups:\n", false},
        {"a second camera section", good + "RadioInfo:\n SelectedRadioNum: 0\n" + good, false},
        {"a line without a colon", good + "   IsScenic\n", false},
        {"a group field too deep", good + "    GroupName: Nose\n", false},
        {"a camera before the Cameras line", "CameraInfo:\n Groups:\n - GroupNum: 1\n   GroupName: N\n" + camera,
         false},
        {"groups at two depths", good + "  - GroupNum: 2\n    GroupName: Cockpit\n    Cameras:\n"
                                        "    - CameraNum: 1\n      CameraName: C\n", false},
        {"a group number out of range", "CameraInfo:\n Groups:\n - GroupNum: 32768\n   GroupName: N\n   Cameras:\n" +
                                            camera, false},
        {"a control character in a name", good + " - GroupNum: 2\n   GroupName: Co\x7Fkpit\n   Cameras:\n" + camera,
         false},
        {"a C1 control in a name", good + " - GroupNum: 2\n   GroupName: Co\xC2\x85kpit\n   Cameras:\n" + camera,
         false},
    };
    for (const Case& c : cases) {
        // The camera section sits between two others so that both sides can be checked: a refused
        // one must not disturb what comes before or after it. This differs from the session limit,
        // which discards the whole description.
        const SessionDescription d = describe_session("WeekendInfo:\n TrackID: 8\n" + c.section + "DriverInfo:\n"
                                                      " DriverCarFuelKgPerLtr: 0.75\n");
        EXPECT_EQ(static_cast<bool>(d.camera_groups), c.present) << c.what;
        EXPECT_EQ(d.track_id, 8U) << c.what;
        EXPECT_EQ(d.fuel_density_kg_per_l, 0.75) << c.what;
    }
    // No camera section gives the same empty result as a refused one, so a caller cannot tell the
    // two apart from this member.
    EXPECT_FALSE(describe_session("WeekendInfo:\n TrackID: 8\n").camera_groups);
}

TEST(SessionDescription, LongTextsGoWithoutCameras) {
    const std::string body = "WeekendInfo:\n TrackID: 8\n" + camera_info(2, 2);
    // Fills up with one comment line. The 2 stands for the "#" and the line end, so the result is
    // exactly the requested size; a size below the body's plus 2 would wrap around in the unsigned
    // subtraction.
    const auto padded = [&](std::size_t size) { return body + "#" + std::string(size - body.size() - 2, 'x') + "\n"; };
    // This is 2 times 1024 times 1024 bytes, and a text of exactly that length still has its
    // cameras read.
    const std::string at_limit = padded(2'097'152);
    ASSERT_EQ(at_limit.size(), 2'097'152U);
    EXPECT_EQ(describe_session(at_limit).camera_groups->size(), 2U);
    // One byte more drops the cameras alone; the track ID is still found.
    const SessionDescription over = describe_session(padded(2'097'153));
    EXPECT_FALSE(over.camera_groups);
    EXPECT_EQ(over.track_id, 8U);
}

TEST(SessionDescription, ValueFunctions) {
    // Reads the number at the front and ignores what follows, so the unit is neither checked nor
    // converted. Leading spaces are skipped, and a text that does not begin with a number has no
    // value.
    EXPECT_EQ(leading_number("4.02 m/s"), 4.02F);
    EXPECT_EQ(leading_number(" 12"), 12.0F);
    EXPECT_FALSE(leading_number("m/s"));
    EXPECT_FALSE(leading_number(""));
    // A doubled percent sign is accepted, with or without a space before it, but a sign with no
    // number is not.
    EXPECT_EQ(percent_number(" 55 %%"), 55.0F);
    EXPECT_EQ(percent_number("55%%"), 55.0F);
    EXPECT_FALSE(percent_number("%"));
    // Fahrenheit is converted: 98.6 minus 32, times 5/9, is 37. Unlike the leading number, the
    // whole text must match, so a missing or unknown unit or a trailing word gives no value.
    EXPECT_EQ(celsius_value("98.60 F"), 37.0F);
    EXPECT_EQ(celsius_value("-3 C"), -3.0F);
    EXPECT_FALSE(celsius_value("25 C x"));
    EXPECT_FALSE(celsius_value("25 K"));
    EXPECT_FALSE(celsius_value("25"));
    // 1e39 is beyond the largest float, about 3.4e38, and is refused instead of becoming infinity.
    EXPECT_FALSE(celsius_value("1e39 C"));
}

}  // namespace
}  // namespace zv::core
