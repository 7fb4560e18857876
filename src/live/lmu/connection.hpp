#pragma once

// The open shared memory of the game: its data section (read by copying, never
// mapped, so that a section shrunk under a read is an error, not a fault), the
// two update events, the lock word section and the lock release event. One
// step waits briefly for the game's next update and copies it under the
// game's lock into a private buffer; the caller checks the producer and then
// makes that copy the snapshot the decoders read.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "live/lmu/coherent.hpp"
#include "live/lmu/lock.hpp"
#include "live/read_error.hpp"
#include "platform/shared_memory.hpp"

namespace zv::live::lmu {

// Bare names; the platform layer adds the system prefix.
struct LmuObjectNames {
    std::string data{platform::kLmuDataName};
    std::string hold_event{platform::kLmuHoldEventName};
    std::string data_event{platform::kLmuDataEventName};
    std::string lock_data{platform::kLmuLockDataName};
    std::string lock_event{platform::kLmuLockEventName};
};

// Why an open gave no view: the object does not exist (no error: the game is
// not running), or an error of kind open_failed with the system code.
struct SharedViewMiss {
    std::optional<LiveReadError> error;
    bool not_found() const { return !error.has_value(); }
};

// A named section opened to be read, its length the object's size when opened.
std::expected<platform::SharedObjectReader, SharedViewMiss> open_shared_view(std::string_view bare_name);

inline constexpr std::chrono::milliseconds kUpdateWait{15};  // per event
inline constexpr std::chrono::milliseconds kCopyBudget{10};  // lock and copy together

enum class LmuStep : std::uint8_t {
    no_update,  // the events were not both signalled within their waits
    lock_busy,  // the game held its lock past the copy budget; the update is skipped
    copied,     // a fresh copy waits in the connection for commit_copy()
};

class LmuConnection {
public:
    // The data section first (its miss is returned as it is), then the hold,
    // data and lock release events, then the lock word section read-write.
    // Any later failure closes what was opened and is an open_failed error.
    static std::expected<LmuConnection, SharedViewMiss> open(const LmuObjectNames& names = {});

    // Checks the live view's length and build, waits for an update and copies
    // it under the game's lock. Errors leave the snapshot as it was.
    std::expected<LmuStep, LiveReadError> read_update(const core::Clock& clock);
    // Sleeps on the second update event alone, at most `timeout`, so that the
    // observer can wait for the game between steps; a signal taken here is
    // not waited for again by the next step's read, which still finds the
    // first event set before it copies. The game sets the second event last:
    // woken by the first, the observer could take the processor from the game
    // before it set the second, and sleep a second time waiting for it. A
    // failed wait reads as not signalled: the step's own wait then reports it.
    bool wait_second_event(std::chrono::microseconds timeout);

    // The producer's process id in the copy of the last `copied` step.
    std::uint64_t copied_producer() const;
    // The copy of the last `copied` step becomes the snapshot; without one
    // (no update, a busy lock, a failed copy) the snapshot stays.
    void commit_copy();

    std::span<const std::byte, kLmuLayoutSize> snapshot() const {
        return std::span<const std::byte, kLmuLayoutSize>(snapshot_.data(), kLmuLayoutSize);
    }
    std::size_t view_length() const { return data_.size(); }
    // Time spent in the event waits of the last step.
    std::chrono::nanoseconds last_wait() const { return last_wait_; }

private:
    LmuConnection(platform::SharedObjectReader data, platform::NamedSemaphore hold, platform::NamedSemaphore data_event,
                  platform::NamedSemaphore lock_event, platform::SharedMemory lock_data, LmuLockWord lock_word);

    std::expected<bool, LiveReadError> wait_update(const core::Clock& clock);
    // Reads of the data section as they stand, for one step: the connection
    // moves, so the reads are not kept.
    LiveSection section() const;

    platform::SharedObjectReader data_;
    platform::NamedSemaphore hold_event_;
    platform::NamedSemaphore data_event_;
    platform::NamedSemaphore lock_event_;
    platform::SharedMemory lock_data_;
    LmuLockWord lock_word_;
    std::vector<std::byte> snapshot_;
    std::vector<std::byte> copy_;  // the next snapshot; allocated once, swapped in
    // What the copies wrote into each buffer: the next copy zeroes only that.
    LmuCopyMarks snapshot_marks_;
    LmuCopyMarks copy_marks_;
    bool copy_ready_ = false;
    bool second_event_taken_ = false;
    std::chrono::nanoseconds last_wait_{0};
};

}  // namespace zv::live::lmu
