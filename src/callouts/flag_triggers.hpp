#pragma once

// The flag and race-control trigger families: debris and furled flags, the
// crossed / ten-to-go / five-to-go signals, the green after a caution, the
// race start sequence, and the driver's own flags. Each keeps its memory in
// its slot of the trigger memories and raises on the edges of what the
// simulator reports.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "callouts/flag_pit_inputs.hpp"
#include "callouts/triggers.hpp"

namespace zv::callouts {

class DebrisAndFurledFamily final : public TriggerFamily {
public:
    enum class Episode : std::uint8_t { started = 0, delivered = 1, none = 2 };

    std::optional<std::uint64_t> last_evaluated_ms;
    std::optional<ObservationBytes> identity;
    bool previous_debris = false;
    std::uint64_t debris_counter = 0;
    std::uint64_t episode = 0;
    std::uint64_t episode_start_ms = 0;
    bool episode_active = false;
    bool episode_announced = false;
    Episode episode_state = Episode::none;
    std::uint64_t furled_counter = 0;

    void evaluate(std::uint64_t now_ms, const TriggerContext& context, const CalloutScheduler& scheduler,
                  std::vector<CalloutCandidate>& out) override;
    void start_over() override { *this = DebrisAndFurledFamily{}; }
};

class FlagSignalFamily final : public TriggerFamily {
public:
    struct Snapshot {
        ObservationBytes identity{};
        std::uint32_t flags = 0;
        std::uint32_t second = 0;
    };

    std::optional<std::uint64_t> last_evaluated_ms;
    std::optional<Snapshot> previous;
    std::uint64_t counter = 0;
    // Crossed, ten to go, five to go.
    std::array<bool, 3> armed{};
    std::array<std::optional<std::uint64_t>, 3> pending{};

    void evaluate(std::uint64_t now_ms, const TriggerContext& context, const CalloutScheduler& scheduler,
                  std::vector<CalloutCandidate>& out) override;
    void start_over() override { *this = FlagSignalFamily{}; }
};

class CautionFamily final : public TriggerFamily {
public:
    enum class Scope : std::uint8_t { local = 0, full_course = 1, none = 2 };

    std::optional<std::uint64_t> last_evaluated_ms;
    std::optional<CautionBlock> previous;
    std::optional<std::uint64_t> open_episode;
    std::optional<std::uint64_t> clear_since_ms;  // on the block's clock
    std::uint64_t announced_episode = 0;
    Scope announced = Scope::none;
    std::uint64_t episode_counter = 0;
    bool full_course_seen = false;

    void evaluate(std::uint64_t now_ms, const TriggerContext& context, const CalloutScheduler& scheduler,
                  std::vector<CalloutCandidate>& out) override;
    void start_over() override { *this = CautionFamily{}; }

private:
    void forget();
};

class StartSequenceFamily final : public TriggerFamily {
public:
    struct Snapshot {
        double time_s = 0.0;
        ObservationBytes identity{};
        std::uint32_t flags = 0;
        std::uint8_t state = 0;
    };

    std::optional<std::uint64_t> last_evaluated_ms;
    std::optional<Snapshot> previous;
    std::uint64_t counter = 0;
    bool lights_seen = false;
    bool start_done = false;
    bool caution_seen = false;
    bool ready_announced = false;
    std::optional<std::uint64_t> go_deadline_ms;
    std::optional<std::uint64_t> pending_ready;
    std::optional<std::uint64_t> pending_go;
    std::optional<std::uint64_t> pending_green_held;
    std::optional<std::uint64_t> pending_one_lap;

    void evaluate(std::uint64_t now_ms, const TriggerContext& context, const CalloutScheduler& scheduler,
                  std::vector<CalloutCandidate>& out) override;
    void start_over() override { *this = StartSequenceFamily{}; }

private:
    void reset_episode();
};

class DriverFlagsFamily final : public TriggerFamily {
public:
    DriverFlags previous;
    std::uint32_t black = 0;
    std::uint32_t meatball = 0;
    std::uint32_t disqualified = 0;
    std::uint32_t red = 0;
    std::uint32_t yellow = 0;
    std::uint32_t blue = 0;
    std::uint32_t checkered = 0;
    std::optional<std::uint64_t> last_blue_ms;

    void evaluate(std::uint64_t now_ms, const TriggerContext& context, const CalloutScheduler& scheduler,
                  std::vector<CalloutCandidate>& out) override;
    void start_over() override { *this = DriverFlagsFamily{}; }
};

// Puts the five families in their slots, with empty memories.
void install_flag_triggers(TriggerState& state);

// The open caution episode of the caution family, as it stands.
std::optional<std::uint64_t> open_caution_episode(const TriggerState& state);

// The key a white flag shares with the last-lap call-out of the same session.
std::string last_lap_key(const TriggerContext& context);

// What a spoken flag call-out books in its family: the furled flag of the
// active, announced episode is marked delivered, so that its end is called.
void book_flag_spoken(TriggerState& state, const CalloutPayload& spoken);

// Whether the signal's pending slot still names the raised occurrence.
bool flag_signal_pending(const TriggerState& state, const FlagSignal& signal);
// Whether the caution family's announced green is this one (scope and episode).
bool green_still_announced(const TriggerState& state, const FlagGreen& green);

// A start call-out still names its step: the start family's pending slot of
// that step holds the payload's occurrence. True for other payloads.
bool start_sequence_holds(const TriggerState& state, const CalloutPayload& payload);
// A furled flag call-out still names a warning that is up and announced; its
// cleared call-out an episode that ended after its warning was said. True
// for other payloads.
bool flag_warning_holds(const TriggerState& state, const CalloutPayload& payload);

}  // namespace zv::callouts
