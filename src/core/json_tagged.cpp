/*
 * Finds which of a fixed list of names a JSON value selects and returns its index, for tagged
 * records and for variants without data. Each reader first checks the shape of the value, then
 * passes the text it found to one shared lookup, so unknown names fail alike. split_tagged_value
 * builds on read_tag_index and also copies what is left once the tag is removed.
 */
#include "core/json_tagged.hpp"

#include <string>

namespace zv::core {

namespace {

// Compares exactly, case included, and gives the first match.
std::expected<std::size_t, JsonError> index_of_text(std::string_view text, std::span<const std::string_view> texts) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i] == text) return i;
    }
    return std::unexpected(unknown_variant(text, texts));
}

}  // namespace

std::expected<std::size_t, JsonError> read_tag_index(const Json& value, std::string_view tag,
                                                     std::span<const std::string_view> texts, std::string_view name) {
    const Json* found = nullptr;
    if (value.is_object()) {
        const auto it = value.find(tag);
        if (it == value.end()) return std::unexpected(missing_field(tag));
        found = &*it;
    } else if (value.is_array()) {
        // An empty array has no first element to take as the tag, so it must be refused before
        // front() is called.
        if (value.empty()) return std::unexpected(invalid_length(0, "struct " + std::string(name)));
        found = &value.front();
    } else {
        return std::unexpected(invalid_type(value, "internally tagged enum " + std::string(name)));
    }
    // A tag that is not a string fails as a type error before any lookup.
    return index_of_text(ZV_TRY(read_string(*found)), texts);
}

std::expected<TaggedValue, JsonError> split_tagged_value(const Json& value, std::string_view tag,
                                                         std::span<const std::string_view> texts,
                                                         std::string_view name, bool allow_array) {
    // Must come first, as read_tag_index itself would accept an array.
    if (!allow_array && !value.is_object()) {
        return std::unexpected(invalid_type(value, "internally tagged enum " + std::string(name)));
    }
    // The tag is resolved before rest is made, so a bad tag copies nothing.
    TaggedValue split{.form = ZV_TRY(read_tag_index(value, tag, texts, name)),
                      .rest = value.is_object() ? Json::object() : Json::array()};
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            // Members are copied, so rest stays valid without value.
            if (key != tag) split.rest[key] = member;
        }
    } else {
        // Starts after the tag: ["a",1,2] leaves [1,2].
        for (std::size_t i = 1; i < value.size(); ++i) split.rest.push_back(value[i]);
    }
    return split;
}

std::expected<std::size_t, JsonError> read_variant_name_index(const Json& value,
                                                              std::span<const std::string_view> names,
                                                              bool empty_object_too) {
    std::string_view name;
    if (const auto* text = value.get_ptr<const Json::string_t*>()) {
        name = *text;
    } else if (const auto* members = value.get_ptr<const Json::object_t*>()) {
        if (members->size() != 1) return std::unexpected(invalid_value(value, "map with a single key"));
        const auto& [key, inner] = *members->begin();
        const bool empty_object = inner.is_object() && inner.empty();
        // {"a":null} passes, {"a":{}} only with the flag, and {"a":1} is a type error about the
        // inner value, reported before the name is looked up.
        if (!inner.is_null() && !(empty_object_too && empty_object)) {
            return std::unexpected(invalid_type(inner, "unit variant"));
        }
        name = key;
    } else {
        return std::unexpected(invalid_type(value, "string or map"));
    }
    return index_of_text(name, names);
}

}  // namespace zv::core
