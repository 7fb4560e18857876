// The history metadata request (its strict form and its checks in order),
// the reply's JSON, and the local catalogue document of a stored session:
// built for the session or one lap, bound to the request, refused when the
// session is removed in the cloud, and refused at the end of a read when
// the catalogue changed under it.

#include "history/history_metadata.hpp"

#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"
#include "seeded_database.hpp"
#include "support/stored_practice.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace zv::history {
namespace {

using namespace std::chrono_literals;
using storage::testing::SeededDatabase;
using telemetry::LapReadFailure;

constexpr const char* kMetaWorkspace = "3a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kMetaOwner = "0f6a2b44-7c1d-4e8f-9a0b-1c2d3e4f5a6b";
constexpr const char* kMetaSession = "6b1f0c2a-3d4e-4f5a-8b6c-7d8e9f0a1b2c";
constexpr const char* kMetaLap = "9c8b7a6d-5e4f-4a3b-9c2d-1e0f2a3b4c5d";
constexpr const char* kMetaSnapshot = "1d2c3b4a-5f6e-4d7c-8b9a-0f1e2d3c4b5a";

// A request that passes every check: a cloud read of one lap, with an owner and a revision. Tests
// change single members of a fresh copy. The IDs are in lower case because the checks refuse
// upper-case ones.
core::Json metadata_request_json() {
    return core::Json{{"schemaVersion", 1},
                      {"scope",
                       {{"ownerId", kMetaOwner},
                        {"environment", "production"},
                        {"workspaceId", kMetaWorkspace},
                        {"accountEpoch", 3}}},
                      {"source", "cloud"},
                      {"snapshotId", kMetaSnapshot},
                      {"sessionId", kMetaSession},
                      {"sim", "iracing"},
                      {"lapId", kMetaLap},
                      {"inventoryOffset", 0},
                      {"expectedInventorySha256", nullptr},
                      {"expectedMetadataRevision", "2025-03-01T18:04:05.123456Z"}};
}

std::expected<telemetry::HistoryMetadataRequest, LapCommandFailure> check_metadata_request(const core::Json& json) {
    auto decoded = decode_history_metadata_request(json);
    // A request that cannot even be decoded throws, which fails the test. Otherwise a slip in the
    // form could pass for a refusal by the checks that follow decoding.
    if (!decoded) throw std::runtime_error("undecodable: " + decoded.error().message);
    return validate_history_metadata_request(*decoded);
}

TEST(HistoryMetadataRequestChecks, EachRuleRefusesWithInvalidSelection) {
    struct Case {
        const char* name;
        // Edits the valid request in place. Where a row is refused, its edit should break one rule
        // only, so that the refusal can be traced to it.
        std::function<void(core::Json&)> change;
        bool accepted;
    };
    // Several rules join two members: a revision needs both a cloud source and a lap, and a cloud
    // source needs an owner. The offset may go up to 2^53 - 1, the end of the range in which a
    // double holds each whole number exactly; 2^53 is refused. An inventory digest may be null or
    // lower-case hex.
    const std::vector<Case> cases = {
        {"as sent", [](core::Json&) {}, true},
        {"lap equal to session", [](core::Json& j) { j["lapId"] = kMetaSession; }, false},
        {"revision on a local request", [](core::Json& j) { j["source"] = "local"; }, false},
        {"revision without fraction digits",
         [](core::Json& j) { j["expectedMetadataRevision"] = "2025-03-01T18:04:05Z"; }, false},
        {"revision without a lap", [](core::Json& j) { j["lapId"] = nullptr; }, false},
        {"cloud without owner", [](core::Json& j) { j["scope"]["ownerId"] = nullptr; }, false},
        {"local without owner",
         [](core::Json& j) {
             j["scope"]["ownerId"] = nullptr;
             j["source"] = "local";
             // The baseline carries a revision, which a local request may not have. Left in place
             // it would have the row refused for a reason other than the missing owner.
             j["expectedMetadataRevision"] = nullptr;
         },
         true},
        {"upper-case session", [](core::Json& j) { j["sessionId"] = "6B1F0C2A-3D4E-4F5A-8B6C-7D8E9F0A1B2C"; }, false},
        {"nil session", [](core::Json& j) { j["sessionId"] = "00000000-0000-0000-0000-000000000000"; }, false},
        {"largest offset", [](core::Json& j) { j["inventoryOffset"] = 9007199254740991ULL; }, true},
        {"offset 2^53", [](core::Json& j) { j["inventoryOffset"] = 9007199254740992ULL; }, false},
        {"upper-case inventory digest",
         [](core::Json& j) { j["expectedInventorySha256"] = std::string(64, 'A'); }, false},
        {"lower-case inventory digest",
         [](core::Json& j) { j["expectedInventorySha256"] = std::string(64, 'a'); }, true},
        {"schema 2", [](core::Json& j) { j["schemaVersion"] = 2; }, false},
        {"unknown sim", [](core::Json& j) { j["sim"] = "other"; }, false},
        {"unknown source", [](core::Json& j) { j["source"] = "both"; }, false},
        {"braced snapshot", [](core::Json& j) { j["snapshotId"] = std::string("{") + kMetaSnapshot + "}"; }, false},
        {"invalid scope environment", [](core::Json& j) { j["scope"]["environment"] = ""; }, false},
    };
    for (const Case& c : cases) {
        // Built anew for each row, so the edits do not add up.
        core::Json json = metadata_request_json();
        c.change(json);
        auto checked = check_metadata_request(json);
        EXPECT_EQ(checked.has_value(), c.accepted) << c.name;
        // The error is read only when there is one; a request accepted by mistake has already
        // failed the line above.
        if (!c.accepted && !checked) {
            EXPECT_EQ(checked.error(), LapCommandFailure::invalid_selection) << c.name;
        }
    }
}

TEST(HistoryMetadataRequestChecks, TheFormIsStrictAndTheArrayFormReadsTheSame) {
    core::Json missing = metadata_request_json();
    missing.erase("expectedInventorySha256");  // may be null, must be present
    EXPECT_FALSE(decode_history_metadata_request(missing));
    core::Json extra = metadata_request_json();
    // An unknown key is refused even when its value is null.
    extra["expectedCompressedSha256"] = nullptr;
    EXPECT_FALSE(decode_history_metadata_request(extra));

    const core::Json object = metadata_request_json();
    core::Json array = core::Json::array();
    // The array has no names, so the values have to follow this order exactly. Looking each one up
    // by key keeps the result independent of how the object stores its members. The scope inside
    // stays an object.
    for (const char* key : {"schemaVersion", "scope", "source", "snapshotId", "sessionId", "sim", "lapId",
                            "inventoryOffset", "expectedInventorySha256", "expectedMetadataRevision"}) {
        array.push_back(object.at(key));
    }
    auto from_object = check_metadata_request(object);
    auto from_array = check_metadata_request(array);
    ASSERT_TRUE(from_object && from_array);
    // The reply echoes the whole selection, so equal replies show that both forms were read into
    // the same request. The reason and the null document play no part here.
    EXPECT_EQ(serialize_history_metadata_reply(*from_object, "cancelled", nullptr),
              serialize_history_metadata_reply(*from_array, "cancelled", nullptr));
}

TEST(HistoryMetadataRequestChecks, TheReplyEchoesTheSelectionAndCarriesMetadataOnlyWithNone) {
    auto request = check_metadata_request(metadata_request_json());
    ASSERT_TRUE(request);
    telemetry::HistoricalMetadataEnvelope document;
    document.contract = "divuved-history-metadata-v1";
    document.owner_id = core::parse_uuid(kMetaOwner);
    document.session_id = *core::parse_uuid(kMetaSession);
    document.source = telemetry::HistorySource::cloud;
    // The digests are made-up fillers that do not match the text. The writer is expected to pass
    // them on as they are, not to compute them.
    document.inventory_sha256 = std::string(64, 'c');
    document.metadata_sha256 = std::string(64, 'd');
    // Goes out as a JSON string with escaped quotes, so the receiver can hash the same characters
    // that were stored.
    document.metadata_json = R"({"a":"b"})";

    // Written out by hand instead of taken from the request's JSON, so that key order and the
    // explicit null are checked too.
    const std::string selection =
        R"({"schemaVersion":1,"scope":{"ownerId":"0f6a2b44-7c1d-4e8f-9a0b-1c2d3e4f5a6b","environment":"production",)"
        R"("workspaceId":"3a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","accountEpoch":3},"source":"cloud",)"
        R"("snapshotId":"1d2c3b4a-5f6e-4d7c-8b9a-0f1e2d3c4b5a","sessionId":"6b1f0c2a-3d4e-4f5a-8b6c-7d8e9f0a1b2c",)"
        R"("sim":"iracing","lapId":"9c8b7a6d-5e4f-4a3b-9c2d-1e0f2a3b4c5d","inventoryOffset":0,)"
        R"("expectedInventorySha256":null,"expectedMetadataRevision":"2025-03-01T18:04:05.123456Z"})";
    // A document is handed in, yet metadata must be null: with a reason other than "none" the
    // document is held back. The next call passes the same document with "none" and expects it in
    // full.
    EXPECT_EQ(serialize_history_metadata_reply(*request, "scopeChanged", &document),
              R"({"schemaVersion":1,"selection":)" + selection + R"(,"reason":"scopeChanged","metadata":null})");
    EXPECT_EQ(serialize_history_metadata_reply(*request, "none", &document),
              R"({"schemaVersion":1,"selection":)" + selection +
                  R"(,"reason":"none","metadata":{"schemaVersion":1,"contract":"divuved-history-metadata-v1",)"
                  R"("ownerId":"0f6a2b44-7c1d-4e8f-9a0b-1c2d3e4f5a6b","sessionId":"6b1f0c2a-3d4e-4f5a-8b6c-7d8e9f0a1b2c",)"
                  R"("lapId":null,"sim":"iracing","source":"cloud","metadataRevision":null,"inventorySha256":")" +
                  std::string(64, 'c') + R"(","metadataSha256":")" + std::string(64, 'd') +
                  R"(","metadataJson":"{\"a\":\"b\"}"}})");
}

// Long enough that a read ends early only when a test cancels it.
telemetry::ReadBudget metadata_budget() {
    telemetry::ReadBudget b;
    b.deadline = std::chrono::steady_clock::now() + 1h;
    return b;
}

// Gives each test its own database with one stored practice session of three laps at Monza.
// googletest builds a new fixture object per test, so rows that one test marks as removed or
// changes are intact in the next.
class HistoryMetadataLocal : public ::testing::Test {
protected:
    void SetUp() override {
        test::StoredPractice stored = test::store_practice_session(s.db(), 3, "Monza", journal);
        session_id = std::move(stored.session_id);
        lap_ids = std::move(stored.lap_ids);
    }
    // Changes rows behind the catalogue's back, as another writer would. ASSERT_TRUE needs a
    // function that returns void, and a failure leaves only this helper: the calling test goes on,
    // with the statement in its output.
    void sql(const std::string& statement) { ASSERT_TRUE(s.db().execute(statement)) << statement; }

    // A local request in the form the stored session expects: no owner, since the session has
    // none, and no expected inventory digest, so a read has nothing to compare with. `lap` left
    // empty asks for the whole session.
    telemetry::HistoryMetadataRequest request(std::optional<std::string> lap, std::uint64_t offset = 0) const {
        telemetry::HistoryMetadataRequest r;
        r.scope = core::OwnerScope{"production", *core::parse_uuid(kMetaWorkspace), 1, std::nullopt};
        r.source = telemetry::HistorySource::local;
        r.snapshot_id = *core::parse_uuid(kMetaSnapshot);
        r.session_id = *core::parse_uuid(session_id);
        if (lap) r.lap_id = *core::parse_uuid(*lap);
        r.inventory_offset = offset;
        return r;
    }

    SeededDatabase s;
    storage::SessionIdentityJournal journal;
    std::string session_id;
    std::vector<std::string> lap_ids;  // in id order
};

TEST_F(HistoryMetadataLocal, TheSessionAndEachLapHaveTheirDocument) {
    // The offset of 1 skips the first lap in ID order. That makes the page differ from the full
    // inventory, so the checks below can tell the two apart.
    auto session = read_local_lap_catalogue(s.db(), request(std::nullopt, 1), metadata_budget());
    ASSERT_TRUE(session) << static_cast<int>(session.error());
    EXPECT_EQ(session->contract, "divuved-history-metadata-v1");
    EXPECT_EQ(session->source, telemetry::HistorySource::local);
    EXPECT_FALSE(session->owner_id);
    EXPECT_FALSE(session->lap_id);
    // The digest covers the document's text as delivered, so a reader can recompute it from the
    // same string.
    EXPECT_EQ(session->metadata_sha256, core::sha256_hex(session->metadata_json));
    // Parses the document back into typed members, so the checks below do not depend on its JSON
    // layout.
    auto payload = telemetry::validate_history_metadata_document(*session);
    ASSERT_TRUE(payload);
    EXPECT_FALSE(payload->selected_lap);
    ASSERT_TRUE(payload->session);
    EXPECT_EQ(payload->session->track_name, "Monza");
    // The total counts all the laps of the session, while the page holds only those from the
    // offset on.
    EXPECT_EQ(payload->lap_inventory.total_count, 3u);
    ASSERT_EQ(payload->lap_inventory.laps.size(), 2u);  // from offset 1
    EXPECT_EQ(payload->lap_inventory.laps[0].lap_id.to_string(), lap_ids[1]);

    // Selecting the third lap must not move the page; it still starts at offset 1.
    auto lap = read_local_lap_catalogue(s.db(), request(lap_ids[2], 1), metadata_budget());
    ASSERT_TRUE(lap) << static_cast<int>(lap.error());
    ASSERT_TRUE(lap->lap_id);
    EXPECT_EQ(lap->lap_id->to_string(), lap_ids[2]);
    // The same page: the same inventory digest, a different document.
    EXPECT_EQ(lap->inventory_sha256, session->inventory_sha256);
    // The selected lap is part of the document but not of the inventory, so only this digest
    // changes.
    EXPECT_NE(lap->metadata_sha256, session->metadata_sha256);

    telemetry::HistoryMetadataRequest expecting = request(lap_ids[2], 1);
    // A client that already holds a page sends its digest along. The read succeeds while the
    // digest still matches and ends with content_changed when it does not.
    expecting.expected_inventory_sha256 = lap->inventory_sha256;
    EXPECT_TRUE(read_local_lap_catalogue(s.db(), expecting, metadata_budget()));
    expecting.expected_inventory_sha256 = std::string(64, '0');
    EXPECT_EQ(read_local_lap_catalogue(s.db(), expecting, metadata_budget()).error(), LapReadFailure::content_changed);
}

TEST_F(HistoryMetadataLocal, OtherAccountsRemovedRowsAndSpentBudgetsAreRefused) {
    telemetry::HistoryMetadataRequest owned = request(std::nullopt);
    owned.scope.owner_id = core::parse_uuid(kMetaOwner);  // the session has no owner
    // A session under another owner is answered as if nothing were stored, not with a failure of
    // its own.
    EXPECT_EQ(read_local_lap_catalogue(s.db(), owned, metadata_budget()).error(), LapReadFailure::blob_missing);

    telemetry::HistoryMetadataRequest cloud = request(lap_ids[0]);
    cloud.source = telemetry::HistorySource::cloud;
    auto nothing = read_local_metadata_step(s.db(), cloud, metadata_budget());
    // There are two levels here: the outer value says that the step succeeded, the inner one
    // whether it found a document.
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);  // a cloud request reads no local document

    // The value 2 marks a row as removed in the cloud. The same cloud request that passed a moment
    // ago is now refused, so the step checks for removal even when it reads no local document.
    sql("UPDATE laps SET is_synced=2 WHERE id='" + lap_ids[0] + "'");
    EXPECT_EQ(read_local_metadata_step(s.db(), cloud, metadata_budget()).error(), LapReadFailure::tombstoned);
    // The mark on one lap does not affect a request for another lap of the same session.
    EXPECT_TRUE(read_local_metadata_step(s.db(), request(lap_ids[1]), metadata_budget()));
    // Marking the session row refuses the request even without a selected lap.
    sql("UPDATE sessions SET is_synced=2 WHERE id='" + session_id + "'");
    EXPECT_EQ(read_local_metadata_step(s.db(), request(std::nullopt), metadata_budget()).error(),
              LapReadFailure::tombstoned);

    telemetry::ReadBudget cancelled = metadata_budget();
    cancelled.cancel.cancel();
    // The session is still marked as removed, so getting cancelled here shows that the budget is
    // checked before the rows.
    EXPECT_EQ(read_local_metadata_step(s.db(), request(std::nullopt), cancelled).error(), LapReadFailure::cancelled);
}

TEST_F(HistoryMetadataLocal, TheLastStepRefusesACatalogueThatChangedSinceTheFirst) {
    const telemetry::HistoryMetadataRequest r = request(lap_ids[0]);
    auto first = read_local_metadata_step(s.db(), r, metadata_budget());
    // Both levels must hold something before the double dereference below.
    ASSERT_TRUE(first && *first);
    // With nothing changed in between the last step passes, so the refusal below comes from the
    // update alone.
    EXPECT_TRUE(finish_metadata_read_step(s.db(), r, **first, metadata_budget()));
    // Changes a lap other than the selected one, and by a single millisecond. The last step must
    // compare the whole inventory page, not only the lap that was asked for.
    sql("UPDATE laps SET lap_time_ms=lap_time_ms+1 WHERE id='" + lap_ids[1] + "'");
    EXPECT_EQ(finish_metadata_read_step(s.db(), r, **first, metadata_budget()).error(),
              LapReadFailure::content_changed);
}

}  // namespace
}  // namespace zv::history
