#pragma once

// Per-car timing kept across overlay frames. The lap is cut into bins of about
// 25 m; each time a car moves forward over a bin boundary the interpolated
// session time of that crossing is logged, so the gap between two cars is the
// difference of their times at the same boundary, which stays right through
// corners, pit stops and speed differences. Every doubtful input makes the
// affected car's crossings incomparable (an epoch change) or empties its log;
// nothing is reported, consumers simply find no crossing or another epoch.

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/hash.hpp"
#include "live/frame.hpp"

namespace zv::readout {

// Whether no two items share an index (a car index, a place): one bit per
// index below 256 and a sorted list only for larger ones, so that a field is
// checked every frame without an allocation.
template <class Range, class IndexOf>
bool distinct_indices(const Range& items, IndexOf index_of) {
    std::bitset<256> seen;
    std::vector<std::uint64_t> large;
    for (const auto& item : items) {
        const auto index = static_cast<std::uint64_t>(std::invoke(index_of, item));
        if (index >= seen.size()) {
            large.push_back(index);
        } else if (seen.test(index)) {
            return false;
        } else {
            seen.set(index);
        }
    }
    std::ranges::sort(large);
    return std::ranges::adjacent_find(large) == large.end();
}

// wrap_lap for an x outside [0, l), out of line.
double wrap_lap_outside(double x, double l);

// (x) taken into [0, l): a distance along a lap of length l. A distance
// within the lap, most of those asked, is itself; the rest are worked out of
// line, so that this test is inlined where it is asked thousands of times a frame.
inline double wrap_lap(double x, double l) { return x >= 0.0 && x < l ? x : wrap_lap_outside(x, l); }

// A crossing older than this behind the tracker's clock is not a current gap.
inline constexpr double kCrossingMaxAge = 15.0;

// ---- inputs --------------------------------------------------------------------

// Which live source and session the tracker's state was built for; absent
// when the frame names no source.
struct TimingFrameIdentity {
    std::uint64_t source_word = 0;
    std::uint64_t session_word = 0;
    std::uint8_t tag = 0;  // the simulator
    std::uint32_t scoring_session_id = 0;

    bool operator==(const TimingFrameIdentity&) const = default;
};

enum class PitRoadStatus : std::uint8_t { measured = 0, derived = 1, absent = 2 };

inline constexpr std::uint8_t kLapsKnown = 0;
// Lap distance kinds: native metres, metres from the simulator's lap fraction,
// anything above unusable.
inline constexpr std::uint8_t kDistanceNative = 0;
inline constexpr std::uint8_t kDistanceFromFraction = 1;
inline constexpr std::uint8_t kDistanceUnusable = 2;

// One car of a scoring snapshot.
struct ScoringRow {
    std::uint8_t laps_tag = 2;  // 0 known
    std::uint32_t completed_laps = 0;
    std::uint8_t distance_kind = kDistanceUnusable;
    double lap_distance_m = 0.0;
    std::uint32_t car_index = 0;
    bool not_in_world = true;
    bool position_valid = false;
    bool pit_area = false;
    std::uint8_t surface = live::kSurfaceNotInWorld;  // surface + 1
    PitRoadStatus pit_road = PitRoadStatus::absent;
    bool on_pit_road = false;
    bool is_player = false;
    // What the standings show beside the timing: the simulator's position
    // (0 when it gives none) and its last lap time.
    std::uint32_t position = 0;
    std::uint8_t last_lap_tag = 2;  // 0 measured, 1 derived, 2 unavailable
    float last_lap_s = 0.0f;
};

inline constexpr std::uint8_t kClockNative = 0;
inline constexpr std::uint8_t kClockDerived = 1;
inline constexpr std::uint8_t kClockUnavailable = 2;

struct ScoringSnapshot {
    std::uint8_t clock_kind = kClockUnavailable;
    double session_time = 0.0;
    bool track_length_missing = true;
    double track_length_m = 0.0;
    std::uint32_t scoring_session_id = 0;
    std::vector<ScoringRow> rows;
};

// One roster entry as the slot keys read it.
struct TimingRosterEntry {
    std::uint32_t car_idx = 0;
    std::optional<std::int32_t> user_id;
    std::optional<std::uint32_t> car_id;
    std::optional<std::uint32_t> car_class_id;
    std::optional<std::string> car_number;
    std::optional<bool> is_pace_car;
    std::optional<bool> is_spectator;
    std::optional<std::string> car_path;
    // What the rows label the car with.
    std::optional<std::string> user_name;
    std::optional<std::uint32_t> class_colour;
    std::optional<std::uint32_t> irating;
    std::optional<std::string> class_short_name;
    std::optional<std::string> license;
    std::optional<std::uint32_t> class_est_lap_ms;

    bool operator==(const TimingRosterEntry&) const = default;
};

using TimingRoster = std::vector<TimingRosterEntry>;

// A value made once and read by many without a copy, standing for the
// optional value it holds: it never changes once made; a new value is a new
// handle.
template <class T>
class SharedOptional {
public:
    SharedOptional() = default;
    SharedOptional(std::nullopt_t) {}  // NOLINT(google-explicit-constructor): none is no value
    SharedOptional(T value)  // NOLINT(google-explicit-constructor): a value is shared as it stands
        : shared_(std::make_shared<const std::optional<T>>(std::move(value))) {}
    SharedOptional(std::optional<T> value)  // NOLINT(google-explicit-constructor)
        : shared_(value ? std::make_shared<const std::optional<T>>(std::move(value)) : nullptr) {}

    const std::optional<T>& get() const { return shared_ ? *shared_ : none(); }
    operator const std::optional<T>&() const { return get(); }  // NOLINT(google-explicit-constructor)
    bool has_value() const { return get().has_value(); }
    explicit operator bool() const { return has_value(); }
    const T& operator*() const { return *get(); }
    const T* operator->() const { return &*get(); }
    void reset() { shared_.reset(); }
    // The same handle is the same value, whatever it holds.
    bool same_handle(const SharedOptional& other) const { return shared_ && shared_ == other.shared_; }

private:
    static const std::optional<T>& none() {
        static const std::optional<T> empty;
        return empty;
    }

    std::shared_ptr<const std::optional<T>> shared_;
};

// A frame's roster, shared instead of copied: every part of the step, the
// gap views it publishes and the next frames of the same session information
// read one list.
using SharedRoster = SharedOptional<TimingRoster>;

// The live session the tracker times: bit i set means car index i may be timed.
struct TimingSession {
    std::uint64_t eligible_cars = 0;

    bool operator==(const TimingSession&) const = default;
};

// The frame's scoring snapshot, roster and identity as the tracker reads them.
// iRacing scores every car from its lap fraction each tick; Le Mans Ultimate
// gives native metres and the pit flag of its scoring rows, but no track
// surface or in-world reading, so its cars' positions are never used.
std::optional<TimingFrameIdentity> timing_frame_identity_of(const live::LiveFrame& frame);
ScoringSnapshot scoring_snapshot_of(const live::LiveFrame& frame);
std::optional<TimingRoster> timing_roster_of(const live::LiveFrame& frame);
// The per-car lap fractions the derived distance check compares with.
std::shared_ptr<const std::vector<live::ChannelCheck>> lap_fractions_of(const live::LiveFrame& frame);
// Racing cars of the roster (neither pace car nor spectator) below index 64.
TimingSession timing_session_of(const TimingRoster& roster);

// ---- the tracker -----------------------------------------------------------------

struct BinCrossing {
    double time = 0.0;
    std::uint64_t identity_epoch = 0;
    std::uint64_t continuity_epoch = 0;
    std::int32_t lap = 0;
    bool clean = false;
    bool usable = false;
};

struct TrackBin {
    std::array<BinCrossing, 4> crossings{};  // oldest first
    std::uint8_t count = 0;
};

struct LastCrossing {
    std::uint64_t bin = 0;
    BinCrossing crossing;
};

struct PitVisit {
    bool valid = false;
    double duration_s = 0.0;
    std::uint32_t lap = 0;

    bool operator==(const PitVisit&) const = default;
};

struct TimedPoint {
    double time = 0.0;
    double distance = 0.0;
};

struct LastSample {
    double time = 0.0;
    double distance = 0.0;
    bool clean = false;
    bool comparable = false;
};

struct SpeedSampler {
    std::optional<TimedPoint> last_point;
    std::array<TimedPoint, 8> ring{};  // oldest first, unwrapped distances
    std::uint8_t count = 0;
    std::uint64_t epoch = 0;
    std::optional<double> instant_speed;
    std::optional<double> slow_since;
    bool halted = false;
};

// Laid out by use: a frame's update reads and writes every car's record, and
// the gaps and rows read the crossings, epochs and samples of many. What they
// read comes first, together (128 bytes); then what only the update reads;
// what changes only at a pit entry or exit last.
struct CarTimingRecord {
    // Read by the gaps and the rows.
    std::optional<LastCrossing> last_crossing;
    std::vector<TrackBin> bins;
    std::uint64_t identity_epoch = 1;
    std::uint64_t continuity_epoch = 1;
    std::optional<LastSample> last_sample;
    std::int32_t lap_counter = 0;
    bool movement_valid = false;
    bool lap_reconciled = false;
    bool slow = false;
    bool stopped = false;
    // Read by the update every frame.
    std::uint32_t last_seen_frame = 0;
    std::uint8_t pit_state = 2;  // 0 off the pit road, 1 on it, 2 unknown
    bool pit_observed = false;
    std::optional<TimedPoint> timed_since;
    std::optional<core::Sha256Digest> opponent_slot_key;
    std::optional<core::Sha256Digest> traffic_slot_key;
    SpeedSampler speed_sampler;
    // Changed at a pit entry or exit.
    std::optional<std::pair<double, std::int32_t>> pending_pit_entry;  // session time, lap counter
    std::optional<PitVisit> last_pit_visit;
    std::optional<std::uint32_t> last_pit_exit_lap;
    std::uint8_t pit_visit_count = 0;
};

struct PairState {
    std::uint32_t frame_stamp = 0;
    std::uint8_t disagreements = 0;
    std::uint8_t lapped = 0;
};

// Entries kept side by side in one block, in the order of their keys: what
// the frame step reads of every car 30 times a second, which a hash map's
// nodes, each on its own line of the heap, made cold reads every time.
template <class Key, class Value>
class OrderedBlock {
public:
    using key_type = Key;
    using value_type = std::pair<Key, Value>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

protected:
    // The first entry whose key is not before `key`.
    iterator lower(const Key& key) { return std::ranges::lower_bound(entries_, key, {}, &value_type::first); }
    const_iterator lower(const Key& key) const {
        return std::ranges::lower_bound(entries_, key, {}, &value_type::first);
    }
    template <class Pred>
    std::size_t drop_if(Pred drop) {
        return std::erase_if(entries_, [&](const value_type& entry) { return static_cast<bool>(drop(entry)); });
    }

    std::vector<value_type> entries_;
};

// The tracker's records by car index; a car below 128 finds its record
// through one small table of positions.
class CarRecordTable : public OrderedBlock<std::uint32_t, CarTimingRecord> {
public:
    iterator find(std::uint32_t car) { return entries_.begin() + static_cast<std::ptrdiff_t>(position(car)); }
    const_iterator find(std::uint32_t car) const {
        return entries_.begin() + static_cast<std::ptrdiff_t>(position(car));
    }
    bool contains(std::uint32_t car) const { return position(car) != entries_.size(); }
    CarTimingRecord& at(std::uint32_t car);
    const CarTimingRecord& at(std::uint32_t car) const;

    // The car's record, a default one put in its place when it had none.
    // Iterators and references into the table do not survive an insertion.
    std::pair<iterator, bool> try_emplace(std::uint32_t car);
    std::pair<iterator, bool> emplace(std::uint32_t car, CarTimingRecord record);
    void clear();
    // Drops every entry `drop` holds true for; the count dropped.
    template <class Pred>
    std::size_t erase_if(Pred drop) {
        const std::size_t dropped = drop_if(drop);
        if (dropped != 0) reindex();
        return dropped;
    }

private:
    static constexpr std::size_t kIndexed = 128;
    // The entry's position, or the size when the car has none; inline, as
    // every lookup of a record (a few thousand a frame) comes through it.
    std::size_t position(std::uint32_t car) const {
        if (car < kIndexed) {
            const std::uint16_t slot = slot_[car];
            return slot == 0 ? entries_.size() : slot - 1u;
        }
        return searched_position(car);
    }
    std::size_t searched_position(std::uint32_t car) const;
    void reindex();

    std::array<std::uint16_t, kIndexed> slot_{};  // position + 1 of the cars below 128, 0 none
};

// The lapping states of the pairs of cars the rows compare, about a hundred
// looked up and pruned every frame.
class PairStateTable : public OrderedBlock<std::pair<std::uint32_t, std::uint32_t>, PairState> {
public:
    void clear() { entries_.clear(); }
    // The pair's state, a default one put in its place when it had none.
    std::pair<iterator, bool> try_emplace(const key_type& key) {
        const auto at = lower(key);
        if (at != entries_.end() && at->first == key) return {at, false};
        return {entries_.emplace(at, key, PairState{}), true};
    }
    template <class Pred>
    std::size_t erase_if(Pred drop) {
        return drop_if(drop);
    }
};

struct CarTimingTracker {
    std::optional<TimingFrameIdentity> frame_identity;
    std::optional<TimingSession> session_identity;
    bool clock_valid = false;
    double last_session_time = 0.0;
    double track_length = 0.0;
    std::uint64_t bin_count = 0;
    double bin_length = 0.0;
    std::uint32_t frame_counter = 0;
    bool competition_gate_open = false;
    CarRecordTable records;
    // Companion data other computations keep per car; dropped with the record.
    std::unordered_map<std::uint32_t, std::vector<std::array<std::uint8_t, 16>>> side_table;
    PairStateTable pair_states;
    std::shared_ptr<const std::vector<live::ChannelCheck>> fraction_frame;
    // The slot keys of the cars below 64 as the shared roster `keyed_roster`
    // gives them: the same handle is the same roster, and its keys are not
    // looked up again every frame.
    SharedRoster keyed_roster;
    std::array<std::optional<core::Sha256Digest>, 64> opponent_keys{};
    std::array<std::optional<core::Sha256Digest>, 64> traffic_keys{};
};

void update_car_timing(CarTimingTracker& tracker, const std::optional<TimingFrameIdentity>& frame_identity,
                       const ScoringSnapshot& snapshot, const std::optional<TimingRoster>& roster);
// The same for a shared roster, whose slot keys the tracker keeps while the handle stays.
void update_car_timing(CarTimingTracker& tracker, const std::optional<TimingFrameIdentity>& frame_identity,
                       const ScoringSnapshot& snapshot, const SharedRoster& roster);
void reset_car_timing(CarTimingTracker& tracker, const std::optional<TimingFrameIdentity>& frame_identity,
                      double track_length);
void set_competition_gate(CarTimingTracker& tracker, bool open);
void prune_pair_states(CarTimingTracker& tracker);

const BinCrossing* crossing_at_or_before(const std::vector<TrackBin>& bins, std::uint64_t bin, double t);
const BinCrossing* crossing_of_lap(const std::vector<TrackBin>& bins, std::uint64_t bin, std::int32_t lap);

struct SameLapCrossings {
    BinCrossing a;
    BinCrossing b;  // car B's last crossing
    std::uint64_t bin = 0;
};
std::optional<SameLapCrossings> same_lap_crossings(const CarTimingTracker& tracker, std::uint32_t car_a,
                                                   std::uint32_t car_b);

const ScoringRow* row_of_car(const std::vector<ScoringRow>& rows, std::uint32_t car);
std::optional<double> tracked_progress(const CarTimingTracker& tracker, const ScoringRow& row, double t,
                                       double track_length);
bool car_is_slow(const CarTimingTracker& tracker, std::uint32_t car);
struct PitExitLap {
    std::uint32_t lap = 0;
    bool is_current_lap = false;

    bool operator==(const PitExitLap&) const = default;
};
std::optional<PitExitLap> last_pit_exit_lap(const CarTimingTracker& tracker, std::uint32_t car);
std::optional<PitExitLap> last_pit_exit_lap(const CarTimingRecord& record);
std::optional<PitVisit> last_pit_visit(const CarTimingTracker& tracker, std::uint32_t car);
std::optional<double> race_progress(const CarTimingTracker& tracker, const ScoringRow& row, double track_length);
std::optional<double> plausible_progress(const ScoringRow& row, double previous_progress, double track_length,
                                         double dt);
// A distance made from the lap fraction is used only when it is exactly the
// fraction the frame carries times the lap length: anything else was mixed
// from two different samples. Native distances pass.
bool passes_derived_distance_check(const std::shared_ptr<const std::vector<live::ChannelCheck>>& fractions,
                                   const ScoringRow& row, double track_length);
// The short-window speed of the car at `now`, when the sampler holds one.
std::optional<double> window_speed(const CarTimingRecord& record, double now);

std::optional<core::Sha256Digest> traffic_slot_key(const std::optional<TimingRoster>& roster, std::uint32_t car);
std::optional<core::Sha256Digest> opponent_slot_key(const std::optional<TimingRoster>& roster, std::uint32_t car);

// The roster's entries by car index, found in one pass, for the computations
// that look up every car of the field each frame (a search of the roster per
// car made them quadratic in the field).
class RosterIndex {
public:
    explicit RosterIndex(const std::optional<TimingRoster>& roster);
    // The index points into the roster, which must outlive it.
    explicit RosterIndex(std::optional<TimingRoster>&&) = delete;
    // The first entry of the car, as a search from the front finds it.
    const TimingRosterEntry* first(std::uint32_t car) const;
    // The car's entry when the roster names it exactly once.
    const TimingRosterEntry* sole(std::uint32_t car) const;

private:
    static constexpr std::size_t kIndexed = 128;
    const TimingRoster* roster_ = nullptr;
    std::array<const TimingRosterEntry*, kIndexed> first_{};
    std::bitset<kIndexed> repeated_;
};

// The same keys as above, for a car of the indexed roster.
std::optional<core::Sha256Digest> traffic_slot_key(const RosterIndex& roster, std::uint32_t car);
std::optional<core::Sha256Digest> opponent_slot_key(const RosterIndex& roster, std::uint32_t car);
// The same for the roster `index` was made from, taken from the tracker's kept
// keys while that roster is the one the tracker keeps them for.
std::optional<core::Sha256Digest> opponent_slot_key(const CarTimingTracker& tracker,
                                                    const std::optional<TimingRoster>& roster,
                                                    const RosterIndex& index, std::uint32_t car);

}  // namespace zv::readout

namespace zv::readout {

// ---- make and tyre badges ------------------------------------------------------

// Three-letter make badge from the car's path in the roster: the first make
// name found in the lower-cased path, slashes read as blanks.
std::optional<std::string> make_abbreviation(const std::optional<std::string>& car_path);

enum class TyreClass : std::uint8_t { soft = 0, medium = 1, hard = 2, wet = 3, other = 4 };

struct TyreCompoundName {
    std::uint32_t index = 0;
    std::string name;
};

// The compound a car of the roster runs, as the simulator's per-car table gives it.
struct CarCompound {
    bool unknown = true;
    std::uint8_t index = 0;
};

// The tyre badge of a car: only for cars of the player's model, from the
// session's compound names; a single dry compound carries no badge.
// The same with the roster's entries already indexed.
TyreClass tyre_class(const RosterIndex& roster, std::span<const CarCompound> per_car,
                     std::span<const TyreCompoundName> compounds, std::int64_t car,
                     std::optional<std::uint32_t> player_car);
TyreClass tyre_class(const std::optional<TimingRoster>& roster, std::span<const CarCompound> per_car,
                     std::span<const TyreCompoundName> compounds, std::int64_t car,
                     std::optional<std::uint32_t> player_car);

}  // namespace zv::readout
