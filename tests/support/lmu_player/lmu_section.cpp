/*
 * Works out where each scripted car is at a session time and stores the result as raw bytes at
 * fixed offsets. Scoring and telemetry both take laps, lap distance and start of lap from
 * lmu_car_states(), but ask for different times, as scoring moves in steps. Nothing is remembered
 * between calls; script, time and producer decide what is written. The writer does not check
 * bounds, so the caller's section must cover each offset used here.
 */
#include "support/lmu_player/lmu_section.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace zv::test {

using namespace live::lmu;

void LmuSectionWriter::put_text(std::size_t offset, std::size_t width, std::string_view text) {
    // The whole field is cleared first, so a short text leaves no tail of a longer one before it.
    // A text of `width` bytes or more fills the field and leaves no terminating zero.
    std::memset(bytes_.data() + offset, 0, width);
    std::memcpy(bytes_.data() + offset, text.data(), std::min(width, text.size()));
}

// Copies the span whole; with no width to cut it to, offset plus size must stay within the
// section.
void LmuSectionWriter::put_bytes(std::size_t offset, std::span<const std::byte> bytes) {
    std::memcpy(bytes_.data() + offset, bytes.data(), bytes.size());
}

LmuScript default_lmu_script() {
    LmuScript script;
    script.cars = {
        {3, "Ada Quill", "Meridian GT #7", "GT3", 52.0, 40.0},
        {11, "Bo Lintel", "Corvid Proto #93", "Hyper", 55.0, 0.0},
        {42, "Cy Parrow", "Meridian GT #0042", "GT3", 50.0, 20.0},
    };
    // An index, not a vehicle id: it picks car 11. That car starts last at 0 m but is the fastest,
    // so it draws level with car 42 at 4 s and with car 3 at about 13.3 s.
    script.player = 1;
    return script;
}

std::vector<LmuCarState> lmu_car_states(const LmuScript& script, double session_s) {
    std::vector<LmuCarState> states;
    std::vector<double> driven;
    for (const LmuScriptCar& car : script.cars) {
        // Speed is constant, so the total distance follows from the time alone and the other
        // values are derived from it. Car 3 of the default script has driven 40 + 52 * 30 = 1600 m
        // at 30 s: one lap done, 600 m into the next, which began at 960 / 52, about 18.46 s. On
        // lap 0 its lap start is negative, because it began 40 m past the line.
        const double distance = car.start_m + car.speed_mps * session_s;
        LmuCarState state;
        state.laps = static_cast<std::int32_t>(std::floor(distance / script.lap_length_m));
        state.lap_distance_m = distance - state.laps * script.lap_length_m;
        // When the car crossed the line, the same value all lap long, as the game keeps it.
        state.lap_start_s = (state.laps * script.lap_length_m - car.start_m) / car.speed_mps;
        states.push_back(state);
        driven.push_back(distance);
    }
    std::vector<std::size_t> order(states.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Sorts indices and not the states, which must stay in script order. Total distance puts a car
    // with more laps ahead whatever its lap distance. The stable sort settles ties by script
    // order: at 4 s cars 11 and 42 have both driven 220 m, and 11 gets the better place.
    std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) { return driven[a] > driven[b]; });
    for (std::size_t place = 0; place < order.size(); ++place) {
        states[order[place]].place = static_cast<std::uint8_t>(place + 1);
    }
    return states;
}

namespace {

// Sector as the game numbers it: 1 first, 2 second, 0 third.
std::uint8_t sector_of(double lap_distance_m, double lap_length_m) {
    // Counts the thirds from 0, then shifts them round by one. On a 1000 m lap, 200 m gives 1, 500
    // m gives 2 and 900 m gives 0.
    const int third = static_cast<int>(3.0 * lap_distance_m / lap_length_m);
    return static_cast<std::uint8_t>((third + 1) % 3);
}

void write_scoring(LmuSectionWriter& out, const LmuScript& script, double scoring_s) {
    const std::size_t info = kScoringInfoOffset;
    out.put_text(info + 0, 64, script.track_name);
    out.put<std::int32_t>(info + 64, script.session_code);
    out.put<double>(info + 68, scoring_s);
    out.put<double>(info + 76, script.session_end_s);
    out.put<std::int32_t>(info + 84, script.max_laps);
    out.put<double>(info + 88, script.lap_length_m);
    out.put<std::int32_t>(info + 104, static_cast<std::int32_t>(script.cars.size()));
    out.put<std::uint8_t>(info + 108, script.game_phase);
    out.put<std::uint8_t>(info + 115, 1);  // driving, not in a replay or menu
    out.put<float>(info + 340, 1.0F);
    out.put<std::uint8_t>(info + 351, 1);
    out.put<std::uint8_t>(info + 352, 1);

    const std::vector<LmuCarState> states = lmu_car_states(script, scoring_s);
    for (std::size_t i = 0; i < script.cars.size(); ++i) {
        const LmuScriptCar& car = script.cars[i];
        const LmuCarState& state = states[i];
        const std::size_t row = scoring_row_offset(i);
        const double lap_time = script.lap_length_m / car.speed_mps;
        out.put<std::int32_t>(row + 0, car.vehicle_id);
        out.put_text(row + 4, 32, car.driver);
        out.put_text(row + 36, 64, car.vehicle_name);
        out.put<std::int16_t>(row + 100, static_cast<std::int16_t>(state.laps));
        out.put<std::uint8_t>(row + 102, sector_of(state.lap_distance_m, script.lap_length_m));
        out.put<double>(row + 104, state.lap_distance_m);
        out.put<double>(row + 112, state.laps * script.lap_length_m + state.lap_distance_m);
        // Before the first lap is complete there is no time to show, so this value and the one at
        // 168 are -1. Afterwards both hold the constant lap time, about 18.18 s for 1000 m at 55
        // m/s.
        out.put<double>(row + 144, state.laps > 0 ? lap_time : -1.0);
        // Equal thirds of the time fit the equal thirds of distance in sector_of(), as the speed
        // never changes. The second value counts from the start of the lap, not from the end of
        // the first third.
        out.put<double>(row + 152, lap_time / 3.0);
        out.put<double>(row + 160, 2.0 * lap_time / 3.0);
        out.put<double>(row + 168, state.laps > 0 ? lap_time : -1.0);
        out.put<std::uint8_t>(row + 196, i == script.player ? 1 : 0);
        out.put<std::int8_t>(row + 197, i == script.player ? 0 : 1);  // the player drives, the others are AI
        out.put<std::uint8_t>(row + 199, state.place);
        out.put_text(row + 200, 32, car.vehicle_class);
        out.put<double>(row + 256, state.lap_start_s);
        out.put<std::uint8_t>(row + 506, script.count_lap_code);
    }
}

void write_telemetry(LmuSectionWriter& out, const LmuScript& script, double session_s) {
    // Count and player index are narrowed to one byte each, so a script has to stay below 256
    // cars.
    out.put<std::uint8_t>(kActiveVehiclesOffset, static_cast<std::uint8_t>(script.cars.size()));
    out.put<std::uint8_t>(kPlayerIndexOffset, static_cast<std::uint8_t>(script.player));
    out.put<std::uint8_t>(kHasPlayerOffset, script.cars.empty() ? 0 : 1);

    const std::vector<LmuCarState> states = lmu_car_states(script, session_s);
    for (std::size_t i = 0; i < script.cars.size(); ++i) {
        const LmuScriptCar& car = script.cars[i];
        const LmuCarState& state = states[i];
        const std::size_t row = telemetry_row_offset(i);
        out.put<std::int32_t>(row + 0, car.vehicle_id);
        out.put<double>(row + 4, script.frame_interval_s);
        out.put<double>(row + 12, session_s);
        out.put<std::int32_t>(row + 20, state.laps);
        out.put<double>(row + 24, state.lap_start_s);
        out.put_text(row + 32, 64, car.vehicle_name);
        out.put_text(row + 96, 64, script.track_name);
        out.put<double>(row + 184, car.speed_mps);
        out.put<std::int32_t>(row + 352, 4);
        out.put<double>(row + 388, 0.8);                                          // throttle
        out.put<double>(row + 404, 0.1 * std::sin(session_s));                    // steering
        out.put<double>(row + 420, 0.8);                                          // throttle, second reading
        // Falls by 3 a minute from 90 and reaches zero after 1800 s, where max() holds it.
        out.put<double>(row + 524, std::max(0.0, 90.0 - 0.05 * session_s));      // fuel
        out.put<std::int32_t>(row + 600, sector_of(state.lap_distance_m, script.lap_length_m));
        out.put<double>(row + 608, 100.0);                                        // fuel capacity
        out.put<float>(row + 776, 0.9F);                                          // energy ratio
        out.put<std::uint8_t>(row + 826, 0);
        out.put<std::uint8_t>(row + 827, 0);
        for (std::size_t wheel = 0; wheel < 4; ++wheel) {
            // Wheel blocks follow each other at 260 bytes, so wheel 2 begins 1368 bytes into the
            // row.
            const std::size_t at = row + 848 + 260 * wheel;
            // Rolling without slip, negative when driving forward: 55 m/s gives about -166.7
            // rad/s.
            out.put<double>(at + 40, -car.speed_mps / 0.33);  // rotation, rad/s
            out.put<double>(at + 72, car.speed_mps);          // longitudinal ground speed
        }
    }
}

}  // namespace

void write_lmu_session(std::span<std::byte> section, const LmuScript& script, double session_s,
                       std::uint64_t producer) {
    LmuSectionWriter out(section);
    // The section is not cleared as a whole. These slots go back to zero on each write, while
    // bytes that no write here reaches keep what an earlier `edit` left in them.
    for (std::size_t slot = 0; slot < kEventSlotCount; ++slot) out.put<std::int32_t>(4 * slot, 0);
    out.put<std::int32_t>(kBuildOffset, script.build);
    out.put<float>(kSmallValueOffset, script.small_value);
    out.put<std::uint64_t>(kProducerOffset, producer);

    // Rounds down to the last scoring step: with 0.2 s steps, 1.07 s gives 1.0 s. Telemetry keeps
    // the exact time, so a car at 55 m/s can be up to 11 m further on there than in its scoring
    // row.
    const double scoring_s = std::floor(session_s / script.scoring_interval_s) * script.scoring_interval_s;
    write_scoring(out, script, scoring_s);
    write_telemetry(out, script, session_s);
}

}  // namespace zv::test
