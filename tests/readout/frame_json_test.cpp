#include "readout/frame/frame_json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "frame_text_support.hpp"

namespace zv::readout {
namespace {

// Names known to need no escape, and names that do.
enum class Shade : std::uint8_t { light, dark };
enum class Quoted : std::uint8_t { plain, said };

}  // namespace

namespace codec {
template <>
struct EnumNames<Shade> {
    static constexpr std::array<std::string_view, 2> names = {"light", "dark"};
};
template <>
struct EnumNames<Quoted> {
    static constexpr std::array<std::string_view, 2> names = {"plain", "say \"so\""};
};
}  // namespace codec

namespace {

TEST(FrameBuffer, TheCapCountsJsonBytesBeforeEscapingAndAcceptsExactlyTheCap) {
    FrameBuffer exact(8);
    ASSERT_TRUE(frame_capped_write(exact, "1234"));
    ASSERT_TRUE(frame_capped_write(exact, "5678"));
    const auto over = frame_capped_write(exact, "9");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "the frame is over the byte cap");

    // Eight quotation marks take sixteen script bytes and still fit a cap of eight.
    FrameBuffer quotes(8);
    ASSERT_TRUE(frame_capped_write(quotes, "\"\"\"\"\"\"\"\""));
    EXPECT_EQ(quotes.text(), R"(\"\"\"\"\"\"\"\")");
    EXPECT_EQ(quotes.byte_count(), 8U);
}

TEST(FrameBuffer, APieceThatCrossesTheCapAppendsNothingAndLaterPiecesFailToo) {
    FrameBuffer frame(4);
    ASSERT_TRUE(frame_capped_write(frame, "ab"));
    EXPECT_FALSE(frame_capped_write(frame, "cde"));
    EXPECT_EQ(frame.text(), "ab");
    // A piece that would have fit on its own is refused as well: the document is lost.
    EXPECT_FALSE(frame_capped_write(frame, "c"));
    EXPECT_TRUE(frame_capped_write(frame, ""));
    EXPECT_EQ(frame.text(), "ab");
}

TEST(FrameBuffer, PlainScriptTextIsNeitherEscapedNorCountedAndARestartTakesANewCap) {
    FrameBuffer frame(2, 4096);
    EXPECT_GE(frame.capacity(), 4096U);
    frame.append_plain("f(\"");
    ASSERT_TRUE(frame_capped_write(frame, "\"x"));
    EXPECT_FALSE(frame_capped_write(frame, "y"));
    frame.restart_count(3);
    ASSERT_TRUE(frame_capped_write(frame, "abc"));
    frame.append_plain("\")");
    EXPECT_EQ(frame.text(), R"(f("\"xabc"))");
    EXPECT_EQ(frame.byte_count(), 3U);
}

TEST(FrameBuffer, EscapesEachSeparatorOnlyWhenAllItsBytesAreInThePiece) {
    FrameBuffer frame(64);
    ASSERT_TRUE(frame_capped_write(frame, "a\xE2\x80\xA8z\x7F\xC3\xA9"));
    EXPECT_EQ(frame.text(), "a\\u2028z\x7F\xC3\xA9");
    FrameBuffer split(64);
    ASSERT_TRUE(frame_capped_write(split, "\xE2\x80"));
    ASSERT_TRUE(frame_capped_write(split, "\xA9"));
    EXPECT_EQ(split.text(), "\xE2\x80\xA9");
}

// The test of a whole text, a block or a word at a time, finds what the
// byte-by-byte test finds wherever the byte sits.
TEST(FrameBuffer, TheTextTestFindsEachEscapedByteAtEveryPlace) {
    const unsigned char escaped[] = {0x00, 0x1F, '"', '\\', 0xE2};
    const unsigned char kept[] = {0x20, 'a', 0x7F, 0x80, 0xC3, 0xFF};
    for (std::size_t n = 1; n <= 40; ++n) {
        for (std::size_t at = 0; at < n; ++at) {
            for (const unsigned char c : escaped) {
                std::string text(n, 'x');
                text[at] = static_cast<char>(c);
                EXPECT_TRUE(frame_text_needs_escape(text)) << n << " " << at << " " << int{c};
            }
            for (const unsigned char c : kept) {
                std::string text(n, 'x');
                text[at] = static_cast<char>(c);
                EXPECT_FALSE(frame_text_needs_escape(text)) << n << " " << at << " " << int{c};
            }
        }
    }
    EXPECT_FALSE(frame_text_needs_escape(""));
}

TEST(FrameJson, StringsCarryTheJsonEscapesUnderTheScriptEscapes) {
    struct Case {
        std::string text;
        std::string script;  // what the buffer holds
    };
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
    out.member("nan", std::numeric_limits<double>::quiet_NaN());
    out.member("inf", -std::numeric_limits<float>::infinity());
    out.member("f32", 0.1f);
    out.member("f64", 0.1);
    out.member("neg", std::int8_t{-3});
    out.member("big", std::numeric_limits<std::uint64_t>::max());
    out.member("none", std::optional<double>());
    out.member("empty", std::vector<std::uint32_t>());
    out.member("list", std::vector<std::uint32_t>{1, 2, 3});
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

// The script text and the byte count of one object that `write` fills.
template <class Write>
std::pair<std::string, std::size_t> written_object(Write write) {
    FrameBuffer frame(4096);
    FrameJson out(frame);
    out.begin_object();
    write(out);
    out.end_object();
    EXPECT_TRUE(out.ok());
    return {std::string(frame.text()), frame.byte_count()};
}

// A literal key of letters, digits and underscores skips the escape test; any
// other key goes through the script's escapes, literal or not, and both ways
// give the same bytes and the same count.
TEST(FrameJson, LiteralKeysAndKeysOfRuntimeTextWriteTheSameBytes) {
    const auto literal = written_object([](FrameJson& out) {
        out.member("plainKey_2", 1);
        out.member("line\xE2\x80\xA8sep", 2);
        out.member("caf\xC3\xA9", 3);
    });
    const auto runtime = written_object([](FrameJson& out) {
        out.member(std::string_view("plainKey_2"), 1);
        out.member(std::string_view("line\xE2\x80\xA8sep"), 2);
        out.member(std::string_view("caf\xC3\xA9"), 3);
    });
    EXPECT_EQ(literal, runtime);
    EXPECT_EQ(literal.first, "{\\\"plainKey_2\\\":1,\\\"line\\u2028sep\\\":2,\\\"caf\xC3\xA9\\\":3}");
    EXPECT_EQ(literal.second, unscript(literal.first).size());
}

// A plain literal key and a one-token value go in as one append; a key of
// runtime text is written first and its value after it. Both give the same
// bytes and count for every kind of value, first in its object or not.
TEST(FrameJson, OneTokenMembersWriteWhatTheKeyAndTheValueWrite) {
    const auto members = [](FrameJson& out, auto key) {
        out.member(key("a"), true);
        out.member(key("b"), false);
        out.member(key("c"), std::uint8_t{7});
        out.member(key("d"), std::int64_t{-42});
        out.member(key("e"), std::numeric_limits<std::uint64_t>::max());
        out.member(key("f"), 0.1);
        out.member(key("g"), 0.1f);
        out.member(key("h"), 92.0);
        out.member(key("i"), std::numeric_limits<double>::quiet_NaN());
        out.member(key("j"), std::optional<double>());
        out.member(key("k"), std::optional<double>(-2.701));
        out.member(key("l"), std::string("plain text of more than sixteen bytes"));
        out.member(key("m"), std::string_view("say \"hi\"\n"));
        out.member(key("n"), std::optional<std::string>());
        out.member(key("o"), std::optional<std::string>("caf\xC3\xA9"));
        out.member(key("p"), std::string_view(""));
        out.member(key("q"), core::SimulatorKind::iracing);
        out.member(key("r"), Shade::dark);
        out.member(key("s"), std::optional<Shade>());
        out.member(key("v"), Quoted::said);
        out.member(key("t"), "literal");
        out.member(key("u"), std::vector<std::uint32_t>{1, 2});
    };
    const auto runtime = written_object([&](FrameJson& out) {
        members(out, [](const char* k) { return FrameKey(std::string_view(k)); });
    });
    const auto fused = written_object([&](FrameJson& out) {
        out.member("a", true);
        out.member("b", false);
        out.member("c", std::uint8_t{7});
        out.member("d", std::int64_t{-42});
        out.member("e", std::numeric_limits<std::uint64_t>::max());
        out.member("f", 0.1);
        out.member("g", 0.1f);
        out.member("h", 92.0);
        out.member("i", std::numeric_limits<double>::quiet_NaN());
        out.member("j", std::optional<double>());
        out.member("k", std::optional<double>(-2.701));
        out.member("l", std::string("plain text of more than sixteen bytes"));
        out.member("m", std::string_view("say \"hi\"\n"));
        out.member("n", std::optional<std::string>());
        out.member("o", std::optional<std::string>("caf\xC3\xA9"));
        out.member("p", std::string_view(""));
        out.member("q", core::SimulatorKind::iracing);
        out.member("r", Shade::dark);
        out.member("s", std::optional<Shade>());
        out.member("v", Quoted::said);
        out.member("t", "literal");
        out.member("u", std::vector<std::uint32_t>{1, 2});
    });
    EXPECT_EQ(fused, runtime);
    EXPECT_EQ(unscript(fused.first),
              R"({"a":true,"b":false,"c":7,"d":-42,"e":18446744073709551615,"f":0.1,"g":0.1,"h":92.0,"i":null,)"
              R"("j":null,"k":-2.701,"l":"plain text of more than sixteen bytes","m":"say \"hi\"\n","n":null,)"
              "\"o\":\"caf\xC3\xA9\",\"p\":\"\",\"q\":\"iracing\",\"r\":\"dark\",\"s\":null,"
              R"("v":"say \"so\"","t":"literal","u":[1,2]})");
    EXPECT_EQ(fused.second, unscript(fused.first).size());

    // A member that crosses the cap is refused whole, and nothing follows it.
    FrameBuffer small(12);
    FrameJson out(small);
    out.begin_object();
    out.member("a", 1);
    out.member("bb", 2.5);
    EXPECT_FALSE(out.ok());
    out.member("c", true);
    out.end_object();
    EXPECT_EQ(unscript(small.text()), R"({"a":1)");
}

// A run writes in one go what its tokens write one by one, whether it is taken
// (room and cap for its bound), not taken (too little room under the cap) or
// given up (a text with escapes, more bytes than its bound); a run that would
// cross the cap refuses the member that crosses it, as the tokens do.
TEST(FrameJson, ARunWritesWhatItsTokensWrite) {
    const std::string quoted = "say \"so\"";
    const auto record = [&](auto& o, std::string_view text) {
        o.begin_object();
        o.member("kind", FrameWord("seconds"));
        o.member("seconds", 12.345);
        o.member("ratio", 0.25f);
        o.member("laps", std::uint32_t{7});
        o.member("delta", std::int64_t{-3});
        o.member("live", true);
        o.member("shade", Shade::dark);
        o.member("none", std::optional<double>());
        o.member("text", text);
        o.end_object();
    };
    const auto written = [&](std::size_t cap, std::size_t bound, std::string_view text, bool as_run) {
        FrameBuffer frame(cap, 4096);
        FrameJson out(frame);
        out.begin_array();
        out.integer(std::uint64_t{1});
        for (int i = 0; i < 2; ++i) {
            if (as_run) {
                out.run(bound, [&](auto& o) { record(o, text); });
            } else {
                record(out, text);
            }
        }
        out.end_array();
        return std::tuple(std::string(frame.text()), frame.byte_count(), out.ok());
    };
    const auto tokens = written(4096, 0, "plain", false);
    EXPECT_EQ(unscript(std::get<0>(tokens)),
              R"([1,{"kind":"seconds","seconds":12.345,"ratio":0.25,"laps":7,"delta":-3,"live":true,)"
              R"("shade":"dark","none":null,"text":"plain"},{"kind":"seconds","seconds":12.345,"ratio":0.25,)"
              R"("laps":7,"delta":-3,"live":true,"shade":"dark","none":null,"text":"plain"}])");
    EXPECT_EQ(written(4096, 512, "plain", true), tokens);
    // The bound is past the cap: token by token.
    EXPECT_EQ(written(std::get<1>(tokens), 512, "plain", true), tokens);
    // Too few bytes for the run: given up and written token by token.
    EXPECT_EQ(written(4096, 40, "plain", true), tokens);
    EXPECT_EQ(written(4096, 512, quoted, true), written(4096, 0, quoted, false));
    // Caps that end inside the first record or the second.
    for (const std::size_t cap : {std::size_t{30}, std::get<1>(tokens) - 20, std::get<1>(tokens) - 1}) {
        const auto refused = written(cap, kSmallRunBound, "plain", true);
        EXPECT_EQ(refused, written(cap, 0, "plain", false)) << cap;
        EXPECT_FALSE(std::get<2>(refused)) << cap;
    }
}

// A run also takes a nested record of scalars after a key, and null: the same
// bytes as the tokens, taken, not taken, and with caps inside it.
TEST(FrameJson, ARunWritesNestedRecordsAsItsTokens) {
    const auto record = [](auto& o, bool measured) {
        o.begin_object();
        o.member("id", std::string_view("stint-1"));
        o.key("measure");
        if (measured) {
            o.begin_object();
            o.member("target", 1.5);
            o.key("count");
            o.begin_object();
            o.member("done", std::uint32_t{2});
            o.end_object();
            o.key("none");
            o.null();
            o.end_object();
        } else {
            o.null();
        }
        o.member("live", true);
        o.end_object();
    };
    const auto written = [&](std::size_t cap, std::size_t bound, bool as_run) {
        FrameBuffer frame(cap, 4096);
        FrameJson out(frame);
        out.begin_array();
        for (const bool measured : {true, false, true}) {
            if (as_run) {
                out.run(bound, [&](auto& o) { record(o, measured); });
            } else {
                record(out, measured);
            }
        }
        out.end_array();
        return std::tuple(std::string(frame.text()), frame.byte_count(), out.ok());
    };
    const auto tokens = written(4096, 0, false);
    EXPECT_EQ(unscript(std::get<0>(tokens)),
              R"([{"id":"stint-1","measure":{"target":1.5,"count":{"done":2},"none":null},"live":true},)"
              R"({"id":"stint-1","measure":null,"live":true},)"
              R"({"id":"stint-1","measure":{"target":1.5,"count":{"done":2},"none":null},"live":true}])");
    EXPECT_EQ(written(4096, 512, true), tokens);
    EXPECT_EQ(written(4096, 60, true), tokens);
    for (std::size_t cap = 1; cap <= std::get<1>(tokens); cap += 7) {
        EXPECT_EQ(written(cap, 512, true), written(cap, 0, false)) << cap;
    }
}

TEST(FrameJson, KeepsTheFirstRefusalAndWritesNothingAfterIt) {
    FrameBuffer frame(10);
    FrameJson out(frame);
    out.begin_object();
    out.member("a", std::string_view("long enough"));
    EXPECT_FALSE(out.ok());
    const std::string before(frame.text());
    out.member("b", 1);
    out.end_object();
    EXPECT_EQ(frame.text(), before);
    ASSERT_FALSE(out.result());
    EXPECT_EQ(out.result().error().message, "the frame is over the byte cap");
}

}  // namespace
}  // namespace zv::readout
