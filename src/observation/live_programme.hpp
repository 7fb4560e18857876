#pragma once

// The kernel's programme slot as the programme commands reach it: a snapshot
// of the installed programme for the front end, and the replacement of the
// installed programme, which closes the one that was there so its results
// are stored.

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "observation/car_location.hpp"
#include "kernel/programme/program_actions.hpp"
#include "observation/live_service.hpp"
#include "programme_model/engine.hpp"

namespace zv::observation {

struct LiveProgrammeSnapshot {
    // None while no programme is installed.
    std::optional<programme_model::ProgrammeObjectiveView> view;
    // The lap ledger of each stage that has one: its plan position from 0, and the summary.
    std::vector<std::pair<std::uint8_t, programme_model::StintRunSummary>> stage_laps;
    CarLocation location = CarLocation::unknown;
};

// None once the live host is shut down. The car location is read first: it
// may wait on the live runtime, which the kernel's lock must never do.
std::optional<LiveProgrammeSnapshot> live_programme_snapshot(LiveService& service);

// Installs `engine` (none: no programme) under the kernel's lock; the stints
// the replacement closed of the programme that was there (empty without
// one). None once the live host is shut down.
std::optional<std::vector<programme_model::ClosedStintRecord>> replace_live_programme(
    LiveService& service, std::optional<programme_model::ProgrammeEngine> engine);

// Starts the new engine from what the replaced programme closed; pure work,
// it runs under the kernel's lock.
using ProgrammeSeed =
    std::function<void(programme_model::ProgrammeEngine& engine, const std::vector<programme_model::ClosedStintRecord>& closed)>;

// The replacement with `seed` run between the close of the old programme
// and the install of the new one, under one holding of the kernel's lock:
// no frame or action sees the slot empty in between. None, and nothing
// changed, once the live host is shut down.
std::optional<std::vector<programme_model::ClosedStintRecord>> swap_live_programme(
    LiveService& service, std::optional<programme_model::ProgrammeEngine> engine, const ProgrammeSeed& seed);

// Runs the action on the installed programme under the kernel's lock and
// hands what it closed to the result writer; whether the programme changed
// (false without one). None once the live host is shut down.
std::optional<bool> act_on_live_programme(LiveService& service, kernel::StageAction action);

}  // namespace zv::observation
