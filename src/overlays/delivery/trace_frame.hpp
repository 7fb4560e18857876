#pragma once

// One chunk of per-sample input channels on its way from the live analysis
// side to the overlay scene window, and the JSON form the front end reads it
// in. Optional lanes are left out when the producer does not fill them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/simulator_kind.hpp"

namespace zv::overlays {

using FloatLane = std::vector<std::optional<float>>;
using ByteLane = std::vector<std::optional<std::uint8_t>>;

struct OverlayTraceFrame {
    std::uint8_t schema_version = 1;
    std::uint64_t delivery_revision = 0;
    core::SimulatorKind sim = core::SimulatorKind::iracing;
    std::uint64_t generation = 0;
    std::uint64_t context_revision = 0;
    bool gap_before = false;  // a gap precedes this frame
    std::vector<double> t;
    FloatLane dist;
    FloatLane thr;
    FloatLane brk;
    std::optional<FloatLane> clu;
    std::optional<FloatLane> steer;
    FloatLane speed;
    std::optional<ByteLane> abs;
    std::optional<FloatLane> delta;
    std::optional<FloatLane> thr_raw;
    std::optional<FloatLane> thr_flt;
    std::optional<FloatLane> brk_raw;
    std::optional<FloatLane> brk_flt;
    std::optional<FloatLane> clu_raw;
    std::optional<FloatLane> clu_flt;
    std::optional<FloatLane> bpres;
    std::optional<FloatLane> ffb;
    std::optional<FloatLane> steer_ratio;
    std::optional<ByteLane> tc;
    std::optional<FloatLane> lock;
    std::optional<FloatLane> slip;
    std::optional<FloatLane> sad;
};

// Appends the frames of both runs (the two halves of a circular queue), one
// JSON object each, separated by ","; the caller writes the enclosing "[" and
// "]". Absent or non-finite samples are null; array lengths are not compared.
void write_overlay_trace_frames(std::string& out, std::span<const OverlayTraceFrame> first,
                                std::span<const OverlayTraceFrame> second = {});

}  // namespace zv::overlays
