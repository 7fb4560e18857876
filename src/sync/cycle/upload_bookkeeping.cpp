#include "sync/cycle/upload_bookkeeping.hpp"

#include <algorithm>

namespace zv::sync {

namespace {

constexpr std::uint32_t kInterruptionsBeforeCooldown = 3;
constexpr std::uint64_t kInterruptionCooldownBase = 60;
constexpr std::uint64_t kInterruptionCooldownCap = 300;
constexpr std::uint32_t kInterruptionDoublings = 8;

}  // namespace

std::optional<BackfillHold> active_backfill_hold(UploadBookkeeping& uploads, core::MonotonicTime now) {
    auto hold = uploads.backfill_hold.lock();
    if (!*hold || (*hold)->expiry <= now) return std::nullopt;
    return **hold;
}

std::optional<std::uint64_t> note_lap_interruption(UploadBookkeeping& uploads, std::string_view lap_id) {
    auto table = uploads.lap_interruptions.lock();
    // A holder that failed half-way may have left the counts wrong: no cool-down from them.
    if (table.poisoned()) return std::nullopt;
    std::uint32_t& count = (*table)[std::string(lap_id)];
    if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
    if (count < kInterruptionsBeforeCooldown) return std::nullopt;
    const std::uint32_t doublings = std::min(count - kInterruptionsBeforeCooldown, kInterruptionDoublings);
    return std::min(kInterruptionCooldownBase << doublings, kInterruptionCooldownCap);
}

void clear_lap_interruptions(UploadBookkeeping& uploads, std::string_view lap_id) {
    auto table = uploads.lap_interruptions.lock();
    table->erase(std::string(lap_id));
}

}  // namespace zv::sync
