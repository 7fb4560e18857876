#pragma once

// Once per account, in the background: stored iRacing race sessions without
// race facts, or with facts that lack a grid source, get their facts from
// their .ibt files read again. The pass works one file at a time, newest races
// first, stays out of the way while files are processed, while automatic sync
// is paused and while the driver may be in the car, takes the sync exclusion
// only for the moment it writes (never stopping a running cycle), queues each
// uploaded session whose facts changed for upload again and pauses after each
// file so that those re-uploads spread out. A completed pass is recorded per
// account, so later runs do nothing.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/sync_state.hpp"
#include "files/file_timestamps.hpp"
#include "files/processing_activity.hpp"
#include "ibt/watcher_state.hpp"
#include "storage/local_database.hpp"
#include "files/locked_file.hpp"

namespace zv::ibt {

struct RaceFactsBackfillTiming {
    std::chrono::milliseconds initial_delay{120'000};
    // After a file, per race whose stored facts changed.
    std::chrono::milliseconds pause_per_updated_race{120'000};
    // After a file that changed no race.
    std::chrono::milliseconds pause_without_update{5'000};
    // While the pass is held back: processing, paused sync, driver in the car,
    // the session start correction not yet finished.
    std::chrono::milliseconds held_back_step{30'000};
    // While a sync cycle runs or the exclusion is taken.
    std::chrono::milliseconds exclusion_step{5'000};
};

// The sealed (encrypted) settings store that keeps the per-account completion
// marker, as the starter hands it over: read gives the value (none without
// one) or an error text; write stores it. Both are required.
struct SealedSettingsAccess {
    std::function<std::expected<std::optional<std::string>, std::string>(storage::Connection&, std::string_view key)>
        read;
    std::function<std::expected<void, std::string>(storage::Connection&, std::string_view key, std::string_view value)>
        write;
};

struct RaceFactsBackfillContext {
    storage::LocalDatabase database;
    std::shared_ptr<core::SyncState> sync;
    // Held back while any telemetry file of either simulator is being processed.
    std::shared_ptr<files::ProcessingActivity> activity;
    std::shared_ptr<const std::atomic<bool>> auto_sync_paused;
    // Required; asked on the blocking pool. An exception counts as "may be on track".
    std::function<bool()> driver_may_be_on_track;
    SealedSettingsAccess settings;
    core::async::Executor blocking;
    const core::Clock* clock = nullptr;  // the system clock when null
    // The zone the stored starts were settled in: the machine's own.
    files::WallClockZone zone = files::WallClockZone::machine();
    RaceFactsBackfillTiming timing;
    files::LockedFileWait pause = files::runtime_wait();
};

struct RaceFactsBackfillOutcome {
    std::uint32_t updated = 0;     // races whose stored facts changed
    std::uint32_t unchanged = 0;
    std::uint32_t unmatched = 0;   // session groups without facts or without a stored session
    std::uint32_t missing = 0;     // files no longer on disk
    std::uint32_t unreadable = 0;  // files the parser refuses for good
    std::uint32_t failed = 0;      // files to try again on a later run
    // Ended early because the account changed or a read failed; no marker.
    bool stopped = false;

    friend bool operator==(const RaceFactsBackfillOutcome&, const RaceFactsBackfillOutcome&) = default;
};

// "race_facts_backfill:v1:<owner user id>:<environment>".
std::string race_facts_backfill_marker_key(const core::AccountKey& account);

// A stored marker counts when its trimmed text is a whole number above 0
// that fits 32 bits, with an optional "+".
bool race_facts_backfill_marker_counts(std::string_view value);

// Whether two facts texts are the same JSON value (key order and white space
// aside); a text that is not JSON equals nothing.
bool same_race_facts(std::string_view stored, std::string_view fresh);

// One pass, for the account signed in when it starts.
core::async::Task<RaceFactsBackfillOutcome> run_race_facts_backfill(RaceFactsBackfillContext context);

}  // namespace zv::ibt
