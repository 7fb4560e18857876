// The steward's native readings of iRacing frames, read through the source
// over a live image in a buffer: which readings iRacing publishes, which a
// bad value withholds, and how the derived lap start and the completed-lap
// report follow the laps.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "live/iracing/native_timing.hpp"
#include "live/iracing/source.hpp"
#include "support/ibt_writer.hpp"
#include "support/iracing_player/live_image.hpp"
#include "support/session_info_text.hpp"

namespace zv::live::iracing {
namespace {

// One row of the lap channels.
struct TimingRow {
    // The defaults make every reading usable, so a case overrides only what it tests. 100.5 minus
    // a timer of 0.5 puts the lap start at 100.0, and these values are exact in f32 as well as in
    // double, so the tests may compare them with ==.
    double session_time = 100.5;
    double lap = 3;
    double current = 0.5;  // LapCurrentLapTime
    double completed = 2;
    double last = 90.0;  // LapLastLapTime
};

// Each row read by one source, in order; the blocks of the frames it gave.
std::vector<NativeTimingBlock> read_rows(const std::vector<TimingRow>& rows,
                                         const std::vector<std::string_view>& without = {},
                                         std::vector<LiveFrame>* frames = nullptr) {
    test::IbtWriter writer;
    const std::pair<std::string_view, test::IbtType> channels[] = {
        {"SessionTime", test::IbtType::Double}, {"SessionNum", test::IbtType::Int},
        {"Lap", test::IbtType::Int},            {"LapCurrentLapTime", test::IbtType::Float},
        {"LapCompleted", test::IbtType::Int},   {"LapLastLapTime", test::IbtType::Float},
        {"PlayerCarIdx", test::IbtType::Int},
    };
    for (const auto& [name, type] : channels) {
        // A name in `without` is never declared as a channel, which is a different input from a
        // declared channel holding a bad value; the table below covers both.
        if (std::ranges::find(without, name) == without.end()) writer.add_channel({.name = std::string(name), .type = type});
    }
    writer.set_session_info(test::live_session_info_text(4));
    const test::IbtPieces pieces = *test::split_ibt(writer.bytes(rows.size(), [&](std::size_t i, test::IbtRow& row) {
        // Skips a channel that was left out above, so the same row filling serves the cases with a
        // missing channel.
        const auto set = [&](std::string_view name, double value) {
            if (row.has(name)) row.set(name, value);
        };
        set("SessionTime", rows[i].session_time);
        set("SessionNum", 0);
        set("Lap", rows[i].lap);
        set("LapCurrentLapTime", rows[i].current);
        set("LapCompleted", rows[i].completed);
        set("LapLastLapTime", rows[i].last);
        set("PlayerCarIdx", test::kLiveSessionPlayerCar);
    }));
    // The image is laid out in `bytes` and the source's view is opened on the same buffer, so the
    // buffer has to outlive both and must not be resized while they are in use.
    std::vector<std::byte> bytes(test::LiveImage::bytes_needed(pieces, 2));
    test::LiveImage image(bytes, pieces, 2);
    image.set_connected(true);
    auto source = open_iracing_source([&]() -> ViewOpenResult { return std::make_unique<test::ImageMemoryView>(bytes); });
    std::vector<NativeTimingBlock> blocks;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // One publish, then one read: each row has to come back as its own frame before the next
        // one is written. The tick starts at 1 and the read time moves on by 1'000 per row.
        image.publish(pieces.row(i), static_cast<std::int32_t>(i + 1));
        LiveReadResult read = source->read_next(1'000 * (i + 1));
        EXPECT_EQ(read.code, LiveReadCode::frame) << i;
        // The ASSERT macros cannot be used in a function that returns a value, so a missing frame
        // ends the run here instead of being dereferenced. The caller then sees fewer blocks than
        // rows.
        if (!read.frame) return blocks;
        EXPECT_TRUE(read.frame->native_timing) << i;
        if (!read.frame->native_timing) return blocks;
        blocks.push_back(*read.frame->native_timing);
        // The block is copied out before this, because the frame is moved from here.
        if (frames != nullptr) frames->push_back(std::move(*read.frame));
    }
    return blocks;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(IracingNativeTiming, EachReadingIsAvailableOnlyWithAUsableValue) {
    struct Case {
        const char* name;
        TimingRow row;
        std::vector<std::string_view> without;
        // Expected statuses: 0 for a reading taken as published, 1 for the lap start worked out
        // from session time minus timer, 2 for a reading that is withheld.
        std::uint8_t session_time, lap_start, native_lap, reported_index, lap_time;
    };
    // A bad value withholds only the readings that need it. The lap start needs three inputs, so a
    // bad session time, lap or timer each withholds it, while the lap time depends on its own
    // channel alone. A timer of 0 is usable and puts the start at the session time itself; a timer
    // of 200 at session time 100.5 would put it at -99.5 and is refused.
    const std::vector<Case> cases = {
        {"all published", {}, {}, 0, 1, 0, 0, 0},
        {"timer at the line", {.current = 0.0}, {}, 0, 1, 0, 0, 0},
        {"timer NaN", {.current = kNaN}, {}, 0, 2, 0, 0, 0},
        {"timer sentinel", {.current = -1.0}, {}, 0, 2, 0, 0, 0},
        {"timer past the session time", {.current = 200.0}, {}, 0, 2, 0, 0, 0},
        {"session time NaN", {.session_time = kNaN}, {}, 2, 2, 0, 0, 0},
        {"lap sentinel", {.lap = -1}, {}, 0, 2, 2, 0, 0},
        {"no lap completed yet", {.completed = -1}, {}, 0, 1, 0, 2, 0},
        {"last lap time NaN", {.last = kNaN}, {}, 0, 1, 0, 0, 2},
        {"no last lap time", {.last = -1.0}, {}, 0, 1, 0, 0, 2},
        {"last lap time beyond an hour", {.last = 4000.0}, {}, 0, 1, 0, 0, 2},
        {"timer not published", {}, {"LapCurrentLapTime"}, 0, 2, 0, 0, 0},
        {"last lap time not published", {}, {"LapLastLapTime"}, 0, 1, 0, 0, 2},
    };
    for (const Case& c : cases) {
        const std::vector<NativeTimingBlock> blocks = read_rows({c.row}, c.without);
        ASSERT_EQ(blocks.size(), 1u) << c.name;
        const NativeTimingBlock& b = blocks[0];
        EXPECT_EQ(b.session_time.status, c.session_time) << c.name;
        EXPECT_EQ(b.lap_start.status, c.lap_start) << c.name;
        EXPECT_EQ(b.native_lap.status, c.native_lap) << c.name;
        EXPECT_EQ(b.reported_lap_index.status, c.reported_index) << c.name;
        EXPECT_EQ(b.native_lap_time.status, c.lap_time) << c.name;
        // Holds for a withheld session time too: the closure time is then withheld with it.
        EXPECT_EQ(b.closure_time, b.session_time) << c.name;
        // What iRacing does not publish is never available.
        for (const std::uint8_t status : {b.invalidated.status, b.coverage_a.status, b.coverage_b.status,
                                          b.exempt.status, b.coverage_c.status, b.time_withheld.status}) {
            EXPECT_EQ(status, kNativeUnavailable) << c.name;
        }
        EXPECT_FALSE(b.track_limits.available()) << c.name;
        EXPECT_FALSE(b.count_lap.available()) << c.name;
        EXPECT_FALSE(b.limits_policed || b.game_in_menus) << c.name;
        // One lap read: no lap before it for the report to describe.
        EXPECT_FALSE(b.reported_start.available()) << c.name;
        // Not even the row with every channel usable is complete here. In the next test this turns
        // true on the row where the reported lap's start is known.
        EXPECT_FALSE(b.readings_complete) << c.name;
    }
    // The same row as "all published", whose size check has already passed, so the first block
    // exists.
    const NativeTimingBlock all = read_rows({TimingRow{}})[0];
    EXPECT_EQ(all.session_time.value, 100.5);
    EXPECT_EQ(all.lap_start.value, 100.0);
    EXPECT_EQ(all.native_lap.value, 3);
    // The report names the last completed lap, one behind the lap being driven.
    EXPECT_EQ(all.reported_lap_index.value, 2);
    EXPECT_EQ(all.native_lap_time.value, 90.0f);
    EXPECT_TRUE(all.watched_car_present);
    EXPECT_EQ(all.watched_car, test::kLiveSessionPlayerCar);
    // The row carries only the car index, so the user id has to come from the session text.
    EXPECT_EQ(all.driver_key, static_cast<std::uint32_t>(test::kLiveSessionPlayerUserId));
    EXPECT_EQ(all.interval_class, 0);
}

TEST(IracingNativeTiming, TheLapStartIsHeldPerLapAndTheReportDescribesTheLapBefore) {
    const std::vector<TimingRow> rows = {
        {.session_time = 100.0, .lap = 3, .current = 10.0, .completed = 2, .last = 90.0},
        // The timer's f32 rounding does not move the start.
        {.session_time = 100.0 + 1.0 / 60.0, .lap = 3, .current = 10.0 + 1.0 / 60.0, .completed = 2, .last = 90.0},
        // The line: the next lap, its timer at 0, lap 3 completed; its time comes later.
        {.session_time = 180.0, .lap = 4, .current = 0.0, .completed = 3, .last = 90.0},
        {.session_time = 180.5, .lap = 4, .current = 0.5, .completed = 3, .last = 80.0},
        {.session_time = 181.0, .lap = 4, .current = 1.0, .completed = 3, .last = 80.0},
        // The counter moves one row before the timer restarts: the start follows the timer.
        {.session_time = 260.0, .lap = 5, .current = 80.0, .completed = 4, .last = 80.0},
        {.session_time = 260.0 + 1.0 / 60.0, .lap = 5, .current = 1.0 / 60.0, .completed = 4, .last = 80.0},
        // A lap skipped: the report no longer names a start.
        {.session_time = 400.0, .lap = 7, .current = 5.0, .completed = 6, .last = 70.0},
    };
    std::vector<LiveFrame> frames;
    const std::vector<NativeTimingBlock> b = read_rows(rows, {}, &frames);
    ASSERT_EQ(b.size(), rows.size());
    EXPECT_EQ(b[0].lap_start.value, 90.0);
    // Exact on purpose. Subtracting afresh would miss 90 by up to about half a microsecond,
    // because 10 + 1/60 is rounded to f32, so equality shows that the first row's start was kept.
    EXPECT_EQ(b[1].lap_start.value, 90.0);
    EXPECT_EQ(b[0].lap_start.status, kNativeDerived);
    EXPECT_FALSE(b[1].closure_evidence) << "the report did not change";
    EXPECT_FALSE(b[1].readings_complete);

    EXPECT_EQ(b[2].lap_start.value, 180.0);
    // Lap 3's start, 100 - 10, has to be remembered when lap 4 replaces it as the current lap,
    // since the report now describes lap 3.
    EXPECT_EQ(b[2].reported_start, native_reading(kNativeDerived, 90.0));
    EXPECT_EQ(b[2].reported_lap_index.value, 3);
    // Evidence is raised when the report changes: here the completed lap goes from 2 to 3, on the
    // next row the lap time goes from 90 to 80, and the row after repeats both and raises nothing.
    // On this row the lap time is still the old 90.
    EXPECT_TRUE(b[2].closure_evidence);
    EXPECT_TRUE(b[2].readings_complete);
    EXPECT_TRUE(b[3].closure_evidence) << "the lap's own time arrived";
    EXPECT_EQ(b[3].native_lap_time.value, 80.0f);
    EXPECT_EQ(b[3].closure_time.value, 180.5);
    EXPECT_FALSE(b[4].closure_evidence);
    EXPECT_EQ(b[4].lap_start.value, 180.0);

    // 260 - 80 is still 180: the counter says lap 5, but the timer is running on from lap 4.
    EXPECT_EQ(b[5].lap_start.value, 180.0);
    // The timer fell from 80 to 1/60, so the start is taken again. It is a fresh subtraction with
    // an f32 timer, hence the tolerance.
    EXPECT_NEAR(b[6].lap_start.value, 260.0, 1e-5);
    // Lap 4's start survives the row on which lap 5 briefly had the same one.
    EXPECT_EQ(b[6].reported_start.value, 180.0);
    // The report now names lap 6, for which no row gave a start. The current lap's own start is
    // unaffected: 400 - 5 = 395.
    EXPECT_FALSE(b[7].reported_start.available());
    EXPECT_EQ(b[7].lap_start.value, 395.0);

    // The session's track length and sector split points travel with every frame.
    for (const LiveFrame& frame : frames) {
        EXPECT_EQ(frame.track_length_m, 5120.0);
        ASSERT_TRUE(frame.sector_split_points);
        EXPECT_EQ(*frame.sector_split_points, (std::vector<double>{0.0, 0.5}));
    }
}

}  // namespace
}  // namespace zv::live::iracing
