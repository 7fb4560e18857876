/*
 * Drives the sample decoder, the JSON reader and the save-context functions with hand-built texts,
 * and checks either the decoded result or the failure. Small builders make the documents, so a
 * test can vary one property, such as the sample count or the nesting depth, while the rest stays
 * acceptable. The decoder takes bytes, a flag that is true for plain text and false for gzip, and
 * a budget that can end the work early. The last test writes a save context to JSON, parses it
 * back, then edits the written text to see which changes the parser refuses.
 */
#include "workspace/imported_sample_codec.hpp"

#include "support/read_budgets.hpp"
#include "core/clock.hpp"
#include "core/gzip.hpp"
#include "core/hash.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zv::workspace {
namespace {

using namespace std::chrono_literals;
using telemetry::LapReadFailure;
using telemetry::ReadBudget;

using test::open_read_budget;
using test::text_bytes;

// Uses EXPECT because the ASSERT macros need a function that returns void. A failed compression is
// recorded, and the caller goes on with an empty vector.
std::vector<std::uint8_t> gzip_of(std::string_view text) {
    auto packed = core::gzip_compress(text);
    EXPECT_TRUE(packed);
    return packed.value_or(std::vector<std::uint8_t>{});
}

constexpr std::string_view kCoreSample = R"({"speed":0,"brake":0,"lapDistPct":0})";

// From one sample up, the text is 37 * count + 1 bytes long: 36 for each sample, count - 1 commas
// and two brackets. The size tests rely on this staying small even for 100'000 samples.
std::string samples_text(std::size_t count) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) text += ',';
        text += kCoreSample;
    }
    return text + "]";
}

// The one sample of a document with `extra` members after the core ones.
std::string sample_with(std::string_view extra) {
    // The comma depends on `extra`, since a trailing comma would make the document invalid for a
    // reason the case is not about. `extra` is pasted in as raw text, which lets cases pass
    // repeated keys and escapes that a JSON builder would not produce.
    return std::string(R"([{"speed":1,"brake":0.5,"lapDistPct":0.25)") + (extra.empty() ? "" : ",") +
           std::string(extra) + "}]";
}

// The innermost empty array counts as a level: depth 2 gives "[[]]".
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ImportedSampleDecoding, ChannelRulesDecideEachDocument) {
    struct Case {
        std::string document;
        std::optional<LapReadFailure> failure;  // none: accepted
    };
    // Many cases sit in pairs on either side of a rule. Brake 1 passes and 1.0000001 does not;
    // -0.0 passes where -1 fails, as it compares equal to zero. A whole number may be written 3.0,
    // but a gear of 2.5 or of 2^53 is refused. Null is accepted for optional channels such as rpm
    // and refused for speed, which must be there. Depth is reported as too_large, unlike the other
    // refusals here.
    const std::vector<Case> cases{
        {samples_text(1), std::nullopt},
        {R"([{"speed":1,"brake":1,"lapDistPct":1}])", std::nullopt},
        {R"([{"speed":1,"brake":1.0000001,"lapDistPct":0}])", LapReadFailure::invalid_data},
        {R"([{"speed":-0.0,"brake":-0.0,"lapDistPct":0}])", std::nullopt},
        {R"([{"speed":-1,"brake":0,"lapDistPct":0}])", LapReadFailure::invalid_data},
        {sample_with(R"("lat":-90,"lon":180)"), std::nullopt},
        {sample_with(R"("lat":90.5)"), LapReadFailure::invalid_data},
        {sample_with(R"("gear":-1,"positionType":3.0)"), std::nullopt},
        {sample_with(R"("gear":2.5)"), LapReadFailure::invalid_data},
        {sample_with(R"("gear":9007199254740992)"), LapReadFailure::invalid_data},
        {sample_with(R"("rpm":null,"absActive":null,"throttle":null)"), std::nullopt},
        {sample_with(R"("absActive":1)"), LapReadFailure::invalid_data},
        {sample_with(R"("throttle":"0.5")"), LapReadFailure::invalid_data},
        {R"([{"speed":null,"brake":0,"lapDistPct":0}])", LapReadFailure::invalid_data},
        {R"([{"speed":0,"brake":0}])", LapReadFailure::invalid_data},
        // Unknown keys take any value, but JSON rules still hold inside them.
        {sample_with(R"("driver":"text","nested":{"a":[1,{"b":null}]})"), std::nullopt},
        {sample_with(R"("nested":{"a":1,"a":1})"), LapReadFailure::invalid_data},
        {sample_with(R"("speed":2)"), LapReadFailure::invalid_data},
        {sample_with(R"("sp\u0065ed":2)"), LapReadFailure::invalid_data},  // the same key once unescaped
        {sample_with(R"("big":1e400)"), LapReadFailure::invalid_data},
        {"[]", LapReadFailure::invalid_data},
        {"[1]", LapReadFailure::invalid_data},
        {R"({"speed":0,"brake":0,"lapDistPct":0})", LapReadFailure::invalid_data},
        {samples_text(1) + " x", LapReadFailure::invalid_data},
        {"  " + samples_text(2) + "\r\n", std::nullopt},
        {sample_with(R"("x":)" + nested_arrays(30)), std::nullopt},  // level 32
        {sample_with(R"("x":)" + nested_arrays(31)), LapReadFailure::too_large},
        {"[{\"speed\":0,\"brake\":0,\"lapDistPct\":0,\"t\":\"\xff\"}]", LapReadFailure::invalid_data},
    };
    for (const Case& c : cases) {
        const auto decoded = decode_garage61_samples(text_bytes(c.document), true, open_read_budget());
        if (c.failure) {
            // The ASSERT guards the next line, because error() may only be called on a result that
            // holds no value. It ends the whole test, so later cases do not run after an
            // unexpected success.
            ASSERT_FALSE(decoded) << c.document;
            EXPECT_EQ(decoded.error(), *c.failure) << c.document;
        } else {
            EXPECT_TRUE(decoded) << c.document;
        }
    }
}

// Decodes one text in both forms. The decoded digest must agree between them, while the compressed
// digest is taken over the gzip bytes and stays empty for plain input.
TEST(ImportedSampleDecoding, GzipFormGivesTheSameTextAndItsOwnDigest) {
    const std::string text = samples_text(3);
    const auto plain = decode_garage61_samples(text_bytes(text), true, open_read_budget());
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->sample_count, 3U);
    EXPECT_EQ(plain->decoded_sha256, core::sha256_hex(text));
    EXPECT_FALSE(plain->compressed_sha256);

    const std::vector<std::uint8_t> packed = gzip_of(text);
    const auto unpacked = decode_garage61_samples(packed, false, open_read_budget());
    ASSERT_TRUE(unpacked);
    EXPECT_EQ(unpacked->decoded_sha256, plain->decoded_sha256);
    EXPECT_EQ(unpacked->compressed_sha256, core::sha256_hex(packed));
    EXPECT_EQ(unpacked->decoded, plain->decoded);
    EXPECT_EQ(unpacked->input_bytes, packed.size());
    EXPECT_FALSE(unpacked->plain);

    // Files that are not what they are said to be.
    std::vector<std::uint8_t> trailing = packed;
    // One zero byte after a complete gzip stream is enough for a refusal, so the stream has to end
    // exactly where the input ends.
    trailing.push_back(0);
    EXPECT_EQ(decode_garage61_samples(trailing, false, open_read_budget()).error(), LapReadFailure::invalid_data);
    EXPECT_EQ(decode_garage61_samples(text_bytes(text), false, open_read_budget()).error(), LapReadFailure::invalid_data);
    // The flag is believed rather than detected from the bytes: gzip announced as plain text is
    // parsed as JSON and fails, just as plain text announced as gzip fails above.
    EXPECT_EQ(decode_garage61_samples(packed, true, open_read_budget()).error(), LapReadFailure::invalid_data);
    // The last four bytes of a gzip stream hold the uncompressed length. The compressed data
    // itself is whole here, so only the cut trailer can cause the refusal.
    EXPECT_EQ(decode_garage61_samples(std::span<const std::uint8_t>(packed).first(packed.size() - 4), false,
                                      open_read_budget())
                  .error(),
              LapReadFailure::invalid_data);
    EXPECT_EQ(decode_garage61_samples({}, true, open_read_budget()).error(), LapReadFailure::invalid_data);
}

TEST(ImportedSampleDecoding, SizesAndCountsAreBounded) {
    EXPECT_EQ(decode_garage61_samples(text_bytes(samples_text(100'000)), true, open_read_budget())->sample_count, 100'000U);
    // At 37 bytes a sample this text is about 3.7 MB, far below the byte limit, so it is the
    // sample count that refuses it.
    EXPECT_EQ(decode_garage61_samples(text_bytes(samples_text(100'001)), true, open_read_budget()).error(),
              LapReadFailure::too_large);

    // A plain document of exactly 20 MiB passes the size check; one byte more does not.
    std::string padded = samples_text(1);
    // Blanks after the closing bracket are valid JSON, so padding changes the size and nothing
    // else. The document starts at 38 bytes and is filled up to the limit.
    padded.resize(kImportedSamplesMaxPlainBytes, ' ');
    EXPECT_TRUE(decode_garage61_samples(text_bytes(padded), true, open_read_budget()));
    padded.push_back(' ');
    EXPECT_EQ(decode_garage61_samples(text_bytes(padded), true, open_read_budget()).error(), LapReadFailure::too_large);
    // The same 20 MiB + 1 compressed to a few KiB: inflating stops at the limit.
    EXPECT_EQ(decode_garage61_samples(gzip_of(padded), false, open_read_budget()).error(), LapReadFailure::too_large);

    // 0x1f is only the first of the two bytes that open a gzip stream, so this input is not gzip
    // at all. Getting too_large instead of invalid_data shows that the size is checked before the
    // content.
    const std::vector<std::uint8_t> oversized_gzip(kImportedSamplesMaxGzipBytes + 1, 0x1f);
    EXPECT_EQ(decode_garage61_samples(oversized_gzip, false, open_read_budget()).error(), LapReadFailure::too_large);
}

TEST(ImportedSampleDecoding, AnEndedBudgetWinsOverWhateverStoppedTheParse) {
    ReadBudget cancelled = open_read_budget();
    // Cancelling before the call makes the outcome independent of timing: the document is
    // acceptable, so only the budget can stop it.
    cancelled.cancel.cancel();
    EXPECT_EQ(decode_garage61_samples(text_bytes(samples_text(1)), true, cancelled).error(), LapReadFailure::cancelled);

    // The deadline passes part way through a document that is invalid at its end.
    test::TickingClock clock;
    // The surplus bracket comes after 74'001 bytes of good text, so the parser needs to read all
    // of that before it can find the error.
    const std::string invalid_at_end = samples_text(2'000) + "]";
    // The budget keeps a pointer to the clock, so the clock has to be declared first and outlive
    // it.
    const ReadBudget ending{.cancel = {}, .deadline = core::MonotonicTime{} + 500ms, .clock = &clock};
    // Both failures are possible for this input; the caller must hear about the deadline, not
    // about invalid data.
    EXPECT_EQ(decode_garage61_samples(text_bytes(invalid_at_end), true, ending).error(), LapReadFailure::deadline);
}

TEST(ImportedJsonReader, RefusesRepeatsDepthAndNonFiniteNumbers) {
    const ReadBudget budget = open_read_budget();
    const auto repeated = read_imported_json_value(R"({"a":1,"a":1})", budget);
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().message, "duplicate_json_key");

    // The limit is 32 levels for the whole value. The decoder cases reach it with 30 nested
    // arrays, because the sample list and the sample object already use two.
    EXPECT_TRUE(read_imported_json_value(nested_arrays(32), budget));
    const auto deep = read_imported_json_value(nested_arrays(33), budget);
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message, "json_depth");
    EXPECT_EQ(deep.error().reason, LapReadFailure::too_large);

    // This is 2^53 + 1, which a double cannot hold; it rounds to the even neighbour 2^53. The
    // reader gives a float even for a number written without a fraction.
    const auto big = read_imported_json_value("9007199254740993", budget);
    ASSERT_TRUE(big);
    EXPECT_TRUE(big->is_number_float());
    EXPECT_EQ(big->get<double>(), 9007199254740992.0);
    EXPECT_EQ(read_imported_json_value("-1e400", budget).error().message, "non_finite_number");
    // Too small is treated differently from too large: 1e-400 becomes zero and is accepted, while
    // -1e400 is refused.
    EXPECT_EQ(read_imported_json_value("1e-400", budget)->get<double>(), 0.0);
    // The two escapes form a surrogate pair and must join into one character of four UTF-8 bytes.
    // A lone half is among the malformed texts below.
    EXPECT_EQ(read_imported_json_value(R"("\ud83d\ude00")", budget)->get<std::string>(), "\xF0\x9F\x98\x80");
    for (const char* malformed : {"", "01", "1.", "[1,]", R"({"a" 1})", "tru", R"("\ud800")", "[1] 2", "NaN"}) {
        EXPECT_FALSE(read_imported_json_value(malformed, budget)) << malformed;
    }

    ReadBudget cancelled = open_read_budget();
    cancelled.cancel.cancel();
    const auto stopped = read_imported_json_value("[1]", cancelled);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, "read_budget");
    EXPECT_EQ(stopped.error().reason, LapReadFailure::cancelled);
}

// The quotes in the filename make the writer escape them, and the empty track_config makes it
// write an explicit null.
ImportedSaveContext sample_context() {
    return ImportedSaveContext{
        .scope = {.owner_id = *core::parse_uuid("6f1c2d3e-4a5b-4c6d-8e7f-901234567890"),
                  .environment = "production:abc",
                  .workspace_id = *core::parse_uuid("1b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0")},
        .operation_id = *core::parse_uuid("0a1b2c3d-4e5f-4061-8728-394a5b6c7d8e"),
        .anchor_session_id = *core::parse_uuid("9e8d7c6b-5a49-4837-a261-504f3e2d1c0b"),
        .filename = "lap \"one\".json",
        .expected_track_context = {.track_name = "Spa", .track_config = std::nullopt},
        .expected_car = "GT3",
    };
}

TEST(ImportedSaveContexts, OneCanonicalTextRoundTrips) {
    const ImportedSaveContext context = sample_context();
    const auto text = write_imported_save_context(context);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              R"({"scope":{"ownerId":"6f1c2d3e-4a5b-4c6d-8e7f-901234567890","environment":"production:abc",)"
              R"("workspaceId":"1b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0"},"operationId":"0a1b2c3d-4e5f-4061-8728-)"
              R"(394a5b6c7d8e","anchorSessionId":"9e8d7c6b-5a49-4837-a261-504f3e2d1c0b","filename":"lap \"one\")"
              R"(.json","expectedTrackContext":{"trackName":"Spa","trackConfig":null},"expectedCar":"GT3"})");
    const auto parsed = parse_imported_save_context(*text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_TRUE(imported_save_contexts_equal(*parsed, context));
    // Writing the parsed context again must give the same bytes, which is what lets a digest stand
    // for the context.
    EXPECT_EQ(write_imported_save_context(*parsed), text);

    // Texts that parse but are not the canonical form.
    std::string spaced = *text;
    // The first colon follows "scope", so the blank lands between tokens and the meaning is
    // unchanged. Parsing alone does not reveal this; writing the result again and comparing does.
    spaced.insert(spaced.find(':') + 1, " ");
    ASSERT_TRUE(parse_imported_save_context(spaced));
    EXPECT_NE(write_imported_save_context(*parse_imported_save_context(spaced)), spaced);

    ImportedSaveContext other_car = context;
    other_car.expected_car.reset();
    EXPECT_FALSE(imported_save_contexts_equal(other_car, context));

    std::string unknown_key = *text;
    // Inserting before the final brace keeps the text valid JSON, so the refusal comes from the
    // unknown key and not from syntax.
    unknown_key.insert(unknown_key.size() - 1, R"(,"extra":1)");
    EXPECT_FALSE(parse_imported_save_context(unknown_key));
    std::string missing = *text;
    // The leading comma is removed together with the member to keep the JSON valid. The car is
    // optional in the struct, yet its key must be present in the text.
    missing.replace(missing.find(R"(,"expectedCar":"GT3")"), std::string_view(R"(,"expectedCar":"GT3")").size(), "");
    EXPECT_FALSE(parse_imported_save_context(missing));
    std::string wrong_type = *text;
    wrong_type.replace(wrong_type.find(R"("GT3")"), 5, "3");
    EXPECT_FALSE(parse_imported_save_context(wrong_type));
}

}  // namespace
}  // namespace zv::workspace
