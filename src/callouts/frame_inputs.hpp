#pragma once

// The family inputs of the per-tick record: what the flag, pit lane,
// race-order, session and fuel families read, taken from the overlay
// bridge's committed frame. A reading the simulator does not publish leaves
// its block absent; edges and pit lane visits need the previous frames, which
// `FrameInputMemory` keeps between ticks.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "callouts/flag_pit_inputs.hpp"
#include "callouts/payload.hpp"
#include "callouts/triggers.hpp"
#include "live/frame.hpp"
#include "readout/frame/runtime.hpp"

namespace zv::callouts {

// A flags sample older than this gives no edges.
inline constexpr std::uint64_t kFlagEdgeSampleLimitUs = 2'000'000;
// A pit speed reading is good for at most this long after its sample.
inline constexpr std::uint64_t kPitSpeedWindowMs = 200;

// The car's pit speed limiter bit of the engine warnings.
inline constexpr std::uint32_t kEngineWarningPitLimiter = 0x10;

// What the inputs keep between ticks, for one session: the previous flags
// word, the pit lane visits and exits, the class position and laps as last
// seen. A new session identity starts it over; the clock stays.
struct FrameInputMemory {
    // The scheduler's clock in milliseconds. The class gap view's instants
    // are on it (the frame's stamps are on the live clock); without it the
    // view stays absent.
    std::function<std::uint64_t()> callout_now_ms;

    std::optional<ObservationBytes> session;
    std::optional<std::uint32_t> previous_flags;

    // Pit lane.
    std::optional<bool> in_lane;
    std::uint64_t visits = 0;
    std::uint64_t exits = 0;
    std::optional<std::uint64_t> entered_us;
    std::optional<std::uint64_t> exited_us;
    std::optional<PitRequestSummary> requested_at_entry;
    std::optional<PitTyreReport> tyres_at_exit;
    // Each session's limiter readings are about a subject of their own; a new
    // session moves the old one's generation on so its readings stop counting.
    std::shared_ptr<LimiterSubject> limiter_subject;

    // Race order.
    std::optional<std::uint32_t> class_position;
    std::optional<std::uint64_t> position_changed_us;
    std::optional<std::uint32_t> completed_laps;
    std::optional<std::uint64_t> lap_completed_us;
    bool pit_lap = false;           // the lap being driven went through the pit lane
    bool completed_pitted = false;  // so did the lap last completed

    // When the session was first seen, for how long its conditions were observed.
    std::optional<std::uint64_t> session_seen_us;
    std::uint64_t conditions_order = 0;
};

// Fills `context.flag_pit`, `context.class_race`, `context.session` and
// `context.programme` from the committed frame; `now_us` is the live clock.
// The loop has already filled the identity and the lap time estimate.
void fill_family_inputs(const readout::CommittedFrame& frame, std::uint64_t now_us, FrameInputMemory& memory,
                        TriggerContext& context);

// ---- The pieces, each a plain function of its arguments ----

// Seconds as whole milliseconds, rounded to the nearest: 0 when negative,
// capped at 2^32 - 1, none when not finite.
std::optional<std::uint32_t> whole_milliseconds(double seconds);

// The frame's session identity as the observation blocks carry it: the
// simulator, the live context and the simulator's session numbers.
ObservationBytes observation_identity(const live::LiveFrame& frame);

// The session flags word the frame publishes, none when it publishes none.
std::optional<std::uint32_t> frame_session_flags(const live::LiveFrame& frame);

// The flags that rose from `before` to `now`. Black counts only when furled
// does not rise with it (the simulator shows both for a furled warning that
// turns into a black flag a moment later).
DriverFlags session_flag_edges(std::uint32_t now, std::uint32_t before);

// The flags as the race-order families read them.
RaceFlagReading race_flag_reading(std::uint32_t flags);

// The class gap view of the sides the frame's call-out view may announce,
// read from the class-neighbour view published with it; `now_ms` is the
// scheduler's clock. Each side's gap is the time between both cars'
// crossings of the point the trailing car has reached, which gives the lap
// bin and the crossing times.
std::optional<ClassGapView> class_gap_view(const readout::CommittedFrame& frame, std::uint64_t now_ms,
                                           const CalloutSessionIdentity& session, double laps_remaining);

// The tread the frame shows, tyres left front, right front, left rear,
// right rear, each outer to inner, with each tyre's mean as a whole
// percentage; none unless all twelve readings are valid and within 0 to 1.
// Only iRacing publishes them, and only from the pit box.
std::optional<PitTyreReport> pit_tyre_report(const live::LiveFrame& frame);

// The pit lane speed against its limit, from a fresh, reviewed iRacing frame
// whose session publishes a usable limit. `window_ms` is how long it is good
// for: what is left of 200 ms after the sample; never 0.
struct PitSpeedReading {
    double speed_mps = 0.0;
    double limit_mps = 0.0;
    double session_time_s = 0.0;
    std::uint64_t sample_us = 0;
    std::int64_t tick = 0;
    std::uint64_t window_ms = 0;
};
std::optional<PitSpeedReading> pit_speed_reading(const live::LiveFrame& frame, std::uint64_t now_us);

// The reading with the car and session it is about.
struct PitSpeedReadout {
    PitSpeedReading reading;
    std::int32_t player_car = -1;
    live::SessionIdentityDto identity;
    ObservationBytes session{};
};
std::optional<PitSpeedReadout> pit_speed_readout(const live::LiveFrame& frame, std::uint64_t now_us);

}  // namespace zv::callouts
