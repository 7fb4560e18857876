/*
 * Turns a strategy policy from JSON into typed values, writes it back as JSON, and checks its
 * ranges as a separate step. Reading goes top down: the record is opened against its field list,
 * plain fields are taken directly, and tagged unions go through readers that first resolve `kind`
 * to an index and then build the matching variant alternative. The writers take their names from
 * the same tables, so reader, writer and table order must change together. Reading does not check
 * ranges, so a caller has to pass the result to `is_valid_strategy_policy` before using it. No
 * state is shared between calls.
 */
#include "strategy/strategy_policy.hpp"

#include <array>
#include <cmath>
#include <span>
#include <string_view>

#include "core/overloaded.hpp"
#include "core/try.hpp"

namespace zv::strategy {

namespace {

using core::Json;
using core::JsonError;
using core::Record;
using core::RecordShape;

// The order matters as well as the spelling: when the record comes as an array there are no keys,
// so a value can be matched to its field only by its position here. Keep the order in line with
// the keys written by `strategy_policy_json`.
constexpr std::string_view kPolicyFields[] = {
    "schemaVersion",
    "policyVersion",
    "revision",
    "consumption",
    "reserveLaps",
    "extraRacingLaps",
    "overtimeSeconds",
    "horizon",
    "tank",
    "maximumFutureLegLaps",
    "requiredRemainingStops",
    "maximumStops",
    "stopWindows",
    "refuelAllowed",
    "rounding",
    "service",
};
constexpr std::string_view kPolicyStopWindowFields[] = {"stop", "earliestLapFromNow", "latestLapFromNow"};
constexpr std::string_view kPolicyServiceFields[] = {
    "fuelRateLitresPerSecond", "fixedStationarySeconds", "changeTyresEachStop", "tyreServiceSeconds", "overlap",
    "pitLaneLossSeconds",
};
// Indexed by the numeric value of `ServiceOverlap` when writing: `sequential` is 0 and
// `fuel_and_tyres_simultaneous` is 1. Reordering either the enum or this table alone would write
// the wrong name without a compile error.
constexpr std::string_view kPolicyOverlapNames[] = {"sequential", "fuelAndTyresSimultaneous"};

// In this and the other kind tables the position is the meaning: readers branch on the index and
// writers pick the name by the same index. Inserting a name in the middle shifts every later case,
// so append new kinds at the end or update both sides.
constexpr std::string_view kPolicyConsumptionKinds[] = {"nativeEligibleLast", "partialObservedLast",
                                                        "explicitLitresPerLap"};
constexpr std::string_view kPolicyHorizonKinds[] = {"nativeLapLimit", "nativeTimeLimit", "earlierOfNativeLimits",
                                                    "explicitRemainingLaps", "explicitRemainingSeconds"};
constexpr std::string_view kPolicyPaceKinds[] = {"observedCrossingPopulation", "explicitSeconds"};
constexpr std::string_view kPolicyTankKinds[] = {"nativeOnly", "explicitLitres"};
constexpr std::string_view kPolicyRoundingKinds[] = {"exactLitres", "ceilingIncrement"};

// Variant shapes: `kind` beside the variant's own fields, object form only.
constexpr std::string_view kPolicyKindOnly[] = {"kind"};
constexpr std::string_view kPolicyKindCount[] = {"kind", "count"};
constexpr std::string_view kPolicyKindValue[] = {"kind", "value"};
constexpr std::string_view kPolicyKindPace[] = {"kind", "pace"};
constexpr std::string_view kPolicyKindValuePace[] = {"kind", "value", "pace"};
constexpr std::string_view kPolicyKindLitres[] = {"kind", "litres"};

// Either the parsed value or the first error met; `ZV_TRY` passes that error straight up, so a
// failed read never yields a half-filled policy.
template <class T>
using PolicyRead = std::expected<T, JsonError>;

// The `kind` of a tagged union value, one of `kinds` (its index).
PolicyRead<std::size_t> policy_union_kind(const Json& value, std::string_view union_name,
                                          std::span<const std::string_view> kinds) {
    // Tested before looking for `kind`, so that a string, number or array is reported as a wrong
    // type and not as an object lacking its tag.
    if (!value.is_object())
        return std::unexpected(core::invalid_type(value, "internally tagged enum " + std::string(union_name)));
    const auto it = value.find("kind");
    if (it == value.end()) return std::unexpected(core::missing_field("kind"));
    const std::string_view name = ZV_TRY(core::read_string(*it));
    // The comparison is exact, including case. With the consumption table, "explicitLitresPerLap"
    // gives 2, while "ExplicitLitresPerLap" matches nothing and ends in the unknown-variant error,
    // which is handed the accepted names.
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        if (kinds[i] == name) return i;
    }
    return std::unexpected(core::unknown_variant(name, kinds));
}

// The arrays are refused here because a variant is recognised by its `kind` key, which a bare list
// of values cannot carry.
PolicyRead<Record> policy_variant_record(const Json& value, std::string_view name,
                                         std::span<const std::string_view> fields) {
    return Record::read(value, RecordShape{.name = name, .fields = fields, .allow_array = false});
}

// For variants with a single payload field. The whole object is checked against `fields` before
// the one value is taken, so the list must name `kind` too, although the caller has already read
// it.
template <class T>
PolicyRead<T> policy_variant_field(const Json& value, std::string_view name, std::span<const std::string_view> fields,
                                   std::string_view field) {
    const auto record = ZV_TRY(policy_variant_record(value, name, fields));
    return record.get<T>(field);
}

PolicyRead<ConsumptionPolicy> read_policy_consumption(const Json& v) {
    const std::size_t kind = ZV_TRY(policy_union_kind(v, "ConsumptionPolicy", kPolicyConsumptionKinds));
    // The explicit figure is a double under `value`, while the two observed kinds share the shape
    // with `count`, hence the split. For example, {"kind": "partialObservedLast", "count": 5}
    // resolves to index 1, skips this branch and becomes ConsumptionPartialObservedLast{5}. A
    // count of 4 also reads successfully and is turned down only by validation.
    if (kind == 2) {
        return ConsumptionExplicitLitresPerLap{
            ZV_TRY(policy_variant_field<double>(v, "ConsumptionPolicy", kPolicyKindValue, "value"))};
    }
    const auto count = ZV_TRY(policy_variant_field<std::uint8_t>(v, "ConsumptionPolicy", kPolicyKindCount, "count"));
    if (kind == 0) return ConsumptionNativeEligibleLast{count};
    return ConsumptionPartialObservedLast{count};
}

PolicyRead<PacePolicy> read_policy_pace(const Json& v) {
    const std::size_t kind = ZV_TRY(policy_union_kind(v, "PacePolicy", kPolicyPaceKinds));
    if (kind == 0) {
        // Read only for its check: the record is discarded, but an object with keys beyond `kind`,
        // such as a stray `value`, must still be an error. The same is done for the other kinds
        // that carry no payload.
        ZV_TRY(policy_variant_record(v, "PacePolicy", kPolicyKindOnly));
        return PaceObservedCrossingPopulation{};
    }
    return PaceExplicitSeconds{ZV_TRY(policy_variant_field<double>(v, "PacePolicy", kPolicyKindValue, "value"))};
}

// The pace is a tagged union nested in the horizon, with a `kind` of its own. It is therefore
// fetched as raw JSON and given to `read_policy_pace`, not read as a plain typed field.
PolicyRead<PacePolicy> read_policy_pace_field(const Record& record) {
    const Json* pace = ZV_TRY(record.require("pace"));
    return read_policy_pace(*pace);
}

PolicyRead<HorizonPolicy> read_policy_horizon(const Json& v) {
    const std::size_t kind = ZV_TRY(policy_union_kind(v, "HorizonPolicy", kPolicyHorizonKinds));
    switch (kind) {
        case 0: {
            ZV_TRY(policy_variant_record(v, "HorizonPolicy", kPolicyKindOnly));
            return HorizonNativeLapLimit{};
        }
        case 1:
        case 2: {
            const auto record = ZV_TRY(policy_variant_record(v, "HorizonPolicy", kPolicyKindPace));
            // Both time-based kinds have the same shape, so only the index tells them apart
            // afterwards. {"kind": "nativeTimeLimit", "pace": {"kind": "explicitSeconds", "value":
            // 92.5}} becomes HorizonNativeTimeLimit holding PaceExplicitSeconds{92.5}; with
            // "earlierOfNativeLimits" the same pace ends up in the other type.
            auto pace = ZV_TRY(read_policy_pace_field(record));
            if (kind == 1) return HorizonNativeTimeLimit{pace};
            return HorizonEarlierOfNativeLimits{pace};
        }
        case 3: {
            return HorizonExplicitRemainingLaps{
                ZV_TRY(policy_variant_field<std::uint32_t>(v, "HorizonPolicy", kPolicyKindValue, "value"))};
        }
        // Can only be index 4, since `policy_union_kind` returns positions within the five-name
        // table. A sixth name would land here too unless it gets its own case.
        default: {
            const auto record = ZV_TRY(policy_variant_record(v, "HorizonPolicy", kPolicyKindValuePace));
            const double value = ZV_TRY(record.get<double>("value"));
            auto pace = ZV_TRY(read_policy_pace_field(record));
            return HorizonExplicitRemainingSeconds{value, pace};
        }
    }
}

PolicyRead<TankPolicy> read_policy_tank(const Json& v) {
    const std::size_t kind = ZV_TRY(policy_union_kind(v, "TankPolicy", kPolicyTankKinds));
    if (kind == 0) {
        ZV_TRY(policy_variant_record(v, "TankPolicy", kPolicyKindOnly));
        return TankNativeOnly{};
    }
    return TankExplicitLitres{ZV_TRY(policy_variant_field<double>(v, "TankPolicy", kPolicyKindValue, "value"))};
}

PolicyRead<RefuelRounding> read_policy_rounding(const Json& v) {
    const std::size_t kind = ZV_TRY(policy_union_kind(v, "RefuelRounding", kPolicyRoundingKinds));
    if (kind == 0) {
        ZV_TRY(policy_variant_record(v, "RefuelRounding", kPolicyKindOnly));
        return RoundingExactLitres{};
    }
    return RoundingCeilingIncrement{
        ZV_TRY(policy_variant_field<double>(v, "RefuelRounding", kPolicyKindLitres, "litres"))};
}

PolicyRead<StopWindowRule> read_policy_stop_window_rule(const Json& v) {
    // Unlike the variants, this shape leaves `allow_array` at its default, as the service and
    // top-level records do.
    const auto record = ZV_TRY(Record::read(v, RecordShape{.name = "StopWindowRule", .fields = kPolicyStopWindowFields}));
    const auto stop = ZV_TRY(record.get<std::uint8_t>("stop"));
    const auto earliest = ZV_TRY(record.get<std::uint32_t>("earliestLapFromNow"));
    const auto latest = ZV_TRY(record.get<std::uint32_t>("latestLapFromNow"));
    return StopWindowRule{stop, earliest, latest};
}

PolicyRead<ServicePolicy> read_policy_service(const Json& v) {
    const auto record = ZV_TRY(Record::read(v, RecordShape{.name = "ServicePolicy", .fields = kPolicyServiceFields}));
    ServicePolicy service;
    service.fuel_rate_litres_per_second = ZV_TRY(record.get_optional<double>("fuelRateLitresPerSecond"));
    service.fixed_stationary_seconds = ZV_TRY(record.get_optional<double>("fixedStationarySeconds"));
    service.change_tyres_each_stop = ZV_TRY(record.get<bool>("changeTyresEachStop"));
    service.tyre_service_seconds = ZV_TRY(record.get_optional<double>("tyreServiceSeconds"));
    const Json* overlap_value = ZV_TRY(record.require("overlap"));
    const std::string_view overlap = ZV_TRY(core::read_string(*overlap_value));
    // The name is matched by hand because the overlap is a bare string, not a tagged object. These
    // two branches must mirror the enum order that `policy_service_json` relies on when it indexes
    // the table.
    if (overlap == kPolicyOverlapNames[0]) {
        service.overlap = ServiceOverlap::sequential;
    } else if (overlap == kPolicyOverlapNames[1]) {
        service.overlap = ServiceOverlap::fuel_and_tyres_simultaneous;
    } else {
        return std::unexpected(core::unknown_variant(overlap, kPolicyOverlapNames));
    }
    service.pit_lane_loss_seconds = ZV_TRY(record.get_optional<double>("pitLaneLossSeconds"));
    return service;
}

// Reads a required member that has its own reader; a missing key fails before the reader runs. `T`
// cannot be deduced from the arguments, so each call names it, and it must match what the reader
// returns.
template <class T, class Reader>
PolicyRead<T> read_policy_member(const Record& record, std::string_view field, Reader reader) {
    const Json* value = ZV_TRY(record.require(field));
    return reader(*value);
}

// ---- writing ----

Json policy_pace_json(const PacePolicy& pace) {
    // `std::visit` needs a handler for each alternative, so a new pace type does not compile until
    // it has a written form. The readers give no such warning and must be extended by hand. The
    // same holds for the other variant writers.
    return std::visit(core::Overloaded{
                          [](const PaceObservedCrossingPopulation&) {
                              return Json{{"kind", kPolicyPaceKinds[0]}};
                          },
                          [](const PaceExplicitSeconds& p) {
                              return Json{{"kind", kPolicyPaceKinds[1]}, {"value", p.value}};
                          },
                      },
                      pace);
}

Json policy_consumption_json(const ConsumptionPolicy& consumption) {
    return std::visit(core::Overloaded{
                          [](const ConsumptionNativeEligibleLast& c) {
                              return Json{{"kind", kPolicyConsumptionKinds[0]}, {"count", c.count}};
                          },
                          [](const ConsumptionPartialObservedLast& c) {
                              return Json{{"kind", kPolicyConsumptionKinds[1]}, {"count", c.count}};
                          },
                          [](const ConsumptionExplicitLitresPerLap& c) {
                              return Json{{"kind", kPolicyConsumptionKinds[2]}, {"value", c.value}};
                          },
                      },
                      consumption);
}

Json policy_horizon_json(const HorizonPolicy& horizon) {
    return std::visit(
        core::Overloaded{
            [](const HorizonNativeLapLimit&) {
                return Json{{"kind", kPolicyHorizonKinds[0]}};
            },
            [](const HorizonNativeTimeLimit& h) {
                return Json{{"kind", kPolicyHorizonKinds[1]}, {"pace", policy_pace_json(h.pace)}};
            },
            [](const HorizonEarlierOfNativeLimits& h) {
                return Json{{"kind", kPolicyHorizonKinds[2]}, {"pace", policy_pace_json(h.pace)}};
            },
            [](const HorizonExplicitRemainingLaps& h) {
                return Json{{"kind", kPolicyHorizonKinds[3]}, {"value", h.value}};
            },
            [](const HorizonExplicitRemainingSeconds& h) {
                // The keys go in the order kind, value, pace. As the digest is taken over the
                // text, swapping them would change the digest of an unchanged policy.
                return Json{{"kind", kPolicyHorizonKinds[4]}, {"value", h.value}, {"pace", policy_pace_json(h.pace)}};
            },
        },
        horizon);
}

Json policy_tank_json(const TankPolicy& tank) {
    return std::visit(core::Overloaded{
                          [](const TankNativeOnly&) {
                              return Json{{"kind", kPolicyTankKinds[0]}};
                          },
                          [](const TankExplicitLitres& t) {
                              return Json{{"kind", kPolicyTankKinds[1]}, {"value", t.value}};
                          },
                      },
                      tank);
}

Json policy_rounding_json(const RefuelRounding& rounding) {
    return std::visit(core::Overloaded{
                          [](const RoundingExactLitres&) {
                              return Json{{"kind", kPolicyRoundingKinds[0]}};
                          },
                          [](const RoundingCeilingIncrement& r) {
                              return Json{{"kind", kPolicyRoundingKinds[1]}, {"litres", r.litres}};
                          },
                      },
                      rounding);
}

Json policy_service_json(const ServicePolicy& s) {
    Json out = Json::object();
    out["fuelRateLitresPerSecond"] = core::optional_json(s.fuel_rate_litres_per_second);
    out["fixedStationarySeconds"] = core::optional_json(s.fixed_stationary_seconds);
    out["changeTyresEachStop"] = s.change_tyres_each_stop;
    out["tyreServiceSeconds"] = core::optional_json(s.tyre_service_seconds);
    // The enum value is used directly as the index, with no bounds check, so every enumerator
    // needs an entry in the table.
    out["overlap"] = kPolicyOverlapNames[static_cast<std::size_t>(s.overlap)];
    out["pitLaneLossSeconds"] = core::optional_json(s.pit_lane_loss_seconds);
    return out;
}

// ---- validation ----

bool policy_within(double value, double low, double high) {
    return std::isfinite(value) && value >= low && value <= high;
}

// An absent value passes: it means the figure is not given, which is different from a given zero.
// Whoever uses the policy has to handle the gap.
bool policy_optional_within(const std::optional<double>& value, double low, double high) {
    return !value || policy_within(*value, low, high);
}

// Only these four window sizes are accepted, not the range between them: 3 and 5 pass, 4 fails,
// and so does the default of 0.
bool valid_policy_observed_count(std::uint8_t count) { return count == 2 || count == 3 || count == 5 || count == 8; }

// An explicit pace must be strictly positive; the observed one needs nothing.
bool valid_policy_pace(const PacePolicy& pace) {
    const auto* explicit_pace = std::get_if<PaceExplicitSeconds>(&pace);
    // Spelled out instead of using `policy_within`, whose inclusive lower bound would let a pace
    // of zero through. A tiny positive pace passes, 36000 passes, and 0 fails.
    return explicit_pace == nullptr ||
           (std::isfinite(explicit_pace->value) && explicit_pace->value > 0.0 && explicit_pace->value <= 36000.0);
}

bool valid_policy_consumption(const ConsumptionPolicy& consumption) {
    return std::visit(core::Overloaded{
                          [](const ConsumptionNativeEligibleLast& c) { return valid_policy_observed_count(c.count); },
                          [](const ConsumptionPartialObservedLast& c) { return valid_policy_observed_count(c.count); },
                          [](const ConsumptionExplicitLitresPerLap& c) { return policy_within(c.value, 1e-6, 2000.0); },
                      },
                      consumption);
}

bool valid_policy_horizon(const HorizonPolicy& horizon) {
    return std::visit(core::Overloaded{
                          [](const HorizonNativeLapLimit&) { return true; },
                          [](const HorizonNativeTimeLimit& h) { return valid_policy_pace(h.pace); },
                          [](const HorizonEarlierOfNativeLimits& h) { return valid_policy_pace(h.pace); },
                          [](const HorizonExplicitRemainingLaps& h) { return h.value <= 100000; },
                          [](const HorizonExplicitRemainingSeconds& h) {
                              return policy_within(h.value, 0.0, 604800.0) && valid_policy_pace(h.pace);
                          },
                      },
                      horizon);
}

bool valid_policy_stop_windows(const StrategyPolicy& p) {
    if (p.stop_windows.size() > 32) return false;
    // One slot for each value a `std::uint8_t` can hold, so indexing by `rule.stop` stays in
    // bounds whatever number was read.
    std::array<bool, 256> seen{};
    for (const StopWindowRule& rule : p.stop_windows) {
        // Stops are numbered from 1, so with `maximum_stops` at 0 any rule at all makes the policy
        // invalid. With a maximum of 2, rules for stops 1 and 2 pass and one for stop 3 fails.
        if (rule.stop < 1 || rule.stop > p.maximum_stops) return false;
        // Equal bounds are allowed and pin the stop to a single lap. Each window is judged alone;
        // windows of different stops are not compared with each other.
        if (rule.earliest_lap_from_now > rule.latest_lap_from_now || rule.latest_lap_from_now > 100000) return false;
        // A stop may have at most one window, so a second rule for stop 1 fails even if it is
        // identical to the first. Rules may otherwise come in any order.
        if (seen[rule.stop]) return false;
        seen[rule.stop] = true;
    }
    return true;
}

}  // namespace

std::expected<StrategyPolicy, core::JsonError> read_strategy_policy(const core::Json& value) {
    const auto r = ZV_TRY(Record::read(value, RecordShape{.name = "StrategyPolicy", .fields = kPolicyFields}));
    StrategyPolicy p;

    // Fields are read in table order, and the first failure ends the read, so a document with
    // several mistakes reports only the earliest. The version is merely stored here: a
    // `schemaVersion` of 2 reads fine and is refused later by `is_valid_strategy_policy`.
    p.schema_version = ZV_TRY(r.get<std::uint8_t>("schemaVersion"));
    p.policy_version = ZV_TRY(r.get<std::string>("policyVersion"));
    p.revision = ZV_TRY(r.get<std::uint64_t>("revision"));
    p.consumption = ZV_TRY(read_policy_member<ConsumptionPolicy>(r, "consumption", read_policy_consumption));
    p.reserve_laps = ZV_TRY(r.get<double>("reserveLaps"));
    p.extra_racing_laps = ZV_TRY(r.get<std::uint32_t>("extraRacingLaps"));
    p.overtime_seconds = ZV_TRY(r.get<double>("overtimeSeconds"));
    p.horizon = ZV_TRY(read_policy_member<HorizonPolicy>(r, "horizon", read_policy_horizon));
    p.tank = ZV_TRY(read_policy_member<TankPolicy>(r, "tank", read_policy_tank));
    p.maximum_future_leg_laps = ZV_TRY(r.get_optional<std::uint32_t>("maximumFutureLegLaps"));
    p.required_remaining_stops = ZV_TRY(r.get<std::uint8_t>("requiredRemainingStops"));
    p.maximum_stops = ZV_TRY(r.get<std::uint8_t>("maximumStops"));
    const std::span<const Json> windows = ZV_TRY(r.get<std::span<const Json>>("stopWindows"));
    // Rules keep their order from the document, which carries through to writing and to equality.
    // One bad element fails the whole policy; it is not skipped.
    for (const Json& element : windows) {
        p.stop_windows.push_back(ZV_TRY(read_policy_stop_window_rule(element)));
    }
    p.refuel_allowed = ZV_TRY(r.get<bool>("refuelAllowed"));
    p.rounding = ZV_TRY(read_policy_member<RefuelRounding>(r, "rounding", read_policy_rounding));
    p.service = ZV_TRY(read_policy_member<ServicePolicy>(r, "service", read_policy_service));
    return p;
}

// Writes whatever it is given without validating it. The stop windows are not sorted, so the same
// rules in another order give another text and therefore another digest.
core::Json strategy_policy_json(const StrategyPolicy& p) {
    Json windows = Json::array();
    for (const StopWindowRule& rule : p.stop_windows) {
        windows.push_back(Json{{"stop", rule.stop},
                               {"earliestLapFromNow", rule.earliest_lap_from_now},
                               {"latestLapFromNow", rule.latest_lap_from_now}});
    }
    Json out = Json::object();
    out["schemaVersion"] = p.schema_version;
    out["policyVersion"] = p.policy_version;
    out["revision"] = p.revision;
    out["consumption"] = policy_consumption_json(p.consumption);
    out["reserveLaps"] = p.reserve_laps;
    out["extraRacingLaps"] = p.extra_racing_laps;
    out["overtimeSeconds"] = p.overtime_seconds;
    out["horizon"] = policy_horizon_json(p.horizon);
    out["tank"] = policy_tank_json(p.tank);
    out["maximumFutureLegLaps"] = core::optional_json(p.maximum_future_leg_laps);
    out["requiredRemainingStops"] = p.required_remaining_stops;
    out["maximumStops"] = p.maximum_stops;
    out["stopWindows"] = std::move(windows);
    out["refuelAllowed"] = p.refuel_allowed;
    out["rounding"] = policy_rounding_json(p.rounding);
    out["service"] = policy_service_json(p.service);
    return out;
}

std::string write_strategy_policy(const StrategyPolicy& policy) {
    return core::write_json(strategy_policy_json(policy));
}

bool is_valid_strategy_policy(const StrategyPolicy& p) {
    // Both versions must match exactly; there is no upgrade path for other values here.
    if (p.schema_version != kStrategyPolicySchemaVersion || p.policy_version != kStrategyPolicyVersion) return false;
    // Revisions start at 1, so a default-constructed policy, whose revision is 0, is never valid
    // by accident.
    if (p.revision < 1 || p.revision > kMaxStrategyRevision) return false;
    if (!policy_within(p.reserve_laps, 0.0, 100.0) || p.extra_racing_laps > 1000 ||
        !policy_within(p.overtime_seconds, 0.0, 36000.0)) {
        return false;
    }
    // Requiring more stops than are allowed would leave no plan to choose: 2 required with a
    // maximum of 1 fails, while equal numbers fix the stop count.
    if (p.maximum_stops > 32 || p.required_remaining_stops > p.maximum_stops) return false;
    // No value means no limit is set on a leg. A given limit of 0 is refused, since such a leg
    // could cover no lap.
    if (p.maximum_future_leg_laps && (*p.maximum_future_leg_laps < 1 || *p.maximum_future_leg_laps > 100000)) {
        return false;
    }
    if (!valid_policy_stop_windows(p) || !valid_policy_consumption(p.consumption) || !valid_policy_horizon(p.horizon))
        return false;
    // Only the explicit tank carries a number to check; the native one passes as it is. The small
    // lower bound keeps the capacity above zero, as it does for the rounding increment below.
    if (const auto* tank = std::get_if<TankExplicitLitres>(&p.tank);
        tank && !policy_within(tank->value, 1e-6, 2000.0)) {
        return false;
    }
    if (const auto* rounding = std::get_if<RoundingCeilingIncrement>(&p.rounding);
        rounding && !policy_within(rounding->litres, 1e-6, 100.0)) {
        return false;
    }
    const ServicePolicy& s = p.service;
    // All four service figures may be absent. When given, the fuel rate must be above zero,
    // whereas the three durations may be exactly 0 for a stop whose part costs no time.
    return policy_optional_within(s.fuel_rate_litres_per_second, 1e-6, 1000.0) &&
           policy_optional_within(s.fixed_stationary_seconds, 0.0, 36000.0) &&
           policy_optional_within(s.tyre_service_seconds, 0.0, 36000.0) &&
           policy_optional_within(s.pit_lane_loss_seconds, 0.0, 36000.0);
}

}  // namespace zv::strategy
