#pragma once

// The live data of the widgets that read the frame's live observation and
// the kernel readout directly: the delta bar's laps, pace, flags, session
// info, track map, the three input widgets, tyres, fuel and the engineer
// card. A reading the simulator does not publish stays absent with its
// reason; nothing here makes one up.

#include <array>
#include <cstdint>
#include <optional>

#include "kernel/fuel/fuel_pit_observations.hpp"
#include "live/frame.hpp"
#include "readout/frame/live_widget_data.hpp"
#include "readout/frame/runtime.hpp"

namespace zv::readout {

// A 32-bit live reading as a widget figure: measured and derived keep their
// status; not published stays so, a sentinel is "not yet" and every other
// refusal, or a number that is not finite, is "unavailable".
MeasuredNumber measured_reading(const live::ChannelCheck& check);

// Anything but absent with nothing read.
bool channel_published(const live::ChannelCheck& check);

// The readout's best session lap in whole milliseconds with its own status,
// and the last lap of its lap list against it.
MeasuredValue<std::uint32_t> delta_bar_best_ms(const PaceSnapshot& pace);
std::optional<LastLap> delta_bar_last_lap(const PaceSnapshot& pace, const MeasuredValue<std::uint32_t>& best);

// The readout's pace with its last `strip_laps` laps (at most 15) and, with
// a live frame, the lap being driven.
PaceData pace_widget_data(const PaceSnapshot& pace, std::uint32_t strip_laps, const live::LiveFrame* frame);

// The flag from the session flags without the bits that are still pulsing,
// in order of severity.
FlagState flag_of_session_flags(std::uint32_t flags);
MeasuredValue<FlagState> shown_flag(const live::LiveFrame& frame, std::uint32_t pulses);
FlagsData flags_widget_data(const live::LiveFrame& frame, std::uint32_t pulses,
                            const kernel::FuelPitObservations* observations);
SessionInfoData session_info_widget_data(const live::LiveFrame& frame, live::SessionKindTag session,
                                         std::uint32_t pulses, const kernel::FuelPitObservations* observations);

inline constexpr std::size_t kMaxTrackMapRivals = 64;
TrackMapData track_map_widget_data(const live::LiveFrame& frame, bool class_colours);

InputsData inputs_widget_data(const live::LiveFrame& frame, const InputsSettings& settings);
PedalChannels pedal_channels(const live::LiveFrame& frame);
TrailingData trailing_widget_data(const live::LiveFrame& frame, const std::optional<WheelSlipReading>& slip);

// None when the frame carries no tyre readings at all.
std::optional<TyresData> tyres_widget_data(const live::LiveFrame& frame,
                                           const std::array<TyreStaleness, 4>& staleness);

// The fuel widget's figures from the session's fuel and pit record.
FuelData fuel_widget_data(const kernel::FuelPitObservations& record, const FuelSettings& settings,
                          const PaceSnapshot& pace, const live::LiveFrame* frame);

}  // namespace zv::readout
