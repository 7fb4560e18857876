// The read budget and its failure kinds, the bounded history reader between
// a gzip decoder and its consumer, and the blob verdict cache.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/gzip.hpp"
#include "core/hash.hpp"
#include "telemetry/blob_verdict_cache.hpp"
#include "telemetry/bounded_history_reader.hpp"
#include "telemetry/read_budget.hpp"

namespace zv::telemetry {
namespace {

using namespace std::chrono_literals;

// The deadline is an absolute point on the fake clock, so a test ends the budget by advancing that
// clock. The budget keeps only a pointer to it, so the clock must outlive the budget and its
// copies.
ReadBudget budget_on(const core::FakeClock& clock, std::chrono::nanoseconds left) {
    ReadBudget budget;
    budget.deadline = clock.monotonic_now() + left;
    budget.clock = &clock;
    return budget;
}

TEST(ReadBudget, CancelWinsOverDeadlineAndCopiesShareTheFlag) {
    core::FakeClock clock;
    ReadBudget budget = budget_on(clock, 5s);
    EXPECT_TRUE(check_read_budget(budget));
    // While the budget still runs, a failed query is put down to the source. Once the flag is set,
    // the same call answers cancelled instead.
    EXPECT_EQ(failure_after_query_error(budget), LapReadFailure::source_unavailable);

    // The deadline itself already counts as ended: with 5s left and 5s gone, now equals the
    // deadline and the check fails.
    clock.advance(5s);  // exactly at the deadline
    ASSERT_FALSE(check_read_budget(budget));
    EXPECT_EQ(check_read_budget(budget).error(), LapReadFailure::deadline);

    // A derived budget keeps the earlier deadline and shares the flag.
    const ReadBudget caller = budget_on(clock, 1h);
    // The caller has 1h left. Asking for 2h gives back the caller's own deadline, while asking for
    // 1s shortens it.
    EXPECT_EQ(derive_read_budget(caller, clock.monotonic_now() + 2h).deadline, caller.deadline);
    const ReadBudget derived = derive_read_budget(caller, clock.monotonic_now() + 1s);
    EXPECT_EQ(derived.deadline, clock.monotonic_now() + 1s);
    EXPECT_TRUE(check_read_budget(derived));
    // Cancelling works upwards too: setting the flag through the derived budget ends the caller,
    // although the caller's own deadline is still an hour away.
    derived.cancel.cancel();
    EXPECT_EQ(check_read_budget(caller).error(), LapReadFailure::cancelled);

    // This budget is already past its deadline, so the answer changing from deadline to cancelled
    // shows that the flag is checked first.
    ReadBudget copy = budget;
    copy.cancel.cancel();
    EXPECT_EQ(check_read_budget(budget).error(), LapReadFailure::cancelled);
    EXPECT_EQ(failure_after_query_error(budget), LapReadFailure::cancelled);
    EXPECT_EQ(check_read_budget(copy).error(), LapReadFailure::cancelled);
}

TEST(ReadBudget, FailureKindsKeepTheirOrderAndTexts) {
    // The position in this table is the enum's numeric value. A new enumerator placed in the
    // middle shifts the later ones and fails here.
    const char* texts[] = {"scopeChanged", "cancelled",  "deadline", "sourceUnavailable", "invalidData",
                           "blobMissing",  "tombstoned", "tooLarge", "contentChanged",    "unsupportedVersion"};
    for (std::uint8_t i = 0; i < 10; ++i) {
        EXPECT_EQ(lap_read_failure_text(static_cast<LapReadFailure>(i)), texts[i]);
        // A lap read failure reported by the analysis-lap read keeps its text.
        EXPECT_EQ(analysis_lap_failure_text(analysis_lap_failure_of(static_cast<LapReadFailure>(i))), texts[i]);
    }
    // This enum holds the ten texts above plus denied, archived and metadataChanged, in another
    // order. For example, cancelled is 1 above but 11 here, so a conversion between the two must
    // map case by case and cannot cast the number.
    const char* analysis[] = {"scopeChanged",    "denied",         "sourceUnavailable", "blobMissing", "tombstoned",
                              "archived",        "metadataChanged", "contentChanged",   "invalidData", "tooLarge",
                              "unsupportedVersion", "cancelled",    "deadline"};
    for (std::uint8_t i = 0; i < 13; ++i) {
        EXPECT_EQ(analysis_lap_failure_text(static_cast<AnalysisLapFailure>(i)), analysis[i]);
    }
}

// The bytes received before the read stopped, and the error that stopped it. An empty error means
// that the stream ended normally.
struct Drained {
    std::uint64_t bytes = 0;
    std::optional<HistoryReadError> error;
};

// Reads until the reader returns zero, which marks the end, or an error. A read may fill only part
// of the 64 KiB buffer, so the returned counts are added up.
Drained drain(BoundedHistoryReader& reader) {
    std::vector<std::uint8_t> buffer(65'536);
    Drained d;
    while (true) {
        auto n = reader.read(buffer);
        if (!n) {
            d.error = n.error();
            return d;
        }
        if (*n == 0) return d;
        d.bytes += *n;
    }
}

TEST(BoundedHistoryReader, PassesExactly20MiBAndDigestsThem) {
    // The cap is inclusive: a text of exactly the maximum length ends normally and does not set
    // limit_reached.
    const std::string text(kMaxDecodedHistoryBytes, 'a');
    const auto gz = *core::gzip_compress(text);
    core::FakeClock clock;
    core::InflateReader decoder(core::DeflateFormat::gzip, gz, SIZE_MAX);
    BoundedHistoryReader reader(decoder, budget_on(clock, 1s));
    const Drained d = drain(reader);
    EXPECT_FALSE(d.error);
    EXPECT_EQ(d.bytes, kMaxDecodedHistoryBytes);
    EXPECT_FALSE(reader.limit_reached());
    // The digest covers the decoded text, not the gzip bytes.
    EXPECT_EQ(reader.finish_hex(), core::sha256_hex(text));

    // One byte more is enough to turn the same read into a bytes_bounded error.
    const auto over = *core::gzip_compress(text + "a");
    core::InflateReader over_decoder(core::DeflateFormat::gzip, over, SIZE_MAX);
    BoundedHistoryReader over_reader(over_decoder, budget_on(clock, 1s));
    const Drained bounded = drain(over_reader);
    ASSERT_TRUE(bounded.error);
    EXPECT_EQ(bounded.error->kind, HistoryReadError::Kind::bytes_bounded);
    EXPECT_EQ(bounded.error->message, "history bytes bounded");
    EXPECT_TRUE(over_reader.limit_reached());
}

TEST(BoundedHistoryReader, EndedBudgetAndDecoderErrorsStopTheRead) {
    const auto gz = *core::gzip_compress(std::string_view("[1,2,3]"));
    core::FakeClock clock;
    ReadBudget cancelled = budget_on(clock, 1s);
    // The flag is set before the first read, so the reader must check the budget before it hands
    // out bytes.
    cancelled.cancel.cancel();
    core::InflateReader decoder(core::DeflateFormat::gzip, gz, SIZE_MAX);
    BoundedHistoryReader reader(decoder, cancelled);
    const Drained ended = drain(reader);
    ASSERT_TRUE(ended.error);
    EXPECT_EQ(ended.error->kind, HistoryReadError::Kind::budget_ended);
    EXPECT_EQ(ended.error->message, "history budget ended");
    EXPECT_EQ(ended.bytes, 0U);

    auto damaged = gz;
    // A gzip stream ends with its uncompressed length, low byte first. The payload has 7 bytes, so
    // flipping the last byte claims 0xFF000007 while the data and its checksum stay intact.
    damaged.back() ^= 0xff;  // the length in the trailer
    // The expected message comes from a bare decoder on the same bytes, so the test shows that the
    // reader passes the text through unchanged, without fixing its wording here.
    core::InflateReader reference(core::DeflateFormat::gzip, damaged, SIZE_MAX);
    std::string expected;
    while (!reference.done()) {
        auto chunk = reference.next();
        if (!chunk) {
            expected = chunk.error().message;
            break;
        }
    }
    core::InflateReader damaged_decoder(core::DeflateFormat::gzip, damaged, SIZE_MAX);
    BoundedHistoryReader damaged_reader(damaged_decoder, budget_on(clock, 1s));
    const Drained failed = drain(damaged_reader);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->kind, HistoryReadError::Kind::decoder);
    EXPECT_EQ(failed.error->message, expected);
    EXPECT_FALSE(damaged_reader.limit_reached());
}

TEST(BoundedHistoryReader, BadBodiesEndTheReadWithAnError) {
    core::FakeClock clock;
    const auto sample = *core::gzip_compress(std::string_view(R"([{"v":2}])"));
    const std::string hello = "hello, not gzip";
    const std::vector<std::uint8_t> not_gzip(hello.begin(), hello.end());
    const std::vector<std::uint8_t> truncated(sample.begin(), sample.begin() + static_cast<long>(sample.size() / 2));
    // An empty body is a decoder error too, not an empty history.
    for (const auto& [what, body] : {std::pair{"not gzip", not_gzip}, std::pair{"truncated", truncated},
                                     std::pair{"empty", std::vector<std::uint8_t>{}}}) {
        core::InflateReader decoder(core::DeflateFormat::gzip, body, SIZE_MAX);
        BoundedHistoryReader reader(decoder, budget_on(clock, 1s));
        const Drained d = drain(reader);
        ASSERT_TRUE(d.error) << what;
        EXPECT_EQ(d.error->kind, HistoryReadError::Kind::decoder) << what;
        EXPECT_FALSE(reader.limit_reached()) << what;
    }

    // A small body that decodes far past the cap stops at the cap: the rest
    // is never decoded.
    const auto bomb = *core::gzip_compress(std::string(std::size_t{64} << 20, '\0'));
    // Makes sure the input really is small, under 1 MiB for 64 MiB of zeros, before the cap is
    // tested with it.
    ASSERT_LT(bomb.size(), std::size_t{1} << 20);
    core::InflateReader decoder(core::DeflateFormat::gzip, bomb, SIZE_MAX);
    BoundedHistoryReader reader(decoder, budget_on(clock, 1s));
    const Drained d = drain(reader);
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.error->kind, HistoryReadError::Kind::bytes_bounded);
    EXPECT_TRUE(reader.limit_reached());
    EXPECT_LE(d.bytes, kMaxDecodedHistoryBytes);
    // The reader drives this very decoder, so its output count shows how far decoding went. Up to
    // 1 MiB of overrun is allowed for decoding in chunks.
    EXPECT_LT(decoder.total_out(), kMaxDecodedHistoryBytes + (std::size_t{1} << 20));
}

// Distinct numbers give distinct keys, in both digest and size.
BlobVerdictKey key(int n) { return {core::sha256_hex(std::to_string(n)), static_cast<std::uint64_t>(n)}; }

TEST(BlobVerdictCache, EvictsByInsertionAgeAloneAndReplacesInPlace) {
    BlobVerdictCache cache;
    for (int i = 0; i < 512; ++i) cache.store(key(i), LapReadFailure::invalid_data);
    ASSERT_EQ(cache.size(), 512U);
    // Both parts must match: key(0) was stored with size 0, so its digest with size 1 misses.
    EXPECT_FALSE(cache.lookup({key(0).compressed_sha256, 1}));  // same digest, other size

    // A hit and a replacement neither renew the key nor add a queue entry.
    const GoodBlob good{core::sha256_hex(std::string_view("x")), VersionEvidence::implicit_v2_default_uncertain};
    ASSERT_TRUE(cache.lookup(key(0)));
    cache.store(key(0), good);
    ASSERT_TRUE(cache.lookup(key(0)));
    // std::get throws if the entry still holds the earlier failure, so this also proves that the
    // verdict was replaced.
    EXPECT_EQ(std::get<GoodBlob>(*cache.lookup(key(0))), good);
    EXPECT_EQ(cache.size(), 512U);

    // The 513th key pushes one entry out. Key 0 was looked up and rewritten last, so an order by
    // recent use would drop key 1. Here key 0 goes, because it was inserted first.
    cache.store(key(512), LapReadFailure::too_large);
    EXPECT_EQ(cache.size(), 512U);
    EXPECT_FALSE(cache.lookup(key(0)));
    EXPECT_TRUE(cache.lookup(key(1)));
    EXPECT_EQ(std::get<LapReadFailure>(*cache.lookup(key(512))), LapReadFailure::too_large);
}

}  // namespace
}  // namespace zv::telemetry
