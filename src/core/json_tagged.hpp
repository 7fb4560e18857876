#pragma once

// Reading the parts of JSON records that many records share: the tag of an
// internally tagged record, the name of a variant that carries no data, and
// a list whose every element one reader reads.

#include "core/json.hpp"
#include "core/try.hpp"

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zv::core {

// The tag of an internally tagged record named `name`: the member `tag` of
// an object (wherever it stands), or the first value of the array form;
// gives its index in `texts`, or an unknown variant naming them.
std::expected<std::size_t, JsonError> read_tag_index(const Json& value, std::string_view tag,
                                                     std::span<const std::string_view> texts, std::string_view name);

struct TaggedValue {
    std::size_t form = 0;  // index in the tag texts
    // The object without its tag, or the array without its first element:
    // what the form's own record is read from.
    Json rest;
};

// read_tag_index, and what remains once the tag is taken. Without
// `allow_array` only an object reads.
std::expected<TaggedValue, JsonError> split_tagged_value(const Json& value, std::string_view tag,
                                                         std::span<const std::string_view> texts,
                                                         std::string_view name, bool allow_array = true);

// The index in `names` of a variant given by its name: the text, or an
// object of that one key with a null value (or, where `empty_object_too`,
// an empty object). Numbers are never taken.
std::expected<std::size_t, JsonError> read_variant_name_index(const Json& value,
                                                              std::span<const std::string_view> names,
                                                              bool empty_object_too);

// Every element of an array through `read_one`, in order; the first element
// that fails fails the list.
template <class Reader>
auto read_each(const Json& value, Reader read_one)
    -> std::expected<std::vector<typename std::invoke_result_t<Reader, const Json&>::value_type>, JsonError> {
    using Item = typename std::invoke_result_t<Reader, const Json&>::value_type;
    const std::span<const Json> items = ZV_TRY(read_array(value));
    std::vector<Item> out;
    out.reserve(items.size());
    for (const Json& item : items) out.push_back(ZV_TRY(read_one(item)));
    return out;
}

}  // namespace zv::core
