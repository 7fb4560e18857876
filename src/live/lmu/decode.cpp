/*
 * Turns one snapshot of the game's shared memory into a LiveFrame with its FrameDetail, or into a
 * status that says the game is closing, resetting or has nothing new. decode() checks the guard
 * events, decodes the player's telemetry row, then reads the scoring data and refuses the snapshot
 * when the two reads do not belong together. Blocks built from scoring are cached and rebuilt when
 * the scoring bytes change, and frames share them by pointer. The impact counter, race start
 * window, identity revision and lap position estimator carry state between calls, so snapshots
 * have to arrive in time order. attach_detail() then fills the readings from a finished detail and
 * ties both to the frame.
 */
#include "live/lmu/decode.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/log.hpp"
#include "core/try.hpp"
#include "live/channel_checks.hpp"
#include "live/native_readings.hpp"

namespace zv::live::lmu {

using core::log::logger;

namespace {

// Narrows the stored double to float, so the range checks that follow judge the narrowed value and
// not the original.
float f32_at(Bytes bytes, std::size_t offset) { return static_cast<float>(lmu_value_at<double>(bytes, offset)); }

ChannelCheck fraction_at(Bytes bytes, std::size_t offset) {
    return check_channel_fraction(ChannelRead::read, f32_at(bytes, offset));
}

// Not finite 3, magnitude above `limit` 4, else valid.
ChannelCheck magnitude_within(float value, float limit) {
    // The finite test has to come first: NaN compares false with any limit and would otherwise
    // pass as valid.
    if (!std::isfinite(value)) return ChannelCheck::invalid_f32(ChannelIssue::non_finite, value);
    if (std::fabs(value) > limit) return ChannelCheck::invalid_f32(ChannelIssue::out_of_range, value);
    return ChannelCheck::valid_f32(value);
}

// Both ends are inclusive. With the fuel limits 0 and 2000, a reading of 2000 is valid and -0.1 is
// out_of_range.
ChannelCheck within(float value, float low, float high) {
    if (!std::isfinite(value)) return ChannelCheck::invalid_f32(ChannelIssue::non_finite, value);
    if (value < low || value > high) return ChannelCheck::invalid_f32(ChannelIssue::out_of_range, value);
    return ChannelCheck::valid_f32(value);
}

// A byte of 2 or more is not folded into true: it becomes out_of_range and the raw value travels
// with the check.
ChannelCheck bool_byte(std::uint8_t value) {
    return value <= 1 ? ChannelCheck::valid_u32(value) : ChannelCheck::invalid(ChannelIssue::out_of_range, value);
}

// 255 is tested before the list so that it reports not_published. With the list for state_code, 1
// gives out_of_range and 255 gives not_published.
ChannelCheck code_byte(std::uint8_t value, std::initializer_list<std::uint8_t> allowed) {
    if (value == 255) return ChannelCheck::invalid(ChannelIssue::not_published, value);
    for (std::uint8_t a : allowed) {
        if (a == value) return ChannelCheck::valid_u32(value);
    }
    return ChannelCheck::invalid(ChannelIssue::out_of_range, value);
}

// Joins a check to the full-precision double it was made for, so callers get either that double or
// nothing.
std::optional<double> usable(const ChannelCheck& check, double value) {
    return check.is_usable() ? std::optional(value) : std::nullopt;
}

// Lets several texts be read in a row and tested once. Success leaves `failed` and `ok` alone, so
// an earlier failure is not lost; when several reads fail, the last error is the one kept.
std::optional<std::string> text_or_fail(std::expected<std::optional<std::string>, LiveReadError> read, LiveReadError& failed,
                              bool& ok) {
    if (!read) {
        failed = read.error();
        ok = false;
        return std::nullopt;
    }
    return std::move(*read);
}

// Fails as a whole for a wrong row size, a negative vehicle id or an unreadable text. Bad numbers
// elsewhere become invalid checks in their own field, so one broken channel does not cost the
// whole frame.
std::expected<LmuPlayerMeta, LiveReadError> decode_telemetry(Bytes row) {
    if (row.size() != kTelemetryRowSize) return std::unexpected(LiveReadError::malformed("wrong_row_size", "telemetry"));
    LmuPlayerMeta m;
    m.vehicle_id = lmu_value_at<std::int32_t>(row, 0);
    if (m.vehicle_id < 0) return std::unexpected(LiveReadError::malformed("invalid_player", "vehicle_id"));
    m.frame_interval_s = lmu_value_at<double>(row, 4);
    m.frame_interval = check_lmu_finite_or_negative(m.frame_interval_s);
    // The raw double is kept beside its check because the timing block, the estimator and the
    // identity test need its full precision.
    m.elapsed_s = lmu_value_at<double>(row, 12);
    m.elapsed = check_lmu_finite_or_negative(m.elapsed_s);
    m.lap = check_lmu_count(lmu_value_at<std::int32_t>(row, 20));
    m.lap_start_s = lmu_value_at<double>(row, 24);
    // Without a valid clock and a finite, non-negative lap start there is nothing to subtract, and
    // time_in_lap keeps its default.
    if (m.elapsed.is_valid() && std::isfinite(m.lap_start_s) && m.lap_start_s >= 0.0) {
        // Subtracts in double and narrows afterwards, so a long session does not cost precision:
        // 5400.25 - 5310.0 gives 90.25.
        const auto in_lap = static_cast<float>(m.elapsed_s - m.lap_start_s);
        // Exactly -1 is told apart as a sentinel before the range test, which would otherwise call
        // it out_of_range. 0 and 3600 are both accepted.
        if (!std::isfinite(in_lap)) m.time_in_lap = ChannelCheck::invalid_f32(ChannelIssue::non_finite, in_lap);
        else if (in_lap == -1.0F) m.time_in_lap = ChannelCheck::invalid_f32(ChannelIssue::sentinel, in_lap);
        else if (in_lap < 0.0F || in_lap > 3600.0F) m.time_in_lap = ChannelCheck::invalid_f32(ChannelIssue::out_of_range, in_lap);
        else m.time_in_lap = ChannelCheck::derived_f32(in_lap);
    }
    LiveReadError failed;
    bool ok = true;
    m.vehicle_name = text_or_fail(read_fixed_text(row, 32, 64), failed, ok);
    m.track_name = text_or_fail(read_fixed_text(row, 96, 64), failed, ok);
    m.further_text = text_or_fail(read_fixed_text(row, 796, 30), failed, ok);
    if (!ok) return std::unexpected(failed);

    const double vx = lmu_value_at<double>(row, 184);
    const double vy = lmu_value_at<double>(row, 192);
    const double vz = lmu_value_at<double>(row, 200);
    // The length of the three velocity components: 30, 0 and 40 give 50. It is marked derived
    // because the row is not read for a speed of its own, and above 150 it is refused.
    const auto speed = static_cast<float>(std::sqrt(vx * vx + vy * vy + vz * vz));
    if (!std::isfinite(speed)) m.speed = ChannelCheck::invalid_f32(ChannelIssue::non_finite, speed);
    else if (speed < -0.05F || speed > 150.0F) m.speed = ChannelCheck::invalid_f32(ChannelIssue::out_of_range, speed);
    else m.speed = ChannelCheck::derived_f32(std::max(0.0F, speed));

    const auto gear = lmu_value_at<std::int32_t>(row, 352);
    // -1 to 12 is accepted. A refused gear keeps its bit pattern, so -2 is carried as 0xFFFFFFFE.
    m.gear = gear >= -1 && gear <= 12 ? ChannelCheck::valid_i32(gear)
                                      : ChannelCheck::invalid(ChannelIssue::out_of_range, static_cast<std::uint32_t>(gear));
    m.throttle = fraction_at(row, 388);
    m.brake = fraction_at(row, 396);
    m.steering = magnitude_within(f32_at(row, 404), 1.5F);
    // The order matters: attach_detail() takes the first element as the raw clutch and the second
    // as the filtered one.
    m.clutch = {fraction_at(row, 412), fraction_at(row, 444)};
    m.throttle_second = fraction_at(row, 420);
    m.brake_second = fraction_at(row, 428);
    m.fuel = within(f32_at(row, 524), 0.0F, 2000.0F);
    m.fuel_capacity = within(f32_at(row, 608), 0.0F, 2000.0F);

    const auto sector = lmu_value_at<std::uint32_t>(row, 600);
    // The word holds two things: the sector in the low 31 bits and the pit lane mark in the top
    // bit. 0x80000001 is sector 1 in the pit lane.
    const std::uint32_t sector_low = sector & 0x7FFFFFFFU;
    if (sector_low <= 2) {
        // Stores the whole word, top bit included, so a reader who wants the bare sector has to
        // mask it again.
        m.sector_code = ChannelCheck::valid_u32(sector);
        const bool pit_lane = (sector & 0x80000000U) != 0;
        m.in_pit_lane = ChannelCheck::derived_u32(pit_lane ? 1 : 0);
        if (m.speed.is_usable()) {
            // 1 means in the pit lane and slower than 1.0; 2 covers all other cases, including
            // standing still out on the track. It needs m.speed, so the speed has to be decoded
            // before this point.
            m.stopped_in_pit_lane = ChannelCheck::derived_u32(pit_lane && m.speed.f32() < 1.0F ? 1 : 2);
        } else {
            m.stopped_in_pit_lane = ChannelCheck::invalid(m.speed.issue());
        }
    } else {
        // The top bit of such a word is not used either: in_pit_lane and stopped_in_pit_lane keep
        // their defaults.
        m.sector_code = ChannelCheck::invalid(ChannelIssue::out_of_range, sector);
    }
    for (std::size_t i = 0; i < 3; ++i) m.car_flags[i] = bool_byte(lmu_value_at<std::uint8_t>(row, 745 + i));
    m.raw_car_code = lmu_value_at<std::uint8_t>(row, 767);
    m.energy_ratio = check_channel_fraction(ChannelRead::read, lmu_value_at<float>(row, 776));
    m.state_code = code_byte(lmu_value_at<std::uint8_t>(row, 826), {0, 2, 3, 4, 5, 6, 8});
    m.mode_code = code_byte(lmu_value_at<std::uint8_t>(row, 827), {0, 1, 2, 3, 16, 17});
    for (std::size_t w = 0; w < 4; ++w) {
        // The wheel blocks are 260 bytes long and start at 848, so wheel 2 starts at 1368 and its
        // brake is read at 1400.
        const std::size_t at = 848 + 260 * w;
        LmuWheel& wheel = m.wheels[w];
        wheel.brake = fraction_at(row, at + 32);
        wheel.rotation = magnitude_within(f32_at(row, at + 40), 500.0F);
        wheel.lateral_speed = magnitude_within(f32_at(row, at + 64), 200.0F);
        wheel.longitudinal_speed = magnitude_within(f32_at(row, at + 72), 200.0F);
        const auto code = lmu_value_at<std::uint8_t>(row, at + 176);
        wheel.code = code < 7 ? ChannelCheck::valid_u32(code) : ChannelCheck::invalid(ChannelIssue::out_of_range, code);
    }
    return m;
}

// The player's scoring row's values into `m`.
std::expected<void, LiveReadError> decode_player_scoring(Bytes row, LmuPlayerMeta& m) {
    // decode() and lmu_native_timing() use this flag to tell values read from a row from untouched
    // defaults.
    m.has_scoring_row = true;
    m.laps = check_lmu_count(lmu_value_at<std::int16_t>(row, 100));
    m.sector = lmu_value_at<std::uint8_t>(row, 102);
    m.finish_status = lmu_value_at<std::uint8_t>(row, 103);
    for (std::size_t i = 0; i < 3; ++i) {
        const float d = f32_at(row, 104 + 8 * i);
        m.distances[i] = std::isfinite(d) ? ChannelCheck::valid_f32(d) : ChannelCheck::invalid_f32(ChannelIssue::non_finite, d);
    }
    // Offset 168 is left out here because the last lap time is read on its own below, where the
    // unrounded double is needed as well.
    constexpr std::array<std::size_t, 4> kTimes = {152, 160, 176, 184};
    for (std::size_t i = 0; i < kTimes.size(); ++i) {
        m.times[i] = check_channel_hour_span(ChannelRead::read, f32_at(row, kTimes[i]));
    }
    const double last = lmu_value_at<double>(row, 168);
    m.last_lap_time = check_channel_hour_span(ChannelRead::read, static_cast<float>(last));
    // Tested on the raw double, so both zero and negative times mean no last lap. NaN compares
    // false and does not set it.
    m.no_last_lap = last <= 0.0;
    m.penalties = lmu_value_at<std::int16_t>(row, 194);
    // Read as a signed byte so that -1 stays -1, which the range below accepts, and does not turn
    // into 255.
    m.raw_controller = lmu_value_at<std::int8_t>(row, 197);
    m.controller = m.raw_controller >= -1 && m.raw_controller <= 3
                       ? ChannelCheck::valid_i32(m.raw_controller)
                       : ChannelCheck::invalid(ChannelIssue::out_of_range, static_cast<std::uint32_t>(m.raw_controller));
    m.in_pits = bool_byte(lmu_value_at<std::uint8_t>(row, 198));
    m.in_garage_stall = bool_byte(lmu_value_at<std::uint8_t>(row, 507));
    const auto count_lap = lmu_value_at<std::uint8_t>(row, 506);
    m.count_lap_code = count_lap < 3 ? ChannelCheck::valid_u32(count_lap) : ChannelCheck::invalid(ChannelIssue::out_of_range, count_lap);
    m.scoring_lap_start_s = lmu_value_at<double>(row, 256);
    m.scoring_lap_start = check_lmu_finite_or_negative(m.scoring_lap_start_s);
    m.shown_flag = lmu_value_at<std::uint8_t>(row, 504);
    // A text that cannot be read ends the function with an error after `m` is partly filled.
    // decode() then gives up the snapshot, so that half-filled state is not published.
    auto further = ZV_TRY(read_fixed_text(row, 544, 32));
    m.scoring_further_text = std::move(further);
    return {};
}

// The 584-byte scoring row whose player byte is 1, if any.
std::optional<Bytes> player_scoring_row(Bytes rows) {
    // A trailing piece shorter than a row is not looked at, and the first match wins. The result
    // is a view into `rows`, so it lasts only as long as those bytes do.
    for (std::size_t at = 0; at + kScoringRowSize <= rows.size(); at += kScoringRowSize) {
        if (lmu_value_at<std::uint8_t>(rows, at + 196) == 1) return rows.subspan(at, kScoringRowSize);
    }
    return std::nullopt;
}

// Takes most values from the info block and the decoded scoring. The rows are needed just to find
// the player's row, which adds to the session flags.
LmuSessionBlock build_session_block(Bytes info, const LmuScoringMeta& scoring, Bytes rows) {
    LmuSessionBlock block;
    block.end_time = check_lmu_finite_or_negative(lmu_value_at<double>(info, 76));
    const float value = lmu_value_at<float>(info, 340);
    // -1 is separated as a sentinel before the test for negative values, and the finite test
    // precedes both because NaN would pass them.
    if (!std::isfinite(value)) block.session_value = ChannelCheck::invalid_f32(ChannelIssue::non_finite, value);
    else if (value == -1.0F) block.session_value = ChannelCheck::invalid_f32(ChannelIssue::sentinel, value);
    else if (value < 0.0F) block.session_value = ChannelCheck::invalid_f32(ChannelIssue::out_of_range, value);
    else block.session_value = ChannelCheck::valid_f32(value);
    const LmuLaps laps = lmu_laps(lmu_value_at<std::int32_t>(info, 84), scoring);
    block.max_laps = laps.max_laps;
    block.laps_remaining = laps.remaining;
    // The raw phase is kept beside its check because the race start window works on the number
    // itself, even when it is out of range.
    block.raw_phase = lmu_value_at<std::uint8_t>(info, 108);
    block.game_phase = block.raw_phase <= 9 ? ChannelCheck::valid_u32(block.raw_phase)
                                            : ChannelCheck::invalid(ChannelIssue::out_of_range, block.raw_phase);
    std::array<std::uint8_t, 3> sector_flags{};
    std::memcpy(sector_flags.data(), info.data() + 110, 3);
    const std::optional<Bytes> player = player_scoring_row(rows);
    // With no player row an empty view is passed. lmu_session_flags() sees that it is shorter than
    // a row and uses the phase alone.
    block.flags = lmu_session_flags(block.raw_phase, sector_flags, player.value_or(Bytes{}));
    block.realtime = bool_byte(lmu_value_at<std::uint8_t>(info, 115));
    block.session_code = scoring.session_code;
    block.scoring_clock = scoring.scoring_clock;
    block.lap_length_m = scoring.lap_length_m;
    block.track_name = scoring.track_name;
    return block;
}

// Joins each scoring entry with the table slot of the same vehicle id: laps, distance and place
// come from the entry, best lap and class position from the slot.
PerCarBlock build_per_car(const LmuScoringMeta& scoring, const LmuPerCarTable& table) {
    PerCarBlock block;
    for (const LmuScoringEntry& entry : scoring.entries) {
        // The id is the index into the table, so an id at or above the slot count would read past
        // its end. Such cars are left out of the block.
        if (entry.vehicle_id >= static_cast<std::int32_t>(kPerCarSlots)) continue;
        const LmuPerCarSlot& slot = table[static_cast<std::size_t>(entry.vehicle_id)];
        PerCarEntry car;
        car.car_index = static_cast<std::uint16_t>(entry.vehicle_id);
        car.lap_completed = entry.laps;
        car.lap_distance_m = entry.lap_distance_m;
        car.last_lap_time = entry.last_lap_time;
        car.best_lap_time = slot.best_lap_time;
        car.position = entry.place;
        car.class_position = slot.class_position;
        car.on_pit_road = ChannelCheck::valid_u32(entry.in_pits);
        car.is_player = entry.player == 1;
        // The player's car is listed like the others and also summed up on the block, so readers
        // need not search for it.
        if (car.is_player) {
            block.player_row_present = true;
            block.player_row_bits = static_cast<std::uint32_t>(entry.vehicle_id);
            block.pit_flag = entry.in_pits == 1;
        }
        block.cars.push_back(std::move(car));
    }
    // Orders the cars by vehicle id, not by race position, whatever order the scoring rows came
    // in.
    std::ranges::sort(block.cars, {}, &PerCarEntry::car_index);
    return block;
}

// Built on the first call and shared by the frames after that, so a frame copies a pointer instead
// of building its own source.
const std::shared_ptr<const FrameSource>& lmu_frame_source() {
    static const auto source =
        std::make_shared<const FrameSource>(FrameSource{SimulatorKind::lmu, AdapterKind::lmu_reviewed, {}});
    return source;
}

}  // namespace

// The ranges are inclusive, so 7 is qualifying and 13 is still race. A code outside them keeps its
// number as text: 14 becomes other with "14".
SessionKind lmu_session_kind(std::int32_t code) {
    if (code == 0) return {SessionKindTag::offline_testing, {}};
    if (code >= 1 && code <= 4) return {SessionKindTag::practice, {}};
    if (code >= 5 && code <= 8) return {SessionKindTag::qualifying, {}};
    if (code == 9) return {SessionKindTag::warmup, {}};
    if (code >= 10 && code <= 13) return {SessionKindTag::race, {}};
    return {SessionKindTag::other, std::to_string(code)};
}

// Gives the lap limit and the laps left as a pair of checks. The special values of max_laps are
// sorted out first, and the scoring entries are searched only for an ordinary limit.
LmuLaps lmu_laps(std::int32_t max_laps, const LmuScoringMeta& scoring) {
    const auto bits = static_cast<std::uint32_t>(max_laps);
    if (max_laps == 0) return {ChannelCheck::invalid(ChannelIssue::sentinel, 0), ChannelCheck::invalid(ChannelIssue::sentinel)};
    if (max_laps < 0) {
        return {ChannelCheck::invalid(ChannelIssue::out_of_range, bits), ChannelCheck::invalid(ChannelIssue::out_of_range)};
    }
    // A number this large is not passed on as a valid limit. The laps remaining are then a derived
    // 0, which does not mean that the race is over and has to be read together with max_laps.
    if (max_laps >= 1'000'000) {
        return {ChannelCheck::make(ChannelState::derived, ChannelIssue::not_published, bits), ChannelCheck::derived_u32(0)};
    }
    // Counts the entries in place 1 and does not stop at the first. With none or several, no
    // single car can stand for the leader and the laps remaining stay not_published.
    const LmuScoringEntry* leader = nullptr;
    std::size_t leaders = 0;
    for (const LmuScoringEntry& entry : scoring.entries) {
        if (entry.place.is_valid() && entry.place.u32() == 1) {
            leader = &entry;
            ++leaders;
        }
    }
    LmuLaps laps{ChannelCheck::valid_i32(max_laps), ChannelCheck::invalid(ChannelIssue::not_published)};
    if (leaders != 1) return laps;
    const std::int32_t done = leader->laps.i32();
    if (done < 0) {
        laps.remaining = ChannelCheck::invalid(ChannelIssue::out_of_range, static_cast<std::uint32_t>(done));
    } else {
        // Counted from the leader's laps, not the player's: a limit of 50 with 12 done leaves 38.
        // The clamp keeps 51 done out of 50 at 0.
        laps.remaining = ChannelCheck::valid_i32(std::max(0, max_laps - done));
    }
    return laps;
}

// The phase chooses the starting bits, then the player's row adds its own. Phase 5 with finish
// status 3 and one penalty gives 0x4 | 0x20000 | 0x10000 = 0x30004.
ChannelCheck lmu_session_flags(std::uint8_t phase, std::span<const std::uint8_t, 3> sector_flags, Bytes player_row) {
    const bool has_row = player_row.size() >= kScoringRowSize;
    std::uint32_t flags = 0;
    switch (phase) {
        case 5: {
            flags = 0x4;
            if (has_row) {
                const auto sector = lmu_value_at<std::uint8_t>(player_row, 102);
                // The flags are stored from sector 1 onwards while sector 0 is the last one, so
                // sectors 1, 2 and 0 map to indexes 0, 1 and 2. Any other sector gives 3, which
                // the next test rejects.
                const std::size_t flag_index = sector == 1 ? 0 : sector == 2 ? 1 : sector == 0 ? 2 : 3;
                if (flag_index < 3 && sector_flags[flag_index] == 1) flags |= 0x8;
            }
            break;
        }
        case 6: flags = 0x4000; break;
        case 7: flags = 0x10; break;
        case 8: flags = 0x1; break;
        // Phases 0 to 4 and 9 start without bits but can still gain some from the player's row.
        // From 10 on the whole result is invalid and the row is not consulted.
        default:
            if (phase >= 10) return ChannelCheck::invalid(ChannelIssue::out_of_range, phase);
            break;
    }
    if (has_row) {
        if (lmu_value_at<std::uint8_t>(player_row, 504) == 6) flags |= 0x20;
        if (lmu_value_at<std::int16_t>(player_row, 194) >= 1) flags |= 0x10000;
        const auto finish = lmu_value_at<std::uint8_t>(player_row, 103);
        if (finish == 3) flags |= 0x20000;
        // The same bit that phase 8 sets, so it can come from the session or from the player's own
        // finish.
        if (finish == 1) flags |= 0x1;
    }
    return ChannelCheck::derived_u32(flags);
}

// Detects impacts by a change of the stamp: a stamp seen before is the same impact and adds
// nothing. The result carries the running count in either case, but is marked invalid when the
// stamp or magnitude is not finite, and then the stored stamp stays as it was.
ChannelCheck ImpactCounter::observe(double stamp, double magnitude, std::optional<double> session_time) {
    if (!std::isfinite(stamp) || !std::isfinite(magnitude)) return ChannelCheck::invalid(ChannelIssue::non_finite, count);
    // The first stamp is just a baseline. An impact that happened before reading began is not
    // counted.
    if (!previous) {
        previous = stamp;
    } else if (stamp > *previous) {
        // The stamp is taken over before the impact is judged, so one that is too weak or too far
        // ahead is not judged again on the next call.
        previous = stamp;
        // A stamp well ahead of the session clock belongs to another session run.
        if (!(session_time && stamp > *session_time + 1.0)) {
            const bool counted = magnitude >= kImpactMinMagnitude;
            // Stops at the largest value instead of wrapping round to 0, which would look like a
            // fresh counter.
            if (counted && count < std::numeric_limits<std::uint32_t>::max()) ++count;
            core::log::event(logger<"live::lmu::impact">(), core::log::Level::info, "[live] LMU impact",
                             {{"stamp_s", stamp},
                              {"session_time_s", session_time ? *session_time : -1.0},
                              {"magnitude", magnitude},
                              {"counted", counted},
                              {"min_magnitude", kImpactMinMagnitude}});
        }
    } else if (stamp < *previous) {
        core::log::event(logger<"live::lmu::impact">(), core::log::Level::info,
                         "[live] LMU impact stamp went back: rebased",
                         {{"stamp_s", stamp},
                          {"previous_stamp_s", *previous},
                          {"session_time_s", session_time ? *session_time : -1.0},
                          {"magnitude", magnitude}});
        // Takes the earlier stamp as the new baseline without counting it. With the old one kept,
        // later impacts would go unnoticed until their stamps passed it again. The count itself
        // stays.
        previous = stamp;
    }
    return ChannelCheck::derived_u32(count);
}

// Reports whether a race start is recent: the window opens when a race goes from phase 4 to 5 and
// lasts five seconds on the given clock. It has to see the phases in sequence, since a missed 4
// means no window.
bool RaceStartWindow::observe(std::optional<double> clock_s, std::int32_t code, std::uint8_t new_phase, bool race) {
    const std::optional<std::uint8_t> previous_phase = phase;
    phase = new_phase;
    bool new_session = session_code && *session_code != code;
    // A step back of more than one second counts as a new session even with the same code. Smaller
    // steps back are tolerated as jitter.
    if (clock_s && clock && *clock_s < *clock - 1.0) new_session = true;
    session_code = code;
    if (clock_s) clock = clock_s;
    if (new_session) {
        opened = false;
        pending = false;
        end.reset();
    }
    // `opened` allows one window per session, so a later change from 4 to 5 does not open a second
    // one until a new session or phase 0 clears it.
    if (race && previous_phase == 4 && new_phase == 5 && !opened) {
        opened = true;
        // With no clock at the moment of the start, the end cannot be set yet. The next call in
        // phase 5 that has a clock sets it, five seconds from that reading.
        pending = !clock_s;
        if (clock_s) end = *clock_s + 5.0;
    } else if (pending && new_phase == 5 && clock_s) {
        pending = false;
        end = *clock_s + 5.0;
    }
    if (new_phase == 0) {
        opened = false;
        pending = false;
        // Leaving phase 5 closes the window but keeps `opened`; phase 0 is what arms it again
        // within the same session.
        end.reset();
    } else if (new_phase != 5) {
        pending = false;
        end.reset();
    }
    // A start at clock 100 ends at 105: 104.9 is still inside, 105 is not. A call without a clock
    // answers false, though the window may still be running.
    return new_phase == 5 && end && clock_s && *clock_s < *end;
}

ChannelCheck lmu_scoring_fraction(double distance, ChannelCheck length_check, double length) {
    // Written as a negated comparison so that a NaN length is refused along with zero and negative
    // ones, before the division below.
    if (!length_check.is_valid() || !(length > 0.0)) return ChannelCheck::invalid(ChannelIssue::not_published);
    // Up to 2.0 beyond the length is tolerated, since a car can be measured slightly past the
    // line.
    if (!std::isfinite(distance) || distance < 0.0 || distance > length + 2.0) {
        return ChannelCheck::invalid_f32(ChannelIssue::out_of_range, static_cast<float>(distance));
    }
    // The cap keeps the result below a full lap: 5001 on a length of 5000 gives 0.999, not 1.0002.
    return ChannelCheck::derived_f32(static_cast<float>(std::min(distance / length, 0.999)));
}

// Fills the gaps between scoring updates by moving the position on with speed. Right after a lap
// change it measures from the line by time, held in anchor_, because scoring may still show the
// old lap. Once scoring shows the new lap, it extrapolates from the scoring fraction instead. When
// neither works, the scoring fraction is returned unchanged.
ChannelCheck LapPositionEstimator::step(const LapPositionInput& in) {
    if (!in.clock || !in.lap) {
        clear();
        return in.scoring_fraction;
    }
    const double clock = *in.clock;
    const std::optional<double> fraction =
        in.scoring_fraction.is_usable() ? std::optional<double>(in.scoring_fraction.f32()) : std::nullopt;
    const bool speed_usable = in.speed && std::isfinite(*in.speed) && *in.speed >= 0.0 && in.lap_length &&
                              std::isfinite(*in.lap_length) && *in.lap_length > 0.0;

    // Leaves lap_, lap_start_ and clock_ alone, because the code below still compares them with
    // the new input before replacing them.
    auto clear_history = [this] {
        anchor_.reset();
        anchor_lap_start_.reset();
        output_.reset();
        hold_since_.reset();
        ext_value_.reset();
    };
    if (clock_ && clock < *clock_) clear_history();
    if (lap_ && *in.lap != *lap_) {
        clear_history();
        // Just a step of exactly one lap means the line was crossed now. After a jump or a step
        // back the time of crossing is unknown, so no anchor is set.
        if (*in.lap == *lap_ + 1) {
            double anchor = clock;
            // The published lap start is used when it is new and does not already put the car half
            // a lap on; otherwise the current clock stands in. At speed 50, two seconds after the
            // start on a lap of 5000, the car is 100 on, well under 2500, so the start is
            // accepted.
            if (in.lap_start && *in.lap_start <= clock && in.lap_start != lap_start_ &&
                (!speed_usable || *in.speed * (clock - *in.lap_start) < *in.lap_length / 2.0)) {
                anchor = *in.lap_start;
            }
            anchor_ = anchor;
            anchor_lap_start_ = in.lap_start;
        }
    }
    lap_ = in.lap;
    lap_start_ = in.lap_start;
    clock_ = clock;

    std::optional<double> out;
    if (anchor_) {
        // The new lap start can arrive later than the lap number. It may then move the anchor back
        // by up to one second, unless it is the same value that was seen when the lap changed.
        if (in.lap_start && *in.lap_start < *anchor_ && *anchor_ - *in.lap_start <= 1.0 &&
            (!anchor_lap_start_ || *in.lap_start != *anchor_lap_start_)) {
            anchor_ = in.lap_start;
        }
        if (fraction && *fraction < 0.5) {
            // The scoring caught up with the new lap: extrapolate from here on.
            anchor_.reset();
            // Continues from the last output and not from the scoring fraction, so the handover
            // does not make the position jump.
            ext_value_ = output_.value_or(*fraction);
            ext_base_ = clock;
            ext_last_ = clock;
        } else if (speed_usable) {
            // Distance since the line divided by the lap length: speed 50 for 2 s on 5000 gives
            // 0.02. The maximum with the last output keeps the position from moving back when the
            // speed drops.
            const double f = *in.speed * (clock - *anchor_) / *in.lap_length;
            if (std::isfinite(f) && f >= 0.0 && f < 0.5) out = std::max(output_.value_or(f), f);
        }
    }
    if (!anchor_ && fraction) {
        // Scoring has passed the line while the lap number has not moved. Showing the small
        // fraction now would look like a jump back within the old lap.
        const bool wrapped = output_ && *output_ > 0.5 && *fraction < 0.5;
        if (!wrapped) hold_since_.reset();
        // Holds the last output for at most one second so that the lap number can catch up. After
        // that the scoring fraction is believed and the extrapolation starts afresh.
        if (wrapped && (!hold_since_ || clock - *hold_since_ <= 1.0)) {
            if (!hold_since_) hold_since_ = clock;
            out = *output_;
        } else if (wrapped) {
            out = *fraction;
            output_.reset();
            ext_value_.reset();
        } else if (speed_usable) {
            // Extrapolation cannot run past the end of the lap by itself: it waits at the cap
            // until the lap number changes.
            const double cap = std::max(*fraction, 0.999);
            const double rate = *in.speed / *in.lap_length;
            const bool continuing = ext_value_ && clock >= ext_last_;
            // Fresh scoring, or no running value, starts again from the scoring fraction. In all
            // other cases the running value is moved on from the previous call.
            if (in.new_scoring || !continuing) {
                double t = 0.0;
                // Makes up for the age of the scoring data, if that is between 0 and 1 s. A
                // fraction of 0.40 that is 0.2 s old, at speed 50 on a lap of 5000, becomes 0.402.
                if (in.scoring_stamp && clock - *in.scoring_stamp >= 0.0 && clock - *in.scoring_stamp <= 1.0) {
                    t = clock - *in.scoring_stamp;
                }
                const double value = std::min(cap, *fraction + rate * t);
                double chosen = value;
                // A correction backwards of up to 0.02 is hidden by repeating the last output; a
                // larger one is shown. ext_value_ still takes the corrected value, so the estimate
                // follows scoring underneath.
                if (continuing && output_ && value < *output_ && *output_ - value <= 0.02) chosen = *output_;
                out = std::max(chosen, value);
                ext_value_ = value;
                ext_base_ = clock - t;
            } else {
                double value = *ext_value_;
                // Moves on for one second after the time the scoring value stands for, then
                // freezes, so a stalled scoring feed cannot carry the car round the lap.
                if (clock - ext_base_ <= 1.0) value = std::min(cap, *ext_value_ + rate * (clock - ext_last_));
                out = std::max(output_.value_or(value), value);
                ext_value_ = value;
            }
            ext_last_ = clock;
        } else {
            // Without a speed the running value would go stale, so it is dropped and the next
            // usable speed starts again from scoring.
            ext_value_.reset();
        }
    }
    if (!out) {
        // The scoring check is returned with its own issue. Its fraction, or nothing if unusable,
        // becomes the output that the next call compares with.
        output_ = fraction;
        return in.scoring_fraction;
    }
    output_ = out;
    return ChannelCheck::derived_f32(static_cast<float>(*out));
}

// Collects the raw times and counts that describe the lap change, taking the telemetry and the
// scoring side separately so that they can be compared.
NativeTimingBlock lmu_native_timing(const LmuPlayerMeta& m, const LmuScoringMeta& scoring, bool new_scoring) {
    NativeTimingBlock block;
    block.session_time = native_seconds(usable(m.elapsed, m.elapsed_s));
    block.native_lap = native_count(m.lap);
    // A NaN lap start fails this comparison as well, so the field stays at its default.
    if (m.lap_start_s >= 0.0) block.lap_start = native_seconds(m.lap_start_s);
    block.closure_time = native_seconds(usable(scoring.scoring_clock, scoring.scoring_clock_s));
    if (m.has_scoring_row) {
        block.reported_lap_index = native_count(m.laps);
        block.native_lap_time = native_seconds_f32(m.last_lap_time);
        block.reported_start = native_seconds(usable(m.scoring_lap_start, m.scoring_lap_start_s));
        block.count_lap = native_code(m.count_lap_code);
    }
    // True just for a snapshot with changed scoring bytes, so a repeated scoring block does not
    // pass as new evidence.
    block.closure_evidence = new_scoring;
    // Needs all seven readings together. native_lap_time is left out on purpose of the list, so a
    // missing last lap does not make the block incomplete.
    block.readings_complete = block.session_time.available() && block.lap_start.available() &&
                              block.native_lap.available() && block.closure_time.available() &&
                              block.reported_lap_index.available() && block.reported_start.available() &&
                              block.count_lap.available();
    block.watched_car_present = true;
    block.watched_car = m.vehicle_id;
    return block;
}

// Drops the cached bytes and blocks, so the next decode() rebuilds them. The identity revision,
// race start window and build stay: with identity_ empty, the next frame gets a higher revision
// and not a repeated one.
void LmuDecoder::reset() {
    previous_info_.reset();
    previous_rows_.reset();
    previous_player_.reset();
    scoring_.reset();
    session_.reset();
    roster_.reset();
    roster_source_.reset();
    per_car_table_.reset();
    per_car_.reset();
    identity_.reset();
    identity_build_.reset();
    identity_vehicle_.reset();
    identity_session_code_.reset();
    previous_elapsed_.reset();
    scoring_stamp_.reset();
    metadata_stamp_.reset();
    impacts_ = {};
    lap_position_.clear();
}

// Also restarts what reset() keeps, so the first identity after it has revision 1 again.
void LmuDecoder::reopen() {
    reset();
    identity_revision_ = 0;
    race_start_ = {};
    build_.reset();
}

std::expected<LmuDecoded, LiveReadError> LmuDecoder::decode(Bytes snapshot, std::uint64_t stamp_us) {
    const auto guard = ZV_TRY(read_lmu_guard(snapshot));
    // These events are looked for in all slots before 9 is, so closing wins when both are present.
    // Neither return clears decoder state here.
    for (const std::int32_t slot : guard.events) {
        if (slot == 3 || slot == 5 || slot == 7 || slot == 13) return LmuDecoded{LmuDecodeStatus::closing, {}, {}};
    }
    for (const std::int32_t slot : guard.events) {
        if (slot == 9) return LmuDecoded{LmuDecodeStatus::reset, {}, {}};
    }

    auto player_row = ZV_TRY(read_lmu_player_row(snapshot));
    if (!player_row) return LmuDecoded{LmuDecodeStatus::reset, {}, {}};
    const LmuPlayerRow& player = *player_row;
    auto meta = ZV_TRY(decode_telemetry(player.row));
    LmuPlayerMeta& m = meta;

    FrameDetail detail;
    detail.build = player.guard.build;
    detail.small_value = check_channel_small_magnitude(ChannelRead::read, player.small_value);
    // Guards the two reads below, the second of which ends at byte 568.
    if (player.row.size() < 568) return std::unexpected(LiveReadError::malformed("truncated", "field"));
    const Bytes row(player.row);
    // Runs before the scoring checks, so a stamp is used up even if this snapshot is refused
    // later. The impact is not lost, because the count stays in impacts_.
    detail.impacts = impacts_.observe(lmu_value_at<double>(row, 552), lmu_value_at<double>(row, 560),
                                      usable(m.elapsed, m.elapsed_s));

    auto scoring_read = ZV_TRY(read_lmu_scoring(snapshot));
    LmuScoring& scoring = scoring_read;
    // Telemetry and scoring are read separately. Different guard events mean that something
    // happened in between, so the two are not combined.
    if (scoring.guard.events != player.guard.events) {
        return std::unexpected(LiveReadError::malformed("events_changed", "guard"));
    }
    const std::size_t player_at = telemetry_row_offset(player.guard.player_index);
    // The build must match too, and the vehicle id is read again from the player's slot: if it
    // changed, the telemetry row and the scoring could describe different cars. The size test
    // stands before that read to keep it inside the snapshot.
    if (scoring.guard.build != player.guard.build || player_at + sizeof(std::int32_t) > snapshot.size() ||
        lmu_value_at<std::int32_t>(snapshot, player_at) != m.vehicle_id) {
        return std::unexpected(LiveReadError::of(LiveReadErrorKind::incoherent, kIncoherentGuards));
    }
    build_ = player.guard.build;

    const bool scoring_same = previous_info_ && previous_rows_ && same_bytes(*previous_info_, scoring.info) &&
                              same_bytes(*previous_rows_, scoring.rows);
    if (scoring_same) {
        // Equal bytes imply that the blocks were built with them, so an empty cache is an error
        // here and is reported before it would be dereferenced.
        if (!scoring_ || !session_) return std::unexpected(LiveReadError::malformed("missing_session_facts", "cache"));
        if (!roster_ || !per_car_) return std::unexpected(LiveReadError::malformed("missing_metadata", "cache"));
    } else {
        // Both steps that can fail come before any member is changed, so an error leaves the
        // earlier cache complete.
        auto decoded = ZV_TRY(decode_lmu_scoring(scoring.info, scoring.rows));
        auto roster = ZV_TRY(build_lmu_roster(scoring.info, scoring.rows));
        // Has to come before `decoded` is moved into scoring_ on the next line.
        session_ = std::make_shared<const LmuSessionBlock>(build_session_block(scoring.info, decoded, scoring.rows));
        scoring_ = std::make_shared<const LmuScoringMeta>(std::move(decoded));
        // Keeps the old roster object when the entries are equal, so frames go on sharing one
        // pointer while only times and positions change.
        if (!roster_source_ || roster_source_->entries != roster.entries || !roster_) {
            roster_ = std::make_shared<const CarRoster>(frame_roster(roster));
        }
        per_car_table_ = std::make_shared<const LmuPerCarTable>(roster.per_car);
        per_car_ = std::make_shared<PerCarBlock>(build_per_car(*scoring_, roster.per_car));
        roster_source_ = std::move(roster);
        // Moved last because the lines above still read these bytes. From here on the cached
        // copies are the ones to use.
        previous_info_ = std::move(scoring.info);
        previous_rows_ = std::move(scoring.rows);
        scoring_stamp_ = stamp_us;
    }
    const SessionKind kind = lmu_session_kind(scoring_->session_code);

    const std::optional<double> scoring_clock = usable(scoring_->scoring_clock, scoring_->scoring_clock_s);
    // Called on each decode that gets this far, even one that ends as no_change, because the
    // window depends on seeing each phase change.
    detail.race_start_open =
        race_start_.observe(scoring_clock, scoring_->session_code, session_->raw_phase, kind.tag == SessionKindTag::race);
    detail.session_flags = session_->flags;
    if (detail.race_start_open && detail.session_flags.is_usable()) {
        // Changes the detail's copy only; the session block is shared with other frames and must
        // stay as it is.
        detail.session_flags = ChannelCheck::derived_u32(detail.session_flags.u32() | 0x80000000U);
    }

    // Besides the names, kind, build, vehicle and code, a clock that went back also makes a new
    // identity, since the same car on the same track may have started over. An invalid clock is
    // not held against it.
    const bool identity_same = identity_ && identity_->vehicle_name == m.vehicle_name &&
                               identity_->track_name == m.track_name && identity_->session_kind == kind &&
                               identity_build_ == player.guard.build && identity_vehicle_ == m.vehicle_id &&
                               identity_session_code_ == scoring_->session_code &&
                               (!m.elapsed.is_valid() || !previous_elapsed_ || *previous_elapsed_ <= m.elapsed_s);
    if (!identity_same) {
        if (identity_revision_ < std::numeric_limits<std::uint64_t>::max()) ++identity_revision_;
        // Makes a new object instead of editing the old one, which earlier frames may still hold.
        identity_ = std::make_shared<const LmuIdentityBlock>(
            LmuIdentityBlock{m.vehicle_name, m.track_name, kind, identity_revision_});
        identity_build_ = player.guard.build;
        identity_vehicle_ = m.vehicle_id;
        identity_session_code_ = scoring_->session_code;
        metadata_stamp_ = stamp_us;
    }

    m.game_phase = session_->game_phase;
    m.realtime = session_->realtime;
    // Reads from the cached bytes, which are filled on both paths; scoring.info has been moved
    // away when the data was new.
    m.session_code_a = lmu_value_at<std::uint8_t>(Bytes(*previous_info_), 351);
    m.session_code_b = lmu_value_at<std::uint8_t>(Bytes(*previous_info_), 352);
    const std::optional<Bytes> scoring_row = player_scoring_row(*previous_rows_);
    if (scoring_row) {
        ZV_TRY(decode_player_scoring(*scoring_row, m));
    }

    const LmuScoringEntry* scored = scoring_->player();
    const ChannelCheck scoring_fraction =
        scored ? lmu_scoring_fraction(lmu_value_at<double>(*scoring_row, 104), scoring_->lap_length_m, scoring_->lap_length)
               : ChannelCheck::invalid(ChannelIssue::not_published);
    // Stepped before the no_change return so that its clock and lap history has no gaps.
    const ChannelCheck lap_fraction = lap_position_.step(LapPositionInput{
        .clock = usable(m.elapsed, m.elapsed_s),
        .lap = m.lap.is_valid() ? std::optional(m.lap.i32()) : std::nullopt,
        .lap_start = std::isfinite(m.lap_start_s) && m.lap_start_s >= 0.0 ? std::optional(m.lap_start_s) : std::nullopt,
        .speed = m.speed.is_usable() ? std::optional<double>(m.speed.f32()) : std::nullopt,
        .lap_length = usable(scoring_->lap_length_m, scoring_->lap_length),
        .scoring_fraction = scoring_fraction,
        .scoring_stamp = scoring_clock,
        .new_scoring = !scoring_same,
    });

    // The stamp moves only when the row's bytes differ, so it tells when the telemetry changed and
    // not when it was last read.
    const bool telemetry_changed = !previous_player_ || !same_bytes(*previous_player_, player.row);
    if (telemetry_changed) {
        previous_player_ = player.row;
        telemetry_stamp_ = stamp_us;
    }
    previous_elapsed_ = usable(m.elapsed, m.elapsed_s);
    // All three parts must be unchanged. The return stands after the state updates above, which
    // the next call relies on.
    if (!telemetry_changed && scoring_same && identity_same) return LmuDecoded{LmuDecodeStatus::no_change, {}, {}};

    LiveFrame frame = new_lmu_frame();
    frame.source = lmu_frame_source();
    frame.coherence = GuardState::guard_verified;
    // The game publishes no tick: steps are judged by the clock continuity the
    // source classifies, and every frame may advance the lap tracker.
    frame.continuity_unknown = true;
    frame.step_observable = true;
    // A realtime byte of 0 means a replay is playing. An invalid byte makes the replay state
    // unknown instead of false.
    frame.replay_unknown = !m.realtime.is_valid();
    frame.replay_playing = m.realtime.is_valid() && m.realtime.u32() == 0;
    frame.session_time = usable(m.elapsed, m.elapsed_s);
    frame.session_num = scoring_->session_code;
    frame.tick = 0;
    frame.published_stamp_us = telemetry_stamp_;
    frame.scoring_stamp_us = scoring_stamp_;
    frame.metadata_stamp_us = metadata_stamp_;
    frame.metadata_revision = identity_revision_;
    frame.scoring_slot = ScoringSlot{m.vehicle_id, scored ? scored->vehicle_id : -1, m.vehicle_id};
    frame.speed = m.speed;
    frame.lap_number = m.lap;
    frame.lap_fraction = lap_fraction;
    frame.session_time_check = m.elapsed;
    frame.frame_clock = m.elapsed_s;
    frame.fuel_amount = m.fuel;
    frame.fuel_capacity = m.fuel_capacity;
    if (m.has_scoring_row) {
        // Passes the signed lap count on as an unsigned check; an invalid one goes through with
        // its issue.
        frame.laps_completed = m.laps.is_valid() ? ChannelCheck::valid_u32(m.laps.u32()) : m.laps;
        frame.last_lap_time = m.last_lap_time;
    }
    frame.current_lap_time = m.time_in_lap;
    // The vehicle id is the table index, so the same bound applies as in build_per_car().
    if (m.vehicle_id < static_cast<std::int32_t>(kPerCarSlots)) {
        frame.class_position = (*per_car_table_)[static_cast<std::size_t>(m.vehicle_id)].class_position;
    }
    if (m.in_pit_lane.is_usable()) {
        frame.pit_road_tag = SignalTag::valid;
        frame.on_pit_road = m.in_pit_lane.u32() == 1;
    }
    frame.car_name = m.vehicle_name;
    frame.track_name = m.track_name;
    frame.gear = m.gear;
    frame.brake_ratio = m.brake;
    frame.throttle_ratio = m.throttle;
    frame.virtual_energy_ratio = m.energy_ratio;
    // The game counts no incidents of its own: only impacts reach the frame.
    if (detail.impacts.is_usable()) frame.impact_count = detail.impacts.u32();
    frame.session_kind = kind;
    frame.roster = roster_;
    frame.per_car = per_car_;
    frame.native_timing = lmu_native_timing(m, *scoring_, !scoring_same);
    frame.track_length_m = usable(scoring_->lap_length_m, scoring_->lap_length);

    detail.scoring = scoring_;
    detail.session = session_;
    detail.identity = identity_;
    detail.per_car = per_car_table_;
    // Moved last, because `m` refers to `meta` and the frame fields above are still filled from
    // it.
    detail.player = std::move(m);
    return LmuDecoded{LmuDecodeStatus::frame, std::move(frame), std::move(detail)};
}

}  // namespace zv::live::lmu

namespace zv::live::lmu {

// `detail` must not be null, as it is dereferenced at once. The readings live inside the detail,
// so this fills them there and lets the frame refer to them.
void attach_detail(LiveFrame& frame, std::shared_ptr<FrameDetail> detail) {
    const LmuPlayerMeta& player = detail->player;
    FrameReadings& r = detail->readings;
    // Starts from defaults, so a detail that was filled before leaves no old readings behind.
    r = FrameReadings{};
    r.simulator = SimulatorKind::lmu;
    r.session_flags = detail->session_flags;
    DriverControls& c = r.controls;
    // The first readings are the pedals as pressed, the second ones after
    // the game's filtering.
    c.throttle_raw = player.throttle;
    c.throttle_filtered = player.throttle_second;
    c.brake_raw = player.brake;
    c.brake_filtered = player.brake_second;
    c.clutch_raw = player.clutch[0];
    c.clutch_filtered = player.clutch[1];
    // The plain clutch value follows the first reading, the same one as clutch_raw.
    c.clutch = player.clutch[0];
    c.steering = player.steering;
    for (std::size_t wheel = 0; wheel < 4; ++wheel) {
        const LmuWheel& w = player.wheels[wheel];
        c.wheel_brake_pressures[wheel] = w.brake;
        r.wheel_motion[wheel] = WheelMotion{w.rotation, w.lateral_speed, w.longitudinal_speed};
    }
    // Points at the readings but shares ownership of the whole detail, so holding either pointer
    // keeps both alive. It has to come before the move on the next line, which empties `detail`.
    frame.readings = std::shared_ptr<const FrameReadings>(detail, &detail->readings);
    frame.lmu_detail = std::move(detail);
}

}  // namespace zv::live::lmu
