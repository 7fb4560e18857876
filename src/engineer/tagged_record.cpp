/*
 * Splits a tagged JSON value into the index of its form and the remaining data, and matches texts
 * against fixed lists. The fixed-text reader is the enumerated reader with a list of one, while
 * the splitter does its own lookup because its tag must be a plain string. Failures come back as
 * JsonError values.
 */
#include "engineer/tagged_record.hpp"

#include "core/try.hpp"

#include <string>

namespace zv::engineer {

std::expected<std::size_t, core::JsonError> read_enumerated_text(const core::Json& value,
                                                                 std::span<const std::string_view> texts,
                                                                 std::string_view what) {
    const std::string_view text = ZV_TRY(core::read_unit_variant(value, what));
    // The index returned is the position in the caller's list, so that order is part of the
    // contract; a repeated text gives its first position.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i] == text) return i;
    }
    return std::unexpected(core::unknown_variant(text, texts));
}

std::expected<void, core::JsonError> read_fixed_text(const core::Json& value, std::string_view text) {
    const std::string_view only[] = {text};
    // The index is dropped because a list of one can only yield 0.
    ZV_TRY(read_enumerated_text(value, only, "the text `" + std::string(text) + "`"));
    return {};
}

std::expected<TaggedValue, core::JsonError> split_tagged_value(const core::Json& value,
                                                              const TaggedValueShape& shape) {
    const core::Json* tag = nullptr;
    if (value.is_object()) {
        const auto it = value.find(shape.tag);
        if (it == value.end()) return std::unexpected(core::missing_field(shape.tag));
        tag = &*it;
    } else if (shape.allow_array && value.is_array()) {
        // An empty array has no first element to take as the tag, so it must be refused before
        // front() is called.
        if (value.empty()) return std::unexpected(core::invalid_length(0, "the tag `" + std::string(shape.tag) + "`"));
        tag = &value.front();
    } else {
        return std::unexpected(core::invalid_type(value, "internally tagged enum " + std::string(shape.name)));
    }
    const std::string_view text = ZV_TRY(core::read_string(*tag));
    // Ends at the size of the list when no text matches, which the next check turns into an error.
    std::size_t form = 0;
    while (form < shape.texts.size() && shape.texts[form] != text) ++form;
    if (form == shape.texts.size()) return std::unexpected(core::unknown_variant(text, shape.texts));

    // The remainder keeps the kind of the input. With tag "kind" and texts "a" and "b",
    // {"kind":"b","x":1} gives form 1 and {"x":1}, while ["b",1] gives form 1 and [1].
    TaggedValue split{.form = form, .rest = value.is_object() ? core::Json::object() : core::Json::array()};
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            if (key != shape.tag) split.rest[key] = member;
        }
    } else {
        for (std::size_t i = 1; i < value.size(); ++i) split.rest.push_back(value[i]);
    }
    return split;
}

}  // namespace zv::engineer
