#pragma once

// The kernel's record of which Le Mans Ultimate combo the simulator is
// running: a rig diagnostic per combo seen, and a small log of them that a
// diagnostics read can list. Frames arrive many times a second, so the kernel
// looks again only when the identity or the session texts change, or every
// few seconds.

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kernel/kernel_types.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/rig_diagnostic.hpp"
#include "live/frame.hpp"

namespace zv::kernel {

inline constexpr std::size_t kRigResourceLogCapacity = 256;
inline constexpr std::chrono::seconds kRigResourceRecheck{4};

// {"sim": "lmu", "carId", "trackId", "layoutId"} from an identity whose car,
// track and layout keys are Le Mans Ultimate keys; null otherwise.
core::Json identity_combo_value(const live::SessionIdentityDto& identity);

struct RigResourceEntry {
    core::RigDiagnostic record;
    LmuCombo combo;
    core::MonotonicTime first_at{};
    core::MonotonicTime last_at{};
};

// The most recent simulator-resource diagnostics, oldest first. Its own lock:
// the kernel writes it under the kernel lock, readers need not take that.
class RigResourceLog {
public:
    // An equal entry only has its time stamps refreshed; a new one is appended,
    // the oldest dropped first when the log is full.
    void enter(const core::RigDiagnostic& record, const LmuCombo& combo, core::MonotonicTime now);
    std::vector<RigResourceEntry> entries() const;

private:
    mutable std::mutex mutex_;
    std::deque<RigResourceEntry> entries_;
};

// What the kernel last looked at for the simulator resource.
struct RigResourceSeen {
    std::optional<live::SessionIdentityDto> identity;
    std::optional<std::string> track_text;
    std::optional<std::string> car_text;
    std::optional<core::MonotonicTime> at;
};

}  // namespace zv::kernel
