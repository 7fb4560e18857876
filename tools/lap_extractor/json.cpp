/*
 * Turns a tree of JsonValue into compact JSON text. JsonValue::write visits the variant with a
 * Writer, whose array and object overloads call write on their children, so recursion goes as deep
 * as the nesting. All levels append to the same caller-owned string, which to_json starts empty;
 * text already in it is kept.
 */
#include "json.hpp"

#include "numbers.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace zv::lap_extractor {
namespace {

struct Writer {
    std::string& out;

    void operator()(std::monostate) const { out += "null"; }
    void operator()(bool value) const { out += value ? "true" : "false"; }
    void operator()(std::int64_t value) const {
        // The longest int64, -9223372036854775808, takes 20 characters, so to_chars cannot run out
        // of room.
        std::array<char, 24> buffer{};
        const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
        out.append(buffer.data(), result.ptr);
    }
    void operator()(JsonValue::Float value) const { out += json_float(value.value); }
    void operator()(const JsonValue::Raw& value) const { out += value.text; }
    void operator()(const std::string& value) const { out += in_quotes(value); }
    void operator()(const JsonArray& values) const {
        out += '[';
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i != 0) {
                out += ',';
            }
            values[i].write(out);
        }
        out += ']';
    }
    void operator()(const JsonObject& members) const {
        // std::string compares through char_traits<char>, i.e. as unsigned bytes.
        std::vector<const JsonObject::value_type*> sorted;
        sorted.reserve(members.size());
        // Sorting pointers leaves the const members in their own order and copies no values.
        for (const auto& member : members) {
            sorted.push_back(&member);
        }
        // Duplicate keys are all written, in unspecified order among themselves, since std::sort
        // is not stable.
        std::sort(sorted.begin(), sorted.end(),
                  [](const auto* a, const auto* b) { return a->first < b->first; });
        out += '{';
        for (std::size_t i = 0; i < sorted.size(); ++i) {
            if (i != 0) {
                out += ',';
            }
            out += in_quotes(sorted[i]->first);
            out += ':';
            sorted[i]->second.write(out);
        }
        out += '}';
    }
};

}  // namespace

void JsonValue::write(std::string& out) const {
    std::visit(Writer{out}, value_);
}

std::string to_json(const JsonValue& value) {
    std::string out;
    value.write(out);
    return out;
}

}  // namespace zv::lap_extractor
