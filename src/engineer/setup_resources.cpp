/*
 * Turns a list of setup value changes into one SHA-256 digest. Each change is built as a JSON
 * object, its two top-level raw values are folded if they are numbers, and the finished list is
 * put in canonical key order, written as text and hashed. Display texts go into the hashed text
 * too, so a different display gives a different text. The list is not sorted, which makes the
 * order of changes count.
 */
#include "engineer/setup_resources.hpp"

#include "core/hash.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::engineer {

namespace {

using core::Json;

Json setup_value_json(const SetupValue& value) {
    Json out = Json::object();
    out["valueRaw"] = value.value_raw;
    out["valueDisplay"] = value.value_display;
    return out;
}

Json setup_change_json(const SetupValueChange& change) {
    Json out = Json::object();
    out["group"] = change.group;
    out["key"] = change.key;
    out["kind"] = change.kind;
    out["from"] = setup_value_json(change.from);
    out["to"] = setup_value_json(change.to);
    return out;
}

// 2 and 2.0 must name the same value: a number becomes its double's bit
// pattern, which also keeps the digest away from the writer's float text.
bool fold_setup_number(Json& value_raw) {
    // Texts, booleans, nulls, arrays and objects pass unchanged; numbers nested inside them are
    // left to the JSON writer.
    if (!value_raw.is_number()) return true;
    double number = value_raw.get<double>();
    if (!std::isfinite(number)) return false;
    if (number == 0.0) number = 0.0;  // -0.0 as well
    static constexpr std::string_view kHexDigits = "0123456789abcdef";
    const auto bits = std::bit_cast<std::uint64_t>(number);
    std::string hex(16, '0');
    // The lowest four bits go to the last position, so the text reads from the most significant
    // digit: 2.0 gives "4000000000000000".
    for (int i = 0; i < 16; ++i) hex[static_cast<std::size_t>(15 - i)] = kHexDigits[(bits >> (4 * i)) & 0xF];
    // The tag keeps a number apart from a text that happens to hold the same sixteen digits.
    value_raw = Json::array({"number", std::move(hex)});
    return true;
}

}  // namespace

Json canonicalize_json(const Json& value) {
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& element : value) out.push_back(canonicalize_json(element));
        return out;
    }
    if (!value.is_object()) return value;
    // Pointers are sorted rather than members, so no subtree is copied just for ordering; they
    // stay valid because the input is not changed here.
    std::vector<const Json::object_t::value_type*> members;
    members.reserve(value.size());
    for (const auto& member : value.get_ref<const Json::object_t&>()) members.push_back(&member);
    // std::string compares through char_traits<char>, i.e. as unsigned bytes.
    std::ranges::sort(members, [](const auto* a, const auto* b) { return a->first < b->first; });
    Json out = Json::object();
    // Inserting in sorted order matters where the object type keeps insertion order: {"b":1,"a":2}
    // comes out as a, then b.
    for (const auto* member : members) out[member->first] = canonicalize_json(member->second);
    return out;
}

// An empty list is no error: it gives the digest of an empty array.
std::expected<std::string, EngineerErrorCode> setup_changes_digest(std::span<const SetupValueChange> changes) {
    Json list = Json::array();
    list.get_ref<Json::array_t&>().reserve(changes.size());
    for (const auto& change : changes) {
        Json element = setup_change_json(change);
        if (!fold_setup_number(element["from"]["valueRaw"]) || !fold_setup_number(element["to"]["valueRaw"])) {
            return std::unexpected(EngineerErrorCode::context_unavailable);
        }
        list.push_back(std::move(element));
    }
    // A NaN or infinity nested deeper inside a raw value cannot be written.
    auto text = core::write_json_finite(canonicalize_json(list));
    if (!text) return std::unexpected(EngineerErrorCode::context_unavailable);
    return core::sha256_hex(std::string_view(*text));
}

}  // namespace zv::engineer
