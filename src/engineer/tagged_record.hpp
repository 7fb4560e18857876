#pragma once

// Records that name their form by one tag key inside the object (it may
// stand anywhere among the keys), or by the first element of their array
// form. The tag picks the form; what remains is read as that form's record.

#include "core/json.hpp"

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>

namespace zv::engineer {

struct TaggedValueShape {
    std::string_view name;  // in the error for a value that is neither object nor array
    std::string_view tag;
    std::span<const std::string_view> texts;  // the forms' tag texts, in declaration order
    bool allow_array = true;
};

struct TaggedValue {
    std::size_t form = 0;  // index in the shape's texts
    // The object without its tag, or the array without its first element.
    core::Json rest;
};

std::expected<TaggedValue, core::JsonError> split_tagged_value(const core::Json& value,
                                                              const TaggedValueShape& shape);

// The index of one of `texts`, given as the text or as an object with that
// one key and a null value; another text is an unknown variant naming them.
std::expected<std::size_t, core::JsonError> read_enumerated_text(const core::Json& value,
                                                                 std::span<const std::string_view> texts,
                                                                 std::string_view what);

// A fixed text, in the same two forms.
std::expected<void, core::JsonError> read_fixed_text(const core::Json& value, std::string_view text);

}  // namespace zv::engineer
