#pragma once

// A pit command is confirmed only by the simulator's own telemetry: after a
// pit fuel request the program keeps a pending readback and confirms it once
// the pit fuel amount the simulator shows is the one planned, or lets it time
// out. This file holds what that rests on (the fuel readback context of one
// frame, the pit service observation the pit call-outs claim), the readback
// itself, and the records of the three call-out views built on them: the pit
// service, the fuel and pit reading at pit exit, and the readback.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/clock.hpp"
#include "kernel/fuel/fuel_pit_observations.hpp"
#include "live/frame.hpp"
#include "live/publisher.hpp"
#include "readout/callout_view_records.hpp"
#include "readout/pit_controls.hpp"

namespace zv::readout {

// What one fresh frame says about a pit fuel request: the session it belongs
// to, the fuel in the tank and the pit fuel amount the simulator shows, and
// until when that may be relied on.
struct FuelReadbackContext {
    ViewFrameKey key;
    live::SessionLimit max_laps;
    live::SessionLimit laps_remaining;
    std::uint32_t laps_completed = 0;
    std::int64_t tick = 0;
    std::uint64_t stamp_us = 0;
    double session_time = 0.0;
    double fuel_level = 0.0;     // litres in the tank
    MeasuredControl pit_fuel;    // litres the pit service will add
    std::uint8_t fuel_fill_requested = kByteAbsent;
    core::MonotonicTime deadline{};
};

// None unless the pit controls were read from this live, fresh iRacing frame
// of `status`, its scoring is fresh too, and the kernel's observations of the
// session (with its limits) belong to the status.
std::optional<FuelReadbackContext> fuel_readback_context(const live::LiveStatusDto& status, const live::LiveFrame& frame,
                                                         const kernel::FuelPitObservations* observations,
                                                         const PitControlObservation& controls,
                                                         core::MonotonicTime now);

// The pit service the pit call-outs speak of, as the kernel observed it.
struct PitServiceObservation {
    std::uint64_t generation = 0;
    std::uint64_t context_revision = 0;
    std::uint64_t snapshot_revision = 0;
    double fuel_level = 0.0;
    double pit_fuel_litres = 0.0;  // the fuel the service is set to add
    bool fuel_fill = false;        // the fuel-fill service is requested
    bool service_active = false;
    std::uint64_t age_ms = 0;
};

// None at the first reason the observations cannot vouch for the pit
// service: not fresh, not of this iRacing session, or its readings unusable.
std::optional<PitServiceObservation> pit_service_observation(const live::LiveStatusDto& status,
                                                             const live::LiveFrame& frame,
                                                             const kernel::FuelPitObservations* observations);

// Whether a fresh observation still shows the service a view claimed.
bool pit_service_matches(const PitServiceObservation& published, const PitServiceObservation& now);

// ---- the readback -------------------------------------------------------------

enum class ReadbackState : std::uint8_t {
    pending = 0,
    confirmed = 1,  // the simulator shows the planned amount
    timed_out = 2,  // its deadline passed unconfirmed
    abandoned = 3,  // the session changed, or the request was given up
};

// A pit fuel request waiting for the simulator to show it: the litres the
// planned setting reads back as, within their tolerance.
struct PendingReadback {
    std::uint64_t stamp = 0;  // the request's
    ViewFrameKey key;         // the session the request was made in
    double expected_litres = 0.0;
    double tolerance = 0.0;
    core::MonotonicTime deadline{};
    ReadbackState state = ReadbackState::pending;
    std::optional<core::MonotonicTime> confirmed;

    bool finished() const { return state != ReadbackState::pending; }
};

// Advances the readback with the context of a newer frame (none when the
// frame could not give one): confirmed once the pit fuel amount shown is the
// expected one, timed out at its deadline, abandoned when the context is of
// another session. A finished readback stays as it is.
ReadbackState observe_control_readback(PendingReadback& readback, const std::optional<FuelReadbackContext>& context,
                                       core::MonotonicTime now);

// The pending readback of the running pit request, shared by the simulator
// control host and the views that wait on it.
struct ReadbackCell {
    mutable std::mutex lock;
    std::optional<PendingReadback> pending;
};

// ---- the views ----------------------------------------------------------------

// A pit service call-out: true while the kernel still observes the same
// service on the same session.
struct PitServiceViewRecord {
    ViewDeadlines deadlines;
    ViewFrameKey key;
    PitServiceObservation observation;
};

std::optional<PitServiceViewRecord> pit_service_record(const live::LiveStatusDto& status, const live::LiveFrame& frame,
                                                       const kernel::FuelPitObservations* observations,
                                                       ViewDeadlines deadlines);
bool pit_service_holds(const PitServiceViewRecord& record, const live::LiveStatusDto& status,
                       const live::LiveFrame& frame, const kernel::FuelPitObservations* observations);

// The fuel and pit reading a pit exit call-out rests on: the pit visits the
// kernel has seen, and the pit lane state.
struct FuelPitReading {
    std::uint64_t generation = 0;
    std::uint64_t context_revision = 0;
    std::size_t pit_visits = 0;
    std::optional<kernel::PitPassageRecord> last_visit;
    live::LiveChannelValue pit_current;

    bool operator==(const FuelPitReading&) const = default;
};

// None unless the observations pass the observation gate for `status` and
// its frame: fresh, of this session, their fuel reading the live one.
std::optional<FuelPitReading> fuel_pit_reading(const live::LiveStatusDto& status, const live::LiveFrame& frame,
                                               const kernel::FuelPitObservations& observations);

struct FuelObservationViewRecord {
    ViewDeadlines deadlines;
    std::optional<FuelPitReading> reading;
};

bool fuel_observation_holds(const FuelObservationViewRecord& record, const live::LiveStatusDto& status,
                            const live::LiveFrame& frame, const kernel::FuelPitObservations* observations);

// A confirming pit call-out: current only once the readback it waits on is
// confirmed, for the request (made in the session of `key`) it was made for.
struct ReadbackViewRecord {
    ViewDeadlines deadlines;
    std::shared_ptr<ReadbackCell> readback;
    std::uint64_t stamp = 0;  // the request the view waits on
    ViewFrameKey key;
    std::shared_ptr<std::atomic<bool>> request_finished = std::make_shared<std::atomic<bool>>(false);
};

// Fresh while the readback the view waits on is still the pending one, before
// its deadline and the view's; otherwise the readback is marked finished.
bool readback_is_fresh(ReadbackViewRecord& record, core::MonotonicTime now);

// Advances the readback with the newest frame; true once it is confirmed.
// Anything else finishes the readback, the target and the view.
bool readback_is_current(ReadbackViewRecord& record, const live::LiveStatusDto& status, const live::LiveFrame& frame,
                         const kernel::FuelPitObservations* observations, core::MonotonicTime now);

}  // namespace zv::readout
