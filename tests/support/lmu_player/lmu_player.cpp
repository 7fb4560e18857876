/*
 * Plays the game's side of a shared-memory exchange. publish() takes the lock word, rewrites the
 * data section, releases the word and then sets two events; run() repeats this on a fixed
 * schedule. The lock word lives in a section of its own, apart from the data it guards. One player
 * at a time owns the object names: a move hands that duty on, and the owner's destructor unlinks
 * them.
 */
#include "support/lmu_player/lmu_player.hpp"

#include <unistd.h>

#include <thread>
#include <utility>

namespace zv::test {

using live::lmu::LmuLockGuard;
using live::lmu::LmuLockWord;

namespace {

// One park lasts at most 1 ms against 200 ms of patience, so a wake-up that never comes costs a
// single short wait and a busy lock is tried many times before publish() gives up.
constexpr auto kLockPatience = std::chrono::milliseconds(200);
constexpr auto kLockPark = std::chrono::microseconds(1000);

}  // namespace

bool take_lmu_lock_as_game(LmuLockWord word, const std::function<void()>& park,
                           std::chrono::steady_clock::duration patience) {
    const auto give_up = std::chrono::steady_clock::now() + patience;
    for (;;) {
        if (word.try_take()) return true;
        word.waiters().fetch_add(1);
        // Tried again after registering: a reader that freed the flag in
        // between saw no waiter and woke nobody.
        const bool taken = word.try_take();
        if (!taken) park();
        // Withdrawn whether or not the flag was won, so the count does not keep a waiter that has
        // left.
        word.waiters().fetch_sub(1);
        if (taken) return true;
        // Looked at only after a full round, so even zero patience gets two tries, and a call can
        // overrun its patience by about one park.
        if (std::chrono::steady_clock::now() >= give_up) return false;
    }
}

// Makes the objects in turn and stops at the first failure with its error text; a player is built
// only once all five exist.
std::expected<LmuPlayer, std::string> LmuPlayer::create(LmuScript script) {
    using Fail = std::unexpected<std::string>;
    auto data = platform::SharedMemory::create(platform::kLmuDataName, live::lmu::kLmuLayoutSize);
    if (!data) return Fail((data.error().text));
    auto lock_data = platform::SharedMemory::create(platform::kLmuLockDataName, live::lmu::kLockWordSize);
    if (!lock_data) return Fail((lock_data.error().text));
    auto hold = platform::NamedSemaphore::create(platform::kLmuHoldEventName);
    if (!hold) return Fail((hold.error().text));
    auto data_event = platform::NamedSemaphore::create(platform::kLmuDataEventName);
    if (!data_event) return Fail((data_event.error().text));
    auto lock_event = platform::NamedSemaphore::create(platform::kLmuLockEventName);
    if (!lock_event) return Fail((lock_event.error().text));
    return LmuPlayer(std::move(script), std::move(*data), std::move(*lock_data), std::move(*hold),
                     std::move(*data_event), std::move(*lock_event), static_cast<std::uint64_t>(::getpid()));
}

LmuPlayer::LmuPlayer(LmuScript script, platform::SharedMemory data, platform::SharedMemory lock_data,
                     platform::NamedSemaphore hold, platform::NamedSemaphore data_event,
                     platform::NamedSemaphore lock_event, std::uint64_t producer)
    : script_(std::move(script)),
      data_(std::move(data)),
      lock_data_(std::move(lock_data)),
      hold_event_(std::move(hold)),
      data_event_(std::move(data_event)),
      lock_event_(std::move(lock_event)),
      producer_(producer) {}

// The source gives up the names, or its destructor would unlink objects that the new player still
// uses. create() depends on this, since the player it builds is moved into the returned
// std::expected and the temporary is then destroyed.
LmuPlayer::LmuPlayer(LmuPlayer&& other) noexcept
    : script_(std::move(other.script_)),
      data_(std::move(other.data_)),
      lock_data_(std::move(other.lock_data_)),
      hold_event_(std::move(other.hold_event_)),
      data_event_(std::move(other.data_event_)),
      lock_event_(std::move(other.lock_event_)),
      producer_(other.producer_),
      owns_names_(std::exchange(other.owns_names_, false)) {}

LmuPlayer::~LmuPlayer() {
    if (!owns_names_) return;
    (void)platform::unlink_shared_memory(platform::kLmuDataName);
    (void)platform::unlink_shared_memory(platform::kLmuLockDataName);
    (void)platform::unlink_named_semaphore(platform::kLmuHoldEventName);
    (void)platform::unlink_named_semaphore(platform::kLmuDataEventName);
    (void)platform::unlink_named_semaphore(platform::kLmuLockEventName);
}

bool LmuPlayer::publish(double session_s, const std::function<void(std::span<std::byte>)>& edit) {
    const auto word = LmuLockWord::over(lock_data_.writable_bytes());
    const std::function<void()> park = [this] { (void)lock_event_.wait_for(kLockPark); };
    // A section that yields no lock word ends like a lock that stayed taken: nothing is written
    // and no event is set.
    if (!word || !take_lmu_lock_as_game(*word, park, kLockPatience)) return false;
    {
        const std::function<void()> wake = [this] { (void)lock_event_.post(); };
        LmuLockGuard guard(*word, wake);
        write_lmu_session(data_.writable_bytes(), script_, session_s, producer_);
        if (edit) edit(data_.writable_bytes());
    }
    // Set only after the guard's scope has ended, so a reader woken by an event does not run into
    // the lock of this very write.
    set_event(hold_event_);
    set_event(data_event_);
    return true;
}

std::uint64_t LmuPlayer::run(double seconds, double rate_hz, std::stop_token stop, double start_s) {
    const auto start = std::chrono::steady_clock::now();
    const auto period = std::chrono::duration<double>(1.0 / rate_hz);
    const auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(seconds));
    std::uint64_t published = 0;
    auto next = start;
    while (!stop.stop_requested() && next < end) {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // An update that missed the lock is neither counted nor retried; the following one goes
        // out at its own time.
        if (publish(start_s + elapsed)) ++published;
        // Stepped from the planned time, not from now, so delays do not add up: after a slow
        // publish sleep_until returns at once until the schedule is caught up. At 50 Hz for 2 s
        // the rounds fall at 0, 20 and so on up to 1980 ms, 100 in all.
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
        std::this_thread::sleep_until(next);
    }
    return published;
}

}  // namespace zv::test
