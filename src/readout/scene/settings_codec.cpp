/*
 * Reads and writes the JSON of settings values and splits tagged unions into a variant index and
 * the remaining data. The read_value overloads share one form: the result goes to `out`, which is
 * assigned only after a successful read, and the Status carries the error. split_tagged lets
 * read_tag turn the tag into a position in the caller's name list and hands on the rest in its
 * original form, object or array, for the variant's own reader.
 */
#include "readout/scene/settings_codec.hpp"

#include "core/json_tagged.hpp"
#include "core/try.hpp"

namespace zv::readout::codec {

std::optional<std::size_t> index_of(std::span<const std::string_view> names, std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return i;
    }
    return std::nullopt;
}

Read<std::size_t> read_enum_index(const Json& v, std::span<const std::string_view> names, bool empty_object_too) {
    return core::read_variant_name_index(v, names, empty_object_too);
}

Status read_value(const Json& v, bool& out) {
    out = ZV_TRY(core::read_bool(v));
    return {};
}

Status read_value(const Json& v, double& out) {
    out = ZV_TRY(core::read_f64(v));
    return {};
}

Status read_value(const Json& v, std::string& out) {
    out.assign(ZV_TRY(core::read_string(v)));
    return {};
}

Status read_value(const Json& v, std::vector<std::uint32_t>& out) {
    const std::span<const Json> items = ZV_TRY(core::read_array(v));
    // Values are gathered in a local vector first, so a bad item in the middle leaves `out` as it
    // was.
    std::vector<std::uint32_t> values;
    values.reserve(items.size());
    for (const auto& item : items) values.push_back(ZV_TRY(core::read_integer<std::uint32_t>(item)));
    out = std::move(values);
    return {};
}

void write_value(std::string& out, bool v) { out += v ? "true" : "false"; }
void write_value(std::string& out, double v) { core::append_f64(out, v); }
void write_value(std::string& out, const std::string& v) { core::append_json_string(out, v); }

JsonError plain_error(core::JsonErrorKind kind, std::string message) { return JsonError{kind, std::move(message), 0}; }

JsonError array_too_short(std::size_t given, std::string_view record, std::size_t fields) {
    return core::invalid_length(given, "struct " + std::string(record) + " with " + std::to_string(fields) +
                                           (fields == 1 ? " element" : " elements"));
}

// A count of 0 takes the plural, giving "0 elements in sequence", the text that
// expect_no_further_values produces.
JsonError array_too_long(std::size_t given, std::size_t fields) {
    return core::invalid_length(given, std::to_string(fields) + (fields == 1 ? " element" : " elements") +
                                           " in sequence");
}

// A string has to equal one of the names; a number is an index, and only when numbers_too is set.
// With three names, 2 is accepted, 3 and -1 are invalid values, and 1.0 is an invalid type because
// it is not an integer.
Read<std::size_t> read_tag(const Json& tag, std::span<const std::string_view> names, bool numbers_too) {
    if (const auto* text = tag.get_ptr<const Json::string_t*>()) {
        if (auto i = index_of(names, *text)) return *i;
        return std::unexpected(core::unknown_variant(*text, names));
    }
    if (numbers_too && tag.is_number_integer()) {
        // The outer test also lets negative integers in. They must be sorted out before the
        // conversion to an unsigned type, which would wrap them to huge numbers.
        if (tag.is_number_unsigned() && tag.get<std::uint64_t>() < names.size()) {
            return static_cast<std::size_t>(tag.get<std::uint64_t>());
        }
        return std::unexpected(
            core::invalid_value(tag, "variant index 0 <= i < " + std::to_string(names.size())));
    }
    return std::unexpected(core::invalid_type(tag, "variant identifier"));
}

// With the key "kind" and the names "a" and "b", {"x":1,"kind":"b"} gives variant 1 and the rest
// {"x":1}. The array form ["b",1] gives variant 1 and the rest [1]; there the tag must come first.
Read<TaggedMembers> split_tagged(const Json& v, std::string_view tag_key, std::string_view union_name,
                                 std::span<const std::string_view> names, bool numbers_too) {
    if (const auto* members = v.get_ptr<const Json::object_t*>()) {
        const Json* tag = nullptr;
        TaggedMembers out{0, Json::object()};
        for (const auto& [key, member] : *members) {
            if (key != tag_key) {
                out.rest[key] = member;
                continue;
            }
            // The pointer doubles as the mark that a tag was found, so a second one is refused
            // instead of overriding the first.
            if (tag != nullptr) return std::unexpected(core::duplicate_field(tag_key));
            tag = &member;
            out.variant = ZV_TRY(read_tag(member, names, numbers_too));
        }
        if (tag == nullptr) return std::unexpected(core::missing_field(tag_key));
        return out;
    }
    if (const auto* values = v.get_ptr<const Json::array_t*>()) {
        // Must come before front(), which is undefined on an empty array.
        if (values->empty()) return std::unexpected(core::missing_field(tag_key));
        const std::size_t variant = ZV_TRY(read_tag(values->front(), names, numbers_too));
        return TaggedMembers{variant, Json::array_t(values->begin() + 1, values->end())};
    }
    return std::unexpected(core::invalid_type(v, "internally tagged enum " + std::string(union_name)));
}

// Only the array form is limited: ["a",5] leaves one value and fails, while members left over from
// an object pass.
Status expect_no_further_values(const TaggedMembers& m) {
    if (m.rest.is_array() && !m.rest.empty()) return std::unexpected(array_too_long(m.rest.size(), 0));
    return {};
}

}  // namespace zv::readout::codec
