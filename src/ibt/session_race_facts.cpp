/*
 * Turns the stored observation of one session, plus the base facts kept in the same JSON document,
 * into a JSON text of race facts. The observation is found by session number and decoded through a
 * reader that walks a fixed field order, then its session times are placed on the wall clock
 * relative to an anchor. No text is produced when the observation is absent or unreadable, has no
 * first time, or its start cannot be represented. Other gaps do not stop the derivation: they
 * become null values or a coverage of "partial" or "unknown".
 */
#include "ibt/internal/session_race_facts.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include "ibt/internal/race_facts.hpp"
#include "storage/time_text.hpp"
#include "files/lap_limits.hpp"

namespace zv::ibt {
namespace {

using core::Json;

// The order is the format: array records are matched to it by position, and observation_from_json
// reads its fields in this same sequence. Adding, removing or moving a name needs the same change
// there, and array records of another length are then rejected.
constexpr std::array<std::string_view, 21> kObservationFields{
    "last_crossing_time", "clean_laps",       "lap",
    "clean_coverage",     "first_time",       "racing_start",
    "last_time",          "first_incidents",  "last_incidents",
    "incidents_continuous", "clock_continuous", "before_start",
    "finish",             "finish_settled",   "finish_time",
    "finish_completed",   "first_completed",  "last_completed",
    "samples",            "race_clock_continuous", "finish_position"};

// Accepts a null or non-object parent, so lookups can be chained without checking each level. The
// pointer leads into the parent and lasts only while that stays alive and unchanged.
const Json* member(const Json* object, std::string_view key) {
    if (object == nullptr || !object->is_object()) return nullptr;
    const auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
}

Json copy_or_null(const Json* value) { return value != nullptr ? *value : Json(nullptr); }

// A record stored either as an object by field name (a missing member reads
// as absent) or as an array of its values in field order. Every read that
// fails marks the whole record unreadable.
class FieldReader {
public:
    // Keeps pointers into the value rather than copies, so the value must outlive the reader.
    FieldReader(const Json& value, std::span<const std::string_view> names) {
        if (value.is_array()) {
            ok_ = value.size() == names.size();
            for (std::size_t i = 0; ok_ && i < names.size(); ++i) values_.push_back(&value[i]);
        } else if (value.is_object()) {
            for (std::string_view name : names) values_.push_back(member(&value, name));
        } else {
            ok_ = false;
        }
        // A record of the wrong shape or length has no slots yet. Filling up with nulls lets the
        // caller go through its whole read sequence without running past the end; the failure is
        // already noted in ok_.
        values_.resize(names.size(), nullptr);
    }

    // Once false it stays false, so a caller can read every field first and check once at the end.
    bool ok() const { return ok_; }

    // The next field's raw value; null pointer when absent.
    const Json* next() { return values_[next_++]; }

    // Only an absent member fails here directly. An explicit null still goes through the typed
    // read, unlike in optional(), where null means absent.
    template <class T>
    void required(T& out) {
        const Json* v = next();
        if (v == nullptr) {
            ok_ = false;
            return;
        }
        read_into(*v, out);
    }

    template <class T>
    void optional(std::optional<T>& out) {
        const Json* v = next();
        out.reset();
        if (v == nullptr || v->is_null()) return;
        T value{};
        read_into(*v, value);
        // ok_ covers the whole record, so after an earlier failure this stays empty even if its
        // own value was readable. The caller drops such a record anyway.
        if (ok_) out = value;
    }

    void fail() { ok_ = false; }

private:
    template <class T>
    void read_into(const Json& v, T& out) {
        auto r = core::read<T>(v);
        if (r) {
            out = *r;
        } else {
            ok_ = false;
        }
    }

    std::vector<const Json*> values_;
    // Advances on each read with no bounds check, so there must be no more reads than names.
    std::size_t next_ = 0;
    bool ok_ = true;
};

// All or nothing: one item that does not read as a 32-bit integer makes the whole list absent. An
// empty array is a valid empty list.
std::optional<std::vector<std::int32_t>> int32_list(const Json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::int32_t> out;
    out.reserve(value.size());
    for (const Json& item : value) {
        auto n = core::read<std::int32_t>(item);
        if (!n) return std::nullopt;
        out.push_back(*n);
    }
    return out;
}

std::optional<Observation> observation_from_json(const Json& value) {
    FieldReader f(value, kObservationFields);
    Observation o;
    f.optional(o.last_crossing_time);
    // The clean-lap list is mandatory. A null is rejected too, because it is not an array.
    if (const Json* laps = f.next(); laps == nullptr) {
        f.fail();
    } else if (auto list = int32_list(*laps)) {
        o.clean_laps = std::move(*list);
    } else {
        f.fail();
    }
    if (const Json* lap = f.next(); lap != nullptr) {
        auto read = deserialize_optional_clean_lap(*lap);
        if (read) {
            o.lap = std::move(*read);
        } else {
            f.fail();
        }
    }
    f.optional(o.clean_coverage);
    f.optional(o.first_time);
    f.optional(o.racing_start);
    f.optional(o.last_time);
    f.optional(o.first_incidents);
    f.optional(o.last_incidents);
    f.required(o.incidents_continuous);
    f.required(o.clock_continuous);
    f.required(o.before_start);
    f.required(o.finish);
    f.required(o.finish_settled);
    f.optional(o.finish_time);
    f.optional(o.finish_completed);
    f.optional(o.first_completed);
    f.optional(o.last_completed);
    f.required(o.samples);
    f.required(o.race_clock_continuous);
    // Absent or null means no finish position. Otherwise it must be exactly two integers, overall
    // first and class second: [5, 2] is fifth overall and second in class.
    if (const Json* position = f.next(); position != nullptr && !position->is_null()) {
        const auto pair = int32_list(*position);
        if (pair && pair->size() == 2) {
            o.finish_position = std::pair{(*pair)[0], (*pair)[1]};
        } else {
            f.fail();
        }
    }
    if (!f.ok()) return std::nullopt;
    return o;
}

// 2^63: no millisecond count at or beyond it fits the clock.
constexpr double kMillisLimit = 9'223'372'036'854'775'808.0;


// max(seconds, 0) in whole milliseconds, saturating; not-a-number gives 0.
std::uint64_t elapsed_ms(double seconds) {
    // The argument order matters: with not-a-number first, std::max returns it, so the check below
    // can catch it. For example 12.3456 s gives 12346 and -0.5 s gives 0.
    const double ms = std::round(std::max(seconds, 0.0) * 1000.0);
    if (std::isnan(ms)) return 0;
    // The bound is 2^64. Converting a double at or above it to the integer type would be
    // undefined, so it is caught before the cast.
    if (ms >= 18'446'744'073'709'551'616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ms);
}

// Takes both integer forms, because a value assigned from a signed int, such as the finish
// position built below, is stored as signed even when it is positive. A float such as 3.0 does not
// count.
std::optional<std::uint64_t> non_negative_int(const Json* v) {
    if (v == nullptr) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer()) {
        const auto i = v->get<std::int64_t>();
        if (i >= 0) return static_cast<std::uint64_t>(i);
    }
    return std::nullopt;
}

bool is_integer_equal(const Json* v, std::int32_t n) {
    if (v == nullptr || !v->is_number_integer()) return false;
    // Unsigned values are compared in their own type, since one above the signed 64-bit range
    // would change its value in the comparison below. A negative n cannot match here.
    if (v->is_number_unsigned()) return n >= 0 && v->get<std::uint64_t>() == static_cast<std::uint64_t>(n);
    return v->get<std::int64_t>() == n;
}

bool is_valid_field(const Json& field) {
    return non_negative_int(member(&field, "overall")) && non_negative_int(member(&field, "class"));
}

// Each of the position's members that is a count must be within the field's.
bool fits_field(const Json& position, const Json& field) {
    for (std::string_view key : {"overall", "class"}) {
        const auto value = non_negative_int(member(&position, key));
        // A member that is missing or not a count is skipped, not refused. One that is a count
        // needs a limit: 12 fits a field of 30, while 31 does not.
        if (!value) continue;
        const auto limit = non_negative_int(member(&field, key));
        if (!limit || *value > *limit) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> derive_session_race_facts(const Json& document, std::int32_t session_num,
                                                     core::WallTime anchor_wall, double anchor_session_time,
                                                     std::span<const files::RecordedLap> laps) {
    const Json* entry = member(member(&document, "observations"), std::to_string(session_num));
    if (entry == nullptr) return std::nullopt;
    const std::optional<Observation> read = observation_from_json(*entry);
    if (!read || !read->first_time) return std::nullopt;
    const Observation& o = *read;
    // The anchor pairs a wall time with a session time. With an anchor session time of 100.0 and a
    // first time of 40.0, the start lies 60 seconds before the anchor's wall time.
    const auto started = shift_by_seconds(anchor_wall, *o.first_time - anchor_session_time);
    if (!started) return std::nullopt;

    const Json* base = member(&document, "base");
    const Json* positions_base = member(base, "positionsBase");
    Json grid_source = copy_or_null(member(positions_base, "gridSource"));
    // A qualifying grid belongs only to the race that follows that qualifying in the file.
    // Compared as a string reference: comparing with a C string builds a temporary
    // JSON value, in which g++ 12 at -O3 sees an out-of-bounds read that is not there.
    const bool qualifying_grid = grid_source.is_string() && grid_source.get_ref<const std::string&>() == "qualifying";
    // A missing or non-integer session number counts as a mismatch as well. Sources other than
    // "qualifying" pass through unchanged.
    if (qualifying_grid && !is_integer_equal(member(positions_base, "qualifyingGridSession"), session_num)) {
        grid_source = "assigned";
    }

    // Shared by the incident, distance and clean-lap coverage below, so loosening one condition
    // changes all three. Position coverage does not use it.
    const bool window_complete = o.finish && o.race_clock_continuous && o.finish_settled && o.before_start &&
                                 o.racing_start.has_value();
    const std::optional<double> end = o.finish_time ? o.finish_time : o.last_time;

    Json incidents = Json::object();
    std::optional<std::int64_t> incident_count;
    // A counter that went down yields no count rather than a negative one. From 3 to 7 gives 4,
    // subtracted in 64 bits so that the difference cannot overflow.
    if (o.first_incidents && o.last_incidents && *o.last_incidents >= *o.first_incidents) {
        incident_count = std::int64_t{*o.last_incidents} - *o.first_incidents;
    }
    incidents["count"] = core::optional_json(incident_count);
    incidents["coverage"] = window_complete && o.incidents_continuous ? "complete"
                            : o.last_incidents                        ? "partial"
                                                                      : "unknown";
    incidents["source"] = "PlayerCarMyIncidentCount";

    Json distance = Json::object();
    // The count taken at the finish wins over the last one seen. A first count of 2 and a finish
    // count of 14 give 12 completed laps.
    const std::optional<std::int32_t> completed = o.finish_completed ? o.finish_completed : o.last_completed;
    std::optional<std::int64_t> completed_laps;
    if (o.first_completed && completed && *completed >= *o.first_completed) {
        completed_laps = std::int64_t{*completed} - *o.first_completed;
    }
    distance["completedLaps"] = core::optional_json(completed_laps);
    // Measured from the racing start, whereas startedAt and endedAt are based on the first time. A
    // racing start at 130.0 and an end at 1930.5 give 1800500 ms.
    distance["elapsedMs"] = o.racing_start && end ? Json(elapsed_ms(*end - *o.racing_start)) : Json(nullptr);
    distance["coverage"] = window_complete ? "complete" : o.samples > 0 ? "partial" : "unknown";

    std::optional<core::WallTime> ended;
    // Clamped at zero so that the end never falls before the start.
    if (end) ended = shift_by_seconds(*started, std::max(*end - *o.first_time, 0.0));

    std::vector<std::int32_t> clean;
    for (std::int32_t number : o.clean_laps) {
        // An observed clean lap is kept only if the recorded laps hold the same number in this
        // session, also marked clean. The order of the observation is kept.
        const bool confirmed = std::ranges::any_of(laps, [&](const files::RecordedLap& lap) {
            return lap.session_number == session_num && lap.lap_number == number && lap.clean == true;
        });
        if (confirmed) clean.push_back(number);
    }

    Json coverage = Json::object();
    coverage["startObserved"] = o.before_start;
    coverage["finishObserved"] = o.finish;
    coverage["continuous"] = o.race_clock_continuous;

    Json finish(nullptr);
    if (o.finish_position) {
        finish = Json::object();
        finish["overall"] = o.finish_position->first;
        finish["class"] = o.finish_position->second;
    }
    const Json grid = copy_or_null(member(positions_base, "grid"));
    Json field = copy_or_null(member(positions_base, "field"));
    // From here on, a field that is an object is known to hold both counts, which the coverage
    // test below relies on.
    if (!is_valid_field(field)) field = nullptr;
    Json positions = Json::object();
    // The grid needs an overall position, but its class may be missing, since fits_field skips
    // absent members. A grid position of 30 in a field of 24 lowers the result to "partial".
    const bool complete_positions = o.finish && finish.is_object() && field.is_object() && grid.is_object() &&
                                    non_negative_int(member(&grid, "overall")) && fits_field(finish, field) &&
                                    fits_field(grid, field);
    positions["coverage"] = complete_positions                        ? "complete"
                            : finish.is_object() || grid.is_object() ? "partial"
                                                                      : "unknown";
    // The moves must come after the coverage is worked out, because that still inspects finish and
    // field.
    positions["finish"] = std::move(finish);
    positions["grid"] = grid;
    positions["gridSource"] = grid.is_object() ? std::move(grid_source) : Json(nullptr);
    positions["field"] = std::move(field);
    positions["irating"] = copy_or_null(member(positions_base, "irating"));

    Json source = Json::object();
    source["kind"] = "ibt";
    source["version"] = 1;

    Json facts = Json::object();
    facts["version"] = 1;
    facts["official"] = copy_or_null(member(base, "official"));
    facts["roster"] = copy_or_null(member(base, "roster"));
    facts["incidents"] = std::move(incidents);
    facts["distance"] = std::move(distance);
    facts["source"] = std::move(source);
    facts["startedAt"] = storage::rfc3339_text(*started);
    facts["endedAt"] = ended ? Json(storage::rfc3339_text(*ended)) : Json(nullptr);
    facts["cleanLapNumbers"] = int32_list_to_json(clean);
    // Also needs clock_continuous, which is a separate flag from the race clock's. A
    // clean_coverage that is absent counts as not covered.
    facts["cleanLapCoverage"] =
        window_complete && o.clock_continuous && o.clean_coverage == true ? "complete" : "partial";
    facts["coverage"] = std::move(coverage);
    facts["positions"] = std::move(positions);
    // Sorted keys make the text independent of the order in which the members were assigned above.
    return core::write_json(facts, core::WriteOptions{core::KeyOrder::Sorted});
}

std::optional<core::WallTime> shift_by_seconds(core::WallTime t, double seconds) {
    const double ms = std::round(seconds * 1000.0);
    // Must precede the cast below, which is undefined for not-a-number, infinities and values
    // outside the 64-bit range.
    if (!std::isfinite(ms) || std::fabs(ms) >= kMillisLimit) return std::nullopt;
    using Ticks = core::WallTime::duration;
    constexpr std::int64_t kTicksPerMs = std::chrono::duration_cast<Ticks>(std::chrono::milliseconds{1}).count();
    std::int64_t ticks = 0;
    std::int64_t sum = 0;
    // Scaling to clock ticks and adding to the time can each overflow on their own, even for a
    // millisecond count that fits, so both are checked. Negative shifts are allowed.
    if (__builtin_mul_overflow(static_cast<std::int64_t>(ms), kTicksPerMs, &ticks) ||
        __builtin_add_overflow(t.time_since_epoch().count(), ticks, &sum)) {
        return std::nullopt;
    }
    return core::WallTime{Ticks{sum}};
}

}  // namespace zv::ibt
