/*
 * Checks how combos of simulator, car, track and layout are compared and built from identity keys,
 * and how the points of a lap become an ideal trace. Most tests are tables whose rows name the
 * input and the expected answer, and no state is shared between tests. Key pairs are first turned
 * into a combo and then matched with a stored one under the same rules as two combos. The trace
 * tests start from an evenly sampled lap and alter its points, sectors or lap time to find where
 * it is refused.
 */
#include "programmes/program_combo.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace zv::programmes {
namespace {

using core::Json;

// The parameters are Json and not strings, so a case can pass null for no layout or a number where
// text is expected.
Json combo(Json sim, Json car, Json track, Json layout) {
    return Json{{"sim", std::move(sim)}, {"carId", std::move(car)}, {"trackId", std::move(track)},
                {"layoutId", std::move(layout)}};
}

TEST(ProgramCombo, JsonTextField) {
    const Json object{{"a", "text"}, {"b", 3}};
    EXPECT_EQ(json_text_field(object, "a"), "text");
    EXPECT_FALSE(json_text_field(object, "b"));
    EXPECT_FALSE(json_text_field(object, "c"));
    // An array that contains the text "a" still has no field "a": a value that is not an object
    // yields nothing.
    EXPECT_FALSE(json_text_field(Json::array({"a"}), "a"));
}

TEST(ProgramCombo, SameCarAndTrack) {
    // Erased and not set to null, because the two differ: two null layouts match, while two combos
    // without the key do not.
    Json no_layouts = combo("iracing", "77", "12", nullptr);
    no_layouts.erase("layoutId");
    Json no_track = combo("lmu", "Oreca/07/23", "Imola", "IMOLAWEC");
    no_track.erase("trackId");
    struct Case {
        const char* name;
        Json a, b;
        bool same;
    };
    // For lmu, "Oreca/07/23" and "Oreca/07/48" are one car although the last part differs, whereas
    // iracing ids with slashes are compared whole. IMOLAELMS and IMOLAWEC count as one layout only
    // for lmu on the Imola track. A carId that is a number does not match even itself.
    const Case cases[] = {
        {"iRacing, null layouts", combo("iracing", "77", "12", nullptr), combo("iracing", "77", "12", nullptr), true},
        {"layout keys missing", no_layouts, no_layouts, false},
        {"layout missing in one", no_layouts, combo("iracing", "77", "12", nullptr), false},
        {"null against text", combo("iracing", "77", "12", nullptr), combo("iracing", "77", "12", "x"), false},
        {"other car", combo("iracing", "77", "12", nullptr), combo("iracing", "78", "12", nullptr), false},
        {"other track", combo("iracing", "77", "12", nullptr), combo("iracing", "77", "13", nullptr), false},
        {"other simulator", combo("iracing", "77", "12", nullptr), combo("lmu", "77", "12", nullptr), false},
        {"lmu entries of one car", combo("lmu", "Oreca/07/23", "Spa", "GP"), combo("lmu", "Oreca/07/48", "Spa", "GP"),
         true},
        {"lmu other car", combo("lmu", "Oreca/07/23", "Spa", "GP"), combo("lmu", "Ligier/07/23", "Spa", "GP"), false},
        {"iracing slashes", combo("iracing", "a/b/c", "Spa", "GP"), combo("iracing", "a/x/y", "Spa", "GP"), false},
        {"lmu other layout", combo("lmu", "Oreca/07/23", "Spa", "GP"), combo("lmu", "Oreca/07/23", "Spa", "Endu"),
         false},
        {"imola layout names", combo("lmu", "c/d/e", "ImolaWEC_2024", "IMOLAELMS"),
         combo("lmu", "c/d/e", "ImolaWEC_2024", "IMOLAWEC"), true},
        {"imola names elsewhere", combo("lmu", "c/d/e", "Spa", "IMOLAELMS"), combo("lmu", "c/d/e", "Spa", "IMOLAWEC"),
         false},
        {"imola names on iracing", combo("iracing", "7", "ImolaWEC_2024", "IMOLAELMS"),
         combo("iracing", "7", "ImolaWEC_2024", "IMOLAWEC"), false},
        {"no track", no_track, no_track, false},
        {"car not text", combo("iracing", 77, "12", nullptr), combo("iracing", 77, "12", nullptr), false},
        {"not objects", Json::array(), Json::array(), false},
    };
    for (const Case& c : cases) EXPECT_EQ(same_car_and_track(c.a, c.b), c.same) << c.name;
}

// A lap of `lap_ms` sampled every `step` of a lap, from fraction 0 to 1.
std::vector<IdealTracePoint> even_lap(double step, double lap_ms) {
    std::vector<IdealTracePoint> points;
    // Rounded because 1.0 / step may fall just under a whole number, and cutting it off would lose
    // a step. A step of 0.005 gives a count of 200 and so 201 points.
    const auto count = static_cast<std::size_t>(std::llround(1.0 / step));
    for (std::size_t i = 0; i <= count; ++i) {
        // Dividing the index instead of adding up steps keeps rounding errors from piling up, and
        // the last fraction is exactly 1.
        const double fraction = static_cast<double>(i) / static_cast<double>(count);
        points.emplace_back(fraction, fraction * lap_ms);
    }
    return points;
}

// The combo of a key pair, keys in byte order.
Json key_combo(Json sim, Json car, Json track, Json layout) {
    return Json{{"carId", std::move(car)}, {"layoutId", std::move(layout)}, {"sim", std::move(sim)},
                {"trackId", std::move(track)}};
}

TEST(ProgramCombo, IdentityComboValueOfCanonicalKeys) {
    // The longest id accepted: the row with 256 characters yields a combo, the one with a
    // character more yields none.
    const std::string id256(256, 'a');
    struct Case {
        std::string car, track;
        std::optional<Json> value;
    };
    // A colon inside the id is fine for lmu and refused for iracing. An lmu track needs a layout
    // and a name before it, both keys must name the same simulator, and a space, a "#" or a byte
    // outside ASCII in the car id gives no combo.
    const Case cases[] = {
        {"iracing:car:123", "iracing:track:45", key_combo("iracing", "123", "45", nullptr)},
        {"lmu:car:A/B/C", "lmu:track:T1#layout=L1", key_combo("lmu", "A/B/C", "T1", "L1")},
        {"lmu:car:a:b", "lmu:track:t:1#layout=l:2", key_combo("lmu", "a:b", "t:1", "l:2")},
        {"iracing:car:" + id256, "iracing:track:1", key_combo("iracing", id256, "1", nullptr)},
        {"iracing:car:1:2", "iracing:track:45", std::nullopt},
        {"iracing:car:" + id256 + "a", "iracing:track:1", std::nullopt},
        {"iracing:car:", "iracing:track:45", std::nullopt},
        {"iracing:car:12", "lmu:track:T#layout=L", std::nullopt},
        {"lmu:car:A", "lmu:track:#layout=L", std::nullopt},
        {"lmu:car:A", "lmu:track:T", std::nullopt},
        {"lmu:car:A B", "lmu:track:T#layout=L", std::nullopt},
        {"lmu:car:A\xc3\xa9", "lmu:track:T#layout=L", std::nullopt},
        {"lmu:car:A#", "lmu:track:T#layout=L", std::nullopt},
        {"car:1", "iracing:track:1", std::nullopt},
        {"rf2:car:12", "rf2:track:T#layout=L", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.car + " " + c.track);
        EXPECT_EQ(identity_combo_value(c.car, c.track), c.value);
    }
    // The object orders its keys by their bytes.
    EXPECT_EQ(core::write_json(*identity_combo_value("iracing:car:123", "iracing:track:45")),
              R"({"carId":"123","layoutId":null,"sim":"iracing","trackId":"45"})");
}

TEST(ProgramCombo, IdentityMatchesCombo) {
    using Keys = std::optional<std::pair<std::string, std::string>>;
    // The key says IMOLAELMS and the stored combo IMOLAWEC, so the match below shows that the two
    // Imola layouts are treated as one here too.
    const Keys imola = std::pair<std::string, std::string>("lmu:car:Oreca", "lmu:track:ImolaWEC_2024#layout=IMOLAELMS");
    const Json stored = combo("lmu", "Oreca", "ImolaWEC_2024", "IMOLAWEC");
    EXPECT_TRUE(identity_matches_combo(imola, &stored));
    EXPECT_FALSE(identity_matches_combo(std::nullopt, &stored));
    EXPECT_FALSE(identity_matches_combo(imola, nullptr));
    const Json other = combo("lmu", "Porsche", "ImolaWEC_2024", "IMOLAWEC");
    EXPECT_FALSE(identity_matches_combo(imola, &other));
    // Without "#layout=" the lmu track key yields no combo, so there is nothing that could match.
    const Keys broken = std::pair<std::string, std::string>("lmu:car:Oreca", "lmu:track:ImolaWEC_2024");
    EXPECT_FALSE(identity_matches_combo(broken, &stored));
}

TEST(ProgramCombo, IracingKeyNumbersAreReadKeyByKey) {
    using Keys = std::pair<std::string, std::string>;
    using Numbers = IracingKeyNumbers;
    // Each number stands alone, so a bad track does not cost the car. 4294967295 is the largest
    // value that fits 32 bits, and one more gives none. One plus sign and leading zeros are
    // allowed, so "+0045" is 45, but a minus sign, a second sign or trailing text is not.
    const struct {
        const char* car;
        const char* track;
        Numbers numbers;
    } cases[] = {
        {"iracing:car:123", "iracing:track:45", {.track = 45, .car = 123}},
        {"iracing:car:+07", "iracing:track:+0045", {.track = 45, .car = 7}},
        {"iracing:car:4294967295", "iracing:track:4294967296", {.track = std::nullopt, .car = 4294967295U}},
        {"iracing:car:-5", "iracing:track:12a", {}},
        {"iracing:car:+", "iracing:track:", {}},
        {"iracing:car:1 2", "iracing:track:+-1", {}},
        {"iracing:car:99", "lmu:track:45#layout=A", {.track = std::nullopt, .car = 99}},
        {"lmu:car:12", "lmu:track:34#layout=5", {}},
        {"iracing:track:12", "iracing:car:34", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(live_iracing_key_numbers(Keys{c.car, c.track}), c.numbers) << c.car << " " << c.track;
    }
    EXPECT_EQ(live_iracing_key_numbers(std::nullopt), Numbers{});
}

TEST(ProgramCombo, IdealTraceOfACleanLap) {
    const auto trace = divuved_ideal_trace("run-1", 4, 90'000, {30'000, 30'000, 30'000}, even_lap(0.001, 90'000));
    ASSERT_TRUE(trace);
    EXPECT_EQ(trace->identity, "run-1");
    EXPECT_EQ(trace->lap_number, 4U);
    EXPECT_EQ(trace->lap_time_ms, 90'000U);
    EXPECT_EQ(trace->sector_times_ms, (std::vector<std::uint32_t>{30'000, 30'000, 30'000}));
    // 0 and 1 are replaced by the start and end points; the 999 inner points are kept.
    ASSERT_EQ(trace->points.size(), 1001U);
    EXPECT_EQ(trace->points.front(), (IdealTracePoint{0.0, 0.0}));
    EXPECT_EQ(trace->points.back(), (IdealTracePoint{1.0, 90'000.0}));
    EXPECT_DOUBLE_EQ(trace->points[1].first, 0.001);
}

TEST(ProgramCombo, IdealTraceThinsClosePoints) {
    std::vector<IdealTracePoint> points;
    // 5000 steps of 18 ms add up to the lap time of 90 000 ms, so the lap is consistent and only
    // the spacing is at issue.
    for (int i = 0; i <= 5000; ++i) points.emplace_back(i / 5000.0, i * 18.0);  // 0.0002 apart
    const auto trace = divuved_ideal_trace("run", std::nullopt, 90'000, {90'000}, points);
    ASSERT_TRUE(trace);
    // The last gap is left out because the end point is added however close it lies: the kept
    // points step by 0.0006 up to 0.9996, just 0.0004 before 1. The 1e-12 below allows for
    // rounding in the subtraction.
    for (std::size_t i = 1; i + 1 < trace->points.size(); ++i) {
        EXPECT_GE(trace->points[i].first - trace->points[i - 1].first, 5e-4 - 1e-12);
    }
    EXPECT_DOUBLE_EQ(trace->points[1].first, 0.0006);  // the first point at least 5e-4 beyond 0
    EXPECT_EQ(trace->points.back(), (IdealTracePoint{1.0, 90'000.0}));
}

TEST(ProgramCombo, IdealTraceRefusesInconsistentLaps) {
    // Ordered comparisons with NaN are false, so a check that only asks whether a value is too
    // small or too large would let it pass.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // 201 points, 0.005 of a lap and 450 ms apart. Index 5 is thus fraction 0.025 at 2250 ms, the
    // values that the altered points below start from.
    const auto lap = even_lap(0.005, 90'000);
    const auto with = [&](std::size_t index, IdealTracePoint point) {
        auto copy = lap;
        copy[index] = point;
        return copy;
    };
    auto late_end = lap;
    late_end.back().second = 90'201.0;
    auto close_end = lap;
    // Exactly 200 ms past the lap time is still captured, so the limit itself is allowed; the 90
    // 201 above is the first whole millisecond beyond it.
    close_end.back().second = 90'200.0;
    auto wide_step = lap;
    wide_step[10].first = wide_step[9].first + 0.0101;
    auto short_end = lap;
    // 0.0021 short of a full lap, the mirror image of the case whose first point lies at 0.0021.
    short_end.back().first = 0.9979;
    struct Case {
        const char* name;
        std::uint32_t lap_ms;
        std::vector<std::uint32_t> sectors;
        std::vector<IdealTracePoint> points;
        bool captured;
    };
    // The sectors must add up to the lap time exactly, and a zero sector is refused even when the
    // sum is right. 4 294 967 295 + 90 001 is 2^32 + 90 000, so a sum kept in 32 bits would wrap
    // round to the lap time and wrongly pass.
    const Case cases[] = {
        {"end 200 ms away", 90'000, {90'000}, close_end, true},
        {"end 201 ms away", 90'000, {90'000}, late_end, false},
        {"sectors one short", 90'000, {30'000, 30'000, 29'999}, lap, false},
        {"a zero sector", 90'000, {90'000, 0}, lap, false},
        {"no sectors", 90'000, {}, lap, false},
        {"sectors wrapping 2^32", 90'000, {4'294'967'295U, 90'001}, lap, false},
        {"zero lap time", 0, {90'000}, lap, false},
        {"one point", 90'000, {90'000}, {{0.0, 0.0}}, false},
        {"fraction step 0.0101", 90'000, {90'000}, wide_step, false},
        {"starts late", 90'000, {90'000}, with(0, {0.0021, 0.0}), false},
        {"ends early", 90'000, {90'000}, short_end, false},
        {"NaN fraction", 90'000, {90'000}, with(5, {nan, 2'250.0}), false},
        {"negative elapsed", 90'000, {90'000}, with(0, {0.0, -1.0}), false},
        {"elapsed going back", 90'000, {90'000}, with(5, {0.025, 0.0}), false},
        {"fraction going back", 90'000, {90'000}, with(5, {0.015, 1'125.0}), false},
        {"fraction above 1", 90'000, {90'000}, with(lap.size() - 1, {1.001, 90'000.0}), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(divuved_ideal_trace("run", 1, c.lap_ms, c.sectors, c.points).has_value(), c.captured) << c.name;
    }
}

}  // namespace
}  // namespace zv::programmes
