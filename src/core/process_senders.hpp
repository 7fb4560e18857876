#pragma once

// Senders that the start-up installs once for the whole process (into the
// crash reporter, for one) and that any thread may call: a set of callables
// behind one lock. Until they are installed, or after empty ones replace
// them, a call finds them empty and does nothing.

#include <mutex>
#include <utility>

namespace zv::core {

template <class Senders>
class ProcessSenders {
public:
    void replace(Senders senders) {
        const std::lock_guard lock(mutex_);
        senders_ = std::move(senders);
    }
    // Runs `use` with the senders, under the lock.
    template <class Use>
    void with(Use&& use) {
        const std::lock_guard lock(mutex_);
        std::forward<Use>(use)(senders_);
    }

private:
    std::mutex mutex_;
    Senders senders_;
};

}  // namespace zv::core
