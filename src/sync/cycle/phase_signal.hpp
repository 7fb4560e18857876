#pragma once

// What one failed request of the upload phases says beyond its own item: a
// wait the server asks of every client, a demanded client version, a refused
// sign-in, and whether the item's error budget pays for it. Signals merge
// into the cycle's tally, whose stop flags end the phases.

#include "sync/cycle/cycle_outcome.hpp"
#include "sync/service.hpp"
#include "sync/sync_error.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace zv::sync {

struct ServerPauseRequest {
    std::uint64_t seconds = 0;
    ServerPauseReason reason = ServerPauseReason::none;

    friend bool operator==(const ServerPauseRequest&, const ServerPauseRequest&) = default;
};

struct PhaseSignal {
    std::optional<ServerPauseRequest> pause;
    std::optional<std::string> required_version;
    // The token is missing or was refused.
    bool auth_failed = false;
    // The failed item pays one from its error budget.
    bool counts_as_failure = false;

    friend bool operator==(const PhaseSignal&, const PhaseSignal&) = default;
};

// Only rate limits, draining uploads and an unready backend pause every
// client; a backfill hold and an archived source concern single items.
PhaseSignal classify_phase_error(const SyncError& error);

// Merges the signal into the tally: a demanded version replaces the earlier
// one, a pause replaces the earlier pause (the latest wins, not the longest),
// a refused sign-in marks the tally unauthorized for good. Gives back
// `auth_failed`. A pause above 20 minutes is logged as an error once per process.
bool absorb_phase_signal(CycleOutcome& outcome, const PhaseSignal& signal);
// The same with the once-only flag given, so that tests own theirs.
bool absorb_phase_signal(CycleOutcome& outcome, const PhaseSignal& signal, std::atomic<bool>& absurd_pause_logged);

}  // namespace zv::sync
