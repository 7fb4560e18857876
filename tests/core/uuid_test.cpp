/*
 * Checks reading, writing, ordering and random generation of UUIDs against each other. Text goes
 * through parse_uuid into sixteen bytes, and to_string turns them back into the one lowercase
 * form. Generated ids take the same round trip, so both directions have to agree on the byte
 * order.
 */
#include "core/uuid.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace zv::core {
namespace {

TEST(Uuid, ParseAcceptsOnlyTheHyphenatedForm) {
    struct Case {
        std::string_view text;
        bool ok;
    };
    // Some refused texts have the right length of 36, so counting characters is not enough: hyphen
    // positions and each digit matter too.
    const Case cases[] = {
        {"00112233-4455-6677-8899-aabbccddeeff", true},
        {"00112233-4455-6677-8899-AABBCCDDEEFF", true},
        {"00112233-4455-6677-8899-AaBbCcDdEeFf", true},
        {"", false},
        {"{00112233-4455-6677-8899-aabbccddeeff}", false},
        {"urn:uuid:00112233-4455-6677-8899-aabbccddeeff", false},
        {"00112233445566778899aabbccddeeff", false},
        {"0011223-34455-6677-8899-aabbccddeeff", false},
        {"00112233-4455-6677-8899aabbccddeeff-", false},
        {"00112233-4455-6677-8899-aabbccddeef", false},
        {"00112233-4455-6677-8899-aabbccddeeff0", false},
        {"00112233-4455-6677-8899-aabbccddeefg", false},
        {"00112233_4455_6677_8899_aabbccddeeff", false},
        {" 0112233-4455-6677-8899-aabbccddeeff", false},
        {"+0112233-4455-6677-8899-aabbccddeeff", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_uuid(c.text).has_value(), c.ok) << c.text;
    }

    const auto id = parse_uuid("00112233-4455-6677-8899-AABBCCDDEEFF");
    ASSERT_TRUE(id);
    // The digit pairs run 00, 11 up to ff, so byte i is i * 0x11; byte 15 is 255.
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(id->bytes[i], i * 0x11) << i;
    EXPECT_EQ(id->to_string(), "00112233-4455-6677-8899-aabbccddeeff");
}

// The first byte weighs most: 01 in byte 3 outranks ff in byte 15.
TEST(Uuid, OrderingFollowsTheBytes) {
    const auto low = parse_uuid("00000000-0000-0000-0000-0000000000ff");
    const auto high = parse_uuid("00000001-0000-0000-0000-000000000000");
    ASSERT_TRUE(low && high);
    EXPECT_LT(*low, *high);
    EXPECT_NE(*low, *high);
    EXPECT_EQ(*low, *parse_uuid(low->to_string()));
}

TEST(Uuid, V4HasVersionAndVariantBitsAndIsUnique) {
    std::unordered_set<Uuid> seen;
    for (int i = 0; i < 200; ++i) {
        const Uuid id = new_uuid_v4();
        EXPECT_EQ(id.bytes[6] >> 4, 4);
        EXPECT_EQ(id.bytes[8] >> 6, 0b10);
        const std::string text = id.to_string();
        // Index 14 follows eight digits, a hyphen, four digits and a hyphen, so it is the high
        // half of byte 6.
        EXPECT_EQ(text[14], '4');
        EXPECT_EQ(parse_uuid(text), id);
        EXPECT_TRUE(seen.insert(id).second);
    }
}

}  // namespace
}  // namespace zv::core
