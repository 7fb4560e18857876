// Decoding one iRacing data row with its session info into a frame: the
// session clock, the per-car rows and timing arrays, the core values and the
// assembled frame, over rows written with every channel the reader binds.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "live/adapters.hpp"
#include "live/gates.hpp"
#include "live/iracing/decode.hpp"
#include "support/ibt_writer.hpp"
#include "support/iracing_player/live_image.hpp"
#include "support/live_channel_writer.hpp"
#include "support/session_info_text.hpp"

namespace zv::live::iracing {
namespace {

using Fill = std::function<void(test::IbtRow&)>;

// A row with every bound channel (all zero unless `fill` sets them), its
// binding, and the parse of `info_text`.
struct DecodedRow {
    // The row goes through a complete in-memory recording: written, split into its parts and bound
    // by header. Channels named in `without` are left out of the headers, which is how the tests
    // get an unpublished channel.
    explicit DecodedRow(const Fill& fill, const std::string& info_text = test::live_session_info_text(6),
                        const std::vector<std::string_view>& without = {}) {
        test::IbtWriter writer = test::live_channel_writer(without);
        // The session text must be set before the bytes are produced, since it is read back from
        // the split recording and not from the argument.
        writer.set_session_info(info_text);
        pieces = *test::split_ibt(writer.bytes(1, [&](std::size_t, test::IbtRow& row) { fill(row); }));
        const ChannelMap map = build_channel_map(pieces.var_headers, pieces.row_length());
        binding = bind_channels(map, pieces.var_headers, LayoutKey{});
        info = std::make_shared<const IracingSessionInfo>(
            parse_session_info(std::as_bytes(std::span(pieces.session_info.data(), pieces.session_info.size()))));
    }

    Row row() const { return pieces.row(0); }
    // Tick, rate, context and time are fixed here so that the assembled frame can be compared with
    // known numbers; `now_us` is nine seconds in microseconds.
    LiveFrame frame(FrameDetail& detail) const {
        return decode_iracing_frame(DecodeInput{.row = row(),
                                                .binding = &binding,
                                                .session_info = info,
                                                .tick = 42,
                                                .tick_rate = 60,
                                                .context_id = 3,
                                                .now_us = 9'000'000},
                                    detail);
    }

    test::IbtPieces pieces;
    ChannelBinding binding;
    std::shared_ptr<const IracingSessionInfo> info;
};

ChannelCheck valid_f(float v) { return ChannelCheck::valid_f32(v); }
ChannelCheck issue(ChannelIssue i) { return ChannelCheck::invalid(i); }

// Compares state and issue, and the value only when valid.
void expect_check(ChannelCheck actual, ChannelCheck expected, const std::string& label) {
    EXPECT_EQ(actual.state(), expected.state()) << label;
    if (expected.is_valid()) {
        // Comparing the raw bits lets one helper serve float, signed and unsigned checks, and
        // makes float results exact instead of approximate.
        EXPECT_EQ(actual.bits(), expected.bits()) << label << ": " << actual.f32() << " / " << actual.i32();
    } else {
        EXPECT_EQ(actual.issue(), expected.issue()) << label;
    }
}

// The value comes second here but last in the struct. The default issue fills the field for valid
// and unbounded limits too, because the tests compare the whole struct.
SessionLimit limit(LimitState state, double value = 0.0, ChannelIssue why = ChannelIssue::not_published) {
    return {state, why, value};
}

TEST(IracingDecode, SessionClockLimitsStatesAndCodes) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* label;
        double remain;
        double laps_total;
        SessionLimit expected_remain;
        SessionLimit expected_laps;
    };
    // The top value of each channel means no limit, and only on an exact match: 604800.0 is
    // unbounded, 604799.9 is an ordinary time and 604800.5 is out of range. Laps do the same at
    // 32767 and 32766. Minus one is the sentinel, while minus two is merely out of range.
    const Case cases[] = {
        {"no limit", 604800.0, 32767, limit(LimitState::unbounded), limit(LimitState::unbounded)},
        {"just below", 604799.9, 32766, limit(LimitState::valid, 604799.9), limit(LimitState::valid, 32766)},
        {"beyond", 604800.5, -2, limit(LimitState::invalid, 0, ChannelIssue::out_of_range),
         limit(LimitState::invalid, 0, ChannelIssue::out_of_range)},
        {"sentinel", -1.0, -1, limit(LimitState::invalid, 0, ChannelIssue::sentinel),
         limit(LimitState::invalid, 0, ChannelIssue::sentinel)},
        {"not finite", kNaN, 0, limit(LimitState::invalid, 0, ChannelIssue::non_finite),
         limit(LimitState::valid, 0)},
        {"negative zero", -0.0, 3, limit(LimitState::valid, 0.0), limit(LimitState::valid, 3)},
    };
    for (const Case& c : cases) {
        const DecodedRow decoded([&](test::IbtRow& row) {
            row.set("SessionTimeRemain", c.remain);
            row.set("SessionLapsTotal", c.laps_total);
        });
        const IracingSessionClock clock = decode_session_clock(decoded.row(), decoded.binding);
        EXPECT_EQ(clock.time_remaining, c.expected_remain) << c.label;
        EXPECT_EQ(clock.laps_total, c.expected_laps) << c.label;
        // Negative zero compares equal to zero, so the comparison above would let it through; the
        // sign bit has to be looked at separately.
        EXPECT_FALSE(std::signbit(clock.time_remaining.value)) << c.label;
    }

    struct Codes {
        std::int32_t state;
        std::int32_t pit_status;
        std::uint8_t phase;
        std::uint8_t pit_code;
        bool state_valid;
        bool status_valid;
    };
    // State and pit status are unrelated and share a row only to save cases. A status from the
    // hundreds continues after the small ones: 100 becomes 3 and 104 becomes 7, while 50 and 106
    // are refused and give 9. A refused state gives phase 6, the same phase as the valid state 0.
    const Codes codes[] = {
        {4, 104, 3, 7, true, true}, {0, 0, 6, 0, true, true},  {6, 2, 5, 2, true, true},
        {7, 50, 6, 9, false, false}, {1, 100, 0, 3, true, true}, {-1, 106, 6, 9, false, false},
    };
    for (const Codes& c : codes) {
        const DecodedRow decoded([&](test::IbtRow& row) {
            row.set("SessionState", c.state);
            row.set("PlayerCarPitSvStatus", c.pit_status);
        });
        IracingSessionClock clock = decode_session_clock(decoded.row(), decoded.binding);
        // Decoding fills only the checks. The phase and pit code are derived from them in this
        // second step, which writes into the clock, so the order matters.
        derive_session_codes(clock, new_adapter(SimulatorKind::iracing));
        EXPECT_EQ(clock.phase, c.phase) << c.state;
        EXPECT_EQ(clock.pit_service_code, c.pit_code) << c.pit_status;
        EXPECT_EQ(clock.state.is_valid(), c.state_valid) << c.state;
        EXPECT_EQ(clock.pit_service_status.is_valid(), c.status_valid) << c.pit_status;
        if (!c.state_valid) {
            EXPECT_EQ(clock.state.issue(), ChannelIssue::out_of_range);
        }
    }

    // Three kinds of odd input: a pit flag above the accepted range, a boolean byte that is
    // neither 0 nor 1, and a bit field with every bit set.
    const DecodedRow flags([](test::IbtRow& row) {
        row.set("PitSvFlags", 128);
        row.set("PitstopActive", 2);
        row.set("SessionFlags", -1);
    });
    const IracingSessionClock clock = decode_session_clock(flags.row(), flags.binding);
    expect_check(clock.pit_service_flags, issue(ChannelIssue::out_of_range), "pit flags");
    expect_check(clock.pitstop_active, issue(ChannelIssue::unreadable), "pitstop byte");
    // Session flags are a bit field, so minus one is not a sentinel here: all 32 bits are kept and
    // read as unsigned.
    expect_check(clock.flags, ChannelCheck::valid_u32(0xFFFFFFFFu), "session flags as read");

    // A session channel that is not published carries issue 0, never a value.
    const DecodedRow missing([](test::IbtRow&) {}, test::live_session_info_text(6), {"SessionState"});
    expect_check(decode_session_clock(missing.row(), missing.binding).state, issue(ChannelIssue::not_published),
                 "absent state");
}

TEST(IracingDecode, PlayerCodesFollowTheFlagsAndWhereTheCarIs) {
    const ChannelCheck unread = issue(ChannelIssue::not_published);
    const auto u = [](std::uint32_t v) { return ChannelCheck::valid_u32(v); };
    const auto state = [](std::int32_t v) { return ChannelCheck::valid_i32(v); };
    struct Case {
        const char* label;
        ChannelCheck state;
        ChannelCheck flags;
        // The shift by one makes room for minus one: 0 is not in the world, 2 is the pit stall and
        // 4 is on track.
        ChannelCheck surface;  // the simulator's value + 1
        ChannelCheck on_pit_road;
        bool player_row = true;
        std::uint8_t lap_code;
        std::uint8_t timing_code;
    };
    // The lap code follows session state and flags, the timing code follows state, surface and pit
    // road. An unreadable input therefore spoils only the code that uses it: without flags the lap
    // code falls to 2 and the timing code stays 3, without a surface it is 5 and 6. A missing
    // state or player row spoils both.
    const Case cases[] = {
        {"green on track", state(4), u(0x4), u(4), u(0), true, 5, 3},
        {"off track the lap still runs", state(4), u(0), u(1), u(0), true, 5, 3},
        {"approaching the pits", state(4), u(0), u(3), u(0), true, 5, 3},
        {"local yellow and blue flags", state(4), u(0x8 | 0x20 | 0x100), u(4), u(0), true, 5, 3},
        {"on pit road", state(4), u(0), u(4), u(1), true, 5, 4},
        {"in the pit stall", state(4), u(0), u(2), u(0), true, 5, 4},
        {"not in the world", state(4), u(0), u(0), u(0), true, 5, 4},
        {"checkered", state(5), u(0x1), u(4), u(0), true, 5, 3},
        {"cool down", state(6), u(0x1), u(4), u(0), true, 5, 4},
        {"caution", state(4), u(0x4000), u(4), u(0), true, 6, 3},
        {"caution waving", state(4), u(0x8000), u(4), u(0), true, 6, 3},
        {"parade laps", state(3), u(0), u(4), u(0), true, 6, 4},
        {"warmup", state(2), u(0), u(4), u(0), true, 6, 4},
        {"get in car", state(1), u(0), u(2), u(0), true, 6, 4},
        {"no session state", state(0), u(0), u(4), u(0), true, 2, 6},
        {"state unreadable", unread, u(0), u(4), u(0), true, 2, 6},
        {"flags unreadable", state(4), unread, u(4), u(0), true, 2, 3},
        {"surface unreadable", state(4), u(0), unread, u(0), true, 5, 6},
        {"pit road unreadable", state(4), u(0), u(4), unread, true, 5, 6},
        {"no player row", state(4), u(0), u(4), u(0), false, 2, 6},
    };
    for (const Case& c : cases) {
        // No row is decoded here. The clock is filled by hand with the two fields that vary
        // between cases, and the rest keep their defaults.
        IracingSessionClock clock;
        clock.state = c.state;
        clock.flags = c.flags;
        EXPECT_EQ(player_codes(clock, c.surface, c.on_pit_road, c.player_row), (PlayerCodes{c.lap_code, c.timing_code}))
            << c.label;
    }
}

TEST(IracingDecode, PerCarRowsFollowTheirRules) {
    const DecodedRow decoded([](test::IbtRow& row) {
        // car 2: in the pit stall with the flag clear; car 3: on track with it clear.
        row.set("CarIdxTrackSurface", 1, 2);
        row.set("CarIdxTrackSurface", 3, 3);
        row.set("CarIdxTrackSurface", -1, 4);
        row.set("CarIdxTrackSurface", 7, 5);
        // The flag is a byte that must be 0 or 1. Car 5 gets 3 and is reported unreadable, which
        // is a different issue from a number outside its range.
        row.set("CarIdxOnPitRoad", 1, 4);
        row.set("CarIdxOnPitRoad", 3, 5);
        // Position 0 means no position and becomes a sentinel. The accepted range ends at 64, so
        // 65 and minus three are out of range.
        row.set("CarIdxPosition", 0, 2);
        row.set("CarIdxPosition", 65, 3);
        row.set("CarIdxPosition", 64, 4);
        row.set("CarIdxPosition", -3, 5);
        // Minus one is the sentinel for laps, and the next value below it is already an error.
        row.set("CarIdxLapCompleted", -1, 2);
        row.set("CarIdxLapCompleted", -2, 3);
        row.set("CarIdxLapCompleted", 7, 4);
        row.set("CarIdxLapDistPct", 0.5, 2);
        row.set("CarIdxLapDistPct", -1, 3);
        row.set("CarIdxLastLapTime", 91.25, 2);
        row.set("CarIdxLastLapTime", 0, 3);
        // Compounds run up to 31: the last accepted value and the first refused one are both
        // written, next to the sentinel of minus one.
        row.set("CarIdxTireCompound", 32, 2);
        row.set("CarIdxTireCompound", -1, 3);
        row.set("CarIdxTireCompound", 31, 4);
        row.set("CarIdxEstTime", 86400.5, 2);
        row.set("CarIdxEstTime", 12.5, 3);
        row.set("CarIdxBestLapTime", 3600.5, 2);
        row.set("CarIdxBestLapTime", 90.5, 3);
        row.set("CarIdxClassPosition", 65, 2);
        row.set("CarIdxClassPosition", 1, 3);
    });
    // Rows are indexed by car number and not yet filtered, so the expectations below can address a
    // car directly.
    const CarRows rows = decode_car_rows(decoded.row(), decoded.binding, *decoded.info);
    struct Expect {
        std::size_t car;
        const char* field;
        // A member pointer lets one loop check different fields, with the label naming the case
        // that failed.
        ChannelCheck PerCarEntry::* member;
        ChannelCheck expected;
    };
    // The session text gives the length in kilometres. Distances come out in metres, so a fraction
    // of 0.5 becomes 2560.
    const float length = 5120.0f;  // "5.12 km"
    // Two sources decide the pit road value: car 2 has a clear flag but stands in the stall and
    // still counts as on pit road, while car 4 counts through its flag although it is out of the
    // world. The surface is stored one higher than written, so 1 becomes 2 and minus one becomes
    // 0.
    const Expect expects[] = {
        {2, "on pit road in the stall", &PerCarEntry::on_pit_road, ChannelCheck::valid_u32(1)},
        {3, "off pit road on track", &PerCarEntry::on_pit_road, ChannelCheck::valid_u32(0)},
        {4, "flag set", &PerCarEntry::on_pit_road, ChannelCheck::valid_u32(1)},
        {5, "flag byte 3", &PerCarEntry::on_pit_road, issue(ChannelIssue::unreadable)},
        {2, "surface 1", &PerCarEntry::surface, ChannelCheck::valid_u32(2)},
        {4, "not in world", &PerCarEntry::in_world, ChannelCheck::valid_u32(0)},
        {4, "not in world surface", &PerCarEntry::surface, ChannelCheck::valid_u32(0)},
        {5, "surface 7", &PerCarEntry::surface, issue(ChannelIssue::out_of_range)},
        {5, "surface 7 world", &PerCarEntry::in_world, issue(ChannelIssue::out_of_range)},
        {2, "position 0", &PerCarEntry::position, issue(ChannelIssue::sentinel)},
        {3, "position 65", &PerCarEntry::position, issue(ChannelIssue::out_of_range)},
        {4, "position 64", &PerCarEntry::position, ChannelCheck::valid_u32(64)},
        {5, "position -3", &PerCarEntry::position, issue(ChannelIssue::out_of_range)},
        {2, "laps -1", &PerCarEntry::lap_completed, issue(ChannelIssue::sentinel)},
        {3, "laps -2", &PerCarEntry::lap_completed, issue(ChannelIssue::out_of_range)},
        {4, "laps 7", &PerCarEntry::lap_completed, ChannelCheck::valid_i32(7)},
        {2, "half a lap", &PerCarEntry::lap_distance_m, valid_f(0.5f * length)},
        {3, "no distance", &PerCarEntry::lap_distance_m, issue(ChannelIssue::sentinel)},
        {2, "last lap", &PerCarEntry::last_lap_time, valid_f(91.25f)},
        {3, "no last lap", &PerCarEntry::last_lap_time, issue(ChannelIssue::sentinel)},
    };
    for (const Expect& e : expects) expect_check(rows[e.car].*e.member, e.expected, e.field);
    // The row leaves PlayerCarIdx at zero, yet car 1 is the player: the session info decides this.
    EXPECT_TRUE(rows[1].is_player);
    EXPECT_FALSE(rows[2].is_player);

    // Timing values are decoded separately from the car rows and need no session info, only the
    // row and its binding.
    const CarTimingArray timing = decode_car_timing(decoded.row(), decoded.binding);
    expect_check(timing[2].tyre_compound, issue(ChannelIssue::out_of_range), "compound 32");
    expect_check(timing[3].tyre_compound, issue(ChannelIssue::sentinel), "compound -1");
    expect_check(timing[4].tyre_compound, ChannelCheck::valid_u32(31), "compound 31");
    expect_check(timing[2].est_time, issue(ChannelIssue::out_of_range), "est beyond a day");
    expect_check(timing[3].est_time, valid_f(12.5f), "est");
    expect_check(timing[2].best_lap_time, issue(ChannelIssue::out_of_range), "best beyond an hour");
    expect_check(timing[3].best_lap_time, valid_f(90.5f), "best");
    expect_check(timing[2].class_position, issue(ChannelIssue::out_of_range), "class 65");
    expect_check(timing[3].class_position, ChannelCheck::valid_u32(1), "class 1");
}

TEST(IracingDecode, WithoutATrackLengthDistancesAreNotPublished) {
    std::string text = test::live_session_info_text(3);
    // The count of 22 covers the whole line with its newline. If the text ever changes, the search
    // fails and the replacement throws, so the test cannot pass with the length still there.
    text.replace(text.find(" TrackLength: 5.12 km\n"), 22, "");
    const DecodedRow decoded([](test::IbtRow& row) { row.set("CarIdxLapDistPct", 0.25, 1); }, text);
    const CarRows rows = decode_car_rows(decoded.row(), decoded.binding, *decoded.info);
    expect_check(rows[1].lap_distance_m, issue(ChannelIssue::not_published), "no length");

    FrameDetail detail;
    const LiveFrame frame = decoded.frame(detail);
    // The scoring block is left out as a whole, but the car rows stay, with only their distances
    // invalid.
    EXPECT_FALSE(frame.scoring_block);  // nothing to place the fractions on
    ASSERT_TRUE(frame.per_car);
}

TEST(IracingDecode, KeptRowsFollowTheFlagsOrElseTheWorld) {
    // Every car starts out of the world and without a position, then cars 2 and 3 each get one
    // reason to be kept. Together with the player, car 1, each rule for doubtful flags is met by a
    // different car.
    const Fill fill = [](test::IbtRow& row) {
        for (int car = 0; car < 64; ++car) row.set("CarIdxTrackSurface", -1, car);
        row.set("CarIdxTrackSurface", 3, 2);  // in the world, no position
        row.set("CarIdxPosition", 4, 3);      // a position, out of the world
    };
    // Complete flags: the racing cars 1 to 4 (0 is the pace car, 5 a spectator).
    const DecodedRow flagged(fill);
    std::vector<std::uint16_t> kept;
    for (const PerCarEntry& e : filter_car_rows(decode_car_rows(flagged.row(), flagged.binding, *flagged.info),
                                                *flagged.info)) {
        kept.push_back(e.car_index);
        EXPECT_EQ(e.name, "Driver " + std::to_string(e.car_index));
    }
    // With complete flags the channels play no part: cars 1 and 4 are kept although they are
    // neither in the world nor placed.
    EXPECT_EQ(kept, (std::vector<std::uint16_t>{1, 2, 3, 4}));

    // Flags in doubt: the player, a car with a position, and a car not known out of the world.
    std::string text = test::live_session_info_text(6);
    // One unreadable flag is enough to mark the flags of the whole session as incomplete, and the
    // filter then changes its rule for every car.
    text.replace(text.find("IsSpectator: 0"), 14, "IsSpectator: x");
    const DecodedRow doubtful(fill, text);
    ASSERT_FALSE(doubtful.info->flags_complete);
    kept.clear();
    for (const PerCarEntry& e : filter_car_rows(decode_car_rows(doubtful.row(), doubtful.binding, *doubtful.info),
                                                *doubtful.info)) {
        kept.push_back(e.car_index);
    }
    // Car 4 drops out now, since it is not the player, has position 0 and is known to be out of
    // the world. The pace car and the spectator fail in the same way.
    EXPECT_EQ(kept, (std::vector<std::uint16_t>{1, 2, 3}));

    // A car's name is that of its first named driver: car 2 listed twice, car 3 without a name.
    std::string twice = text;
    // The entry of car 4 is relabelled as a second entry of car 2, so two driver names compete for
    // that car and the first must win. The lengths 13 and 22 cover full lines including the
    // newline.
    twice.replace(twice.find(" - CarIdx: 4\n"), 13, " - CarIdx: 2\n");
    twice.replace(twice.find("   UserName: Driver 3\n"), 22, "");
    const DecodedRow named(fill, twice);
    std::vector<std::optional<std::string>> names;
    for (const PerCarEntry& e : filter_car_rows(decode_car_rows(named.row(), named.binding, *named.info), *named.info)) {
        names.push_back(e.name);
    }
    // A car without a name keeps its row and has an empty name; it is not dropped.
    EXPECT_EQ(names, (std::vector<std::optional<std::string>>{"Driver 1", "Driver 2", std::nullopt}));
}

// The frame decodes only the rows it keeps: they must be the filtered rows of
// all 64, each with its name and its car's timing values, whichever way the
// rows are kept.
TEST(IracingDecode, TheFramesRowsAreTheFilteredRowsWithTheirTiming) {
    // The patterns repeat at different lengths so that the reasons to keep a car mix: car 3 is out
    // of the world but has position 4, car 4 is in the world without a position, and car 12 has
    // neither. Class position and compound also run through their sentinels or zeros.
    const Fill fill = [](test::IbtRow& row) {
        for (int car = 0; car < 64; ++car) {
            row.set("CarIdxTrackSurface", car % 3 == 0 ? -1 : 3, car);
            row.set("CarIdxPosition", car % 4 == 0 ? 0 : car + 1, car);
            row.set("CarIdxLapDistPct", 0.01 * car, car);
            row.set("CarIdxEstTime", 1.5 * car, car);
            row.set("CarIdxClassPosition", car % 7, car);
            row.set("CarIdxTireCompound", car % 3 - 1, car);
        }
    };
    std::string doubtful = test::live_session_info_text(6);
    doubtful.replace(doubtful.find("IsSpectator: 0"), 14, "IsSpectator: x");
    // The first text has complete flags and the second does not, so both ways of choosing rows are
    // compared.
    for (const std::string& text : {test::live_session_info_text(6), doubtful}) {
        const DecodedRow decoded(fill, text);
        // The expected rows are built the long way: decode all 64, filter, then add the timing
        // values.
        std::vector<PerCarEntry> expected = filter_car_rows(
            decode_car_rows(decoded.row(), decoded.binding, *decoded.info), *decoded.info);
        const CarTimingArray timing = decode_car_timing(decoded.row(), decoded.binding);
        for (PerCarEntry& e : expected) {
            // Timing is looked up by car number, not by place in the list. After filtering the two
            // differ: with complete flags the first entry is car 1.
            e.best_lap_time = timing[e.car_index].best_lap_time;
            e.class_position = timing[e.car_index].class_position;
            e.est_time = timing[e.car_index].est_time;
            e.f2_time = timing[e.car_index].f2_time;
            e.tyre_compound = timing[e.car_index].tyre_compound;
        }
        // Two empty lists would be equal and prove nothing.
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(decode_kept_car_rows(decoded.row(), decoded.binding, *decoded.info), expected);
        FrameDetail detail;
        const LiveFrame frame = decoded.frame(detail);
        ASSERT_TRUE(frame.per_car);
        // The same rows are checked once from the row decoder and once inside the assembled frame,
        // so a frame that took another path would show up.
        EXPECT_EQ(frame.per_car->cars, expected);
    }
}

TEST(IracingDecode, CoreValuesAndTheirDerivedForms) {
    const DecodedRow decoded([](test::IbtRow& row) {
        // The input is the angle divided by the lock with the sign turned: 2.0 over 4.0 gives
        // minus 0.5.
        row.set("SteeringWheelAngle", 2.0);
        row.set("SteeringWheelAngleMax", 4.0);
        // Line pressure is multiplied by 100, so 12.5 becomes 1250. The value on the right side is
        // beyond the accepted range and yields an issue, not a capped number.
        row.set("LFbrakeLinePress", 12.5);
        row.set("RFbrakeLinePress", 1000.5);
        // The clutch is stored as its complement, 1 minus 0.25. A slightly negative speed, as when
        // the car creeps backwards, is raised to zero and stays valid.
        row.set("Clutch", 0.25);
        row.set("Speed", -0.03);
        row.set("PlayerTrackSurface", 3);
        // Each delta is valid only while its OK channel is set. The second one has a plausible 2.0
        // but a cleared flag, so the number is discarded as a sentinel.
        row.set("LapDeltaToBestLap", -1.5);
        row.set("LapDeltaToBestLap_OK", 1);
        row.set("LapDeltaToSessionBestLap", 2.0);
        row.set("LapDeltaToSessionBestLap_OK", 0);
        // This distance stands for no car ahead and must not reach the output as a real gap.
        row.set("CarDistAhead", 500000);
        // The channel suffix picks the place within a wheel: CM is index 1 of the temperatures and
        // R is index 2 of the wear values. A wear of 1.5 is refused.
        row.set("LFtempCM", 85);
        row.set("RRwearR", 1.5);
        row.set("SessionTime", 1234.567890123);
    });
    const CoreValues core = decode_core_values(decoded.row(), decoded.binding);
    expect_check(core.steering_input, valid_f(-0.5f), "steering");
    expect_check(core[scalar_index("LFbrakeLinePress")], valid_f(1250.0f), "brake line x100");
    expect_check(core[scalar_index("RFbrakeLinePress")], issue(ChannelIssue::out_of_range), "brake line beyond");
    expect_check(core[scalar_index("Clutch")], valid_f(0.75f), "clutch complement");
    expect_check(core[scalar_index("Speed")], valid_f(0.0f), "creeping back");
    expect_check(core[scalar_index("PlayerTrackSurface")], ChannelCheck::valid_u32(4), "on track");
    expect_check(core[scalar_index("LapDeltaToBestLap")], valid_f(-1.5f), "delta while OK");
    expect_check(core[scalar_index("LapDeltaToSessionBestLap")], issue(ChannelIssue::sentinel), "delta not OK");
    expect_check(core[scalar_index("CarDistAhead")], issue(ChannelIssue::sentinel), "nobody ahead");
    expect_check(core.wheel(Wheel::left_front).temperatures[1], valid_f(85.0f), "tyre temperature");
    expect_check(core.wheel(Wheel::right_rear).wear[2], issue(ChannelIssue::out_of_range), "tyre wear");
    // Decoding one wheel alone has to give the same result as decoding all core values, so the two
    // paths cannot drift apart.
    EXPECT_EQ(decode_wheel(decoded.row(), decoded.binding, Wheel::right_rear), core.wheel(Wheel::right_rear));
    ASSERT_TRUE(core.session_time_s);
    EXPECT_EQ(*core.session_time_s, 1234.567890123);  // full width, not the f32 of the check

    // Without the flag channel the delta carries the flag's issue; a lock of 0 gives no steering.
    const DecodedRow bare([](test::IbtRow& row) { row.set("SteeringWheelAngle", 1.0); },
                          test::live_session_info_text(3), {"LapDeltaToBestLap_OK"});
    // SteeringWheelAngleMax stays zero in this row, so there is nothing to divide the angle by and
    // the steering input must be invalid. The delta reports the channel as not published, not as a
    // sentinel, because the flag itself is absent.
    const CoreValues bare_core = decode_core_values(bare.row(), bare.binding);
    expect_check(bare_core[scalar_index("LapDeltaToBestLap")], issue(ChannelIssue::not_published), "no flag");
    EXPECT_FALSE(bare_core.steering_input.is_valid());
}

TEST(IracingDecode, TheFrameCarriesThePlayersIncidentCountWhereTheChannelIsUsable) {
    struct Case {
        const char* label;
        std::int32_t written;
        bool channel;
        std::optional<std::uint32_t> expected;
    };
    // Zero is a real count and must stay distinct from no count: a clean driver gives 0, while a
    // negative number or an absent channel gives an empty value.
    for (const Case& c : {Case{"counted", 4, true, 4u}, Case{"none yet", 0, true, 0u},
                          Case{"negative is no count", -1, true, std::nullopt},
                          Case{"channel not published", 4, false, std::nullopt}}) {
        const DecodedRow decoded([&](test::IbtRow& row) {
                                     // The channel is written only where the headers contain it;
                                     // the last case removes it and so leaves the row untouched.
                                     if (c.channel) row.set("PlayerCarMyIncidentCount", c.written);
                                 },
                                 test::live_session_info_text(6),
                                 c.channel ? std::vector<std::string_view>{}
                                           : std::vector<std::string_view>{"PlayerCarMyIncidentCount"});
        FrameDetail detail;
        EXPECT_EQ(decoded.frame(detail).incident_count, c.expected) << c.label;
    }
}

TEST(IracingDecode, TheFrameCarriesIdentitySessionAndRows) {
    const DecodedRow decoded([](test::IbtRow& row) {
        row.set("SessionTime", 100.5);
        row.set("SessionNum", 1);
        row.set("SessionUniqueID", 77);
        row.set("IsOnTrack", 1);
        row.set("OnPitRoad", 0);
        row.set("IsReplayPlaying", 0);
        // The player's car number agrees with the session info, where car 1 is the player, so the
        // player's row is found among those kept.
        row.set("PlayerCarIdx", 1);
        row.set("PlayerCarClassPosition", 2);
        row.set("Lap", 3);
        row.set("LapDistPct", 0.25);
        row.set("SessionState", 4);
        row.set("PlayerTrackSurface", 3);
        // All 64 cars are put in the world, so a row count of 4 further down can only come from
        // the racing flags in the session info.
        for (int car = 0; car < 64; ++car) row.set("CarIdxTrackSurface", 3, car);
    });
    FrameDetail detail;
    const LiveFrame frame = decoded.frame(detail);
    // A green lap on track passes the gates that time laps and count fuel.
    EXPECT_EQ(evaluate_competition_gate(frame), kLapCodeOnTrack);
    EXPECT_EQ(reviewed_frame_status_byte(frame), kTimingCodeTimedLap);
    EXPECT_TRUE(frame_timing_ready(frame));
    EXPECT_TRUE(evaluate_timing_gate(frame, SimulatorKind::iracing, 0, 0).has_value());
    ASSERT_TRUE(frame.identity);
    // The keys are built from the session text, as the row written above holds no car or track id.
    // The echo repeats the car key.
    EXPECT_EQ(frame.identity->car.key, "iracing:car:151");
    EXPECT_EQ(frame.identity->track.key, "iracing:track:261");
    EXPECT_EQ(frame.identity_echo, "iracing:car:151");
    EXPECT_TRUE(is_canonical_identity(*frame.identity, false));
    // Session number 1 picks the entry in the session info; both the kind and the name of the
    // record come from it.
    EXPECT_EQ(frame.session_kind.tag, SessionKindTag::race);
    ASSERT_TRUE(detail.session_record);
    EXPECT_EQ(detail.session_record->name, "RACE");
    // Session time and frame clock are both taken from the SessionTime channel.
    EXPECT_EQ(frame.session_time, 100.5);
    EXPECT_EQ(frame.frame_clock, 100.5);
    EXPECT_EQ(frame.session_unique_id, 77);
    EXPECT_EQ(frame.session_num, 1);
    EXPECT_EQ(frame.context_id, 3u);
    EXPECT_EQ(frame.tick, 42);
    EXPECT_EQ(frame.tick_rate, 60u);
    // Both stamps equal the single time handed to the decoder.
    EXPECT_EQ(frame.published_stamp_us, 9'000'000u);
    EXPECT_EQ(frame.read_stamp_us, 9'000'000u);
    // The tag says whether the signal could be read and the boolean carries its value. Both are
    // checked, since a false value alone could also mean an unreadable channel.
    EXPECT_EQ(frame.on_track_tag, SignalTag::valid);
    EXPECT_TRUE(frame.on_track);
    EXPECT_EQ(frame.pit_road_tag, SignalTag::valid);
    EXPECT_FALSE(frame.on_pit_road);
    EXPECT_FALSE(frame.replay_unknown);
    EXPECT_EQ(frame.scoring_slot, (ScoringSlot{1, 1, 1}));
    EXPECT_EQ(frame.roster, decoded.info->roster);
    // The equality above would also hold for two missing rosters, so its presence is checked as
    // well.
    ASSERT_TRUE(frame.roster);
    ASSERT_TRUE(frame.per_car);
    EXPECT_TRUE(frame.per_car->player_row_present);
    EXPECT_EQ(frame.per_car->cars.size(), 4u);  // cars 1 to 4 race
    ASSERT_TRUE(frame.scoring_block);
    // The scoring block keeps a place for every car number, unlike the filtered rows, which hold
    // only four.
    EXPECT_EQ(frame.scoring_block->lap_fractions.size(), 64u);
    // The key pairs the unique session id, 77, with the session number, 1.
    EXPECT_EQ(frame.scoring_block->session_key, (SessionKey{77, 1}));
    EXPECT_EQ(detail.session_clock.adapter, frame.adapter);

    // A frame without a session number: no record, and the only session's kind
    // only when there is exactly one.
    const DecodedRow unnumbered([](test::IbtRow&) {}, test::live_session_info_text(3), {"SessionNum"});
    FrameDetail unnumbered_detail;
    const LiveFrame bare = unnumbered.frame(unnumbered_detail);
    EXPECT_FALSE(bare.session_num);
    EXPECT_EQ(bare.session_kind.tag, SessionKindTag::unknown);
    // The text has a track length this time, so the block is missing for lack of a session number
    // and not for lack of distances.
    EXPECT_FALSE(bare.scoring_block);
}

}  // namespace
}  // namespace zv::live::iracing
