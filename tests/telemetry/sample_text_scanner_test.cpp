// The streaming sample scanner against a strict reference: the JSON library's
// event parser with the same sample rules. Both must agree on every text,
// whole and cut into chunks at every place.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "telemetry/sample_text_scanner.hpp"
#include "telemetry/stored_lap_verification.hpp"

namespace zv::telemetry {
namespace {

using namespace std::string_view_literals;

// Verdict: none when refused, else whether some sample's version was implicit.
using ScanVerdict = std::optional<bool>;

// Takes the parser's events for one text; a callback that returns false stops the parse. The
// public callbacks sort events into scalar, open and close, which hold most of the rules. depth_
// is 1 inside the outer array and 2 inside a sample, so a key seen at depth 2 belongs to the
// sample itself. A "v" key sets reading_, the next value clears it and becomes version_, and close
// judges that version when the sample ends.
class ReferenceSampleEvents {
public:
    using number_integer_t = core::Json::number_integer_t;
    using number_unsigned_t = core::Json::number_unsigned_t;
    using number_float_t = core::Json::number_float_t;
    using string_t = core::Json::string_t;
    using binary_t = core::Json::binary_t;

    bool null() { return scalar(Kind::null); }
    bool boolean(bool /*v*/) { return scalar(Kind::other); }
    bool number_integer(number_integer_t v) { return scalar(v >= 0 && v <= 255 ? Kind::small : Kind::other, v); }
    // The cast can wrap a value beyond the signed range, but such a value is Kind::other, and
    // scalar does not store the value of that kind.
    bool number_unsigned(number_unsigned_t v) {
        return scalar(v <= 255 ? Kind::small : Kind::other, static_cast<std::int64_t>(v));
    }
    // A version of 2.0 or 2e0 is refused through here, and so is 99999999999999999999999, because
    // the library hands over integers too big for 64 bits as floats. Under other keys such numbers
    // pass.
    bool number_float(number_float_t /*v*/, const string_t& /*text*/) { return scalar(Kind::other); }
    bool string(string_t& /*v*/) { return scalar(Kind::other); }
    bool binary(binary_t& /*v*/) { return false; }
    bool start_object(std::size_t /*n*/) { return open(true); }
    bool start_array(std::size_t /*n*/) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(string_t& k) {
        if (depth_ == 2 && k == "v") {
            if (seen_) return false;
            seen_ = true;
            reading_ = true;
        }
        return true;
    }
    bool parse_error(std::size_t /*p*/, const std::string& /*t*/, const core::Json::exception& /*e*/) { return false; }

    bool closed = false;
    // Stays set once one sample lacks a version, whatever the later samples say.
    bool implicit = false;

private:
    enum class Kind { null, small, other };
    // Refuses a lone value (depth 0) and a value directly in the outer array (depth 1), such as
    // [2]. Elsewhere the value matters only when it directly follows a sample's "v" key.
    bool scalar(Kind kind, std::int64_t value = 0) {
        if (depth_ < 2) return false;
        if (!reading_) return true;
        reading_ = false;
        if (kind == Kind::other) return false;
        version_ = kind == Kind::null ? std::nullopt : std::optional<std::int64_t>(value);
        return true;
    }
    // The outermost container must be an array and its elements objects. Each new sample clears
    // seen_ and version_, otherwise the second sample of [{"v":2},{"v":2}] would look like a
    // duplicate key.
    bool open(bool object) {
        if (depth_ == 0 && object) return false;
        if (depth_ == 1) {
            if (!object) return false;
            seen_ = false;
            version_.reset();
        }
        // A container that opens while the version is awaited is the version's value, as in
        // {"v":[2]}, and is refused.
        if (reading_) return false;
        // Counts the new level before comparing, so depth kMaxSampleNesting itself still passes.
        return ++depth_ <= kMaxSampleNesting;
    }
    // The level is lowered first, so 1 means a sample has just ended and 0 the outer array. The
    // parser reports an end only after its matching start, which keeps depth_ from going below
    // zero.
    bool close() {
        --depth_;
        if (depth_ == 1) {
            // Checked before counting, so exactly kMaxManifestSamples samples are accepted and the
            // next one is refused.
            if (count_ >= kMaxManifestSamples) return false;
            ++count_;
            // Numbers from 0 to 255 get as far as this, but 2 is the one version accepted.
            if (version_) return *version_ == 2;
            implicit = true;
            return true;
        }
        if (depth_ == 0) {
            if (count_ == 0) return false;
            closed = true;
        }
        return true;
    }
    std::size_t depth_ = 0;
    std::size_t count_ = 0;
    bool seen_ = false;
    bool reading_ = false;
    // Empty both for a missing "v" and for "v":null, so close treats the two alike as implicit.
    std::optional<std::int64_t> version_;
};

ScanVerdict reference_scan(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;  // the library would skip it
    // The library takes a NUL byte for the end of the text, so it would accept
    // anything after a NUL that follows the array; the scan refuses the NUL.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    ReferenceSampleEvents events;
    bool parsed = false;
    try {
        parsed = core::Json::sax_parse(text, &events, core::Json::input_format_t::json, /*strict=*/true,
                                       /*ignore_comments=*/false);
    } catch (const std::exception&) {
        parsed = false;
    }
    if (!parsed || !events.closed) return std::nullopt;
    return events.implicit;
}

// Runs the scanner over the text in pieces of chunk bytes, the last one possibly shorter. chunk
// must not be 0, or the loop would not advance. An empty text feeds nothing, which leaves the
// verdict to finish().
ScanVerdict fast_scan(std::string_view text, std::size_t chunk) {
    SampleTextScanner scanner;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    for (std::size_t at = 0; at < text.size(); at += chunk) {
        if (!scanner.feed(std::span(bytes + at, std::min(chunk, text.size() - at)))) return std::nullopt;
    }
    if (!scanner.finish()) return std::nullopt;
    return scanner.implicit_version();
}

void expect_agreement(std::string_view text) {
    const ScanVerdict expected = reference_scan(text);
    // The first size passes the whole text at once, and its + 1 keeps the step above zero for an
    // empty text. Size 1 cuts between every two bytes, inside escapes, numbers and UTF-8 sequences
    // too; 2 and 7 shift where the cuts fall.
    for (std::size_t chunk : {text.size() + 1, std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
        EXPECT_EQ(fast_scan(text, chunk), expected) << "chunk " << chunk << ": " << text;
    }
}

TEST(SampleTextScanner, AgreesWithTheStrictParserOnATable) {
    // Includes cases that are easy to refuse by mistake: a repeated key other than "v", a number
    // such as 1e-400 that is too small for a double, and an escaped "v" key.
    const std::string valid_shapes[] = {
        R"([{"v":2}])",
        " \r\n\t[ {\"v\" : 2} ,{\"v\":2,\"a\":[1,{\"b\":null}]} ]\t",
        R"([{"v":null},{"ts":1},{"v":2}])",
        R"([{"v":2,"x":{"v":"nested"},"y":[{"v":9}],"z":[[],{}]}])",
        R"([{"\u0076":2,"s":"\u00e9\ud83d\ude00\"\\\/\b\f\n\r\t","é":"日本語😀"}])",
        R"([{"v":2,"n":[0,-0,1.5,-1.25e-3,2E+10,1e308,1.7976931348623157e308,1e-400,0e999999,12345678901234567890123]}])",
        R"([{"v":2,"t":true,"f":false,"n":null,"a":1,"a":2}])",
        "[{\"v\":2,\"del\":\"\x7f\"}]",
        // Long integers on either side of the length a member is taken whole up to.
        R"([{"v":2,"n":1)" + std::string(299, '0') + ",\"m\":-1" + std::string(300, '0') + "}]",
        R"([{"v":2,"n":1)" + std::string(308, '0') + "}]",
    };
    // Texts holding a NUL need the sv suffix. Built from a plain literal, the view would end at
    // the NUL, and "[{\"v\":2}]\0junk" would shrink to a valid array.
    const std::string_view refused[] = {
        "", " ", "[]", "{}", "2", "\"x\"", "null", "[2]", "[[2]]", "[{\"v\":2},3]", "{\"v\":2}",
        // truncated
        "[", "[{", "[{\"v\"", "[{\"v\":", "[{\"v\":2", "[{\"v\":2}", "[{\"v\":2},", "[{\"v\":2,\"s\":\"ab",
        "[{\"v\":2,\"n\":1.", "[{\"v\":2,\"n\":1e", "[{\"v\":2,\"n\":-", "[{\"v\":2,\"t\":tru",
        // versions and their types
        "[{\"v\":3}]", "[{\"v\":0}]", "[{\"v\":-0}]", "[{\"v\":-1}]", "[{\"v\":256}]", "[{\"v\":2.0}]", "[{\"v\":2e0}]",
        "[{\"v\":\"2\"}]", "[{\"v\":true}]", "[{\"v\":[2]}]", "[{\"v\":{}}]", "[{\"v\":2},{\"v\":1}]",
        "[{\"v\":99999999999999999999999}]",
        // duplicate version keys, also spelled with an escape
        "[{\"v\":2,\"v\":2}]", "[{\"v\":null,\"\\u0076\":2}]",
        // trailing garbage and bad JSON
        "[{\"v\":2}] []", "[{\"v\":2}]x", "[{\"v\":2}]\0"sv, "[{\"v\":2}]\0junk"sv, "[{\"v\":2}\0]"sv, "[{\"v\":2},]", "[{\"v\":2,}]", "[{\"v\" 2}]",
        "[{\"v\":2}}", "[{\"v\":2]]", "[{\"v\":2,\"n\":01}]", "[{\"v\":2,\"n\":1.}]", "[{\"v\":2,\"n\":.5}]",
        "[{\"v\":2,\"n\":+1}]", "[{\"v\":2,\"n\":1e309}]", "[{\"v\":2,\"n\":1.8e308}]", "[{\"v\":2,\"n\":-1e999}]",
        "[{\"v\":2,\"t\":True}]", "[{\"v\":2,\"t\":nul}]", "[{\"v\":2}]/**/", "/**/[{\"v\":2}]",
        "[{'v':2}]", "[{v:2}]", "\xEF\xBB\xBF[{\"v\":2}]",
        // strings
        "[{\"v\":2,\"s\":\"\x01\"}]", "[{\"v\":2,\"s\":\"\\x\"}]", "[{\"v\":2,\"s\":\"\\u12G4\"}]",
        "[{\"v\":2,\"s\":\"\\ud83d\"}]", "[{\"v\":2,\"s\":\"\\ud83dx\"}]", "[{\"v\":2,\"s\":\"\\ude00\"}]",
        "[{\"v\":2,\"s\":\"\\ud83d\\u0041\"}]", "[{\"v\":2,\"s\":\"\xC0\xAF\"}]", "[{\"v\":2,\"s\":\"\xE0\x80\xAF\"}]",
        "[{\"v\":2,\"s\":\"\xED\xA0\x80\"}]", "[{\"v\":2,\"s\":\"\xF4\x90\x80\x80\"}]", "[{\"v\":2,\"s\":\"\xFF\"}]",
        "[{\"v\":2,\"s\":\"\xC3\"}]", "[{\"v\":2,\"\xC3\x28\":1}]",
    };
    for (const std::string& text : valid_shapes) {
        ASSERT_TRUE(reference_scan(text).has_value()) << text;
        expect_agreement(text);
    }
    // A 1 with 309 zeros is 1e309, above the largest double of about 1.8e308, while the table's 1
    // with 308 zeros still fits.
    const std::string past_double = R"([{"v":2,"n":1)" + std::string(309, '0') + "}]";
    EXPECT_FALSE(reference_scan(past_double).has_value());
    expect_agreement(past_double);
    for (std::string_view text : refused) {
        // Agreement alone would also hold if both sides accepted the text, so the refusal is
        // checked on each side, with chunk size 3 as one more way to cut.
        EXPECT_FALSE(reference_scan(text).has_value()) << text;
        EXPECT_FALSE(fast_scan(text, 3).has_value()) << text;
        expect_agreement(text);
    }
}

TEST(SampleTextScanner, AgreesOnEveryCutAndOneByteChangeOfASample) {
    // The second text is laid out as stored samples are: members taken whole;
    // the third is all samples of that layout, taken a whole sample at a time.
    for (const std::string text : {R"([{"v":2,"ts":16,"s":-1.5e2,"x":{"v":"é"},"a":[true,null]},{"v":null}])",
                                   R"([{"v":2,"ts":1600,"s":12.345,"d":0,"b":-7,"z":0.005,"n":-0.0},{"ts":3,"":1}])",
                                   R"([{"v":2,"ts":16,"s":1.5},{"ts":32,"v":2,"s":-0.25},{"ts":48},{"v":2,"b":7}])"}) {
        // Runs from the empty text to the full one, so the input ends once after every byte.
        for (std::size_t n = 0; n <= text.size(); ++n) expect_agreement(std::string_view(text).substr(0, n));
        for (std::size_t at = 0; at < text.size(); ++at) {
            // Some changes leave the text valid, so no verdict is expected here beyond agreement.
            // '\xC3' starts a two-byte UTF-8 sequence and is wrong unless a continuation byte
            // follows.
            for (char with : {' ', '"', ',', '}', ']', '0', '\\', 'v', '\xC3', '.', '-', 'e', '1', ':'}) {
                std::string changed = text;
                changed[at] = with;
                expect_agreement(changed);
            }
        }
    }
}

TEST(SampleTextScanner, BoundsNestingAndSampleCount) {
    // The outer array and the sample take two levels, so kMaxSampleNesting - 2 inner arrays reach
    // the limit exactly and one more passes it.
    const auto nested = [](std::size_t levels) {
        return R"([{"v":2,"x":)" + std::string(levels, '[') + std::string(levels, ']') + "}]";
    };
    expect_agreement(nested(kMaxSampleNesting - 2));
    expect_agreement(nested(kMaxSampleNesting - 1));
    EXPECT_TRUE(fast_scan(nested(kMaxSampleNesting - 2), 64).has_value());
    EXPECT_FALSE(fast_scan(nested(kMaxSampleNesting - 1), 64).has_value());

    // The text starts with one sample and the loop adds the rest, giving exactly
    // kMaxManifestSamples. The samples are empty, so the accepted verdict is true, for an implicit
    // version.
    std::string many = "[{}";
    for (std::size_t i = 1; i < kMaxManifestSamples; ++i) many += ",{}";
    EXPECT_EQ(fast_scan(many + "]", 65'536), ScanVerdict(true));
    EXPECT_EQ(fast_scan(many + ",{}]", 65'536), std::nullopt);

    // The same limit again with samples that carry a version and a member, so the accepted verdict
    // is false this time.
    std::string usual = R"([{"v":2,"ts":0})";
    for (std::size_t i = 1; i < kMaxManifestSamples; ++i) usual += R"(,{"v":2,"ts":1})";
    EXPECT_EQ(fast_scan(usual + "]", 65'536), ScanVerdict(false));
    EXPECT_EQ(fast_scan(usual + R"(,{"v":2,"ts":1}])", 65'536), std::nullopt);
}

}  // namespace
}  // namespace zv::telemetry
