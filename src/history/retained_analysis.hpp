#pragma once

// The process's one holder of the persistent analysis cache and the two ways
// retained entries go: the cleanup that deletes every entry (the wipe of all
// of the user's data) and the purge of given sessions (reprocessing).
// Lap reads only try the state's mutex and skip the cache when it is held;
// cleanup and purge wait for it. Both run on a blocking worker and report a
// failure as one fixed sentence.

#include "history/persistent_cache.hpp"
#include "core/async.hpp"
#include "core/owner_scope.hpp"
#include "core/uuid.hpp"
#include "telemetry/read_budget.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zv::history::persistent_cache {

// What the state's mutex guards. The store is opened by the first lap read
// that reaches the cache and stays open (the lock file held) for the rest of
// the process; a failed open leaves none, and the next read tries again.
struct AnalysisCacheHolder {
    // None: no application data folder is known, and the cache is never used.
    std::optional<std::filesystem::path> data_folder;
    std::optional<AnalysisCacheStore> store;
    // The owner scope of the open store's latest use.
    std::optional<core::OwnerScope> store_scope;
};

using AnalysisCacheState = core::async::Mutex<AnalysisCacheHolder>;

// Created once per process at start-up; no store is open yet.
std::shared_ptr<AnalysisCacheState> make_analysis_cache_state(std::optional<std::filesystem::path> data_folder);

inline constexpr std::string_view kCleanupCancelled = "Analysis cleanup cancelled or expired";
inline constexpr std::string_view kCleanupUnavailable = "Analysis cleanup unavailable";
inline constexpr std::string_view kCleanupFailed = "Retained analysis cleanup failed";
inline constexpr std::string_view kCleanupWorkerUnavailable = "Analysis cleanup worker unavailable";
inline constexpr std::string_view kPurgeCancelled = "Analysis purge cancelled or expired";
inline constexpr std::string_view kPurgeUnavailable = "Analysis purge unavailable";
inline constexpr std::string_view kPurgeFailed = "Retained analysis purge failed";
inline constexpr std::string_view kPurgeWorkerUnavailable = "Analysis purge worker unavailable";

// Deletes every retained entry: through the open store, else through a store
// opened only for this and closed again, else (no data folder known) nothing.
// Waits for the state's mutex. Blocking.
std::expected<void, std::string> cleanup_retained_analysis(AnalysisCacheState& state,
                                                           const telemetry::ReadBudget& budget);

// Deletes the retained entries of `sessions` and every defective entry, the
// same way. Waits for the state's mutex. Blocking.
std::expected<void, std::string> purge_retained_analysis(AnalysisCacheState& state,
                                                         std::span<const core::Uuid> sessions,
                                                         const telemetry::ReadBudget& budget);

}  // namespace zv::history::persistent_cache
