// The live source's reading of the session-info text: drivers, roster, flags,
// the player's car key and the cache by session-info counter.

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "live/iracing/roster.hpp"
#include "support/session_info_text.hpp"

namespace zv::live::iracing {
namespace {

// Feeds hand-written session-info text through the parser and checks what comes out: driver
// entries, the roster, the mask of racing cars, the identity keys, session kinds and scalar
// values. The small builders below put driver entries into a minimal text around a chosen player
// index, so a case needs to spell out only the lines it is about. A value that fails its own parse
// is merely absent, while a doubtful index, number or flag withdraws the roster, the mask or the
// player's car key, each by its own rule. The later tests cover list limits, text encodings, and
// the cache that keeps one parse for a session-info counter.
IracingSessionInfo parse(std::string_view text) { return parse_session_info(std::as_bytes(std::span(text))); }

// Flattens the roster into pairs that compare and print easily, in the roster's own order; a
// missing number becomes an empty string.
std::vector<std::pair<int, std::string>> roster_cars(const CarRoster& roster) {
    std::vector<std::pair<int, std::string>> cars;
    for (const RosterEntry& e : roster.entries) cars.emplace_back(e.car_index, e.car_number.value_or(""));
    return cars;
}

// One driver entry; `extra` adds or repeats keys.
std::string driver(int idx, const std::string& number, int spectator = 0, int pace = 0, const std::string& extra = "") {
    // Keys in `extra` land after the four fixed ones, so they must be whole lines indented by four
    // spaces. Repeating a fixed key there makes a duplicate.
    return "  - CarIdx: " + std::to_string(idx) + "\n    CarNumber: \"" + number + "\"\n    IsSpectator: " +
           std::to_string(spectator) + "\n    CarIsPaceCar: " + std::to_string(pace) + "\n" + extra;
}

std::string text_with(const std::string& drivers, int player = 1) {
    // The driver list comes last, so a caller may append a further top-level section. The default
    // player index 1 matches the entries that most cases build with driver(1, ...).
    return "WeekendInfo:\n TrackID: 261\n SubSessionID: 71234567890\nDriverInfo:\n DriverCarIdx: " +
           std::to_string(player) + "\n Drivers:\n" + drivers;
}

TEST(IracingSessionInfo, ReadsDriversResultsAndTheirRoster) {
    const std::string text =
        "WeekendInfo:\n TrackID: 261\n SubSessionID: 71234567890\n TrackLength: 5.1 km\n"
        "DriverInfo:\n DriverCarIdx: 2\n DriverCarFuelMaxLtr: 110.5\n DriverCarFuelMaxLtr: 90\n"
        " DriverCarMaxFuelPct: 1.000\n Drivers:\n" +
        driver(0, "0", 0, 1) +  // pace car
        driver(2, "007", 0, 0,
               "    UserName: 'Ana Lis'\n    UserID: -7\n    LicString: \"A 4.99\"\n    CarIsAI: 1\n"
               "    IRating: 2500\n    CarPath: gt3car\n    CarClassColor: 0xffda59\n    CarClassShortName: GT3\n"
               "    CarClassEstLapTime: 92.4567\n    CarClassID: 4074\n    CarID: 156\n") +
        driver(1, "12", 0, 0, "    CarClassColor: 16767577\n") +
        driver(5, "99", 1, 0) +  // spectator
        "QualifyResultsInfo:\n Results:\n  - Position: 0\n    CarIdx: 2\n  - Position: +1\n    CarIdx: 1\n"
        "  - Position: 2\n    CarIdx: 64\n";
    const IracingSessionInfo info = parse(text);

    EXPECT_EQ(info.subsession_id, 71234567890LL);
    EXPECT_EQ(info.player_car_idx, 2);
    EXPECT_EQ(info.fuel_max_litres, 110.5F);  // the first line counts
    EXPECT_EQ(info.max_fuel_fraction, 1.0F);
    ASSERT_EQ(info.drivers.size(), 4U);
    // Entries stay in the order of the text, not of their index: the second one listed is car 2,
    // the player.
    const DriverEntry& me = info.drivers[1];
    EXPECT_EQ(me.car_number, "007");
    EXPECT_EQ(me.user_name, "Ana Lis");
    EXPECT_EQ(me.user_id, -7);
    EXPECT_EQ(me.license, "A 4.99");
    EXPECT_EQ(me.is_ai, true);
    EXPECT_EQ(me.irating, 2500U);
    EXPECT_EQ(me.car_path, "gt3car");
    // 0xffda59 is 255 * 65536 + 218 * 256 + 89 = 16767577, the same colour that the next entry
    // gives in decimal.
    EXPECT_EQ(me.class_colour, 16767577U);
    EXPECT_EQ(info.drivers[2].class_colour, 16767577U);
    EXPECT_EQ(me.class_short_name, "GT3");
    // 92.4567 s is 92456.7 ms, which rounds up to 92457; cutting it off would give 92456.
    EXPECT_EQ(me.class_est_lap_ms, 92457U);
    EXPECT_EQ(me.car_class_id, 4074U);
    EXPECT_FALSE(me.roster_invalid || me.flags_invalid || me.class_invalid);

    EXPECT_EQ(info.qualify_results, (std::vector<QualifyResult>{{0, 2}, {1, 1}}));  // index 64 is no result
    ASSERT_TRUE(info.roster);
    // The roster is ordered by index although car 2 was listed before car 1, and the pace car and
    // the spectator are left out. The leading zeros of 007 survive because numbers are kept as
    // text.
    EXPECT_EQ(roster_cars(*info.roster), (std::vector<std::pair<int, std::string>>{{1, "12"}, {2, "007"}}));
    EXPECT_TRUE(info.flags_complete);
    // Bits 1 and 2 stand for the cars at those indexes; index 0 is the pace car and index 5 a
    // spectator, so their bits stay clear.
    EXPECT_EQ(info.racing_cars, 0b110U);
    EXPECT_EQ(info.identity_echo, "iracing:car:156");
    const SessionIdentityDto identity = frame_identity(info);
    // The key is made from the CarID 156, not from the class id 4074.
    EXPECT_EQ(identity.car.key, "iracing:car:156");
    EXPECT_EQ(identity.track.key, "iracing:track:261");
    EXPECT_FALSE(identity.variant.is_known() || identity.layout.is_known());
    // A track id of 0 counts as no track, so no key is made from it.
    EXPECT_FALSE(frame_identity(parse("WeekendInfo:\n TrackID: 0\n")).track.is_known());
    EXPECT_EQ(info.description.track_length_m, 5100.0);
}

TEST(IracingSessionInfo, ValuesThatFailTheirParseAreAbsent) {
    struct Case {
        std::string extra;
        // Captureless lambdas convert to this plain function pointer, so each row of the table can
        // name the one field that it expects to be empty.
        bool (*absent)(const DriverEntry&);
    };
    const Case cases[] = {
        {"    IRating: 100001\n", [](const DriverEntry& e) { return !e.irating; }},
        {"    IRating: 0\n", [](const DriverEntry& e) { return !e.irating; }},
        {"    CarClassColor: 0x1000000\n", [](const DriverEntry& e) { return !e.class_colour; }},
        {"    CarClassColor: 0x-1\n", [](const DriverEntry& e) { return !e.class_colour; }},
        {"    CarClassEstLapTime: 4.9\n", [](const DriverEntry& e) { return !e.class_est_lap_ms; }},
        {"    CarClassEstLapTime: 3600.5\n", [](const DriverEntry& e) { return !e.class_est_lap_ms; }},
        {"    UserID: 12a\n", [](const DriverEntry& e) { return !e.user_id; }},
        {"    CarIsAI: yes\n", [](const DriverEntry& e) { return !e.is_ai; }},
        {"    UserName: \"\"\n", [](const DriverEntry& e) { return !e.user_name; }},
    };
    for (const Case& c : cases) {
        const IracingSessionInfo info = parse(text_with(driver(1, "1", 0, 0, c.extra)));
        ASSERT_EQ(info.drivers.size(), 1U);
        EXPECT_TRUE(c.absent(info.drivers[0])) << c.extra;
        EXPECT_TRUE(info.roster) << c.extra;  // none of these weakens the roster
    }

    const std::string long_name(120, 'n');
    // A long name is cut to 96 characters rather than dropped.
    EXPECT_EQ(parse(text_with(driver(1, "1", 0, 0, "    UserName: " + long_name + "\n"))).drivers[0].user_name,
              std::string(96, 'n'));
    std::string accents;
    for (int i = 0; i < 100; ++i) accents += "\u00e9";
    // Each accented letter takes two bytes in UTF-8, so 96 of them give 192 bytes. The space just
    // inside the quote must be trimmed too: if it were counted, the result would be 1 + 95 * 2 =
    // 191.
    EXPECT_EQ(unquote_yaml_scalar(" \" " + accents + "\" ")->size(), 2U * 96U);  // characters, not bytes

    EXPECT_FALSE(parse(text_with("", 64)).player_car_idx);
    // Two player lines cancel each other, whereas for the fuel capacity the first line counts.
    EXPECT_FALSE(parse("DriverInfo:\n DriverCarIdx: 3\n DriverCarIdx: 4\n").player_car_idx);
    // Twenty digits exceed the largest signed 64-bit value, so the id is absent instead of wrapped
    // or clamped; a negative id within range is kept.
    EXPECT_FALSE(parse("WeekendInfo:\n SubSessionID: 12345678901234567890\n").subsession_id);
    EXPECT_EQ(parse("WeekendInfo:\n SubSessionID: -5\n").subsession_id, -5);
    EXPECT_FALSE(parse("DriverInfo:\n DriverCarFuelMaxLtr: 0\n").fuel_max_litres);
    EXPECT_FALSE(parse("DriverInfo:\n DriverCarFuelMaxLtr: 2000.5\n").fuel_max_litres);
    // The upper bound itself is accepted, while 2000.5 and 0 are not.
    EXPECT_EQ(parse("DriverInfo:\n DriverCarFuelMaxLtr: 2000\n").fuel_max_litres, 2000.0F);
    EXPECT_FALSE(parse("DriverInfo:\n DriverCarMaxFuelPct: 1.01\n").max_fuel_fraction);
    EXPECT_FALSE(parse("DriverInfo:\n DriverCarMaxFuelPct: 1e-60\n").max_fuel_fraction);  // rounds to 0 as f32
}

TEST(IracingSessionInfo, CarNumbersAndIndexes) {
    struct Case {
        std::string entry;
        std::optional<std::string> number;
        bool roster_invalid;
    };
    const Case cases[] = {
        {"  - CarIdx: 1\n    CarNumber: \"007\"\n", "007", false},
        {"  - CarIdx: 1\n    CarNumber: '12'\n", "12", false},
        {"  - CarIdx: 1\n    CarNumber: 1234\n", std::nullopt, true},
        {"  - CarIdx: 1\n    CarNumber: 7a\n", std::nullopt, true},
        {"  - CarIdx: 1\n    CarNumber: 7\n    CarNumber: 7\n", "7", true},  // repeated
        {"  - CarIdx: 65\n    CarNumber: 7\n", "7", true},
        {"  - CarIdx: +1\n    CarNumber: 7\n", "7", true},
    };
    for (const Case& c : cases) {
        // at(0) throws if the entry was dropped, so each case also shows that a faulty entry stays
        // in the list, marked rather than removed.
        const DriverEntry e = parse(text_with(c.entry)).drivers.at(0);
        EXPECT_EQ(e.car_number, c.number) << c.entry;
        // Number and verdict are separate: a repeated key or a bad index leaves the number
        // readable but still makes the entry unfit for the roster.
        EXPECT_EQ(e.roster_invalid, c.roster_invalid) << c.entry;
    }
    // Index 64, one past the last car slot of 63, is still a readable index; whether it spoils the
    // roster depends on the entry's flags, as the next test shows.
    const DriverEntry edge = parse(text_with("  - CarIdx: 64\n")).drivers.at(0);
    EXPECT_EQ(edge.car_idx, 64);
    EXPECT_FALSE(edge.flags_invalid);
}

TEST(IracingSessionInfo, RosterAndFlagsNeedEveryEntryToAgree) {
    // The two verdicts fail apart from each other. Clashing car numbers cost only the roster,
    // while clashing or unknown flags and an unusable index cost both.
    struct Case {
        const char* what;
        std::string drivers;
        bool roster;
        bool flags_complete;
    };
    const Case cases[] = {
        {"a spectator may sit at index 64", driver(1, "1") + driver(64, "64", 1, 0), true, true},
        {"a racing car at index 64", driver(1, "1") + driver(64, "64"), false, false},
        {"index 65", driver(1, "1") + driver(65, "65", 1, 0), false, false},
        {"one number on two indexes", driver(1, "7") + driver(2, "7"), false, true},
        {"one number on a spectator too", driver(1, "7") + driver(2, "7", 1, 0), false, true},
        {"a repeated entry that agrees", driver(1, "7") + driver(1, "7"), true, true},
        {"a repeated entry with another number", driver(1, "7") + driver(1, "8"), false, true},
        {"a repeated entry with other flags", driver(1, "7") + driver(1, "7", 1, 0), false, false},
        {"unknown spectator flag", driver(1, "7") + "  - CarIdx: 2\n    CarNumber: 8\n    CarIsPaceCar: 0\n", false,
         false},
        {"an entry without a number", driver(1, "7") + "  - CarIdx: 2\n    IsSpectator: 0\n    CarIsPaceCar: 0\n",
         false, true},
    };
    for (const Case& c : cases) {
        const IracingSessionInfo info = parse(text_with(c.drivers));
        EXPECT_EQ(info.roster != nullptr, c.roster) << c.what;
        EXPECT_EQ(info.flags_complete, c.flags_complete) << c.what;
        // With doubt about one entry the mask is zero as a whole, so a caller never sees a partly
        // filled set of cars.
        if (!c.flags_complete) {
            EXPECT_EQ(info.racing_cars, 0U) << c.what;
        }
    }
    // An empty list is a complete answer: the roster exists and has no entries, unlike the null
    // pointer that marks a failed one.
    const IracingSessionInfo empty = parse(text_with(""));
    EXPECT_TRUE(empty.flags_complete);
    ASSERT_TRUE(empty.roster);
    EXPECT_TRUE(empty.roster->entries.empty());
}

TEST(IracingSessionInfo, IdentityEchoNeedsOneAgreeingRacingEntryForThePlayer) {
    // Shared by the cases, so that two entries agree exactly when both carry this block unchanged.
    const std::string car = "    CarClassID: 4\n    CarID: 156\n";
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::string> echo;
    };
    // The player's index is 1 unless a case leaves it out. The same entry listed twice still
    // agrees, but a CarID repeated within one entry is refused even when its value is the same.
    const Case cases[] = {
        {"repeated, agreeing", text_with(driver(1, "1", 0, 0, car) + driver(1, "1", 0, 0, car)), "iracing:car:156"},
        {"no player index", "DriverInfo:\n Drivers:\n" + driver(1, "1", 0, 0, car), std::nullopt},
        {"player not listed", text_with(driver(2, "2", 0, 0, car)), std::nullopt},
        {"player is a spectator", text_with(driver(1, "1", 1, 0, car)), std::nullopt},
        {"no car id", text_with(driver(1, "1", 0, 0, "    CarClassID: 4\n")), std::nullopt},
        {"car id repeated", text_with(driver(1, "1", 0, 0, car + "    CarID: 156\n")), std::nullopt},
        {"disagreeing entries",
         text_with(driver(1, "1", 0, 0, car) + driver(1, "1", 0, 0, "    CarClassID: 4\n    CarID: 157\n")),
         std::nullopt},
        {"another entry without index", text_with(driver(1, "1", 0, 0, car) + "  - CarNumber: 3\n"), std::nullopt},
        // The echo asks nothing of car numbers: a roster failure leaves it.
        {"bad number elsewhere", text_with(driver(1, "1", 0, 0, car) + driver(2, "1234")), "iracing:car:156"},
    };
    for (const Case& c : cases) EXPECT_EQ(parse(c.text).identity_echo, c.echo) << c.what;
}

TEST(IracingSessionInfo, OverlongDriverListKeepsOnlyWhatCameBefore) {
    std::string drivers;
    // Indexes wrap at 64 and each keeps its number, so the repeats agree with one another and only
    // the count of 257 is at fault.
    for (int i = 0; i < 257; ++i) drivers += driver(i % 64, std::to_string(i % 64));
    const IracingSessionInfo info = parse(text_with(drivers) + "QualifyResultsInfo:\n Results:\n  - Position: 1\n"
                                                               "    CarIdx: 1\n");
    EXPECT_TRUE(info.drivers.empty());
    // This section follows the driver list, so it is lost along with the list; the ids and the
    // player index checked below come earlier in the text and stay.
    EXPECT_TRUE(info.qualify_results.empty());
    EXPECT_FALSE(info.roster);
    EXPECT_FALSE(info.identity_echo);
    EXPECT_EQ(info.subsession_id, 71234567890LL);
    EXPECT_EQ(info.player_car_idx, 1);
    EXPECT_EQ(info.description.track_id, 261U);

    // One entry fewer is exactly the limit, and the whole list is kept.
    std::string exactly;
    for (int i = 0; i < 256; ++i) exactly += driver(i % 64, std::to_string(i % 64));
    EXPECT_EQ(parse(text_with(exactly)).drivers.size(), 256U);
}

TEST(IracingSessionInfo, TextEncodings) {
    using namespace std::string_literals;
    const auto name = [](const std::string& bytes) {
        return parse(bytes).drivers.at(0).user_name.value_or("<none>");
    };
    // A lone 0xE9 byte before a line break is not valid UTF-8, so the text is read as
    // windows-1252, where that byte is the same letter.
    EXPECT_EQ(name("DriverInfo:\n Drivers:\n  - UserName: Jos\xE9\n"), "Jos\u00e9");            // windows-1252
    // The literal is split after the byte-order mark because the D that follows is a hex digit and
    // would become part of the last escape.
    EXPECT_EQ(name("\xEF\xBB\xBF" "DriverInfo:\n Drivers:\n  - UserName: Jos\xC3\xA9\n"), "Jos\u00e9");
    std::string utf16 = "\xFF\xFE"s;
    // The braces build a string of two characters, the letter and a zero byte, which is
    // little-endian UTF-16 for ASCII. Parentheses would select the constructor that takes a count
    // and a fill character.
    for (char c : "DriverInfo:\n Drivers:\n  - UserName: Ana\n"s) utf16 += std::string{c, '\0'};
    EXPECT_EQ(name(utf16), "Ana");
    // The s suffix keeps the zero byte and what follows it in the string; a plain literal
    // converted to std::string would end there by itself.
    EXPECT_EQ(name("DriverInfo:\n Drivers:\n  - UserName: Ana\0\n  - UserName: Cut\n"s), "Ana");
}

TEST(IracingSessionInfo, FullGridReadsAlikeInEveryEncoding) {
    const std::string text = test::live_session_info_text(64);
    const IracingSessionInfo info = parse(text);
    ASSERT_TRUE(info.roster);
    EXPECT_EQ(info.roster->entries.size(), 62U);  // without the pace car at 0 and the spectator at 63
    EXPECT_EQ(info.roster->entries.front().car_index, 1);
    EXPECT_EQ(info.roster->entries.back().car_index, 62);
    // Bits 1 to 62 are set. Bit 0 is the pace car and bit 63 the spectator, which matches the 62
    // roster entries.
    EXPECT_EQ(info.racing_cars, 0x7FFFFFFFFFFFFFFEULL);
    EXPECT_EQ(info.identity_echo, "iracing:car:151");
    EXPECT_EQ(info.qualify_results.size(), 63U);
    EXPECT_EQ(session_kind_for(info, 1).tag, SessionKindTag::race);

    // Both byte orders must give the same drivers, roster and description as the narrow text, so
    // the encoding leaves no trace in the result.
    for (bool little_endian : {true, false}) {
        const IracingSessionInfo wide = parse(test::utf16_text(text, little_endian));
        EXPECT_EQ(wide.drivers, info.drivers);
        EXPECT_EQ(*wide.roster, *info.roster);
        EXPECT_EQ(wide.description, info.description);
    }
}

// The counter is the only key: find never looks at the text, and a store under another counter
// replaces the parse held before.
TEST(IracingSessionInfo, CacheHoldsOneParsePerCounterValue) {
    SessionInfoCache cache;
    EXPECT_FALSE(cache.find(3));
    const std::string first = text_with(driver(1, "1"));
    const auto stored = cache.store(3, std::as_bytes(std::span(first)));
    EXPECT_EQ(cache.find(3), stored);
    EXPECT_FALSE(cache.find(4));
    const std::string second = text_with(driver(1, "2"));
    EXPECT_EQ(cache.store(4, std::as_bytes(std::span(second)))->roster->entries.at(0).car_number, "2");
    // Going back to an earlier counter is a miss, since the store under 4 took the place of 3.
    EXPECT_FALSE(cache.find(3));
    cache.clear();
    EXPECT_FALSE(cache.find(4));
}

TEST(IracingSessionInfo, SessionKindsByNumber) {
    // Known types match by exact case once surrounding spaces are trimmed, so "race" falls to
    // other and keeps its text, cut to 96 characters. An empty or missing type yields the default
    // kind.
    const std::pair<std::optional<std::string>, SessionKind> types[] = {
        {"Race", {SessionKindTag::race, {}}},
        {" Warmup ", {SessionKindTag::warmup, {}}},
        {"Lone Qualify", {SessionKindTag::qualifying, {}}},
        {"Open Qualify", {SessionKindTag::qualifying, {}}},
        {"Lone Practice", {SessionKindTag::practice, {}}},
        {"Offline Testing", {SessionKindTag::offline_testing, {}}},
        {"race", {SessionKindTag::other, "race"}},
        {"Time Trial", {SessionKindTag::other, "Time Trial"}},
        {std::string(100, 'x'), {SessionKindTag::other, std::string(96, 'x')}},
        {"", {}},
        {std::nullopt, {}},
    };
    for (const auto& [type, kind] : types) EXPECT_EQ(session_kind_of_type(type), kind) << type.value_or("<none>");

    // Session 2 is listed twice with different types, so that neither entry can be picked for it.
    const IracingSessionInfo info = parse(
        "SessionInfo:\n Sessions:\n - SessionNum: 0\n   SessionType: Open Qualify\n - SessionNum: 1\n"
        "   SessionType: Race\n - SessionNum: 2\n   SessionType: Warmup\n - SessionNum: 2\n   SessionType: Race\n");
    EXPECT_EQ(session_kind_for(info, 0).tag, SessionKindTag::qualifying);
    EXPECT_EQ(replay_session_type(info, 0), 3);
    EXPECT_EQ(session_kind_for(info, 1).tag, SessionKindTag::race);
    // A race has no replay type here, while open qualifying gives 3 and practice 0; 0 is therefore
    // a real answer and differs from none.
    EXPECT_FALSE(replay_session_type(info, 1));
    EXPECT_EQ(session_kind_for(info, 2).tag, SessionKindTag::unknown);  // listed twice
    EXPECT_EQ(session_kind_for(info, 7).tag, SessionKindTag::unknown);
    // Three sessions are listed, so a missing number leaves the choice open; the single-session
    // text below has no such doubt.
    EXPECT_EQ(session_kind_for(info, std::nullopt).tag, SessionKindTag::unknown);

    // Without a valid session number the only session of the list is the one.
    const IracingSessionInfo single = parse("SessionInfo:\n Sessions:\n - SessionNum: 0\n   SessionType: Practice\n");
    EXPECT_EQ(session_kind_for(single, std::nullopt).tag, SessionKindTag::practice);
    EXPECT_EQ(replay_session_type(single, std::nullopt), 0);
}

TEST(IracingSessionInfo, SessionRecordsCarryTheirNames) {
    const IracingSessionInfo info = parse(
        "SessionInfo:\n Sessions:\n - SessionNum: 0\n   SessionType: Practice\n   SessionName: 'PRACTICE'\n"
        " - SessionNum: 1\n   SessionName: UNTYPED\n - SessionNum: 2\n   SessionType: Race\n");
    // Session 1 has a name but no type and gets no record, while session 2 has a type but no name
    // and does: the type is required, the name optional.
    EXPECT_EQ(info.sessions, (std::vector<SessionRecord>{{0, "Practice", "PRACTICE"}, {2, "Race", std::nullopt}}));
    EXPECT_FALSE(session_record_for(info, 1));  // listed without a type
    ASSERT_TRUE(session_record_for(info, 0));
    EXPECT_EQ(session_record_for(info, 0)->name, "PRACTICE");
}

TEST(IracingSessionInfo, ScalarReaders) {
    // Surrounding spaces and a plus sign are accepted. Zero is refused, and so is 4294967296, one
    // more than 32 bits can hold.
    EXPECT_EQ(parse_u32_decimal(" +42 "), 42U);
    EXPECT_EQ(parse_u32_decimal("4294967295"), 4294967295U);
    for (std::string_view bad : {"", "+", "0", "-1", "4294967296", "1.0", "0x10"}) {
        EXPECT_FALSE(parse_u32_decimal(bad)) << bad;
    }
    EXPECT_EQ(parse_u32_hex_or_decimal("0XFFDA59"), 16767577U);
    // The largest 24-bit value, 0xFFFFFF; the next one, 16777216, is among the refused. Zero is
    // valid here, unlike in the decimal reader above.
    EXPECT_EQ(parse_u32_hex_or_decimal("16777215"), 16777215U);
    EXPECT_EQ(parse_u32_hex_or_decimal("0"), 0U);
    for (std::string_view bad : {"0x", "0x+1", "16777216", "0xfffffffffffffffff", "-0x1", "ffda59"}) {
        EXPECT_FALSE(parse_u32_hex_or_decimal(bad)) << bad;
    }
    // The second argument is the upper bound. Zero, negative and non-finite values are refused
    // whatever the bound is.
    EXPECT_EQ(parse_bounded_float("1e3", 2000.0), 1000.0F);
    for (std::string_view bad : {"nan", "inf", "-1", "0", "", "+"}) EXPECT_FALSE(parse_bounded_float(bad, 10.0)) << bad;
    EXPECT_EQ(format_identity_key(kIracingTrackPrefix, 7U), "iracing:track:7");
    // Without an id there is no key at all, rather than a bare prefix.
    EXPECT_FALSE(format_identity_key(kIracingTrackPrefix, std::nullopt));
}

}  // namespace
}  // namespace zv::live::iracing
