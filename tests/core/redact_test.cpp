/*
 * Feeds texts and JSON values containing made-up secrets through the redaction functions and
 * compares the exact output, then checks how long texts are cut. Fixed markers replace secrets,
 * mail addresses and user names, whereas a UUID becomes a pseudonym that depends on the salt. The
 * JSON test also covers member names, member order and nesting depth.
 */
#include "core/redact.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zv::core {
namespace {

struct RedactCase {
    std::string input;
    std::string expected;
};

TEST(RedactText, RemovesSecretsAndPersonalDetails) {
    const std::string salt = "salt";
    // Near misses matter as much as hits: "sk-short" is too short to count as a key, and the znb_
    // token stays when an x directly precedes it. API_KEY loses its name along with the value,
    // while PASSWORD keeps its name and the match ends at the ampersand.
    const RedactCase cases[] = {
        {"key sk-abcdefgh12345 end", "key [Filtered] end"},
        {"sk-short", "sk-short"},
        {"g AIzaSyA1234567890abcdefghij x", "g [Filtered] x"},
        {"API_KEY = abc123 next", "[Filtered] next"},
        {"Authorization: Bearer abc.def-ghi", "Authorization: [Filtered]"},
        {"GET /x?key=secretvalue&y=1", "GET /x[Filtered]&y=1"},
        {"jwt eyJhbGciOi.eyJzdWIiOi.sig_nature", "jwt [Filtered]"},
        {"token znb_ABCDEFGHIJKLMNOP12 ok", "token [Filtered] ok"},
        {"xznb_ABCDEFGHIJKLMNOP12", "xznb_ABCDEFGHIJKLMNOP12"},
        {"{\"refresh_token\": \"r1\", \"n\": 2}", "{\"refresh_token\": \"[Filtered]\", \"n\": 2}"},
        {"PASSWORD=hunter2&next", "PASSWORD=[Filtered]&next"},
        {"mail me@example.co.uk now", "mail <email> now"},
        {"C:\\Users\\alice\\AppData", "C:\\Users\\<user>\\AppData"},
        {"/home/bob/.config", "/home/<user>/.config"},
        {"plain text stays", "plain text stays"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redact_text(salt, c.input), c.expected) << c.input;
    }
}

TEST(RedactText, UuidPseudonymIsSaltedAndCaseInsensitive) {
    const std::string upper = "id 123E4567-E89B-12D3-A456-426614174000 end";
    const std::string lower = "id 123e4567-e89b-12d3-a456-426614174000 end";
    const auto a = redact_text("s1", upper);
    EXPECT_EQ(a, redact_text("s1", lower));
    EXPECT_NE(a, redact_text("s2", lower));
    // The digits depend on the hash, so only the length and the opening "id <id:" are compared.
    ASSERT_EQ(a.size(), std::string("id <id:12345678> end").size());
    EXPECT_EQ(a.substr(0, 7), "id <id:");
    // Two UUIDs in one text each get their own pseudonym.
    const auto two = redact_text("s1", "123e4567-e89b-12d3-a456-426614174000 "
                                       "00000000-0000-0000-0000-000000000000");
    // A pseudonym is 13 characters, "<id:" plus 8 plus ">", and one space separates the two: 27.
    EXPECT_EQ(two.size(), 2 * 13 + 1);
}

TEST(RedactJson, FiltersSensitiveMembersSortsAndBoundsDepth) {
    using Json = nlohmann::ordered_json;
    // The ordered JSON type keeps insertion order, so the sorted output must come from the
    // redaction. Uppercase "Refresh-Token" sorts before "msg", and "refreshTokenCount" keeps its
    // number because the name is not itself a sensitive one.
    Json in = Json::parse(R"({"z":1,"Refresh-Token":"abc","refreshTokenCount":3,
                               "msg":"mail a@b.io","nested":{"password":"p"}})");
    const Json out = redact_json_value(in, "salt");
    EXPECT_EQ(out.dump(),
              R"({"Refresh-Token":"[Filtered]","msg":"mail <email>","nested":{"password":"[Filtered]"},"refreshTokenCount":3,"z":1})");

    Json deep = "leaf";
    // Wraps the leaf in 14 arrays. The walk below finds 13 still standing, with the fourteenth
    // replaced by the marker, so the leaf is never reached.
    for (int i = 0; i < 14; ++i) deep = Json::array({deep});
    const Json cut = redact_json_value(deep, "salt");
    Json walk = cut;
    int levels = 0;
    while (walk.is_array()) {
        walk = walk[0];
        ++levels;
    }
    EXPECT_EQ(levels, 13);
    EXPECT_EQ(walk, "[Filtered]");
}

TEST(Truncate, CutsAtCharacterBoundaryAndAppendsMarker) {
    EXPECT_EQ(truncate_with_marker("abc", 3), "abc");
    // The limit covers the kept text, not the marker: 3 bytes plus 14 give 17.
    EXPECT_EQ(truncate_with_marker("abcd", 3), "abc\xE2\x80\xA6[truncated]");
    // "é" is two bytes; a limit inside it falls back before it.
    EXPECT_EQ(truncate_with_marker("a\xC3\xA9z", 2), "a\xE2\x80\xA6[truncated]");
    EXPECT_EQ(kTruncatedMarker.size(), 14u);
}

}  // namespace
}  // namespace zv::core
