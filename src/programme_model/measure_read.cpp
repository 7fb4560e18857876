/*
 * Turns a JSON measure into a typed `Measure`, or into the message of the first check that fails.
 * One entry point takes measures that carry a stint and a role, another takes the bare form; both
 * confirm the outer keys and then let the presence of `version` choose between read_v1 and
 * read_v2. Those settle the kind and check `params` by key, number range and allowed word. The key
 * check has to run before an object is indexed with [], because the readers rely on the required
 * keys being there. No state is kept between calls.
 */
#include "programme_model/measure_read.hpp"

#include "core/try.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

namespace zv::programme_model {

namespace {

using Keys = std::initializer_list<std::string_view>;

// Writes a range bound for a message in plain digits, without an exponent: 900000 gives "900000"
// and 0.05 gives "0.05". The 64 characters are ample for the bounds passed in this file, but a
// value such as 1e300 needs far more in fixed notation, so bounds have to stay modest.
std::string bound_text(double value) {
    std::array<char, 64> buffer{};
    const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed).ptr;
    return std::string(buffer.data(), end);
}

// Unknown keys are looked for in ascending byte order, then the required keys in list order.
std::expected<void, std::string> check_keys(const Json& object, std::string_view context, Keys required,
                                            Keys optional) {
    // Sorting the names makes the answer independent of how the object stores its members: with
    // "zoom" and "abc" both unknown, "abc" is the one reported.
    std::vector<std::string_view> keys;
    keys.reserve(object.size());
    for (const auto& [key, value] : object.items()) keys.emplace_back(key);
    std::sort(keys.begin(), keys.end());
    const auto listed = [](Keys list, std::string_view key) {
        return std::find(list.begin(), list.end(), key) != list.end();
    };
    // Unknown keys come before missing ones, so a misspelt key is named as it was written:
    // {"minLap": 3, "consecutive": true} answers unknown key "minLap", not missing key "minLaps".
    for (const auto key : keys) {
        if (!listed(required, key) && !listed(optional, key)) {
            return std::unexpected(std::string(context) + ": unknown key \"" + std::string(key) + "\"");
        }
    }
    for (const auto key : required) {
        if (!object.contains(key)) {
            return std::unexpected(std::string(context) + ": missing key \"" + std::string(key) + "\"");
        }
    }
    return {};
}

// Integers and reals are both read as double, so with `whole` set 3.0 passes as 3. The type is
// tested here, and the range rules are left to check_number_range, which also serves values that
// do not come from JSON.
std::expected<double, std::string> check_number(const Json& value, std::string_view name, double min, double max,
                                                bool whole) {
    if (!value.is_number()) return std::unexpected(std::string(name) + " must be a number");
    return check_number_range(value.get<double>(), name, min, max, whole);
}

// A value that is not text and an unknown word fall through to the same message. The match is
// exact, including case.
std::expected<IdealConditions, std::string> check_conditions(const Json& value) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text == "similar") return IdealConditions::similar;
        if (text == "any") return IdealConditions::any;
    }
    return std::unexpected(std::string("idealConditions must be similar or any"));
}

// Shared by both versions, whose laps measures take the same parameters. The whole-number range 1
// to 50 is what lets the double be narrowed to uint8_t without loss; a higher limit would have to
// respect that type.
std::expected<LapsParams, std::string> read_laps(const Json& params) {
    ZV_TRY(check_keys(params, "laps.params", {"minLaps", "consecutive"}, {}));
    auto min_laps = ZV_TRY(check_number(params["minLaps"], "minLaps", 1, 50, true));
    const Json& consecutive = params["consecutive"];
    if (!consecutive.is_boolean()) return std::unexpected(std::string("consecutive must be a boolean"));
    return LapsParams{.min_laps = static_cast<std::uint8_t>(min_laps), .consecutive = consecutive.get<bool>()};
}

std::expected<Measure, std::string> read_consistency_v1(const Json& params) {
    ZV_TRY(check_keys(params, "consistency.params", {"lastN"}, {"maxSigmaPct", "maxSigmaMs", "maxPaceDeltaPct"}));
    auto last_n = ZV_TRY(check_number(params["lastN"], "lastN", 3, 20, true));
    const bool pct = params.contains("maxSigmaPct");
    const bool ms = params.contains("maxSigmaMs");
    // The two flags are equal when both limits are given or neither is, and both cases are
    // refused. From here on exactly one of the two sigma fields is assigned.
    if (pct == ms) return std::unexpected(std::string("consistency needs exactly one of maxSigmaPct / maxSigmaMs"));
    ConsistencyParams out{.last_n = static_cast<std::uint8_t>(last_n)};
    if (pct) {
        auto v = ZV_TRY(check_number(params["maxSigmaPct"], "maxSigmaPct", 0.05, 5, false));
        out.max_sigma_pct = v;
    } else {
        auto v = ZV_TRY(check_number(params["maxSigmaMs"], "maxSigmaMs", 50, 5000, false));
        out.max_sigma_ms = v;
    }
    if (params.contains("maxPaceDeltaPct")) {
        auto v = ZV_TRY(check_number(params["maxPaceDeltaPct"], "maxPaceDeltaPct", 0, 10, false));
        out.max_pace_delta_pct = v;
    }
    return ConsistencyV1{out};
}

// The mode is used twice: first to decide which keys are allowed, then to choose the alternative
// to build. The values in between are read without looking at the mode, because the key check has
// already refused those that do not belong to it.
std::expected<Measure, std::string> read_best_lap_v1(const Json& params) {
    static constexpr std::string_view kModeMessage =
        "bestLap.mode must be idealHalfway, previousBestMinus or absolute (averageHalfway: the quick programme)";
    const auto mode_it = params.find("mode");
    const std::string mode = mode_it != params.end() && mode_it->is_string() ? mode_it->get<std::string>() : "";
    std::expected<void, std::string> keys;
    if (mode == "absolute") {
        keys = check_keys(params, "bestLap.params", {"mode", "absoluteMs"}, {});
    } else if (mode == "previousBestMinus") {
        keys = check_keys(params, "bestLap.params", {"mode", "marginMs"}, {});
    } else if (mode == "idealHalfway") {
        keys = check_keys(params, "bestLap.params", {"mode"}, {"marginMs", "idealConditions"});
    } else if (mode == "averageHalfway") {
        keys = check_keys(params, "bestLap.params", {"mode"}, {"extraMs", "idealConditions"});
    } else {
        // An unknown mode is answered before any key is checked, since the allowed keys depend on
        // it.
        return std::unexpected(std::string(kModeMessage));
    }
    if (!keys) return std::unexpected(std::move(keys.error()));

    std::optional<double> margin, absolute, extra;
    bool any = false;
    if (params.contains("marginMs")) {
        auto v = ZV_TRY(check_number(params["marginMs"], "marginMs", 0, 5000, false));
        margin = v;
    }
    if (params.contains("absoluteMs")) {
        auto v = ZV_TRY(check_number(params["absoluteMs"], "absoluteMs", 20000, 900000, false));
        absolute = v;
    }
    if (params.contains("extraMs")) {
        auto v = ZV_TRY(check_number(params["extraMs"], "extraMs", 0, 1000, false));
        extra = v;
    }
    if (params.contains("idealConditions")) {
        auto v = ZV_TRY(check_conditions(params["idealConditions"]));
        // A missing idealConditions leaves `any` false, which is the same outcome as "similar".
        any = v == IdealConditions::any;
    }
    BestLapV1 out{.any_conditions = any};
    // Dereferencing `margin` and `absolute` is sound because their modes list those keys as
    // required. For idealHalfway the margin is passed on as an optional, so leaving it out stays
    // distinct from 0, while averageHalfway turns a missing extraMs into 0.
    if (mode == "previousBestMinus") {
        out.mode = PreviousBestMinus{*margin};
    } else if (mode == "absolute") {
        out.mode = AbsoluteLap{*absolute};
    } else if (mode == "averageHalfway") {
        out.mode = AverageHalfway{extra.value_or(0)};
    } else {
        out.mode = IdealHalfway{margin};
    }
    return out;
}

// Callers must have checked that `kind` and `params` exist. The kind is judged before the type of
// `params`, the reverse of read_v2: with kind "x" and params 3 this function complains about the
// kind, the other about params.
std::expected<Measure, std::string> read_v1(const Json& object) {
    const Json& kind = object["kind"];
    const std::string text = kind.is_string() ? kind.get<std::string>() : "";
    if (text != "laps" && text != "consistency" && text != "bestLap") {
        return std::unexpected(std::string("kind must be laps, consistency or bestLap"));
    }
    const Json& params = object["params"];
    if (!params.is_object()) return std::unexpected(std::string("params must be an object"));
    if (text == "laps") {
        auto laps = ZV_TRY(read_laps(params));
        return LapsV1{laps};
    }
    if (text == "consistency") return read_consistency_v1(params);
    return read_best_lap_v1(params);
}

// Stricter than version 1: the branches pass no optional keys, so a value that version 1 would
// default, such as idealConditions, has to be written out. The caller must have checked that
// `kind` and `params` exist.
std::expected<Measure, std::string> read_v2(const Json& object) {
    const Json& params = object["params"];
    if (!params.is_object()) return std::unexpected(std::string("params must be an object"));
    const Json& kind = object["kind"];
    const std::string text = kind.is_string() ? kind.get<std::string>() : "";
    if (text == "laps") {
        auto laps = ZV_TRY(read_laps(params));
        return LapsV2{laps};
    }
    if (text == "bestLap") {
        // There is a single mode here, so the keys can be checked first. A measure without `mode`
        // therefore gets the missing-key message, and the mode message needs an otherwise complete
        // set of keys.
        ZV_TRY(check_keys(params, "bestLap.params", {"mode", "toleranceMs", "idealConditions"}, {}));
        const Json& mode = params["mode"];
        if (!mode.is_string() || mode.get_ref<const std::string&>() != "idealHalfway") {
            return std::unexpected(std::string("v2 mode must be idealHalfway"));
        }
        auto tolerance = ZV_TRY(check_number(params["toleranceMs"], "toleranceMs", 0, 1000, false));
        auto conditions = ZV_TRY(check_conditions(params["idealConditions"]));
        return BestLapV2{.tolerance_ms = tolerance, .ideal_conditions = conditions};
    }
    if (text == "qualifying") {
        ZV_TRY(check_keys(params, "qualifying.params", {"attempts", "maxDeltaPct", "idealConditions"}, {}));
        auto attempts = ZV_TRY(check_number(params["attempts"], "attempts", 1, 10, true));
        auto delta = ZV_TRY(check_number(params["maxDeltaPct"], "maxDeltaPct", 0, 3, false));
        auto conditions = ZV_TRY(check_conditions(params["idealConditions"]));
        return QualifyingV2{{.attempts = static_cast<std::uint8_t>(attempts),
                             .max_delta_pct = delta,
                             .ideal_conditions = conditions}};
    }
    if (text == "consistency") {
        ZV_TRY(check_keys(params, "consistency.params", {"lastN", "maxSigmaPct", "maxPaceDeltaPct"}, {}));
        // An exact integer match, not a range: 5.0 is refused here, while version 1 accepts 5.0
        // and other whole values from 3 to 20.
        if (!is_integer_value(params["lastN"], 5)) return std::unexpected(std::string("v2 lastN must be 5"));
        auto sigma = ZV_TRY(check_number(params["maxSigmaPct"], "maxSigmaPct", 0.05, 5, false));
        auto pace = ZV_TRY(check_number(params["maxPaceDeltaPct"], "maxPaceDeltaPct", 0, 10, false));
        return ConsistencyV2{{.last_n = 5, .max_sigma_pct = sigma, .max_pace_delta_pct = pace}};
    }
    // A kind that is not text ends here too.
    return std::unexpected(std::string("unsupported v2 measure kind"));
}

}  // namespace

// The same whole number can be stored as unsigned or as signed, so each is read in its own type. A
// value set from a C++ int, like the stint in stored_primary_objective, may be the signed sort.
bool is_integer_value(const Json& value, std::uint64_t expected) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() == expected;
    if (value.is_number_integer()) return value.get<std::int64_t>() == static_cast<std::int64_t>(expected);
    return false;
}

std::expected<double, std::string> check_number_range(double value, std::string_view name, double min, double max,
                                                       bool whole) {
    // Has to come first: comparisons with NaN are false, so NaN would slip through the range test
    // below.
    if (!std::isfinite(value)) return std::unexpected(std::string(name) + " must be a number");
    // A fraction is reported before the range: 50.5 against 1 to 50 answers "must be an integer".
    if (whole && std::trunc(value) != value) return std::unexpected(std::string(name) + " must be an integer");
    if (value < min || value > max) {
        return std::unexpected(std::string(name) + " must be between " + bound_text(min) + " and " + bound_text(max));
    }
    return value;
}

std::optional<std::uint64_t> read_stint_number(const Json& object) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find("stint");
    if (it == object.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto n = it->get<std::uint64_t>();
        return n >= 1 ? std::optional(n) : std::nullopt;
    }
    if (it->is_number_integer()) {
        const auto n = it->get<std::int64_t>();
        return n >= 1 ? std::optional(static_cast<std::uint64_t>(n)) : std::nullopt;
    }
    if (it->is_number_float()) {
        const double d = it->get<double>();
        // 2.0 goes on as 2, while 2.5 and 0.5 give none. Testing for finite values first makes
        // infinity give none as well, instead of reaching the saturating branch.
        if (!std::isfinite(d) || std::trunc(d) != d || d < 1) return std::nullopt;
        // 2^64 and above saturate.
        if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
        // By now `d` is whole, at least 1 and below 2^64. Casting a larger real would be undefined
        // behaviour, which is why the cap stands before this line.
        return static_cast<std::uint64_t>(d);
    }
    return std::nullopt;
}

// A missing role, a role that is not text and an unknown word look alike to the caller;
// parse_measure_item puts its own message on them.
std::optional<ObjectiveRole> read_role(const Json& object) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find("role");
    if (it == object.end() || !it->is_string()) return std::nullopt;
    const auto& text = it->get_ref<const std::string&>();
    if (text == "primary") return ObjectiveRole::primary;
    if (text == "condition") return ObjectiveRole::condition;
    return std::nullopt;
}

std::expected<MeasureItem, std::string> parse_measure_item(const Json& value) {
    if (!value.is_object()) return std::unexpected(std::string("measure must be an object"));
    ZV_TRY(check_keys(value, "measure", {"stint", "role", "kind", "params"}, {"version"}));
    const auto stint = read_stint_number(value);
    if (!stint) return std::unexpected(std::string("stint must be an integer >= 1"));
    const auto role = read_role(value);
    if (!role) return std::unexpected(std::string("role must be primary or condition"));
    std::expected<Measure, std::string> measure;
    // The presence of `version`, not its value, selects the rules, so an explicit version 1 is
    // refused rather than read as version 1. A version 2 measure in stint 2 gets the same message,
    // before its kind or params are looked at.
    if (value.contains("version")) {
        if (!is_integer_value(value["version"], 2) || *stint != 1) {
            return std::unexpected(std::string("v2 measure requires version 2 and stint 1"));
        }
        measure = read_v2(value);
    } else {
        measure = read_v1(value);
    }
    if (!measure) return std::unexpected(std::move(measure.error()));
    return MeasureItem{.measure = std::move(*measure), .stint = *stint, .role = *role};
}

// Follows parse_measure_item, but here `stint` and `role` count as unknown keys. With no stint to
// look at, the rule that ties version 2 to stint 1 cannot be checked here.
std::expected<Measure, std::string> read_measure_value(const Json& value) {
    if (!value.is_object()) return std::unexpected(std::string("measure must be an object"));
    ZV_TRY(check_keys(value, "measure", {"kind", "params"}, {"version"}));
    if (value.contains("version")) {
        if (!is_integer_value(value["version"], 2)) return std::unexpected(std::string("version must be 2"));
        return read_v2(value);
    }
    return read_v1(value);
}

// Writes the measure out and reads it back, so the limits live in the readers alone; the parsed
// copy is discarded. measure_to_value and the readers have to change together, because a key that
// one writes and the other does not know makes the measure fail.
std::expected<void, std::string> validate_measure(const Measure& measure) {
    ZV_TRY(read_measure_value(measure_to_value(measure)));
    return {};
}

// Returns a pointer into `items`, valid as long as those elements are, or null when nothing
// matches.
const Json* find_item_for_stint(std::span<const Json> items, std::uint64_t n) {
    for (const auto& item : items) {
        if (!item.is_object()) continue;
        const auto measure = item.find("measure");
        if (measure == item.end() || !measure->is_object()) continue;
        // An unreadable stint is an empty optional and equals no `n`. Nothing else in the measure
        // is checked, so an item with a broken kind or params can still be the match.
        if (read_stint_number(*measure) == n) return &item;
    }
    return nullptr;
}

std::optional<std::pair<std::string, Measure>> stored_primary_objective(const Json& item) {
    if (!item.is_object()) return std::nullopt;
    const auto measure = item.find("measure");
    if (measure == item.end() || !measure->is_object()) return std::nullopt;
    // A stored `stint` or `role` is refused because both are set below; without this test a stored
    // stint 2 would be overwritten with 1 and accepted.
    for (const auto& [key, value] : measure->items()) {
        if (key != "kind" && key != "params" && key != "version") return std::nullopt;
    }
    const auto item_id = item.find("itemId");
    if (item_id == item.end() || !item_id->is_string()) return std::nullopt;
    // Completing a copy leaves the caller's item untouched and lets parse_measure_item apply its
    // full rules. Stint 1 is also the one stint in which it takes a version 2 measure.
    Json copy = *measure;
    copy["stint"] = 1;
    copy["role"] = "primary";
    auto parsed = parse_measure_item(copy);
    if (!parsed) return std::nullopt;
    return std::pair(item_id->get<std::string>(), std::move(parsed->measure));
}

}  // namespace zv::programme_model
