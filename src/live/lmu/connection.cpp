/*
 * Opens the game's data section, its events and its lock as one connection, then turns updates
 * into private copies. A step checks the section's length and build, takes both event signals, and
 * holds the game's lock while it copies into a spare buffer. The caller reads the producer from
 * that buffer and calls commit_copy() to swap it with the snapshot, which changes at no other
 * point. A signal taken early by wait_second_event() is kept in a flag until a later step gets
 * past the first event.
 */
#include "live/lmu/connection.hpp"

#include "core/try.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

namespace zv::live::lmu {

namespace {

// Left-over counts of an event that was posted more often than it was waited
// on are taken after a successful wait, so one update is seen once and the
// next step waits again instead of copying the same bytes at full speed.
constexpr int kDrainLimit = 64;

LiveReadError os_failure(LiveReadErrorKind kind, const platform::SharedObjectError& error) {
    return LiveReadError::of(kind, hresult_from_error_code(error.os_error));
}

SharedViewMiss open_failed(const platform::SharedObjectError& error) {
    return SharedViewMiss{os_failure(LiveReadErrorKind::open_failed, error)};
}

}  // namespace

std::expected<platform::SharedObjectReader, SharedViewMiss> open_shared_view(std::string_view bare_name) {
    auto view = platform::SharedObjectReader::open(bare_name);
    if (view) return std::move(*view);
    if (view.error().not_found) return std::unexpected(SharedViewMiss{});
    return std::unexpected(open_failed(view.error()));
}

LmuConnection::LmuConnection(platform::SharedObjectReader data, platform::NamedSemaphore hold,
                             platform::NamedSemaphore data_event, platform::NamedSemaphore lock_event,
                             platform::SharedMemory lock_data, LmuLockWord lock_word)
    : data_(std::move(data)),
      hold_event_(std::move(hold)),
      data_event_(std::move(data_event)),
      lock_event_(std::move(lock_event)),
      lock_data_(std::move(lock_data)),
      lock_word_(lock_word),
      snapshot_(kLmuLayoutSize),
      copy_(kLmuLayoutSize) {}

std::expected<LmuConnection, SharedViewMiss> LmuConnection::open(const LmuObjectNames& names) {
    auto data = ZV_TRY(open_shared_view(names.data));
    // Each object closes itself when a later step fails and it goes out of scope.
    auto hold = platform::NamedSemaphore::open(names.hold_event);
    // A missing event is an open_failed error, not a not_found() miss: only the data section's
    // absence may say that the game is not running.
    if (!hold) return std::unexpected(open_failed(hold.error()));
    auto data_event = platform::NamedSemaphore::open(names.data_event);
    if (!data_event) return std::unexpected(open_failed(data_event.error()));
    auto lock_event = platform::NamedSemaphore::open(names.lock_event);
    if (!lock_event) return std::unexpected(open_failed(lock_event.error()));
    auto lock_data = platform::SharedMemory::open(names.lock_data, platform::SharedMemory::Access::read_write);
    if (!lock_data) return std::unexpected(open_failed(lock_data.error()));
    // A lock section too small for its two words cannot be mapped as the lock.
    const auto word = LmuLockWord::over(lock_data->writable_bytes());
    if (!word) {
        return std::unexpected(SharedViewMiss{
            LiveReadError::of(LiveReadErrorKind::open_failed, hresult_from_error_code(EINVAL))});
    }
    return LmuConnection(std::move(data), std::move(*hold), std::move(*data_event), std::move(*lock_event),
                         std::move(*lock_data), *word);
}

// True once both events are taken, false as soon as one is not signalled in time, so the two waits
// of 15 ms add up to about 30 ms at most. Returns go through finish, which records the time spent.
std::expected<bool, LiveReadError> LmuConnection::wait_update(const core::Clock& clock) {
    const core::MonotonicTime start = clock.monotonic_now();
    const auto finish = [&](std::expected<bool, LiveReadError> result) {
        last_wait_ = clock.monotonic_now() - start;
        return result;
    };
    for (platform::NamedSemaphore* event : {&hold_event_, &data_event_}) {
        // The flag is cleared only when the loop reaches the second event. If the first one times
        // out, the signal taken earlier stays remembered for the next step.
        if (event == &data_event_ && std::exchange(second_event_taken_, false)) continue;
        auto waited = event->wait_for(kUpdateWait);
        if (!waited) return finish(std::unexpected(os_failure(LiveReadErrorKind::wait_failed, waited.error())));
        if (*waited != platform::NamedSemaphore::Wait::signalled) return finish(false);
    }
    for (platform::NamedSemaphore* event : {&hold_event_, &data_event_}) {
        for (int taken = 0; taken < kDrainLimit; ++taken) {
            // A zero timeout collects only what is already posted: after three posts the wait
            // above took one, two passes here take the rest and the next pass ends the loop. A
            // failure just ends the draining, since the update itself has been taken.
            auto extra = event->wait_for(std::chrono::microseconds{0});
            if (!extra || *extra != platform::NamedSemaphore::Wait::signalled) break;
        }
    }
    return finish(true);
}

bool LmuConnection::wait_second_event(std::chrono::microseconds timeout) {
    if (second_event_taken_) return true;
    const auto waited = data_event_.wait_for(timeout);
    second_event_taken_ = waited && *waited == platform::NamedSemaphore::Wait::signalled;
    return second_event_taken_;
}

LiveSection LmuConnection::section() const {
    return LiveSection{data_.size(), [data = &data_](std::size_t offset, std::span<std::byte> out) {
                           return data->read(offset, out).has_value();
                       }};
}

std::expected<LmuStep, LiveReadError> LmuConnection::read_update(const core::Clock& clock) {
    const LiveSection view = section();
    const LiveReadError shrunk = LiveReadError::malformed("view_too_small", "lmu_object");
    if (view.length < kBuildOffset + 4) {
        return std::unexpected(LiveReadError::malformed("copy_bounds", "game_version"));
    }
    std::int32_t build = 0;
    if (!view.read(kBuildOffset, std::as_writable_bytes(std::span(&build, 1)))) return std::unexpected(shrunk);
    if (view.length < kLmuLayoutSize) return std::unexpected(shrunk);
    if (build < 0) return std::unexpected(LiveReadError::malformed("invalid_build", "game_version"));
    if (!is_authenticated_build(build)) {
        return std::unexpected(LiveReadError::of(LiveReadErrorKind::unsupported_build, build));
    }

    // From here until a copy succeeds, commit_copy() does nothing, because the steps below may
    // leave the spare buffer unfinished.
    copy_ready_ = false;
    auto updated = ZV_TRY(wait_update(clock));
    if (!updated) return LmuStep::no_update;

    // One deadline covers both the lock and the copy: 4 ms spent getting the lock leave 6 ms for
    // copying.
    const core::MonotonicTime deadline = clock.monotonic_now() + kCopyBudget;
    std::function<void()> wake = [event = &lock_event_] { (void)event->post(); };
    std::optional<LmuLockGuard> guard = acquire_lmu_lock(lock_word_, deadline, clock, wake);
    if (!guard) return LmuStep::lock_busy;
    auto copied = copy_lmu_snapshot(view, std::span<std::byte, kLmuLayoutSize>(copy_.data(), kLmuLayoutSize),
                                    copy_marks_, deadline, clock);
    // The lock is shared with the game, so it is given back before the result is looked at, after
    // a failed copy too.
    guard->release();
    if (!copied) return std::unexpected(copied.error());
    copy_ready_ = true;
    return LmuStep::copied;
}

// Reads the spare buffer, so call it before commit_copy(); afterwards that buffer holds the old
// snapshot. memcpy makes no demand on the offset's alignment.
std::uint64_t LmuConnection::copied_producer() const {
    std::uint64_t producer = 0;
    std::memcpy(&producer, copy_.data() + kProducerOffset, sizeof producer);
    return producer;
}

void LmuConnection::commit_copy() {
    if (!std::exchange(copy_ready_, false)) return;
    snapshot_.swap(copy_);
    // The marks describe what a buffer holds, so they travel with it. Left behind, they would make
    // the next copy zero the wrong ranges and keep stale bytes.
    std::swap(snapshot_marks_, copy_marks_);
}

}  // namespace zv::live::lmu
