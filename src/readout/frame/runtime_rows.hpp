#pragma once

// The rows the standings, class and relative widgets show, assembled each
// frame from the standings rows, the timing tracker, the roster tables and the
// track neighbours: class positions and leaders, the class best lap, both
// intervals of a row, the tracker's pit marks, the stabilised order, the rows
// chosen for a widget of limited height, and the neighbour rows' labels and
// gaps with their trend.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "readout/frame/runtime_order.hpp"
#include "readout/frame/runtime_scoring.hpp"
#include "readout/frame/runtime_timing.hpp"
#include "readout/frame/runtime_track_gaps.hpp"
#include "readout/frame/runtime_track_relative.hpp"

namespace zv::readout {

// A car's class from its first roster entry, with its class position and best
// lap from the simulator's per-car table (car indices 0 to 127).
struct RowClassLookup {
    std::optional<std::uint32_t> class_id;
    std::optional<std::uint32_t> class_position;
    std::optional<float> best_lap_s;

    bool operator==(const RowClassLookup&) const = default;
};

RowClassLookup row_class_lookup(std::uint32_t car, const std::optional<TimingRoster>& roster,
                                std::span<const PerCarTiming> per_car);
RowClassLookup row_class_lookup(std::uint32_t car, const RosterIndex& roster, std::span<const PerCarTiming> per_car);

// What the tracker knows of a car's pit stops; `tracked` is false when the car
// has no tracker record, and then nothing else is known.
struct CarPitMarks {
    bool tracked = false;
    bool pit_observed = false;      // the simulator reports the pit road for the car
    std::uint8_t pit_visits = 0;    // counted only while observed
    std::optional<PitExitLap> pit_exit;
    std::optional<PitVisit> last_visit;
    bool slow = false;

    bool operator==(const CarPitMarks&) const = default;
};

CarPitMarks car_pit_marks(const CarTimingTracker& tracker, std::uint32_t car);

// One row of a positions list as the widgets show it.
struct PositionRow {
    StandingsRow standings;
    RowInterval gap;       // to the class leader
    RowInterval interval;  // to the car ahead in class
    CarPitMarks marks;
    SharedLabel driver;
    std::optional<std::uint32_t> class_position;
    // None when the simulator publishes no per-car table.
    std::optional<ValidatedLap> best_lap;
    bool class_best_lap = false;
};

struct TimingRow {
    PositionRow shown;
    bool excluded = false;  // no position: not counted in its class, no intervals
    RowClassLookup class_lookup;
    std::optional<double> progress;  // laps, under live ordering
};

// A track neighbour with what the frame adds to it.
struct NeighbourRow {
    TrackRelativeRow track;
    SharedLabel driver;
    std::optional<std::string> make;
    std::optional<std::uint32_t> class_position;
    GapRecord gap;
    CarPitMarks marks;
};

// Lists one frame's assembly works in, kept so that their room is not asked
// of the heap again every frame; nothing in them outlives the frame.
struct RowAssemblyScratch {
    std::vector<std::optional<double>> progress;
    std::vector<ProgressPlace> places;
    std::vector<IntervalEnd> ends;
    std::vector<std::optional<std::size_t>> ahead_of;
    std::vector<std::size_t> group_of;
    std::vector<std::uint32_t> observed;
    std::vector<std::uint8_t> marks;
    std::vector<SelectionRow> selection;
};

// What the assembly keeps between frames.
struct RowAssemblyCache {
    std::optional<TimingFrameIdentity> timing_key;
    bool competition_gate = false;
    CarTimingTracker tracker;
    RosterTables roster_tables;
    GapHistories gap_histories;
    RunningOrderState standings_order;
    RunningOrderState relative_order;
    // Where each row car's two pairs (to its class leader, to the car ahead)
    // were in the tracker's table of lapping states, for the cars below 128.
    std::array<std::array<std::uint32_t, 2>, 128> pair_hints{};
    RowAssemblyScratch scratch;
};

struct RowAssemblyInputs {
    std::optional<TimingFrameIdentity> timing_key;
    const ScoringSnapshot* snapshot = nullptr;
    const StandingsInputs* standings = nullptr;  // its roster is the session's
    // What `build_standings_rows` gives for the snapshot and the standings
    // inputs, when the caller built them already; the assembly takes them.
    std::optional<std::vector<StandingsRow>>* standings_rows = nullptr;
    std::shared_ptr<const std::vector<live::ChannelCheck>> lap_fractions;
    bool race_session = false;
    bool checkered = false;  // the flag is out, as a live observation under 2 s old says
    OrderKey order_key;
    OtherClasses other_classes = OtherClasses::podium;
    // The simulator's estimated times along the lap per car index, and the
    // class lap time they are measured against.
    std::span<const std::optional<float>> estimated_times;
    std::uint32_t estimated_lap_reference_ms = 0;
};

struct AssembledRows {
    std::vector<TimingRow> timing_rows;   // in the shown order
    std::vector<PositionRow> display;     // the rows chosen for the standings widget
    std::size_t omitted_rows = 0;
    bool live_ordering = false;
};

// One frame's assembly; none when the standings rows cannot be built (two cars
// on one position). `relative` (the rows around the player) and `neighbours`
// are enriched in place when given.
std::optional<AssembledRows> assemble_timing_rows(RowAssemblyCache& cache, const RowAssemblyInputs& inputs,
                                                  std::vector<PositionRow>* relative,
                                                  std::vector<NeighbourRow>* neighbours);

}  // namespace zv::readout
