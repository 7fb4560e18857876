/*
 * Works out the time gaps between the player's car and the nearest cars ahead and behind on track,
 * and whether those gaps are opening or closing. Each frame, update_track_gap_view checks that the
 * tracker and the published state agree, picks the two neighbours, reads their gaps, ages the
 * samples and then updates a slot per side that bounds which crossings the trend may use. That
 * order matters, because ageing can cancel a gap and the slot checks compare against what the view
 * stored last time. The view carries state between frames and is updated under its own lock. The
 * remaining public functions are separate helpers for intervals, alerts and gap records that do
 * not touch the view.
 */
#include "readout/frame/runtime_track_gaps.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <chrono>
#include <limits>

namespace zv::readout {

namespace {

constexpr double kMaxGap = 120.0;
// In seconds of session time, with the limit itself excluded. It bounds both the age of a sample
// behind a gap and the step between two frames that may share a slot.
constexpr double kFreshSample = 0.2;
constexpr double kTrendBand = 0.15;
// Sits a hair under a quarter of a second, so stamps nominally 0.25 s apart still pass when
// floating-point subtraction leaves them slightly short.
constexpr double kTrendSpan = 0.249999999;

double round_ms(double s) { return std::round(s * 1000.0) / 1000.0; }

// The range test must come first: shifting a 64-bit mask by 64 or more is undefined. Cars with an
// index of 64 or above are therefore not eligible.
bool eligible(std::uint64_t mask, std::uint32_t car) { return car < 64 && ((mask >> car) & 1u) != 0; }

// Relies on the order of the distance kinds: kinds up to kDistanceFromFraction are accepted. A
// distance exactly equal to the lap length passes, so callers wrap it before comparing positions.
bool distance_ok(const ScoringRow& row, double l, const std::shared_ptr<const std::vector<live::ChannelCheck>>& f) {
    return row.distance_kind <= kDistanceFromFraction && std::isfinite(row.lap_distance_m) &&
           row.lap_distance_m >= 0.0 && row.lap_distance_m <= l && passes_derived_distance_check(f, row, l);
}

// The pointer leads into the tracker's own map, so it is good only while that map keeps the entry.
// Null means the car has no record.
const CarTimingRecord* record_of(const CarTimingTracker& tracker, std::uint32_t car) {
    const auto it = tracker.records.find(car);
    return it == tracker.records.end() ? nullptr : &it->second;
}

// A crossing made under an earlier identity epoch belongs to a previous run of the record and must
// not be paired with present ones.
bool crossing_current(const BinCrossing& c, const CarTimingRecord& r) { return c.usable && c.identity_epoch == r.identity_epoch; }

bool recent(const CarTimingTracker& tracker, double t) {
    return tracker.clock_valid && tracker.last_session_time - t <= kCrossingMaxAge;
}

// The car behind has been seen at the point the player was first timed from,
// since then: otherwise its crossings may predate the player's run.
bool behind_since_anchor(const CarTimingTracker& tracker, const CarTimingRecord& player,
                         const CarTimingRecord& neighbour, double now) {
    // Without an anchor there is nothing to compare against, and a bin count of zero would make
    // the modulo below divide by zero.
    if (!player.timed_since || tracker.bin_count == 0) return false;
    // Takes the first bin boundary after the anchor. With 10 m bins and an anchor at 57 m, floor
    // gives 5 and the bin is 6; past the last bin the modulo returns to 0.
    const auto bin = (static_cast<std::uint64_t>(std::floor(player.timed_since->distance / tracker.bin_length)) + 1) %
                     tracker.bin_count;
    const BinCrossing* c = crossing_at_or_before(neighbour.bins, bin, now);
    return c && crossing_current(*c, neighbour) && c->time > player.timed_since->time;
}

// Builds one side's reading in stages. An early return leaves it unavailable; a later one leaves
// it available with both valid flags off, which still lets hold_samples track its age. The
// estimate and the crossing gap are judged independently, so either, both or neither may be valid.
NeighbourGapReading read_one(const CarTimingTracker& tracker, const std::optional<TimingRoster>& roster, double now,
                             std::uint64_t mask, std::uint32_t player_car, std::optional<std::uint32_t> neighbour_car,
                             bool behind) {
    NeighbourGapReading reading;
    if (!neighbour_car) return reading;
    const CarTimingRecord* player = record_of(tracker, player_car);
    const CarTimingRecord* neighbour = record_of(tracker, *neighbour_car);
    if (!player || !neighbour || !neighbour->traffic_slot_key || !player->last_sample || !neighbour->last_sample) {
        return reading;
    }
    reading.available = true;
    reading.neighbour_car = *neighbour_car;
    reading.player_epoch = player->identity_epoch;
    reading.neighbour_epoch = neighbour->identity_epoch;
    // The older of the two samples dates the reading, since a gap is only as current as its staler
    // end.
    reading.sample_time = std::min(player->last_sample->time, neighbour->last_sample->time);
    reading.player_distance_m = player->last_sample->distance;
    reading.neighbour_distance_m = neighbour->last_sample->distance;

    // The gap is the time the car at the rear needs to reach the front one, so the roles swap with
    // the side: the player chases the car ahead and is chased by the car behind.
    const CarTimingRecord& chasing = behind ? *neighbour : *player;
    const CarTimingRecord& leading = behind ? *player : *neighbour;
    const auto chase_speed = window_speed(chasing, now);
    // Conditions shared by both methods: each car still holds the roster slot its record was made
    // for, both have a window speed, and the sample is from 0 up to but not including 0.2 s old. A
    // sample later than now fails too.
    const bool common = player->traffic_slot_key == traffic_slot_key(roster, player_car) &&
                        neighbour->traffic_slot_key == traffic_slot_key(roster, *neighbour_car) && chase_speed &&
                        window_speed(leading, now) && now - reading.sample_time >= 0.0 &&
                        now - reading.sample_time < kFreshSample &&
                        (!behind || behind_since_anchor(tracker, *player, *neighbour, now));
    if (!common) return reading;

    // The estimate is used only when a speed sampler is halted. The speed must be above zero
    // because it is the divisor: 50 m at 40 m/s gives 1.25 s.
    if (eligible(mask, player_car) && eligible(mask, *neighbour_car) &&
        (player->speed_sampler.halted || neighbour->speed_sampler.halted) && *chase_speed > 0.0) {
        const double distance =
            wrap_lap(leading.last_sample->distance - chasing.last_sample->distance, tracker.track_length);
        const double estimate = round_ms(distance / *chase_speed);
        // Tested after rounding, so an estimate under half a millisecond becomes 0 and is
        // rejected.
        reading.estimate_valid = estimate > 0.0 && estimate <= kMaxGap;
        reading.estimate_s = estimate;
    }

    // Measures the gap from real passages: the time between both cars crossing the chasing car's
    // latest bin. Slow or stopped cars are left out, as is a chasing car with no crossing yet.
    if (player->last_sample->comparable && neighbour->last_sample->comparable && !player->slow && !player->stopped &&
        !neighbour->slow && !neighbour->stopped && chasing.last_crossing) {
        const LastCrossing& last = *chasing.last_crossing;
        if (crossing_current(last.crossing, chasing) && recent(tracker, last.crossing.time)) {
            const BinCrossing* lead = crossing_at_or_before(leading.bins, last.bin, last.crossing.time);
            // A leading car that passed this point after the chasing car has
            // just overtaken it: its crossing before that is a lap old, and
            // the gap from it would read a lap instead of a fraction of a second.
            const BinCrossing* newest =
                crossing_at_or_before(leading.bins, last.bin, std::numeric_limits<double>::infinity());
            if (lead && lead == newest && crossing_current(*lead, leading)) {
                // If the leader passed the bin at 100.200 and the chaser at 101.450, the gap is
                // 1.25 s. Zero is accepted here, unlike in the estimate.
                const double gap = round_ms(last.crossing.time - lead->time);
                reading.crossing_valid = gap >= 0.0 && gap <= kMaxGap;
                reading.crossing_gap_s = gap;
            }
        }
    }
    return reading;
}

}  // namespace

// An empty result means the order on track cannot be settled; a pair with an empty side means no
// candidate was found there. Callers must keep the two apart.
std::optional<NeighbourPair> nearest_track_neighbours(
    const std::vector<ScoringRow>& rows, std::uint32_t player_car, std::uint64_t eligible_mask, double track_length,
    const std::shared_ptr<const std::vector<live::ChannelCheck>>& fraction_frame) {
    const double l = track_length;
    // The row limit matches the 64 bits of the eligibility mask.
    if (rows.empty() || rows.size() > 64 || !std::isfinite(l) || l <= 0.0) return std::nullopt;
    if (!distinct_indices(rows, [](const ScoringRow& row) { return row.car_index; })) return std::nullopt;
    const ScoringRow* player = row_of_car(rows, player_car);
    if (!player || !player->is_player) return std::nullopt;
    // The player is the origin of each distance below, so a doubtful placement, or a pit road
    // state that was not measured, ends the search.
    const bool player_placed = !player->pit_area &&
                               (player->surface == live::kSurfaceOnTrack || player->surface == live::kSurfaceOffTrack) &&
                               !player->not_in_world && player->position_valid &&
                               player->pit_road == PitRoadStatus::measured && !player->on_pit_road &&
                               distance_ok(*player, l, fraction_frame);
    if (!player_placed) return std::nullopt;
    const double pd = wrap_lap(player->lap_distance_m, l);

    struct Best {
        std::optional<std::uint32_t> car;
        double distance = 0.0;
        bool tie = false;
    };
    Best ahead;
    Best behind;
    // Keeps the smallest distance and notes an exact tie for it. A strictly nearer car clears the
    // tie: 30, 30, 20 ends with 20 and no tie, while 20, 30, 20 ends tied.
    const auto consider = [](Best& best, std::uint32_t car, double distance) {
        if (!best.car || distance < best.distance) {
            best = Best{car, distance, false};
        } else if (distance == best.distance) {
            best.tie = true;
        }
    };
    for (const ScoringRow& row : rows) {
        if (row.car_index == player_car || !eligible(eligible_mask, row.car_index)) continue;
        if (row.pit_road == PitRoadStatus::measured && row.on_pit_road) continue;
        if (!row.not_in_world && !row.position_valid) continue;
        // A car out of the world (in the garage) is nowhere on the lap.
        if (row.not_in_world) continue;
        // One eligible car in the world with an unusable distance voids the whole result, because
        // it might be nearer than the cars that can be placed.
        if (!distance_ok(row, l, fraction_frame)) return std::nullopt;
        const double h = wrap_lap(row.lap_distance_m - pd, l);
        // A car exactly level with the player is neither ahead nor behind, so no order can be
        // given.
        if (h == 0.0) return std::nullopt;
        // Each car is offered to both sides, measured forwards and backwards round the lap. On a
        // 5000 m lap, a lone car 1000 m ahead is also 4000 m behind, so both sides can name the
        // same car.
        consider(ahead, row.car_index, h);
        consider(behind, row.car_index, l - h);
    }
    if (ahead.tie || behind.tie) return std::nullopt;
    return NeighbourPair{ahead.car, behind.car};
}

// The order is fixed: index 0 is ahead and 1 is behind. update_track_gap_view depends on it when
// it assigns the chasing and leading roles.
std::array<NeighbourGapReading, 2> read_neighbour_gaps(const CarTimingTracker& tracker,
                                                       const std::optional<TimingRoster>& roster, double now,
                                                       std::uint64_t eligible_mask, std::uint32_t player_car,
                                                       const NeighbourPair& pair) {
    return {read_one(tracker, roster, now, eligible_mask, player_car, pair.ahead, false),
            read_one(tracker, roster, now, eligible_mask, player_car, pair.behind, true)};
}

// The result is car_a's time minus car_b's time at one shared bin. Direction 0 starts from car_a's
// latest crossing and gives zero or more; direction 1 starts from car_b's and gives zero or less.
// Other directions yield nothing, and the value is not rounded.
std::optional<double> interval_between(const CarTimingTracker& tracker, std::uint32_t car_a, std::uint32_t car_b,
                                       std::uint8_t direction) {
    const CarTimingRecord* a = record_of(tracker, car_a);
    const CarTimingRecord* b = record_of(tracker, car_b);
    if (!a || !b || direction > 1) return std::nullopt;
    double interval = 0.0;
    double t = 0.0;
    if (direction == 0) {
        if (b->slow || b->stopped || !a->last_crossing) return std::nullopt;
        t = a->last_crossing->crossing.time;
        const BinCrossing* other = crossing_at_or_before(b->bins, a->last_crossing->bin, t);
        if (!other) return std::nullopt;
        interval = t - other->time;
    } else {
        if (!b->last_crossing) return std::nullopt;
        t = b->last_crossing->crossing.time;
        const BinCrossing* other = crossing_at_or_before(a->bins, b->last_crossing->bin, t);
        if (!other) return std::nullopt;
        interval = other->time - t;
    }
    if (!recent(tracker, t) || !std::isfinite(interval) || std::abs(interval) > kMaxGap) return std::nullopt;
    return interval;
}

// Expects times oldest first and spanning at least kTrendSpan. A zero among the values fails both
// sign tests: 0.2, 0.5, 0.3 gives 0.3, but 0.2, 0, 0.3 gives nothing.
std::optional<double> median_of_three_same_sign(std::span<const double, 3> values, std::span<const double, 3> times) {
    for (std::size_t i = 0; i < 3; ++i) {
        if (!std::isfinite(values[i]) || !std::isfinite(times[i])) return std::nullopt;
    }
    const bool positive = std::ranges::all_of(values, [](double v) { return v > 0.0; });
    const bool negative = std::ranges::all_of(values, [](double v) { return v < 0.0; });
    if (!positive && !negative) return std::nullopt;
    if (!std::ranges::is_sorted(times) || times[2] - times[0] < kTrendSpan) return std::nullopt;
    std::array<double, 3> sorted{values[0], values[1], values[2]};
    std::ranges::sort(sorted);
    return sorted[1];
}

// Compares the gap at a bin on this lap with the gap at the same bin one lap earlier, for the
// three newest bins that qualify. Crossings before the since time are ignored, so a newly opened
// slot stays unknown until the chasing car has passed the same bins on two successive laps.
GapTrend lap_on_lap_trend(const CarTimingTracker& tracker, std::uint32_t chasing, std::uint32_t leading, double since,
                          double now) {
    const CarTimingRecord* chase = record_of(tracker, chasing);
    const CarTimingRecord* lead = record_of(tracker, leading);
    if (!chase || !lead || !chase->last_crossing) return GapTrend::unknown;
    const std::int32_t lap = chase->last_crossing->crossing.lap;
    const auto counts = [&](const BinCrossing* c, const CarTimingRecord& owner) {
        return c && crossing_current(*c, owner) && c->time >= since;
    };
    // Change, stamp: newest first; three at most, with no allocation.
    std::array<std::pair<double, double>, 3> changes{};
    std::size_t found = 0;
    // Walks from the latest bin down to 0 without going back over the lap start. Decrementing
    // inside the test lets an unsigned counter visit bin 0 and then stop.
    for (std::uint64_t bin = chase->last_crossing->bin + 1; bin-- > 0 && found < 3;) {
        // Each crossing is looked for only while the ones before it count.
        const BinCrossing* now_lap = crossing_of_lap(chase->bins, bin, lap);
        if (!counts(now_lap, *chase)) continue;
        const BinCrossing* last_lap = crossing_of_lap(chase->bins, bin, lap - 1);
        if (!counts(last_lap, *chase)) continue;
        const BinCrossing* lead_now = crossing_at_or_before(lead->bins, bin, now_lap->time);
        if (!counts(lead_now, *lead)) continue;
        const BinCrossing* lead_before = crossing_at_or_before(lead->bins, bin, last_lap->time);
        if (!counts(lead_before, *lead)) continue;
        if (!(now_lap->time > last_lap->time) || now_lap->time > now || now - now_lap->time > kCrossingMaxAge) continue;
        // Both lookups can land on the same leader crossing. The difference would then hold the
        // chaser's lap time rather than a change in gap.
        if (!(lead_now->time > lead_before->time)) continue;
        // With the chaser at 190.0 and 100.0 and the leader at 188.5 and 98.0, the gap went from
        // 2.0 to 1.5, a change of -0.5. Negative means closing.
        changes[found++] = {(now_lap->time - lead_now->time) - (last_lap->time - lead_before->time), now_lap->time};
    }
    if (found < 3) return GapTrend::unknown;
    // Turned round to oldest first, because median_of_three_same_sign rejects times that fall.
    const std::array<double, 3> values{changes[2].first, changes[1].first, changes[0].first};
    const std::array<double, 3> times{changes[2].second, changes[1].second, changes[0].second};
    if (times[2] - times[0] < kTrendSpan) return GapTrend::unknown;
    // Tested before the median, since small changes of mixed sign are steady but would give no
    // median.
    if (std::ranges::all_of(values, [](double v) { return std::abs(v) <= kTrendBand; })) return GapTrend::steady;
    const std::optional<double> median = median_of_three_same_sign(values, times);
    if (!median) return GapTrend::unknown;
    // The median can still lie inside the band: -0.05, -0.1 and -0.4 give -0.1, which is steady
    // despite the one large change.
    return *median < -kTrendBand ? GapTrend::closing : *median > kTrendBand ? GapTrend::opening : GapTrend::steady;
}

// Returns 0 if the clock has not advanced, which keeps a negative duration from becoming a huge
// unsigned number. Part milliseconds are dropped.
std::uint64_t elapsed_ms(core::MonotonicTime since, core::MonotonicTime now) {
    if (now <= since) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
}

// Stops at the maximum instead of wrapping, so a very old age cannot turn into a small one that
// looks fresh.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Rounds up so that an age is not understated: 0.1501 s becomes 151 ms. Negative ages count as 0,
// and values too large for the integer type become its maximum, as converting them would be
// undefined.
std::uint64_t sample_age_ms(double seconds) {
    const double ms = std::ceil(std::max(0.0, seconds) * 1000.0);
    return !(ms < 1.8e19) ? UINT64_MAX : static_cast<std::uint64_t>(ms);
}

namespace {

// Clears only the flags. The reading stays available and keeps its numbers, so readers must test
// the flags before using a gap.
void invalidate(NeighbourGapReading& reading) {
    reading.crossing_valid = false;
    reading.estimate_valid = false;
}

// The tracker, the published state and the caller's context must describe the same frame. The
// tracker's identity is tested for presence before the comparison, so equality also proves the
// published identity is filled before it is dereferenced.
bool gate_open(const std::optional<TrackGapContext>& context, const CarTimingTracker& tracker,
               const PublishedGapState& published) {
    return context && tracker.frame_identity && published.frame_identity == tracker.frame_identity &&
           *published.frame_identity == context->session && tracker.clock_valid &&
           published.session_time == tracker.last_session_time && published.stamps == context->stamps &&
           published.simulator == context->session.tag && published.scope_revision == context->scope_revision;
}

// Holds each reading's sample against the time it was first seen: a sample
// older than the one already held, or the same one held past 199 ms, is no
// longer a current gap.
void hold_samples(TrackGapView& view, GapFreshness& fresh, const TrackGapContext& context,
                  std::array<NeighbourGapReading, 2>& readings, core::MonotonicTime now_instant, double now) {
    for (NeighbourGapReading& reading : readings) {
        if (!reading.available) continue;
        const std::uint64_t hold = saturating_add(fresh.offset_ms, sample_age_ms(now - reading.sample_time));
        // One deadline serves both sides and only rises, so an old sample on one side can also
        // close the other side's slot.
        fresh.deadline_ms = std::max(fresh.deadline_ms, hold);
        const auto mark = std::ranges::find_if(view.history, [&](const GapSampleMark& m) {
            return m.context == context && m.car == reading.neighbour_car;
        });
        if (mark == view.history.end()) {
            // Marks from other contexts are dropped before the size test, so they cannot use up
            // the room. If the history is still full, the gap is cancelled, as its age could not
            // be followed.
            std::erase_if(view.history, [&](const GapSampleMark& m) { return !(m.context == context); });
            if (view.history.size() >= kGapSampleMarks) {
                invalidate(reading);
                continue;
            }
            view.history.push_back(GapSampleMark{context, reading.neighbour_car, reading.player_epoch,
                                                 reading.neighbour_epoch, reading.sample_time, now_instant, hold});
            continue;
        }
        if (reading.sample_time < mark->sample_time) {
            invalidate(reading);
        } else if (reading.sample_time != mark->sample_time || reading.player_epoch != mark->player_epoch ||
                   reading.neighbour_epoch != mark->neighbour_epoch) {
            *mark = GapSampleMark{context, reading.neighbour_car, reading.player_epoch, reading.neighbour_epoch,
                                  reading.sample_time, now_instant, hold};
        } else {
            // Adds real time since the mark to the age it had then, so a repeated sample ages even
            // if session time stands still. Marked at 60 ms, it is valid 120 ms later at 180 but
            // not 150 ms later at 210.
            const std::uint64_t held = saturating_add(elapsed_ms(mark->recorded, now_instant), mark->hold_ms);
            if (held > 199) invalidate(reading);
            fresh.deadline_ms = std::max(fresh.deadline_ms, held);
        }
    }
}

// Whether the side's slot survives this frame, judged against the frame the
// view last stored; a slot that does not is reopened, so the trend counts
// only crossings made since.
bool slot_continues(const TrackGapView& view, const GapFreshness& fresh, std::size_t side,
                    const NeighbourGapReading& reading, core::MonotonicTime now_instant, double now,
                    double track_length) {
    if (!view.slots[side] || !view.freshness) return false;
    if (view.readings) {
        const NeighbourGapReading& before = (*view.readings)[side];
        if (before.available && before.neighbour_car == reading.neighbour_car) {
            const double was = wrap_lap(before.neighbour_distance_m - before.player_distance_m, track_length);
            const double is = wrap_lap(reading.neighbour_distance_m - reading.player_distance_m, track_length);
            // A jump of over half a lap means the neighbour went past the player, not that it
            // moved that far. On a 5000 m lap, going from 10 m to 4990 m ahead is a change of
            // 4980.
            if (std::abs(is - was) > track_length / 2.0) return false;
        }
    }
    const std::uint64_t since = saturating_add(elapsed_ms(view.freshness->stored, now_instant), fresh.offset_ms);
    // Both clocks must agree that the frames are close: real time within the lease limit, and
    // session time not running backwards and advancing by less than 0.2 s.
    return since < fresh.limit_ms && now >= view.time && now < view.time + kFreshSample;
}

}  // namespace

void update_track_gap_view(TrackGapView& view, const std::optional<TrackGapContext>& context, GapHoldLease lease,
                           const CarTimingTracker& tracker, const PublishedGapState* published,
                           core::MonotonicTime now_instant) {
    const std::scoped_lock guard(view.lock);
    // With nothing published the view is emptied, but its sample history stays, so a sample that
    // reappears is still aged from when it was first seen.
    if (!published) {
        view.context.reset();
        view.readings.reset();
        view.freshness.reset();
        view.slots = {};
        return;
    }
    const double now = published->session_time;
    std::optional<std::array<NeighbourGapReading, 2>> readings;
    if (gate_open(context, tracker, *published)) {
        // Without a session identity the mask is 0, so no car qualifies and both sides stay
        // unavailable.
        const std::uint64_t eligible = tracker.session_identity ? tracker.session_identity->eligible_cars : 0;
        const auto pair = nearest_track_neighbours(published->rows, context->player_car, eligible,
                                                   tracker.track_length, published->fraction_frame);
        if (pair) readings = read_neighbour_gaps(tracker, published->roster, now, eligible, context->player_car, *pair);
    }

    GapFreshness fresh{now_instant, lease.offset_ms, lease.limit_ms, lease.offset_ms};
    // Must run before the slots are handled: it can cancel a crossing gap and raise the deadline,
    // and both decide below whether a slot may stay open.
    if (readings) hold_samples(view, fresh, *context, *readings, now_instant, now);

    for (std::size_t side = 0; side < 2; ++side) {
        std::optional<NeighbourGapSlot>& slot = view.slots[side];
        if (!readings || !(*readings)[side].available) {
            slot.reset();
            continue;
        }
        NeighbourGapReading& reading = (*readings)[side];
        reading.trend = GapTrend::unknown;
        // A trend needs a measured crossing gap. While an estimate is valid or the deadline has
        // reached the limit, the slot closes, and the trend must later start afresh.
        if (!reading.crossing_valid || reading.estimate_valid || fresh.deadline_ms >= fresh.limit_ms) {
            slot.reset();
            continue;
        }
        if (!slot_continues(view, fresh, side, reading, now_instant, now, tracker.track_length)) slot.reset();
        // A different context, car or epoch on either end opens a new slot at the present time,
        // which shuts out crossings made by the earlier pairing.
        if (!slot || !(slot->context == *context) || slot->car != reading.neighbour_car ||
            slot->player_epoch != reading.player_epoch || slot->neighbour_epoch != reading.neighbour_epoch) {
            slot = NeighbourGapSlot{*context, reading.neighbour_car, reading.player_epoch, reading.neighbour_epoch, now};
        }
        const bool behind = side == 1;
        const std::uint32_t chasing = behind ? reading.neighbour_car : context->player_car;
        const std::uint32_t leading = behind ? context->player_car : reading.neighbour_car;
        reading.trend = lap_on_lap_trend(tracker, chasing, leading, slot->opened_at, now);
    }

    // Stored last because slot_continues reads the previous readings, time and freshness above.
    // Time and freshness are saved even when there are no readings.
    view.context = readings ? context : std::nullopt;
    view.readings = readings;
    view.time = now;
    view.freshness = fresh;
}

// The gap must be above zero, no more than 8 and strictly below the limit. A context made for
// another key does not apply.
bool gap_within_alert_range(const std::optional<GapAlertContext>& context, std::uint64_t key, double x) {
    return context && context->key == key && std::isfinite(context->limit_s) && context->limit_s > 0.0 &&
           std::isfinite(x) && x > 0.0 && x <= 8.0 && x < context->limit_s;
}

// Compares the gap with one from a few seconds earlier in the same car's history. Without a finite
// clock the gap is still returned, but with an unknown trend and nothing stored.
GapRecord gap_trend(std::optional<double> gap, GapHistories& histories, std::uint32_t car,
                    std::optional<double> session_clock) {
    if (!gap) return GapRecord{};
    GapRecord record{1, round_ms(*gap), GapTrend::unknown};
    if (!session_clock || !std::isfinite(*session_clock)) return record;
    const double t = *session_clock;
    std::deque<GapSample>& history = histories[car];
    // A change of sign means the cars swapped places, so older samples describe the opposite order
    // and are dropped.
    if (!history.empty() && ((history.back().gap > 0.0 && *gap < 0.0) || (history.back().gap < 0.0 && *gap > 0.0))) {
        history.clear();
    }
    // Only a later time adds a sample. This keeps the times strictly rising, which the halving
    // search below needs, and ignores repeated frames.
    if (history.empty() || t > history.back().time) history.push_back(GapSample{t, *gap});
    while (!history.empty() && t - history.front().time > 8.0) history.pop_front();

    // The newest sample at least four seconds old. The samples' times rise,
    // so their ages fall along the history: found by halving, not by a walk
    // back over the seconds of samples the history holds.
    const GapSample* reference = nullptr;
    const auto younger = std::ranges::partition_point(history, [t](const GapSample& s) { return t - s.time >= 4.0; });
    if (younger != history.begin()) reference = &*std::prev(younger);
    // Early in a history the oldest sample will do once it is 2.5 s old. With samples from 0 s, t
    // = 3 uses the one at 0, while t = 5 uses the newest one at or before 1.
    if (!reference && !history.empty() && t - history.front().time >= 2.5) reference = &history.front();
    if (!reference) return record;
    // Absolute values let one rule serve both signs: from -2.0 to -1.5 is a change of -0.5, so the
    // gap is closing.
    const double d = std::abs(*gap) - std::abs(reference->gap);
    record.trend = d < -0.1 ? GapTrend::closing : d > 0.1 ? GapTrend::opening : GapTrend::steady;
    return record;
}

// Replaces a kind 4 record with a kind 3 one computed from the two cars' estimated times. If a
// condition fails, the given record is returned unchanged.
GapRecord estimated_gap(const GapRecord& record, RowSide side, std::uint32_t player_car, std::uint32_t car,
                        std::uint32_t reference_ms, const std::optional<TimingRoster>& roster,
                        std::span<const std::optional<float>> estimated_times, bool car_slow) {
    if (record.kind != 4 || car_slow || !roster) return record;
    if (side != RowSide::ahead_around_lap && side != RowSide::behind_around_lap) return record;
    const auto entry = std::ranges::find(*roster, car, &TimingRosterEntry::car_idx);
    // The car's class lap time must equal the reference, because the subtraction below only makes
    // sense when both times are on the same lap scale.
    if (entry == roster->end() || entry->class_est_lap_ms != reference_ms) return record;
    const double l = reference_ms / 1000.0;
    if (!(l > 0.0) || !std::isfinite(l)) return record;
    const auto time_of = [&](std::uint32_t index) -> std::optional<double> {
        if (index >= 128 || index >= estimated_times.size() || !estimated_times[index]) return std::nullopt;
        const double v = *estimated_times[index];
        if (!std::isfinite(v) || v < 0.0 || v > l) return std::nullopt;
        return v;
    };
    const auto tp = time_of(player_car);
    const auto tc = time_of(car);
    if (!tp || !tc) return record;
    // Ahead is positive and behind negative, each wrapped over the lap time. On a 90 s lap, with
    // the player at 85 and the car ahead at 5, -80 wraps to 10 s.
    const double a = side == RowSide::ahead_around_lap ? wrap_lap(*tc - *tp, l) : -wrap_lap(*tp - *tc, l);
    if (!std::isfinite(a) || std::abs(a) > kMaxGap) return record;
    return GapRecord{3, round_ms(a), GapTrend::unknown};
}

}  // namespace zv::readout
