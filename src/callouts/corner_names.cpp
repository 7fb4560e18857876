/*
 * Turns successive live frames into the name of the corner the car is about to reach. Each usable
 * frame becomes a context that is compared with the previous one; if the two can belong to one
 * continuous drive, the stretch of track that the lead time sweeps between them is searched for
 * corners. The chosen corner is returned on later frames until its deadline or until the car is
 * well past it. The state remembers which corners were announced on which lap, so frames have to
 * be passed in order with the same state.
 */
#include "callouts/corner_names.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "core/session_text.hpp"
#include "live/adapters.hpp"
#include "live/counters.hpp"

namespace zv::callouts {

namespace {

// An announcement is said within this long, or not at all.
constexpr std::uint64_t kAnnouncementUs = 3'000'000;
// A corner the car has passed by more than this is no longer announced.
constexpr double kPastCornerM = 20.0;
// Frames further apart than this are not one drive (a pause, a dropped source).
constexpr double kMaxFrameGapS = 0.5;
// The distance the car may cover between two frames: its speed with this
// margin, plus a fixed slack.
constexpr double kSpeedMargin = 1.5;
constexpr double kDistanceSlackM = 5.0;

std::optional<std::uint32_t> iracing_track_id(const live::SessionIdentityDto& identity) {
    if (!identity.track.key) return std::nullopt;
    const std::string_view key = *identity.track.key;
    if (!key.starts_with(live::kIracingTrackPrefix)) return std::nullopt;
    const std::string_view digits = key.substr(live::kIracingTrackPrefix.size());
    if (!core::all_digits(digits)) return std::nullopt;
    return core::parse_u32_plus(digits);
}

// Lap 5 at 0.98 becomes 5.98 and lap 6 at 0.01 becomes 6.01, so crossing the line needs no special
// case in the subtraction.
double laps_and_fraction(std::int32_t lap, double fraction) { return static_cast<double>(lap) + fraction; }

}  // namespace

const CornerList* CornerMapStore::lookup(const CornerTrackKey& key) const {
    const auto found = tracks.find(key);
    return found == tracks.end() ? nullptr : &found->second;
}

std::optional<CornerContext> build_corner_context(const readout::CommittedFrame& committed) {
    if (!committed.frame) return std::nullopt;
    const live::LiveFrame& frame = *committed.frame;
    if (frame.simulator() != core::SimulatorKind::iracing || frame.replay_playing || !frame.identity) {
        return std::nullopt;
    }
    const std::optional<std::uint32_t> track_id = iracing_track_id(*frame.identity);
    if (!track_id || !frame.session_unique_id || !frame.session_num || !frame.session_time ||
        !std::isfinite(*frame.session_time) || !frame.track_length_m || !frame.lap_number.is_usable() ||
        !frame.lap_fraction.is_usable() || !frame.speed.is_usable()) {
        return std::nullopt;
    }
    const double fraction = frame.lap_fraction.f32();
    const double speed = frame.speed.f32();
    // Written as a negated range so that a NaN fraction is refused too.
    if (!(fraction >= 0.0 && fraction < 1.0) || !std::isfinite(speed) || speed < 0.0) return std::nullopt;
    CornerContext c;
    c.track = CornerTrackKey{*track_id, frame.track_config.value_or("")};
    c.session_id = *frame.session_unique_id;
    c.session_num = *frame.session_num;
    c.identity = *frame.identity;
    c.track_length_m = *frame.track_length_m;
    c.lap = frame.lap_number.i32();
    c.lap_fraction = fraction;
    c.speed_mps = speed;
    c.sample = frame.tick;
    c.sample_time_s = *frame.session_time;
    return c;
}

void CornerNameState::reset() { *this = CornerNameState{}; }

std::optional<NamedPlace> step_corner_names(CornerNameState& s, const readout::CommittedFrame& frame,
                                            const CornerMapStore* store, std::uint64_t now_us) {
    std::optional<CornerContext> current = build_corner_context(frame);
    // Without a context the next usable frame has nothing to compare with and only sets the base.
    // The announced corners stay, so a short dropout does not repeat a name.
    if (store == nullptr || !current) {
        s.context.reset();
        s.announcement.reset();
        return std::nullopt;
    }
    auto key = std::pair{current->track, std::pair{current->session_id, current->session_num}};
    // A different track or session clears everything, including the announced corners, whose lap
    // numbers would otherwise clash with the new session's.
    if (!s.key || *s.key != key) {
        s.reset();
        s.key = std::move(key);
    }
    // A new generation of the map may have moved the corners, so the current announcement goes,
    // but corners already announced on this lap stay announced.
    if (!s.store_loaded || store->generation != s.store_generation) {
        s.context.reset();
        s.announcement.reset();
        s.store_loaded = true;
        s.store_generation = store->generation;
    }
    const CornerList* list = store->lookup(current->track);
    if (list == nullptr || !list->enabled || list->corners.empty() || !std::isfinite(current->track_length_m) ||
        current->track_length_m <= 0.0 || !std::isfinite(current->lap_fraction)) {
        s.announcement.reset();
        return std::nullopt;
    }
    // The next lap is kept as well, because a corner just after the line is announced while the
    // car is still on the lap before. The wider type keeps the addition from overflowing.
    std::erase_if(s.announced, [&](const auto& entry) {
        return entry.first != current->lap && std::int64_t{entry.first} != std::int64_t{current->lap} + 1;
    });
    // The base moves on before the checks below, so one implausible frame does not spoil the
    // comparison after it.
    const std::optional<CornerContext> previous = std::exchange(s.context, *current);
    const CornerContext& now = *s.context;
    if (!previous || previous->identity != now.identity || previous->track_length_m != now.track_length_m) {
        s.announcement.reset();
        return std::nullopt;
    }
    // The same sample seen again has no new distance to judge, so only the deadline decides.
    if (previous->sample == now.sample) {
        if (s.announcement && now_us < s.announcement->deadline_us) return s.announcement->place;
        return std::nullopt;
    }

    const double dt = now.sample_time_s - previous->sample_time_s;
    const double length = now.track_length_m;
    const double from = laps_and_fraction(previous->lap, previous->lap_fraction);
    const double to = laps_and_fraction(now.lap, now.lap_fraction);
    const double travelled = length * (to - from);
    const double fastest = std::isnan(previous->speed_mps) ? now.speed_mps : std::max(previous->speed_mps, now.speed_mps);
    // At 50 m/s and 0.1 s between frames this allows 12.5 m; a longer jump is taken as a reset or
    // tow rather than driving.
    const double allowed = dt * fastest * kSpeedMargin + kDistanceSlackM;
    const bool plausible = dt > 0.0 && dt <= kMaxFrameGapS && now.lap >= previous->lap &&
                           static_cast<std::int64_t>(now.lap) - previous->lap <= 1 && travelled >= 0.0 &&
                           travelled <= allowed;
    if (!plausible) {
        s.announcement.reset();
        return std::nullopt;
    }

    if (s.announcement) {
        s.announcement->context = now;
        // Negative while the corner is still ahead, so the distance limit only takes effect after
        // the car has passed it.
        const double beyond_m = (to - s.announcement->position_laps) * length;
        if (now_us < s.announcement->deadline_us && beyond_m <= kPastCornerM) {
            // A standing car sweeps no new track, so the search is skipped and the name stays
            // until its deadline.
            if (travelled == 0.0) return s.announcement->place;
        } else {
            s.announcement.reset();
            if (travelled == 0.0) return std::nullopt;
        }
    } else if (travelled == 0.0) {
        return std::nullopt;
    }

    // The window the lead time puts ahead of the car, from the previous frame
    // to this one.
    const double start = from + list->lead_s * previous->speed_mps / length;
    const double end = to + list->lead_s * now.speed_mps / length;
    const CornerAnchor* chosen = nullptr;
    std::int32_t chosen_lap = 0;
    double chosen_position = 0.0;
    // One lap beyond the current one is searched because the lead can cross the line: from 5.99, a
    // corner at 0.01 lies at 6.01.
    for (std::int64_t lap = previous->lap; lap <= static_cast<std::int64_t>(now.lap) + 1; ++lap) {
        for (const CornerAnchor& corner : list->corners) {
            if (!std::isfinite(corner.fraction)) continue;
            const double position = static_cast<double>(lap) + corner.fraction;
            // The start is excluded and the end included, so a corner on the border of two windows
            // falls into one of them.
            if (!(position > start && position <= end) || (to - position) * length > kPastCornerM) continue;
            // Hard braking can pull the window back over track already searched; this keeps the
            // corner from being named twice on one lap.
            if (s.announced.contains({static_cast<std::int32_t>(lap), corner.id})) continue;
            if (chosen == nullptr || position < chosen_position) {
                chosen = &corner;
                chosen_lap = static_cast<std::int32_t>(lap);
                chosen_position = position;
            }
        }
    }
    if (chosen != nullptr) {
        s.announced.emplace(chosen_lap, chosen->id);
        CornerAnnouncement a;
        a.context = now;
        a.place = NamedPlace{fmt::format("corner_{}_{}_{}_{}", now.session_id, now.session_num, chosen_lap, chosen->id),
                             chosen->label, 1};
        a.lap = chosen_lap;
        a.position_laps = chosen_position;
        a.deadline_us = live::saturating_add(now_us, kAnnouncementUs);
        // Replaces an earlier announcement even if that one is still within its deadline.
        s.announcement = std::move(a);
    }
    if (s.announcement) return s.announcement->place;
    return std::nullopt;
}

}  // namespace zv::callouts
