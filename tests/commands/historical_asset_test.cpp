// The track asset command against the stand-in backend and a stored
// session: the catalogue binding before and after the asset, the stored
// outlines, the answers built without the backend, the replies taken and
// the ones refused (mutated replies, header rules, ribbons that do not
// decode or prove), and the frame's ends.

#include "commands/historical/historical_asset.hpp"

#include "commands/history/history_metadata.hpp"
#include "commands/lap_host_fixture.hpp"
#include "core/async_impl.hpp"
#include "core/gzip.hpp"
#include "core/hash.hpp"
#include "storage/sessions/track_outlines.hpp"
#include "support/fake_backend.hpp"
#include "sync/account/auth.hpp"
#include "sync/sync_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

namespace zv::commands {
namespace {

using namespace std::chrono_literals;

// The fixture's workspace. It reaches the index state through workspace_id, so the index and the
// stored session speak of the same workspace.
constexpr const char* kAssetWorkspace = "6e5d4c3b-2a19-4f8e-9d7c-6b5a4a392817";
// A starting value: fresh_request_id() overwrites its last digits to make further ids.
constexpr const char* kAssetRequest = "4e3d2c1b-0a9f-4e8d-b7c6-5b4a3c2d1e0f";
// The reply text and the expected body spell this number out as 261, so they have to change along
// with it.
constexpr std::int32_t kTrack = 261;

// Encodes three bytes into four characters and pads the end with '='. For the single byte "M"
// (0x4D), n is 1 and v is 0x4D0000; the top two groups of six bits are 19 and 16, giving "TQ", and
// the two remaining places become "=", so the result is "TQ==". Empty input gives an empty string.
std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t v = 0;
        // The cast to an unsigned byte keeps values above 127 from being sign-extended into the
        // bits already collected. Absent bytes count as zero, which fills the last group.
        for (std::size_t k = 0; k < 3; ++k) v = (v << 8) | (k < n ? static_cast<std::uint8_t>(bytes[i + k]) : 0u);
        // n bytes need n + 1 characters, so k <= n selects a letter and the other places are
        // padding.
        for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

// A failed compression throws, which ends the test at the cause instead of letting it go on with
// an empty payload.
std::string gzip_text(std::string_view bytes) {
    auto packed = core::gzip_compress(bytes);
    if (!packed) throw std::runtime_error(packed.error());
    return {packed->begin(), packed->end()};
}

// The digest is taken over the compressed bytes, not over the base64 text or the original content.
std::string ribbon_data(std::string_view gzip) {
    return R"({"gzipBase64":")" + base64(gzip) + R"(","sha256":")" + core::sha256_hex(gzip) + R"("})";
}

// Holds the same points and bounds as the two texts stored in the outline test, joined into one
// object, so it serves as a backend reply and as the expected local answer.
constexpr const char* kOutlineData =
    R"({"points":[{"x":0.1,"y":0.2,"distPct":0.0},{"x":0.9,"y":0.8,"distPct":0.5}],)"
    R"("bounds":{"minX":0.1,"maxX":0.9,"minY":0.2,"maxY":0.8}})";

// Adds to a stored session what the asset command needs: an index state, an operation registry and
// a track layout. Requests are built by reading the live scope and the catalogue, so any sign-in
// or change of the stored rows has to come before request().
class HistoricalAssetTest : public testing::LapHostFixture {
protected:
    HistoricalAssetTest() : LapHostFixture(kAssetWorkspace, "Suzuka") {
        index = std::make_shared<IndexHostState>(workspace::WorkspaceIdentity{workspace_id});
        registry = std::make_shared<workspace::ScopedOperationRegistry>(clock);
        // Gives the stored session the layout that request() asks for, with no configuration. The
        // layout is checked against the catalogue, so a difference here would end as
        // "contentChanged".
        sql("UPDATE sessions SET track_id=" + std::to_string(kTrack) + ",track_config=NULL");
    }

    // The account signed in and owning the stored session.
    void sign_in_as_owner() {
        // Both halves are needed: the account becomes the live one, and the stored rows are then
        // marked as its own in the production environment.
        harness.sign_in(sync::testing::kToken, sync::testing::kUserId);
        sql("UPDATE sessions SET owner_user_id='" + std::string(sync::testing::kUserId) +
            "',owner_environment='production'");
    }
    HistoricalServices historical() { return {.sync = harness.service, .index = index, .registry = registry}; }

    // The history metadata request of the session's first page, as the page shows it.
    core::Json selection() {
        // Has ten members, and the request must carry exactly these. The scope is taken from the
        // live account, the lap is null because the layout belongs to the session, and the offset
        // is the integer 0.
        const history::ScopeInput scope = history::scope_input_of(live_scope());
        return core::Json{{"schemaVersion", 1},
                          {"scope",
                           {{"ownerId", scope.owner_id ? core::Json(*scope.owner_id) : core::Json(nullptr)},
                            {"environment", scope.environment},
                            {"workspaceId", scope.workspace_id},
                            {"accountEpoch", scope.account_epoch}}},
                          {"source", "local"},
                          {"snapshotId", "0e0d0c0b-0a09-4807-8605-040302010000"},
                          {"sessionId", stored.session_id},
                          {"sim", "iracing"},
                          {"lapId", nullptr},
                          {"inventoryOffset", 0},
                          {"expectedInventorySha256", nullptr},
                          {"expectedMetadataRevision", nullptr}};
    }
    // The catalogue's digest, read as the front end reads it.
    std::string catalogue_digest() {
        // Runs the real metadata command and takes the digest from its answer, so the test does
        // not repeat how the digest is computed. An unreadable selection, a failed command or a
        // reason other than "none" throws.
        auto input = history::decode_history_metadata_request(selection());
        if (!input) throw std::runtime_error("selection does not read");
        auto reply = harness.run(get_divuved_history_metadata_body("main", std::move(*input), services()));
        if (!reply) throw std::runtime_error(reply.error());
        const core::Json json = *core::parse_strict(*reply);
        if (json.at("reason") != "none") throw std::runtime_error(*reply);
        return json.at("metadata").at("metadataSha256").get<std::string>();
    }

    // Builds a request that is valid for the present state. The scope appears twice, in the
    // request and inside the selection, and the two have to agree. The digest is a snapshot: it
    // stops matching once the catalogue's content changes.
    HistoricalAssetRequest request(history::AssetKind kind = history::AssetKind::ribbon) {
        const history::ScopeInput scope = history::scope_input_of(live_scope());
        return HistoricalAssetRequest{.schema_version = 1,
                                      .scope = {.owner_id = scope.owner_id,
                                                .environment = scope.environment,
                                                .workspace_id = scope.workspace_id,
                                                .account_epoch = scope.account_epoch},
                                      .request_id = kAssetRequest,
                                      .selection = selection(),
                                      .expected_metadata_sha256 = catalogue_digest(),
                                      .layout = {.sim = core::SimulatorKind::iracing, .track_id = kTrack,
                                                 .track_config = std::nullopt},
                                      .kind = kind};
    }

    // Each call under a request id of its own.
    std::expected<core::Json, HostFailureKind> ask(HistoricalAssetRequest r, std::string window = "main") {
        // Replaces the id the caller set, so one request value can be asked repeatedly against the
        // same registry.
        r.request_id = fresh_request_id();
        return harness.run(get_historical_asset(std::move(r), std::move(window), historical(), services()));
    }
    // Writes the call count over the end of the id. The first call turns the final "0f" into "01"
    // and the tenth turns it into "10"; decimal digits are also hexadecimal ones, so the result
    // stays a well-formed UUID.
    std::string fresh_request_id() {
        std::string id = kAssetRequest;
        const std::string n = std::to_string(++calls);
        id.replace(id.size() - n.size(), n.size(), n);
        return id;
    }
    // Reduces an answer to one word, with "reply" for success, so a table can list successes and
    // failures in one column.
    static std::string code(const std::expected<core::Json, HostFailureKind>& answer) {
        return answer ? std::string("reply") : std::string(telemetry::host_failure_text(answer.error()));
    }

    // The owner is passed as JSON text with its quotes, which lets a test put null there. The key
    // order is the one the answer is compared with, and the kind is fixed as "ribbon".
    static std::string asset_reply(const std::string& data,
                                   const std::string& owner = std::string("\"") + sync::testing::kUserId + "\"") {
        return R"({"schemaVersion":1,"contract":"divuved-history-assets-v1","ownerId":)" + owner +
               R"(,"layout":{"sim":"iracing","trackId":261,"trackConfig":null},"kind":"ribbon","data":)" + data + "}";
    }
    std::size_t asset_posts() const { return backend.requests_to("POST", std::string(kHistoricalAssetsPath)).size(); }

    std::shared_ptr<IndexHostState> index;
    std::shared_ptr<workspace::ScopedOperationRegistry> registry;
    // Counts the ids handed out within one test; the fixture is built anew for each test.
    int calls = 0;
};

TEST_F(HistoricalAssetTest, ARibbonIsFetchedForTheLayoutAndAnsweredAsChecked) {
    sign_in_as_owner();
    // The payload is an ordinary sentence and still accepted, so the check covers the encoding and
    // the digest but not what the compressed bytes contain.
    const std::string gzip = gzip_text("a drawing of the track");
    backend.route("POST", std::string(kHistoricalAssetsPath), test::FakeReply(200, asset_reply(ribbon_data(gzip))));
    const auto answer = ask(request());
    ASSERT_TRUE(answer) << code(answer);
    EXPECT_EQ(core::write_json(*answer), asset_reply(ribbon_data(gzip)));
    const auto sent = backend.requests_to("POST", std::string(kHistoricalAssetsPath));
    ASSERT_EQ(sent.size(), 1u);
    // The backend is told the kind and the layout. The selection, scope and catalogue digest stay
    // on this side, where they are checked.
    EXPECT_EQ(sent[0].body, R"({"kind":"ribbon","layout":{"sim":"iracing","trackConfig":null,"trackId":261},)"
                            R"("schemaVersion":1})");
    EXPECT_EQ(sent[0].header("Authorization"), std::string("Bearer ") + sync::testing::kToken);
    // Asks for an unencoded body. The header test below is the other half: a reply with a
    // Content-Encoding header is refused even if it says "identity".
    EXPECT_EQ(sent[0].header("Accept-Encoding"), "identity");
    // The reader must be free again once the command has answered.
    EXPECT_FALSE(host->reader.held());
}

TEST_F(HistoricalAssetTest, MutatedRepliesAreRefusedWithTheirCodes) {
    sign_in_as_owner();
    // A payload whose base64 text ends in padding.
    std::string gzip;
    // Base64 has no padding when the length divides by three, so the text grows by a dot until the
    // compressed size does not. Without this, find('=') below could find nothing and the case
    // without padding would send the unchanged good text.
    for (std::string text = "a drawing of the track"; gzip.empty() || gzip.size() % 3 == 0; text += '.') {
        gzip = gzip_text(text);
    }
    const std::string good = asset_reply(ribbon_data(gzip));
    const std::string b64 = base64(gzip);
    const std::string digest = core::sha256_hex(gzip);
    // Unlike ribbon_data(), takes the text and the digest separately, so that one can be damaged
    // while the other stays right.
    auto ribbon = [](const std::string& text, const std::string& sha) {
        return R"({"gzipBase64":")" + text + R"(","sha256":")" + sha + R"("})";
    };
    std::string upper_digest = digest;
    for (char& c : upper_digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string upper_owner = sync::testing::kUserId;
    for (char& c : upper_owner) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // 64 MiB of zeros packed small: proved by its digest, never inflated.
    const std::string bomb = gzip_text(std::string(64u << 20, '\0'));
    // Six arrays inside an object make seven levels, which is one more than is accepted. The text
    // is tiny, so "tooLarge" here is about depth.
    std::string deep = R"({"a":)";
    for (int i = 0; i < 6; ++i) deep += "[";
    deep += "0";
    for (int i = 0; i < 6; ++i) deep += "]";
    deep += "}";
    // Starts as the good reply and loses the connection partway through the body. This counts as a
    // failed transfer, "unavailable", and not as bad data.
    test::FakeReply cut(200, good);
    cut.drop = test::FakeDrop::mid_body;

    struct Case {
        const char* name;
        test::FakeReply reply;
        const char* code;
    };
    // The codes separate kinds of fault: content that is wrong gives "invalidData", while
    // exceeding a limit gives "tooLarge". A digest of the wrong length falls in the second group,
    // one of the right length in upper case in the first. An absent asset is a good reply. Spaces
    // after the JSON bring a body to exactly kMaxAssetAnswerBytes, which is taken, and to one byte
    // more, which is not.
    const std::vector<Case> cases = {
        {"an extra key", test::FakeReply(200, good.substr(0, good.size() - 1) + R"(,"extra":1})"), "invalidData"},
        {"a duplicate key", test::FakeReply(200, good.substr(0, good.size() - 1) + R"(,"kind":"ribbon"})"),
         "invalidData"},
        {"a null owner", test::FakeReply(200, asset_reply(ribbon_data(gzip), "null")), "invalidData"},
        {"another owner",
         test::FakeReply(200, asset_reply(ribbon_data(gzip), "\"7c9e6679-7425-40de-944b-e07fc1f90ae7\"")),
         "invalidData"},
        // The owner is read in any UUID form and answered in the lower-case one.
        {"an upper-case owner", test::FakeReply(200, asset_reply(ribbon_data(gzip), "\"" + upper_owner + "\"")),
         "reply"},
        {"an upper-case digest", test::FakeReply(200, asset_reply(ribbon(b64, upper_digest))), "invalidData"},
        {"a digest of 63 characters", test::FakeReply(200, asset_reply(ribbon(b64, digest.substr(1)))), "tooLarge"},
        {"base64 that does not decode", test::FakeReply(200, asset_reply(ribbon("@@@@" + b64.substr(4), digest))),
         "invalidData"},
        {"base64 without its padding",
         test::FakeReply(200, asset_reply(ribbon(b64.substr(0, b64.find('=')), digest))), "invalidData"},
        {"base64 with a line break", test::FakeReply(200, asset_reply(ribbon(b64.substr(0, 4) + "\\n" + b64.substr(4),
                                                                             digest))),
         "invalidData"},
        {"a gzip bomb", test::FakeReply(200, asset_reply(ribbon_data(bomb))), "reply"},
        {"an outline for a ribbon", test::FakeReply(200, asset_reply(kOutlineData)), "invalidData"},
        {"no asset", test::FakeReply(200, asset_reply("null")), "reply"},
        {"a wrong content type", test::FakeReply(200, good, "text/plain"), "invalidData"},
        {"a Content-Encoding header",
         test::FakeReply(200, good, "application/json", {{"Content-Encoding", "identity"}}), "invalidData"},
        {"nesting one over", test::FakeReply(200, deep), "tooLarge"},
        {"a body of 12 MiB", test::FakeReply(200, good + std::string(kMaxAssetAnswerBytes - good.size(), ' ')),
         "reply"},
        {"a body one byte over", test::FakeReply(200, good + std::string(kMaxAssetAnswerBytes + 1 - good.size(), ' ')),
         "tooLarge"},
        {"a body cut short of its length", cut, "unavailable"},
        {"a refusal of the account", test::FakeReply(401, R"({"error":"denied"})"), "denied"},
        {"too large for the backend", test::FakeReply(413, R"({"error":"tooLarge"})"), "tooLarge"},
        {"a server error", test::FakeReply(500, R"({"error":"x"})"), "unavailable"},
    };
    // One request serves the whole table, since nothing in the loop changes the stored session and
    // the digest stays current. ask() gives each use its own id.
    const HistoricalAssetRequest asked = request();
    for (const Case& c : cases) {
        backend.route("POST", std::string(kHistoricalAssetsPath), c.reply);
        const auto answer = ask(asked);
        EXPECT_EQ(code(answer), c.code) << c.name;
        // Success alone would not show the conversion, so the answered owner is compared with the
        // lower-case id.
        if (answer && std::string(c.name) == "an upper-case owner") {
            EXPECT_EQ(answer->at("ownerId"), sync::testing::kUserId);
        }
        // The packed bytes must come back exactly as they were sent.
        if (answer && std::string(c.name) == "a gzip bomb") {
            EXPECT_EQ(answer->at("data").at("gzipBase64"), base64(bomb));
        }
    }
    // One request for each case: none was refused before sending, and no failed reply led to a
    // second attempt.
    EXPECT_EQ(asset_posts(), cases.size());
}

// Goes through the local answers first and then makes them impossible, so the count of backend
// requests shows where each answer came from.
TEST_F(HistoricalAssetTest, StoredOutlinesAndAnswersWithoutTheBackend) {
    // Signed out: no owner, so a ribbon is answered as absent without asking.
    const auto signed_out = ask(request());
    ASSERT_TRUE(signed_out) << code(signed_out);
    EXPECT_EQ(signed_out->at("ownerId"), nullptr);
    EXPECT_EQ(signed_out->at("data"), nullptr);

    // The points and the bounds are stored as two separate JSON texts. The command joins them
    // under "points" and "bounds", which is the form of kOutlineData.
    const storage::TrackOutlineTexts outline{
        .points = R"([{"x":0.1,"y":0.2,"distPct":0.0},{"x":0.9,"y":0.8,"distPct":0.5}])",
        .bounds = R"({"minX":0.1,"maxX":0.9,"minY":0.2,"maxY":0.8})"};
    ASSERT_TRUE(storage::store_track_outline(*database.lock(), "outline-1", kTrack, std::nullopt, outline,
                                             "2025-04-02T09:00:00Z"));
    // Still signed out: a stored outline needs no account, and this one is found by its track id
    // and empty configuration.
    const auto local = ask(request(history::AssetKind::outline));
    ASSERT_TRUE(local) << code(local);
    // Compared as parsed JSON, so spacing and number spelling in the stored texts do not matter.
    EXPECT_EQ(local->at("data"), *core::parse_strict(kOutlineData));
    EXPECT_EQ(asset_posts(), 0u);

    // Two rows for the layout are ambiguous: the backend is asked.
    sign_in_as_owner();
    // Copies the stored row under a second id, so two rows now match the same layout and neither
    // can be chosen.
    sql("INSERT INTO track_outlines (id, track_id, track_config, points, bounds, created_at) SELECT 'outline-2', "
        "track_id, track_config, points, bounds, created_at FROM track_outlines");
    std::string outline_reply = asset_reply(kOutlineData);
    // The text being replaced, with its quotes and colon, is 15 characters long. The reply's kind
    // has to match the request's, since an outline under the kind "ribbon" is refused.
    outline_reply.replace(outline_reply.find(R"("kind":"ribbon")"), 15, R"("kind":"outline")");
    backend.route("POST", std::string(kHistoricalAssetsPath), test::FakeReply(200, outline_reply));
    const auto fetched = ask(request(history::AssetKind::outline));
    ASSERT_TRUE(fetched) << code(fetched);
    EXPECT_EQ(asset_posts(), 1u);
}

TEST_F(HistoricalAssetTest, TheSelectionMustBindTheCatalogueShownToTheLayout) {
    sign_in_as_owner();
    // "No asset" is a valid reply, so a request that wrongly got through would show up as "reply"
    // in the table.
    backend.route("POST", std::string(kHistoricalAssetsPath), test::FakeReply(200, asset_reply("null")));
    const HistoricalAssetRequest base = request();
    struct Case {
        const char* name;
        std::function<void(HistoricalAssetRequest&)> change;
        const char* code;
    };
    // Well-formed values that disagree with the catalogue give "contentChanged". Malformed ones
    // give "invalidData", and so does a selection whose scope differs from the request's. An
    // offset of 0.0 equals 0 but is not an integer, and the lap id is a real one of this session
    // yet still refused, because the selection must name no lap.
    const std::vector<Case> cases = {
        {"another catalogue digest", [](auto& r) { r.expected_metadata_sha256 = std::string(64, 'a'); },
         "contentChanged"},
        {"an upper-case digest", [](auto& r) { r.expected_metadata_sha256[0] = 'A'; }, "invalidData"},
        {"another track", [](auto& r) { r.layout.track_id = kTrack + 1; }, "contentChanged"},
        {"a track configuration", [](auto& r) { r.layout.track_config = "GP"; }, "contentChanged"},
        {"another simulator", [](auto& r) { r.layout.sim = core::SimulatorKind::lmu; }, "contentChanged"},
        {"an offset of 0.0", [](auto& r) { r.selection["inventoryOffset"] = 0.0; }, "invalidData"},
        {"no lapId", [](auto& r) { r.selection.erase("lapId"); }, "invalidData"},
        {"a lap", [this](auto& r) { r.selection["lapId"] = stored.lap_ids[0]; }, "invalidData"},
        {"another scope", [](auto& r) { r.selection["scope"]["accountEpoch"] = 99; }, "invalidData"},
        {"an eleventh member", [](auto& r) { r.selection["extra"] = 1; }, "invalidData"},
        {"a selection over 4 KiB", [](auto& r) { r.selection["snapshotId"] = std::string(4096, 'x'); }, "invalidData"},
        {"schema 2", [](auto& r) { r.schema_version = 2; }, "invalidData"},
    };
    for (const Case& c : cases) {
        // Each case edits its own copy, so base stays valid for the later checks.
        HistoricalAssetRequest r = base;
        c.change(r);
        EXPECT_EQ(code(ask(std::move(r))), c.code) << c.name;
    }
    EXPECT_EQ(code(ask(base, "overlay")), "permissionDenied");
    // Covers the table and the overlay window: all of them were refused before any asset was asked
    // for.
    EXPECT_EQ(asset_posts(), 0u);
    // A scope member written in another order is the same scope.
    HistoricalAssetRequest reordered = base;
    core::Json scope = core::Json::object();
    // Lists the scope's keys in the reverse of the order selection() writes them, with the same
    // values.
    for (const char* key : {"accountEpoch", "workspaceId", "environment", "ownerId"}) {
        scope[key] = base.selection["scope"][key];
    }
    reordered.selection["scope"] = scope;
    EXPECT_EQ(code(ask(std::move(reordered))), "reply");

    // The catalogue changes while the asset is fetched: the asset is dropped.
    backend.route_responder("POST", std::string(kHistoricalAssetsPath), [this](const test::RecordedRequest&) {
        database.lock()->execute("UPDATE sessions SET car_name='another car'");
        return test::FakeReply(200, asset_reply("null"));
    });
    EXPECT_EQ(code(ask(base)), "contentChanged");
}

TEST_F(HistoricalAssetTest, APassedDeadlineIsTheDeadlineAndAnAccountSwitchEndsTheRead) {
    sign_in_as_owner();
    const HistoricalAssetRequest asked = request();
    // The deadline passes while the reply is on its way: the read answers
    // "deadline", not "cancelled".
    core::FakeClock budget_clock;
    // The deadline is 8 seconds ahead and the responder advances 9, so it has passed by the time
    // the reply arrives.
    telemetry::ReadBudget budget{.cancel = {}, .deadline = budget_clock.monotonic_now() + 8s, .clock = &budget_clock};
    backend.route_responder("POST", std::string(kHistoricalAssetsPath), [&budget_clock](const test::RecordedRequest&) {
        budget_clock.advance(9s);
        return test::FakeReply(200, asset_reply("null"));
    });
    // Calls the read directly, without the command around it. The budget is then the sole source
    // of the deadline, and the request id is not entered in the registry, which leaves it free for
    // the command below.
    HistoricalWork work{.sync = harness.service, .scope = live_scope(), .request_id = *core::parse_uuid(kAssetRequest),
                        .workspace = workspace_id, .budget = budget,
                        .over = std::make_shared<std::atomic<bool>>(false)};
    const AssetQuery query{.selection = asked.selection,
                           .expected_metadata_sha256 = asked.expected_metadata_sha256,
                           .layout = asked.layout,
                           .kind = asked.kind,
                           .window_label = "main"};
    const auto late = harness.run(read_historical_asset(services(), work, query));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), HostFailureKind::deadline);

    // The command's own deadline, with the backend holding its reply.
    backend.route("POST", std::string(kHistoricalAssetsPath), test::FakeReply(200, asset_reply("null")));
    // Drops the request recorded for the direct read, so that await_requests(1) waits for the
    // command's own.
    backend.forget_requests();
    backend.hold();
    auto pending = harness.start(get_historical_asset(asked, "main", historical(), services()));
    ASSERT_TRUE(backend.await_requests(1));
    // Exactly 8 seconds on the fixture's clock are enough to end the command. Waiting for the
    // request first makes sure that the deadline falls during the fetch and not before it.
    clock.advance(8s);
    ASSERT_EQ(pending.wait_for(sync::testing::kBoundedWait), std::future_status::ready);
    EXPECT_EQ(code(pending.get()), "deadline");
    backend.release();

    // An account switch while the reply is held.
    backend.forget_requests();
    backend.hold();
    HistoricalAssetRequest again = asked;
    // The previous command used the id in asked, and the registry is still the same one, so this
    // call needs another.
    again.request_id = fresh_request_id();
    auto switched = harness.start(get_historical_asset(again, "main", historical(), services()));
    ASSERT_TRUE(backend.await_requests(1));
    // The same user signing in again is already a switch. The result must be ready while the reply
    // is still held, which shows that the switch ended the read and not the backend's answer.
    harness.sign_in(sync::testing::kToken, sync::testing::kUserId);
    ASSERT_EQ(switched.wait_for(sync::testing::kBoundedWait), std::future_status::ready);
    EXPECT_EQ(code(switched.get()), "scopeChanged");
    backend.release();
}

}  // namespace
}  // namespace zv::commands
