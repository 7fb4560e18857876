#pragma once

// How a cloud lap read uses the persistent analysis cache, in the blocking
// step that seals a downloaded blob. The caller (the cloud read, which owns
// the read context and the manifest builder) goes like this:
//
//   1. `state.try_lock()`; held elsewhere or poisoned: seal from the download
//      alone and never touch the cache (a poisoned guard is let go unchanged).
//   2. Check its request, hash the download and run its context check.
//   3. `find_retained_lap` with the lap's identity record and the download's digest:
//      a hit gives a retained payload already decoded and proven; seal the lap
//      from it and write nothing. A miss (none) means: seal from the download.
//   4. After sealing from the download, `retain_analysis_lap` keeps the blob
//      for next time; a failure there never changes the read's outcome.
//
// Every function here runs under the state's guard, on the blocking worker.

#include "analysis/local_manifest.hpp"
#include "analysis/persistent_cache.hpp"
#include "analysis/public_sample_codec.hpp"
#include "analysis/retained_analysis.hpp"
#include "core/owner_scope.hpp"
#include "telemetry/read_budget.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zv::analysis::persistent_cache {

// The open store for a request of `scope`, opened (and proven by an
// inventory) on first use; none when no data folder is known, the scope is
// not valid, the budget has ended or the store cannot be opened (the next
// call tries again). Records `scope` as the store's latest scope.
AnalysisCacheStore* analysis_cache_for_scope(AnalysisCacheHolder& holder, const core::OwnerScope& scope,
                                             const telemetry::ReadBudget& budget);

// The cache identity of a lap: its record without the account epoch.
// invalid_entry for a cloud lap without a metadata revision or a lap of
// neither simulator.
std::expected<Identity, CacheFault> identity_from_selection(const LapIdentityRecord& record);

// Before a store serves or keeps a lap: the budget holds, `scope` is the
// store's recorded scope (else scope_changed), the record belongs to `scope`
// (scope_changed) and is well formed (invalid_entry), and the store checks out.
std::expected<void, CacheFault> check_cache_store_scope(const AnalysisCacheHolder& holder,
                                                        const core::OwnerScope& scope,
                                                        const LapIdentityRecord& record,
                                                        const telemetry::ReadBudget& budget);

struct RetainedLap {
    std::vector<std::uint8_t> payload;  // the compressed blob exactly as retained
    DecodedLapBlob decoded;
};

// The retained copy of exactly `compressed_sha256` for the lap: found by
// its entry name, its header matching, its payload hashed again, decoded
// within the sample limits and agreeing with its header (decoded digest,
// version evidence, units contract). None on any fault: a miss.
std::optional<RetainedLap> find_retained_lap(AnalysisCacheHolder& holder, const core::OwnerScope& scope,
                                             const LapIdentityRecord& record, std::string_view compressed_sha256,
                                             const telemetry::ReadBudget& budget);

// Keeps a sealed lap's blob as a new entry, evicting the oldest entries
// until it fits; nothing is written when the entry is already there. Skipped
// silently when there is no store for the lap's scope; any other failure is one
// debug line "Optional analysis retention unavailable" and nothing more.
void retain_analysis_lap(AnalysisCacheHolder& holder, const LapManifest& lap, const telemetry::ReadBudget& budget);

}  // namespace zv::analysis::persistent_cache
