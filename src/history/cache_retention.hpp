#pragma once

// How a cloud lap read uses the persistent analysis cache, in the blocking
// step that seals a downloaded blob (`read_cloud_lap_with_retention`; the
// cloud read, which owns the read context and the sealing, supplies them as a
// `CloudLapSealer`):
//
//   1. `state.try_lock()`; held elsewhere or poisoned: seal from the download
//      alone and never touch the cache (a poisoned guard is let go unchanged).
//   2. Check the lap's identity, hash the download and run the context check.
//   3. `find_retained_lap` with the lap's identity record and the download's digest:
//      a hit gives a retained payload already decoded and proven; seal the lap
//      from it and write nothing. A miss (none) means: seal from the download.
//   4. After sealing from the download, `retain_analysis_lap` keeps the blob
//      for next time; a failure there never changes the read's outcome.
//
// Every function here but the first runs under the state's guard, on the
// blocking worker.

#include "history/local_manifest.hpp"
#include "history/persistent_cache.hpp"
#include "history/public_sample_codec.hpp"
#include "history/retained_analysis.hpp"
#include "core/owner_scope.hpp"
#include "telemetry/read_budget.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::history::persistent_cache {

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
    OwnDecodedLap lap;  // the compressed blob exactly as retained, and its decoding
};

// The retained copy of exactly `compressed_sha256` for the lap: found by
// its entry name, its header matching, its payload hashed again, decoded
// within the sample limits and agreeing with its header (decoded digest,
// version evidence, units contract). None on any fault: a miss.
std::optional<RetainedLap> find_retained_lap(AnalysisCacheHolder& holder, const core::OwnerScope& scope,
                                             const LapIdentityRecord& record, std::string_view compressed_sha256,
                                             const telemetry::ReadBudget& budget);

// The cloud read's part of the step: its context check and its sealing.
class CloudLapSealer {
public:
    virtual ~CloudLapSealer() = default;
    // Before anything is decoded: the context's expectations of the
    // downloaded content with this digest still hold.
    virtual std::expected<void, LocalReadFailure> check_download(std::string_view compressed_sha256) = 0;
    // Seals the lap from the download, or from `retained` (a copy of exactly
    // the downloaded content, decoded and proven) when given. The manifest
    // stays the sealer's.
    virtual std::expected<const LapManifest*, LocalReadFailure> seal(std::optional<RetainedLap> retained) = 0;
};

// The blocking step of a cloud lap read. Only tries the state's lock: busy,
// poisoned or no state, the lap is sealed from the download alone. Holding
// it: the budget; the record against its own scope (scope changed, invalid
// data; a cloud lap needs its metadata revision); the blob within 8 MiB (too
// large); its digest through the context check and against
// `expected_compressed_sha256` (content changed); then a retained copy seals
// the lap and nothing is written, and otherwise the download seals it and is
// retained. A retained copy that does not seal counts as a miss. The budget
// is checked once more at the end.
std::expected<const LapManifest*, LocalReadFailure> read_cloud_lap_with_retention(
    AnalysisCacheState* state, const LapIdentityRecord& record, std::span<const std::uint8_t> blob,
    const std::optional<std::string>& expected_compressed_sha256, const telemetry::ReadBudget& budget,
    CloudLapSealer& sealer);

// Keeps a sealed lap's blob as a new entry, evicting the oldest entries
// until it fits; nothing is written when the entry is already there. Skipped
// silently when there is no store for the lap's scope; any other failure is one
// debug line "Optional analysis retention unavailable" and nothing more.
void retain_analysis_lap(AnalysisCacheHolder& holder, const LapManifest& lap, const telemetry::ReadBudget& budget);

}  // namespace zv::history::persistent_cache
