/*
 * Tests the JSON layer in three parts: the strict reader, the decoding of parsed values into
 * scalars and records, and the writer with its number forms, key orders and canonical digest.
 * Texts go through parse_strict first, and the decoding tests then compare whole error messages,
 * so the wording is part of what is fixed here. The number tests combine hand-picked edges with
 * pseudo-random values from fixed seeds and check the writer against the standard library's
 * conversions or by reading its text back.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/decimal_digits.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"

namespace zv::core {
namespace {

// Depth 2 gives [[]], so the depth is also the number of nested levels the reader has to count.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Depth 2 gives {"a":{"a":1}}; the number in the middle adds no level of its own.
std::string nested_objects(std::size_t depth) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += "{\"a\":";
    s += "1";
    s += std::string(depth, '}');
    return s;
}

// ---- strict reader ----------------------------------------------------------

struct RejectCase {
    const char* label;
    std::string text;
    JsonErrorKind kind;
    std::string message;  // expected substring
};

TEST(JsonStrictReader, RefusesWhatIsNotStrictJson) {
    std::string wide_object = "{";
    // Forty distinct keys take the object past the size where comparing each key with its few
    // predecessors would be the only sensible method. The repeat of k7 is far from its first use.
    for (int i = 0; i < 40; ++i) wide_object += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    wide_object += "\"k7\":0}";

    const std::vector<RejectCase> cases = {
        {"duplicate at top", R"({"a":1,"a":2})", JsonErrorKind::DuplicateField, "duplicate field `a`"},
        {"duplicate nested", R"({"x":[{"b":1,"c":{"d":null,"d":null}}]})", JsonErrorKind::DuplicateField,
         "duplicate field `d`"},
        {"duplicate in a wide object", wide_object, JsonErrorKind::DuplicateField, "duplicate field `k7`"},
        {"escaped duplicate", R"({"a":1,"\u0061":2})", JsonErrorKind::DuplicateField, "duplicate field `a`"},
        {"arrays one over", nested_arrays(65), JsonErrorKind::TooDeep, "nesting deeper than 64"},
        {"objects one over", nested_objects(65), JsonErrorKind::TooDeep, "nesting deeper than 64"},
        {"NaN literal", "[NaN]", JsonErrorKind::Syntax, ""},
        {"Infinity literal", "-Infinity", JsonErrorKind::Syntax, ""},
        {"overflowing number", "[1e400]", JsonErrorKind::NumberOutOfRange, "number out of range"},
        {"block comment", "/* c */ 1", JsonErrorKind::Syntax, ""},
        {"line comment", "1 // c", JsonErrorKind::Syntax, ""},
        {"trailing value", "{} {}", JsonErrorKind::Syntax, ""},
        {"trailing text", "[1]x", JsonErrorKind::Syntax, ""},
        {"trailing comma", "[1,]", JsonErrorKind::Syntax, ""},
        {"leading zero", "01", JsonErrorKind::Syntax, ""},
        {"single quotes", "'a'", JsonErrorKind::Syntax, ""},
        {"empty input", "", JsonErrorKind::Syntax, ""},
        {"byte order mark", "\xEF\xBB\xBF{}", JsonErrorKind::Syntax, "byte order mark"},
        {"invalid byte", "\"\xFF\"", JsonErrorKind::Syntax, ""},
        {"overlong slash", "\"\xC0\xAF\"", JsonErrorKind::Syntax, ""},
        {"encoded surrogate", "\"\xED\xA0\x80\"", JsonErrorKind::Syntax, ""},
        {"truncated sequence", "\"\xE2\x82\"", JsonErrorKind::Syntax, ""},
        {"lone surrogate escape", R"("\ud800")", JsonErrorKind::Syntax, ""},
        {"raw control character", "\"a\nb\"", JsonErrorKind::Syntax, ""},
    };
    for (const auto& c : cases) {
        auto r = parse_strict(c.text);
        ASSERT_FALSE(r.has_value()) << c.label;
        EXPECT_EQ(r.error().kind, c.kind) << c.label << ": " << r.error().message;
        // An empty expected text is found in any message, so those cases check the kind alone.
        EXPECT_NE(r.error().message.find(c.message), std::string::npos) << c.label << ": " << r.error().message;
        // Messages go into JSON replies and logs: printable ASCII only.
        for (char ch : r.error().message) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << c.label;
    }
}

TEST(JsonStrictReader, AcceptsAtTheLimits) {
    EXPECT_TRUE(parse_strict(nested_arrays(64)).has_value());
    EXPECT_TRUE(parse_strict(nested_objects(64)).has_value());
    // Same key in sibling objects is not a duplicate.
    EXPECT_TRUE(parse_strict(R"([{"a":1},{"a":2},{"b":{"a":3}}])").has_value());

    // Limits small enough to reach by hand. The next text meets two of them exactly, with two
    // levels and a string of three bytes.
    const JsonLimits small{.max_bytes = 10, .max_depth = 2, .max_string_bytes = 3};
    EXPECT_TRUE(parse_strict("[[\"abc\"]]", small).has_value());
    EXPECT_EQ(parse_strict("[[[]]]", small).error().kind, JsonErrorKind::TooDeep);
    EXPECT_EQ(parse_strict("[\"abcd\"]", small).error().kind, JsonErrorKind::StringTooLong);
    // Keys count against the string limit just as values do.
    EXPECT_EQ(parse_strict("{\"abcd\":1}", small).error().kind, JsonErrorKind::StringTooLong);
    EXPECT_TRUE(parse_strict("[1,2,3,45]", small).has_value());  // exactly 10 bytes
    auto big = parse_strict("[1,2,3,456]", small);
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().kind, JsonErrorKind::TooLarge);
    EXPECT_EQ(big.error().message, "input longer than 10 bytes");
}

TEST(JsonStrictReader, ErrorOffsetsPointIntoTheText) {
    // Stops just past the repeated key.
    auto dup = parse_strict(R"({"a":1, "a":2})");
    ASSERT_FALSE(dup.has_value());
    // The repeated key takes up offsets 8 to 10 with its quotes, so the position after it is 11.
    EXPECT_EQ(dup.error().offset, 11u);
    auto bad = parse_strict("[1, 2, x]");
    ASSERT_FALSE(bad.has_value());
    // The x is at offset 7, and the reported position is the one just after it.
    EXPECT_EQ(bad.error().offset, 8u);
    // Text that ends too early: the offset is the end, never past it.
    for (const std::string_view cut : {"", "[1,", "{\"a\":", "\"abc", "tru"}) {
        auto short_text = parse_strict(cut);
        ASSERT_FALSE(short_text.has_value()) << cut;
        EXPECT_EQ(short_text.error().offset, cut.size()) << cut;
    }
}

TEST(JsonStrictReader, KeepsNumberKindsNullsAndKeyOrder) {
    auto r = parse_strict(
        R"({"z":1,"a":-1,"m":1.0,"e":1e2,"big":18446744073709551615,"huge":18446744073709551616,"n":null,"s":"é"})");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    const Json& j = *r;
    EXPECT_TRUE(j["z"].is_number_unsigned());
    EXPECT_TRUE(j["a"].is_number_integer() && !j["a"].is_number_unsigned());
    // Whole numbers written with a fraction or an exponent stay floating point; the spelling
    // decides the kind, not the value.
    EXPECT_TRUE(j["m"].is_number_float());
    EXPECT_TRUE(j["e"].is_number_float());
    EXPECT_EQ(j["big"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(j["huge"].is_number_float());  // beyond 64 bits: no longer an integer
    // A key with null is present, which is different from a key that is missing.
    EXPECT_TRUE(j.contains("n") && j["n"].is_null());
    EXPECT_FALSE(j.contains("absent"));
    EXPECT_EQ(j["s"].get<std::string>(), "é");
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    // Keys keep the order of the text; a sorting object type would put a first.
    EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m", "e", "big", "huge", "n", "s"}));
}

TEST(JsonStrictReader, WideObjectsReadAndRoundTrip) {
    std::string text = "{";
    for (int i = 0; i < 5000; ++i) {
        if (i > 0) text += ',';
        // Each key carries a mixed list, so that the round trip covers more than plain integers.
        text += "\"key" + std::to_string(i) + "\":[" + std::to_string(i) + ",0.5,true,null,\"v\"]";
    }
    text += '}';
    auto r = parse_strict(text);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->size(), 5000u);
    // The output must equal the input byte for byte, which needs the key order kept, no added
    // blanks and 0.5 written in its short form.
    EXPECT_EQ(write_json(*r), text);
}

// ---- decoding ---------------------------------------------------------------

Json parsed(std::string_view text) {
    // A text that does not parse marks the test as failed and yields null, so the caller can carry
    // on without touching an empty result.
    auto r = parse_strict(text);
    EXPECT_TRUE(r.has_value()) << text;
    return r ? *r : Json();
}

template <class T>
std::string read_error(std::string_view text) {
    auto r = read<T>(parsed(text));
    // A read that succeeds against expectation gives <ok>, which then shows up as a mismatch in
    // the comparison.
    return r ? std::string("<ok>") : r.error().message;
}

TEST(JsonDecode, ScalarReadersNameWhatWasFoundAndExpected) {
    // The wording separates two failures: a number of the right kind outside the range is an
    // invalid value, anything of another kind an invalid type. So 4294967296, one past the u32
    // maximum, is an invalid value, while 1.0 is an invalid type although it is whole.
    EXPECT_EQ(read_error<std::uint32_t>("-1"), "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(read_error<std::uint32_t>("4294967296"), "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(read_error<std::uint32_t>("1.0"), "invalid type: floating point `1.0`, expected u32");
    EXPECT_EQ(read_error<std::uint32_t>("1e2"), "invalid type: floating point `100.0`, expected u32");
    EXPECT_EQ(read_error<std::uint32_t>("\"5\""), "invalid type: string \"5\", expected u32");
    EXPECT_EQ(read_error<std::uint32_t>("null"), "invalid type: null, expected u32");
    // One past the largest i64. The reader keeps it as an unsigned integer, so the message can
    // still show it in full.
    EXPECT_EQ(read_error<std::int64_t>("9223372036854775808"),
              "invalid value: integer `9223372036854775808`, expected i64");
    EXPECT_EQ(read_error<std::int8_t>("-129"), "invalid value: integer `-129`, expected i8");
    EXPECT_EQ(read_error<std::string>("[1]"), "invalid type: sequence, expected a string");
    EXPECT_EQ(read_error<bool>("{}"), "invalid type: map, expected a boolean");
    EXPECT_EQ(read_error<double>("true"), "invalid type: boolean `true`, expected f64");
    // Finite as a double but beyond the range of a float, so it is refused instead of turning into
    // infinity.
    EXPECT_EQ(read_error<float>("1e300"), "invalid value: floating point `1e300`, expected f32");
    EXPECT_EQ(read_error<std::span<const Json>>("\"a\\\"b\""), "invalid type: string \"a\\\"b\", expected a sequence");

    // The exact ends of the ranges must still be accepted.
    EXPECT_EQ(read<std::int64_t>(parsed("-9223372036854775808")).value(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(read<std::uint64_t>(parsed("18446744073709551615")).value(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(read<std::uint8_t>(parsed("255")).value(), 255);
    EXPECT_EQ(read<double>(parsed("7")).value(), 7.0);  // an integer serves as a float
    EXPECT_EQ(read<float>(parsed("0.1")).value(), 0.1f);
    EXPECT_EQ(read<std::string_view>(parsed("\"x\"")).value(), "x");
}

std::string record_error(std::string_view text, const RecordShape& shape) {
    // Held in a local so that the value outlives the record read from it.
    const Json value = parsed(text);
    auto r = Record::read(value, shape);
    return r ? std::string("<ok>") : r.error().message;
}

// The order matters as well as the names: a record given as an array assigns its elements to the
// fields by position.
constexpr std::array<std::string_view, 3> kLapFields{"lapId", "timeMs", "sectors"};
// With the settings left at their defaults, arrays are accepted, unknown keys are refused, and an
// array must have all three elements. The tests below copy this shape and change one setting at a
// time.
const RecordShape kLap{.name = "Lap", .fields = kLapFields};

TEST(JsonDecode, RecordFromObjectChecksTheKeySet) {
    const Json full = parsed(R"({"sectors":null,"timeMs":83500,"lapId":"L1"})");
    auto rec = Record::read(full, kLap);
    ASSERT_TRUE(rec.has_value()) << rec.error().message;
    EXPECT_EQ(rec->get<std::string>("lapId").value(), "L1");
    EXPECT_EQ(rec->get<std::uint32_t>("timeMs").value(), 83500u);
    // The nullable getter turns null into an empty optional; the plain getter on the next line
    // refuses the same null.
    EXPECT_EQ(rec->get_nullable<std::string>("sectors").value(), std::nullopt);
    EXPECT_EQ(rec->get<std::string>("sectors").error().message, "invalid type: null, expected a string");
    EXPECT_EQ(rec->get<std::string>("timeMs").error().message, "invalid type: integer `83500`, expected a string");

    const Json only_id = parsed(R"({"lapId":"L1"})");
    auto partial = Record::read(only_id, kLap);
    // Missing fields do not fail the read itself. Each getter decides: the plain and nullable ones
    // report the field as missing, the optional one gives an empty result.
    ASSERT_TRUE(partial.has_value());
    EXPECT_EQ(partial->get<std::uint32_t>("timeMs").error().message, "missing field `timeMs`");
    EXPECT_EQ(partial->get_nullable<std::string>("sectors").error().message, "missing field `sectors`");
    EXPECT_EQ(partial->get_optional<std::string>("sectors").value(), std::nullopt);
    EXPECT_EQ(partial->find("timeMs"), nullptr);

    // Names differ by case alone here, so lapid is unknown and not another spelling of lapId.
    EXPECT_EQ(record_error(R"({"lapId":"L1","lapid":2})", kLap),
              "unknown field `lapid`, expected one of `lapId`, `timeMs`, `sectors`");
    auto lenient = kLap;
    lenient.ignore_unknown = true;
    EXPECT_EQ(record_error(R"({"lapId":"L1","extra":2})", lenient), "<ok>");
    EXPECT_EQ(record_error("\"L1\"", kLap), "invalid type: string \"L1\", expected struct Lap");

    auto object_only = kLap;
    object_only.allow_array = false;
    EXPECT_EQ(record_error("[\"L1\",1,null]", object_only), "invalid type: sequence, expected struct Lap");
}

TEST(JsonDecode, ExpectedNameListsAndNoFieldRecords) {
    constexpr std::array<std::string_view, 1> one{"a"};
    constexpr std::array<std::string_view, 2> two{"a", "b"};
    // The list of names adapts its wording: a single name stands alone, two are joined by or, and
    // three or more follow one of.
    EXPECT_EQ(unknown_field("x", one).message, "unknown field `x`, expected `a`");
    EXPECT_EQ(unknown_field("x", two).message, "unknown field `x`, expected `a` or `b`");
    EXPECT_EQ(unknown_variant("x", two).message, "unknown variant `x`, expected `a` or `b`");
    const RecordShape empty{.name = "Radio", .fields = {}};
    EXPECT_EQ(record_error(R"({"x":1})", empty), "unknown field `x`, there are no fields");
    // For a record without fields the array form has to be empty.
    EXPECT_EQ(record_error("[1]", empty), "invalid length 1, expected 0 elements in sequence");
}

TEST(JsonDecode, RecordFromArrayOfValues) {
    const Json values = parsed(R"(["L1",83500,[1,2]])");
    auto rec = Record::read(values, kLap);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->get<std::string>("lapId").value(), "L1");
    EXPECT_EQ(rec->get<std::span<const Json>>("sectors").value().size(), 2u);

    // The two length errors are worded differently: too few elements name the record, too many
    // only state the count.
    EXPECT_EQ(record_error(R"(["L1"])", kLap),
              "invalid length 1, expected struct Lap with 3 elements");
    EXPECT_EQ(record_error(R"(["L1",1,null,4])", kLap),
              "invalid length 4, expected 3 elements in sequence");
    constexpr std::array<std::string_view, 1> single{"v"};
    EXPECT_EQ(record_error("[1,2]", RecordShape{.name = "One", .fields = single}),
              "invalid length 2, expected 1 element in sequence");
    EXPECT_EQ(record_error("[]", RecordShape{.name = "One", .fields = single}),
              "invalid length 0, expected struct One with 1 element");

    // Trailing fields with a default may be left off and then read as absent.
    auto short_ok = kLap;
    // The minimum says how many leading elements must be there; the third may now be missing and
    // is then found as absent. A shorter array still fails with the full count of 3 in its
    // message.
    short_ok.min_elements = 2;
    const Json two = parsed(R"(["L1",1])");
    auto trimmed = Record::read(two, short_ok);
    ASSERT_TRUE(trimmed.has_value());
    EXPECT_EQ(trimmed->find("sectors"), nullptr);
    EXPECT_EQ(record_error(R"(["L1"])", short_ok),
              "invalid length 1, expected struct Lap with 3 elements");
}

TEST(JsonDecode, RecordRefusesRepeatedKeysInBuiltValues) {
    // A value assembled in code can hold a key twice; the reader still refuses it.
    Json j = Json::object();
    // Appends to the vector underneath the object, because the object's own insertion would find
    // the existing key and not add a second.
    auto& members = static_cast<Json::object_t::Container&>(j.get_ref<Json::object_t&>());
    members.emplace_back("lapId", "a");
    members.emplace_back("lapId", "b");
    EXPECT_EQ(Record::read(j, kLap).error().message, "duplicate field `lapId`");
}

// ---- writing ----------------------------------------------------------------

struct FloatCase {
    // Also holds the float cases, widened to double, because the JSON value stores doubles.
    double value;
    FloatForm form;
    const char* text;
};

TEST(JsonWriter, FloatForms) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Doubles keep plain digits at 1e15 and change to an exponent at 1e16; in F32Shortest plain
    // digits last to 1e12 and the exponent is used at 1e13. Whole values get .0 so that they read
    // back as floating point. 45.67f shows the two float forms: F32Widened prints the digits of
    // the widened double, 45.66999816894531, and F32Shortest those that are enough for a float,
    // 45.67.
    const std::vector<FloatCase> cases = {
        {0.0, FloatForm::Shortest, "0.0"},
        {-0.0, FloatForm::Shortest, "-0.0"},
        {1.0, FloatForm::Shortest, "1.0"},
        {-1.5, FloatForm::Shortest, "-1.5"},
        {0.1, FloatForm::Shortest, "0.1"},
        {600.0, FloatForm::Shortest, "600.0"},
        {1e15, FloatForm::Shortest, "1000000000000000.0"},
        // Whole values on either side of the largest that a double holds exactly.
        {-240.0, FloatForm::Shortest, "-240.0"},
        {9007199254740991.0, FloatForm::Shortest, "9007199254740991.0"},
        {9007199254740992.0, FloatForm::Shortest, "9007199254740992.0"},
        {9007199254740994.0, FloatForm::Shortest, "9007199254740994.0"},
        {16777215.0, FloatForm::F32Shortest, "16777215.0"},
        {16777216.0, FloatForm::F32Shortest, "16777216.0"},
        {16777218.0, FloatForm::F32Shortest, "16777218.0"},
        {-1e10, FloatForm::F32Shortest, "-10000000000.0"},
        {1e16, FloatForm::Shortest, "1e16"},
        {1.5e17, FloatForm::Shortest, "1.5e17"},
        {1e21, FloatForm::Shortest, "1e21"},
        {1e-5, FloatForm::Shortest, "0.00001"},
        {1.25e-7, FloatForm::Shortest, "1.25e-7"},
        {1e-7, FloatForm::Shortest, "1e-7"},
        {5e-324, FloatForm::Shortest, "5e-324"},
        {std::numeric_limits<double>::max(), FloatForm::Shortest, "1.7976931348623157e308"},
        {std::nan(""), FloatForm::Shortest, "null"},
        {-inf, FloatForm::Shortest, "null"},
        {static_cast<double>(45.67f), FloatForm::F32Widened, "45.66999816894531"},
        {static_cast<double>(0.1f), FloatForm::F32Widened, "0.10000000149011612"},
        {static_cast<double>(45.67f), FloatForm::F32Shortest, "45.67"},
        {static_cast<double>(0.1f), FloatForm::F32Shortest, "0.1"},
        {12.0, FloatForm::F32Shortest, "12.0"},
        {1e12, FloatForm::F32Shortest, "1000000000000.0"},
        {1e13, FloatForm::F32Shortest, "1e13"},
        {static_cast<double>(1e-6f), FloatForm::F32Shortest, "0.000001"},
        {static_cast<double>(1e-7f), FloatForm::F32Shortest, "1e-7"},
        {static_cast<double>(std::numeric_limits<float>::max()), FloatForm::F32Shortest, "3.4028235e38"},
        {1e300, FloatForm::F32Shortest, "null"},  // no float holds it
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write_json(Json(c.value), {.floats = c.form}), c.text) << c.value;
    }
    // Integers keep their exact digits up to both 64-bit ends, and only the real 2.0 gets a
    // fraction.
    EXPECT_EQ(write_json(Json::array({1, -7, std::numeric_limits<std::int64_t>::min(),
                                      std::numeric_limits<std::uint64_t>::max(), 2.0})),
              "[1,-7,-9223372036854775808,18446744073709551615,2.0]");
}

TEST(JsonWriter, ShortestDoublesReadBackExactly) {
    // The fixed seed gives the same sequence on each run, so a failure can be reproduced.
    std::mt19937_64 rng(20240611);
    for (int i = 0; i < 20000; ++i) {
        // Random bit patterns spread over all exponents, including very small numbers, which
        // random values from a range would hardly hit.
        const double v = std::bit_cast<double>(rng());
        // Infinities and NaN have no JSON number to read back.
        if (!std::isfinite(v)) continue;
        std::string text;
        append_f64(text, v);
        auto back = parse_strict(text);
        ASSERT_TRUE(back.has_value()) << text;
        ASSERT_TRUE(back->is_number_float()) << text;
        // Comparing the bits also tells -0.0 from 0.0, which a plain comparison treats as equal.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back->get<double>()), std::bit_cast<std::uint64_t>(v)) << text;
    }
    for (int i = 0; i < 20000; ++i) {
        const float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
        if (!std::isfinite(f)) continue;
        std::string text;
        append_f32(text, f);
        float back = 0;
        // Parsed directly as a float: going through double first could round twice and hide or
        // cause a difference.
        const auto res = std::from_chars(text.data(), text.data() + text.size(), back);
        ASSERT_EQ(res.ptr, text.data() + text.size()) << text;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(f)) << text;
    }
}

// Values of a few decimals take a quicker road to their digits than the rest:
// its text must be the shortest round trip all the same, which in the plain
// range is the shortest fixed-form text.
TEST(JsonWriter, FewDecimalsAreTheShortestDigits) {
    const auto fixed = [](auto v) {
        char buf[400];
        std::string text(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr);
        // The fixed form of to_chars writes a whole number without a point, while the writer adds
        // .0.
        if (text.find('.') == std::string::npos) text += ".0";
        return text;
    };
    std::mt19937_64 rng(20261220);
    for (int i = 0; i < 200000; ++i) {
        // Up to 11 decimals on a number of at most 60 bits: digits 2703 with 3 decimals gives
        // 2.703.
        const int decimals = static_cast<int>(rng() % 12);
        const std::uint64_t digits = rng() >> (4 + rng() % 60);
        double v = static_cast<double>(digits) / std::pow(10.0, decimals);
        // Neighbours of a short decimal are long ones: the quick road must
        // give them up.
        if (rng() % 4 == 0) v = std::nextafter(v, rng() % 2 ? 1e300 : 0.0);
        // The sign is applied last, so both signs go through the same magnitudes.
        if (rng() % 2) v = -v;
        // Whole values past the type's digits are shortest as digits and
        // zeros, which the fixed form does not give.
        if (std::abs(v) < 1e-5 || std::abs(v) >= 1e15 || v == std::trunc(v)) continue;
        std::string text;
        append_f64(text, v);
        ASSERT_EQ(text, fixed(v)) << std::bit_cast<std::uint64_t>(v);
        const float f = static_cast<float>(v);
        // The float range for plain digits is narrower, and rounding to float can make a value
        // whole, so the conditions are tested again.
        if (std::abs(f) < 1e-6f || std::abs(f) >= 1e12f || f == std::trunc(f)) continue;
        std::string ftext;
        append_f32(ftext, f);
        ASSERT_EQ(ftext, fixed(f)) << std::bit_cast<std::uint32_t>(f);
    }
    // Pairs of near neighbours: 2.7030000000000003 lies next to 2.703 and must keep its long
    // digits instead of being shortened to it.
    for (const auto& [v, text] : std::vector<std::pair<double, std::string>>{
             {0.85, "0.85"}, {-26.5, "-26.5"}, {2.7030000000000003, "2.7030000000000003"},
             {0.05000000000000002, "0.05000000000000002"}, {0.00001234, "0.00001234"},
             {0.1 + 0.2, "0.30000000000000004"}, {123456.78901234, "123456.78901234"}}) {
        std::string out;
        append_f64(out, v);
        EXPECT_EQ(out, text);
    }
}

// The frame writers lay integers out by digit pairs in place of std::to_chars:
// the same text at every digit count, at its edges and between them.
TEST(JsonWriter, IntegerDigitsAreToCharsDigits) {
    const auto check = [](std::uint64_t u) {
        // 24 bytes are enough: the largest u64 has 20 digits, and the smallest i64 has 19 and a
        // sign.
        char want[24];
        char got[24];
        const std::string_view expected(want, std::to_chars(want, want + sizeof want, u).ptr);
        ASSERT_EQ(std::string_view(got, write_u64(got, u)), expected) << u;
        // The same 64 bits read as signed, so inputs with the top bit set test the negative
        // numbers.
        const auto i = static_cast<std::int64_t>(u);
        const std::string_view signed_expected(want, std::to_chars(want, want + sizeof want, i).ptr);
        ASSERT_EQ(std::string_view(got, write_i64(got, i)), signed_expected) << i;
    };
    std::uint64_t power = 1;
    for (int digits = 0; digits < 20; ++digits, power *= 10) {
        // For a power of 100 this checks 99, 100, 101, 199 and 900, the places where the digit
        // count changes and some between. At the largest power the products wrap, which is defined
        // for unsigned numbers and merely gives other test values.
        for (const std::uint64_t near : {power - 1, power, power + 1, 2 * power - 1, 9 * power}) check(near);
        // Read as signed this is minus the power, as long as the power fits an i64.
        check(0 - power);
    }
    for (const std::uint64_t edge : {std::uint64_t{0}, std::numeric_limits<std::uint64_t>::max(),
                                     static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min())}) {
        check(edge);
    }
    std::mt19937_64 rng(20261221);
    // The random shift varies the bit length from 1 to 64; without it nearly all values would have
    // 19 or 20 digits.
    for (int n = 0; n < 200000; ++n) check(rng() >> (rng() % 64));
    // The fixed-width form keeps its leading zeros.
    char text[8];
    // The pointer is the end of the field, not its start: the five digits fill text[0] to text[4].
    write_digits_before(text + 5, 42, 5);
    EXPECT_EQ(std::string_view(text, 5), "00042");
    write_digits_before(text + 4, 9870, 4);
    EXPECT_EQ(std::string_view(text, 4), "9870");
}

TEST(JsonWriter, NonFiniteIsNullOrAnError) {
    const Json j = {{"a", Json::array({1.0, std::numeric_limits<double>::infinity()})}};
    // The plain writer replaces infinity by null without telling the caller; the finite one below
    // returns an error for the same value.
    EXPECT_EQ(write_json(j), R"({"a":[1.0,null]})");
    auto strict = write_json_finite(j);
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error().kind, JsonErrorKind::NonFinite);
    EXPECT_EQ(write_json_finite(Json{{"a", 1.5}}).value(), R"({"a":1.5})");
}

TEST(JsonWriter, KeyOrders) {
    Json inner = Json::object();
    inner["y"] = 1;
    inner["x"] = 2;
    Json j = Json::object();
    // The list key is created here with a placeholder 0 to fix its place as last; the assignment
    // below replaces the value and keeps the position.
    for (const char* k : {"b", "aa", "a", "B", "\xC3\xA9", "_", "list"}) j[k] = 0;
    j["list"] = Json::array({inner, inner});

    EXPECT_EQ(write_json(j), R"({"b":0,"aa":0,"a":0,"B":0,"é":0,"_":0,"list":[{"y":1,"x":2},{"y":1,"x":2}]})");
    // Sorting goes by bytes: B, then the underscore, then the small letters, and é last because
    // its first byte is 0xC3. It also applies to the objects inside the list.
    EXPECT_EQ(write_json(j, {.keys = KeyOrder::Sorted}),
              R"({"B":0,"_":0,"a":0,"aa":0,"b":0,"list":[{"x":2,"y":1},{"x":2,"y":1}],"é":0})");
}

TEST(JsonWriter, StringEscapes) {
    std::string s = "q\" b\\ /\b\f\n\r\t";
    s += '\x01';
    s += '\x1f';
    s += "\x7f é 😀 ";
    // Added as a single character, because a zero inside the literal would end the string there.
    s += '\0';
    EXPECT_EQ(write_json(Json(s)), "\"q\\\" b\\\\ /\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é 😀 \\u0000\"");

    // Bytes that are not UTF-8 must not make the output unreadable.
    const std::string bad = "a\xFF" "b\xC3" "\xE2\x82" "c\xED\xA0\x80";
    // ED can only be followed by a byte up to 9F, so ED A0 80 has no valid beginning longer than
    // one byte and gives three replacements, where the cut-off E2 82 gives one.
    const std::string text = write_json(Json(bad));
    // One replacement per maximal ill-formed subsequence: the cut-off E2 82 is one.
    EXPECT_EQ(text, "\"a\uFFFDb\uFFFD\uFFFDc\uFFFD\uFFFD\uFFFD\"");
    EXPECT_TRUE(parse_strict(text).has_value());
}

TEST(JsonCanonical, DigestIgnoresKeyOrderAndKeepsNumberKinds) {
    // The two texts differ in key order at both levels but not in the order of the array, which is
    // part of the value.
    const Json a = parsed(R"({"b":[1,2.5,{"y":null,"x":"t"}],"a":1})");
    const Json b = parsed(R"({"a":1,"b":[1,2.5,{"x":"t","y":null}]})");
    EXPECT_EQ(canonical_json(a), R"({"a":1,"b":[1,2.5,{"x":"t","y":null}]})");
    EXPECT_EQ(canonical_sha256_hex(a), canonical_sha256_hex(b));
    // The digest is the SHA-256 of the canonical text itself, so it can be recomputed from that
    // text alone.
    EXPECT_EQ(canonical_sha256_hex(a), sha256_hex(std::string_view(R"({"a":1,"b":[1,2.5,{"x":"t","y":null}]})")));
    // 1 and 1.0 are different values and so different digests.
    EXPECT_NE(canonical_sha256_hex(parsed(R"({"a":1})")), canonical_sha256_hex(parsed(R"({"a":1.0})")));
}

}  // namespace
}  // namespace zv::core
