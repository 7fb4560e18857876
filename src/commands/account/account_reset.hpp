#pragma once

// The commands on all of the signed-in account's data at once, each confirmed
// by the auth-scope revision the front end last saw: force_resync_all marks
// every uploaded row of the account for upload again; nuclear_reset deletes
// the account's data in the cloud and on this PC; preview_telemetry_deletion
// lists what a deletion of the account's cloud telemetry would remove.

#include "commands/command_reply.hpp"
#include "commands/history/lap_host.hpp"
#include "commands/local_read.hpp"
#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/owner_scope.hpp"
#include "core/sync_state.hpp"
#include "core/uuid.hpp"
#include "engineer/reset_lease.hpp"
#include "sync/service.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zv::commands {

// ForceResyncResult JSON, or a plain refusal. Wakes the sync loop after marking.
core::async::Task<CommandReply> force_resync_all(LocalRead local, std::string expected_auth_scope_revision);

// What a reset works with besides the sync service.
struct ResetHosts {
    // The analysis workspace the account's scope is read for; nil while its
    // identity is unavailable, which refuses the reset.
    core::Uuid workspace;
    // The engineer host whose conversation store goes with the account's
    // data; none while the program runs no engineer host.
    std::optional<engineer::EngineerHostHandles> engineer;
    // The lap host: its reader is the analysis gate the reset holds until
    // the retained analysis is cleared, and its persistent analysis cache is
    // what the reset clears; none while the program runs no lap host.
    std::shared_ptr<LapHostState> lap_host = nullptr;
    // The blocking pool the cache cleanup runs on.
    core::async::Executor blocking = {};
};

struct ResetLimits {
    // How long the sync exclusion is waited for.
    std::chrono::nanoseconds exclusion_wait = std::chrono::seconds(10);
    // How long a running lap read is waited for.
    std::chrono::nanoseconds analysis_gate_wait = std::chrono::seconds(10);
    // The whole reset, from the request.
    std::chrono::nanoseconds whole_reset = std::chrono::seconds(120);
};

// "Reset cancelled because the account changed." when the live account epoch
// is not `expected`, else "Reset deadline exceeded. Please retry." once the
// deadline has come.
std::expected<void, std::string> ensure_reset_current(const sync::BackendConnection& backend, std::uint64_t expected,
                                                      core::MonotonicTime deadline);

// The reset worker: fences the sync loop, lap reads and the engineer, moves the
// account epoch so that cloud work still running for the account gives up,
// deletes in the cloud, then wipes the account's rows here in one
// transaction, has the engineer host wipe its store and clears the retained
// analysis entries. The reset result JSON, or the failure text. `expected` is
// the owner scope the request was accepted under.
core::async::Task<CommandReply> reset_account_data(std::shared_ptr<sync::SyncService> service,
                                                   core::OwnerScope expected, core::MonotonicTime deadline,
                                                   ResetHosts hosts, ResetLimits limits = {});

core::async::Task<CommandReply> nuclear_reset(std::shared_ptr<sync::SyncService> service,
                                              std::string expected_auth_scope_revision, ResetHosts hosts,
                                              ResetLimits limits = {});

// The backend's deletion inventory rows as a JSON array.
core::async::Task<CommandReply> preview_telemetry_deletion(std::shared_ptr<sync::SyncService> service,
                                                           std::string expected_auth_scope_revision);

}  // namespace zv::commands
