#pragma once

// The hold prompt: how long a bound programme button has been held, written
// by the button listener and read by the programme views. Its own lock, never
// taken while the kernel's is held, so a tick of the listener cannot wait on
// the analysis thread.

#include "programme_model/view.hpp"

#include <mutex>
#include <optional>

namespace zv::kernel {

class HoldPromptCell {
public:
    struct Status {
        double progress = 0.0;
        std::optional<programme_model::HoldAction> action;  // none: nothing held
        bool operator==(const Status&) const = default;
    };
    Status read() const;
    void write(Status status);
    // What a programme view shows: none while nothing is held, else the
    // progress bounded to 0..1 (a non-finite one reads as 0).
    std::optional<programme_model::HoldProgress> prompt() const;

private:
    mutable std::mutex mutex_;
    Status status_;
};

}  // namespace zv::kernel
