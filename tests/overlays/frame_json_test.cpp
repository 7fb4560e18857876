/*
 * Exercises the byte-capped script buffer and the JSON writer on top of it. Text sent through the
 * capped write is counted first and then escaped to stand inside a script string, while plain text
 * bypasses both steps. The writer applies JSON's own escapes before that, so a quote inside a
 * value is escaped twice. A refusal sticks in both layers, which lets a caller write a whole
 * document in order and check once at the end.
 */
#include "overlays/frame_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frame_text_support.hpp"

namespace zv::overlays {
namespace {

TEST(FrameBuffer, TheCapCountsJsonBytesBeforeEscapingAndAcceptsExactlyTheCap) {
    FrameBuffer exact(8);
    // Four and four bytes land exactly on the cap of eight and pass; the ninth byte is the first
    // one refused.
    ASSERT_TRUE(frame_capped_write(exact, "1234"));
    ASSERT_TRUE(frame_capped_write(exact, "5678"));
    const auto over = frame_capped_write(exact, "9");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "the frame is over the byte cap");

    // Eight quotation marks take sixteen script bytes and still fit a cap of eight.
    FrameBuffer quotes(8);
    ASSERT_TRUE(frame_capped_write(quotes, "\"\"\"\"\"\"\"\""));
    EXPECT_EQ(quotes.text(), R"(\"\"\"\"\"\"\"\")");
    // The count is the eight JSON bytes, not the sixteen that text() holds, so the two sizes must
    // not be compared with each other.
    EXPECT_EQ(quotes.byte_count(), 8U);
}

TEST(FrameBuffer, APieceThatCrossesTheCapAppendsNothingAndLaterPiecesFailToo) {
    FrameBuffer frame(4);
    ASSERT_TRUE(frame_capped_write(frame, "ab"));
    // Two of the four bytes are left and this piece needs three. It is refused whole instead of
    // being cut to "cd".
    EXPECT_FALSE(frame_capped_write(frame, "cde"));
    EXPECT_EQ(frame.text(), "ab");
    // A piece that would have fit on its own is refused as well: the document is lost.
    EXPECT_FALSE(frame_capped_write(frame, "c"));
    // An empty piece adds nothing and succeeds even after a refusal, so success here does not mean
    // that the document is intact.
    EXPECT_TRUE(frame_capped_write(frame, ""));
    EXPECT_EQ(frame.text(), "ab");
}

TEST(FrameBuffer, PlainScriptTextIsNeitherEscapedNorCountedAndARestartTakesANewCap) {
    FrameBuffer frame(2, 4096);
    // The second argument reserves room up front and is independent of the cap, which is only 2
    // here.
    EXPECT_GE(frame.capacity(), 4096U);
    // The quote opens the script's string literal, so it has to arrive unescaped. Through the
    // capped write it would become an escaped quote and use up one byte of the cap.
    frame.append_plain("f(\"");
    ASSERT_TRUE(frame_capped_write(frame, "\"x"));
    EXPECT_FALSE(frame_capped_write(frame, "y"));
    // The refused "y" left the buffer failing. The restart clears that state and the count but
    // keeps the text, so "abc" fits the new cap of 3 behind what was already written.
    frame.restart_count(3);
    ASSERT_TRUE(frame_capped_write(frame, "abc"));
    frame.append_plain("\")");
    EXPECT_EQ(frame.text(), R"(f("\"xabc"))");
    EXPECT_EQ(frame.byte_count(), 3U);
}

TEST(FrameBuffer, EscapesEachSeparatorOnlyWhenAllItsBytesAreInThePiece) {
    FrameBuffer frame(64);
    // The three bytes E2 80 A8 (U+2028) turn into a six-character escape; the 7F byte and the
    // two-byte letter after it pass through unchanged.
    ASSERT_TRUE(frame_capped_write(frame, "a\xE2\x80\xA8z\x7F\xC3\xA9"));
    EXPECT_EQ(frame.text(), "a\\u2028z\x7F\xC3\xA9");
    FrameBuffer split(64);
    // Each piece is examined on its own, so a separator split over two writes stays raw. Whoever
    // needs it escaped must pass the character in one piece.
    ASSERT_TRUE(frame_capped_write(split, "\xE2\x80"));
    ASSERT_TRUE(frame_capped_write(split, "\xA9"));
    EXPECT_EQ(split.text(), "\xE2\x80\xA9");
}

TEST(FrameJson, StringsCarryTheJsonEscapesUnderTheScriptEscapes) {
    struct Case {
        std::string text;
        std::string script;  // what the buffer holds
    };
    // A newline becomes \n in JSON and then \\n in the script. The line separator gets a single
    // backslash, because only the script layer escapes it.
    const std::vector<Case> cases = {
        {"plain", R"(\"plain\")"},
        {"a\nb", R"(\"a\\nb\")"},
        {"say \"hi\"", R"(\"say \\\"hi\\\"\")"},
        {"back\\slash", R"(\"back\\\\slash\")"},
        {"\x01\t\b\f\r", R"(\"\\u0001\\t\\b\\f\\r\")"},
        {"line\xE2\x80\xA8sep", R"(\"line\u2028sep\")"},
        {"caf\xC3\xA9", "\\\"caf\xC3\xA9\\\""},
    };
    for (const Case& c : cases) {
        FrameBuffer frame(1024);
        FrameJson out(frame);
        out.string(c.text);
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(frame.text(), c.script) << c.text;
    }
}

TEST(FrameJson, NumbersObjectsArraysAndAbsentValues) {
    struct Record {
        std::optional<double> maybe;
        std::vector<std::uint32_t> list;
    };
    FrameBuffer frame(1024);
    FrameJson out(frame);
    out.begin_object();
    // JSON has no form for NaN or infinity; they are written as null and do not make the writer
    // fail.
    out.member("nan", std::numeric_limits<double>::quiet_NaN());
    out.member("inf", -std::numeric_limits<float>::infinity());
    // A float has to be printed as a float: widened to double first, 0.1f would come out as
    // 0.10000000149011612.
    out.member("f32", 0.1f);
    out.member("f64", 0.1);
    out.member("neg", std::int8_t{-3});
    out.member("big", std::numeric_limits<std::uint64_t>::max());
    out.member("none", std::optional<double>());
    out.member("empty", std::vector<std::uint32_t>());
    out.member("list", std::vector<std::uint32_t>{1, 2, 3});
    // key() writes only the name, and the next value, here the array, completes the member.
    out.key("nested");
    out.begin_array();
    out.begin_object();
    out.end_object();
    out.begin_array();
    out.end_array();
    out.boolean(true);
    out.end_array();
    out.end_object();
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(unscript(frame.text()),
              R"({"nan":null,"inf":null,"f32":0.1,"f64":0.1,"neg":-3,"big":18446744073709551615,)"
              R"("none":null,"empty":[],"list":[1,2,3],"nested":[{},[],true]})");
}

// A literal key of letters, digits and underscores skips the escape test; any
// other key goes through the script's escapes, literal or not, and both ways
// give the same bytes and the same count.
TEST(FrameJson, LiteralKeysAndKeysOfRuntimeTextWriteTheSameBytes) {
    const auto written = [](auto write) {
        FrameBuffer frame(1024);
        FrameJson out(frame);
        out.begin_object();
        write(out);
        out.end_object();
        EXPECT_TRUE(out.ok());
        return std::pair{std::string(frame.text()), frame.byte_count()};
    };
    const auto literal = written([](FrameJson& out) {
        out.member("plainKey_2", 1);
        out.member("line\xE2\x80\xA8sep", 2);
        out.member("caf\xC3\xA9", 3);
    });
    const auto runtime = written([](FrameJson& out) {
        out.member(std::string_view("plainKey_2"), 1);
        out.member(std::string_view("line\xE2\x80\xA8sep"), 2);
        out.member(std::string_view("caf\xC3\xA9"), 3);
    });
    EXPECT_EQ(literal, runtime);
    EXPECT_EQ(literal.first, "{\\\"plainKey_2\\\":1,\\\"line\\u2028sep\\\":2,\\\"caf\xC3\xA9\\\":3}");
    // The count matches the text with its script escapes undone: the separator counts as three
    // bytes although the buffer shows six characters.
    EXPECT_EQ(literal.second, unscript(literal.first).size());
}

TEST(FrameJson, KeepsTheFirstRefusalAndWritesNothingAfterIt) {
    // The opening brace and the key take five of the ten bytes, so the quoted value of thirteen
    // cannot fit.
    FrameBuffer frame(10);
    FrameJson out(frame);
    out.begin_object();
    out.member("a", std::string_view("long enough"));
    EXPECT_FALSE(out.ok());
    // Taken after the refusal, because whatever was written before it stays in the buffer.
    const std::string before(frame.text());
    out.member("b", 1);
    out.end_object();
    EXPECT_EQ(frame.text(), before);
    ASSERT_FALSE(out.result());
    EXPECT_EQ(out.result().error().message, "the frame is over the byte cap");
}

}  // namespace
}  // namespace zv::overlays
