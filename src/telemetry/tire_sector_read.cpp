/*
 * Both readers parse the text strictly, then walk it record by record, and the first error ends
 * the whole read, so no partial list is returned. They differ in strictness: tyre records must be
 * objects and may hold null numbers, while sector records may also be arrays and have no null
 * fallback. `FieldReader` holds an error until it is asked, so each batch of fields must be
 * followed by an `error()` check before its values are used.
 */
#include "telemetry/tire_sector_read.hpp"

#include "core/try.hpp"
#include "telemetry/json_form.hpp"

#include <limits>
#include <optional>

namespace zv::telemetry {

namespace {

// In the array form a field is found by its position, so the order of names in the sector lists is
// part of the stored format.
constexpr std::string_view kSectorTimesFields[] = {"sectors"};
constexpr std::string_view kSectorFields[] = {"sectorNum", "timeMs"};
// `read_snapshot` indexes this list: the four wheels must follow `lapDistPct` in the order of its
// `wheels` array.
constexpr std::string_view kSnapshotFields[] = {"lapDistPct", "lf", "rf", "lr", "rr"};
constexpr std::string_view kWheelFields[] = {"tempL", "tempM", "tempR", "tempCarcass", "pressure", "wearAvg"};

// Newer writers may add keys; the readers pass over what they do not know.
constexpr core::RecordShape tire_record_shape(std::string_view name, std::span<const std::string_view> fields) {
    return core::RecordShape{.name = name, .fields = fields, .allow_array = false, .ignore_unknown = true};
}

// Required key whose value may be null (a value that was not finite).
void required_or_nan(FieldReader& f, std::string_view key, float& out) {
    // Once an error is held the later fields are skipped, so the first one is reported.
    if (f.error()) return;
    // The key is looked up first because `optional` leaves the value empty for null, and a missing
    // key must fail instead of turning into NaN.
    if (f.find(key) == nullptr) {
        f.fail(core::missing_field(key));
        return;
    }
    std::optional<float> value;
    f.optional(key, value);
    out = value.value_or(std::numeric_limits<float>::quiet_NaN());
}

std::expected<TireCornerData, core::JsonError> read_wheel(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, tire_record_shape("TireCornerData", kWheelFields)));
    FieldReader f(record);
    TireCornerData w;
    required_or_nan(f, "tempL", w.temp_l);
    required_or_nan(f, "tempM", w.temp_m);
    required_or_nan(f, "tempR", w.temp_r);
    required_or_nan(f, "tempCarcass", w.temp_carcass);
    required_or_nan(f, "pressure", w.pressure);
    required_or_nan(f, "wearAvg", w.wear_avg);
    if (f.error()) return std::unexpected(*f.error());
    return w;
}

std::expected<TireSnapshot, core::JsonError> read_snapshot(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, tire_record_shape("TireSnapshot", kSnapshotFields)));
    FieldReader f(record);
    TireSnapshot t;
    required_or_nan(f, "lapDistPct", t.lap_dist_pct);
    // Checked before the wheels, which are read from `record` directly and would not notice an
    // error held in `f`.
    if (f.error()) return std::unexpected(*f.error());
    TireCornerData* wheels[] = {&t.lf, &t.rf, &t.lr, &t.rr};
    for (std::size_t i = 0; i < std::size(wheels); ++i) {
        // The offset skips `lapDistPct`: `i` = 0 reads "lf", `i` = 3 reads "rr".
        auto raw = ZV_TRY(record.require(kSnapshotFields[i + 1]));
        auto wheel = ZV_TRY(read_wheel(*raw));
        *wheels[i] = wheel;
    }
    return t;
}

// The sector times also read as arrays of their values: {"sectors": [...]}
// as [[...]] and a sector time as [sectorNum, timeMs].
constexpr core::RecordShape sector_record_shape(std::string_view name, std::span<const std::string_view> fields) {
    return core::RecordShape{.name = name, .fields = fields, .ignore_unknown = true};
}

}  // namespace

std::expected<LapSectorTimes, core::JsonError> deserialize_sector_times(std::string_view text) {
    auto value = ZV_TRY(core::parse_strict(text));
    auto record = ZV_TRY(core::Record::read(value, sector_record_shape("LapSectorTimes", kSectorTimesFields)));
    // The span does not own its elements, so `value` and `record` have to stay alive through the
    // loop.
    auto sectors = ZV_TRY(record.get<std::span<const core::Json>>("sectors"));
    LapSectorTimes times;
    times.sectors.reserve(sectors.size());
    for (const core::Json& item : sectors) {
        auto sector = ZV_TRY(core::Record::read(item, sector_record_shape("SectorTime", kSectorFields)));
        FieldReader f(sector);
        SectorTime t;
        f.required("sectorNum", t.sector_num);
        f.required("timeMs", t.time_ms);
        if (f.error()) return std::unexpected(*f.error());
        times.sectors.push_back(t);
    }
    return times;
}

// Snapshots keep the order of the text, and an empty array gives an empty vector rather than an
// error.
std::expected<std::vector<TireSnapshot>, core::JsonError> deserialize_tire_snapshots(std::string_view text) {
    auto value = ZV_TRY(core::parse_strict(text));
    auto items = ZV_TRY(core::read_array(value));
    std::vector<TireSnapshot> snapshots;
    snapshots.reserve(items.size());
    for (const core::Json& item : items) {
        auto snapshot = ZV_TRY(read_snapshot(item));
        snapshots.push_back(snapshot);
    }
    return snapshots;
}

}  // namespace zv::telemetry
