/*
 * Checks the catalogue made from a car key, a list of tyre compounds and the index of the current
 * one. Its key is the SHA-256 digest, in hex, of a compact JSON array holding the car and the
 * compounds. The tests write that text out by hand and hash it, so a change in spacing, key order
 * or escaping shows up as a different key.
 */
#include "sim_controls/tyre_compounds.hpp"

#include "core/hash.hpp"

#include <gtest/gtest.h>

namespace zv::sim_controls {
namespace {

const std::vector<TyreCompound> kList = {{0, "Soft"}, {1, "Medium"}, {2, "Hard"}};

TEST(TyreCompoundCatalogue, KeyIsTheDigestOfTheCompactCatalogueText) {
    auto result = tyre_compound_catalogue(kList, "gt3_car", 1);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->catalogue_key,
              core::sha256_hex(R"(["gt3_car",[{"index":0,"name":"Soft"},{"index":1,"name":"Medium"},)"
                               R"({"index":2,"name":"Hard"}]])"));
    EXPECT_EQ(result->current_index, 1);
    EXPECT_EQ(result->compounds, kList);
}

TEST(TyreCompoundCatalogue, NamesAreEscapedBeforeHashing) {
    // Solidus and non-ASCII text stay as they are; quotes and control characters are escaped.
    const std::vector<TyreCompound> list = {{7, "Wet \"W\"\\/\t\x01\xC3\xA9"}};
    EXPECT_EQ(tyre_compound_catalogue_key("car", list),
              core::sha256_hex(R"(["car",[{"index":7,"name":"Wet \"W\"\\/\t\u0001)"
                               "\xC3\xA9\"}]]"));
    // The key function accepts an empty list, although tyre_compound_catalogue gives no result for
    // one.
    EXPECT_EQ(tyre_compound_catalogue_key("car", {}), core::sha256_hex(R"(["car",[]])"));
}

TEST(TyreCompoundCatalogue, CarKeyIsTrimmedOfUnicodeWhiteSpace) {
    const auto plain = tyre_compound_catalogue(kList, "gt3_car", 0);
    // E3 80 80 is the ideographic space U+3000 and C2 A0 the no-break space U+00A0. Both take
    // several bytes, so trimming only ASCII white space would leave them in the key.
    const auto padded = tyre_compound_catalogue(kList, " \t\xE3\x80\x80gt3_car\xC2\xA0\n", 0);
    ASSERT_TRUE(plain && padded);
    EXPECT_EQ(plain->catalogue_key, padded->catalogue_key);
}

TEST(TyreCompoundCatalogue, KeyFollowsCarOrderAndNames) {
    const std::string base = tyre_compound_catalogue_key("car", kList);
    EXPECT_EQ(base, tyre_compound_catalogue_key("car", kList));
    // SHA-256 gives 32 bytes, which makes 64 lower-case hex digits.
    EXPECT_EQ(base.size(), 64u);
    EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);

    // Holds the same index and name pairs as kList with the first two swapped, so order alone must
    // change the key.
    const std::vector<TyreCompound> reordered = {{1, "Medium"}, {0, "Soft"}, {2, "Hard"}};
    const std::vector<TyreCompound> renamed = {{0, "Soft"}, {1, "Medium2"}, {2, "Hard"}};
    EXPECT_NE(base, tyre_compound_catalogue_key("car", reordered));
    EXPECT_NE(base, tyre_compound_catalogue_key("car", renamed));
    EXPECT_NE(base, tyre_compound_catalogue_key("other", kList));
}

TEST(TyreCompoundCatalogue, UnusableInputsGiveNoResult) {
    struct Case {
        const char* what;
        std::optional<std::vector<TyreCompound>> list;
        std::optional<std::string_view> car;
        std::optional<std::uint8_t> current;
    };
    // The current index is looked up among the compounds' own `index` values: 9 fails because the
    // list holds 0, 1 and 2. A car key of spaces is trimmed to nothing and ends like the empty
    // one.
    const Case cases[] = {
        {"no compound list", std::nullopt, "car", 0},
        {"unknown car", kList, std::nullopt, 0},
        {"car key of spaces only", kList, "   ", 0},
        {"empty car key", kList, "", 0},
        {"current index unavailable", kList, "car", std::nullopt},
        {"current index not in the list", kList, "car", 9},
        {"empty list", std::vector<TyreCompound>{}, "car", 0},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(tyre_compound_catalogue(c.list, c.car, c.current)) << c.what;
    }
}

}  // namespace
}  // namespace zv::sim_controls
