#pragma once

// Verdicts on stored telemetry blobs that were already decompressed and
// scanned, so that each blob is decoded once per read context. Keyed by the
// blob's digest and size; at most 512 keys, the oldest insertion evicted
// first (a hit does not renew a key).

#include "core/async.hpp"
#include "telemetry/historical_lap.hpp"
#include "telemetry/read_budget.hpp"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace zv::telemetry {

struct BlobVerdictKey {
    std::string compressed_sha256;  // 64 lower-case hex digits
    std::uint64_t blob_bytes = 0;

    friend auto operator<=>(const BlobVerdictKey&, const BlobVerdictKey&) = default;
};

struct GoodBlob {
    std::string decoded_sha256;
    VersionEvidence evidence = VersionEvidence::explicit_v2;

    bool operator==(const GoodBlob&) const = default;
};

// Good, or the failure kind of the blob (invalid data or too large).
using BlobVerdict = std::variant<GoodBlob, LapReadFailure>;

class BlobVerdictCache {
public:
    static constexpr std::size_t kCapacity = 512;

    // The lock is held for the lookup alone. None on a miss, and when an
    // earlier holder of the lock failed while holding it.
    std::optional<BlobVerdict> lookup(const BlobVerdictKey& key);
    // Replaces the verdict of a key already held without renewing it;
    // otherwise inserts and evicts the oldest insertions beyond the capacity.
    // Skipped when the lock was left by a failed holder.
    void store(const BlobVerdictKey& key, BlobVerdict verdict);

    std::size_t size();

private:
    struct State {
        std::map<BlobVerdictKey, BlobVerdict> verdicts;
        std::deque<BlobVerdictKey> insertion_order;
    };
    core::async::Mutex<State> state_;
};

}  // namespace zv::telemetry
