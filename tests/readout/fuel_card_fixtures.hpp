#pragma once

// A lap-counted iRacing race as the fuel card reads it: the live status and
// the fuel observations taken for it, with the laps observed at the line.

#include <vector>

#include "frame_result_fixtures.hpp"
#include "readout/frame/fuel_card.hpp"

namespace zv::readout::fuel_fixtures {

using frame_fixtures::active_status;
using frame_fixtures::measured;

inline kernel::NativeFuelWindow lap(std::uint32_t number, double used, std::uint64_t samples = 600) {
    kernel::NativeFuelWindow w;
    w.lap_counter = number;
    w.observed_samples = samples;
    w.consumed_litres.value = used;
    w.snapshot_revision = 100 + number;
    return w;
}

// A race of `remaining` laps left out of 30, with `level` litres in the tank
// and the laps given, as the kernel reports them for the status.
struct Race {
    live::LiveStatusDto status = active_status();
    kernel::FuelPitObservations o = frame_fixtures::observations_for(status);

    explicit Race(float level = 20.0F, double remaining = 6.0, std::vector<kernel::NativeFuelWindow> laps = {}) {
        o.continuity_unknown = false;
        o.adapter = status.session->adapter;
        o.current_fuel = level;
        o.windows = laps.empty() ? std::vector{lap(1, 2.5), lap(2, 2.5), lap(3, 2.5)} : std::move(laps);
        o.session_limits->max_laps = live::SessionLimit{live::LimitState::valid, {}, 30.0};
        o.session_limits->laps_remaining = live::SessionLimit{live::LimitState::valid, {}, remaining};
        status.channels = live::LiveChannels{};
        status.channels->lap = measured(24.0);
        status.channels->fuel_litres = measured(level);
    }
    FuelCard card(double margin = 1.0, FuelWindow window = FuelWindow::Last3) const {
        return fuel_card(o, status, window, margin, 77);
    }
};

}  // namespace zv::readout::fuel_fixtures
