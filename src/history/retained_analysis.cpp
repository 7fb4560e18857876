/*
 * Deletes retained analysis entries, all of them or those of given sessions, through the store
 * that the state's mutex guards. Both operations check the budget, wait for the mutex, refuse a
 * poisoned state and pass their work to with_cache_store, which picks the store. The lock is held
 * until the work ends, so nobody else can open or use the holder's store meanwhile. A failure
 * inside the work comes back as a plain false, which each operation turns into its own fixed
 * sentence.
 */
#include "history/retained_analysis.hpp"

#include <set>
#include <utility>

namespace zv::history::persistent_cache {

namespace {

// Runs `work` on the open store, or on a store opened for it alone and closed
// again; nothing without a data folder. False when anything failed.
template <class Work>
bool with_cache_store(AnalysisCacheHolder& holder, const telemetry::ReadBudget& budget, Work&& work) {
    if (holder.store) return work(*holder.store);
    // Counts as success: the cache is never used without a folder, so there is nothing to delete.
    if (!holder.data_folder) return true;
    if (!check_cache_budget(budget)) return false;
    auto store = open_analysis_cache_store(*holder.data_folder);
    if (!store) return false;
    return work(*store);
}

}  // namespace

std::shared_ptr<AnalysisCacheState> make_analysis_cache_state(std::optional<std::filesystem::path> data_folder) {
    return std::make_shared<AnalysisCacheState>(AnalysisCacheHolder{std::move(data_folder), std::nullopt, std::nullopt});
}

std::expected<void, std::string> cleanup_retained_analysis(AnalysisCacheState& state,
                                                           const telemetry::ReadBudget& budget) {
    if (!check_cache_budget(budget)) return std::unexpected(std::string(kCleanupCancelled));
    auto guard = state.lock();
    if (guard.poisoned()) return std::unexpected(std::string(kCleanupUnavailable));
    // The wait for the mutex may have used up the budget, so it is checked again before anything
    // is deleted.
    if (!check_cache_budget(budget)) return std::unexpected(std::string(kCleanupCancelled));
    const bool cleared = with_cache_store(*guard, budget, [&budget](const AnalysisCacheStore& store) {
        return clear_analysis_cache(store, budget).has_value();
    });
    if (!cleared) return std::unexpected(std::string(kCleanupFailed));
    return {};
}

std::expected<void, std::string> purge_retained_analysis(AnalysisCacheState& state,
                                                         std::span<const core::Uuid> sessions,
                                                         const telemetry::ReadBudget& budget) {
    // Repeated ids collapse in the set. An empty list still runs the purge, because defective
    // entries go as well.
    const std::set<core::Uuid> wanted(sessions.begin(), sessions.end());
    if (!check_cache_budget(budget)) return std::unexpected(std::string(kPurgeCancelled));
    auto guard = state.lock();
    if (guard.poisoned()) return std::unexpected(std::string(kPurgeUnavailable));
    const bool purged = with_cache_store(*guard, budget, [&](const AnalysisCacheStore& store) {
        return purge_cached_sessions(store, wanted, budget).has_value();
    });
    if (!purged) return std::unexpected(std::string(kPurgeFailed));
    return {};
}

}  // namespace zv::history::persistent_cache
