/*
 * Holds verdicts in a map and their keys in a queue, both changed only by store under one lock, so
 * the two name the same keys and the queue's front is the next to evict.
 */
#include "telemetry/blob_verdict_cache.hpp"

#include <utility>

namespace zv::telemetry {

std::optional<BlobVerdict> BlobVerdictCache::lookup(const BlobVerdictKey& key) {
    auto state = state_.lock();
    if (state.poisoned()) return std::nullopt;
    auto found = state->verdicts.find(key);
    if (found == state->verdicts.end()) return std::nullopt;
    return found->second;
}

void BlobVerdictCache::store(const BlobVerdictKey& key, BlobVerdict verdict) {
    auto state = state_.lock();
    if (state.poisoned()) return;
    auto [slot, inserted] = state->verdicts.insert_or_assign(key, std::move(verdict));
    // A replaced key already stands in the queue; a second entry would let two evictions name one
    // key.
    if (!inserted) return;
    state->insertion_order.push_back(slot->first);
    while (state->insertion_order.size() > kCapacity) {
        state->verdicts.erase(state->insertion_order.front());
        state->insertion_order.pop_front();
    }
}

std::size_t BlobVerdictCache::size() {
    auto state = state_.lock();
    return state->verdicts.size();
}

}  // namespace zv::telemetry
