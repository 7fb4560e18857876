#pragma once

// The programmes' IPC commands on the services they need: read the button
// bindings view, set or clear one slot, preview a plan, dismiss a suggested
// preparation, read the programme status, act on the running programme and
// activate one.

#include "core/async.hpp"
#include "core/sync_state.hpp"
#include "ipc/command_row.hpp"
#include "ipc/slot.hpp"
#include "observation/live_service.hpp"
#include "programmes/bindings_state.hpp"
#include "programmes/button_listener.hpp"
#include "programmes/front_end.hpp"
#include "programmes/programme_controller.hpp"
#include "programmes/programme_error.hpp"
#include "storage/local_database.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace zv::sync {
struct SyncService;
}

namespace zv::programmes {

// What the programme commands read of live observation, given by the application.
struct ProgrammeLiveSide {
    // The key of the live session the driver is in: empty without live
    // observation or a session; "programLiveBusy" while the live state stays locked.
    std::function<core::async::Task<std::expected<std::string, ProgrammeError>>()> session_key;
    // The live service the live host placed; null before it has run or when it has none.
    std::function<std::shared_ptr<observation::LiveService>()> service = [] { return std::shared_ptr<observation::LiveService>(); };
};

// What the programme commands take of the account side, given by the
// application; each is empty or null until setup has opened it.
struct ProgrammeAccountSide {
    // The signed-in account.
    std::function<std::optional<core::AccountKey>()> account = [] { return std::optional<core::AccountKey>(); };
    // The cloud's races and their programmes.
    std::function<std::shared_ptr<sync::SyncService>()> sync_service = [] { return std::shared_ptr<sync::SyncService>(); };
    // The local database the activations are stored in.
    std::function<std::shared_ptr<storage::LocalDatabase>()> database = [] { return std::shared_ptr<storage::LocalDatabase>(); };
};

// The slots are loaded by the live host's start or by the first programme
// command, whichever comes first; the live and account sides are given when
// the services are made.
struct ProgrammeServices {
    explicit ProgrammeServices(ProgrammeLiveSide live_side, ProgrammeAccountSide account_side = {})
        : live(std::move(live_side)), account(std::move(account_side)) {}

    ipc::Slot<ProgrammeBindingsState> bindings;
    ipc::Slot<ProgrammeButtonListener> button_listener;
    ipc::Slot<ProgrammeFrontEnd> front_end;
    ipc::Slot<ProgrammeController> controller;
    const ProgrammeLiveSide live;
    const ProgrammeAccountSide account;
};

// Their rows, for the application's command table.
std::span<const ipc::CommandRowOf<ProgrammeServices>> programme_command_rows();
std::span<const ipc::CommandRowOf<ProgrammeServices>> programme_suggestion_command_rows();
std::span<const ipc::CommandRowOf<ProgrammeServices>> programme_status_command_rows();
std::span<const ipc::CommandRowOf<ProgrammeServices>> programme_action_command_rows();
std::span<const ipc::CommandRowOf<ProgrammeServices>> programme_activation_command_rows();

}  // namespace zv::programmes
