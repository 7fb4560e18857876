#pragma once

// What the live-observer thread reads: a live source, one per selected
// simulator, answering each round with a read code (and a frame or an error).

#include <chrono>
#include <cstdint>
#include <optional>

#include "live/frame.hpp"
#include "live/read_error.hpp"

namespace zv::live {

enum class LiveReadCode : std::uint8_t {
    owner_busy = 0,  // another process holds the single-reader lock
    source_mismatch = 1,
    unsupported_version = 2,
    malformed_layout = 3,
    unsupported_build = 4,
    incoherent = 5,
    open_failed = 6,
    wait_failed = 7,
    idle = 8,         // nothing read this round
    no_new_tick = 9,  // no change
    waiting_for_session = 10,
    frame = 11,
    waiting_for_simulator = 12,
};

// How a wait for the simulator's signal of new data ended.
enum class DataWait : std::uint8_t {
    signalled,
    timed_out,
    unavailable,  // the source has no such signal now: the caller paces itself
};

// The code an error of a kind is reported with: the kinds share the codes' numbers.
constexpr LiveReadCode read_code_of(const LiveReadError& error) { return static_cast<LiveReadCode>(error.kind); }

struct LiveReadResult {
    LiveReadCode code = LiveReadCode::idle;
    std::optional<LiveReadError> error;  // codes 2 to 7
    std::optional<LiveFrame> frame;      // code 11
};

class LiveSource {
public:
    virtual ~LiveSource() = default;
    virtual SimulatorKind kind() const = 0;
    // One round, at `now_us` on the process's live microsecond clock.
    virtual LiveReadResult read_next(std::uint64_t now_us) = 0;
    // True when another sample is ready at once.
    virtual bool pending() const = 0;
    virtual void close() = 0;
    // Sleeps until the simulator signals new data, at most `timeout`, when
    // the open source has such a signal; the next read then finds the data.
    // A source woken this way is not asked for `pending` between reads.
    virtual DataWait wait_for_data(std::chrono::microseconds) { return DataWait::unavailable; }
};

}  // namespace zv::live
