/*
 * Copies the held-button status in and out under one mutex and derives from a copy what a view
 * shows.
 */
#include "kernel/programme/hold_prompt.hpp"

#include <algorithm>
#include <cmath>

namespace zv::kernel {

HoldPromptCell::Status HoldPromptCell::read() const {
    std::lock_guard lock(mutex_);
    return status_;
}

void HoldPromptCell::write(Status status) {
    std::lock_guard lock(mutex_);
    status_ = status;
}

std::optional<programme_model::HoldProgress> HoldPromptCell::prompt() const {
    const Status status = read();
    if (!status.action) return std::nullopt;
    // Clamping would let NaN through, so finiteness comes first: 1.7 gives 1.0, infinity gives
    // 0.0.
    const double progress = std::isfinite(status.progress) ? std::clamp(status.progress, 0.0, 1.0) : 0.0;
    return programme_model::HoldProgress{*status.action, progress};
}

}  // namespace zv::kernel
