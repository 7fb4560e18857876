#pragma once

// Braking-zone detection: the brake runs of a lap and one measured zone per run.

#include <span>
#include <vector>

#include "telemetry/braking_zone.hpp"
#include "telemetry/lap_math.hpp"
#include "telemetry/lap_sample.hpp"

namespace zv::telemetry {

// Inclusive index ranges of the runs with brake above 0.05, runs at most half a
// second apart joined, joined runs spanning less than 0.2 s dropped. A sample
// rate that is not finite and positive counts as 60 Hz.
std::vector<SampleRange> find_brake_runs(std::span<const LapSample> samples, double sample_rate);

// One zone per brake run, numbered from 1 in lap order, with every numeric field
// filled; classification, template index, phases and events are left absent.
std::vector<BrakingZone> detect_braking_zones(std::span<const LapSample> samples, double sample_rate);

}  // namespace zv::telemetry
