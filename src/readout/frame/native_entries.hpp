#pragma once

// The native evidence payloads of a frame's widgets, taken from what the
// frame step committed: the standings and the cars around the player with
// their track neighbours and the session's progress, the fuel and pit
// observations, and the strategy plan. Each is built only when the frame
// holds its data; otherwise the reason the frame step recorded is given.

#include <expected>
#include <optional>

#include "readout/frame/frame_document.hpp"
#include "readout/frame/runtime.hpp"

namespace zv::readout {

// The standings rows, or the cars around the player with the track
// neighbours; the two are there or missing together.
std::expected<NativePositions, NativeUnavailableReason> native_positions_entry(const CommittedFrame& committed,
                                                                               PositionsKind kind);

// Why the frame has no fuel and pit observations.
NativeUnavailableReason observations_refusal_reason(ObservationsRefusal refusal);

// The observations as the payloads carry them; `record` is the fuel and pit
// record they were taken from, whose channels, reasons, leases and session
// limits they show.
FuelObservationPayload fuel_observation_payload(const NativeFuelObservation& fuel,
                                                const kernel::FuelPitObservations& record);
PitObservationPayload pit_observation_payload(const NativeFuelPit& observations,
                                              const kernel::FuelPitObservations& record);

// What the fuel and pit record says is left of the session; none when it does not say.
std::optional<SessionLimits> session_limits_of(const kernel::FuelPitObservations& record);

// The strategy plan of the frame's readout; none while the readout is unavailable.
std::optional<StrategyView> strategy_view_of(const StrategyReadout& readout);

}  // namespace zv::readout
