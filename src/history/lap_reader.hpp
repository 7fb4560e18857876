#pragma once

// The one reader of stored laps: every read of one lap (the lap command, the
// history reads, the engineer's reads, the cloud metadata read) holds it for
// its whole length, so reads never overlap; the others queue in arrival
// order. A queued read waits at most until its budget's deadline and leaves
// the queue as soon as its cancel flag is raised.

#include "core/async.hpp"
#include "core/clock.hpp"
#include "telemetry/read_budget.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace zv::history {

inline constexpr std::chrono::seconds kLapReadBudget{8};
// How often a queued read looks at its cancel flag.
inline constexpr std::chrono::milliseconds kLapReaderPoll{10};

class LapReader {
    struct State;
    struct Waiter;

public:
    // Holding it makes a read the reader; dropping it hands the reader to
    // the next read in the queue.
    class Guard {
    public:
        Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

        bool owns_reader() const { return state_ != nullptr; }
        void release() noexcept;

    private:
        friend class LapReader;
        explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    // Which of a wait's ends comes first when several hold on the same wake:
    // the gate of a lap read looks at the lock before the deadline, the
    // budgeted form at the deadline first.
    enum class DeadlineOrder : std::uint8_t { lock_first, deadline_first };
    enum class WaitEnd : std::uint8_t { cancelled, deadline };

    LapReader();

    // Waits for the reader under the budget: the cancel flag first (looked
    // at every 10 ms), then the lock and the budget's deadline in `order`.
    // A wait that ends without the reader has left the queue.
    core::async::Task<std::expected<Guard, WaitEnd>> wait_turn(telemetry::ReadBudget budget, DeadlineOrder order);

    // Whether some read holds the reader, and how many are queued (snapshots).
    bool held() const;
    std::size_t waiting() const;

private:
    std::shared_ptr<State> state_;
};

// The budget of one lap read started at `start` (on `clock`, null for the
// steady clock): 8 seconds, or the caller's deadline when it is earlier; the
// caller's cancel flag, or a fresh one.
telemetry::ReadBudget lap_read_budget(core::MonotonicTime start, const core::Clock* clock,
                                      const std::optional<telemetry::ReadBudget>& caller);

enum class LapReaderGate : std::uint8_t { acquired, cancelled, gave_up };

struct LapReaderGateResult {
    LapReaderGate outcome = LapReaderGate::gave_up;
    std::optional<LapReader::Guard> guard;  // with acquired only
};

// The gate of a lap read. Giving up at the deadline logs the warning "Lap
// read gave up waiting for the reader" (reason "readerBusy").
core::async::Task<LapReaderGateResult> lap_reader_gate(telemetry::ReadBudget budget, LapReader& reader);

// The budgeted form of the cloud metadata read: the budget checked before
// and after the wait, the deadline winning over the lock at the same
// instant; "cancelled" or "deadline" otherwise. Logs nothing.
core::async::Task<std::expected<LapReader::Guard, std::string_view>> lock_reader_within_budget(
    telemetry::ReadBudget budget, LapReader& reader);

}  // namespace zv::history
