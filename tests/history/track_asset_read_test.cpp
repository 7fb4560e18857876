// The local outline lookup over the `track_outlines` table and the checks a
// fetched asset reply must pass.

#include "history/track_asset_read.hpp"

#include "core/hash.hpp"
#include "storage/sessions/track_outlines.hpp"
#include "support/temp_dir.hpp"
#include "support/test_database.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zv::history {
namespace {

using namespace std::chrono_literals;
using telemetry::HostFailureKind;

// Serves both as the owner written into replies and as the reader the checks are given, so the two
// agree unless a case changes the reply. The parse result is dereferenced during static
// initialization, so the literal must stay a valid UUID.
const core::Uuid kAssetReader = *core::parse_uuid("6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b");

// The deadline lies an hour ahead so that a slow run cannot reach it; the cancellation tests start
// from this budget and spoil one field.
telemetry::ReadBudget asset_budget() {
    return telemetry::ReadBudget{.cancel = {}, .deadline = std::chrono::steady_clock::now() + 1h, .clock = nullptr};
}

// Three points whose distances rise 0, 0.5, 1 and whose coordinates reach exactly the edges given
// in the bounds text below.
constexpr const char* kPointsText = R"([{"x":0,"y":0,"distPct":0},{"x":0.5,"y":1,"distPct":0.5},{"x":1,"y":0.5,"distPct":1}])";
constexpr const char* kBoundsText = R"({"minX":0,"maxX":1,"minY":0,"maxY":1})";

class LocalTrackOutline : public ::testing::Test {
protected:
    LocalTrackOutline() {
        auto opened = test::open_fresh_database(dir.path());
        // A constructor cannot use the ASSERT macros, which return from the enclosing function, so
        // a failed open is thrown and gtest reports it.
        if (!opened) throw std::runtime_error(opened.error().text());
        database.emplace(std::move(*opened));
    }
    // A failed ASSERT leaves this helper but not the test that called it. The lock is a temporary,
    // gone when the statement ends, so a later lookup can take its own.
    void sql(const std::string& statement) { ASSERT_TRUE(database->lock()->execute(statement)) << statement; }
    // `config` is pasted in as raw SQL, so callers pass their own quotes: "'GP'" for a text,
    // "NULL" for none. `points` and `bounds` are quoted here and must not contain a single quote
    // themselves.
    void outline_row(const std::string& id, const std::string& config, const std::string& points,
                     const std::string& bounds = kBoundsText) {
        sql("INSERT INTO track_outlines (id, track_id, track_config, points, bounds, created_at) VALUES ('" + id +
            "', 163, " + config + ", '" + points + "', '" + bounds + "', '2025-01-01T00:00:00Z')");
    }
    std::expected<std::optional<AssetOutline>, HostFailureKind> lookup(
        AssetLayout layout, telemetry::ReadBudget budget = asset_budget()) {
        // A named lock lives until the return, because the lookup works through a reference into
        // it.
        auto lock = database->lock();
        return read_local_track_outline(*lock, layout, budget);
    }

    // Declared before the database so that it is destroyed after it: the directory must outlast
    // the open file.
    test::TempDir dir;
    std::optional<storage::LocalDatabase> database;
    AssetLayout spa{.sim = core::SimulatorKind::iracing, .track_id = 163, .track_config = "GP"};
};

TEST_F(LocalTrackOutline, OnlyOneReadableValidRowIsFound) {
    outline_row("o-1", "'GP'", kPointsText);
    auto found = lookup(spa);
    // The outer value says the lookup ran, the inner one that it found a row. A miss is an empty
    // optional, not a failure.
    ASSERT_TRUE(found);
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->points.size(), 3u);
    EXPECT_EQ((*found)->bounds.max_x, 1.0);

    // The same track and configuration under another simulator misses, although the matching row
    // is still in the table.
    AssetLayout lmu = spa;
    lmu.sim = core::SimulatorKind::lmu;
    EXPECT_FALSE(*lookup(lmu));
    AssetLayout other = spa;
    // A layout without a configuration does not fall back to the 'GP' row.
    other.track_config.reset();
    EXPECT_FALSE(*lookup(other));

    // Two rows without a configuration are ambiguous.
    outline_row("o-2", "NULL", kPointsText);
    outline_row("o-3", "NULL", kPointsText);
    EXPECT_FALSE(*lookup(other));

    // The 'GP' row would still be found here, so the failure can come from the budget alone.
    telemetry::ReadBudget cancelled = asset_budget();
    cancelled.cancel.cancel();
    EXPECT_EQ(lookup(spa, cancelled).error(), HostFailureKind::cancelled);
    telemetry::ReadBudget late = asset_budget();
    // A passed deadline is reported with the same kind as an explicit cancel.
    late.deadline = std::chrono::steady_clock::now() - 1s;
    EXPECT_EQ(lookup(spa, late).error(), HostFailureKind::cancelled);
}

TEST_F(LocalTrackOutline, StoredOutlinesThatDoNotHoldAreNotFound) {
    // Each entry spoils one of the two texts and leaves the other usable. All of them must come
    // out as a miss, not as an error, so bad stored data does not stop the caller.
    const std::vector<std::pair<std::string, std::string>> rows{
        {R"([{"x":0,"y":0,"distPct":0}])", kBoundsText},                                    // one point
        {R"([{"x":0,"y":0,"distPct":0.5},{"x":1,"y":1,"distPct":0.4}])", kBoundsText},      // distance back
        {R"([{"x":0,"y":0}])", kBoundsText},                                                // unreadable
        {kPointsText, R"({"minX":0,"maxX":1,"minY":0})"},                                   // bounds unreadable
        {std::string(storage::kMaxStoredOutlinePointsBytes + 1, ' '), kBoundsText},          // over its cap
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Without the delete, a second 'GP' row would make the lookup ambiguous, and the miss
        // would no longer say anything about the row under test.
        sql("DELETE FROM track_outlines");
        outline_row("o-" + std::to_string(i), "'GP'", rows[i].first, rows[i].second);
        auto found = lookup(spa);
        ASSERT_TRUE(found) << i;
        EXPECT_FALSE(*found) << i;
    }
}

// Returns a reference so that a case can edit the ribbon in place. `data` must be set; std::get
// throws if it holds an outline.
AssetRibbon& ribbon_of(AssetReply& reply) { return std::get<AssetRibbon>(*reply.data); }

AssetReply ribbon_reply(const std::string& bytes) {
    AssetReply reply;
    reply.owner_id = kAssetReader;
    reply.layout = {.sim = core::SimulatorKind::lmu, .track_id = 12, .track_config = std::nullopt};
    reply.kind = AssetKind::ribbon;
    // A small text's base64, by hand: the reply's payload is opaque here.
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // Packs three bytes into 24 bits and emits four characters of 6 bits each. "AB" is 0x41 0x42,
    // so n is 0x414200, giving the indices 16, 20 and 8 and one pad: "QUI=".
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // The cast to unsigned matters: where char is signed, a byte such as 0x8b would be
        // sign-extended and overwrite the higher bits.
        std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) n |= static_cast<std::uint8_t>(bytes[i + 2]);
        text += kAlphabet[(n >> 18) & 63];
        text += kAlphabet[(n >> 12) & 63];
        text += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
        text += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
    }
    // The digest covers the raw bytes, not their base64 text, so a checker has to decode before it
    // can compare.
    reply.data = AssetRibbon{.gzip_base64 = text, .sha256 = core::sha256_hex(bytes)};
    return reply;
}

TEST(FetchedAssetReply, RibbonsAreDecodedAndProvedNeverInflated) {
    // A gzip member that claims to inflate to gigabytes is only carried.
    const std::string bomb = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) + std::string(4000, '\0');
    const AssetReply reply = ribbon_reply(bomb);
    // The layout that was asked for, kept apart from the reply so that a case can change one and
    // not the other.
    const AssetLayout layout = reply.layout;
    EXPECT_TRUE(check_fetched_asset_reply(reply, kAssetReader, layout, AssetKind::ribbon));

    struct Case {
        const char* name;
        // A plain function pointer, so the case lambdas cannot capture anything.
        void (*change)(AssetReply&);
        // Empty means that the changed reply must still be accepted, as it is when it carries no
        // data.
        std::optional<HostFailureKind> failure;
    };
    // Wrong lengths, even a digest one character short, give too_large; wrong content gives
    // invalid_data. "QUI" lacks its final pad. "QR==" decodes to one byte but leaves the bits 0001
    // over, where the canonical "QQ==" leaves zeros.
    const std::vector<Case> cases{
        {"no data", [](AssetReply& r) { r.data.reset(); }, std::nullopt},
        {"digest of 63", [](AssetReply& r) { ribbon_of(r).sha256.pop_back(); }, HostFailureKind::too_large},
        {"upper-case digest",
         [](AssetReply& r) {
             // The digest keeps its value and changes only its spelling, so upper-case hex is
             // refused as such.
             for (char& c : ribbon_of(r).sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         },
         HostFailureKind::invalid_data},
        {"text over its cap", [](AssetReply& r) { ribbon_of(r).gzip_base64.assign(kMaxRibbonBase64Bytes + 4, 'A'); },
         HostFailureKind::too_large},
        {"no padding", [](AssetReply& r) { ribbon_of(r).gzip_base64 = "QUI"; }, HostFailureKind::invalid_data},
        {"a line break", [](AssetReply& r) { ribbon_of(r).gzip_base64.insert(4, "\n"); }, HostFailureKind::invalid_data},
        {"not base64", [](AssetReply& r) { ribbon_of(r).gzip_base64 = "!!!!"; }, HostFailureKind::invalid_data},
        {"stray bits", [](AssetReply& r) { ribbon_of(r).gzip_base64 = "QR=="; }, HostFailureKind::invalid_data},
        {"another digest", [](AssetReply& r) { ribbon_of(r).sha256.assign(64, 'a'); }, HostFailureKind::invalid_data},
        {"another owner", [](AssetReply& r) { r.owner_id.reset(); }, HostFailureKind::invalid_data},
        {"another contract", [](AssetReply& r) { r.contract = "divuved-history-page-v1"; }, HostFailureKind::invalid_data},
        {"schema 2", [](AssetReply& r) { r.schema_version = 2; }, HostFailureKind::invalid_data},
        {"another layout", [](AssetReply& r) { r.layout.track_config = ""; }, HostFailureKind::invalid_data},
        {"another kind", [](AssetReply& r) { r.kind = AssetKind::outline; }, HostFailureKind::invalid_data},
        {"an outline for a ribbon",
         [](AssetReply& r) {
             // The reply still says ribbon. The next test accepts this same outline, so the
             // refusal is about the type held, not its content.
             r.data = AssetOutline{.points = {{0, 0, 0}, {1, 1, 1}}, .bounds = {0, 1, 0, 1}};
         },
         HostFailureKind::invalid_data},
    };
    for (const Case& c : cases) {
        // Every case starts from a fresh copy of the accepted reply, so changes do not add up.
        AssetReply changed = reply;
        c.change(changed);
        auto checked = check_fetched_asset_reply(changed, kAssetReader, layout, AssetKind::ribbon);
        if (c.failure) {
            ASSERT_FALSE(checked) << c.name;
            EXPECT_EQ(checked.error(), *c.failure) << c.name;
        } else {
            EXPECT_TRUE(checked) << c.name;
        }
    }
}

TEST(FetchedAssetReply, OutlinesOnlyForIracingOutlineRequests) {
    AssetReply reply;
    reply.owner_id = kAssetReader;
    reply.layout = {.sim = core::SimulatorKind::iracing, .track_id = 12, .track_config = "GP"};
    reply.kind = AssetKind::outline;
    reply.data = AssetOutline{.points = {{0, 0, 0}, {1, 1, 1}}, .bounds = {0, 1, 0, 1}};
    EXPECT_TRUE(check_fetched_asset_reply(reply, kAssetReader, reply.layout, AssetKind::outline));
    AssetReply refused = reply;
    // Leaves one point. Two are enough for an outline, one is not, as with the stored rows.
    std::get<AssetOutline>(*refused.data).points.pop_back();
    EXPECT_EQ(check_fetched_asset_reply(refused, kAssetReader, reply.layout, AssetKind::outline).error(),
              HostFailureKind::invalid_data);
    AssetReply lmu = reply;
    lmu.layout.sim = core::SimulatorKind::lmu;
    // The changed layout is passed as the request too, so reply and request agree and the
    // simulator itself is what is refused.
    EXPECT_EQ(check_fetched_asset_reply(lmu, kAssetReader, lmu.layout, AssetKind::outline).error(),
              HostFailureKind::invalid_data);
    AssetLayout invalid = reply.layout;
    invalid.track_id = 0;
    AssetReply zero = reply;
    // Again both sides carry the same layout, so track id 0 is refused for its value and not for a
    // mismatch.
    zero.layout = invalid;
    EXPECT_EQ(check_fetched_asset_reply(zero, kAssetReader, invalid, AssetKind::outline).error(),
              HostFailureKind::invalid_data);

    // Compared as exact text: no spaces, and the keys in alphabetical order at both levels.
    EXPECT_EQ(asset_request_body(reply.layout, AssetKind::outline),
              R"({"kind":"outline","layout":{"sim":"iracing","trackConfig":"GP","trackId":12},"schemaVersion":1})");
}

}  // namespace
}  // namespace zv::history
