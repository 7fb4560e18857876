// The stored lap blob decoder: what it keeps of canonical samples, the
// version evidence, the sample rules, malformed and hostile blobs (not gzip,
// truncated, bombs, too many samples) and the read budget.

#include "history/public_sample_codec.hpp"

#include "core/clock.hpp"
#include "core/gzip.hpp"
#include "core/hash.hpp"
#include "telemetry/compressed_sample.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zv::history {
namespace {

using namespace std::chrono_literals;
using telemetry::LapReadFailure;
using telemetry::VersionEvidence;

// The deadline is an hour away, so a failure under this budget comes from the blob and not from a
// slow machine.
telemetry::ReadBudget open_sample_budget() {
    telemetry::ReadBudget budget;
    budget.deadline = std::chrono::steady_clock::now() + 1h;
    return budget;
}

// Takes the value without a check, as compressing these texts is expected to work.
std::vector<std::uint8_t> gzip_text(std::string_view text) { return *core::gzip_compress(text); }

// The speed 41.25 is exact both as a float and as a double, so tests can compare it for equality.
// The distance wraps at 10,000 and stays within the decoder's limit: a time of 123,450 gives
// 3,450. The version is left at its default, which is written out as 2. The members lt and yr are
// in the stored text but not among the channels the decoder keeps.
telemetry::CompressedTelemetrySample stored_sample(std::uint32_t ts) {
    telemetry::CompressedTelemetrySample c;
    c.ts = ts;
    c.s = 41.25F;
    c.d = static_cast<std::uint16_t>(ts % 10'000);
    c.b = 1200;
    c.th = 9800;
    c.r = 7100;
    c.g = 4;
    c.st = -350;
    c.la = 1500;
    c.lo = -200;
    c.lt = 45'000'000;
    c.yr = 12;
    c.fl = 24;
    return c;
}

// `count` canonical samples 10 ms apart, as the lap store writes them.
std::string stored_sample_text(std::size_t count) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) text += ',';
        telemetry::serialize_compressed_telemetry_sample(stored_sample(static_cast<std::uint32_t>(i * 10)), text);
    }
    text += ']';
    return text;
}

// Compresses the text first, so cases written as plain JSON still pass through the whole decoder,
// inflation included.
std::expected<DecodedLapBlob, LocalReadFailure> decode_text(std::string_view text,
                                                            const SampleLimits& limits = kSampleLimits) {
    const auto blob = gzip_text(text);
    return decode_stored_lap_blob(blob, limits, open_sample_budget());
}

// The ten required members without braces, so that tests can put others before or after them. It
// leaves out the version and both flags, and its throttle, 10000, is the highest value allowed.
constexpr std::string_view kPlainSample =
    R"("ts":5,"s":12.5,"d":100,"b":0,"th":10000,"r":6000,"g":3,"st":-1,"la":2,"lo":-3)";

// The pieces are joined as they are: `before` must end with a comma and `after` must start with
// one. Given "v":1, as `before`, the result is [{"v":1,"ts":5,...}].
std::string one_sample(std::string_view before, std::string_view after = "") {
    std::string text = "[{";
    text += before;
    text += kPlainSample;
    text += after;
    text += "}]";
    return text;
}

TEST(StoredLapBlobDecode, KeepsTheThirteenChannelsAndProvesTheBlob) {
    const std::string text = stored_sample_text(3);
    const auto blob = gzip_text(text);
    auto decoded = decode_stored_lap_blob(blob, kSampleLimits, open_sample_budget());
    ASSERT_TRUE(decoded) << telemetry::lap_read_failure_text(decoded.error());

    // Two digests with different subjects: this one covers the gzip bytes, the next the inflated
    // text.
    EXPECT_EQ(decoded->compressed_sha256, core::sha256_hex(blob));
    EXPECT_EQ(decoded->decoded_sha256, core::sha256_hex(text));
    EXPECT_EQ(decoded->decoded_json, text);
    EXPECT_FALSE(decoded->extra_text);
    EXPECT_EQ(decoded->version_evidence, VersionEvidence::explicit_v2);
    ASSERT_EQ(decoded->samples.size(), 3U);
    // The third sample has index 2, so its time is 2 * 10 = 20 and its distance is 20 % 10,000,
    // also 20. The flag fu is not in the text and reads as empty.
    const RawSample expected{.v = 2, .ts = 20, .s = 41.25, .d = 20, .b = 1200, .th = 9800, .r = 7100, .g = 4,
                             .st = -350, .la = 1500, .lo = -200, .fl = 24, .fu = std::nullopt};
    EXPECT_EQ(decoded->samples[2], expected);
}

TEST(StoredLapBlobDecode, SamplesReadAsObjectsOrAsArraysOfTheThirteenValues) {
    // The array form goes by position: v, ts, s, d, b, th, r, g, st, la, lo, fl, fu. The object
    // gives its keys in reverse, so the order of keys does not matter there. Both samples have
    // time 7, which is allowed because time may stand still.
    auto decoded = decode_text(R"( [ [2, 7, 3.5, 10, 20, 30, 4000, -1, 5, -6, 7, null, 65535] ,)"
                               R"({"fu":null,"lo":0,"la":0,"st":0,"g":0,"r":0,"th":0,"b":0,"d":0,"s":0,"ts":7} ] )");
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->samples.size(), 2U);
    const RawSample first{.v = 2, .ts = 7, .s = 3.5, .d = 10, .b = 20, .th = 30, .r = 4000, .g = -1, .st = 5,
                          .la = -6, .lo = 7, .fl = std::nullopt, .fu = 65535};
    EXPECT_EQ(decoded->samples[0], first);
    EXPECT_FALSE(decoded->samples[1].v);
    EXPECT_FALSE(decoded->samples[1].fu);
    // The first sample states version 2, but one sample without a version is enough to make the
    // evidence uncertain.
    EXPECT_EQ(decoded->version_evidence, VersionEvidence::implicit_v2_default_uncertain);
}

TEST(StoredLapBlobDecode, VersionEvidence) {
    auto empty = decode_text("[]");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->samples.empty());
    // With no samples nothing states a version, so an empty array decodes but proves nothing.
    EXPECT_EQ(empty->version_evidence, VersionEvidence::implicit_v2_default_uncertain);

    auto mixed = decode_text("[{\"v\":2," + std::string(kPlainSample) + "},{" + std::string(kPlainSample) + "}]");
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->version_evidence, VersionEvidence::implicit_v2_default_uncertain);

    // Version 1 is well-formed text with a version the decoder does not take, hence its own
    // failure. A null version is simply bad data: null is accepted for the flags, not here.
    EXPECT_EQ(decode_text(one_sample(R"("v":1,)")).error(), LapReadFailure::unsupported_version);
    EXPECT_EQ(decode_text(one_sample(R"("v":null,)")).error(), LapReadFailure::invalid_data);
}

// One text and its expected outcome. The name goes into the failure message, as the texts alone
// are hard to tell apart.
struct SampleTextCase {
    const char* name;
    std::string text;
    std::optional<LapReadFailure> failure;  // none: decodes
};

// A failed ASSERT returns from this helper, not from the test: the remaining cases of that list
// are skipped, while the caller carries on.
void expect_sample_cases(const std::vector<SampleTextCase>& cases) {
    for (const auto& c : cases) {
        auto decoded = decode_text(c.text);
        if (c.failure) {
            ASSERT_FALSE(decoded) << c.name;
            EXPECT_EQ(decoded.error(), *c.failure) << c.name;
        } else {
            // GoogleTest evaluates the message only when the expectation fails, so error() is not
            // called on a result that holds a value.
            EXPECT_TRUE(decoded) << c.name << ": " << telemetry::lap_read_failure_text(decoded.error());
        }
    }
}

TEST(StoredLapBlobDecode, SampleRules) {
    const std::string plain(kPlainSample);
    const std::vector<SampleTextCase> cases = {
        {"throttle at full scale", one_sample("", R"(,"x":1)"), std::nullopt},
        {"brake over full scale",
         "[{" + std::string(R"("ts":5,"s":1,"d":1,"b":10001,"th":0,"r":0,"g":0,"st":0,"la":0,"lo":0)") + "}]",
         LapReadFailure::invalid_data},
        {"distance over a lap",
         "[{" + std::string(R"("ts":5,"s":1,"d":10001,"b":0,"th":0,"r":0,"g":0,"st":0,"la":0,"lo":0)") + "}]",
         LapReadFailure::invalid_data},
        {"negative zero speed", "[{" + std::string(R"("s":-0.0,"ts":1,"d":1,"b":0,"th":0,"r":0,"g":0,"st":0,"la":0,"lo":0)") + "}]",
         std::nullopt},
        {"negative speed", "[{" + std::string(R"("s":-0.1,"ts":1,"d":1,"b":0,"th":0,"r":0,"g":0,"st":0,"la":0,"lo":0)") + "}]",
         LapReadFailure::invalid_data},
        {"speed past a double", "[{" + std::string(R"("s":1e400,"ts":1,"d":1,"b":0,"th":0,"r":0,"g":0,"st":0,"la":0,"lo":0)") + "}]",
         LapReadFailure::invalid_data},
        {"equal times", "[{" + plain + "},{" + plain + "}]", std::nullopt},
        {"time going back",
         "[{" + plain + "},{" + std::string(R"("ts":4,"s":1,"d":1,"b":0,"th":0,"r":0,"g":0,"st":0,"la":0,"lo":0)") + "}]",
         LapReadFailure::invalid_data},
        {"ignored keys of any shape", one_sample(R"("yr":-3,"tt":[1,2,{"a":[null]}],"ab":true,"note":"\u00e9\n",)"),
         std::nullopt},
        {"flags null read as absent", one_sample(R"("fl":null,"fu":null,)"), std::nullopt},
        {"repeated known key", one_sample(R"("b":0,)"), LapReadFailure::invalid_data},
        {"repeated known key under an escape", one_sample(R"("\u0062":0,)"), LapReadFailure::invalid_data},
        {"repeated ignored key", one_sample(R"("yr":1,"yr":2,)"), std::nullopt},
        {"missing required key", R"([{"ts":5,"s":1,"d":1,"b":0,"th":0,"r":0,"g":0,"st":0,"la":0}])",
         LapReadFailure::invalid_data},
        {"integer written as a fraction", one_sample(R"("fl":1.0,)"), LapReadFailure::invalid_data},
        {"integer out of its type", one_sample(R"("fl":256,)"), LapReadFailure::invalid_data},
        {"gear out of its type", R"([{"ts":5,"s":1,"d":1,"b":0,"th":0,"r":0,"g":128,"st":0,"la":0,"lo":0}])",
         LapReadFailure::invalid_data},
        {"array of twelve values", "[[2,7,3.5,10,20,30,4000,-1,5,-6,7,null]]", LapReadFailure::invalid_data},
        {"a sample that is a number", "[1]", LapReadFailure::invalid_data},
        {"not an array", "{}", LapReadFailure::invalid_data},
        {"text after the array", one_sample("") + "x", LapReadFailure::invalid_data},
        {"unterminated array", "[{" + plain + "}", LapReadFailure::invalid_data},
        {"control character in an ignored string", one_sample("\"n\":\"a\x01\",", ""), LapReadFailure::invalid_data},
        {"lone low surrogate", one_sample(R"("n":"\udc00",)"), LapReadFailure::invalid_data},
        {"invalid UTF-8 in a key", one_sample("\"\xC3\x28\":1,"), LapReadFailure::invalid_data},
        {"ignored value nested too deep", one_sample("\"n\":" + std::string(129, '[') + std::string(129, ']') + ","),
         LapReadFailure::invalid_data},
    };
    expect_sample_cases(cases);
    auto absent_flags = decode_text(one_sample(R"("fl":null,)"));
    ASSERT_TRUE(absent_flags);
    // A null flag is accepted and leaves the field empty, just as if the key were absent.
    EXPECT_FALSE(absent_flags->samples[0].fl);
}

// The usual compact member is taken in one go; white space, escapes and
// unusual keys go the general way. Both must read the same samples and
// refuse the same text.
TEST(StoredLapBlobDecode, CompactAndSpacedTextReadTheSame) {
    const std::string compact = stored_sample_text(40);
    std::string spaced;
    std::string escaped;
    for (const char c : compact) {
        spaced += c;
        // White space goes in after each colon, comma and opening bracket, so no member keeps its
        // compact form.
        if (c == ':' || c == ',' || c == '{' || c == '[') spaced += " \n\t";
    }
    for (std::size_t i = 0; i < compact.size(); ++i) {
        // Every key's first letter written as an escape: "\u0074s" is "ts".
        if (compact[i] == '"' && i + 1 < compact.size() && compact[i + 1] >= 'a' && compact[i + 1] <= 'z' &&
            (i == 0 || compact[i - 1] != ':')) {
            // Room for a backslash, the letter u, four hex digits and the closing null: seven of
            // the eight bytes.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(compact[i + 1]));
            escaped += '"';
            escaped += escape;
            // Steps over the letter just written as an escape; the loop's own increment then moves
            // on to the rest of the key.
            ++i;
            continue;
        }
        escaped += compact[i];
    }
    auto reference = decode_text(compact);
    ASSERT_TRUE(reference);
    for (const std::string* variant : {&spaced, &escaped}) {
        auto decoded = decode_text(*variant);
        ASSERT_TRUE(decoded) << *variant;
        // The reference is the compact text's result, so any value the general way reads
        // differently shows up here.
        EXPECT_EQ(decoded->samples, reference->samples);
        EXPECT_EQ(decoded->version_evidence, reference->version_evidence);
    }
}

TEST(StoredLapBlobDecode, IntegersAndKeysAtTheEdges) {
    // Wraps members in one object in an array. Unlike one_sample it adds none of its own, so each
    // case decides its time and gear.
    const auto with = [](std::string_view members) { return "[{" + std::string(members) + "}]"; };
    // Lacks ts and g on purpose: a case supplies both, with no risk of a repeated key.
    const std::string rest = R"("s":1,"d":1,"b":0,"th":0,"r":0,"st":0,"la":0,"lo":0)";
    // Time is an unsigned 32-bit value, so 4294967295 passes and one more fails; gear is a signed
    // byte with its lowest value at -128. The number of nineteen digits still fits in 64 bits and
    // must fail on the range of its own type, while the one of twenty digits overflows 64 bits as
    // well. "TS" is an ignored key, which leaves ts missing. "tsx" is ignored too, so a known key
    // must match in full and not just at its start.
    const std::vector<SampleTextCase> cases = {
        {"time at its largest", with(R"("ts":4294967295,"g":0,)" + rest), std::nullopt},
        {"time one past its type", with(R"("ts":4294967296,"g":0,)" + rest), LapReadFailure::invalid_data},
        {"nineteen digits", with(R"("ts":1000000000000000000,"g":0,)" + rest), LapReadFailure::invalid_data},
        {"past a 64-bit integer", with(R"("ts":99999999999999999999,"g":0,)" + rest), LapReadFailure::invalid_data},
        {"negative time", with(R"("ts":-1,"g":0,)" + rest), LapReadFailure::invalid_data},
        {"gear at its lowest", with(R"("ts":1,"g":-128,)" + rest), std::nullopt},
        {"gear below its type", with(R"("ts":1,"g":-129,)" + rest), LapReadFailure::invalid_data},
        {"negative zero gear", with(R"("ts":1,"g":-0,)" + rest), std::nullopt},
        {"leading zero", with(R"("ts":01,"g":0,)" + rest), LapReadFailure::invalid_data},
        {"upper-case key is another key", with(R"("TS":1,"g":0,)" + rest), LapReadFailure::invalid_data},
        {"three-letter key is ignored", with(R"("tsx":1,"ts":1,"g":0,)" + rest), std::nullopt},
        {"key without its colon", with(R"("ts"1,"g":0,)" + rest), LapReadFailure::invalid_data},
        {"key at the end of the text", R"([{"ts")", LapReadFailure::invalid_data},
    };
    expect_sample_cases(cases);
    // The cases above show that the extremes are accepted; this shows that they also come out
    // unchanged.
    auto lowest = decode_text(with(R"("ts":4294967295,"g":-128,)" + rest));
    ASSERT_TRUE(lowest);
    EXPECT_EQ(lowest->samples[0].ts, 4294967295U);
    EXPECT_EQ(lowest->samples[0].g, -128);
}

// With enough text behind it the lap store's own layout is read in one go;
// the same sample at the end of the text is read member by member. Both
// ways must agree on every edge, and the speed must be the nearest double.
TEST(StoredLapBlobDecode, TheLapStoresLayoutReadsAsMemberByMember) {
    // The numbers are kept as text, so that malformed ones such as 01 or .5 can be placed in the
    // sample. A version brings its own trailing comma or is empty.
    struct Case {
        const char* name;
        std::string version, ts, s, g;
    };
    // Times of seven, eight and nine digits lie around an eight-digit group. The long speeds test
    // rounding: the digits of 0.30000000000000004 form an integer above 2^53, which a double
    // cannot hold exactly in general, so scaling such an integer could miss the nearest double.
    // Malformed numbers are included because both ways of reading must refuse them with the same
    // failure.
    const std::vector<Case> cases = {
        {"usual", R"("v":2,)", "5", "12.5", "3"},
        {"without version", "", "5", "12.5", "3"},
        {"time at its largest", "", "4294967295", "1", "0"},
        {"time of seven digits", "", "1234567", "1", "0"},
        {"time of eight digits", "", "12345678", "1", "0"},
        {"time of nine digits", "", "123456789", "1", "0"},
        {"time of eight digits then a point", "", "12345678.5", "1", "0"},
        {"time zero", "", "0", "1", "0"},
        {"time one past its type", "", "4294967296", "1", "0"},
        {"nineteen digits", "", "1000000000000000000", "1", "0"},
        {"leading zero", "", "01", "1", "0"},
        {"negative time", "", "-1", "1", "0"},
        {"time with a fraction", "", "1.0", "1", "0"},
        {"gear at its lowest", "", "1", "1", "-128"},
        {"gear below its type", "", "1", "1", "-129"},
        {"negative zero gear", "", "1", "1", "-0"},
        {"version one", R"("v":1,)", "1", "1", "0"},
        {"version as text", R"("v":"2",)", "1", "1", "0"},
        {"version null", R"("v":null,)", "1", "1", "0"},
        {"whole speed", "", "1", "42", "0"},
        {"speed of fifteen digits", "", "1", "123456789.012345", "0"},
        {"speed of sixteen digits", "", "1", "1234567890.123456", "0"},
        {"speed of seventeen digits", "", "1", "0.30000000000000004", "0"},
        {"tiny speed", "", "1", "0.000000000000001", "0"},
        {"speed with an exponent", "", "1", "1.5e1", "0"},
        {"speed with a capital exponent", "", "1", "15E-1", "0"},
        {"speed with a leading zero", "", "1", "01.5", "0"},
        {"speed ending in its point", "", "1", "1.", "0"},
        {"speed starting with its point", "", "1", ".5", "0"},
        {"negative zero speed", "", "1", "-0.0", "0"},
        {"negative speed", "", "1", "-2.5", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Ignored members follow the required ones, and fl comes last, so the reader has to find
        // its way through them and still pick up the flag.
        const std::string sample = "{" + c.version + "\"ts\":" + c.ts + ",\"s\":" + c.s +
                                   R"(,"d":100,"b":0,"th":10000,"r":6000,"g":)" + c.g +
                                   R"(,"st":-1,"la":2,"lo":-3,"yr":4,"x":-123456789012,"ab":true,"fl":7})";
        const std::string alone = "[" + sample + "]";
        auto by_member = decode_text(alone);
        // White space after the array is legal JSON, so the 512 blanks change nothing but the
        // amount of text behind the sample.
        auto in_one_go = decode_text(alone + std::string(512, ' '));
        // The case list states no expected outcome; reading member by member is the reference, for
        // acceptance and for the kind of failure.
        ASSERT_EQ(in_one_go.has_value(), by_member.has_value());
        if (!by_member) {
            EXPECT_EQ(in_one_go.error(), by_member.error());
            continue;
        }
        ASSERT_EQ(in_one_go->samples, by_member->samples);
        double nearest = 0;
        std::from_chars(c.s.data(), c.s.data() + c.s.size(), nearest);
        // Compares bits because 0.0 == -0.0 is true: the case "-0.0" must keep its sign. It also
        // leaves no room for a speed off by the last bit.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(in_one_go->samples[0].s), std::bit_cast<std::uint64_t>(nearest));
        EXPECT_EQ(in_one_go->samples[0].fl, 7);
    }
    // A key repeated after the leading members is still refused.
    const std::string leading = R"({"ts":1,"s":1,"d":1,"b":0,"th":0,"r":0,"g":0,"st":0,"la":0,"lo":0)";
    // The repeats cover a key among the leading members, a flag twice in a row, and a flag with an
    // ignored key in between.
    for (const char* again : {R"(,"ts":2})", R"(,"fl":1,"fl":2})", R"(,"fu":1,"x":2,"fu":3})"}) {
        SCOPED_TRACE(again);
        EXPECT_EQ(decode_text("[" + leading + again + "]" + std::string(512, ' ')).error(),
                  LapReadFailure::invalid_data);
    }
}

// A caller that hashed the blob itself hands its digest over: it stands for
// the compressed digest, the text is still hashed, and a text that breaks a
// rule late is still refused.
TEST(StoredLapBlobDecode, ACallersOwnDigestStandsForTheBlobs) {
    // A text of 3,000 samples, so that the rule broken below lies far behind the start.
    const std::string text = stored_sample_text(3'000);
    const auto blob = gzip_text(text);
    auto decoded = decode_stored_lap_blob(blob, kSampleLimits, open_sample_budget());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->compressed_sha256, core::sha256_hex(blob));

    // Plainly not the blob's real digest. The decode still succeeds and returns it as given, so
    // the decoder does not compare it with the blob.
    const std::string own(64, 'a');
    auto vouched = decode_stored_lap_blob(blob, kSampleLimits, open_sample_budget(), own);
    ASSERT_TRUE(vouched);
    EXPECT_EQ(vouched->compressed_sha256, own);
    EXPECT_EQ(vouched->decoded_sha256, core::sha256_hex(text));
    EXPECT_EQ(vouched->samples, decoded->samples);

    std::string late = text;
    // Takes off the closing bracket and adds a number as the last sample: the text stays valid
    // JSON, and the fault comes after 3,000 good samples.
    late.pop_back();
    late += ",1]";
    EXPECT_EQ(decode_stored_lap_blob(gzip_text(late), kSampleLimits, open_sample_budget(), own).error(),
              LapReadFailure::invalid_data);
}

// Malformed text and the sample limit come before the samples' rules, and
// the first sample that breaks a rule names the failure.
TEST(StoredLapBlobDecode, WhichFailureWins) {
    const std::string plain(kPlainSample);
    // Has the time 5 of the plain sample, so a sample at time 1 placed after it goes back in time.
    const std::string version_one = "{\"v\":1," + plain + "}";
    const std::string earlier = R"({"ts":1,"s":1,"d":1,"b":0,"th":0,"r":0,"g":0,"st":0,"la":0,"lo":0})";
    // Two rules are broken: the version in the first sample and the time in the third. The first
    // one is reported.
    EXPECT_EQ(decode_text("[" + version_one + ",{" + plain + "}," + earlier + "]").error(),
              LapReadFailure::unsupported_version);
    // The same samples with the version moved to the end: now time goes back in the second sample,
    // before the version is reached.
    EXPECT_EQ(decode_text("[{" + plain + "}," + earlier + "," + version_one + "]").error(),
              LapReadFailure::invalid_data);
    // Here the version comes first and still loses, because a number in place of a sample makes
    // the text itself malformed.
    EXPECT_EQ(decode_text("[" + version_one + ",1]").error(), LapReadFailure::invalid_data);
    // The second sample exceeds the limit of one, and that outranks the version already wrong in
    // the first.
    EXPECT_EQ(decode_text("[" + version_one + "," + version_one + "]", SampleLimits{.max_samples = 1}).error(),
              LapReadFailure::too_large);
}

// The trailer's stated size only sizes the first buffer: a trailer that
// states another size than the text's is refused whatever it says.
TEST(StoredLapBlobDecode, ATrailerThatMisstatesTheSizeIsRefused) {
    const std::string text = stored_sample_text(30);
    const auto blob = gzip_text(text);
    // The sizes include both neighbours of the true one, the default decoded limit of 20,971,520
    // and the largest value the field can hold. Even the last gives invalid_data and not
    // too_large, so the stated size alone does not decide that a blob is too large.
    for (const std::uint32_t stated : {0U, 1U, static_cast<std::uint32_t>(text.size() - 1),
                                       static_cast<std::uint32_t>(text.size() + 1), 20'971'520U, 0xFFFFFFFFU}) {
        std::vector<std::uint8_t> lying = blob;
        // Gzip ends with the text's length in four bytes, low byte first. A stated 20,971,520, or
        // 0x01400000, is written as 00 00 40 01.
        for (std::size_t i = 0; i < 4; ++i) lying[lying.size() - 4 + i] = static_cast<std::uint8_t>(stated >> (8 * i));
        auto decoded = decode_stored_lap_blob(lying, kSampleLimits, open_sample_budget());
        ASSERT_FALSE(decoded) << stated;
        EXPECT_EQ(decoded.error(), LapReadFailure::invalid_data) << stated;
    }
}

TEST(StoredLapBlobDecode, RefusesBlobsThatAreNotWholeGzip) {
    const auto blob = gzip_text(stored_sample_text(50));
    const std::string text = stored_sample_text(1);
    const std::vector<std::uint8_t> not_gzip(text.begin(), text.end());
    // The gzip trailer is eight bytes long, so cutting nine also takes the last byte of the
    // compressed data.
    const std::vector<std::uint8_t> truncated(blob.begin(), blob.end() - 9);
    std::vector<std::uint8_t> damaged = blob;
    // XOR with a value other than zero is sure to change the byte, whatever it was.
    damaged[damaged.size() / 2] ^= 0x5A;
    std::vector<std::uint8_t> trailing = blob;
    trailing.push_back(0);
    // The list needs pointers of one type; as_const gives the two changeable vectors the same
    // const pointer type as the others.
    for (const std::vector<std::uint8_t>* bytes : {&not_gzip, &truncated, &std::as_const(damaged), &std::as_const(trailing)}) {
        auto decoded = decode_stored_lap_blob(*bytes, kSampleLimits, open_sample_budget());
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), LapReadFailure::invalid_data);
    }
}

TEST(StoredLapBlobDecode, SizeLimits) {
    const auto blob = gzip_text(stored_sample_text(4));
    const auto budget = open_sample_budget();
    // An empty blob falls under the size check, so it gives too_large and not invalid_data.
    EXPECT_EQ(decode_stored_lap_blob({}, kSampleLimits, budget).error(), LapReadFailure::too_large);
    // The limit is inclusive: one byte less than the blob's size refuses it, the exact size on the
    // next check lets it through.
    EXPECT_EQ(decode_stored_lap_blob(blob, SampleLimits{.max_compressed_bytes = blob.size() - 1}, budget).error(),
              LapReadFailure::too_large);
    EXPECT_TRUE(decode_stored_lap_blob(blob, SampleLimits{.max_compressed_bytes = blob.size()}, budget));

    // The text is built again to learn its exact length, so the decoded limit can be tried at that
    // length and one byte below.
    const std::size_t decoded_bytes = stored_sample_text(4).size();
    EXPECT_TRUE(decode_stored_lap_blob(blob, SampleLimits{.max_decoded_bytes = decoded_bytes}, budget));
    EXPECT_EQ(decode_stored_lap_blob(blob, SampleLimits{.max_decoded_bytes = decoded_bytes - 1}, budget).error(),
              LapReadFailure::too_large);

    EXPECT_TRUE(decode_stored_lap_blob(blob, SampleLimits{.max_samples = 4}, budget));
    // Like the byte limits, the sample limit is inclusive: four samples pass a limit of four and
    // fail a limit of three.
    EXPECT_EQ(decode_stored_lap_blob(blob, SampleLimits{.max_samples = 3}, budget).error(), LapReadFailure::too_large);

    // Limits are bounds callers may narrow, never widen or zero.
    for (const SampleLimits& wider : {SampleLimits{.max_compressed_bytes = 8'388'609},
                                      SampleLimits{.max_decoded_bytes = 20'971'521},
                                      SampleLimits{.max_samples = 100'001}, SampleLimits{.max_samples = 0}}) {
        // The blob is tiny and fits the defaults, so the limits themselves are refused. The first
        // three are one above 8 MiB, 20 MiB and 100,000 samples; the fields not named keep their
        // defaults.
        EXPECT_EQ(decode_stored_lap_blob(blob, wider, budget).error(), LapReadFailure::too_large);
    }
}

TEST(StoredLapBlobDecode, AHundredThousandSamplesDecodeAndOneMoreIsTooLarge) {
    // The last sample's time is 999,990 and the distances wrap below 10,000, so no sample rule
    // gets in the way of the count.
    const std::string text = stored_sample_text(100'000);
    auto full = decode_text(text);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->samples.size(), 100'000U);
    // A text this large has its digest taken beside the parse.
    EXPECT_EQ(full->decoded_sha256, core::sha256_hex(text));
    // One sample more and nothing else changed, so the sample limit itself is what refuses.
    EXPECT_EQ(decode_text(stored_sample_text(100'001)).error(), LapReadFailure::too_large);
}

// Counts how often the budget asks for the time: one question per inflation
// step shows how far the inflater went.
class CountingClock final : public core::Clock {
public:
    // The method is const, as the interface asks, so the counter is mutable. It is atomic so that
    // calls from several threads would still be counted right.
    core::MonotonicTime monotonic_now() const override {
        calls.fetch_add(1);
        return std::chrono::steady_clock::now();
    }
    core::WallTime wall_now() const override { return std::chrono::system_clock::now(); }
    // Returns at once without waiting; time for the budgets comes from monotonic_now alone.
    core::WaitOutcome wait_until(core::MonotonicTime, std::stop_token) override { return core::WaitOutcome::reached; }

    mutable std::atomic<std::size_t> calls{0};
};

TEST(StoredLapBlobDecode, AGzipBombStopsAtTheDecodedLimit) {
    // 256 MiB of zeros behind the array's opening bracket compress to about
    // 256 KiB; inflating it all would take 32,768 steps of 8 KiB.
    core::GzipWriter writer;
    ASSERT_TRUE(writer.write(std::string_view("[")));
    const std::string zeros(1 << 20, '0');
    // Fed in pieces of 1 MiB, so the test never holds the 256 MiB of text in memory.
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(writer.write(zeros));
    auto bomb = writer.finish();
    ASSERT_TRUE(bomb);
    // Rules out the compressed limit as the reason for too_large; what remains is the size of the
    // text.
    ASSERT_LT(bomb->size(), kSampleLimits.max_compressed_bytes);

    CountingClock clock;
    telemetry::ReadBudget budget = open_sample_budget();
    budget.clock = &clock;
    // This reading of the clock counts as well, and the margin in the bound below covers it.
    budget.deadline = clock.monotonic_now() + 1h;
    EXPECT_EQ(decode_stored_lap_blob(*bomb, kSampleLimits, budget).error(), LapReadFailure::too_large);
    // 20 MiB is 2,560 steps; a few more checks around them.
    EXPECT_LE(clock.calls.load(), 2'600U);
}

TEST(StoredLapBlobDecode, ABombThatUnderstatesItsSizeStopsAtTheDecodedLimitToo) {
    // Its trailer claims a size within the limit, so it is first decoded in
    // one call into a buffer of that size; it does not fit, and the steps take over.
    const auto bomb = core::gzip_compress("[" + std::string(std::size_t{64} << 20, '0'));
    ASSERT_TRUE(bomb);
    // One small size and one exactly at the decoded limit: the first buffer is too short in both
    // cases.
    for (const std::uint32_t stated : {1'000U, 20'971'520U}) {
        std::vector<std::uint8_t> lying = *bomb;
        for (std::size_t i = 0; i < 4; ++i) lying[lying.size() - 4 + i] = static_cast<std::uint8_t>(stated >> (8 * i));
        CountingClock clock;
        telemetry::ReadBudget budget = open_sample_budget();
        budget.clock = &clock;
        budget.deadline = clock.monotonic_now() + 1h;
        EXPECT_EQ(decode_stored_lap_blob(lying, kSampleLimits, budget).error(), LapReadFailure::too_large) << stated;
        // The same bound as for an honest trailer, so the failed first attempt must not add many
        // steps.
        EXPECT_LE(clock.calls.load(), 2'600U) << stated;
    }
}

TEST(StoredLapBlobDecode, AnEndedBudgetStopsTheDecode) {
    const auto blob = gzip_text(stored_sample_text(10));
    telemetry::ReadBudget cancelled = open_sample_budget();
    // The deadline is still an hour away, so the failure can only come from the flag.
    cancelled.cancel.cancel();
    EXPECT_EQ(decode_stored_lap_blob(blob, kSampleLimits, cancelled).error(), LapReadFailure::cancelled);

    core::FakeClock clock;
    telemetry::ReadBudget expired;
    expired.clock = &clock;
    // The deadline equals the current time: a budget counts as ended on reaching its deadline, not
    // just after passing it.
    expired.deadline = clock.monotonic_now();
    EXPECT_EQ(decode_stored_lap_blob(blob, kSampleLimits, expired).error(), LapReadFailure::deadline);
    // A budget that ends is reported as such even where the blob is bad too.
    EXPECT_EQ(decode_stored_lap_blob(std::vector<std::uint8_t>{1, 2, 3}, kSampleLimits, expired).error(),
              LapReadFailure::deadline);
}

TEST(ReadBudgetHashing, HashesInStepsAndStopsWhenTheBudgetEnds) {
    // Three full steps and five bytes over make four steps, the last one short, which also covers
    // a length that is not a multiple of the step.
    const std::string bytes(3 * telemetry::kReadBudgetStepBytes + 5, 'x');
    auto digest = telemetry::sha256_hex_within_budget(bytes, open_sample_budget());
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, core::sha256_hex(bytes));

    CountingClock clock;
    telemetry::ReadBudget budget = open_sample_budget();
    budget.clock = &clock;
    budget.deadline = clock.monotonic_now() + 1h;
    // Setting the deadline asked the clock once, so the count starts again from zero for the exact
    // comparison below.
    clock.calls = 0;
    ASSERT_TRUE(telemetry::sha256_hex_within_budget(bytes, budget));
    EXPECT_EQ(clock.calls.load(), 5U);  // before each of the four steps and after the last

    budget.cancel.cancel();
    // The deadline is still far off here, so this is the flag's doing, and the failure takes the
    // place of a digest.
    EXPECT_EQ(telemetry::sha256_hex_within_budget(bytes, budget).error(), LapReadFailure::cancelled);
}

TEST(ReadBudgetHashing, ADigestBesideGivesTheSameVerdicts) {
    const std::string bytes(3 * telemetry::kReadBudgetStepBytes + 5, 'x');
    // The hash is worked out beside the caller, and finish() hands over the result, which must
    // equal the plain hash of the same bytes.
    telemetry::DigestBeside open(bytes, open_sample_budget());
    EXPECT_EQ(open.finish(), core::sha256_hex(bytes));

    telemetry::ReadBudget flagged = open_sample_budget();
    telemetry::DigestBeside raised(bytes, flagged);
    // The flag may go up after the hashing is done. finish() must report cancelled even then, or
    // the verdict would depend on timing.
    flagged.cancel.cancel();  // the copies share the flag
    EXPECT_EQ(raised.finish().error(), LapReadFailure::cancelled);

    // Its own clock is read on the caller's thread only, after the helper.
    core::FakeClock clock;
    telemetry::ReadBudget faked;
    faked.clock = &clock;
    faked.deadline = clock.monotonic_now() + 1ms;
    telemetry::DigestBeside timed(bytes, faked);
    // Moves the clock exactly onto the deadline, which already counts as ended.
    clock.advance(1ms);
    EXPECT_EQ(timed.finish().error(), LapReadFailure::deadline);

    // Left unfinished, it stops and is let go.
    const std::string large(64 * telemetry::kReadBudgetStepBytes, 'y');
    { telemetry::DigestBeside abandoned(large, open_sample_budget()); }
}

TEST(ReadBudgetHashing, ThePerItemCheckGivesTheSameVerdicts) {
    EXPECT_TRUE(telemetry::check_read_budget_per_item(open_sample_budget()));
    telemetry::ReadBudget soon = open_sample_budget();
    soon.deadline = std::chrono::steady_clock::now() + 50ms;
    EXPECT_TRUE(telemetry::check_read_budget_per_item(soon));  // never early

    telemetry::ReadBudget past = open_sample_budget();
    // A whole second in the past, so even a check that reads time coarsely has to notice it.
    past.deadline = std::chrono::steady_clock::now() - 1s;
    EXPECT_EQ(telemetry::check_read_budget_per_item(past).error(), LapReadFailure::deadline);
    past.cancel.cancel();
    // Both reasons hold now, as the deadline is past and the flag is up; cancellation is the one
    // reported.
    EXPECT_EQ(telemetry::check_read_budget_per_item(past).error(), LapReadFailure::cancelled);

    core::FakeClock clock;
    telemetry::ReadBudget faked;
    faked.clock = &clock;
    // With a fake clock the edge is exact: one millisecond left passes, a deadline equal to the
    // present time fails.
    faked.deadline = clock.monotonic_now() + 1ms;
    EXPECT_TRUE(telemetry::check_read_budget_per_item(faked));
    faked.deadline = clock.monotonic_now();
    EXPECT_EQ(telemetry::check_read_budget_per_item(faked).error(), LapReadFailure::deadline);
}

TEST(PublicSampleJsonEncode, LeavesTheVersionOutOfCanonicalSamples) {
    const std::string stored = stored_sample_text(3);
    const auto blob = gzip_text(stored);
    auto encoded = encode_public_sample_json(blob, kSampleLimits, open_sample_budget());
    ASSERT_TRUE(encoded) << telemetry::lap_read_failure_text(encoded.error());
    std::string expected = stored;
    // Builds the expected text by cutting the version member out of each sample. It is six
    // characters long with its comma, and the search starts over until none is left.
    for (std::size_t at = expected.find(R"("v":2,)"); at != std::string::npos; at = expected.find(R"("v":2,)")) {
        expected.erase(at, 6);
    }
    EXPECT_EQ(encoded->public_json, expected);
    EXPECT_EQ(encoded->compressed_sha256, core::sha256_hex(blob));
    // This digest belongs to the stored text with its versions, not to the public text returned
    // beside it, so hashing public_json gives another value here.
    EXPECT_EQ(encoded->decoded_sha256, core::sha256_hex(stored));
    EXPECT_EQ(encoded->version_evidence, VersionEvidence::explicit_v2);

    // Samples without versions are public already.
    const std::string older = "[{" + std::string(kPlainSample) + "}]";
    auto implicit = encode_public_sample_json(gzip_text(older), kSampleLimits, open_sample_budget());
    ASSERT_TRUE(implicit);
    // With no version to take out, the text must come back unchanged, byte for byte.
    EXPECT_EQ(implicit->public_json, older);
    EXPECT_EQ(implicit->version_evidence, VersionEvidence::implicit_v2_default_uncertain);
}

TEST(PublicSampleJsonEncode, RefusesTextTheLapStoreDidNotWrite) {
    std::string padded = stored_sample_text(2);
    // The blank lands before the first comma of the text. The decoder accepts such white space,
    // but the encoder insists on the lap store's exact layout.
    padded.insert(padded.find(','), " ");
    const std::string plain(kPlainSample);
    // These are valid JSON with acceptable values; what differs is the way they are written. 12.50
    // equals 12.5 but is other text, and g before r breaks the order of the keys. The mixed case
    // strips the brackets from a stored sample and appends one without a version; their times, 0
    // and 5, are in order, so the mixture is what counts. An empty array decodes, but the encoder
    // refuses it.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"white space between samples", padded},
        {"speed written with a trailing zero", R"([{"v":2,"ts":0,"s":12.50,"d":0,"b":0,"th":0,"r":0,"g":0,"st":0,"la":0,"lo":0}])"},
        {"keys out of order", R"([{"v":2,"ts":5,"s":12.5,"d":100,"b":0,"th":10000,"g":3,"r":6000,"st":-1,"la":2,"lo":-3}])"},
        {"versions mixed with none", "[" + stored_sample_text(1).substr(1, stored_sample_text(1).size() - 2) + ",{" +
                                         plain + "}]"},
        {"no samples", "[]"},
    };
    for (const auto& [name, text] : cases) {
        auto encoded = encode_public_sample_json(gzip_text(text), kSampleLimits, open_sample_budget());
        ASSERT_FALSE(encoded) << name;
        EXPECT_EQ(encoded.error(), LapReadFailure::invalid_data) << name;
    }
}

}  // namespace
}  // namespace zv::history

namespace zv::history {
namespace {

// The blob shown to an arriving decode in pieces of `piece` bytes.
std::optional<ArrivedLapBlob> arrive_in_pieces(std::span<const std::uint8_t> blob, std::size_t piece) {
    ArrivingLapBlob arriving(blob.size(), open_sample_budget());
    for (std::size_t offset = 0; offset < blob.size(); offset += piece) {
        EXPECT_TRUE(arriving.append(blob.subspan(offset, std::min(piece, blob.size() - offset))));
    }
    return arriving.finish();
}

TEST(ArrivingLapBlob, GivesWhatAWholeDecodeGivesOrLeavesItToOne) {
    const std::string samples = stored_sample_text(12'000);
    std::string late_fault = samples;
    // The last sample has time 119,990 and distance 9990. Replacing six characters, the key and
    // its first two digits, leaves "d":99999,"x":90: still well-formed, but with a distance over
    // the limit at the very end of the text.
    late_fault.replace(late_fault.rfind("\"d\":"), 6, "\"d\":99999,\"x\":");
    // An ignored string full of sample boundaries: a cut at one of them is
    // inside a value, and the arriving read must not take it for one.
    std::string boundaries_in_a_string;
    for (int i = 0; i < 200'000; ++i) boundaries_in_a_string += "},{";
    auto corrupt = gzip_text(samples);
    // Flips a single bit in the middle, so the stream starts well and goes wrong after part of it
    // may already have been decoded.
    corrupt[corrupt.size() / 2] ^= 0x20;
    auto trailing = gzip_text(samples);
    trailing.push_back(0);
    // `decodes` says whether a whole decode accepts the blob, and the arriving one is held to the
    // same outcome.
    const struct {
        const char* name;
        std::vector<std::uint8_t> blob;
        bool decodes;
    } cases[] = {
        {"canonical samples", gzip_text(samples), true},
        {"boundaries inside a string", gzip_text(one_sample("", ",\"x\":\"" + boundaries_in_a_string + "\"")), true},
        {"a sample rule broken late", gzip_text(late_fault), false},
        {"a corrupt stream", corrupt, false},
        {"a byte after the member", trailing, false},
        {"not gzip", std::vector<std::uint8_t>(samples.begin(), samples.end()), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto whole = decode_stored_lap_blob(c.blob, kSampleLimits, open_sample_budget());
        // Checks the table itself first: the whole decode is the reference for all piece sizes
        // that follow.
        ASSERT_EQ(whole.has_value(), c.decodes);
        // Many small pieces, fewer large ones and the blob in one go; where the pieces are cut
        // must not change the result.
        for (const std::size_t piece : {std::size_t{1'000}, std::size_t{16'384}, c.blob.size()}) {
            SCOPED_TRACE(piece);
            auto arrived = arrive_in_pieces(c.blob, piece);
            // A blob that does not decode still arrives: its bytes and digest are handed over, and
            // just the decoding is left empty.
            ASSERT_TRUE(arrived);
            EXPECT_EQ(arrived->blob, c.blob);
            EXPECT_EQ(arrived->compressed_sha256, core::sha256_hex(c.blob));
            if (!c.decodes) {
                EXPECT_FALSE(arrived->decoded);
            } else if (arrived->decoded) {
                // When the arriving decode does give a result, it must match the whole decode in
                // every compared field, digests and version evidence included.
                EXPECT_EQ(*arrived->decoded, *whole);
            } else {
                // Only a cut inside a value leaves the decoding to the caller.
                EXPECT_STREQ(c.name, "boundaries inside a string");
            }
        }
    }
}

TEST(ArrivingLapBlob, NothingBeforeTheLastByteOrPastIt) {
    const auto blob = gzip_text(stored_sample_text(2'000));
    const std::span<const std::uint8_t> bytes(blob);
    {
        ArrivingLapBlob arriving(blob.size(), open_sample_budget());
        ASSERT_TRUE(arriving.append(bytes.first(blob.size() - 1)));
        // One byte is still to come, so finish() gives nothing at all, not even the bytes received
        // so far.
        EXPECT_FALSE(arriving.finish());
    }
    {
        // Announces one byte less than is sent. The append is refused, and the blob stays unusable
        // afterwards, so finish() is empty too.
        ArrivingLapBlob arriving(blob.size() - 1, open_sample_budget());
        EXPECT_FALSE(arriving.append(bytes));
        EXPECT_FALSE(arriving.finish());
    }
    {
        // Given up half way: its helpers stop.
        ArrivingLapBlob arriving(blob.size(), open_sample_budget());
        ASSERT_TRUE(arriving.append(bytes.first(blob.size() / 2)));
    }
    // An ended budget gives no decoding.
    telemetry::ReadBudget ended = open_sample_budget();
    ended.cancel.cancel();
    ArrivingLapBlob arriving(blob.size(), ended);
    // Bytes are still accepted under a cancelled budget; it is the decoding that must not come
    // out.
    ASSERT_TRUE(arriving.append(bytes));
    auto arrived = arriving.finish();
    // Allows two outcomes, no result or a result without a decoding, and rules out just a decoded
    // one.
    EXPECT_FALSE(arrived && arrived->decoded);
}

}  // namespace
}  // namespace zv::history
