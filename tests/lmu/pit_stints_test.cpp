#include "lmu/internal/pit_stints.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lmu/internal/parser.hpp"
#include "lmu_files.hpp"

namespace zv::lmu {
namespace {

using telemetry::DivuveddLapChronology;
using telemetry::PitContext;
using testing::describe;
using testing::read_lmu;
using testing::TempFolder;
using testing::write_or_fail;

using Chronologies = std::vector<std::optional<DivuveddLapChronology>>;

// Ticks of 10 ms from t = 500 s.
std::vector<double> ticks(std::size_t n, double start = 500.0) {
    std::vector<double> clock;
    for (std::size_t i = 0; i < n; ++i) clock.push_back(start + static_cast<double>(i) * 0.01);
    return clock;
}

// A lap of samples [start, end) in `segment`, which began at tick `segment_start`.
DivuveddLapChronology lap(std::uint64_t start, std::uint64_t end, std::uint32_t segment = 0,
                          std::uint64_t segment_start = 0) {
    DivuveddLapChronology c;
    c.source_content_sha256 = std::string(64, 'a');
    c.source_segment = segment;
    c.source_lap_start = start;
    c.source_lap_end = end;
    c.source_start_us = (start - segment_start) * 10'000;
    c.source_end_us = (end - 1 - segment_start) * 10'000;
    return c;
}

PitContext on_track(std::optional<std::uint64_t> start, std::optional<std::uint64_t> end) {
    PitContext c;
    c.state = "on_track";
    c.stint_start_sample = start;
    c.stint_end_sample = end;
    return c;
}

PitContext transition() {
    PitContext c;
    c.state = "pit_or_transition";
    return c;
}

TEST(LmuPitContexts, StintsAroundPitVisits) {
    const auto clock = ticks(12'000);
    // In the pits until tick 1,200, out until the pits again at 9,800.
    const std::vector<PitRow> rows = {{clock[0], 1}, {clock[1'200], 0}, {clock[9'800], 1}};
    const Chronologies laps = {lap(2'000, 3'000), lap(1'000, 2'000), lap(9'000, 9'900), lap(9'800, 9'900),
                               std::nullopt};
    const auto contexts = lmu_pit_contexts(rows, clock, laps);
    const std::vector<PitContext> expected = {
        on_track(1'200, 9'800),  // inside the stint
        transition(),            // begins before the pit exit
        transition(),            // ends after the pit entry
        transition(),            // in the pits
        unavailable_pit_context("chronology_unavailable"),
    };
    EXPECT_EQ(contexts, expected);
}

TEST(LmuPitContexts, WhatTheSignalAllowsToSay) {
    const auto clock = ticks(1'000);
    struct Case {
        const char* name;
        std::vector<PitRow> rows;
        std::vector<double> clock;
        PitContext expected;
    };
    std::vector<double> gap = clock;
    for (std::size_t i = 600; i < gap.size(); ++i) gap[i] += 1.5;
    const Case cases[] = {
        // On track from before the first sample, never pitting: a stint without known ends.
        {"never pits", {{clock[0] - 5.0, 0}}, clock, on_track(std::nullopt, std::nullopt)},
        {"integer flags", {{clock[0], 4}, {clock[50], 3}, {clock[60], 0}}, clock, on_track(60, std::nullopt)},
        {"samples before the first row", {{clock[10], 0}}, clock, unavailable_pit_context("pit_channel_unavailable")},
        {"no rows", {}, clock, unavailable_pit_context("pit_channel_unavailable")},
        {"value 2", {{clock[0], 0}, {clock[700], 2}}, clock, unavailable_pit_context("pit_channel_unavailable")},
        {"clock gap over 1 s", {{clock[0], 0}}, gap, unavailable_pit_context("pit_signal_discontinuous")},
    };
    for (const Case& c : cases) {
        const Chronologies laps = {lap(100, 500)};
        EXPECT_EQ(lmu_pit_contexts(c.rows, c.clock, laps), std::vector<PitContext>{c.expected}) << c.name;
    }
}

TEST(LmuPitContexts, SegmentsAreJudgedApart) {
    // The game started a new session at tick 5,000 (lap numbers starting over);
    // the second segment has an unknown pit state, the first does not.
    const auto clock = ticks(10'000);
    const std::vector<PitRow> rows = {{clock[0], 0}, {clock[7'000], 2}};
    const Chronologies laps = {lap(1'000, 2'000, 0, 0), lap(6'000, 6'500, 1, 5'000), lap(8'000, 9'000, 1, 5'000)};
    const auto contexts = lmu_pit_contexts(rows, clock, laps);
    ASSERT_EQ(contexts.size(), 3U);
    EXPECT_EQ(contexts[0], on_track(std::nullopt, std::nullopt));
    EXPECT_EQ(contexts[1], unavailable_pit_context("pit_channel_unavailable"));
    EXPECT_EQ(contexts[2], unavailable_pit_context("pit_channel_unavailable"));

    // A lap whose place is not a sample of the clock leaves nothing to judge by.
    const Chronologies outside = {lap(1'000, 2'000), lap(10'000, 10'100)};
    EXPECT_EQ(lmu_pit_contexts(rows, clock, outside), unavailable_pit_contexts(2));
}

// ---- through the reader -----------------------------------------------------------

class LmuPitFile : public ::testing::Test {
protected:
    // Five laps of 20 s after 1 s of lead-in: out of the pits on lap 1, into
    // them at the end of lap 3, out again on lap 4. Pit lane: ticks 100..1,099
    // and 5,100..7,099.
    static test::LmuSessionPlan plan() {
        auto p = test::timed_laps(5, 20.0);
        p.track_length_m = 1'500.0;
        p.lead_in_seconds = 1.0;
        p.tail_seconds = 1.0;
        p.laps[0].pit_out = true;
        p.laps[2].pit_in = true;
        p.laps[3].pit_out = true;
        return p;
    }

    std::expected<LmuParsedFile, LmuParseError> read(const test::LmuFile& file) {
        return read_lmu(write_or_fail(folder_ / ("pits" + std::to_string(++files_) + ".duckdb"), file));
    }

    // Lap number -> context.
    static std::map<std::int32_t, PitContext> by_lap(const LmuParsedFile& parsed) {
        std::map<std::int32_t, PitContext> out;
        EXPECT_EQ(parsed.pit_contexts.size(), parsed.laps.details.size());
        for (std::size_t k = 0; k < parsed.pit_contexts.size(); ++k) {
            out[parsed.laps.details[k].lap_number] = parsed.pit_contexts[k];
        }
        return out;
    }

    TempFolder folder_;
    int files_ = 0;
};

TEST_F(LmuPitFile, EveryLapCarriesItsStint) {
    const auto parsed = read(test::make_lmu_session(plan()));
    ASSERT_TRUE(parsed) << describe(parsed.error());
    const auto contexts = by_lap(*parsed);
    const std::map<std::int32_t, PitContext> expected = {
        {1, transition()},
        {2, on_track(1'100, 5'100)},
        {3, transition()},
        {4, transition()},
        {5, on_track(7'100, std::nullopt)},
        {6, on_track(7'100, std::nullopt)},  // the lap under way when recording stopped
    };
    EXPECT_EQ(contexts, expected);
}

TEST_F(LmuPitFile, UnreadablePitChannelLeavesEveryLapUnknown) {
    struct Case {
        const char* name;
        std::function<void(test::LmuFile&)> change;
    };
    const Case cases[] = {
        {"no table", [](test::LmuFile& f) { f.events.erase("In Pits"); }},
        {"equal times",
         [](test::LmuFile& f) {
             auto& rows = f.events.at("In Pits").rows;
             rows[1].ts = rows[0].ts;
         }},
        {"time missing", [](test::LmuFile& f) { f.events.at("In Pits").rows[1].ts.reset(); }},
        {"fractional values", [](test::LmuFile& f) { f.events.at("In Pits").type = test::LmuValueType::Double; }},
    };
    for (const Case& c : cases) {
        auto file = test::make_lmu_session(plan());
        c.change(file);
        const auto parsed = read(file);
        ASSERT_TRUE(parsed) << c.name << ": " << describe(parsed.error());
        EXPECT_EQ(parsed->pit_contexts, unavailable_pit_contexts(parsed->laps.details.size())) << c.name;
    }
}

TEST_F(LmuPitFile, IntegerPitStatesIncludingUnknown) {
    auto file = test::make_lmu_session(plan());
    auto& pits = file.events.at("In Pits");
    pits.type = test::LmuValueType::Integer;
    const auto parsed = read(file);
    ASSERT_TRUE(parsed) << describe(parsed.error());
    EXPECT_EQ(by_lap(*parsed).at(2), on_track(1'100, 5'100));

    // "No information" anywhere in the segment makes all its laps unknown.
    pits.rows.push_back({*pits.rows.back().ts + 5.0, 2.0});
    const auto unknown = read(file);
    ASSERT_TRUE(unknown) << describe(unknown.error());
    EXPECT_EQ(unknown->pit_contexts, unavailable_pit_contexts(unknown->laps.details.size()));
}

}  // namespace
}  // namespace zv::lmu
