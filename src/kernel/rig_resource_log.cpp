/*
 * Reduces a session identity to a combo value and keeps a bounded, mutex-guarded log of
 * diagnostics, in which a repeated record and combo updates its entry instead of adding one.
 */
#include "kernel/rig_resource_log.hpp"

#include <string_view>

namespace zv::kernel {

namespace {

// A key that is just the prefix gives an empty rest, which still counts as present.
std::optional<std::string> lmu_key_rest(const live::IdentityPart& part, std::string_view prefix) {
    if (!part.key || !part.key->starts_with(prefix)) return std::nullopt;
    return part.key->substr(prefix.size());
}

}  // namespace

core::Json identity_combo_value(const live::SessionIdentityDto& identity) {
    const auto car = lmu_key_rest(identity.car, "lmu:car:");
    const auto track = lmu_key_rest(identity.track, "lmu:track:");
    const auto layout = lmu_key_rest(identity.layout, "lmu:layout:");
    if (!car || !track || !layout) return core::Json(nullptr);
    return core::Json{{"sim", "lmu"}, {"carId", *car}, {"trackId", *track}, {"layoutId", *layout}};
}

void RigResourceLog::enter(const core::RigDiagnostic& record, const LmuCombo& combo, core::MonotonicTime now) {
    std::lock_guard lock(mutex_);
    for (RigResourceEntry& entry : entries_) {
        if (entry.record == record && entry.combo == combo) {
            entry.last_at = now;
            return;
        }
    }
    // Entries keep the place of their first sighting, because a repeat changes last_at alone. With
    // 256 held, the front is therefore dropped even if it was seen again a moment ago.
    if (entries_.size() >= kRigResourceLogCapacity) entries_.pop_front();
    entries_.push_back(RigResourceEntry{record, combo, now, now});
}

std::vector<RigResourceEntry> RigResourceLog::entries() const {
    std::lock_guard lock(mutex_);
    return {entries_.begin(), entries_.end()};
}

}  // namespace zv::kernel
