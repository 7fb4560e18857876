/*
 * Tests how scoring and telemetry bytes become rosters, session values, lap positions and whole
 * live frames. The first tests call single functions, many of them on small scoring blocks from
 * scoring_of(); ImpactCounter and LapPositionEstimator are driven through a series of calls, since
 * their results depend on earlier ones. The LmuDecoderTest fixture keeps a full section, which
 * write() fills and writer() patches, and one LmuDecoder that compares each decode with what came
 * before. The order of decode() calls within a test therefore matters, and the cases that must not
 * influence each other use a decoder of their own.
 */
#include "live/lmu/decode.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "live/lmu/roster.hpp"
#include "support/lmu_player/lmu_section.hpp"
#include "support/log_capture.hpp"

namespace zv::live::lmu {
namespace {

using test::LmuSectionWriter;

// A scoring information block and rows for `cars`: (vehicle id, class, place).
struct RowSpec {
    std::int32_t vehicle_id;
    // Lands in a text field of 32 bytes at +200 of the row.
    std::string vehicle_class;
    // 0 stands for a car without a place; its class position then comes out as a sentinel.
    std::uint8_t place;
    // Kept as a raw byte and not a bool, so that a case can write the value 2, which the decoder
    // must refuse.
    std::uint8_t player = 0;
};

// The two buffers are handed to the decoder separately, but they have to agree: the count inside
// info must fit the length of rows.
struct ScoringBytes {
    std::vector<std::byte> info = std::vector<std::byte>(kScoringInfoSize);
    std::vector<std::byte> rows;
};

// Builds a matching pair of buffers. Fields not set here stay zero, among them the completed laps
// at +100, on which the laps test relies.
ScoringBytes scoring_of(const std::vector<RowSpec>& cars) {
    ScoringBytes out;
    out.rows.resize(cars.size() * kScoringRowSize);
    // The same count that sits at 1632 + 104 = 1736 in the whole section.
    LmuSectionWriter(out.info).put<std::int32_t>(104, static_cast<std::int32_t>(cars.size()));
    LmuSectionWriter rows(out.rows);
    for (std::size_t i = 0; i < cars.size(); ++i) {
        const std::size_t at = i * kScoringRowSize;
        rows.put<std::int32_t>(at, cars[i].vehicle_id);
        rows.put_text(at + 200, 32, cars[i].vehicle_class);
        rows.put<std::uint8_t>(at + 199, cars[i].place);
        rows.put<std::uint8_t>(at + 196, cars[i].player);
        // Shows up again as best_lap_time 95.5 in the roster.
        rows.put<double>(at + 144, 95.5);
    }
    return out;
}

// Digits count only directly behind the first hash. Five digits give no number instead of a
// shortened one, and leading zeros survive because the result is text.
TEST(LmuRoster, CarNumberIsOneToFourDigitsAfterTheFirstHash) {
    const std::vector<std::pair<std::string_view, std::optional<std::string>>> cases = {
        {"Meridian #93 Evo", "93"}, {"Car #0042", "0042"}, {"Car #12345", std::nullopt},
        {"Car 93", std::nullopt},   {"Car #A7", std::nullopt}, {"Car #", std::nullopt},
        {"#5 and #6", "5"},
    };
    for (const auto& [name, number] : cases) EXPECT_EQ(car_number_of(name), number) << name;
}

// Keys compare class names without regard to case or blanks, so the spellings of one class share a
// key and a colour. The palette check takes its index from class_key() itself and so pins the
// rule, not a particular key value.
TEST(LmuRoster, ClassKeysFoldCaseAndBlanksAndKnownClassesHaveTheirColours) {
    EXPECT_EQ(class_key("GT3"), class_key("gt3"));
    EXPECT_EQ(class_key("GT3 Pro"), class_key("GT3Pro"));
    EXPECT_NE(class_key("GT3"), class_key("LMP2"));
    EXPECT_EQ(class_colour("LMGT3"), 0x2EB86Cu);
    EXPECT_EQ(class_colour("lmgt3"), 0x2EB86Cu);
    EXPECT_EQ(class_colour("LMP2 (ELMS)"), 0x3A86E8u);
    EXPECT_EQ(class_colour("Hypercar"), 0xE04048u);
    // Not a known class once normalised: a palette colour chosen by the key.
    constexpr std::array<std::uint32_t, 8> kPalette = {0xF0A030, 0x30C0C8, 0xE070B0, 0xB0C830,
                                                       0xE8D038, 0x7090A8, 0xD08858, 0x58B090};
    // The mask keeps the low three bits, an index from 0 to 7, which fits the eight colours.
    EXPECT_EQ(class_colour("GT3 Pro"), kPalette[class_key("GT3 Pro") & 7]);
}

// Class A holds places 1, 3 and 4 and one car without a place; B holds place 2. Car 3 has one A
// car ahead of it and is second in class, although third overall. The car with place 0 is not
// counted ahead of it and gets no position itself.
TEST(LmuRoster, ClassPositionsCountCarsAheadInTheSameClass) {
    const ScoringBytes bytes = scoring_of({{1, "A", 1}, {2, "B", 2}, {3, "A", 3}, {4, "A", 0}, {130, "A", 4}});
    const auto roster = build_lmu_roster(bytes.info, bytes.rows);
    ASSERT_TRUE(roster.has_value());
    EXPECT_EQ(roster->per_car[1].class_position, ChannelCheck::derived_u32(1));
    EXPECT_EQ(roster->per_car[2].class_position, ChannelCheck::derived_u32(1));
    EXPECT_EQ(roster->per_car[3].class_position, ChannelCheck::derived_u32(2));
    EXPECT_EQ(roster->per_car[4].class_position.issue(), ChannelIssue::sentinel);
    EXPECT_EQ(roster->per_car[1].best_lap_time, ChannelCheck::valid_f32(95.5F));
    // per_car is indexed by vehicle id, not by row, so slot 0 exists but stays empty when no car
    // has id 0.
    EXPECT_FALSE(roster->per_car[0].present);
    // Vehicle id 130 has no slot and no roster entry, but the scoring still counts it.
    ASSERT_EQ(roster->entries.size(), 4u);
    // The plain scoring decode keeps the car that has no slot, so its five entries and the
    // roster's four must not be matched by index or count.
    const auto scoring = decode_lmu_scoring(bytes.info, bytes.rows);
    ASSERT_TRUE(scoring.has_value());
    EXPECT_EQ(scoring->entries.size(), 5u);
    EXPECT_EQ(scoring->entries[4].vehicle_id, 130);
}

// Each refused table breaks one rule: at most one player, unique vehicle ids that are not
// negative, and a player flag of 0 or 1.
TEST(LmuRoster, MalformedScoringIsRefused) {
    struct Case {
        std::vector<RowSpec> cars;
        std::string_view reason;
    };
    const std::vector<Case> cases = {
        {{{1, "A", 1, 1}, {2, "A", 2, 1}}, "ambiguous_player"},
        {{{1, "A", 1}, {1, "A", 2}}, "ambiguous_vehicle_id"},
        {{{-1, "A", 1}}, "ambiguous_vehicle_id"},
        {{{1, "A", 1, 2}}, "invalid_bool"},
    };
    for (const Case& c : cases) {
        const ScoringBytes bytes = scoring_of(c.cars);
        const auto decoded = decode_lmu_scoring(bytes.info, bytes.rows);
        ASSERT_FALSE(decoded.has_value()) << c.reason;
        EXPECT_EQ(decoded.error().reason, c.reason);
    }
    ScoringBytes short_rows = scoring_of({{1, "A", 1}});
    // The count still says one car, but its row is now a byte short. Count and length disagree,
    // and the roster is refused instead of built from part of a row.
    short_rows.rows.pop_back();
    EXPECT_EQ(build_lmu_roster(short_rows.info, short_rows.rows).error(),
              LiveReadError::malformed("count_out_of_range", "scoring_vehicles"));
    // The error names the information block, whose size is wrong, although no rows are given
    // either.
    const std::vector<std::byte> small_info(kScoringInfoSize - 1);
    EXPECT_EQ(decode_lmu_scoring(small_info, {}).error(), LiveReadError::malformed("wrong_row_size", "scoring_info"));
}

// Laps remaining are reckoned from the leader, so two cars in first place leave the value
// unpublished. The scoring decode itself accepts the repeated place.
TEST(LmuSessionValues, LapsRemainingNeedsExactlyOneLeader) {
    const ScoringBytes one = scoring_of({{1, "A", 1}, {2, "A", 2}});
    const ScoringBytes two = scoring_of({{1, "A", 1}, {2, "A", 1}});
    const LmuScoringMeta one_leader = *decode_lmu_scoring(one.info, one.rows);
    const LmuScoringMeta two_leaders = *decode_lmu_scoring(two.info, two.rows);

    // The leader has completed no laps in these rows, so 20 - 0 = 20 remain.
    EXPECT_EQ(lmu_laps(20, one_leader).remaining, ChannelCheck::valid_i32(20));
    EXPECT_EQ(lmu_laps(20, two_leaders).remaining.issue(), ChannelIssue::not_published);
    // A million laps counts as unlimited. No leader is needed then: remaining is a derived 0 even
    // with two cars in first place, so a 0 here does not mean that the race is over.
    const LmuLaps unlimited = lmu_laps(1'000'000, two_leaders);
    EXPECT_EQ(unlimited.max_laps.state(), ChannelState::derived);
    EXPECT_EQ(unlimited.max_laps.i32(), 1'000'000);
    EXPECT_EQ(unlimited.remaining, ChannelCheck::derived_u32(0));
    // A limit of 0 is a sentinel for no value, while a negative one is out of range.
    EXPECT_EQ(lmu_laps(0, one_leader).max_laps.issue(), ChannelIssue::sentinel);
    EXPECT_EQ(lmu_laps(-3, one_leader).remaining.issue(), ChannelIssue::out_of_range);
}

// The flags are put together from the phase, the yellow sectors and the player's scoring row. The
// row is patched step by step and keeps its bytes between the checks.
TEST(LmuSessionValues, FlagsOfThePhaseAndThePlayersRow) {
    std::vector<std::byte> row(kScoringRowSize);
    LmuSectionWriter w(row);
    w.put<std::uint8_t>(102, 2);  // second sector
    const std::array<std::uint8_t, 3> yellow_in_second = {0, 1, 0};
    // 12 is 0x8 | 0x4. The 0x8 depends on the player's row, as the next check without a row yields
    // just 0x4.
    EXPECT_EQ(lmu_session_flags(5, yellow_in_second, row), ChannelCheck::derived_u32(12));
    EXPECT_EQ(lmu_session_flags(5, yellow_in_second, {}), ChannelCheck::derived_u32(0x4)) << "no player's row";
    w.put<std::int16_t>(194, 2);
    EXPECT_EQ(lmu_session_flags(5, yellow_in_second, row), ChannelCheck::derived_u32(12 | 0x10000));
    // Taken back so that 0x10000 does not carry over into the next result.
    w.put<std::int16_t>(194, 0);
    w.put<std::uint8_t>(504, 6);
    w.put<std::uint8_t>(103, 1);
    // The yellow sector has not changed, yet in phase 6 neither 0x4 nor 0x8 is set.
    EXPECT_EQ(lmu_session_flags(6, yellow_in_second, row), ChannelCheck::derived_u32(0x4000 | 0x20 | 0x1));
    // A phase beyond the known range gives an issue and no flags at all, whatever the row says.
    EXPECT_EQ(lmu_session_flags(10, yellow_in_second, row).issue(), ChannelIssue::out_of_range);
}

// The codes fall into groups, and one past the last group is not an error: it becomes other and
// keeps its number as text.
TEST(LmuSessionValues, SessionKindsByCode) {
    EXPECT_EQ(lmu_session_kind(0).tag, SessionKindTag::offline_testing);
    EXPECT_EQ(lmu_session_kind(4).tag, SessionKindTag::practice);
    EXPECT_EQ(lmu_session_kind(5).tag, SessionKindTag::qualifying);
    EXPECT_EQ(lmu_session_kind(9).tag, SessionKindTag::warmup);
    EXPECT_EQ(lmu_session_kind(13).tag, SessionKindTag::race);
    EXPECT_EQ(lmu_session_kind(14), (SessionKind{SessionKindTag::other, "14"}));
}

// The arguments are the impact's stamp, its strength and the session clock. A stamp counts once it
// differs from the remembered one, is not too far ahead of the clock and has a strength of at
// least 200.
TEST(LmuImpacts, CountsHardImpactsWithinTheSession) {
    test::LogCapture log("info");
    ImpactCounter counter;
    // 500 would be strong enough, but the first stamp may belong to an impact from before the
    // counter started, so the count stays 0.
    EXPECT_EQ(counter.observe(1.0, 500.0, 10.0), ChannelCheck::derived_u32(0)) << "the first stamp is remembered";
    // A new stamp just below the limit is logged but not counted.
    EXPECT_EQ(counter.observe(10.5, 199.9, 10.6), ChannelCheck::derived_u32(0));
    EXPECT_TRUE(log.contains("[live] LMU impact stamp_s=10.5"));
    EXPECT_TRUE(log.contains("counted=false"));
    // The limit is inclusive: exactly 200.0 raises the count to 1.
    EXPECT_EQ(counter.observe(11.0, 200.0, 11.0), ChannelCheck::derived_u32(1));
    // A stamp well ahead of the session clock is only remembered.
    EXPECT_EQ(counter.observe(13.5, 900.0, 12.0), ChannelCheck::derived_u32(1));
    // The two lines are those of stamps 10.5 and 11.0; the first stamp and the one ahead of the
    // clock wrote none.
    EXPECT_EQ(log.count("[live] LMU impact "), 2u);
    // A stamp lower than the remembered one becomes the new base. The count is neither raised nor
    // cleared.
    EXPECT_EQ(counter.observe(2.0, 900.0, 12.0), ChannelCheck::derived_u32(1));
    EXPECT_TRUE(log.contains("stamp went back: rebased"));
    // Without a finite stamp there is no count to report, not even the last one.
    EXPECT_EQ(counter.observe(NAN, 900.0, 12.0).issue(), ChannelIssue::non_finite);
}

// 999.5 / 1000 = 0.9995 is capped to 0.999, so a car just before the line does not reach 1. A
// distance 3 m beyond the lap is refused, not capped, and a track length of zero gives nothing
// usable.
TEST(LmuLapPosition, ScoringFractionIsCappedAndChecked) {
    EXPECT_EQ(lmu_scoring_fraction(999.5, ChannelCheck::valid_f32(1000.0F), 1000.0),
              ChannelCheck::derived_f32(0.999F));
    EXPECT_EQ(lmu_scoring_fraction(1003.0, ChannelCheck::valid_f32(1000.0F), 1000.0).issue(), ChannelIssue::out_of_range);
    EXPECT_FALSE(lmu_scoring_fraction(10.0, ChannelCheck::valid_f32(0.0F), 0.0).is_usable());
}

TEST(LmuLapPosition, ExtrapolatesBetweenScoringUpdatesAndHoldsAcrossTheLine) {
    LapPositionEstimator estimator;
    // Holds speed at 50 m/s and the track at 1000 m, so a step varies in clock, lap, scoring
    // fraction, scoring stamp and freshness. The estimator is captured by reference because its
    // memory of the last step is what is being tested.
    const auto step = [&](double clock, std::int32_t lap, float fraction, double stamp, bool fresh) {
        return estimator
            .step(LapPositionInput{clock, lap, std::nullopt, 50.0, 1000.0, ChannelCheck::derived_f32(fraction), stamp,
                                   fresh})
            .f32();
    };
    // With nothing to extrapolate from, the first step gives back the scoring fraction itself.
    EXPECT_NEAR(step(10.0, 3, 0.5F, 10.0, true), 0.5, 1e-6);
    // No new scoring: 0.1 s at 50 m/s on 1 km moves it on by 0.005.
    EXPECT_NEAR(step(10.1, 3, 0.5F, 10.0, false), 0.505, 1e-6);
    // Scoring wrapped before the lap number changed: the previous output holds.
    EXPECT_NEAR(step(10.2, 3, 0.01F, 10.2, true), 0.505, 1e-6);
    // Then the lap number moves on and the fraction starts again from the line.
    EXPECT_LT(step(10.3, 4, 0.01F, 10.2, true), 0.1);
}

// A whole section as the game writes it, decoded.
class LmuDecoderTest : public ::testing::Test {
protected:
    // All members are built before the body runs, so write() can already use script_. Each test
    // starts with a valid section at 100 s.
    LmuDecoderTest() : section_(kLmuLayoutSize) { write(100.0); }

    // Writes the scripted state for session_s again, which also undoes patches made through
    // writer() to the fields it writes; the table of unusable values depends on that.
    void write(double session_s) { test::write_lmu_session(section_, script_, session_s, 1234); }
    // Counted from the start of the whole section, so field offsets such as +12 or +352 can be
    // added directly.
    std::size_t player_row() const { return telemetry_row_offset(script_.player); }
    LmuSectionWriter writer() { return LmuSectionWriter(section_); }

    // Expects success. A refusal is recorded as a failure and an empty result is returned, so a
    // test should check the status before it follows the frame pointer. Where a refusal is wanted,
    // decoder_ has to be called directly.
    LmuDecoded decode(std::uint64_t stamp = 1) {
        auto decoded = decoder_.decode(section_, stamp);
        EXPECT_TRUE(decoded.has_value()) << (decoded ? "" : decoded.error().reason);
        return decoded ? std::move(*decoded) : LmuDecoded{};
    }

    // A change here reaches the decoder at the next write(), not before.
    test::LmuScript script_ = test::default_lmu_script();
    std::vector<std::byte> section_;
    // Remembers earlier bytes, roster and identity, so a repeated decode() can give no_change or
    // share data with the one before.
    LmuDecoder decoder_;
};

// Follows one section through to a frame, from channels computed out of several fields, such as
// speed, to the names and numbers of the roster.
TEST_F(LmuDecoderTest, DecodesThePlayersFrameAndItsRoster) {
    const LmuDecoded decoded = decode();
    ASSERT_EQ(decoded.status, LmuDecodeStatus::frame);
    const LiveFrame& frame = *decoded.frame;
    EXPECT_EQ(frame.speed, ChannelCheck::derived_f32(55.0F));
    EXPECT_EQ(frame.gear, ChannelCheck::valid_i32(4));
    EXPECT_EQ(frame.session_time, 100.0);
    EXPECT_EQ(frame.car_name, "Corvid Proto #93");
    EXPECT_EQ(frame.session_kind.tag, SessionKindTag::race);
    EXPECT_EQ(frame.session_num, 10);
    EXPECT_TRUE(frame.lap_fraction.is_usable());
    ASSERT_TRUE(frame.roster);
    ASSERT_EQ(frame.roster->entries.size(), 3u);
    EXPECT_EQ(frame.roster->entries[0].car_number, "7");
    // The zeros in front are part of the number and must reach the frame.
    EXPECT_EQ(frame.roster->entries[2].car_number, "0042");
    EXPECT_EQ(frame.class_position, ChannelCheck::derived_u32(1)) << "the only Hyper";
    // Derived and not valid is the state that lmu_laps() gives to an unlimited distance.
    EXPECT_EQ(decoded.detail->session->max_laps.state(), ChannelState::derived);
    // Masked, so the test pins this one flag and leaves the others open.
    EXPECT_EQ(decoded.detail->session_flags.u32() & 0x4u, 0x4u);
    EXPECT_EQ(frame.metadata_revision, 1u);
    EXPECT_EQ(frame.impact_count, 0u);
    EXPECT_EQ(frame.incident_count, std::nullopt) << "the game counts no incidents";
}

// Compares pointers, not contents: what has not changed is to be the same object in the later
// frame, so that a consumer can detect a change by comparing references.
TEST_F(LmuDecoderTest, UnchangedBytesPublishNothingAndUnchangedScoringIsShared) {
    const LmuDecoded first = decode();
    // Same bytes and same stamp as before, so there is no new frame.
    EXPECT_EQ(decode().status, LmuDecodeStatus::no_change);
    // Telemetry moves within the same scoring step.
    write(100.05);
    const LmuDecoded second = decode(2);
    ASSERT_EQ(second.status, LmuDecodeStatus::frame);
    EXPECT_EQ(second.frame->roster, first.frame->roster);
    EXPECT_EQ(second.detail->scoring, first.detail->scoring);
    // The scoring stamp stays at the decode that brought the scoring in, while the published stamp
    // moves on to 2.
    EXPECT_EQ(second.frame->scoring_stamp_us, 1u);
    EXPECT_EQ(second.frame->published_stamp_us, 2u);
    EXPECT_EQ(second.frame->metadata_revision, 1u);
    // The next scoring step with the same standings keeps the roster by reference.
    write(100.25);
    const LmuDecoded third = decode(3);
    // The scoring object is new because its clock has moved; the roster is compared by content and
    // kept, as no standing changed.
    EXPECT_NE(third.detail->scoring, first.detail->scoring);
    EXPECT_EQ(third.frame->roster, first.frame->roster);
}

// Speed is the length of the velocity vector and therefore positive even for -0.04. Gears are
// accepted from -1 to 12, and speed 150.5 and gear 13 are marked out of range but still carry the
// value that was read.
TEST_F(LmuDecoderTest, TelemetryValuesAreChecked) {
    struct Case {
        std::array<double, 3> velocity;
        std::int32_t gear;
        ChannelCheck speed;
        ChannelCheck gear_check;
    };
    const std::vector<Case> cases = {
        {{0.03, 0, 0}, -1, ChannelCheck::derived_f32(0.03F), ChannelCheck::valid_i32(-1)},
        {{-0.04, 0, 0}, 12, ChannelCheck::derived_f32(0.04F), ChannelCheck::valid_i32(12)},
        {{150.5, 0, 0}, 13, ChannelCheck::invalid_f32(ChannelIssue::out_of_range, 150.5F),
         ChannelCheck::invalid(ChannelIssue::out_of_range, 13)},
    };
    std::uint64_t stamp = 1;
    for (const Case& c : cases) {
        // The three velocity parts are doubles at +184, +192 and +200 of the telemetry row.
        for (std::size_t i = 0; i < 3; ++i) writer().put<double>(player_row() + 184 + 8 * i, c.velocity[i]);
        writer().put<std::int32_t>(player_row() + 352, c.gear);
        const LmuDecoded decoded = decode(stamp++);
        // A bad channel spoils itself alone: the frame still comes, even for the third case.
        ASSERT_EQ(decoded.status, LmuDecodeStatus::frame);
        EXPECT_EQ(decoded.frame->speed, c.speed) << c.velocity[0];
        EXPECT_EQ(decoded.frame->gear, c.gear_check) << c.gear;
    }
}

// Runs through the states in order on one section. A value of 9 in an event slot resets, 13
// announces closing, and a missing player resets as well.
TEST_F(LmuDecoderTest, EventSlotsAndAMissingPlayerEndOrResetTheSession) {
    writer().put<std::int32_t>(4 * 2, 9);
    EXPECT_EQ(decode().status, LmuDecodeStatus::reset);
    writer().put<std::int32_t>(4 * 2, 13);
    EXPECT_EQ(decode().status, LmuDecodeStatus::closing);
    // The slot has to be cleared first, or its closing event would still be there and the missing
    // player could not be seen as the cause.
    writer().put<std::int32_t>(4 * 2, 0);
    writer().put<std::uint8_t>(kHasPlayerOffset, 0);
    EXPECT_EQ(decode().status, LmuDecodeStatus::reset);
    writer().put<std::uint8_t>(kHasPlayerOffset, 1);
    // The id is changed in both rows, so they still name the same car and the refusal is due to
    // the negative id alone.
    writer().put<std::int32_t>(player_row(), -2);
    writer().put<std::int32_t>(scoring_row_offset(script_.player), -2);
    const auto refused = decoder_.decode(section_, 1);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), LiveReadError::malformed("invalid_player", "vehicle_id"));
}

// The session time stays at 100 s and just the code changes, which is enough for a new identity:
// the revision goes from 1 to 2 and the metadata takes the stamp of this decode.
TEST_F(LmuDecoderTest, ANewSessionCodeRebuildsTheIdentity) {
    EXPECT_EQ(decode().frame->metadata_revision, 1u);
    script_.session_code = 5;
    write(100.0);
    const LmuDecoded qualifying = decode(2);
    EXPECT_EQ(qualifying.frame->metadata_revision, 2u);
    EXPECT_EQ(qualifying.frame->session_kind.tag, SessionKindTag::qualifying);
    EXPECT_EQ(qualifying.frame->metadata_stamp_us, 2u);
}

}  // namespace
}  // namespace zv::live::lmu

namespace zv::live::lmu {
namespace {

TEST_F(LmuDecoderTest, NativeReadingsComeFromTheTelemetryAndThePlayersScoringRow) {
    const LmuDecoded first = decode();
    ASSERT_TRUE(first.frame && first.frame->native_timing);
    const NativeTimingBlock& b = *first.frame->native_timing;
    // The player (vehicle 11, 55 m/s from the line) is 500 m into its sixth lap.
    const double clock = first.detail->scoring->scoring_clock_s;
    // Scoring is written in steps and may be older than the telemetry, so the expected report is
    // computed for the scoring's own clock and not for 100 s.
    const test::LmuCarState state = test::lmu_car_states(script_, clock)[script_.player];
    EXPECT_EQ(b.session_time, native_reading(kNativeRead, 100.0));
    EXPECT_EQ(b.native_lap, native_reading(kNativeRead, 5));
    EXPECT_EQ(b.lap_start.status, kNativeRead);
    EXPECT_NEAR(b.lap_start.value, 100.0 - 500.0 / 55.0, 1e-9);
    EXPECT_EQ(b.closure_time, native_reading(kNativeRead, clock));
    EXPECT_EQ(b.reported_lap_index, native_reading(kNativeRead, state.laps));
    EXPECT_EQ(b.reported_start, native_reading(kNativeRead, state.lap_start_s));
    // The lap time is held as a float, unlike the other times, so the expected value has to be
    // narrowed in the same way to compare equal.
    EXPECT_EQ(b.native_lap_time, native_reading(kNativeRead, static_cast<float>(1000.0 / 55.0)));
    EXPECT_EQ(b.count_lap, native_reading<std::uint8_t>(kNativeRead, 2));
    // These readings have no source in the section and must say so, yet they do not make the block
    // incomplete.
    EXPECT_FALSE(b.invalidated.available() || b.track_limits.available() || b.time_withheld.available() ||
                 b.exempt.available() || b.coverage_a.available() || b.coverage_b.available() ||
                 b.coverage_c.available());
    EXPECT_TRUE(b.readings_complete);
    // True because this decode brought a new scoring report; the second decode below reuses the
    // same report and must say false.
    EXPECT_TRUE(b.closure_evidence);
    EXPECT_TRUE(b.watched_car_present);
    EXPECT_EQ(b.watched_car, 11);
    EXPECT_FALSE(b.driver_key);
    EXPECT_EQ(first.frame->track_length_m, 1000.0);
    EXPECT_FALSE(first.frame->sector_split_points);

    // Telemetry moving within one scoring step brings no fresh report.
    write(100.05);
    const LmuDecoded second = decode(2);
    ASSERT_EQ(second.status, LmuDecodeStatus::frame);
    EXPECT_FALSE(second.frame->native_timing->closure_evidence);
}

// A single bad value makes its own reading unavailable, while the frame and its timing block are
// still delivered.
TEST_F(LmuDecoderTest, UnusableNativeValuesAreNotAvailable) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::size_t scoring_row = scoring_row_offset(script_.player);
    struct Case {
        const char* name;
        std::function<void(LmuSectionWriter&)> edit;
        std::function<bool(const NativeTimingBlock&)> unavailable;
        // Set for the cases in which just the last lap's time is lacking.
        bool still_complete = false;
    };
    // The edits cover NaN, negative values, sentinels and a code out of range. The time of the
    // last lap stands apart: a driver in the first lap has none, so its absence leaves the report
    // whole.
    const std::vector<Case> cases = {
        {"session time NaN", [&](LmuSectionWriter& w) { w.put<double>(player_row() + 12, nan); },
         [](const NativeTimingBlock& b) { return !b.session_time.available(); }},
        {"lap start NaN", [&](LmuSectionWriter& w) { w.put<double>(player_row() + 24, nan); },
         [](const NativeTimingBlock& b) { return !b.lap_start.available(); }},
        {"lap start negative", [&](LmuSectionWriter& w) { w.put<double>(player_row() + 24, -3.0); },
         [](const NativeTimingBlock& b) { return !b.lap_start.available(); }},
        {"lap sentinel", [&](LmuSectionWriter& w) { w.put<std::int32_t>(player_row() + 20, -1); },
         [](const NativeTimingBlock& b) { return !b.native_lap.available(); }},
        {"scoring clock NaN", [&](LmuSectionWriter& w) { w.put<double>(kScoringInfoOffset + 68, nan); },
         [](const NativeTimingBlock& b) { return !b.closure_time.available(); }},
        {"laps completed sentinel", [&](LmuSectionWriter& w) { w.put<std::int16_t>(scoring_row + 100, -1); },
         [](const NativeTimingBlock& b) { return !b.reported_lap_index.available(); }},
        {"last lap time NaN", [&](LmuSectionWriter& w) { w.put<double>(scoring_row + 168, nan); },
         [](const NativeTimingBlock& b) { return !b.native_lap_time.available(); }, true},
        {"no last lap", [&](LmuSectionWriter& w) { w.put<double>(scoring_row + 168, -1.0); },
         [](const NativeTimingBlock& b) { return !b.native_lap_time.available(); }, true},
        {"reported start NaN", [&](LmuSectionWriter& w) { w.put<double>(scoring_row + 256, nan); },
         [](const NativeTimingBlock& b) { return !b.reported_start.available(); }},
        {"count-lap code out of range", [&](LmuSectionWriter& w) { w.put<std::uint8_t>(scoring_row + 506, 3); },
         [](const NativeTimingBlock& b) { return !b.count_lap.available(); }},
        {"no scoring row of the player", [&](LmuSectionWriter& w) { w.put<std::uint8_t>(scoring_row + 196, 0); },
         [](const NativeTimingBlock& b) {
             // Without a row marked as the player's, the four readings from that row go together.
             // The scoring clock comes from the information block and has to remain.
             return !b.reported_lap_index.available() && !b.reported_start.available() &&
                    !b.native_lap_time.available() && !b.count_lap.available() && b.closure_time.available();
         }},
    };
    for (const Case& c : cases) {
        // Restores good bytes first, so that the edit of the previous case is gone.
        write(100.0);
        LmuSectionWriter w = writer();
        c.edit(w);
        // A new decoder has no earlier lap, scoring or bytes to compare with, so the outcome rests
        // on this case's section alone.
        LmuDecoder decoder;
        const auto decoded = decoder.decode(section_, 1);
        ASSERT_TRUE(decoded.has_value()) << c.name;
        ASSERT_TRUE(decoded->frame && decoded->frame->native_timing) << c.name;
        const NativeTimingBlock& b = *decoded->frame->native_timing;
        EXPECT_TRUE(c.unavailable(b)) << c.name;
        // A lap report without a time (none yet, or unreadable) is still a whole report.
        EXPECT_EQ(b.readings_complete, c.still_complete) << c.name;
    }
    // A count-lap code of 1 is a reading like any other.
    write(100.0);
    // Code 3 was refused above and the script writes 2; with 1 the test shows that a different
    // valid code is passed on unchanged.
    writer().put<std::uint8_t>(scoring_row + 506, 1);
    LmuDecoder decoder;
    EXPECT_EQ(decoder.decode(section_, 1)->frame->native_timing->count_lap, native_reading<std::uint8_t>(kNativeRead, 1));
}

}  // namespace
}  // namespace zv::live::lmu
