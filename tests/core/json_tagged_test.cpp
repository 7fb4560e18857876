// The shared pieces of tagged records, variant names and lists.

#include "core/json_tagged.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace zv::core {
namespace {

// Results refer to a form by its position here: lap is 0 and page is 1.
constexpr std::array<std::string_view, 2> kTaggedForms = {"lap", "page"};

// The text must be valid strict JSON, since the result is used without a check.
Json tagged_json(const char* text) { return *parse_strict(text); }

TEST(JsonTagged, TheTagStandsAnywhereInAnObjectOrFirstInAnArray) {
    // The tag sits between two other keys; the rest must come back without it and in the original
    // order.
    const auto object = split_tagged_value(tagged_json(R"({"a":1,"kind":"page","b":2})"), "kind", kTaggedForms, "Form");
    ASSERT_TRUE(object) << object.error().message;
    EXPECT_EQ(object->form, 1u);
    EXPECT_EQ(write_json(object->rest), R"({"a":1,"b":2})");
    // In an array the tag has no key, so its place as first element identifies it.
    const auto array = split_tagged_value(tagged_json(R"(["lap",1,null])"), "kind", kTaggedForms, "Form");
    ASSERT_TRUE(array);
    EXPECT_EQ(array->form, 0u);
    EXPECT_EQ(write_json(array->rest), "[1,null]");

    // Names are compared with their case, so Lap is unknown. With allow_array off an array is
    // refused even though its tag is valid.
    const struct {
        const char* text;
        bool allow_array;
        const char* message;
    } refused[] = {
        {R"({"a":1})", true, "missing field `kind`"},
        {R"({"kind":"Lap"})", true, "unknown variant `Lap`, expected `lap` or `page`"},
        {R"({"kind":{"lap":null}})", true, "invalid type: map, expected a string"},
        {"[]", true, "invalid length 0, expected struct Form"},
        {R"(["lap"])", false, "invalid type: sequence, expected internally tagged enum Form"},
        {"7", true, "invalid type: integer `7`, expected internally tagged enum Form"},
    };
    for (const auto& c : refused) {
        const auto split = split_tagged_value(tagged_json(c.text), "kind", kTaggedForms, "Form", c.allow_array);
        ASSERT_FALSE(split) << c.text;
        EXPECT_EQ(split.error().message, c.message) << c.text;
    }
}

TEST(JsonTagged, VariantNamesAndLists) {
    EXPECT_EQ(read_variant_name_index(tagged_json(R"({"page":null})"), kTaggedForms, false).value(), 1u);
    // The last argument decides about content: without it a variant written as an object may hold
    // only null, with it an empty object passes too.
    EXPECT_FALSE(read_variant_name_index(tagged_json(R"({"page":{}})"), kTaggedForms, false));
    EXPECT_EQ(read_variant_name_index(tagged_json(R"({"page":{}})"), kTaggedForms, true).value(), 1u);
    EXPECT_FALSE(read_variant_name_index(tagged_json("0"), kTaggedForms, true));

    const auto read_index = [](const Json& v) { return read_variant_name_index(v, kTaggedForms, false); };
    EXPECT_EQ(read_each(tagged_json(R"(["page","lap"])"), read_index).value(), (std::vector<std::size_t>{1, 0}));
    // One bad element fails the whole list, and its own message is passed on unchanged.
    const auto failed = read_each(tagged_json(R"(["page","map"])"), read_index);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "unknown variant `map`, expected `lap` or `page`");
    // Null is not taken for an empty list.
    EXPECT_FALSE(read_each(tagged_json("null"), read_index));
}

}  // namespace
}  // namespace zv::core
