/*
 * Cuts a recording, fed one record at a time, into laps and judges each lap as it closes. For each
 * record observe() updates the segment and pit state, closes the open lap when the session or lap
 * number changes, and returns true when the caller must pass the same record's sample to
 * add_sample() before the next call. The lap being built lives in open_ and closed laps collect in
 * laps_. finish() closes the lap left open and then does what needs the whole pass: pit context,
 * published lap times and the source digest.
 */
#include "ibt/internal/lap_split.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "core/log_fmt.hpp"
#include "ibt/session_info.hpp"
#include "files/lap_limits.hpp"
#include "files/pit_context.hpp"

namespace zv::ibt {

namespace {

using core::log::logger;

// 2^53 - 1: up to here a double holds every whole number exactly, so the microsecond values turned
// into integers below lose nothing.
constexpr double kMaxChronologyUs = 9'007'199'254'740'991.0;
// Distance between 1.0F and the next float. Floats from 2.0 up lie further apart than this, so for
// such lap times any change at all counts as a change.
constexpr float kF32Epsilon = 1.1920929e-7F;
// How long after a lap starts the simulator may take to publish the time of the lap before.
constexpr double kPublicationWindowS = 3.0;

// The negated test sends NaN to 0 along with zero and negative values. The upper bound is needed
// because converting a double outside the integer's range is undefined behaviour.
std::uint32_t clamp_ms(double ms) {
    if (!(ms > 0.0)) return 0;
    constexpr auto max = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
    return ms >= max ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(ms);
}

// Stays at the maximum instead of adding one, since signed overflow is undefined.
std::int32_t next_lap_number(std::int32_t lap) {
    return lap == std::numeric_limits<std::int32_t>::max() ? lap : lap + 1;
}

}  // namespace

// Time to drive the track length at a constant 120 m/s, with 5 seconds as the lower bound. A 6 km
// track gives 6000 / 120 * 1000 = 50000 ms; a missing, unreadable or non-positive length gives the
// bound itself.
std::uint32_t estimate_min_lap_ms(std::string_view session_info) {
    constexpr std::uint32_t floor_ms = 5000;
    std::optional<float> km;
    if (const auto text = find_session_value(session_info, "TrackLength")) km = parse_track_length_km(*text);
    if (!km || !std::isfinite(*km) || *km <= 0.0F) return floor_ms;
    const double metres = static_cast<double>(*km) * 1000.0;
    return std::max(floor_ms, clamp_ms(std::trunc(metres / 120.0 * 1000.0)));
}

// Coverage alone would accept a lap with a hole in it, so neighbouring samples are also compared
// for jumps along the track.
bool is_complete_lap(std::span<const telemetry::LapSample> samples) {
    if (samples.size() < 60 || files::lap_distance_coverage(samples) < 0.95F) return false;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const float c = samples[i - 1].lap_dist_pct;
        const float d = samples[i].lap_dist_pct;
        const bool crossing = d < 0.1F && d < c && c > 0.9F;
        // A step over 5% of the lap means missing samples or a moved car: 0.40 to 0.50 fails.
        // Going from 0.98 to 0.01 is a step of 0.97, but it is the start line and passes.
        if (std::fabs(d - c) > 0.05F && !crossing) return false;
    }
    return true;
}

// Keeps the order of first appearance, which a set would lose: laps of sessions 2, 0, 2 give 2, 0.
// The linear search assumes that a file has few sessions.
std::vector<std::int32_t> session_numbers_in_order(std::span<const files::RecordedLap> laps) {
    std::vector<std::int32_t> numbers;
    for (const files::RecordedLap& lap : laps) {
        if (std::find(numbers.begin(), numbers.end(), lap.session_number) == numbers.end()) {
            numbers.push_back(lap.session_number);
        }
    }
    return numbers;
}

// tick_rate must be above zero, as both limits divide by it. At 60 Hz the jump limit is 1 s,
// because 5 / 60 is smaller, and the timer tolerance is about 33.3 ms; at 2 Hz five intervals win
// and the jump limit is 2.5 s.
LapSplitter::LapSplitter(const IbtVarTable& vars, double tick_rate, std::uint32_t min_lap_ms)
    : session_time_var_(IbtField::of(vars.find("SessionTime"))),
      session_num_var_(IbtField::of(vars.find("SessionNum"))),
      lap_var_(IbtField::of(vars.find("Lap"))),
      lap_dist_pct_var_(IbtField::of(vars.find("LapDistPct"))),
      on_pit_road_var_(IbtField::of(vars.find("OnPitRoad"))),
      fuel_level_var_(IbtField::of(vars.find("FuelLevel"))),
      incidents_var_(IbtField::of(vars.find("PlayerCarMyIncidentCount"))),
      track_surface_var_(IbtField::of(vars.find("PlayerTrackSurface"))),
      jump_limit_s_(std::max(5.0 / tick_rate, 1.0)),
      // Two sample intervals: the published time and the running timer are
      // read at different records.
      timer_tolerance_ms_(2.0 * 1000.0 / tick_rate),
      min_lap_ms_(min_lap_ms) {}

// Places the record on the recording's timeline. A record without a usable time, session or lap
// number turns chronology off for the rest of the pass, because nothing turns it on again, and
// leaves the previous_ values as they were.
void LapSplitter::track_segment(const IbtRow& row) {
    const auto time = row.read_f64(session_time_var_);
    const auto session_num = row.read_i32(session_num_var_);
    const auto lap = row.read_i32(lap_var_);
    if (!time || !session_num || !lap || !std::isfinite(*time) || *session_num < 0 || *lap < 0) {
        chronology_supported_ = false;
        return;
    }
    // The first usable record has nothing to be compared with; it only sets the zero point that
    // the relative times of its segment count from.
    if (!seen_valid_record_) {
        seen_valid_record_ = true;
        segment_start_ = *time;
    } else {
        // Time going back, another session or a lap count going down: the
        // recording restarted, so record indexes and times start a new segment.
        if (previous_time_ > *time || *session_num != previous_session_num_ || *lap < previous_lap_) {
            if (segment_ != std::numeric_limits<std::uint32_t>::max()) ++segment_;
            segment_start_ = *time;
        }
        // A gap in time within one session: pit samples are missing in between.
        if (*session_num == previous_session_num_ && *lap >= previous_lap_ && *time - previous_time_ > jump_limit_s_) {
            // Only flags the segment and does not start a new one. A record that began a new
            // segment above cannot get here, since each of the restart conditions contradicts one
            // of these.
            pits_.mark_pit_segment_flag(segment_, files::kPitSignalDiscontinuous);
        }
    }
    previous_time_ = *time;
    previous_session_num_ = *session_num;
    previous_lap_ = *lap;
}

// Lap number 0 stands for no open lap, so its start values are zeroed instead of read from the
// record. The session number and the last track position are left alone, because they describe the
// recording and not the lap.
void LapSplitter::reset_lap(std::int32_t lap_number, const IbtRow& row) {
    const auto incidents = row.read_i32(incidents_var_);
    open_.samples.clear();
    // Laps of one file are much alike, so this spares the regrowth of every lap's list.
    open_.samples.reserve(expected_samples_);
    open_.chronology.reset();
    // A break counts for one lap only: the next lap may lie whole within the new segment and gets
    // its own range.
    open_.chronology_broken = false;
    open_.chronology_segment.reset();
    open_.lap_number = lap_number;
    open_.first_incidents = incidents;
    open_.latest_incidents = incidents;
    open_.off_track_records = 0;
    open_.surface_seen = false;
    if (lap_number == 0) {
        open_.started_on_pit_road = false;
        open_.ended_on_pit_road = false;
        open_.start_time = 0.0;
        open_.start_fuel = 0.0F;
        open_.latest_fuel = 0.0F;
    } else {
        open_.started_on_pit_road = row.read_bool(on_pit_road_var_).value_or(false);
        open_.start_time = row.read_f64(session_time_var_).value_or(0.0);
        open_.start_fuel = row.read_f32(fuel_level_var_).value_or(0.0F);
    }
}

// The record that brings a new lap number closes the old lap and is the first record of the new
// one. Segment tracking has to run first, since the pit sample is filed under the segment it
// leaves behind.
bool LapSplitter::observe(const IbtRow& row, std::uint64_t record_index) {
    track_segment(row);
    const auto on_pit_road = row.read_bool(on_pit_road_var_);
    pits_.observe_pit_sample(record_index, segment_, on_pit_road);

    const auto dist_pct = row.read_f32(lap_dist_pct_var_);
    const auto fuel = row.read_f32(fuel_level_var_);
    // With neither a lap reading nor a line crossing, the record stays in the open lap. Where the
    // lap is not recorded, going from 0.97 to 0.02 raises the number by one, so counting starts
    // from 0 and the records before the first crossing are not kept.
    std::int32_t lap_number = open_.lap_number;
    if (const auto lap = row.read_i32(lap_var_)) {
        lap_number = *lap;
    } else if (dist_pct.value_or(0.0F) < 0.1F && open_.latest_dist_pct > 0.9F) {
        lap_number = next_lap_number(open_.lap_number);  // no lap channel: count line crossings
    }

    const std::int32_t session_num = row.read_i32(session_num_var_).value_or(0);
    // A negative session number counts as not known yet, so the next number replaces it without
    // closing a lap. After this block the number is set, which the dereference at the lap change
    // below relies on.
    if (!open_.session_number || *open_.session_number < 0) {
        open_.session_number = session_num;
    } else if (session_num != *open_.session_number) {
        core::log::event(logger<"ibt::parser">(), core::log::Level::debug,
                         fmt::format("Session-type boundary detected: SessionNum {} \u2192 {} at sample {}",
                                     *open_.session_number, session_num, record_index));
        // close_lap() reads the last sample, so a lap without samples must not reach it. The lap
        // is closed under the old session number, which is replaced only afterwards.
        if (open_.lap_number != 0 && !open_.samples.empty()) {
            laps_.push_back(close_lap(*open_.session_number, fuel.value_or(0.0F), false));
        }
        // Back to no open lap, so that the lap test below sees a change even if both sessions use
        // the same number. Without this, lap 1 of the new session would be appended to lap 1 of
        // the old one.
        reset_lap(0, row);
        open_.session_number = session_num;
    }

    // A change to any other non-zero number closes the lap, downwards as well as upwards. Records
    // of lap 0 neither open nor close one here.
    if (lap_number != 0 && lap_number != open_.lap_number) {
        if (open_.lap_number != 0 && !open_.samples.empty()) {
            laps_.push_back(close_lap(*open_.session_number, fuel.value_or(0.0F), false));
        }
        reset_lap(lap_number, row);
    }

    if (lap_number != 0) {
        if (const auto incidents = row.read_i32(incidents_var_)) {
            // Fills in the starting count when the lap's first record had no reading, so the
            // comparison in close_lap() begins at the first known value.
            if (!open_.first_incidents) open_.first_incidents = incidents;
            open_.latest_incidents = incidents;
        }
        if (const auto surface = row.read_i32(track_surface_var_)) {
            // Remembered apart from the counter: zero off-track records mean something only if the
            // surface was recorded at all.
            open_.surface_seen = true;
            if (*surface == 0) ++open_.off_track_records;
        }
    }

    // These values are stored after the closing above on purpose. close_lap() must see the pit
    // state of the old lap's last record, and the crossing test needs the track position of the
    // record before this one.
    open_.ended_on_pit_road = on_pit_road.value_or(false);
    open_.latest_dist_pct = dist_pct.value_or(0.0F);
    if (fuel) open_.latest_fuel = *fuel;

    if (lap_number == 0) return false;
    // Chronology support implies this record passed segment tracking, so its time is finite.
    if (chronology_supported_) advance_chronology(*row.read_f64(session_time_var_), record_index);
    return true;
}

// Extends the open lap's range of records and times by one record. It runs before add_sample(), so
// the samples held at this point do not include the current record.
void LapSplitter::advance_chronology(double session_time, std::uint64_t record_index) {
    if (open_.chronology_segment && *open_.chronology_segment != segment_) {
        // The lap spans a restart of the recording: its place in the file is not one range.
        open_.chronology.reset();
        open_.chronology_broken = true;
    }
    if (open_.chronology_broken) return;
    open_.chronology_segment = segment_;

    // Times count from the start of the segment, in whole microseconds: a segment starting at
    // 100.0 s and a record at 112.5 s give 12,500,000. A value beyond the limit ends chronology
    // for the whole pass, not just for this lap.
    const double relative_s = session_time - segment_start_;
    const double relative_us = std::round(relative_s * 1'000'000.0);
    if (!std::isfinite(relative_us) || relative_us < 0.0 || relative_us > kMaxChronologyUs) {
        open_.chronology.reset();
        chronology_supported_ = false;
        return;
    }
    if (open_.chronology) {
        // The end index is exclusive: a lap whose last record is 519 ends at 520.
        open_.chronology->source_lap_end = record_index + 1;
        open_.chronology->source_end_us = static_cast<std::uint64_t>(relative_us);
        return;
    }
    // The start is counted back over the samples already held. With 20 held at record 500 the
    // range starts at 480; with none it starts at 500, at this record's own time. The digest is a
    // placeholder until finish() sets the real one.
    const std::uint64_t count = open_.samples.size();
    const double start_s = open_.samples.empty() ? relative_s : open_.samples.front().session_time - segment_start_;
    open_.chronology = telemetry::new_lap_chronology(kPlaceholderDigest, segment_,
                                                     record_index >= count ? record_index - count : 0,
                                                     record_index + 1, start_s, relative_s);
}

void LapSplitter::add_sample(telemetry::LapSample sample) {
    open_.samples.push_back(std::move(sample));
}

// Needs at least one sample, and takes the samples out of open_, so a caller that goes on must
// call reset_lap() next. The lap time runs from the opening record to the last sample: 100.0 s to
// 190.25 s gives 90250 ms.
files::RecordedLap LapSplitter::close_lap(std::int32_t session_number, float end_fuel, bool last) {
    files::RecordedLap lap;
    const double end = open_.samples.back().session_time;
    const double duration = end - open_.start_time;
    if (duration > 0.0) {
        lap.lap_time_ms = clamp_ms(std::trunc(duration * 1000.0));
    } else if (!last && logger<"ibt::parser">()->should_log(spdlog::level::debug)) {
        // Asked first: a damaged file's times of 1e300 s take long to format.
        core::log::event(logger<"ibt::parser">(), core::log::Level::debug,
                         fmt::format("Lap {} has non-positive duration: {:.3f}s (start={:.3f}, end={:.3f})",
                                     open_.lap_number, duration, open_.start_time, end));
    }
    // After refuelling the level may end above the start; fuel_used then keeps its default instead
    // of going negative.
    if (open_.start_fuel > 0.0F && end_fuel < open_.start_fuel) lap.fuel_used = open_.start_fuel - end_fuel;
    lap.coverage = files::lap_distance_coverage(open_.samples);
    // Coverage and completeness must be taken before the samples are moved out below. The time
    // limits are not alike: with a minimum of 50000 ms a lap of exactly 50000 is not valid and
    // 50001 may be, while the maximum itself is still allowed.
    const bool complete = is_complete_lap(open_.samples);
    // The lap the recording ends in never saw its line: its last sample may lie
    // short of it however much of the track it covers, so its time is too short
    // and it must not count.
    lap.valid = !last && lap.lap_time_ms > min_lap_ms_ && lap.lap_time_ms <= kMaxValidLapMs &&
                !open_.started_on_pit_road && !open_.ended_on_pit_road && complete;
    if (last) {
        core::log::event(logger<"ibt::parser">(), core::log::Level::debug,
                         complete ? fmt::format("Last lap {} is not counted: the recording ends before its line",
                                                open_.lap_number)
                                  : fmt::format("Last lap {} is incomplete (session ended mid-lap)", open_.lap_number));
    }
    // A verdict needs both the incident count and the surface; without them clean keeps its
    // default, so a missing channel is not taken for a clean lap.
    if (open_.first_incidents && open_.latest_incidents && open_.surface_seen) {
        lap.clean = *open_.first_incidents == *open_.latest_incidents && open_.off_track_records == 0;
    }
    // Must be read before the move; reset_lap() reserves this much room for the next lap.
    expected_samples_ = open_.samples.size();
    // A lap much shorter than the room made for it gives the rest back.
    if (open_.samples.capacity() > 2 * open_.samples.size()) open_.samples.shrink_to_fit();
    lap.samples = std::move(open_.samples);
    // A moved-from vector has no specified content, and observe() and finish() test this list for
    // emptiness.
    open_.samples.clear();
    lap.chronology = open_.chronology;
    lap.lap_number = open_.lap_number;
    lap.session_number = session_number;
    lap.started_on_pit_road = open_.started_on_pit_road;
    lap.ended_on_pit_road = open_.ended_on_pit_road;
    return lap;
}

// A lap's time is looked for in the lap after it, so the last lap never gets one. Writing the
// bound as k + 1 also keeps an empty list from wrapping the unsigned size.
void LapSplitter::adopt_native_times(std::vector<files::RecordedLap>& laps) const {
    for (std::size_t k = 0; k + 1 < laps.size(); ++k) {
        files::RecordedLap& lap = laps[k];
        const files::RecordedLap& next = laps[k + 1];
        if (lap.samples.empty() || next.samples.empty()) continue;
        // The simulator publishes a lap's time in LapLastLapTime shortly after
        // the line; the first change of that channel in the next lap is it.
        const float reference = lap.samples.back().lap_last_lap_time;
        const double window_start = next.samples.front().session_time;
        std::optional<float> published;
        for (const telemetry::LapSample& s : next.samples) {
            // Written as a negation so that a NaN time ends the search too. If the next lap's
            // samples start at 200.0 s, changes up to and including 203.0 s are considered.
            if (!(s.session_time - window_start <= kPublicationWindowS)) break;
            if (std::fabs(s.lap_last_lap_time - reference) > kF32Epsilon) {
                published = s.lap_last_lap_time;
                break;
            }
        }
        if (!published) continue;
        if (std::fabs(*published + 1.0F) <= kF32Epsilon) {
            core::log::event(logger<"ibt::parser">(), core::log::Level::debug,
                             fmt::format("Lap {}: iRacing scored it as untimed (LapLastLapTime = -1)", lap.lap_number));
            continue;
        }
        // Zero, other negative values and NaN are no lap times and leave the lap without a native
        // time.
        if (!(*published > 0.0F)) continue;
        const double published_ms = std::round(static_cast<double>(*published) * 1000.0);
        const double running_ms = std::round(static_cast<double>(lap.samples.back().lap_current_lap_time) * 1000.0);
        if (!(running_ms > 0.0)) {
            core::log::event(logger<"ibt::parser">(), core::log::Level::debug,
                             fmt::format("Lap {}: no running timer to corroborate {}ms against", lap.lap_number,
                                         published_ms));
            continue;
        }
        // The published time must agree with the lap's own timer at its last sample. At 60 Hz,
        // 90250 ms against a timer of 90235 is adopted, as 15 is within 33.3; against 90100 it is
        // refused.
        if (std::fabs(published_ms - running_ms) > timer_tolerance_ms_) {
            core::log::event(logger<"ibt::parser">(), core::log::Level::warn,
                             fmt::format("Lap {}: published {}ms disagrees with the sim's own running timer ({}ms) "
                                         "by more than {}ms \u2014 not adopting",
                                         lap.lap_number, published_ms, running_ms, timer_tolerance_ms_));
            continue;
        }
        lap.native_time_ms = clamp_ms(published_ms);
    }
}

// Callable only on an rvalue, because the laps are moved out and the splitter is spent. The last
// lap has no following record to take its end fuel from, so the latest reading is used.
std::vector<files::RecordedLap> LapSplitter::finish(std::string_view source_digest) && {
    if (open_.lap_number != 0 && !open_.samples.empty()) {
        laps_.push_back(close_lap(open_.session_number.value_or(0), open_.latest_fuel, true));
    }
    for (files::RecordedLap& lap : laps_) {
        // Once any record could not be placed, no lap's range can be trusted.
        if (!chronology_supported_) lap.chronology.reset();
        // Pit context is derived from the lap's chronology, so the reset above has to come first.
        lap.pit_context = pits_.classify_lap_pit_context(lap.chronology);
    }
    // Runs after the last lap has been added, since that lap may hold the published time of the
    // one before it.
    adopt_native_times(laps_);
    for (files::RecordedLap& lap : laps_) {
        if (lap.chronology) lap.chronology->source_content_sha256 = std::string(source_digest);
    }
    return std::move(laps_);
}

}  // namespace zv::ibt
