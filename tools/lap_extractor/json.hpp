#pragma once

// A small JSON value and a compact writer. Objects are written with their
// members in ascending byte order of the keys, whatever order they were added.

#include <concepts>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zv::lap_extractor {

class JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonObject = std::vector<std::pair<std::string, JsonValue>>;

class JsonValue {
public:
    // Floats keep their own type so that 0.0 is never written as the integer 0.
    struct Float {
        double value;
    };
    // Text already written by JsonValue::write, embedded as it is; lets a long
    // array be written piece by piece instead of held as values.
    struct Raw {
        std::string text;
    };

    JsonValue() = default;  // null
    JsonValue(bool value) : value_(value) {}
    template <std::integral Int>
        requires(!std::same_as<Int, bool>)
    JsonValue(Int value) : value_(static_cast<std::int64_t>(value)) {}
    JsonValue(Float value) : value_(value) {}
    JsonValue(std::string value) : value_(std::move(value)) {}
    // Without this a string literal would convert to bool.
    JsonValue(const char* value) : value_(std::string(value)) {}
    JsonValue(Raw value) : value_(std::move(value)) {}
    JsonValue(JsonArray value) : value_(std::move(value)) {}
    JsonValue(JsonObject value) : value_(std::move(value)) {}

    void write(std::string& out) const;

private:
    std::variant<std::monostate, bool, std::int64_t, Float, Raw, std::string, JsonArray,
                 JsonObject>
        value_;
};

std::string to_json(const JsonValue& value);

}  // namespace zv::lap_extractor
