#pragma once

// The running tally of one sync cycle: what the phases uploaded or failed,
// whether the server asked every client to wait or demanded a newer client,
// and whether the token was refused or the backend unreachable. The phases
// write it and read its stop flags; the cycle hands it to the sync loop.
// It belongs to the one task that runs the cycle, so it needs no lock; a
// cycle starts it as `CycleOutcome{.account = account}`.

#include "core/sync_state.hpp"
#include "sync/service.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zv::sync {

struct CycleOutcome {
    // Whole seconds the server asked every client to wait.
    std::optional<std::uint64_t> server_pause_secs;
    // Stays "no reason" until a phase records a pause.
    ServerPauseReason server_pause_reason = ServerPauseReason::none;
    // The client version a refusal of an outdated client demanded.
    std::optional<std::string> required_client_version;
    std::uint32_t sessions_synced = 0;
    std::uint32_t sessions_failed = 0;
    std::uint32_t laps_synced = 0;
    std::uint32_t laps_failed = 0;
    // Unowned sessions adopted on the cloud's evidence.
    std::uint32_t sessions_adopted = 0;
    // Session ids in selection order, kept right after the selection query.
    std::vector<std::string> selected_sessions;
    // Session ids that reached the cloud this cycle, in order.
    std::vector<std::string> reached_cloud;
    core::AccountKey account;
    // The backend could not be reached; the cycle's uploads ended.
    bool offline = false;
    // The token was lost or refused during the cycle.
    bool unauthorized = false;

    // Whether the phases should stop: a server pause or a demanded client
    // version was recorded, or the backend is offline or the token refused.
    bool stopped() const {
        return server_pause_secs.has_value() || required_client_version.has_value() || offline || unauthorized;
    }
};

}  // namespace zv::sync
