// One row of the local lap manifest turned into an entry: the requested lap
// passes every check or fails the read, another lap degrades; the stored
// blob is hashed, decompressed and scanned once per cache; the read budget
// ends the work at any step.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/gzip.hpp"
#include "core/hash.hpp"
#include "telemetry/stored_lap_verification.hpp"

namespace zv::telemetry {
namespace {

using namespace std::chrono_literals;
using C = ManifestLapColumn;
using Bytes = std::vector<std::uint8_t>;

// Checks how a stored row becomes a lap entry by comparing whole entries. FakeRow starts as a
// sound row and verified_full_entry() is the entry it must give; a test changes cells of the one,
// makes the matching change to the other, and passes the row through read(), which calls
// read_local_manifest_lap. Blob content is tested more directly through scan(), which compresses a
// text and hands it to scan_stored_blob. Reads that share a BlobVerdictCache can reuse a blob
// verdict, so the table test makes a new cache for each case.
const core::Uuid kLapId = *core::parse_uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
const core::Uuid kOtherLapId = *core::parse_uuid("7c9e6679-7425-40de-944b-e07fc1f90ae7");
// Both samples carry version 2 themselves, so the evidence is explicit_v2; the "v" inside "x"
// belongs to a nested object and must not count as a sample version.
const std::string kSamples = R"([{"v":2,"ts":0,"s":1.5},{"v":2,"ts":16,"x":{"v":"nested"}}])";
const std::string kOnTrack =
    R"({"detectorVersion":1,"state":"on_track","reason":null,"stintStartSample":10,"stintEndSample":2000})";

// The same text is compressed anew for the row, the expected entry and the cache key, so their
// digests agree only while equal input gives equal bytes.
Bytes gzip(std::string_view text) { return *core::gzip_compress(text); }

// Feeds both the row's text and the expected entry, so a match also shows that the chronology
// survives being written and parsed.
DivuveddLapChronology verified_chronology() {
    return {1, core::sha256_hex(std::string_view("source")), 0, 1000, 2000, 5'000'000, 95'000'000};
}

// A row that holds each column in one storage class, read strictly as the
// database does (an integer may be read as a real), remembering what was read.
class FakeRow final : public StoredLapRow {
public:
    using Cell = std::variant<std::monostate, std::int64_t, double, std::string, Bytes>;

    // Cells start as std::monostate, so a column left out here reads as NULL.
    FakeRow() {
        set(C::is_synced, std::int64_t{0});
        set(C::lap_time_ms, std::int64_t{90'000});
        set(C::official_lap_time_ms, std::int64_t{89'950});
        set(C::sim_clean, std::int64_t{1});
        set(C::is_valid, std::int64_t{1});
        set(C::track_coverage_pct, 0.99);
        set(C::is_out_lap, std::int64_t{0});
        set(C::is_in_lap, std::int64_t{0});
        set(C::analysis_version, std::int64_t{7});
        chronology_text(serialize_divuvedd_lap_chronology(verified_chronology()));
        summary_text(R"({"pitContext":)" + kOnTrack + R"(,"avgSpeedKmh":120.5})");
        set(C::telemetry_blob, gzip(kSamples));
    }

    // The enum value is the index into cells_ and is not checked, so a column must have a value
    // from 0 to 14.
    void set(C column, Cell cell) { cells_[static_cast<std::size_t>(column)] = std::move(cell); }
    void chronology_text(std::string text) { text_with_length(C::chronology_json, C::chronology_bytes, std::move(text)); }
    void summary_text(std::string text) { text_with_length(C::summary, C::summary_bytes, std::move(text)); }
    // Tells of an attempt to read: cell() notes the column before its type is looked at, so NULL
    // and unreadable cells count too.
    bool was_read(C column) const { return read_.contains(column); }

    // There is no conversion from real, so a cell of 7.0 is unreadable here, as the analysis
    // version case needs.
    ColumnValue<std::int64_t> integer(C column) const override { return get<std::int64_t>(column); }
    ColumnValue<double> real(C column) const override {
        // An integer cell of 1 comes back as 1.0. For other cells get() looks the cell up again,
        // which changes nothing because read_ is a set.
        if (const auto* i = std::get_if<std::int64_t>(&cell(column))) return static_cast<double>(*i);
        return get<double>(column);
    }
    ColumnValue<std::string> text(C column) const override { return get<std::string>(column); }
    ColumnValue<Bytes> blob(C column) const override { return get<Bytes>(column); }

private:
    void text_with_length(C text_column, C length_column, std::string text) {
        set(length_column, static_cast<std::int64_t>(text.size()));
        set(text_column, std::move(text));
    }
    const Cell& cell(C column) const {
        read_.insert(column);
        return cells_[static_cast<std::size_t>(column)];
    }
    // Keeps three outcomes apart: NULL is a successful read of an empty optional, the exact type
    // gives its value, and another type is ColumnUnreadable.
    template <class T>
    ColumnValue<T> get(C column) const {
        const Cell& c = cell(column);
        if (std::holds_alternative<std::monostate>(c)) return std::optional<T>{};
        if (const T* v = std::get_if<T>(&c)) return std::optional<T>(*v);
        return std::unexpected(ColumnUnreadable{});
    }

    std::array<Cell, 15> cells_;
    // Mutable because the StoredLapRow readers are const, yet each must record its column.
    mutable std::set<C> read_;
};

// The plain values are written out by hand to mirror the cells set in FakeRow(), so a change to
// one needs the same change in the other.
HistoricalLapDto verified_full_entry(const core::Uuid& id = kLapId) {
    HistoricalLapDto lap;
    lap.lap_id = id;
    lap.compressed_sha256 = core::sha256_hex(gzip(kSamples));
    lap.decoded_sha256 = core::sha256_hex(kSamples);
    lap.version_evidence = VersionEvidence::explicit_v2;
    lap.derived_lap_time_ms = 90'000;
    lap.official_lap_time_ms = 89'950;
    lap.sim_clean = true;
    lap.measurement_valid = true;
    lap.track_coverage_pct = 0.99;
    lap.is_out_lap = false;
    lap.is_in_lap = false;
    lap.analysis_version = 7;
    lap.chronology = verified_chronology();
    lap.pit_context = PitContext{1, "on_track", std::nullopt, 10, 2000};
    return lap;
}

// Fields other than the id stay at their defaults, which is what another lap falls back to when
// its sync state or a value such as lap time 0 is refused.
HistoricalLapDto id_only_entry(const core::Uuid& id) {
    HistoricalLapDto lap;
    lap.lap_id = id;
    return lap;
}

// One hour ahead with nothing cancelled, so the budget plays no part in the result. As a default
// argument of read() it is made anew at each call.
ReadBudget open_budget() {
    ReadBudget budget;
    budget.deadline = std::chrono::steady_clock::now() + 1h;
    return budget;
}

// Reads the row as the requested lap, or as another lap of the same read.
std::expected<HistoricalLapDto, LapReadFailure> read(const FakeRow& row, bool requested, BlobVerdictCache& cache,
                                                      const ReadBudget& budget = open_budget(),
                                                      std::optional<std::string> expected_digest = std::nullopt) {
    LocalManifestRequest request;
    // The row's id is passed as kLapId either way; what changes is whether the request names it.
    // Flag and requested id are kept in step here, so a test that needs them apart must call
    // read_local_manifest_lap itself.
    request.requested_lap_id = requested ? kLapId : kOtherLapId;
    request.expected_compressed_sha256 = std::move(expected_digest);
    return read_local_manifest_lap(row, kLapId, requested, request, budget, cache);
}

TEST(StoredLapVerification, SoundRowGivesTheFullEntryEitherWay) {
    BlobVerdictCache cache;
    const FakeRow row;
    // The second pass finds the verdict the first one stored, so the entry must be the same
    // whether decoded or cached.
    for (bool requested : {true, false}) {
        auto entry = read(row, requested, cache);
        ASSERT_TRUE(entry) << requested;
        EXPECT_EQ(*entry, verified_full_entry());
    }
}

TEST(StoredLapVerification, RequestedLapFailsWhereAnotherLapDegrades) {
    const auto no_pit = [](HistoricalLapDto& l) { l.pit_context.reset(); };
    const auto no_chronology = [](HistoricalLapDto& l) {
        l.chronology.reset();
        l.pit_context.reset();  // "on_track" needs the chronology
    };
    // The three fields come from one blob verdict and go together, while the rest of the entry
    // stays. For the requested lap, a NULL or empty blob is reported as too_large, a mistyped or
    // undecodable one as invalid_data.
    const auto no_digests = [](HistoricalLapDto& l) {
        l.compressed_sha256.reset();
        l.decoded_sha256.reset();
        l.version_evidence.reset();
    };
    // Used for a refused sync state and for a readable value out of range, such as lap time 0 or
    // coverage 100.5. A mistyped lap time or coverage costs the lap just that one field.
    const auto id_only = [](HistoricalLapDto& l) { l = id_only_entry(l.lap_id); };
    const auto unchanged = [](HistoricalLapDto&) {};
    const std::string chronology_text = serialize_divuvedd_lap_chronology(verified_chronology());

    struct Case {
        const char* what;
        std::function<void(FakeRow&)> change;
        std::optional<LapReadFailure> requested;  // none: the requested lap reads as another lap
        // Edits the full entry into the expected one; it also applies to the requested lap when
        // that read succeeds. Empty for a tombstone, which gives no entry.
        std::function<void(HistoricalLapDto&)> other;
        std::optional<LapReadFailure> other_fails = std::nullopt;
    };
    const Case cases[] = {
        {"removed", [](FakeRow& r) { r.set(C::is_synced, std::int64_t{2}); }, LapReadFailure::tombstoned, nullptr,
         LapReadFailure::tombstoned},
        {"sync state 3", [](FakeRow& r) { r.set(C::is_synced, std::int64_t{3}); }, LapReadFailure::invalid_data,
         id_only},
        {"sync state as text", [](FakeRow& r) { r.set(C::is_synced, std::string("0")); }, LapReadFailure::invalid_data,
         id_only},
        {"sync state 1", [](FakeRow& r) { r.set(C::is_synced, std::int64_t{1}); }, std::nullopt, unchanged},
        {"chronology over 65,536 bytes",
         [](FakeRow& r) {
             // The text is NULL while the length says 65,537, so the result must come from the
             // length: too_large, not absent. The next case pads to exactly 65,536 and passes,
             // which shows that the limit is inclusive and that trailing spaces are allowed.
             r.set(C::chronology_json, std::monostate{});
             r.set(C::chronology_bytes, std::int64_t{65'537});
         },
         LapReadFailure::too_large, no_chronology},
        {"chronology padded to 65,536 bytes",
         [&](FakeRow& r) { r.chronology_text(chronology_text + std::string(65'536 - chronology_text.size(), ' ')); },
         std::nullopt, unchanged},
        {"verified_chronology length unreadable", [](FakeRow& r) { r.set(C::chronology_bytes, std::monostate{}); },
         LapReadFailure::invalid_data, no_chronology},
        {"verified_chronology not a verified_chronology", [](FakeRow& r) { r.chronology_text(R"({"a":1})"); },
         LapReadFailure::invalid_data, no_chronology},
        {"verified_chronology followed by text", [&](FakeRow& r) { r.chronology_text(chronology_text + " x"); },
         LapReadFailure::invalid_data, no_chronology},
        {"verified_chronology with an upper-case digest",
         [](FakeRow& r) {
             auto c = verified_chronology();
             // The length is right and A is a hex digit, so the letter case alone makes this
             // invalid.
             c.source_content_sha256 = std::string(64, 'A');
             r.chronology_text(serialize_divuvedd_lap_chronology(c));
         },
         LapReadFailure::invalid_data, no_chronology},
        // Absent is no failure, but "on_track" then breaks the entry rule.
        {"verified_chronology NULL",
         [](FakeRow& r) {
             r.set(C::chronology_json, std::monostate{});
             // Length 0 with a NULL text means absent, whereas the NULL length of an earlier case
             // is itself a failure.
             r.set(C::chronology_bytes, std::int64_t{0});
         },
         LapReadFailure::invalid_data, no_chronology},
        {"summary over 262,144 bytes",
         [](FakeRow& r) {
             r.set(C::summary, std::monostate{});
             r.set(C::summary_bytes, std::int64_t{262'145});
         },
         LapReadFailure::too_large, no_pit},
        {"summary not JSON", [](FakeRow& r) { r.summary_text(R"({"pitContext":)"); }, LapReadFailure::invalid_data,
         no_pit},
        {"summary an array", [](FakeRow& r) { r.summary_text("[]"); }, std::nullopt, no_pit},
        {"summary without pit context", [](FakeRow& r) { r.summary_text(R"({"avgSpeedKmh":1})"); }, std::nullopt,
         no_pit},
        {"pit context null", [](FakeRow& r) { r.summary_text(R"({"pitContext":null})"); }, std::nullopt, no_pit},
        {"pit context with an unknown key",
         [](FakeRow& r) { r.summary_text(R"({"pitContext":{"detectorVersion":1,"state":"unknown","lane":2}})"); },
         LapReadFailure::invalid_data, no_pit},
        {"pit context repeated: the last one counts",
         [](FakeRow& r) {
             // The first pitContext has an unknown key and would fail if it were checked, so
             // success shows that it is dropped in favour of the second.
             r.summary_text(R"({"pitContext":{"bad":1},"x":1,"pitContext":{"detectorVersion":1,"state":"unknown",)"
                            R"("reason":"chronology_unavailable"}})");
         },
         std::nullopt,
         [](HistoricalLapDto& l) {
             l.pit_context = PitContext{1, "unknown", "chronology_unavailable", std::nullopt, std::nullopt};
         }},
        {"pit context of detector version 2",
         [](FakeRow& r) { r.summary_text(R"({"pitContext":{"detectorVersion":2,"state":"unknown"}})"); },
         LapReadFailure::invalid_data, no_pit},
        {"blob NULL", [](FakeRow& r) { r.set(C::telemetry_blob, std::monostate{}); }, LapReadFailure::too_large,
         no_digests},
        {"blob empty", [](FakeRow& r) { r.set(C::telemetry_blob, Bytes{}); }, LapReadFailure::too_large, no_digests},
        {"blob held as text", [](FakeRow& r) { r.set(C::telemetry_blob, kSamples); }, LapReadFailure::invalid_data,
         no_digests},
        {"blob not gzip", [](FakeRow& r) { r.set(C::telemetry_blob, Bytes{1, 2, 3}); }, LapReadFailure::invalid_data,
         no_digests},
        {"sample of version 3", [](FakeRow& r) { r.set(C::telemetry_blob, gzip(R"([{"v":3}])")); },
         LapReadFailure::invalid_data, no_digests},
        {"lap time as text", [](FakeRow& r) { r.set(C::lap_time_ms, std::string("90000")); },
         LapReadFailure::invalid_data, [](HistoricalLapDto& l) { l.derived_lap_time_ms.reset(); }},
        {"lap time 0", [](FakeRow& r) { r.set(C::lap_time_ms, std::int64_t{0}); }, LapReadFailure::invalid_data,
         id_only},
        {"coverage as an integer", [](FakeRow& r) { r.set(C::track_coverage_pct, std::int64_t{1}); }, std::nullopt,
         [](HistoricalLapDto& l) { l.track_coverage_pct = 1.0; }},
        {"coverage as text", [](FakeRow& r) { r.set(C::track_coverage_pct, std::string("0.5")); },
         LapReadFailure::invalid_data, [](HistoricalLapDto& l) { l.track_coverage_pct.reset(); }},
        // Older builds stored the coverage as a percentage.
        {"coverage as an older build's percentage", [](FakeRow& r) { r.set(C::track_coverage_pct, 97.5); },
         std::nullopt, [](HistoricalLapDto& l) { l.track_coverage_pct = 0.975; }},
        {"coverage as an older build's full percentage", [](FakeRow& r) { r.set(C::track_coverage_pct, 100.0); },
         std::nullopt, [](HistoricalLapDto& l) { l.track_coverage_pct = 1.0; }},
        {"coverage above 100", [](FakeRow& r) { r.set(C::track_coverage_pct, 100.5); }, LapReadFailure::invalid_data,
         id_only},
        {"flags other than 0 and 1, and NULL",
         [](FakeRow& r) {
             // 5 reads as true, not as an error, and NULL leaves the flag empty; neither fails the
             // requested lap.
             r.set(C::sim_clean, std::int64_t{5});
             r.set(C::is_in_lap, std::monostate{});
         },
         std::nullopt,
         [](HistoricalLapDto& l) {
             l.sim_clean = true;
             l.is_in_lap.reset();
         }},
        {"analysis version as a real", [](FakeRow& r) { r.set(C::analysis_version, 7.0); },
         LapReadFailure::invalid_data, [](HistoricalLapDto& l) { l.analysis_version.reset(); }},
    };
    for (const Case& c : cases) {
        FakeRow row;
        c.change(row);
        HistoricalLapDto expected = verified_full_entry();
        // Applied before either read, because a requested lap that succeeds must give the same
        // entry as another lap.
        if (c.other) c.other(expected);
        // Many cases share the same blob, so a cache kept across them would answer from an earlier
        // case instead of decoding.
        BlobVerdictCache cache;

        auto requested = read(row, true, cache);
        if (c.requested) {
            ASSERT_FALSE(requested) << c.what;
            EXPECT_EQ(requested.error(), *c.requested) << c.what;
        } else {
            // The streamed text is evaluated only when the assertion fails, so error() is not
            // called on a result that holds an entry.
            ASSERT_TRUE(requested) << c.what << ": " << lap_read_failure_text(requested.error());
            EXPECT_EQ(*requested, expected) << c.what;
        }
        // Runs on the same row and cache, so a blob refusal stored by the first read must degrade
        // this lap just as a new one would.
        auto other = read(row, false, cache);
        if (c.other_fails) {
            ASSERT_FALSE(other) << c.what;
            EXPECT_EQ(other.error(), *c.other_fails) << c.what;
        } else {
            ASSERT_TRUE(other) << c.what << ": " << lap_read_failure_text(other.error());
            EXPECT_EQ(*other, expected) << c.what;
        }
    }
}

TEST(StoredLapVerification, UnreadableSyncStateStopsBeforeTheBlob) {
    FakeRow row;
    row.set(C::is_synced, std::monostate{});
    BlobVerdictCache cache;
    EXPECT_EQ(read(row, true, cache).error(), LapReadFailure::invalid_data);
    auto other = read(row, false, cache);
    ASSERT_TRUE(other);
    EXPECT_EQ(*other, id_only_entry(kLapId));
    // read_ collects over both reads, so this covers the requested and the other lap at once.
    EXPECT_FALSE(row.was_read(C::telemetry_blob));
    EXPECT_FALSE(row.was_read(C::chronology_json));
}

TEST(StoredLapVerification, RequestedLapMustCarryTheExpectedDigest) {
    const FakeRow row;
    BlobVerdictCache cache;
    const std::string digest = *verified_full_entry().compressed_sha256;
    EXPECT_TRUE(read(row, true, cache, open_budget(), digest));
    // A sound blob that is not the one the requester knows.
    const std::string other_digest = core::sha256_hex(gzip("[]"));
    EXPECT_EQ(read(row, true, cache, open_budget(), other_digest).error(), LapReadFailure::content_changed);
    // An upper-case digest of the right length is reported as a mismatch, not as invalid data.
    EXPECT_EQ(read(row, true, cache, open_budget(), std::string(64, 'A')).error(), LapReadFailure::content_changed);
    // Only the requested lap is compared.
    EXPECT_TRUE(read(row, false, cache, open_budget(), other_digest));

    FakeRow without_blob;
    without_blob.set(C::telemetry_blob, std::monostate{});
    // Called directly because read() cannot pair a false flag with the row's own id. The
    // comparison goes by the id in the request: without a blob there is no digest to match, so the
    // lap fails as content_changed, although another lap without a blob would merely degrade.
    LocalManifestRequest request;
    request.requested_lap_id = kLapId;
    request.expected_compressed_sha256 = digest;
    EXPECT_EQ(read_local_manifest_lap(without_blob, kLapId, false, request, open_budget(), cache).error(),
              LapReadFailure::content_changed);
}

TEST(StoredLapVerification, CachedVerdictIsServedWithoutDecoding) {
    const FakeRow row;
    const Bytes blob = gzip(kSamples);
    const BlobVerdictKey key{core::sha256_hex(blob), blob.size()};
    BlobVerdictCache cache;
    ASSERT_TRUE(read(row, true, cache));
    ASSERT_EQ(cache.size(), 1U);
    EXPECT_EQ(std::get<GoodBlob>(*cache.lookup(key)).decoded_sha256, core::sha256_hex(kSamples));

    // A verdict that decoding this blob would never give proves it was not decoded again.
    const GoodBlob planted{std::string(64, 'e'), VersionEvidence::implicit_v2_default_uncertain};
    cache.store(key, planted);
    auto entry = read(row, false, cache);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->compressed_sha256, key.compressed_sha256);  // the stored bytes are still hashed
    EXPECT_EQ(entry->decoded_sha256, planted.decoded_sha256);
    EXPECT_EQ(entry->version_evidence, planted.evidence);

    // Refusals are cached as well: the requested lap fails with the stored reason, and another lap
    // loses its digests.
    cache.store(key, LapReadFailure::too_large);
    EXPECT_EQ(read(row, true, cache).error(), LapReadFailure::too_large);
    EXPECT_FALSE(read(row, false, cache)->compressed_sha256);
}

// Counts the reads of the monotonic clock (one per budget check that gets
// that far) and acts on one of them.
class SteppingClock final : public core::Clock {
public:
    SteppingClock(int at_read, std::function<void()> act) : at_read_(at_read), act_(std::move(act)) {}
    core::MonotonicTime monotonic_now() const override {
        // Reads count from 1, and the equality makes act_ run once. The next line uses >= instead,
        // so that time stays past the deadline and does not step back.
        if (++reads_ == at_read_) act_();
        // With at_read_ 2 and jump_ set, the calls return 0 h, 2 h, 2 h, against deadlines of 1 h.
        return start_ + (reads_ >= at_read_ && jump_ ? 2h : 0h);
    }
    core::WallTime wall_now() const override { return {}; }
    core::WaitOutcome wait_until(core::MonotonicTime, std::stop_token) override { return core::WaitOutcome::reached; }

    bool jump_ = false;  // from the acting read on, the time is past any deadline

private:
    int at_read_;
    std::function<void()> act_;
    mutable int reads_ = 0;
    // The clock's zero point, which is why the budgets that use it count their deadline from
    // MonotonicTime{} and not from the steady clock.
    core::MonotonicTime start_{};
};

TEST(StoredLapVerification, EndedBudgetEndsEveryLapAndStoresNothing) {
    // Cancelled while the third 64 KiB hashing step is pending.
    FakeRow row;
    // Three full steps of 65,536 bytes make 196,608, leaving 3,392 for a fourth, so hashing is
    // unfinished when the cancel comes.
    Bytes big(200'000);
    // Values run from 0 to 250 and begin 0, 138, which is no gzip header: a read that missed the
    // cancel would not end as cancelled but as invalid data or a degraded entry.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7919 % 251);
    row.set(C::telemetry_blob, big);
    for (bool requested : {true, false}) {
        ReadBudget budget;
        // The lambda holds a copy of the cancel flag, so the test relies on copies sharing one
        // state with budget.cancel.
        SteppingClock clock(2, [flag = budget.cancel] { flag.cancel(); });
        budget.clock = &clock;
        budget.deadline = core::MonotonicTime{} + 1h;
        BlobVerdictCache cache;
        EXPECT_EQ(read(row, requested, cache, budget).error(), LapReadFailure::cancelled);
        // An interrupted read has reached no verdict about the blob, so a stored one would mislead
        // later reads.
        EXPECT_EQ(cache.size(), 0U);
    }

    // Past the deadline once decoding has begun.
    const FakeRow sound;
    ReadBudget budget;
    SteppingClock clock(2, [] {});
    clock.jump_ = true;
    budget.clock = &clock;
    budget.deadline = core::MonotonicTime{} + 1h;
    BlobVerdictCache cache;
    // Read as another lap on purpose: a passed deadline must end the read even where bad content
    // would only degrade the entry.
    EXPECT_EQ(read(sound, false, cache, budget).error(), LapReadFailure::deadline);
    EXPECT_EQ(cache.size(), 0U);
}

std::expected<BlobVerdict, LapReadFailure> scan(std::string_view text) {
    // The outer result holds a value for rejected content too: the refusal is the inner verdict,
    // the same type that the cache stores.
    return scan_stored_blob(gzip(text), open_budget());
}

TEST(StoredLapVerification, ScanAcceptsOnlyVersion2SampleArrays) {
    const auto explicit_v2 = VersionEvidence::explicit_v2;
    const auto implicit = VersionEvidence::implicit_v2_default_uncertain;
    // The sample array and object take two levels, so 126 brackets nest 128 deep and pass, while
    // 127 reach 129 and are refused.
    const std::string deep_ok = R"([{"v":2,"x":)" + std::string(126, '[') + std::string(126, ']') + "}]";
    const std::string too_deep = R"([{"v":2,"x":)" + std::string(127, '[') + std::string(127, ']') + "}]";
    struct Case {
        std::string text;
        std::optional<VersionEvidence> good;  // none: invalid data
    };
    // One sample with no version, or a null one, lowers the whole array to implicit, while one
    // wrong version refuses it. A repeated "a" is allowed, a repeated "v" is not. The last text
    // gives its length of 14 (nine characters, a zero byte, four more) because a plain literal
    // would end at the zero byte and look valid.
    const Case cases[] = {
        {R"([{"v":2}])", explicit_v2},
        {" \n[ {\"v\" : 2} ,{\"v\":2,\"a\":[1,{\"b\":null}]} ]\t", explicit_v2},
        {R"([{"v":2},{"ts":1}])", implicit},
        {R"([{"v":null},{"v":2}])", implicit},
        {R"([{"v":2,"x":{"v":"not the sample's"}}])", explicit_v2},
        {R"([{"v":2,"a":1,"a":2}])", explicit_v2},
        {deep_ok, explicit_v2},
        {too_deep, std::nullopt},
        {"[]", std::nullopt},
        {R"([{"v":3}])", std::nullopt},
        {R"([{"v":2},{"v":1}])", std::nullopt},
        {R"([{"v":256}])", std::nullopt},
        {R"([{"v":-1}])", std::nullopt},
        {R"([{"v":"2"}])", std::nullopt},
        {R"([{"v":2.5}])", std::nullopt},
        {R"([{"v":2.0}])", std::nullopt},
        {R"([{"v":[2]}])", std::nullopt},
        {R"([{"v":2,"v":2}])", std::nullopt},
        {R"([[2]])", std::nullopt},
        {R"([{"v":2},3])", std::nullopt},
        {R"({"v":2})", std::nullopt},
        {R"([{"v":2}] [])", std::nullopt},
        {R"([{"v":2})", std::nullopt},
        {"\xEF\xBB\xBF[{\"v\":2}]", std::nullopt},
        {std::string("[{\"v\":2}]\0junk", 14), std::nullopt},
    };
    for (const Case& c : cases) {
        auto verdict = scan(c.text);
        ASSERT_TRUE(verdict) << c.text;
        if (c.good) {
            ASSERT_TRUE(std::holds_alternative<GoodBlob>(*verdict)) << c.text;
            EXPECT_EQ(std::get<GoodBlob>(*verdict).evidence, *c.good) << c.text;
            // The digest covers the decoded text as it stands, whitespace included.
            EXPECT_EQ(std::get<GoodBlob>(*verdict).decoded_sha256, core::sha256_hex(c.text)) << c.text;
        } else {
            ASSERT_TRUE(std::holds_alternative<LapReadFailure>(*verdict)) << c.text;
            EXPECT_EQ(std::get<LapReadFailure>(*verdict), LapReadFailure::invalid_data) << c.text;
        }
    }

    Bytes trailing = gzip(R"([{"v":2}])");
    // One byte after a complete gzip stream is enough to refuse it. scan() cannot express this, as
    // it compresses its input.
    trailing.push_back(0);
    EXPECT_EQ(std::get<LapReadFailure>(*scan_stored_blob(trailing, open_budget())), LapReadFailure::invalid_data);
}

// samples(2) gives [{"v":2},{"v":2}], and a count of 0 gives [].
std::string samples(std::size_t count) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) text += i == 0 ? R"({"v":2})" : R"(,{"v":2})";
    return text + "]";
}

TEST(StoredLapVerification, ScanBoundsSamplesAndDecodedBytes) {
    EXPECT_TRUE(std::holds_alternative<GoodBlob>(*scan(samples(kMaxManifestSamples))));
    // Too many samples is invalid_data, unlike too many decoded bytes below, which is too_large.
    EXPECT_EQ(std::get<LapReadFailure>(*scan(samples(kMaxManifestSamples + 1))), LapReadFailure::invalid_data);

    // One decoded byte past 20 MiB (the reader's own test passes exactly 20 MiB).
    const std::string head = R"([{"v":2,"pad":")";
    const std::string tail = R"("}])";
    // 20 MiB is 20,971,520 bytes. Head and tail take 15 and 3, so 20,971,503 letters of padding
    // bring the text to one byte over. It is otherwise a valid sample array, which leaves size as
    // the sole ground for refusal.
    const std::string over = head + std::string(20'971'521 - head.size() - tail.size(), 'p') + tail;
    EXPECT_EQ(std::get<LapReadFailure>(*scan(over)), LapReadFailure::too_large);
}

}  // namespace
}  // namespace zv::telemetry
