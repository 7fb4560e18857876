/*
 * Reduces a live frame to the flat facts that the competition code tests, and checks two of them.
 * The conversion copies readings as they come, so a fuel level or clock in the facts may still be
 * out of range. Code that needs the number passes it through the fuel or clock test first.
 */
#include "kernel/scoring/competition_record_facts.hpp"

#include <cmath>

#include "live/adapters.hpp"
#include "live/frame_readings.hpp"
#include "live/per_car_codes.hpp"

namespace zv::kernel {

namespace {

constexpr double kCompetitionClockAgreement = 1e-6;

}  // namespace

CompetitionFrameFacts competition_facts_of(const live::LiveFrame& frame) {
    CompetitionFrameFacts facts;
    facts.lap_counter = frame.lap_number;
    facts.lap_fraction = frame.lap_fraction;
    facts.fuel_level = frame.fuel_amount;
    facts.session_clock = frame.session_time;
    // Left absent when its check fails, so competition_clock_valid then judges the session clock
    // alone.
    if (frame.session_time_check.is_usable()) facts.second_clock = frame.frame_clock;
    facts.acquisition_stamp_us = frame.published_stamp_us;
    facts.native_tick = frame.tick;
    facts.continuity_unknown = frame.continuity_unknown;
    facts.coherence_unverified = frame.coherence != live::GuardState::guard_verified;
    // on_track and in_pit_lane are copied whatever their tags say, so they mean something only
    // while the matching unknown flag is false.
    facts.track_state_unknown = frame.on_track_tag != live::SignalTag::valid;
    facts.on_track = frame.on_track;
    facts.pit_state_unknown = frame.pit_road_tag != live::SignalTag::valid;
    facts.in_pit_lane = frame.on_pit_road;
    facts.excluded = frame.replay_unknown || frame.replay_playing;
    // A missing surface also gives code 0 below, so code 0 alone does not mean off world.
    facts.off_world = !frame.track_surface_missing && frame.track_surface == 0;
    facts.surface_code = frame.track_surface_missing ? 0 : frame.track_surface;
    facts.reviewed_iracing = frame.simulator() == live::SimulatorKind::iracing &&
                             live::is_reviewed_adapter(frame.adapter, live::SimulatorKind::iracing);
    facts.gate_status = live::evaluate_competition_gate(frame);
    if (const live::FrameReadings* iracing = live::readings_from(frame, live::SimulatorKind::iracing)) {
        for (std::size_t wheel = 0; wheel < 4; ++wheel) {
            for (std::size_t zone = 0; zone < 3; ++zone) {
                const auto& wear = iracing->tyres[wheel].wear[zone];
                // Zones of a wheel lie next to each other: wheel 2, zone 1 goes to index 7.
                if (wear.is_usable()) facts.tyre_tread[wheel * 3 + zone] = wear.f32();
            }
        }
    }
    return facts;
}

std::optional<double> valid_fuel_litres(const live::ChannelCheck& fuel) {
    if (!fuel.is_valid()) return std::nullopt;
    const double litres = fuel.f32();
    if (!std::isfinite(litres) || litres < 0.0 || litres > kCompetitionMaxFuelLitres) return std::nullopt;
    return litres;
}

bool competition_clock_valid(const CompetitionFrameFacts& frame) {
    if (!frame.session_clock) return false;
    const double clock = *frame.session_clock;
    if (!std::isfinite(clock) || clock < 0.0) return false;
    if (frame.second_clock) {
        // A second clock that is present but not finite fails the frame. With 100.0 and 100.00001
        // the difference is above the tolerance, so that fails too.
        return std::isfinite(*frame.second_clock) && std::fabs(*frame.second_clock - clock) <= kCompetitionClockAgreement;
    }
    return true;
}

}  // namespace zv::kernel
