/*
 * Keeps compressed laps in an on-disk store and serves them again, as an optional aid to reading
 * cloud laps. `read_cloud_lap_with_retention` hashes the download, looks for a retained copy under
 * that digest, and seals either the copy or the download; a lap sealed from the download is then
 * offered to the store. The holder carries the one open store and the scope it currently serves,
 * so `analysis_cache_for_scope` has to run before the scope checks can pass. Cache faults end as a
 * miss or a debug line, while faults of the lap itself or of the budget reach the caller.
 */
#include "history/cache_retention.hpp"

#include "core/log.hpp"
#include "core/try.hpp"

#include <spdlog/logger.h>

#include <string>
#include <utility>

namespace zv::history::persistent_cache {

namespace {

using core::log::logger;

// Inventory, evict, write: the retention proper once a store serves `scope`.
std::expected<void, CacheFault> keep_lap_entry(const AnalysisCacheHolder& holder, const LapManifest& lap,
                                               const telemetry::ReadBudget& budget) {
    // This also proves that `holder.store` is set, which the dereference below relies on.
    if (auto checked = check_cache_store_scope(holder, lap.identity.scope, lap.identity, budget); !checked) {
        return checked;
    }
    const AnalysisCacheStore& store = *holder.store;
    const std::span<const std::uint8_t> blob = lap.compressed_blob;
    // A blob larger than the whole store could not fit even after evicting everything, so it is
    // refused before anything is deleted.
    if (blob.size() > kMaxPayloadBytes || blob.size() > store.max_total_bytes) {
        return std::unexpected(CacheFault::over_limit);
    }
    auto digest = ZV_TRY(cache_sha256_hex(blob, budget));
    // The digest becomes part of the entry's name and header, so bytes that do not match the
    // manifest must not be filed under it.
    if (digest != lap.decoded.compressed_sha256) return std::unexpected(CacheFault::invalid_entry);

    auto identity = ZV_TRY(identity_from_selection(lap.identity));
    auto name = ZV_TRY(cache_entry_file_name(identity, digest));
    Header header{.schema_version = 1,
                  .identity = std::move(identity),
                  .compressed_sha256 = digest,
                  .decoded_sha256 = lap.decoded.decoded_sha256,
                  .compressed_bytes = blob.size(),
                  .version_evidence = lap.decoded.version_evidence,
                  .units_contract = std::nullopt};
    // `find_retained_lap` derives the contract from the version evidence in the same way and
    // compares the two, absence included.
    if (const auto units = expected_units_contract(header.version_evidence)) header.units_contract = std::string(*units);
    auto text = ZV_TRY(serialize_cache_header(header));
    // Everything that can fail without touching the store comes before the eviction, so a lap that
    // cannot be written costs no retained entry.
    if (text.size() > kMaxHeaderBytes) return std::unexpected(CacheFault::over_limit);

    auto entries = ZV_TRY(take_cache_inventory(store, budget));
    std::uint64_t total = 0;
    for (const CacheInventoryEntry& entry : entries) {
        // The same identity and digest are already stored, so nothing is evicted or written.
        if (entry.name == name) return {};
        total += entry.compressed_bytes;
    }
    std::size_t count = entries.size();
    // Evicts from the front, relying on an inventory listed oldest first, until one more entry
    // fits. With a limit of 100 bytes, entries of 40 and 50 and a new blob of 20, the total of 110
    // is too much; dropping the 40 gives 70 and the loop ends. The count test uses >= to leave a
    // place for the new entry.
    for (auto oldest = entries.begin(); oldest != entries.end() &&
                                         (count >= store.max_entries || total + blob.size() > store.max_total_bytes);
         ++oldest) {
        // Stopping here leaves the earlier deletions in place; the store is merely smaller.
        if (auto in_time = check_cache_budget(budget); !in_time) return in_time;
        if (auto deleted = delete_cache_file(store, oldest->name); !deleted) return deleted;
        total -= oldest->compressed_bytes;
        --count;
    }
    return write_cache_entry(store, name, text, blob, budget);
}

}  // namespace

// Returns a pointer into the holder, or null when no store can serve the scope. An open store is
// not reopened for another scope, only `store_scope` changes; an invalid scope leaves the former
// one standing.
AnalysisCacheStore* analysis_cache_for_scope(AnalysisCacheHolder& holder, const core::OwnerScope& scope,
                                             const telemetry::ReadBudget& budget) {
    if (holder.store) {
        if (!core::is_valid_owner_scope(scope)) return nullptr;
        holder.store_scope = scope;
        return &*holder.store;
    }
    if (!holder.data_folder) return nullptr;
    if (!check_cache_budget(budget) || !core::is_valid_owner_scope(scope)) return nullptr;
    auto store = open_analysis_cache_store(*holder.data_folder);
    if (!store) return nullptr;
    store->max_entries = kMaxCacheEntries;
    store->max_total_bytes = kMaxCacheTotalBytes;
    // The new store must get through one inventory within the budget before the holder takes it.
    // On failure the holder stays empty, so a later call tries again.
    if (!take_cache_inventory(*store, budget) || !check_cache_budget(budget)) return nullptr;
    holder.store = std::move(*store);
    holder.store_scope = scope;
    return &*holder.store;
}

std::expected<Identity, CacheFault> identity_from_selection(const LapIdentityRecord& record) {
    // A cloud lap needs its metadata revision to be identified; a local one may lack it.
    if (!record.sim || (record.source == LapSource::cloud && !record.metadata_revision)) {
        return std::unexpected(CacheFault::invalid_entry);
    }
    return Identity{.scope_owner = record.scope.owner_id,
                    .environment = record.scope.environment,
                    .workspace = record.scope.workspace_id,
                    .source = record.source,
                    .owner = record.owner.verified_id,
                    .session = record.session_id,
                    .lap = record.lap_id,
                    .sim = *record.sim,
                    .metadata_revision = record.metadata_revision};
}

std::expected<void, CacheFault> check_cache_store_scope(const AnalysisCacheHolder& holder,
                                                        const core::OwnerScope& scope,
                                                        const LapIdentityRecord& record,
                                                        const telemetry::ReadBudget& budget) {
    if (auto in_time = check_cache_budget(budget); !in_time) return in_time;
    // `store_scope` moves with each scope served, so a store since bound to another scope is
    // caught here.
    if (!holder.store || holder.store_scope != scope) return std::unexpected(CacheFault::scope_changed);
    if (auto belongs = check_lap_identity_for_scope(record, scope); !belongs) {
        // Only a scope change keeps its meaning; other identity failures become an invalid entry.
        return std::unexpected(belongs.error() == LocalReadFailure::scope_changed ? CacheFault::scope_changed
                                                                                  : CacheFault::invalid_entry);
    }
    return check_analysis_cache_store(*holder.store);
}

// Each failure on the way, a spent budget included, comes back as no lap, which the caller treats
// as a miss.
std::optional<RetainedLap> find_retained_lap(AnalysisCacheHolder& holder, const core::OwnerScope& scope,
                                             const LapIdentityRecord& record, std::string_view compressed_sha256,
                                             const telemetry::ReadBudget& budget) {
    const AnalysisCacheStore* store = analysis_cache_for_scope(holder, scope, budget);
    if (store == nullptr || !check_cache_store_scope(holder, scope, record, budget)) return std::nullopt;
    auto built = identity_from_selection(record);
    if (!built) return std::nullopt;
    const Identity& identity = *built;
    auto name = cache_entry_file_name(identity, compressed_sha256);
    // The inventory is used only as a test here: a store that cannot be listed is not read from.
    if (!name || !take_cache_inventory(*store, budget)) return std::nullopt;
    auto opened = open_cache_entry_file(*store, *name);
    // Two cases: opening failed, or it succeeded with no such entry.
    if (!opened || !*opened) return std::nullopt;
    const os::UniqueFd fd = std::move(**opened);
    auto header = read_cache_entry_header(fd.get(), budget);
    // The name already derives from identity and digest, but the header is what the file itself
    // claims, so both are compared again.
    if (!header || identity_differs(header->identity, identity) || header->compressed_sha256 != compressed_sha256) {
        return std::nullopt;
    }
    auto payload = read_cache_payload(fd.get(), *header, budget);
    if (!payload) return std::nullopt;
    // The header's digest is only a statement; hashing the payload shows that the bytes really are
    // the ones asked for.
    auto digest = cache_sha256_hex(*payload, budget);
    if (!digest || *digest != compressed_sha256) return std::nullopt;
    auto lap = decode_lap_for_sealing(std::move(*payload), budget, *digest);
    if (!lap || lap->decoded().decoded_sha256 != header->decoded_sha256 ||
        lap->decoded().version_evidence != header->version_evidence) {
        return std::nullopt;
    }
    const auto units = expected_units_contract(lap->decoded().version_evidence);
    if (header->units_contract != (units ? std::optional<std::string>(*units) : std::nullopt)) return std::nullopt;
    // The store passed this check before the file was opened; repeating it after the read drops a
    // lap whose store changed meanwhile.
    if (!secure_cache_handle(fd.get(), false) || !check_analysis_cache_store(*store)) return std::nullopt;
    return RetainedLap{std::move(*lap)};
}

std::expected<const LapManifest*, LocalReadFailure> read_cloud_lap_with_retention(
    AnalysisCacheState* state, const LapIdentityRecord& record, std::span<const std::uint8_t> blob,
    const std::optional<std::string>& expected_compressed_sha256, const telemetry::ReadBudget& budget,
    CloudLapSealer& sealer) {
    // Does not wait for the lock: without a state or with the lock taken, the lap is sealed
    // without the cache.
    auto guard = state != nullptr ? state->try_lock() : std::nullopt;
    // A poisoned lock is let go unchanged: the cache may be half-changed.
    if (guard && guard->poisoned()) guard.reset();
    if (!guard) return sealer.seal(std::nullopt);

    ZV_TRY(telemetry::check_read_budget(budget));
    ZV_TRY(check_lap_identity_for_scope(record, record.scope));
    if (record.source == LapSource::cloud && !record.metadata_revision) {
        return std::unexpected(LocalReadFailure::invalid_data);
    }
    if (blob.size() > kMaxPayloadBytes) return std::unexpected(LocalReadFailure::too_large);
    auto digest = ZV_TRY(telemetry::sha256_hex_within_budget(blob, budget));
    ZV_TRY(sealer.check_download(digest));
    // Tested before the cache is consulted, so a retained copy cannot hide a download whose
    // content changed.
    if (expected_compressed_sha256 && *expected_compressed_sha256 != digest) {
        return std::unexpected(LocalReadFailure::content_changed);
    }

    // Starts as a failure so that a miss and a retained copy that will not seal both lead to the
    // fallback below.
    std::expected<const LapManifest*, LocalReadFailure> sealed = std::unexpected(LocalReadFailure::source_unavailable);
    if (auto retained = find_retained_lap(**guard, record.scope, record, digest, budget)) {
        // Nothing is written for a lap served from its retained copy.
        sealed = sealer.seal(std::move(*retained));
    }
    if (!sealed) {
        sealed = sealer.seal(std::nullopt);
        if (!sealed) return sealed;
        // Reports nothing back: a lap that could not be retained is still returned.
        retain_analysis_lap(**guard, **sealed, budget);
    }
    // A budget that ran out during sealing or retention fails the read even though the lap is
    // ready.
    ZV_TRY(telemetry::check_read_budget(budget));
    return sealed;
}

void retain_analysis_lap(AnalysisCacheHolder& holder, const LapManifest& lap, const telemetry::ReadBudget& budget) {
    if (analysis_cache_for_scope(holder, lap.identity.scope, budget) == nullptr) return;
    if (!keep_lap_entry(holder, lap, budget)) {
        logger<"analysis::lap_host">()->debug("Optional analysis retention unavailable");
    }
}

}  // namespace zv::history::persistent_cache
