/*
 * Runs the channel value checks and the two text-key checks against tables of edge cases. A
 * channel check takes a read status and a value and yields either an accepted value or an issue
 * together with the refused value. The text checks answer yes or no for a key with a given prefix.
 */
#include "live/channel_checks.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace zv::live {
namespace {

// With this status the value itself is judged; the first two rows of the table use other statuses,
// which decide the result alone.
constexpr auto kRead = ChannelRead::read;
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

ChannelCheck valid(float v) { return ChannelCheck::valid_f32(v); }
// The refused value is part of the expected result, so a check that reports the right issue but
// loses the value fails too.
ChannelCheck bad(ChannelIssue issue, float v) { return ChannelCheck::invalid_f32(issue, v); }

struct CheckCase {
    std::string name;
    // Held as a callable so that the check runs inside the loop, where a mismatch is reported
    // under the case name.
    std::function<ChannelCheck()> check;
    ChannelCheck expected;
};

// The rows pin an order of tests: read status, then NaN or infinity, then sentinel, then range.
// That is why 500000 is a sentinel and not merely above 50000, and why -1 is refused as a sentinel
// even inside the range -5 to 5.
TEST(ChannelChecks, AdmitOrRefuseValuesByRule) {
    using I = ChannelIssue;
    // Percentages tolerate a small overshoot and are clamped: 1.0005 becomes 1 and -0.0005 becomes
    // 0, while 1.002 is refused unchanged. The complement of 0.25 is 0.75, but a refused 2.0 is
    // reported as given, not as -1. A negative index is reported by its 32-bit pattern, so -1
    // shows as 0xFFFFFFFF. Slots run from 1 to 64, with 0 and all ones as sentinels. The day span
    // accepts 3600 and already refuses 3600.5.
    const std::vector<CheckCase> cases{
        {"read failures pass through", [] { return check_channel_finite(ChannelRead::unreadable, 1.0f); },
         bad(I::unreadable, 1.0f)},
        {"wrong type passes through", [] { return check_channel_slot(ChannelRead::wrong_type, 3); },
         ChannelCheck::invalid(I::wrong_type, 3)},
        {"finite NaN", [] { return check_channel_finite(kRead, kNan); }, bad(I::non_finite, kNan)},
        {"hour span -1", [] { return check_channel_hour_span(kRead, -1.0f); }, bad(I::sentinel, -1.0f)},
        {"hour span 0", [] { return check_channel_hour_span(kRead, 0.0f); }, bad(I::sentinel, 0.0f)},
        {"hour span -2", [] { return check_channel_hour_span(kRead, -2.0f); }, bad(I::out_of_range, -2.0f)},
        {"hour span 3600", [] { return check_channel_hour_span(kRead, 3600.0f); }, valid(3600.0f)},
        {"index -1", [] { return check_channel_index(kRead, -1); }, ChannelCheck::invalid(I::sentinel, 0xFFFFFFFF)},
        {"index -2", [] { return check_channel_index(kRead, -2); }, ChannelCheck::invalid(I::out_of_range, 0xFFFFFFFE)},
        {"index 7", [] { return check_channel_index(kRead, 7); }, ChannelCheck::valid_u32(7)},
        {"small magnitude 4", [] { return check_channel_small_magnitude(kRead, -4.0f); }, valid(-4.0f)},
        {"small magnitude 4.5", [] { return check_channel_small_magnitude(kRead, 4.5f); }, bad(I::out_of_range, 4.5f)},
        {"pct 1.0005 clamps", [] { return check_channel_pct(kRead, 1.0005f); }, valid(1.0f)},
        {"pct 1.002", [] { return check_channel_pct(kRead, 1.002f); }, bad(I::out_of_range, 1.002f)},
        {"pct -0.0", [] { return check_channel_pct(kRead, -0.0f); }, valid(0.0f)},
        {"pct -0.0005 clamps", [] { return check_channel_pct(kRead, -0.0005f); }, valid(0.0f)},
        {"pct -1", [] { return check_channel_pct(kRead, -1.0f); }, bad(I::sentinel, -1.0f)},
        {"pct infinite", [] { return check_channel_pct(kRead, kInf); }, bad(I::non_finite, kInf)},
        {"fraction -1 has no sentinel", [] { return check_channel_fraction(kRead, -1.0f); },
         bad(I::out_of_range, -1.0f)},
        {"fraction complement", [] { return check_channel_fraction_complement(kRead, 0.25f); }, valid(0.75f)},
        {"fraction complement refused", [] { return check_channel_fraction_complement(kRead, 2.0f); },
         bad(I::out_of_range, 2.0f)},
        {"range max inclusive", [] { return check_channel_range(kRead, 10.0f, {0, 10, false}); }, valid(10.0f)},
        {"range max exclusive", [] { return check_channel_range(kRead, 10.0f, {0, 10, true}); },
         bad(I::out_of_range, 10.0f)},
        {"range or sentinel -1", [] { return check_channel_range_or_sentinel(kRead, -1.0f, {-5, 5, false}); },
         bad(I::sentinel, -1.0f)},
        {"signed hour absent", [] { return check_channel_signed_hour(kRead, 1.0f, false); }, bad(I::sentinel, 1.0f)},
        {"signed hour -3600", [] { return check_channel_signed_hour(kRead, -3600.0f, true); }, valid(-3600.0f)},
        {"signed hour 3601", [] { return check_channel_signed_hour(kRead, 3601.0f, true); },
         bad(I::out_of_range, 3601.0f)},
        {"to 50000 at 500000", [] { return check_channel_to_50000(kRead, 500000.0f); }, bad(I::sentinel, 500000.0f)},
        {"to 50000 at 50000", [] { return check_channel_to_50000(kRead, 50000.0f); }, valid(50000.0f)},
        {"to 50000 at 50001", [] { return check_channel_to_50000(kRead, 50001.0f); }, bad(I::out_of_range, 50001.0f)},
        {"day span 0", [] { return check_channel_day_span(kRead, 0.0f); }, bad(I::sentinel, 0.0f)},
        {"day span 3600", [] { return check_channel_day_span(kRead, 3600.0f); }, valid(3600.0f)},
        {"day span 3600.5", [] { return check_channel_day_span(kRead, 3600.5f); }, bad(I::out_of_range, 3600.5f)},
        {"day span 90000", [] { return check_channel_day_span(kRead, 90000.0f); }, bad(I::out_of_range, 90000.0f)},
        {"slot 64", [] { return check_channel_slot(kRead, 64); }, ChannelCheck::valid_u32(64)},
        {"slot 65", [] { return check_channel_slot(kRead, 65); }, ChannelCheck::invalid(I::out_of_range, 65)},
        {"slot 0", [] { return check_channel_slot(kRead, 0); }, ChannelCheck::invalid(I::sentinel, 0)},
        {"slot all ones", [] { return check_channel_slot(kRead, 0xFFFFFFFF); },
         ChannelCheck::invalid(I::sentinel, 0xFFFFFFFF)},
    };
    for (const CheckCase& c : cases) {
        // Comparing words instead of floats lets the NaN row match, since NaN never equals itself.
        EXPECT_EQ(c.check().word(), c.expected.word()) << c.name;
    }
}

TEST(TextChecks, PrefixAndU32AcceptsOnlyPlainDecimalsThatFit) {
    const std::string_view prefix = "iracing:car:";
    // An absent text passes, but a present one needs the prefix and a number from 1 to 4294967295
    // in its plain form. So 0, a leading zero, a plus sign, trailing letters and an empty number
    // are refused, and 4294967296 fails by one.
    const std::vector<std::pair<std::optional<std::string>, bool>> cases{
        {std::nullopt, true},
        {"iracing:car:1", true},
        {"iracing:car:4294967295", true},
        {"iracing:car:4294967296", false},
        {"iracing:car:99999999999", false},
        {"iracing:car:012", false},
        {"iracing:car:0", false},
        {"iracing:car:", false},
        {"iracing:car:+5", false},
        {"iracing:car:5a", false},
        {"iracing:track:5", false},
    };
    for (const auto& [text, expected] : cases) {
        // The fallback text only labels the absent case in the failure message.
        EXPECT_EQ(has_prefix_and_u32(text, prefix), expected) << text.value_or("(absent)");
    }
}

TEST(TextChecks, PrefixWithoutSpaceRefusesAnyUnicodeWhiteSpace) {
    const std::string_view prefix = "lmu:car:";
    // The part after the prefix must be non-empty and free of white space anywhere, not just at
    // its ends. The last four rows hold multi-byte spaces that an ASCII-only test would let
    // through, while the two bytes of an accented letter must pass. The hair space literal is
    // split because the b after it would otherwise be read as another hex digit of the escape.
    const std::vector<std::pair<std::string, bool>> cases{
        {"lmu:car:hyper_a-1.2", true},
        {"lmu:car:caf\xC3\xA9", true},  // non-space UTF-8 is fine
        {"lmu:car:", false},
        {"lmu:track:x", false},
        {"lmu:car:a b", false},
        {"lmu:car:a\tb", false},
        {"lmu:car:a\xC2\xA0", false},      // no-break space
        {"lmu:car:\xE2\x80\x8A" "b", false},  // hair space
        {"lmu:car:\xE3\x80\x80", false},   // ideographic space
        {"lmu:car:\xE1\x9A\x80", false},   // ogham space mark
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(has_prefix_without_space(text, prefix), expected) << text;
    }
}

}  // namespace
}  // namespace zv::live
