// The kernel vocabulary: circular buffer rule, gap counts, scaled readings,
// the combo and layout parsers, and the epoch order.

#include "kernel/kernel_types.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace zv::kernel {
namespace {

// Checks small value types and pure functions by feeding them literals and comparing complete
// results. No state passes between the tests: each one builds its own buffer, record or table.
// Readings travel through scale_reading, measured_value_json and write_json, so those cases pin
// both the decision taken and the exact text that comes out.
TEST(KernelCircularBuffer, CapacityOneReplacesAndReturnsThePrevious) {
    CircularBuffer<int> buffer(1);
    // A push answers nothing while there is room; once full, it hands back the value it displaced,
    // so the caller can still account for it.
    EXPECT_FALSE(buffer.push(1));
    EXPECT_EQ(buffer.push(2), 1);
    EXPECT_EQ(buffer.push(3), 2);
    ASSERT_NE(buffer.last(), nullptr);
    EXPECT_EQ(*buffer.last(), 3);
    EXPECT_EQ(buffer.size(), 1u);
}

TEST(KernelCircularBuffer, WrapsOldestFirstAndClears) {
    CircularBuffer<int> buffer(3);
    // Five pushes into three slots displace 1 and 2, which leaves 3, 4 and 5.
    for (int i = 1; i <= 5; ++i) buffer.push(i);
    std::vector<int> seen;
    buffer.for_each([&](int v) { seen.push_back(v); });
    EXPECT_EQ(seen, (std::vector<int>{3, 4, 5}));
    EXPECT_EQ(buffer.pop(), 3);
    // pop takes from the oldest end, so the newest value is still 5.
    EXPECT_EQ(*buffer.last(), 5);
    buffer.push(6);
    // Clearing drops the contents but not the capacity; an empty buffer then answers null from
    // last and nothing from pop.
    buffer.clear();
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(buffer.last(), nullptr);
    EXPECT_FALSE(buffer.pop());
    EXPECT_EQ(buffer.capacity(), 3u);
}

TEST(KernelCircularBuffer, ValidatedCapacityRange) {
    // Both limits are inclusive: 1 and 65,536 pass, their outer neighbours 0 and 65,537 do not.
    EXPECT_FALSE(CircularBuffer<int>::with_validated_capacity(0));
    EXPECT_FALSE(CircularBuffer<int>::with_validated_capacity(65'537));
    EXPECT_TRUE(CircularBuffer<int>::with_validated_capacity(1));
    EXPECT_TRUE(CircularBuffer<int>::with_validated_capacity(65'536));
}

TEST(KernelCompleteness, GapCountsSaturateAndFlagOnce) {
    CompletenessRecord record;
    add_gap_counts(record, 3, 2);  // no native accounting: the flag only
    EXPECT_EQ(record.transport_dropped_samples, 3u);
    // The 2 missed ticks do not start a count; native_gap alone records that some were lost.
    EXPECT_FALSE(record.native_missed_ticks);
    EXPECT_EQ(record.limitations, (std::vector{Limitation::transport_gap, Limitation::native_gap}));

    // With a count present the ticks are added. Plain unsigned addition would wrap here, max - 1
    // plus 5 giving 3, and the transport count 3 plus max giving 2.
    record.native_missed_ticks = std::numeric_limits<std::uint64_t>::max() - 1;
    add_gap_counts(record, std::numeric_limits<std::uint64_t>::max(), 5);
    EXPECT_EQ(record.transport_dropped_samples, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(record.native_missed_ticks, std::numeric_limits<std::uint64_t>::max());
    // The second call reports both gaps again, yet neither limitation is listed twice.
    EXPECT_EQ(record.limitations.size(), 2u);
    EXPECT_EQ(core::write_json(completeness_json(record)),
              R"({"completeness":"partial","observedSamples":0,"nativeMissedTicks":18446744073709551615,)"
              R"("transportDroppedSamples":18446744073709551615,"evictedSamples":0,)"
              R"("limitations":["transportGap","nativeGap"]})");
}

TEST(KernelMeasuredValue, ScaleReadingTable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The largest float times 1e300 is about 3.4e338, beyond the range of double, so it reaches
    // the nonFinite case by overflow.
    const float big = std::numeric_limits<float>::max();
    struct Case {
        TaggedReading reading;
        double factor;
        std::string json;
    };
    // The first number picks the origin: 0 is measured, 1 derived, 2 unavailable, and the unknown
    // 3 falls back to channelInsufficient. For 2, the second number picks the reason, with the
    // same fallback for 9. A factor other than 1 turns a measured reading into a derived one: 10.0
    // * 3.6 gives 36.0.
    const Case cases[] = {
        {{0, 0, 10.0f}, 1.0, R"({"origin":"measured","value":10.0,"unit":"ratio"})"},
        {{0, 0, 10.0f}, 3.6, R"({"origin":"derived","value":36.0,"unit":"ratio"})"},
        {{1, 0, 10.0f}, 1.0, R"({"origin":"derived","value":10.0,"unit":"ratio"})"},
        {{1, 0, big}, 1e300, R"({"origin":"unavailable","reason":"nonFinite","unit":"ratio"})"},
        {{0, 0, nan}, 1.0, R"({"origin":"unavailable","reason":"channelInsufficient","unit":"ratio"})"},
        {{2, 0, 0.0f}, 1.0, R"({"origin":"unavailable","reason":"channelUnsupported","unit":"ratio"})"},
        {{2, 2, 0.0f}, 1.0, R"({"origin":"unavailable","reason":"channelInsufficient","unit":"ratio"})"},
        {{2, 3, 0.0f}, 1.0, R"({"origin":"unavailable","reason":"nonFinite","unit":"ratio"})"},
        {{2, 9, 0.0f}, 1.0, R"({"origin":"unavailable","reason":"channelInsufficient","unit":"ratio"})"},
        {{3, 0, 1.0f}, 1.0, R"({"origin":"unavailable","reason":"channelInsufficient","unit":"ratio"})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(core::write_json(measured_value_json(scale_reading(c.reading, Unit::ratio, c.factor))), c.json);
    }
}

TEST(KernelParsers, LmuComboTable) {
    const std::string k256(256, 'a');
    // Varies only the car and the track, so a refusal can come from nothing else.
    const auto combo = [](std::string car, std::string track) {
        return core::Json{{"sim", "lmu"}, {"carId", car}, {"trackId", track}, {"layoutId", "L"}};
    };
    EXPECT_TRUE(parse_lmu_combo(combo("car", k256)));
    EXPECT_FALSE(parse_lmu_combo(combo("car", k256 + "a")));
    EXPECT_FALSE(parse_lmu_combo(combo("ca#r", "t")));
    EXPECT_FALSE(parse_lmu_combo(combo("", "t")));
    EXPECT_FALSE(parse_lmu_combo(combo("a b", "t")));
    EXPECT_FALSE(parse_lmu_combo(core::Json{{"sim", "iracing"}, {"carId", "c"}, {"trackId", "t"}, {"layoutId", "l"}}));
    EXPECT_FALSE(parse_lmu_combo(core::Json{{"sim", "lmu"}, {"carId", "c"}, {"trackId", "t"}}));
    EXPECT_FALSE(parse_lmu_combo(core::Json::array()));
}

TEST(KernelParsers, SameTrackLayoutTable) {
    EXPECT_TRUE(same_track_layout("iracing", "any", "A", "A"));
    EXPECT_TRUE(same_track_layout("lmu", "ImolaWEC_2024", "IMOLAELMS", "IMOLAWEC"));
    // The inputs of the line above with another simulator: the equivalence of the two Imola
    // layouts holds for lmu alone.
    EXPECT_FALSE(same_track_layout("iracing", "ImolaWEC_2024", "IMOLAELMS", "IMOLAWEC"));
    EXPECT_FALSE(same_track_layout("lmu", "Monza", "IMOLAELMS", "IMOLAWEC"));
    EXPECT_FALSE(same_track_layout("lmu", "ImolaWEC_2024", "IMOLAELMS", "OTHER"));
}

TEST(KernelEpoch, OrderTable) {
    const ObservationEpoch held{5, 3, 0};
    // The first number, the generation, decides before the second: 4 is stale despite its 9, and 6
    // is newer despite its 0.
    EXPECT_EQ(order_epoch(held, {4, 9, 0}), EpochOrder::stale);
    EXPECT_EQ(order_epoch(held, {6, 0, 1}), EpochOrder::newer);
    EXPECT_EQ(order_epoch(held, {5, 9, 1}), EpochOrder::stale);  // another simulator in the same generation
    EXPECT_EQ(order_epoch(held, {5, 2, 0}), EpochOrder::stale);
    EXPECT_EQ(order_epoch(held, {5, 4, 0}), EpochOrder::newer);
    EXPECT_EQ(order_epoch(held, {5, 3, 0}), EpochOrder::equal);
}

}  // namespace
}  // namespace zv::kernel
