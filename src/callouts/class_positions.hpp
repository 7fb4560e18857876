#pragma once

// POSITION_CHANGE: the driver's class position, said when it has changed and
// held for three seconds ("changed") and as a reminder every third completed
// lap ("periodic"), in races only. It shares the gap call-outs' profile gate.

#include <compare>
#include <cstdint>
#include <optional>
#include <vector>

#include "callouts/triggers.hpp"

namespace zv::callouts {

enum class PositionPurpose : std::uint8_t { changed = 0, periodic = 1 };

// Readings are ordered by session, then completed laps.
struct PositionKey {
    std::uint64_t generation = 0;
    std::uint64_t counter = 0;
    std::uint32_t completed_laps = 0;

    auto operator<=>(const PositionKey&) const = default;
};

struct PositionTimer {
    double start_time = 0.0;
    std::uint32_t position = 0;
    std::optional<std::uint64_t> change_stamp_us;
};

struct PositionCallState {
    std::optional<PositionObservation> stored;
    std::optional<std::uint32_t> held;
    std::optional<PositionTimer> timer;
    std::uint8_t periodic_laps = 0;
    bool first_flag_latch = false;
    std::optional<PositionKey> high_water;
    std::optional<PositionChange> pending;
};

// Drops the pending call-out and the stored reading, the held position and
// the timer; the periodic count and the high-water key stay.
void clear_position_state(PositionCallState& state);
// Seats the state on the reading.
void remember_position_reading(PositionCallState& state, const PositionObservation& reading);

// While later readings continue the one a call-out was made of, its window
// stays open to the newest reading + 200 ms, never past 8 s after the
// change; anything else closes it at once.
void extend_position_validity(PositionChange& pending, std::uint64_t now_ms, const PositionObservation& reading);

// A raised position call-out is still the one held and inside its window.
bool position_change_valid(const PositionCallState& state, const PositionChange& payload, std::uint64_t now_ms);

void raise_position_change(PositionCallState& state, std::uint64_t now_ms, const PositionObservation& reading,
                           std::uint64_t event_age_ms, PositionPurpose purpose, const TriggerContext& context,
                           const CalloutSettings& settings, std::vector<CalloutCandidate>& out);

// One tick of the position call-outs.
void run_position_calls(PositionCallState& state, std::uint64_t now_ms, const TriggerContext& context,
                        const CalloutSettings& settings, std::vector<CalloutCandidate>& out);

class PositionChangeTriggers final : public TriggerFamily {
public:
    PositionCallState state;
    void evaluate(std::uint64_t now_ms, const TriggerContext& context, const CalloutScheduler& scheduler,
                  std::vector<CalloutCandidate>& out) override;
    // The periodic count and the high-water key outlive a new session.
    void start_over() override { clear_position_state(state); }
    void clear_live() override { clear_position_state(state); }
};

}  // namespace zv::callouts
