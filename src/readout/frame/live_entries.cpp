/*
 * Turns one live frame, the kernel's fuel and pit record and the pace snapshot into the data
 * structs the widgets show. Most readings pass through live_measured, which keeps a usable value
 * as measured or derived and turns a refused one into an absence with its reason. The has_ flags
 * ask only whether a channel is published, so they can hold while the value itself is refused. The
 * functions keep no state between calls: what must survive from frame to frame, such as pulsing
 * flag bits and tyre staleness, comes in as an argument.
 */
#include "readout/frame/live_entries.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernel/lap/driver_inputs.hpp"
#include "live/frame_readings.hpp"
#include "readout/frame/fuel_budget.hpp"
#include "readout/frame/fuel_card.hpp"
#include "readout/frame/native_entries.hpp"
#include "readout/frame/runtime_timing.hpp"

namespace zv::readout {

namespace {

// The session's start window: the top bit of the session flags.
constexpr std::uint32_t kLiveStartGo = 0x80000000u;

// Meant for a check that is not usable. A sentinel becomes "not yet" because the channel exists
// and may still fill, while issues without a case of their own fall to unavailable.
AbsentReason live_absence_of(const live::ChannelCheck& check) {
    switch (check.issue()) {
    case live::ChannelIssue::not_published: return AbsentReason::not_published;
    case live::ChannelIssue::sentinel: return AbsentReason::not_yet;
    default: return AbsentReason::unavailable;
    }
}

// Usability is tested before validity: a refused reading drops the value the caller passed, so
// callers may compute it from a bad reading first. A reading that is usable but not valid is kept
// as derived.
template <class T>
MeasuredValue<T> live_measured(const live::ChannelCheck& check, T value) {
    if (!check.is_usable()) return MeasuredValue<T>::absent(live_absence_of(check));
    return check.is_valid() ? MeasuredValue<T>::measured(value) : MeasuredValue<T>::derived(value);
}

// A position of 1 or more; a usable 0 says the simulator has none yet.
MeasuredValue<std::uint32_t> live_position(const live::ChannelCheck& check, std::int64_t value) {
    // Only a usable value is range checked, so a refused one keeps its own reason from
    // live_measured. A usable 0 gives not_yet, and 4294967296, one past the 32-bit range, gives
    // unavailable.
    if (check.is_usable() && (value < 1 || value > std::numeric_limits<std::uint32_t>::max())) {
        return MeasuredValue<std::uint32_t>::absent(value < 1 ? AbsentReason::not_yet : AbsentReason::unavailable);
    }
    // A usable value is at least 1 here. The floor of 0 serves refused readings, whose value may
    // be negative and is dropped by live_measured anyway.
    return live_measured(check, static_cast<std::uint32_t>(std::max<std::int64_t>(value, 0)));
}

// True only for a valid limit of exactly 1 lap remaining. A missing record, missing limits or a
// limit in another state gives false rather than an unknown.
bool live_last_lap(const kernel::FuelPitObservations* observations) {
    if (!observations || !observations->session_limits) return false;
    const live::SessionLimit& laps = observations->session_limits->laps_remaining;
    return laps.state == live::LimitState::valid && laps.value == 1.0;
}

// The class colour of each car the frame's roster names, read where the
// timing roster reads it: the map needs nothing else of the roster, and
// copying its texts every frame costs more than the map itself.
struct LiveCarColour {
    // The key that live_class_colour matches against a scoring row's car index.
    std::uint32_t car = 0;
    std::optional<std::uint32_t> colour;
};

// iRacing's driver list wins when the frame has one, even an empty one; the general roster is read
// only without it. With neither, the list is empty and every later lookup finds no colour.
std::vector<LiveCarColour> live_class_colours(const live::LiveFrame& frame) {
    std::vector<LiveCarColour> colours;
    const live::FrameReadings* iracing = live::readings_from(frame, live::SimulatorKind::iracing);
    if (iracing && iracing->drivers) {
        const auto& drivers = *iracing->drivers;
        colours.reserve(drivers.size());
        for (const live::DriverEntry& driver : drivers) {
            // A driver without a car index could not be matched to a scoring row, so it is left
            // out.
            if (driver.car_idx) colours.push_back({*driver.car_idx, driver.class_colour});
        }
    } else if (frame.roster) {
        colours.reserve(frame.roster->entries.size());
        for (const live::RosterEntry& entry : frame.roster->entries) colours.push_back({entry.car_index, entry.class_colour});
    }
    return colours;
}

// Takes the first entry with the car's index, so a duplicate further down has no effect. An
// unknown car, a missing colour or a value wider than 24 bits gives none.
std::optional<std::string> live_class_colour(const std::vector<LiveCarColour>& colours, std::uint32_t car) {
    const auto entry = std::ranges::find(colours, car, &LiveCarColour::car);
    if (entry == colours.end() || !entry->colour || *entry->colour >= 0x1000000u) return std::nullopt;
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string colour = "#";
    // Six digits, highest first, so leading zeros stay: 0x00FF88 is written as #00FF88, where
    // shift 20 gives the first 0 and shift 0 the last 8.
    for (int shift = 20; shift >= 0; shift -= 4) colour += kHex[(*entry->colour >> shift) & 0xF];
    return colour;
}

// The order of the three checks becomes the member order of TyreZones, and each zone can be absent
// by itself.
TyreZones live_tyre_zones(const std::array<live::ChannelCheck, 3>& checks) {
    return TyreZones{measured_reading(checks[0]), measured_reading(checks[1]), measured_reading(checks[2])};
}

// One published channel among the wheel's temperatures, pressures and wear is enough, even if its
// value is refused at the moment.
bool live_any_published(const live::WheelValues& wheel) {
    const auto published = [](const auto& checks) { return std::ranges::any_of(checks, channel_published); };
    return published(wheel.temperatures) || published(wheel.pressures) || published(wheel.wear);
}

// Any status but not_provided counts, so this tells that the reading exists and not that it has a
// value now.
bool live_slip_published(const kernel::TrailingReading& reading) {
    return reading.status != kernel::ReadingStatus::not_provided;
}

}  // namespace

// The finite test applies only to a usable reading, so a refused one keeps its own reason instead
// of turning into unavailable.
MeasuredNumber measured_reading(const live::ChannelCheck& check) {
    if (check.is_usable() && !std::isfinite(check.f32())) return MeasuredNumber::absent(AbsentReason::unavailable);
    return live_measured<double>(check, check.f32());
}

// A sentinel or any other refusal still counts as published, so a flag built on this does not drop
// out when a value is briefly refused.
bool channel_published(const live::ChannelCheck& check) {
    return check.is_usable() || check.issue() != live::ChannelIssue::not_published;
}

// Seconds become milliseconds by rounding, not truncation: 83.4567 s is 83456.7 ms and gives
// 83457. An absent best passes its reason on.
MeasuredValue<std::uint32_t> delta_bar_best_ms(const PaceSnapshot& pace) {
    const MeasuredNumber& best = pace.best_session_s;
    if (!best.present()) return MeasuredValue<std::uint32_t>::absent(best.reason);
    const double ms = std::round(best.value * 1000.0);
    // Converting a double outside the 32-bit range to an integer is undefined, so the bounds must
    // be tested before the cast below.
    if (!std::isfinite(ms) || ms < 0.0 || ms > 4'294'967'295.0) {
        return MeasuredValue<std::uint32_t>::absent(AbsentReason::unavailable);
    }
    // Status, age and reason come along unchanged, so a derived best does not turn into a measured
    // one.
    return MeasuredValue<std::uint32_t>{best.status, static_cast<std::uint32_t>(ms), best.age_ms, best.reason};
}

// Expects the best from delta_bar_best_ms for the same pace. Without laps there is no last lap;
// without a best the lap is still returned, its gap absent for the best's reason.
std::optional<LastLap> delta_bar_last_lap(const PaceSnapshot& pace, const MeasuredValue<std::uint32_t>& best) {
    if (pace.laps.empty()) return std::nullopt;
    const PaceLap& lap = pace.laps.back();
    LastLap last{lap.lap, lap.time_ms, MeasuredNumber::absent(best.reason)};
    if (best.present()) {
        // The subtraction runs in double, so a faster lap gives a negative gap where unsigned
        // numbers would wrap. A lap of 84250 against a best of 83457 gives 0.793 s.
        last.vs_best_s = MeasuredNumber::derived((static_cast<double>(lap.time_ms) - best.value) / 1000.0);
    }
    return last;
}

// Trims the copy held in the result and leaves the caller's snapshot whole. Without a frame,
// current stays empty.
PaceData pace_widget_data(const PaceSnapshot& pace, std::uint32_t strip_laps, const live::LiveFrame* frame) {
    PaceData data{pace, std::nullopt};
    const std::size_t keep = std::min<std::size_t>(strip_laps, 15);
    std::vector<PaceLap>& laps = data.pace.laps;
    // The newest laps are at the back, so the surplus goes from the front: 20 laps with 12 to keep
    // lose the first 8. The size test keeps the end of the erased range from falling before the
    // beginning.
    if (laps.size() > keep) laps.erase(laps.begin(), laps.end() - static_cast<std::ptrdiff_t>(keep));
    if (frame) {
        CurrentLap& current = data.current.emplace();
        // With an unknown tag the pit road flag carries no information, so the car counts as not
        // in the pits.
        current.in_pits = frame->pit_road_tag != live::SignalTag::unknown && frame->on_pit_road;
        if (frame->lap_fraction.is_usable()) {
            const float fraction = frame->lap_fraction.f32();
            // Clamped, then rounded to hundredths: 0.4567 becomes 0.46. The finite test comes
            // first because the clamp would turn an infinity into 0 or 1, a plausible progress.
            current.progress = std::isfinite(fraction) ? std::round(std::clamp(fraction, 0.0f, 1.0f) * 100.0f) / 100.0f
                                                       : std::numeric_limits<float>::quiet_NaN();
        }
    }
    return data;
}

// Several bits can be set at once and the first test that hits wins, so the order of the lines is
// the order of severity. Moving one changes which flag the driver sees.
FlagState flag_of_session_flags(std::uint32_t bits) {
    constexpr std::uint32_t kBlack = 0x10000, kFurled = 0x80000;
    if (bits & 0x20000) return FlagState::disqualified;
    // Black with the furled bit is skipped here and becomes a warning further down, below meatball
    // and red. 0x90000 alone gives warning; with 0x10 added it gives red. The furled bit by itself
    // selects nothing.
    if ((bits & kBlack) && !(bits & kFurled)) return FlagState::black;
    if (bits & 0x100000) return FlagState::meatball;
    if (bits & 0x10) return FlagState::red;
    if (bits & kBlack) return FlagState::warning;
    if (bits & kFlagCautionWaving) return FlagState::caution_waving;
    if (bits & kFlagYellowWaving) return FlagState::yellow_waving;
    if (bits & kFlagCaution) return FlagState::caution;
    if (bits & kFlagYellow) return FlagState::yellow;
    if (bits & 0x40) return FlagState::debris;
    if (bits & kFlagBlue) return FlagState::blue;
    if (bits & 0x2) return FlagState::white;
    if (bits & kFlagCheckered) return FlagState::checkered;
    if (bits & kFlagGreen) return FlagState::green;
    return FlagState::none;
}

// Pulsing bits are cleared before the choice, so a lesser flag can show through: bits 0x12 with
// pulses 0x10 give white, not red. If the flags reading is refused, the chosen flag is dropped for
// an absence.
MeasuredValue<FlagState> shown_flag(const live::LiveFrame& frame, std::uint32_t pulses) {
    const live::ChannelCheck flags = live::readings_of(frame).session_flags;
    return live_measured(flags, flag_of_session_flags(flags.u32() & ~pulses));
}

FlagsData flags_widget_data(const live::LiveFrame& frame, std::uint32_t pulses,
                            const kernel::FuelPitObservations* observations) {
    const live::ChannelCheck flags = live::readings_of(frame).session_flags;
    // The start bit is read from the flags as they came, without removing the pulses, so a pulsing
    // start still shows. A refused reading gives no start.
    return FlagsData{shown_flag(frame, pulses), live_last_lap(observations),
                     flags.is_usable() && (flags.u32() & kLiveStartGo) != 0};
}

// Puts together session limits, flag, positions and weather. Without limits in the record the two
// remaining figures keep the defaults of SessionInfoData.
SessionInfoData session_info_widget_data(const live::LiveFrame& frame, live::SessionKindTag session,
                                         std::uint32_t pulses, const kernel::FuelPitObservations* observations) {
    SessionInfoData data;
    data.session_type = info_session_type(session);
    if (observations && observations->session_limits) {
        data.remaining_time_s = remaining_seconds_of(observations->session_limits->remaining_s);
        data.remaining_laps = remaining_laps_of(observations->session_limits->laps_remaining);
    }
    data.flag = shown_flag(frame, pulses);
    const live::FrameReadings& readings = live::readings_of(frame);
    const live::ChannelCheck position = readings.position;
    data.position = live_position(position, position.i32());
    // The unsigned position widens to 64 bits on the call, so a huge value stays positive and is
    // not mistaken for "none yet".
    data.class_position = live_position(frame.class_position, frame.class_position.u32());
    data.track_temp_c = measured_reading(readings.track_temp_c);
    data.air_temp_c = measured_reading(readings.air_temp_c);
    const live::ChannelCheck wetness = readings.track_wetness;
    // A usable number that matches no wetness level is refused here, since live_measured would
    // pass it on as a real one.
    if (wetness.is_usable() && !live::track_wetness_level(wetness)) {
        data.track_wetness = MeasuredValue<std::uint8_t>::absent(AbsentReason::unavailable);
    } else {
        // The clamp keeps the narrowing from wrapping, where 256 would become 0 and -1 would
        // become 255. Refused readings also take this path to get their reason.
        data.track_wetness = live_measured(wetness, static_cast<std::uint8_t>(std::clamp(wetness.i32(), 0, 255)));
    }
    return data;
}

// The player's position is settled first and does not need the track length, so it survives the
// early return that leaves the rivals empty.
TrackMapData track_map_widget_data(const live::LiveFrame& frame, bool class_colours) {
    TrackMapData data;
    const float fraction = frame.lap_fraction.f32();
    if (!frame.lap_fraction.is_usable()) {
        data.player_fraction = MeasuredNumber::absent(live_absence_of(frame.lap_fraction));
    } else if (!std::isfinite(fraction) || fraction < 0.0f || fraction > 1.0f) {
        data.player_fraction = MeasuredNumber::absent(AbsentReason::unavailable);
    } else {
        data.player_fraction = MeasuredNumber::measured(fraction);
    }
    const ScoringSnapshot snapshot = scoring_snapshot_of(frame);
    const double length = snapshot.track_length_m;
    // The length divides every rival's distance below, so it must be finite and above zero.
    if (snapshot.track_length_missing || !std::isfinite(length) || length <= 0.0) return data;
    // Without class colours the list stays empty, and each lookup below then gives none.
    const std::vector<LiveCarColour> colours = class_colours ? live_class_colours(frame) : std::vector<LiveCarColour>{};
    data.rivals.reserve(std::min(snapshot.rows.size(), kMaxTrackMapRivals));
    for (const ScoringRow& row : snapshot.rows) {
        // The cap counts accepted rivals, not rows looked at: the first 64 that pass the filters
        // are kept, in the snapshot's order.
        if (data.rivals.size() == kMaxTrackMapRivals) break;
        if (row.is_player || row.not_in_world || row.distance_kind > 1) continue;
        const double rival = row.lap_distance_m / length;
        // Written as a negated range so that NaN, which fails both comparisons, is dropped too. On
        // a 5000 m track 2500 m gives 0.5 and stays, while 5010 m gives 1.002 and goes.
        if (!(rival >= 0.0 && rival <= 1.0)) continue;
        data.rivals.push_back({rival, row.on_pit_road, live_class_colour(colours, row.car_index)});
    }
    return data;
}

// A flag needs both the user's setting and a published channel, so a channel switched off looks
// the same as one the simulator lacks.
InputsData inputs_widget_data(const live::LiveFrame& frame, const InputsSettings& settings) {
    InputsData data;
    const live::DriverControls& controls = live::readings_of(frame).controls;
    data.has_clutch = settings.show_clutch && channel_published(controls.clutch);
    data.has_steering = settings.show_steering && channel_published(controls.steering);
    data.has_abs = settings.abs_marker && channel_published(controls.abs_active);
    // The frame carries no maximum steering angle of its own.
    data.steering_max_rad = MeasuredNumber::absent(AbsentReason::not_published);
    return data;
}

namespace {

// The same readings the kernel's trace collects, so a flag the page reads and
// the column it draws agree.
kernel::DriverInputCapabilities live_input_capabilities(const live::LiveFrame& frame) {
    return kernel::capabilities_of(kernel::driver_inputs_of(frame));
}

// Takes the capabilities as an argument so that trailing_widget_data can work them out once and
// use them for its own flags too. The plain pedals are judged from the frame, the filtered ones,
// force feedback and brake pressure from the capabilities.
PedalChannels pedal_channels_with(const live::LiveFrame& frame, const kernel::DriverInputCapabilities& inputs) {
    PedalChannels c;
    c.has_throttle = channel_published(frame.throttle_ratio);
    c.has_brake = channel_published(frame.brake_ratio);
    c.has_clutch = channel_published(live::readings_of(frame).controls.clutch);
    c.has_throttle_filtered = inputs.throttle_filtered;
    c.has_brake_filtered = inputs.brake_filtered;
    c.has_clutch_filtered = inputs.clutch_filtered;
    c.has_ffb = inputs.force_feedback;
    c.has_brake_pressure = inputs.brake_pressure;
    // An unknown tag counts as not on track.
    c.on_track = frame.on_track_tag != live::SignalTag::unknown && frame.on_track;
    return c;
}

}  // namespace

PedalChannels pedal_channels(const live::LiveFrame& frame) {
    return pedal_channels_with(frame, live_input_capabilities(frame));
}

// The flags shared with the pedals are copied from data.pedals, so the two sets in one payload
// cannot disagree.
TrailingData trailing_widget_data(const live::LiveFrame& frame, const std::optional<WheelSlipReading>& slip) {
    TrailingData data;
    const kernel::DriverInputCapabilities inputs = live_input_capabilities(frame);
    data.pedals = pedal_channels_with(frame, inputs);
    data.has_throttle = data.pedals.has_throttle;
    data.has_throttle_raw = inputs.throttle_raw;
    data.has_brake = data.pedals.has_brake;
    data.has_brake_raw = inputs.brake_raw;
    data.has_clutch = data.pedals.has_clutch;
    data.has_clutch_raw = inputs.clutch_raw;
    data.has_ffb = data.pedals.has_ffb;
    // Default settings are passed on purpose of reuse only: the result follows the default of
    // show_steering and not the user's choice for the inputs widget.
    data.has_steering = inputs_widget_data(frame, InputsSettings{}).has_steering;
    data.has_speed = channel_published(frame.speed);
    data.has_abs = inputs.abs_active;
    data.has_tc = inputs.traction_control_active;
    if (slip) {
        // Wheel slip needs both lock and spin, while the slip angle stands alone. Without a slip
        // reading all four fields keep their defaults.
        data.has_wheel_slip = live_slip_published(slip->lock) && live_slip_published(slip->spin);
        data.has_slip_angle = live_slip_published(slip->slip_angle_difference);
        data.wheel_slip_front_ready = slip->front_ready;
        data.wheel_slip_rear_ready = slip->rear_ready;
    }
    return data;
}

// Tyres are read from iRacing frames only; other simulators give none.
std::optional<TyresData> tyres_widget_data(const live::LiveFrame& frame,
                                           const std::array<TyreStaleness, 4>& staleness) {
    const live::FrameReadings* iracing = live::readings_from(frame, live::SimulatorKind::iracing);
    if (!iracing) return std::nullopt;
    const auto& wheels = iracing->tyres;
    if (!std::ranges::any_of(wheels, live_any_published)) return std::nullopt;
    TyresData data;
    data.live_cadence = LiveCadence::pending_live_cadence;
    // This order must match both the wheels of the frame and the staleness array, because all
    // three are walked with one index.
    TyreCorner* corners[] = {&data.lf, &data.rf, &data.lr, &data.rr};
    for (std::size_t i = 0; i < 4; ++i) {
        const live::WheelValues& wheel = wheels[i];
        TyreCorner& corner = *corners[i];
        corner.temp_c = live_tyre_zones(wheel.temperatures);
        // Entry 0 is the running pressure and entry 1 the cold one.
        corner.pressure_kpa = measured_reading(wheel.pressures[0]);
        corner.cold_pressure_kpa = measured_reading(wheel.pressures[1]);
        corner.wear_ratio = live_tyre_zones(wheel.wear);
        // The lap count is set only for a wheel marked stale; otherwise the field keeps its
        // default.
        if (staleness[i].stale != 0) corner.observed_laps_ago = staleness[i].laps;
    }
    return data;
}

// Copies the record into a FuelState, lets fuel_budget work on it and hands both to
// fuel_widget_values. The order matters, since the budget reads the finished state.
FuelData fuel_widget_data(const kernel::FuelPitObservations& record, const FuelSettings& settings,
                          const PaceSnapshot& pace, const live::LiveFrame* frame) {
    FuelState state;
    state.fuel_level = record.current_litres;
    state.tank_capacity = record.capacity_litres;
    state.virtual_energy_ratio = record.virtual_energy_ratio;
    state.limits = session_limits_of(record);
    // A suspended or incomplete record blocks the state even when its fuel level looks usable.
    state.blocked = record.suspended || !record.complete;
    state.lap_time_known = pace.ema_s.present();
    // Copied even when the average is absent, so lap_time_known must be checked before this value
    // is used.
    state.lap_time_s = pace.ema_s.value;
    state.laps.reserve(record.windows.size());
    for (const kernel::NativeFuelWindow& window : record.windows) {
        const std::optional<double>& litres = window.consumed_litres.value;
        // A window without a consumption figure still gets a record, flagged by its first field
        // and holding 0.0 litres, so there is one record for each window.
        state.laps.push_back(FuelLapRecord{!litres.has_value(), litres.value_or(0.0), window.lap_counter});
    }
    // One marker stands for any number of increases: three refuels add one marker, not three.
    if (record.observed_fuel_increases > 0) state.markers.push_back(kFuelMarkerRefuel);

    const std::optional<FuelPerLap> average = fuel_per_lap(record, settings.window);
    const FuelBudget budget =
        fuel_budget(state, settings, average ? std::optional(average->average) : std::nullopt);
    std::optional<FuelLiveReading> reading;
    if (frame) {
        reading.emplace();
        // A negative lap number would wrap in the cast, -1 becoming 4294967295, so the lap stays
        // unset. The reading itself exists whenever there is a frame.
        if (frame->lap_number.is_usable() && frame->lap_number.i32() >= 0) {
            reading->lap = static_cast<std::uint32_t>(frame->lap_number.i32());
        }
    }
    const std::uint64_t age = record.telemetry_freshness.age_ms;
    // The age saturates at the 32-bit maximum, so a very old record cannot wrap round and look
    // fresh.
    return fuel_widget_values(state, budget, reading,
                              static_cast<std::uint32_t>(std::min<std::uint64_t>(age, 4'294'967'295u)));
}

}  // namespace zv::readout
