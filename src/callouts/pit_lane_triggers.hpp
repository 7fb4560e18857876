#pragma once

// The pit lane trigger families beside the service status: the limiter
// reminders, pit lane speeding, the recap of the requested service on pit
// entry, and changed pit service requests.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "callouts/flag_pit_inputs.hpp"
#include "callouts/triggers.hpp"

namespace zv::callouts {

class PitLimiterFamily final : public TriggerFamily {
public:
    struct PendingExit {
        std::uint64_t visit = 0;
        std::uint64_t exit = 0;
        std::uint64_t exit_moment_ms = 0;
    };
    struct Raised {
        PitLimiter payload;
        LimiterReminderState state = LimiterReminderState::off_in_lane;
        std::uint64_t deadline_ms = 0;
        std::optional<std::uint64_t> visit;  // the visit of an in-lane reminder
        std::uint64_t exit = 0;              // the exit of a still-on reminder
    };

    std::optional<std::uint64_t> last_evaluated_ms;
    std::optional<std::uint64_t> valid_until_ms;
    std::optional<std::uint64_t> current_visit;
    std::optional<std::uint64_t> last_exit;
    std::optional<PendingExit> pending_exit;
    std::optional<LimiterObservation> last_usable;
    std::optional<LimiterObservation> subject;
    bool seen_engaged = false;
    bool reminder_given = false;
    bool drop_announced = false;
    std::optional<Raised> last_raised;

    void evaluate(std::uint64_t now_ms, const TriggerContext& context, const CalloutScheduler& scheduler,
                  std::vector<CalloutCandidate>& out) override;
    // Its own clear, for a new session and for quiet alike: the last exit stays.
    void start_over() override { clear(); }
    void clear_live() override { clear(); }

private:
    void clear();
    void drop_raised();
};

// The next reminder number of the process, from 1; none once exhausted.
std::optional<std::uint64_t> next_limiter_reminder_number();

// Whether a raised reminder is still the family's live one.
bool limiter_reminder_current(const TriggerState& state, const PitLimiter& payload);

class PitSpeedingFamily final : public TriggerFamily {
public:
    struct Since {
        std::uint64_t at_ms = 0;
        double time_s = 0.0;
    };
    // Announced once the episode's call-out was delivered.
    enum class State : std::uint8_t { raised = 0, announced = 1, none = 2 };

    std::optional<std::uint64_t> last_evaluated_ms;
    std::optional<SpeedingBlock> previous;
    std::optional<Since> over_since;
    std::optional<Since> under_since;
    std::uint64_t episode = 0;
    bool episode_open = false;
    State state = State::none;
    std::uint64_t not_before_ms = 0;
    std::uint64_t expires_ms = 0;

    void evaluate(std::uint64_t now_ms, const TriggerContext& context, const CalloutScheduler& scheduler,
                  std::vector<CalloutCandidate>& out) override;
    void start_over() override { *this = PitSpeedingFamily{}; }
    void clear_live() override;

private:
    void forget_episode();
};

// A speeding reading a call-out may rest on: speed above a positive, finite
// limit, a finite time, the ordering counters in order and an age of 1..200.
bool speeding_reading_plausible(const SpeedingBlock& block);
// The speeding state's end while an episode is open, which caps its call-out.
std::optional<std::uint64_t> speeding_deadline(const TriggerState& state);
// The episode is the payload's, still open, and its reading still plausible.
bool speeding_holds(const TriggerState& state, const PitSpeeding& payload);
// What the dispatch confirms before it delivers a speeding call-out: it
// still holds, has not been announced and its episode has not expired.
bool speeding_confirmed(const TriggerState& state, const PitSpeeding& payload, std::uint64_t now_ms);
// A delivered speeding call-out announces its episode.
void book_speeding_delivered(TriggerState& state, const PitSpeeding& payload);

class PitEntryRecapFamily final : public TriggerFamily {
public:
    std::optional<std::uint64_t> last_entry_sequence;
    bool window_open = false;
    std::uint64_t raise_by_ms = 0;
    std::uint64_t valid_until_ms = 0;
    std::optional<std::uint64_t> pending;
    std::optional<PitRequestSummary> snapshot;
    std::uint64_t counter = 0;

    void evaluate(std::uint64_t now_ms, const TriggerContext& context, const CalloutScheduler& scheduler,
                  std::vector<CalloutCandidate>& out) override;
    void start_over() override { *this = PitEntryRecapFamily{}; }
};

// The validity of the entry recap window, the candidate's deadline.
std::optional<std::uint64_t> pit_entry_recap_deadline(const TriggerState& state);
// The recap is still pending for the same entry with the same requests.
bool pit_entry_holds(const TriggerState& state, const PitEntryRecap& payload);

class PitServiceRequestFamily final : public TriggerFamily {
public:
    struct Slot {
        PitServiceRequest request;
        std::uint64_t deadline_ms = 0;
    };
    // One per request kind: tyres, windshield, fast repair, compound.
    std::array<std::optional<Slot>, 4> slots{};
    std::array<std::optional<PitServiceRequest>, 4> current{};
    std::array<std::uint64_t, 4> announced{};

    void evaluate(std::uint64_t now_ms, const TriggerContext& context, const CalloutScheduler& scheduler,
                  std::vector<CalloutCandidate>& out) override;
    void start_over() override { *this = PitServiceRequestFamily{}; }
    void clear_live() override { slots = {}; }
};

// The request's slot still holds it (same kind, generation and request).
bool pit_request_holds(const TriggerState& state, const PitServiceRequest& payload);
// The slot's deadline while it holds the request.
std::optional<std::uint64_t> pit_request_deadline(const TriggerState& state, const PitServiceRequest& payload);

// Puts these families, the service status and the pit exit in their slots.
void install_pit_lane_triggers(TriggerState& state);

}  // namespace zv::callouts
