#pragma once

// The pit service status and pit box positioning: the crew's work in the box
// (working, complete, cannot fix) and the warnings that the car stopped
// outside its box, repeated while the car stays badly placed.

#include <cstdint>
#include <optional>
#include <vector>

#include "callouts/flag_pit_inputs.hpp"
#include "callouts/triggers.hpp"

namespace zv::callouts {

// The kind of a pit service status code, none for a code without one.
std::optional<CalloutKind> pit_service_status_kind(std::uint16_t status);

class PitServiceStatusFamily final : public TriggerFamily {
public:
    struct Snapshot {
        double time_s = 0.0;
        ObservationBytes identity{};
        std::uint16_t status = 0;
        std::uint8_t box_state = kBoxAbsent;
    };
    struct Pending {
        std::uint16_t status = 0;
        std::uint64_t occurrence = 0;
    };
    struct RepeatSlot {
        std::uint64_t repeat = 0;
        std::uint64_t not_before_ms = 0;
        std::uint64_t expires_ms = 0;
    };

    std::optional<std::uint64_t> last_evaluated_ms;
    std::optional<Snapshot> previous;
    std::optional<std::uint64_t> status_since_ms;
    bool announced = false;
    bool completed_after_working = false;
    std::optional<Pending> pending;
    std::optional<std::uint64_t> delivered_positioning;  // written by the step
    std::optional<std::uint64_t> in_box_since_ms;
    std::optional<std::uint64_t> repeat_gate_ms;  // armed by the step
    std::optional<RepeatSlot> repeat_slot;
    std::uint64_t counter = 0;
    std::uint64_t repeat_counter = 0;

    void evaluate(std::uint64_t now_ms, const TriggerContext& context, const CalloutScheduler& scheduler,
                  std::vector<CalloutCandidate>& out) override;
    void start_over() override { *this = PitServiceStatusFamily{}; }

private:
    void forget();
};

// What a spoken pit status call-out books: a positioning warning that is
// still pending marks its occurrence delivered and arms the repeat 2 s
// later; a repeat that still holds frees the repeat slot.
void book_pit_status_spoken(TriggerState& state, const CalloutPayload& spoken, std::uint64_t now_ms);

// Whether a status or repeat call-out still names what the family watches.
bool pit_status_holds(const TriggerState& state, const CalloutPayload& payload);

// The end of the repeat slot, which caps a repeat's deadline; none without one.
std::optional<std::uint64_t> pit_position_repeat_expiry(const TriggerState& state);

}  // namespace zv::callouts
