#pragma once

// What the live commands are bound to: the live host's pieces, placed by the
// live host's start (the service and what hangs on it stay empty when live
// observation could not start), and what the commands take of the
// application, given once when the services are made.

#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/owner_scope.hpp"
#include "ipc/command_row.hpp"
#include "ipc/slot.hpp"
#include "kernel/programme/live_objective.hpp"
#include "kernel/live_reads.hpp"
#include "observation/demand_owner.hpp"
#include "observation/live_service.hpp"
#include "observation/notice_preference.hpp"
#include "observation/result_writer_slot.hpp"
#include "strategy/strategy_policy_commands.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>

namespace zv::observation {

// The signed-in account as the strategy policy commands scope their work by.
struct LivePolicyAccount {
    // The account's owner scope in the analysis workspace, read within `deadline`; none when it is not in time.
    std::function<core::async::Task<std::optional<core::OwnerScope>>(core::MonotonicTime deadline)> owner_scope_within;
    std::function<std::uint64_t()> account_epoch;
};

// What the live commands reach of the rest of the application. An empty
// callback does nothing (and no account: the policy commands are unavailable).
struct LiveAppSide {
    // The overlays, hidden as the simulator changes.
    std::function<void()> hide_overlays;
    // Hidden until live observation restarts, as it is switched off.
    std::function<void()> hide_overlays_until_restart;
    // Shown again once live observation is switched on.
    std::function<void()> rearm_overlays;
    // None while the application state or its account is missing.
    std::function<std::optional<LivePolicyAccount>()> policy_account;
};

struct LiveServices {
    explicit LiveServices(LiveAppSide app_side) : app(std::move(app_side)) {}

    ipc::Slot<LiveService> service;
    ipc::Slot<LiveDemandOwner> demand_owner;
    ipc::Slot<TelemetryNoticeState> telemetry_notice;
    ipc::Slot<kernel::AnalysisHostState> analysis_host;
    ipc::Slot<kernel::ObjectiveHost> objective_host;
    ipc::Slot<strategy::StrategyPolicySlot> strategy_policy;
    ipc::Slot<LiveResultWriterSlot> result_writer;
    const LiveAppSide app;
};

// The live commands' rows, for the application's command table: switch live
// observation on and off, choose the simulator, read the live status and
// reads, the live objective and the live strategy policy. Each serves only
// the main window; the work runs on the blocking pool.
std::span<const ipc::CommandRowOf<LiveServices>> live_command_rows();

}  // namespace zv::observation
