// The cloud identity texts of programme results and the Le Mans Ultimate
// combo they are read from.

#include "core/source_identity.hpp"

#include <gtest/gtest.h>

namespace zv::core {
namespace {

// The accepted texts sit on the bounds: '!' and '~' are the first and last visible ASCII
// characters, and 256 characters pass where 257 fail. '#' lies inside that range and is refused
// all the same.
TEST(SourceIdentity, IdentityTextsAreVisibleAsciiWithoutHash) {
    EXPECT_TRUE(is_valid_identity_text("!"));
    EXPECT_TRUE(is_valid_identity_text(std::string(256, '~')));
    EXPECT_FALSE(is_valid_identity_text(""));
    EXPECT_FALSE(is_valid_identity_text(std::string(257, 'a')));
    EXPECT_FALSE(is_valid_identity_text("car#1"));
    EXPECT_FALSE(is_valid_identity_text("two words"));
    EXPECT_FALSE(is_valid_identity_text("caf\xc3\xa9"));
}

TEST(SourceIdentity, ThreePartKeyJoinsWithUnitSeparator) {
    EXPECT_EQ(format_three_part_key({"c", "t", "l"}), "c\x1ft\x1fl");
    // The literal is split because a hex escape takes every hex digit after it, so "\x1f7" would
    // be read as one escape. The missing third part still leaves its separator, so the key keeps
    // two of them.
    EXPECT_EQ(format_three_part_key({"42", "7", std::nullopt}), "42\x1f" "7\x1f");
    EXPECT_EQ(format_three_part_key({}), "\x1f\x1f");
}

TEST(SourceIdentity, LmuComboNeedsAllThreeValidIds) {
    const Json good = Json::parse(R"({"sim":"lmu","carId":"bmw","trackId":"spa","layoutId":"gp"})");
    EXPECT_EQ(parse_lmu_combo(good), (SourceIdentityParts{"bmw", "spa", "gp"}));

    // Each call changes one key of a fresh copy of the good combo, so a refusal can only come from
    // that key.
    auto with = [&](const char* key, Json value) {
        Json c = good;
        c[key] = std::move(value);
        return parse_lmu_combo(c);
    };
    EXPECT_FALSE(with("sim", "iracing"));
    EXPECT_FALSE(with("carId", "bmw#2"));
    EXPECT_FALSE(with("trackId", std::string(257, 's')));
    EXPECT_TRUE(with("trackId", std::string(256, 's')));
    EXPECT_FALSE(with("layoutId", 3));
    EXPECT_FALSE(with("layoutId", nullptr));
    EXPECT_FALSE(parse_lmu_combo(Json(nullptr)));
    EXPECT_FALSE(parse_lmu_combo(Json::array({"lmu"})));
}

// For "lmu", ids of exactly three parts match on the first part alone: "Oreca/07/23" and
// "Oreca/LMP2/24" differ in both others. The remaining pairs match only when equal.
TEST(SourceIdentity, CanonicalCarIdsMatch) {
    struct Case {
        std::string_view sim, a, b;
        bool match;
    };
    const Case cases[] = {
        {"iracing", "77", "77", true},
        {"iracing", "a/b/c", "a/x/y", false},
        {"lmu", "Oreca/07/#23", "Oreca/07/#24", false},  // '#' keeps the ids apart
        {"lmu", "Oreca/07/23", "Oreca/LMP2/24", true},
        {"lmu", "Oreca/07", "Oreca/08", false},  // two parts
        {"lmu", "Oreca/07/23/1", "Oreca/07/23/2", false},
        {"lmu", "Oreca/07/23", "Ligier/07/23", false},
        {"lmu", "same", "same", true},
    };
    for (const Case& c : cases) EXPECT_EQ(canonical_ids_match(c.sim, c.a, c.b), c.match) << c.a << " " << c.b;
}

}  // namespace
}  // namespace zv::core
