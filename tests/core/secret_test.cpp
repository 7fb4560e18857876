/*
 * Checks that wiping a string or a byte array clears its contents, and that a secret has one
 * holder at a time unless it is cloned.
 */
#include "core/secret.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace zv::core {
namespace {

TEST(Secret, WipedWhereverItGoes) {
    std::string text(40, 's');
    const char* buffer = text.data();
    wipe_secret(text);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(std::string(buffer, 40), std::string(40, '\0'));

    // Moving empties the source, clone makes an equal second secret, and assigning over a secret
    // replaces its text.
    SecretText secret(std::string("token-value"));
    SecretText moved(std::move(secret));
    EXPECT_TRUE(secret.empty());  // NOLINT(bugprone-use-after-move): a moved-from secret holds nothing
    EXPECT_EQ(moved.view(), "token-value");
    const auto copy = moved.clone();
    EXPECT_EQ(copy, moved);
    moved = SecretText(std::string("other"));
    EXPECT_EQ(moved.view(), "other");

    std::array<std::uint8_t, 4> key{1, 2, 3, 4};
    wipe_secret(key);
    EXPECT_EQ(key, (std::array<std::uint8_t, 4>{}));
}

}  // namespace
}  // namespace zv::core
