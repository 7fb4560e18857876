#pragma once

// Reading a measure object (from a preparation item or a stored result) into
// a `Measure` with the stint and role it belongs to. The checks run in a fixed
// order and stop at the first failure, whose short English message is the
// answer: the order decides which message a malformed measure gives.

#include "programme_model/plan.hpp"

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace zv::programme_model {

struct MeasureItem {
    Measure measure;
    std::uint64_t stint = 1;
    ObjectiveRole role = ObjectiveRole::primary;
    friend bool operator==(const MeasureItem&, const MeasureItem&) = default;
};

std::expected<MeasureItem, std::string> parse_measure_item(const Json& value);

// The `stint` key as a whole number >= 1 (an integer, or a real without a
// fraction); beyond the 64-bit range it reads as the largest value.
std::optional<std::uint64_t> read_stint_number(const Json& object);
std::optional<ObjectiveRole> read_role(const Json& object);

// A measure in its JSON value form ({kind, params} or {kind, params,
// version 2}), read by the rules of its version: how plans are read back.
std::expected<Measure, std::string> read_measure_value(const Json& value);

// Re-checks a measure built in code (a preset with the driver's changes) by
// the same rules.
std::expected<void, std::string> validate_measure(const Measure& measure);

// A real value against a range: "{name} must be a number" when not finite,
// "{name} must be an integer" with a fraction when `whole`, "{name} must be
// between {min} and {max}" outside the range.
std::expected<double, std::string> check_number_range(double value, std::string_view name, double min, double max,
                                                       bool whole);

// A JSON integer equal to `expected`; a real such as 2.0 does not count.
bool is_integer_value(const Json& value, std::uint64_t expected);

// The first element that is an object whose `measure` is an object of stint `n`.
const Json* find_item_for_stint(std::span<const Json> items, std::uint64_t n);

// The primary objective of a stored result item: the item an object, its
// `measure` an object of only `kind`, `params` and `version`, its `itemId` a
// text; the measure read as stint 1's primary. Any failure gives none.
std::optional<std::pair<std::string, Measure>> stored_primary_objective(const Json& item);

}  // namespace zv::programme_model
