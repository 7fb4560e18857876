/*
 * Reshapes JSON values for output: floats go through their decimal text, and objects are rebuilt
 * key by key.
 */
#include "files/json_values.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

namespace zv::files {

core::Json f32_number(float value) {
    // Infinities and NaN have no decimal digits to go through, so they are only widened.
    if (!std::isfinite(value)) return core::Json(static_cast<double>(value));
    char buffer[32];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    double widened = 0.0;
    std::from_chars(buffer, written.ptr, widened);
    return core::Json(widened);
}

core::Json sorted_keys(const core::Json& value) {
    if (value.is_array()) {
        core::Json out = core::Json::array();
        for (const core::Json& item : value) out.push_back(sorted_keys(item));
        return out;
    }
    if (!value.is_object()) return value;
    std::vector<std::string> keys;
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    // Strings compare as unsigned bytes, so "Z" comes before "a". Array items keep their order;
    // only keys are sorted.
    std::sort(keys.begin(), keys.end());
    core::Json out = core::Json::object();
    for (const std::string& key : keys) out[key] = sorted_keys(value.at(key));
    return out;
}

}  // namespace zv::files
