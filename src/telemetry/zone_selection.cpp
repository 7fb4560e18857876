#include "telemetry/zone_selection.hpp"

#include <cmath>
#include <cstdint>
#include <optional>

namespace zv::telemetry {

namespace {

constexpr std::size_t kMaxZones = 10'000;
constexpr std::int64_t kMaxZoneNumber = 10'000;

// The zone number of a well-formed element, else none.
std::optional<std::int64_t> zone_number_of(const core::Json& zone) {
    if (!zone.is_object()) return std::nullopt;
    const auto found = zone.find("zoneNumber");
    if (found == zone.end() || !found->is_number_integer()) return std::nullopt;
    // Unsigned values above the signed range are far beyond the bound anyway.
    if (found->is_number_unsigned() && found->get<std::uint64_t>() > static_cast<std::uint64_t>(kMaxZoneNumber)) {
        return std::nullopt;
    }
    const std::int64_t number = found->get<std::int64_t>();
    if (number < 1 || number > kMaxZoneNumber) return std::nullopt;
    return number;
}

// A finite number from 0 to 1; an integer counts as its value.
std::optional<double> zone_fraction(const core::Json& zone, const char* key) {
    const auto found = zone.find(key);
    if (found == zone.end() || !found->is_number()) return std::nullopt;
    const double value = found->get<double>();
    if (!std::isfinite(value) || value < 0.0 || value > 1.0) return std::nullopt;
    return value;
}

// JSON equality of a selection with an integer zone number: only an integer
// can equal it (nlohmann's own comparison would take 3.0 for 3).
bool selects(const core::Json& selection, std::int64_t number) {
    if (!selection.is_number_integer()) return false;
    if (selection.is_number_unsigned()) return selection.get<std::uint64_t>() == static_cast<std::uint64_t>(number);
    return selection.get<std::int64_t>() == number;
}

}  // namespace

bool validate_zone_selection(const core::Json& selection, const core::Json& zones) {
    if (selection.is_null()) return true;
    if (!zones.is_array() || zones.size() > kMaxZones) return false;
    const core::Json* chosen = nullptr;
    for (const core::Json& zone : zones) {
        const std::optional<std::int64_t> number = zone_number_of(zone);
        if (!number) return false;
        if (selects(selection, *number)) {
            if (chosen != nullptr) return false;
            chosen = &zone;
        }
    }
    if (chosen == nullptr) return false;
    const std::optional<double> start = zone_fraction(*chosen, "startDistPct");
    const std::optional<double> end = zone_fraction(*chosen, "endDistPct");
    return start && end && *start < *end;
}

}  // namespace zv::telemetry
