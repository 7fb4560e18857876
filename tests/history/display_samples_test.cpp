/*
 * Checks the decoder that turns a lap's sample array, plain or gzipped, into a sample set or one
 * failure code. Small helpers build the JSON text and pass it on with a budget that has not ended.
 * The tests then go through value ranges and version rules, the digests and scale kept beside the
 * samples, damaged gzip streams, and the size and count limits at their exact edges. The last test
 * ends the budget first and expects that to outrank a fault in the input.
 */
#include "history/display_samples.hpp"

#include "support/read_budgets.hpp"
#include "core/gzip.hpp"
#include "core/hash.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zv::history {
namespace {

using telemetry::LapReadFailure;

using test::open_read_budget;
using test::text_bytes;

// The flag true marks the bytes as plain JSON; the gzip tests call the decoder directly with
// false.
std::expected<DisplaySampleSet, LapReadFailure> decode_plain(std::string_view text) {
    return decode_display_samples(text_bytes(text), true, open_read_budget());
}

// One sample with the required keys and `extra` members.
std::string display_sample(const std::string& extra = "", int ts = 0, int brake = 0) {
    // `extra` goes in after the gear, so it has to bring its own leading comma. The throttle of
    // 800 fits both brake scales tried below, which leaves the value under test as the only fault.
    return R"({"ts":)" + std::to_string(ts) + R"(,"s":41.5,"d":120,"b":)" + std::to_string(brake) +
           R"(,"th":800,"g":3)" + extra + "}";
}

TEST(DisplaySamples, RangesByScaleAndVersionRules) {
    // The scale follows the version: brake may reach 1000 in version 1, while 9000 passes
    // unversioned and 10001 does not. Mixing version 1 with 2, or no version with 1, is
    // unsupported_version, as is a null version, although null is fine for the optional keys.
    // Whole numbers may be written as floats, so -2.0 passes and 1.5 fails. Times may repeat but
    // not go back: 7, 7 passes and 7, 6 fails. The repeated key row works because display_sample
    // already writes "d".
    const struct {
        const char* name;
        std::string text;
        std::optional<LapReadFailure> failure;  // none: accepted
    } cases[] = {
        {"brake at the version 1 scale", "[" + display_sample(R"(,"v":1)", 0, 1000) + "]", std::nullopt},
        {"brake above the version 1 scale", "[" + display_sample(R"(,"v":1)", 0, 1001) + "]",
         LapReadFailure::invalid_data},
        {"brake 9000 unversioned", "[" + display_sample("", 0, 9000) + "]", std::nullopt},
        {"brake above the scale unversioned", "[" + display_sample("", 0, 10001) + "]", LapReadFailure::invalid_data},
        {"latitude 90000000 version 2", "[" + display_sample(R"(,"v":2,"lt":90000000)") + "]", std::nullopt},
        {"latitude 90000000 version 1", "[" + display_sample(R"(,"v":1,"lt":90000000)") + "]",
         LapReadFailure::invalid_data},
        {"version 1 then 2", "[" + display_sample(R"(,"v":1)") + "," + display_sample(R"(,"v":2)", 5) + "]",
         LapReadFailure::unsupported_version},
        {"unversioned then 1", "[" + display_sample() + "," + display_sample(R"(,"v":1)", 5) + "]",
         LapReadFailure::unsupported_version},
        {"version 3", "[" + display_sample(R"(,"v":3)") + "]", LapReadFailure::unsupported_version},
        {"version null", "[" + display_sample(R"(,"v":null)") + "]", LapReadFailure::unsupported_version},
        {"three tyre values", "[" + display_sample(R"(,"tt":[1,2,3])") + "]", LapReadFailure::invalid_data},
        {"four tyre values", "[" + display_sample(R"(,"tt":[1,2,3,65535],"tw":[0,0,0,1000])") + "]", std::nullopt},
        {"on/off as a number", "[" + display_sample(R"(,"ab":1)") + "]", LapReadFailure::invalid_data},
        {"null optionals", "[" + display_sample(R"(,"r":null,"ab":null,"tt":null,"fl":null)") + "]", std::nullopt},
        {"gear 128", R"([{"ts":0,"s":1,"d":0,"b":0,"th":0,"g":128}])", LapReadFailure::invalid_data},
        {"fractional steering", "[" + display_sample(R"(,"st":1.5)") + "]", LapReadFailure::invalid_data},
        {"whole float steering", "[" + display_sample(R"(,"st":-2.0)") + "]", std::nullopt},
        {"negative zero speed", R"([{"ts":0,"s":-0.0,"d":0,"b":0,"th":0,"g":0}])", std::nullopt},
        {"negative speed", R"([{"ts":0,"s":-0.1,"d":0,"b":0,"th":0,"g":0}])", LapReadFailure::invalid_data},
        {"missing gear", R"([{"ts":0,"s":1,"d":0,"b":0,"th":0}])", LapReadFailure::invalid_data},
        {"unknown key kept", "[" + display_sample(R"(,"zz":{"deep":[1]})") + "]", std::nullopt},
        {"repeated key", "[" + display_sample(R"(,"d":1)") + "]", LapReadFailure::invalid_data},
        {"equal times", "[" + display_sample("", 7) + "," + display_sample("", 7) + "]", std::nullopt},
        {"time going back", "[" + display_sample("", 7) + "," + display_sample("", 6) + "]",
         LapReadFailure::invalid_data},
        {"empty array", " [ ] ", LapReadFailure::invalid_data},
        {"not an array", display_sample(), LapReadFailure::invalid_data},
        {"an element that is no object", "[" + display_sample() + ",1]", LapReadFailure::invalid_data},
        {"text after the array", "[" + display_sample() + "] x", LapReadFailure::invalid_data},
        {"unclosed array", "[" + display_sample(), LapReadFailure::invalid_data},
        {"empty input", "", LapReadFailure::invalid_data},
    };
    for (const auto& c : cases) {
        const auto decoded = decode_plain(c.text);
        if (c.failure) {
            // This has to stop the test: error() may not be read from a result that holds a value.
            ASSERT_FALSE(decoded) << c.name;
            EXPECT_EQ(decoded.error(), *c.failure) << c.name;
        } else {
            // The streamed text is evaluated only when the check fails, so error() is not touched
            // on an accepted sample set.
            EXPECT_TRUE(decoded) << c.name << ": " << telemetry::lap_read_failure_text(decoded.error());
        }
    }
}

TEST(DisplaySamples, KeepsTheSamplesWithTheirDigestsAndScale) {
    const std::string text = " [" + display_sample(R"(,"v":2,"zz":"kept")") + ",\n" + display_sample("", 40) + "]\n";
    const auto plain = decode_plain(text);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->decoded_json, text);
    // The digest covers the text as received, with its outer spaces and newlines, not a rewritten
    // form of the samples.
    EXPECT_EQ(plain->decoded_sha256, core::sha256_hex(std::string_view(text)));
    EXPECT_FALSE(plain->compressed_sha256);
    ASSERT_EQ(plain->samples.size(), 2U);
    // Key order and the unknown "zz" key must survive parsing for the sample to be written back
    // unchanged.
    EXPECT_EQ(core::write_json(plain->samples[0]), display_sample(R"(,"v":2,"zz":"kept")"));
    // The first sample says version 2 and the second says nothing; one unversioned sample makes
    // the whole set implicit.
    EXPECT_EQ(plain->scale, SampleScaleEvidence::implicit);
    EXPECT_TRUE(plain->plain);
    EXPECT_EQ(plain->input_length, text.size());

    const auto gzip = *core::gzip_compress(text);
    const auto packed = decode_display_samples(gzip, false, open_read_budget());
    ASSERT_TRUE(packed);
    EXPECT_EQ(packed->decoded_json, text);
    // Gzip input gets two digests, one over the packed bytes and one over the inflated text, the
    // latter equal to that of the plain input.
    EXPECT_EQ(packed->compressed_sha256, core::sha256_hex(gzip));
    EXPECT_EQ(packed->decoded_sha256, plain->decoded_sha256);

    const auto version1 = decode_plain("[" + display_sample(R"(,"v":1)") + "]");
    ASSERT_TRUE(version1);
    EXPECT_EQ(version1->scale, SampleScaleEvidence::explicit_version1);
    const auto version2 = decode_plain("[" + display_sample(R"(,"v":2)") + "]");
    ASSERT_TRUE(version2);
    EXPECT_EQ(version2->scale, SampleScaleEvidence::explicit_version2);
}

TEST(DisplaySamples, GzipInputMustBeOneWholeStream) {
    auto gzip = *core::gzip_compress("[" + display_sample() + "]");
    auto trailing = gzip;
    trailing.push_back(0);
    EXPECT_EQ(decode_display_samples(trailing, false, open_read_budget()).error(), LapReadFailure::invalid_data);
    auto truncated = gzip;
    // A gzip stream ends with an eight-byte checksum and length, so dropping three bytes leaves
    // the compressed data whole and damages only that trailer.
    truncated.resize(truncated.size() - 3);
    EXPECT_EQ(decode_display_samples(truncated, false, open_read_budget()).error(), LapReadFailure::invalid_data);
    // A plain flag over gzip bytes: not JSON.
    EXPECT_EQ(decode_display_samples(gzip, true, open_read_budget()).error(), LapReadFailure::invalid_data);
    // More than 20 MiB once inflated.
    const std::string padded = "[" + display_sample() + std::string(kMaxDisplayPlainBytes, ' ') + "]";
    // The spaces shrink to very little when packed, so it is the inflated size that has to be
    // limited.
    EXPECT_EQ(decode_display_samples(*core::gzip_compress(padded), false, open_read_budget()).error(),
              LapReadFailure::too_large);
}

TEST(DisplaySamples, SizeAndCountLimits) {
    const std::string sample = display_sample();
    std::string whole = "[" + sample + "]";
    // Spaces after the bracket are valid JSON and fill the text to exactly the limit, which is
    // still accepted; one more space is refused.
    whole.insert(1, kMaxDisplayPlainBytes - whole.size(), ' ');
    ASSERT_EQ(whole.size(), kMaxDisplayPlainBytes);
    EXPECT_TRUE(decode_plain(whole));
    whole.insert(1, " ");
    EXPECT_EQ(decode_plain(whole).error(), LapReadFailure::too_large);

    std::string many = "[";
    // Each sample leaves a comma behind. Cutting the last one and closing the array gives exactly
    // the maximum count; appending another sample gives one too many. All times are 0, which the
    // order rule allows.
    for (std::size_t i = 0; i < kMaxDisplaySamples; ++i) many += sample + ",";
    EXPECT_TRUE(decode_plain(many.substr(0, many.size() - 1) + "]"));
    EXPECT_EQ(decode_plain(many + sample + "]").error(), LapReadFailure::too_large);
}

TEST(DisplaySamples, AnEndedBudgetIsReportedWhateverElseFailed) {
    auto cancelled = open_read_budget();
    cancelled.cancel.cancel();
    EXPECT_EQ(decode_display_samples(text_bytes("[" + display_sample() + "]"), true, cancelled).error(),
              LapReadFailure::cancelled);
    // This input would be invalid_data under an open budget, so cancellation has to win over the
    // parse fault.
    EXPECT_EQ(decode_display_samples(text_bytes("not json"), true, cancelled).error(), LapReadFailure::cancelled);
    // The steady clock does not run backwards, so this deadline has been reached by the time the
    // decoder looks at it.
    const telemetry::ReadBudget expired{.cancel = {}, .deadline = std::chrono::steady_clock::now()};
    EXPECT_EQ(decode_display_samples(text_bytes("[" + display_sample() + "]"), true, expired).error(),
              LapReadFailure::deadline);
}

}  // namespace
}  // namespace zv::history
