// The live widgets' data on hand-built live frames and readouts: the flag's
// order of severity and its pulses, the delta bar's best and last lap, the
// pace strip and the lap being driven, the input channels a frame
// publishes, tyres with their staleness, session info and the fuel budget
// from the session's fuel record.

#include "readout/frame/live_entries.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "live/iracing/decode.hpp"
#include "overlays/delivery/widget_inputs.hpp"
#include "support/overlay_every_kind_scene.hpp"

namespace zv::overlays {
namespace live_entries_test {

namespace ir = live::iracing;

// An iRacing frame whose detail `edit` fills.
template <class Edit>
live::LiveFrame iracing_frame(Edit edit) {
    // The edit works on a detail still private to this helper, and only then is it handed to the
    // frame, so a test sets its detail channels inside the callback. What the callback leaves
    // alone stays at its default, which the tests below expect to read as not published.
    live::LiveFrame frame = live::new_iracing_frame();
    auto detail = std::make_shared<ir::FrameDetail>();
    edit(*detail);
    live::iracing::attach_detail(frame, std::move(detail));
    return frame;
}

// The check goes in whole rather than as a bare number, so a test can also hand over an invalid
// one and see which reason comes back.
live::LiveFrame flags_frame(live::ChannelCheck flags) {
    return iracing_frame([&](ir::FrameDetail& d) { d.session_clock.flags = flags; });
}

TEST(LiveEntries, TheFlagIsTheMostSevereSessionFlagThatNoLongerPulses) {
    struct Case {
        std::uint32_t flags;
        // Bits taken out of the flags before the most severe one is picked. With yellow and green
        // raised and yellow here, green is what remains to show.
        std::uint32_t pulses;
        readout::FlagState shown;
    };
    // The rows set flags against each other as well as alone, because the order is what can break:
    // 0x10000 alone shows black, but 0x80000 beside it turns the answer into warning and 0x20000
    // beside it into disqualified. The last two rows cover the pulses, where blue less blue leaves
    // no flag.
    const Case cases[] = {
        {readout::kFlagYellow | readout::kFlagBlue, 0, readout::FlagState::yellow},
        {0x10000 | 0x80000, 0, readout::FlagState::warning},
        {0x10000, 0, readout::FlagState::black},
        {0x20000 | 0x10000, 0, readout::FlagState::disqualified},
        {0x100000 | 0x10, 0, readout::FlagState::meatball},
        {readout::kFlagCautionWaving | readout::kFlagCaution, 0, readout::FlagState::caution_waving},
        {0x40 | readout::kFlagBlue, 0, readout::FlagState::debris},
        {0x2 | readout::kFlagGreen, 0, readout::FlagState::white},
        {readout::kFlagGreen, 0, readout::FlagState::green},
        {0, 0, readout::FlagState::none},
        {readout::kFlagYellow | readout::kFlagGreen, readout::kFlagYellow, readout::FlagState::green},
        {readout::kFlagBlue, readout::kFlagBlue, readout::FlagState::none},
    };
    for (const Case& c : cases) {
        // The expected value is measured in every row, also where nothing is left to show: none is
        // a reading of its own and must not turn into an absent one.
        const readout::MeasuredValue<readout::FlagState> flag = readout::shown_flag(flags_frame(live::ChannelCheck::valid_u32(c.flags)), c.pulses);
        EXPECT_EQ(flag, readout::MeasuredValue<readout::FlagState>::measured(c.shown)) << std::hex << c.flags << " less " << c.pulses;
    }
    // Three ways of having no flags keep three reasons. A frame without the channel says
    // not_published, a sentinel says not_yet, and a value of the wrong type says unavailable.
    EXPECT_EQ(readout::shown_flag(live::new_iracing_frame(), 0), readout::MeasuredValue<readout::FlagState>::absent(readout::AbsentReason::not_published));
    EXPECT_EQ(readout::shown_flag(flags_frame(live::ChannelCheck::invalid(live::ChannelIssue::sentinel)), 0).reason,
              readout::AbsentReason::not_yet);
    EXPECT_EQ(readout::shown_flag(flags_frame(live::ChannelCheck::invalid(live::ChannelIssue::wrong_type)), 0).reason,
              readout::AbsentReason::unavailable);

    kernel::FuelPitObservations record;
    record.session_limits.emplace();
    // One lap remaining in the session limits is what makes last_lap true; two, set further down,
    // is the nearest count that must not.
    record.session_limits->laps_remaining = {ir::LimitState::valid, {}, 1.0};
    const readout::FlagsData start = readout::flags_widget_data(flags_frame(live::ChannelCheck::valid_u32(0x80000000u | readout::kFlagGreen)), 0,
                                              &record);
    EXPECT_TRUE(start.start);
    EXPECT_TRUE(start.last_lap);
    record.session_limits->laps_remaining.value = 2.0;
    const readout::FlagsData plain = readout::flags_widget_data(flags_frame(live::ChannelCheck::valid_u32(readout::kFlagGreen)), 0, &record);
    EXPECT_FALSE(plain.start);
    EXPECT_FALSE(plain.last_lap);
    // A null record is an accepted input: without limits to read there is no last lap to announce.
    EXPECT_FALSE(readout::flags_widget_data(flags_frame(live::ChannelCheck::valid_u32(readout::kFlagGreen)), 0, nullptr).last_lap);
}

// Lap n takes 90'000 + n milliseconds, so lap 3 takes 90'003 and each lap can be told by its time
// alone. A count of zero leaves the list empty, and the session's best is left for the test to
// set.
readout::PaceSnapshot pace_with_laps(std::uint32_t count) {
    readout::PaceSnapshot pace;
    for (std::uint32_t lap = 1; lap <= count; ++lap) pace.laps.push_back({lap, 90'000 + lap, readout::PaceLapStatus::eligible, {}});
    return pace;
}

TEST(LiveEntries, TheDeltaBarsBestLapInMillisecondsAndTheLastLapAgainstIt) {
    readout::PaceSnapshot pace = pace_with_laps(3);
    struct Case {
        readout::MeasuredNumber best;
        readout::MeasuredValue<std::uint32_t> ms;
    };
    // A stale best must stay stale through the conversion and keep its age. 90.0004 s is 90'000.4
    // ms, so the number itself rounds down to 90'000.
    readout::MeasuredNumber stale = readout::MeasuredNumber::measured(90.0004);
    stale.status = readout::ValueStatus::stale;
    stale.age_ms = 40;
    // 90.0016 s is 90'001.6 ms and must come out as 90'002, which cutting off the fraction would
    // miss. NaN and a negative time are refused, and so is 5e6 s: it would be 5'000'000'000 ms,
    // above the 4'294'967'295 a 32-bit unsigned number can hold. An absent best passes on its own
    // reason instead of unavailable.
    const Case cases[] = {
        {readout::MeasuredNumber::measured(90.0016), readout::MeasuredValue<std::uint32_t>::measured(90'002)},
        {readout::MeasuredNumber::derived(90.0), readout::MeasuredValue<std::uint32_t>::derived(90'000)},
        {stale, readout::MeasuredValue<std::uint32_t>{readout::ValueStatus::stale, 90'000, 40, {}}},
        {readout::MeasuredNumber::measured(std::numeric_limits<double>::quiet_NaN()),
         readout::MeasuredValue<std::uint32_t>::absent(readout::AbsentReason::unavailable)},
        {readout::MeasuredNumber::measured(-1.0), readout::MeasuredValue<std::uint32_t>::absent(readout::AbsentReason::unavailable)},
        {readout::MeasuredNumber::measured(5e6), readout::MeasuredValue<std::uint32_t>::absent(readout::AbsentReason::unavailable)},
        {readout::MeasuredNumber::absent(readout::AbsentReason::insufficient_laps),
         readout::MeasuredValue<std::uint32_t>::absent(readout::AbsentReason::insufficient_laps)},
    };
    for (const Case& c : cases) {
        pace.best_session_s = c.best;
        EXPECT_EQ(readout::delta_bar_best_ms(pace), c.ms) << c.best.value;
    }

    // The best is handed in here, not taken from the snapshot, whose own best is still the absent
    // one of the last case. The newest lap took 90'003 ms against 90'001, so it is 2 ms slower,
    // shown as a derived 0.002 s.
    const auto last = readout::delta_bar_last_lap(pace, readout::MeasuredValue<std::uint32_t>::measured(90'001));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->lap, 3u);
    EXPECT_EQ(last->time_ms, 90'003u);
    EXPECT_EQ(last->vs_best_s.status, readout::ValueStatus::derived);
    EXPECT_NEAR(last->vs_best_s.value, 0.002, 1e-12);
    // Without a best the lap is still shown; only its difference is absent, with the reason the
    // best had.
    EXPECT_EQ(readout::delta_bar_last_lap(pace, readout::MeasuredValue<std::uint32_t>::absent(readout::AbsentReason::insufficient_laps))->vs_best_s,
              readout::MeasuredNumber::absent(readout::AbsentReason::insufficient_laps));
    // With no laps there is no last lap, whatever best is passed.
    EXPECT_FALSE(readout::delta_bar_last_lap(readout::PaceSnapshot{}, readout::MeasuredValue<std::uint32_t>::measured(1)));
}

TEST(LiveEntries, PaceKeepsTheStripsLastLapsAndTheLapBeingDriven) {
    const readout::PaceSnapshot pace = pace_with_laps(20);
    // The asked count is capped at fifteen: of twenty laps the first five fall away, so the strip
    // begins at lap 6. A smaller count, such as the 3 below, is used as it is.
    const readout::PaceData wide = readout::pace_widget_data(pace, 20, nullptr);
    ASSERT_EQ(wide.pace.laps.size(), 15u);
    EXPECT_EQ(wide.pace.laps.front().lap, 6u) << "the last fifteen";
    EXPECT_FALSE(wide.current) << "no lap without a live frame";
    EXPECT_EQ(readout::pace_widget_data(pace, 3, nullptr).pace.laps.size(), 3u);

    live::LiveFrame frame = live::new_iracing_frame();
    // A lap fraction of 0.456 is expected back as 0.46, so progress is rounded to hundredths.
    frame.lap_fraction = live::ChannelCheck::valid_f32(0.456f);
    frame.pit_road_tag = live::SignalTag::valid;
    frame.on_pit_road = true;
    const readout::PaceData driving = readout::pace_widget_data(pace, 10, &frame);
    // Both the lap and its progress are optional and are dereferenced below, so the test stops
    // here if either is empty.
    ASSERT_TRUE(driving.current && driving.current->progress);
    EXPECT_FLOAT_EQ(*driving.current->progress, 0.46f);
    EXPECT_TRUE(driving.current->in_pits);
    // A fraction beyond the end of the lap is held at 1.0 rather than dropped.
    frame.lap_fraction = live::ChannelCheck::valid_f32(1.2f);
    EXPECT_FLOAT_EQ(*readout::pace_widget_data(pace, 10, &frame).current->progress, 1.0f);
    // An invalid channel takes away only the progress; the lap being driven is still there, since
    // there is a live frame.
    frame.lap_fraction = live::ChannelCheck::invalid(live::ChannelIssue::out_of_range);
    EXPECT_FALSE(readout::pace_widget_data(pace, 10, &frame).current->progress) << "left out, not guessed";
}

TEST(LiveEntries, TheInputWidgetsShowTheChannelsTheFramePublishes) {
    // What the widgets are told is whether a channel exists, so the values matter little here, and
    // leaving a channel out is the way to make its flag false.
    live::LiveFrame frame = iracing_frame([](ir::FrameDetail& d) {
        d.core.checks[ir::scalar_index("Clutch")] = live::ChannelCheck::valid_f32(0.1f);
        d.core.checks[ir::scalar_index("BrakeRaw")] = live::ChannelCheck::valid_f32(0.3f);
        d.core.checks[ir::scalar_index("SteeringWheelPctTorqueSign")] = live::ChannelCheck::valid_f32(-0.2f);
        // Published, but out of range: the channel is there.
        d.core.steering_input = live::ChannelCheck::invalid(live::ChannelIssue::out_of_range);
        // Line pressure is given for three wheels and left out for the right rear, because
        // has_brake_pressure needs all four.
        d.core.checks[ir::scalar_index("LFbrakeLinePress")] = live::ChannelCheck::valid_f32(10.0f);
        d.core.checks[ir::scalar_index("RFbrakeLinePress")] = live::ChannelCheck::valid_f32(10.0f);
        d.core.checks[ir::scalar_index("LRbrakeLinePress")] = live::ChannelCheck::valid_f32(10.0f);
    });
    frame.throttle_ratio = live::ChannelCheck::valid_f32(0.5f);
    frame.on_track_tag = live::SignalTag::valid;
    frame.on_track = true;

    // The same frame is asked with the setting on and then off: has_clutch needs both the
    // published channel and the driver's wish.
    readout::InputsSettings settings;
    settings.show_clutch = true;
    const readout::InputsData inputs = readout::inputs_widget_data(frame, settings);
    EXPECT_TRUE(inputs.has_clutch);
    EXPECT_TRUE(inputs.has_steering);
    EXPECT_FALSE(inputs.has_abs);
    EXPECT_EQ(inputs.steering_max_rad, readout::MeasuredNumber::absent(readout::AbsentReason::not_published));
    settings.show_clutch = false;
    EXPECT_FALSE(readout::inputs_widget_data(frame, settings).has_clutch) << "the driver switched it off";

    // This function takes no settings, so the clutch counts as present again although show_clutch
    // was just turned off.
    const readout::PedalChannels pedals = readout::pedal_channels(frame);
    EXPECT_TRUE(pedals.has_throttle);
    // BrakeRaw is published, yet it does not stand in for the brake; the raw channel is reported
    // by the trailing data below.
    EXPECT_FALSE(pedals.has_brake);
    EXPECT_TRUE(pedals.has_clutch);
    EXPECT_TRUE(pedals.has_clutch_filtered) << "the game's own clutch reading is its filtered one";
    EXPECT_FALSE(pedals.has_throttle_filtered);
    EXPECT_TRUE(pedals.has_ffb);
    EXPECT_FALSE(pedals.has_brake_pressure) << "one wheel's line pressure is missing";
    EXPECT_TRUE(pedals.on_track);

    // Half of the reading is valid and half is not, and only the front is marked ready. The widget
    // must still report wheel slip, and pass on the readiness of front and rear separately.
    readout::WheelSlipReading slip;
    slip.lock = {kernel::ReadingStatus::valid, 0.1f};
    slip.spin = {kernel::ReadingStatus::invalid, 0.0f};
    slip.front_ready = true;
    const readout::TrailingData trailing = readout::trailing_widget_data(frame, slip);
    EXPECT_TRUE(trailing.has_brake_raw);
    EXPECT_FALSE(trailing.has_throttle_raw);
    EXPECT_FALSE(trailing.has_tc) << "the game publishes no traction control activity";
    EXPECT_TRUE(trailing.has_wheel_slip);
    EXPECT_FALSE(trailing.has_slip_angle);
    EXPECT_TRUE(trailing.wheel_slip_front_ready);
    EXPECT_FALSE(trailing.wheel_slip_rear_ready);
    // The trailing data carries the pedal channels inside it, and they must agree with what
    // pedal_channels said of the same frame.
    EXPECT_TRUE(trailing.pedals.has_clutch && trailing.pedals.has_ffb && !trailing.pedals.has_brake_pressure);
    EXPECT_FALSE(readout::trailing_widget_data(frame, std::nullopt).has_wheel_slip);
}

TEST(LiveEntries, TyresFromTheWheelReadingsWithTheirStaleness) {
    // Entry 1 belongs to the right front, and the second number of its pair comes back as
    // observed_laps_ago. The braces zero the others, and a zeroed entry gives no number rather
    // than zero laps ago.
    std::array<readout::TyreStaleness, 4> staleness{};
    staleness[1] = {1, 4};
    EXPECT_FALSE(readout::tyres_widget_data(live::new_lmu_frame(), staleness)) << "no tyre readings in the frame";
    // An attached detail is not enough either: with no wheel reading in it the widget gets
    // nothing, not four absent tyres.
    EXPECT_FALSE(readout::tyres_widget_data(iracing_frame([](ir::FrameDetail&) {}), staleness));

    // Wheel 0 comes out as lf and wheel 1 as rf. Within a wheel the index picks the place:
    // temperature 0 is the left one, wear 2 the right one, and pressure 1 the cold one.
    const live::LiveFrame frame = iracing_frame([](ir::FrameDetail& d) {
        d.core.wheels[0].temperatures[0] = live::ChannelCheck::valid_f32(80.5f);
        d.core.wheels[0].pressures[1] = live::ChannelCheck::invalid(live::ChannelIssue::sentinel);
        d.core.wheels[1].wear[2] = live::ChannelCheck::derived_f32(0.9f);
    });
    const auto tyres = readout::tyres_widget_data(frame, staleness);
    ASSERT_TRUE(tyres);
    EXPECT_FALSE(tyres->compound);
    EXPECT_EQ(tyres->live_cadence, readout::LiveCadence::pending_live_cadence);
    // 80.5 is exact in float and in double, so the widened value can be compared for equality.
    EXPECT_EQ(tyres->lf.temp_c.left, readout::MeasuredNumber::measured(80.5));
    // The two pressures fail differently. The cold one held a sentinel and says not_yet; the other
    // was not filled in and says not_published.
    EXPECT_EQ(tyres->lf.cold_pressure_kpa, readout::MeasuredNumber::absent(readout::AbsentReason::not_yet));
    EXPECT_EQ(tyres->lf.pressure_kpa, readout::MeasuredNumber::absent(readout::AbsentReason::not_published));
    EXPECT_EQ(tyres->rf.wear_ratio.right.status, readout::ValueStatus::derived);
    EXPECT_FALSE(tyres->lf.observed_laps_ago);
    EXPECT_EQ(tyres->rf.observed_laps_ago, 4u);
}

TEST(LiveEntries, SessionInfoTakesTheSessionLimitsAndThePlayersPlaces) {
    live::LiveFrame frame = iracing_frame([](ir::FrameDetail& d) {
        d.session_clock.flags = live::ChannelCheck::valid_u32(readout::kFlagGreen);
        // 0 is a valid number but not a place, so it must come out as not_yet.
        d.core.checks[ir::scalar_index("PlayerCarPosition")] = live::ChannelCheck::valid_i32(0);
        d.core.checks[ir::scalar_index("AirTemp")] = live::ChannelCheck::valid_f32(21.5f);
        // The channel is marked valid and still holds infinity, so the widget has to look at the
        // number itself and refuse it.
        d.core.checks[ir::scalar_index("TrackTempCrew")] =
            live::ChannelCheck::valid_f32(std::numeric_limits<float>::infinity());
        // Wetness goes out as an 8-bit number. 300 does not fit, and a plain cast would show 44,
        // so the value is refused instead.
        d.core.checks[ir::scalar_index("TrackWetness")] = live::ChannelCheck::valid_i32(300);
    });
    frame.class_position = live::ChannelCheck::valid_u32(3);
    kernel::FuelPitObservations record;
    record.session_limits.emplace();
    record.session_limits->remaining_s = {ir::LimitState::valid, {}, 600.0};
    // The 0.0 of an unbounded limit is no count, and must not be read as no laps left.
    record.session_limits->laps_remaining = {ir::LimitState::unbounded, {}, 0.0};

    const readout::SessionInfoData info = readout::session_info_widget_data(frame, live::SessionKindTag::race, 0, &record);
    EXPECT_EQ(info.session_type, readout::InfoSessionType::race);
    EXPECT_EQ(info.remaining_time_s, (readout::SessionRemaining<double>{readout::RemainingForm::bounded, 600.0}));
    EXPECT_EQ(info.remaining_laps.form, readout::RemainingForm::unlimited);
    EXPECT_EQ(info.flag, readout::MeasuredValue<readout::FlagState>::measured(readout::FlagState::green));
    EXPECT_EQ(info.position, readout::MeasuredValue<std::uint32_t>::absent(readout::AbsentReason::not_yet));
    EXPECT_EQ(info.class_position, readout::MeasuredValue<std::uint32_t>::measured(3));
    EXPECT_EQ(info.air_temp_c, readout::MeasuredNumber::measured(21.5));
    EXPECT_EQ(info.track_temp_c, readout::MeasuredNumber::absent(readout::AbsentReason::unavailable));
    EXPECT_EQ(info.track_wetness, readout::MeasuredValue<std::uint8_t>::absent(readout::AbsentReason::unavailable));

    // With no known session kind and no record the widget still gets its data, and the parts
    // checked here say that they are unknown or not published.
    const readout::SessionInfoData unknown = readout::session_info_widget_data(live::new_lmu_frame(), live::SessionKindTag::other, 0, nullptr);
    EXPECT_EQ(unknown.session_type, readout::InfoSessionType::unknown);
    EXPECT_EQ(unknown.remaining_time_s.form, readout::RemainingForm::unknown);
    EXPECT_EQ(unknown.air_temp_c, readout::MeasuredNumber::absent(readout::AbsentReason::not_published));
}

TEST(LiveEntries, TheFuelWidgetBudgetsTheSessionsFuelRecord) {
    kernel::FuelPitObservations record;
    record.continuity_unknown = false;
    record.current_litres = {live::ChannelStatus::measured, 30.0, false, {}};
    record.capacity_litres = {live::ChannelStatus::measured, 100.0, false, {}};
    record.session_limits.emplace();
    // Twenty laps to run is more than the fuel lasts, so the laps left must come from the tank and
    // not from the end of the session.
    record.session_limits->laps_remaining = {ir::LimitState::valid, {}, 20.0};
    // Six laps that burnt 2.5 L each make the consumption 2.5 however the laps are weighted.
    for (std::uint32_t lap = 1; lap <= 6; ++lap) {
        kernel::NativeFuelWindow window;
        window.lap_counter = lap;
        window.observed_samples = 100;
        window.consumed_litres = kernel::FuelEstimate{2.5, {}};
        window.snapshot_revision = lap;
        record.windows.push_back(window);
    }
    readout::PaceSnapshot pace;
    pace.ema_s = readout::MeasuredNumber::derived(90.0);
    live::LiveFrame frame = live::new_iracing_frame();
    frame.lap_number = live::ChannelCheck::valid_i32(7);

    // The figures build on one another: 30 / 2.5 is 12 laps, less the reserve 11; 11 laps at 90 s
    // are 990 s; and the current lap 7 plus 11 gives lap 18 for the stop.
    const readout::FuelData fuel = readout::fuel_widget_data(record, readout::FuelSettings{}, pace, &frame);
    EXPECT_EQ(fuel.current_l, readout::MeasuredNumber::measured(30.0));
    EXPECT_EQ(fuel.consumption_per_lap_l, readout::MeasuredNumber::derived(2.5));
    EXPECT_EQ(fuel.laps_left_fuel, readout::MeasuredValue<std::uint32_t>::derived(11)) << "30 L at 2.5 L a lap, one in reserve";
    EXPECT_EQ(fuel.time_left_s, readout::MeasuredNumber::derived(990.0));
    EXPECT_EQ(fuel.box_lap, readout::MeasuredValue<std::uint32_t>::derived(18));
    EXPECT_EQ(fuel.horizon_laps, readout::MeasuredValue<std::uint32_t>::derived(20));
    EXPECT_EQ(fuel.eligible_laps, 6u);
    EXPECT_EQ(fuel.history.size(), 6u);
    EXPECT_FALSE(fuel.reset_after_refuel);

    // The readings above are all still in the record, so it is the suspended mark that must keep a
    // plan from being made of them.
    record.suspended = true;
    const readout::FuelData blocked = readout::fuel_widget_data(record, readout::FuelSettings{}, pace, nullptr);
    EXPECT_FALSE(blocked.laps_left_fuel.present()) << "a suspended record plans nothing";
    EXPECT_EQ(blocked.box_lap.reason, readout::AbsentReason::insufficient_laps);
}

TEST(WidgetInputEntries, TheEngineerCardsSettingsSayNothingOfOtherCalloutKinds) {
    BridgeState state;
    state.committed.context = std::make_shared<readout::RuntimeContext>();
    readout::Widget card;
    card.kind = readout::WidgetKind::EngineerCard;
    card.enabled = true;
    card.rect = {0.0, 0.0, 0.5, 0.5};
    readout::EngineerCardSettings settings;
    // Two kinds are switched off, so there is something that must be missing from the settings
    // when the card is sent.
    settings.disabled_callouts.bits = 0b1010;
    settings.disabled_position_purposes = {true, true};
    card.settings = readout::WidgetSettings::of<readout::WidgetKind::EngineerCard>(settings);
    readout::ChosenScene scene;
    scene.widgets = {card};
    state.committed.result.scene = scene;

    const auto laid = lay_out_scene(state, 1, test_support::full_hd_game_window());
    ASSERT_TRUE(laid);
    const readout::FrameWidget& entry = laid->frame.widgets.at(0);
    // std::get throws on the wrong alternative, so a card that came out unavailable or with
    // another widget's data fails here.
    const auto& data = std::get<readout::EngineerCardData>(*std::get<readout::LiveAvailability>(entry.availability));
    EXPECT_EQ(data.state, readout::CardState::idle);
    EXPECT_FALSE(data.message) << "nothing has put a message on the card";
    ASSERT_TRUE(entry.settings);
    const auto* sent = entry.settings->get_if<readout::WidgetKind::EngineerCard>();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->disabled_callouts.bits, 0u) << "without a message no kind is named";
    EXPECT_EQ(sent->disabled_position_purposes, readout::DisabledPositionPurposes{});
    // The local settings were not changed by the sending, so they serve as the reference for a
    // field that must survive it.
    EXPECT_EQ(sent->display_s, settings.display_s) << "the rest travels as it is";
}

}  // namespace live_entries_test
}  // namespace zv::overlays
