/*
 * Pins the text helpers of the callouts: lap clocks and decimals in English and Spanish, the
 * choice of language, and the word count.
 */
#include "callouts/format.hpp"

#include <gtest/gtest.h>

#include "text_cases.hpp"

namespace zv::callouts {
namespace {

TEST(CalloutFormat, LapClockInBothLanguages) {
    struct Case {
        std::uint32_t ms;
        const char* english;
        const char* spanish;
    };
    // Minutes are never carried into hours, so the largest 32-bit value gives 71582 minutes and
    // 47.295 s. Seconds and milliseconds keep their leading zeros.
    for (const Case& c : {Case{83456, "1:23.456", "1:23,456"}, Case{59999, "0:59.999", "0:59,999"},
                          Case{600000, "10:00.000", "10:00,000"}, Case{0, "0:00.000", "0:00,000"},
                          Case{4294967295u, "71582:47.295", "71582:47,295"}}) {
        EXPECT_EQ(format_lap_time_clock(c.ms, en), c.english) << c.ms;
        EXPECT_EQ(format_lap_time_clock(c.ms, es), c.spanish) << c.ms;
    }
}

TEST(CalloutFormat, DecimalsTakeTheCommaInSpanish) {
    EXPECT_EQ(format_decimal_localized(12.345, 1, en), "12.3");
    EXPECT_EQ(format_decimal_localized(12.345, 1, es), "12,3");
    EXPECT_EQ(format_decimal_localized(0.0123, 3, es), "0,012");
    // With no decimals asked for, the separator goes as well.
    EXPECT_EQ(format_decimal_localized(2.0, 0, es), "2");
    EXPECT_EQ(format_decimal_localized(0.3, 2, en), "0.30");
}

TEST(CalloutFormat, LanguageByteAndChoice) {
    EXPECT_EQ(callout_language_from_byte(0), en);
    EXPECT_EQ(callout_language_from_byte(1), es);
    // A byte other than 0 or 1 still picks a language: 255 gives Spanish.
    EXPECT_EQ(callout_language_from_byte(255), es);
    EXPECT_EQ(choose_language_text("Last lap.", "Última vuelta.", es), "Última vuelta.");
    EXPECT_EQ(choose_language_text("Last lap.", "Última vuelta.", en), "Last lap.");
}

TEST(CalloutFormat, WordsAreSplitByUnicodeWhiteSpace) {
    EXPECT_EQ(count_words(""), 0u);
    EXPECT_EQ(count_words("   "), 0u);
    EXPECT_EQ(count_words("Box this lap."), 3u);
    EXPECT_EQ(count_words("  two\t\nwords  "), 2u);
    // The literal is split because a hex escape takes in every hex digit after it, and the b of
    // break would become part of the escape.
    EXPECT_EQ(count_words("no\xC2\xA0" "break"), 2u);          // no-break space
    EXPECT_EQ(count_words("em\xE2\x80\x83space here"), 3u);    // U+2003
    EXPECT_EQ(count_words("Límite de boxes"), 3u);
}

}  // namespace
}  // namespace zv::callouts
