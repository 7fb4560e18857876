/*
 * Pins the digest of a list of setup changes to the SHA-256 of one exact canonical JSON text, and
 * checks the canonical form on its own. The digest tests build changes with a helper that fixes
 * the labels and varies only the raw values, so a difference in digest comes from those values
 * unless a test edits another field.
 */
#include "engineer/setup_resources.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/hash.hpp"

namespace zv::engineer {
namespace {

using core::Json;

SetupValueChange camber_change(Json from_raw, Json to_raw) {
    return SetupValueChange{.group = "Front",
                            .key = "camber",
                            .kind = "numeric",
                            .from = {.value_display = "-3.0 deg", .value_raw = std::move(from_raw)},
                            .to = {.value_display = "-2.5 deg", .value_raw = std::move(to_raw)}};
}

std::string digest_of(const std::vector<SetupValueChange>& changes) {
    auto digest = setup_changes_digest(changes);
    EXPECT_TRUE(digest.has_value());
    // EXPECT has already recorded a failure here; the empty string lets the test go on without
    // reading a missing digest.
    return digest ? *digest : std::string();
}

TEST(SetupResources, DigestOfTheCanonicalText) {
    // Keys sorted at every depth and numbers as their bit patterns: the digest
    // is that of this exact text.
    const std::string expected_text =
        R"([{"from":{"valueDisplay":"-3.0 deg","valueRaw":["number","3ff8000000000000"]},)"
        R"("group":"Front","key":"camber","kind":"numeric",)"
        R"("to":{"valueDisplay":"-2.5 deg","valueRaw":{"a":[{"x":1,"y":2}],"b":"2"}}}])";
    // Only a raw value that is itself a number gets the tagged form: 1.5 becomes 3ff8000000000000,
    // while the 1 and 2 nested here stay plain JSON.
    const auto to = *core::parse_strict(R"({"b":"2","a":[{"y":2,"x":1}]})");
    EXPECT_EQ(digest_of({camber_change(1.5, to)}), core::sha256_hex(std::string_view(expected_text)));
    EXPECT_EQ(digest_of({}), core::sha256_hex(std::string_view("[]")));
}

TEST(SetupResources, EqualValuesGiveEqualDigests) {
    const std::string integer = digest_of({camber_change(2, 0)});
    EXPECT_EQ(digest_of({camber_change(2.0, 0)}), integer);
    // The bits of -0.0 differ from those of 0, so the sign of zero must be dropped before they are
    // written.
    EXPECT_EQ(digest_of({camber_change(2U, -0.0)}), integer);
    EXPECT_EQ(digest_of({camber_change(2, 0.0)}), integer);
    EXPECT_NE(digest_of({camber_change("2", 0)}), integer);
    EXPECT_NE(digest_of({camber_change(2, nullptr)}), integer);

    const auto a = camber_change(1, 2);
    auto b = camber_change(3, 4);
    b.key = "toe";
    EXPECT_NE(digest_of({a, b}), digest_of({b, a}));
}

TEST(SetupResources, NonFiniteNumbersMakeTheContextUnavailable) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The third change hides its NaN in an array, so the check must reach nested values.
    for (const auto& change : {camber_change(inf, 1), camber_change(1, nan), camber_change(1, Json::array({nan}))}) {
        const std::vector<SetupValueChange> list{change};
        const auto digest = setup_changes_digest(list);
        ASSERT_FALSE(digest.has_value());
        EXPECT_EQ(digest.error(), EngineerErrorCode::context_unavailable);
    }
}

TEST(SetupResources, CanonicalizeSortsKeysAsBytesAndKeepsArrayOrder) {
    // "B" (0x42) sorts before "a" (0x61), and the accented key, which starts with 0xC3, after
    // both.
    const auto value = *core::parse_strict(R"({"b":[3,{"d":1,"c":2}],"\u00e9":0,"B":1,"a":null})");
    EXPECT_EQ(core::write_json(canonicalize_json(value)),
              "{\"B\":1,\"a\":null,\"b\":[3,{\"c\":2,\"d\":1}],\"\xC3\xA9\":0}");
}

}  // namespace
}  // namespace zv::engineer
