// The merge of the two catalogue sides: how each pair of entries relates,
// the refusals of snapshots that do not belong together, and the reply's
// JSON with its fixed key order.

#include "history/analysis_index.hpp"

#include "core/json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace zv::history {
namespace {

using telemetry::CatalogueCompleteness;
using telemetry::CatalogueEntry;
using telemetry::CatalogueEntryKind;
using telemetry::CatalogueIssue;
using telemetry::CatalogueSimulator;
using telemetry::CatalogueSnapshot;
using telemetry::CatalogueSource;

// Builds small local and cloud catalogue snapshots and checks how they are merged into one index.
// The helpers stack up: ids come from a single number, entries from ids, and snapshots from
// entries with counts that agree with them. The tests then go from the rule for one pair, to the
// merge of whole snapshots and its refusals, to the JSON text of the result. All snapshots start
// with the same scope, and a refusal test changes one thing in an otherwise acceptable pair.
core::Uuid index_uuid(std::uint8_t n) {
    core::Uuid id;
    // These two bytes set the version 4 and variant bits of a standard UUID, so the ids have a
    // regular form. The number goes into the last byte, so ids sort in the order of their numbers.
    id.bytes[6] = 0x40;
    id.bytes[8] = 0x80;
    id.bytes[15] = n;
    return id;
}

// The numbers from 200 up are kept for the scope and the snapshot ids, apart from the small ones
// used for sessions and laps.
const core::OwnerScope kIndexScope{.environment = "production:ab12", .workspace_id = index_uuid(200),
                                   .account_epoch = 4, .owner_id = index_uuid(201)};

// An owner of nullopt stands for an entry whose owner is not known. Everything not set here keeps
// its default: the entry is a live session without a digest or identity names.
CatalogueEntry index_session(std::uint8_t n, telemetry::EntryOwner owner) {
    CatalogueEntry entry;
    entry.id = index_uuid(n);
    entry.sim = CatalogueSimulator::iracing;
    entry.owner = owner;
    return entry;
}

// Starts from a session entry and changes the kind and the parent. The parent session need not be
// in the same snapshot; several tests use a lap alone.
CatalogueEntry index_lap(std::uint8_t n, std::uint8_t session, telemetry::EntryOwner owner) {
    CatalogueEntry entry = index_session(n, owner);
    entry.kind = CatalogueEntryKind::lap;
    entry.parent_session_id = index_uuid(session);
    return entry;
}

// Makes a snapshot that claims to be complete and whose counts match its entries. Tests that need
// another state change the result afterwards.
CatalogueSnapshot index_snapshot(CatalogueSource source, std::vector<CatalogueEntry> entries) {
    CatalogueSnapshot snapshot;
    snapshot.scope = kIndexScope;
    // The two sides get different ids, so a merge that mixed them up would show in the index.
    snapshot.snapshot_id = index_uuid(source == CatalogueSource::local ? 210 : 211);
    snapshot.source = source;
    std::uint64_t sessions = 0;
    for (const auto& e : entries) sessions += e.kind == CatalogueEntryKind::session ? 1 : 0;
    snapshot.session_count = sessions;
    // Must be worked out before the entries are moved away on the next line. With one session and
    // two laps, 3 entries less 1 session leave 2 laps.
    snapshot.lap_count = entries.size() - sessions;
    snapshot.entries = std::move(entries);
    snapshot.completeness = CatalogueCompleteness::complete;
    snapshot.issue = CatalogueIssue::none;
    return snapshot;
}

// An unavailable side knows nothing, so its counts become absent, not 0, and its entries go. A
// count of 0 would claim that the account is empty.
void make_unavailable(CatalogueSnapshot& snapshot, CatalogueIssue issue) {
    snapshot.completeness = CatalogueCompleteness::unavailable;
    snapshot.issue = issue;
    snapshot.session_count.reset();
    snapshot.lap_count.reset();
    snapshot.entries.clear();
}

TEST(AnalysisIndexClassification, PairsRelateByTheFirstRuleThatFits) {
    const telemetry::EntryOwner verified = kIndexScope.owner_id;
    const telemetry::EntryOwner legacy = std::nullopt;
    // Equal letters give equal hashes. The policy can be set apart from the hash, so a case can
    // have the same hash made under another policy.
    const auto digest = [](char c, std::string policy = "p1") {
        return telemetry::CanonicalDigest{std::string(64, c), "a1", std::move(policy)};
    };
    struct Case {
        const char* name;
        std::optional<CatalogueEntry> local;
        std::optional<CatalogueEntry> cloud;
        bool local_complete;
        bool cloud_complete;
        // Runs on copies of both entries, and only when both sides are present; one-sided cases
        // pass a function that does nothing.
        std::function<void(CatalogueEntry&, CatalogueEntry&)> change;
        EntryPresence presence;
        ContentComparison content;
        EntryReason reason;
    };
    const auto none = [](CatalogueEntry&, CatalogueEntry&) {};
    // The order of the rules shows where two could apply. A removed lap with an unknown local
    // owner reports the tombstone, not the owner. For an entry on one side, the completeness of
    // the other side decides: absence is proof only when that inventory is complete. A name given
    // on one side alone is no conflict, and two digests are compared as equal or different only
    // under the same policy.
    const Case cases[] = {
        {"cloud only, local complete", std::nullopt, index_lap(1, 9, verified), true, true, none,
         EntryPresence::cloud_only, ContentComparison::not_compared, EntryReason::none},
        {"cloud only, local incomplete", std::nullopt, index_lap(1, 9, verified), false, true, none,
         EntryPresence::unknown, ContentComparison::not_compared, EntryReason::other_inventory_incomplete},
        {"local only, cloud unavailable", index_lap(1, 9, verified), std::nullopt, true, false, none,
         EntryPresence::unknown, ContentComparison::not_compared, EntryReason::other_inventory_incomplete},
        {"local only legacy, cloud complete", index_lap(1, 9, legacy), std::nullopt, true, true, none,
         EntryPresence::local_only, ContentComparison::not_compared, EntryReason::owner_unknown},
        {"local only verified, cloud complete", index_lap(1, 9, verified), std::nullopt, false, true, none,
         EntryPresence::local_only, ContentComparison::not_compared, EntryReason::none},
        {"removed in the cloud, live here", index_lap(1, 9, legacy), index_lap(1, 9, verified), true, true,
         [](CatalogueEntry&, CatalogueEntry& c) { c.tombstoned = true; }, EntryPresence::tombstoned,
         ContentComparison::not_compared, EntryReason::tombstone},
        {"removed here", index_lap(1, 9, legacy), index_lap(1, 9, verified), true, true,
         [](CatalogueEntry& l, CatalogueEntry&) { l.tombstoned = true; }, EntryPresence::tombstoned,
         ContentComparison::not_compared, EntryReason::tombstone},
        {"other parent session", index_lap(1, 9, verified), index_lap(1, 8, verified), true, true, none,
         EntryPresence::unknown, ContentComparison::conflict, EntryReason::provenance_conflict},
        {"other track name", index_lap(1, 9, verified), index_lap(1, 9, verified), true, true,
         [](CatalogueEntry& l, CatalogueEntry& c) { l.canonical_identity.track = "Monza"; c.canonical_identity.track = "Spa"; },
         EntryPresence::unknown, ContentComparison::conflict, EntryReason::provenance_conflict},
        {"track named on one side only", index_lap(1, 9, verified), index_lap(1, 9, verified), true, true,
         [](CatalogueEntry& l, CatalogueEntry&) { l.canonical_identity.track = "Monza"; },
         EntryPresence::shared, ContentComparison::pending, EntryReason::none},
        {"unknown simulator", index_lap(1, 9, verified), index_lap(1, 9, verified), true, true,
         [](CatalogueEntry& l, CatalogueEntry& c) { l.sim = c.sim = CatalogueSimulator::unknown; },
         EntryPresence::unknown, ContentComparison::pending, EntryReason::simulator_unknown},
        {"legacy local owner", index_lap(1, 9, legacy), index_lap(1, 9, verified), true, true, none,
         EntryPresence::unknown, ContentComparison::pending, EntryReason::owner_unknown},
        {"equal digests", index_lap(1, 9, verified), index_lap(1, 9, verified), true, true,
         [&](CatalogueEntry& l, CatalogueEntry& c) { l.canonical_digest = c.canonical_digest = digest('a'); },
         EntryPresence::shared, ContentComparison::verified_equal, EntryReason::none},
        {"different digests", index_lap(1, 9, verified), index_lap(1, 9, verified), true, true,
         [&](CatalogueEntry& l, CatalogueEntry& c) { l.canonical_digest = digest('a'); c.canonical_digest = digest('b'); },
         EntryPresence::shared, ContentComparison::conflict, EntryReason::none},
        {"equal digests, other policy", index_lap(1, 9, verified), index_lap(1, 9, verified), true, true,
         [&](CatalogueEntry& l, CatalogueEntry& c) { l.canonical_digest = digest('a'); c.canonical_digest = digest('a', "p2"); },
         EntryPresence::shared, ContentComparison::policy_mismatch, EntryReason::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The table is const, so the change is made on copies, and the same copies are compared
        // with the result below.
        auto local = c.local;
        auto cloud = c.cloud;
        if (local && cloud) c.change(*local, *cloud);
        const auto entry = classify_index_entries(local, cloud, c.local_complete, c.cloud_complete);
        EXPECT_EQ(entry.presence, c.presence);
        EXPECT_EQ(entry.content, c.content);
        EXPECT_EQ(entry.reason, c.reason);
        // The link says only that both sides hold the id. It stays true for conflicts, tombstones
        // and unknown owners.
        EXPECT_EQ(entry.uuid_linked, local && cloud);
        // The entries are handed through as given, including an absent side, so a reader can see
        // what the verdict rests on.
        EXPECT_EQ(entry.local, local);
        EXPECT_EQ(entry.cloud, cloud);
    }
}

TEST(AnalysisIndexMerge, PairsEveryIdOnceInIdOrder) {
    const auto owner = kIndexScope.owner_id;
    // Listed out of order on purpose: 9, 3, 1 must come out as 1, 3, 9 with the cloud's 2 in its
    // place.
    auto local = index_snapshot(CatalogueSource::local, {index_session(9, std::nullopt), index_lap(3, 9, std::nullopt),
                                                         index_lap(1, 9, std::nullopt)});
    auto cloud = index_snapshot(CatalogueSource::cloud, {index_session(9, owner), index_lap(2, 9, owner)});
    const auto index = merge_catalogues(local, cloud, kIndexScope);
    ASSERT_TRUE(index);
    // Three local and two cloud entries share the id 9, so 3 + 2 - 1 gives 4.
    ASSERT_EQ(index->entries.size(), 4u);
    EXPECT_EQ(index->entries[0].id, index_uuid(1));
    EXPECT_EQ(index->entries[1].id, index_uuid(2));
    // Lap 2 is missing from a complete local side, so it is cloud only and not unknown.
    EXPECT_EQ(index->entries[1].presence, EntryPresence::cloud_only);
    EXPECT_EQ(index->entries[2].id, index_uuid(3));
    EXPECT_EQ(index->entries[3].id, index_uuid(9));
    EXPECT_TRUE(index->entries[3].uuid_linked);
    EXPECT_EQ(index->local.snapshot_id, index_uuid(210));
    // The index keeps the counts of each snapshot: the cloud has one lap beside its session,
    // whatever the merged total is.
    EXPECT_EQ(index->cloud.lap_count, 1u);
}

TEST(AnalysisIndexMerge, RefusesSnapshotsThatDoNotBelongTogether) {
    struct Case {
        const char* name;
        std::function<void(CatalogueSnapshot&, CatalogueSnapshot&, core::OwnerScope&)> change;
        MergeFailure failure;
    };
    // In the invalid scope case the same environment is put into all three scopes, so they agree
    // with each other and the refusal must come from the scope itself. The verdict says more than
    // invalid only where a snapshot was refused for its owner.
    const Case cases[] = {
        {"sides swapped", [](auto& l, auto& c, auto&) { std::swap(l, c); },
         {MergeFailureKind::sources_swapped, telemetry::SnapshotVerdict::invalid}},
        {"cloud read for another epoch", [](auto&, auto& c, auto&) { c.scope.account_epoch = 5; },
         {MergeFailureKind::scope_mismatch, telemetry::SnapshotVerdict::invalid}},
        {"invalid requested scope", [](auto& l, auto& c, auto& r) { r.environment = l.scope.environment = c.scope.environment = "a b"; },
         {MergeFailureKind::scope_mismatch, telemetry::SnapshotVerdict::invalid}},
        {"cloud entry of another account", [](auto&, auto& c, auto&) { c.entries[0].owner = index_uuid(77); },
         {MergeFailureKind::snapshot_refused, telemetry::SnapshotVerdict::owner_conflict}},
        {"local snapshot never filled in", [](auto& l, auto&, auto&) { l.format = 0; },
         {MergeFailureKind::snapshot_refused, telemetry::SnapshotVerdict::invalid}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The unchanged pair shares session 9, with no known owner on the local side and the
        // account's owner on the cloud side. That alone is no reason to refuse, so a refusal comes
        // from the change.
        auto local = index_snapshot(CatalogueSource::local, {index_session(9, std::nullopt)});
        auto cloud = index_snapshot(CatalogueSource::cloud, {index_session(9, kIndexScope.owner_id)});
        auto requested = kIndexScope;
        c.change(local, cloud, requested);
        const auto merged = merge_catalogues(local, cloud, requested);
        ASSERT_FALSE(merged);
        // Compares the kind and the verdict together, so being refused for another reason also
        // fails.
        EXPECT_EQ(merged.error(), c.failure);
    }
}

TEST(AnalysisIndexJson, WritesTheReplyInItsKeyOrder) {
    auto local = index_snapshot(CatalogueSource::local, {index_lap(1, 9, std::nullopt)});
    local.completeness = CatalogueCompleteness::partial;
    local.issue = CatalogueIssue::truncation;
    // The helper counted 0 sessions because the lap stands alone. A partial snapshot may count
    // more than it lists, and the reply must show this count, not one taken from the entries.
    local.session_count = 1;
    auto cloud = index_snapshot(CatalogueSource::cloud, {});
    make_unavailable(cloud, CatalogueIssue::offline);
    // Belongs to neither snapshot; it is used further down to write a single entry with its
    // optional fields filled.
    auto verified = index_lap(1, 9, kIndexScope.owner_id);
    verified.metadata_revision = "r7";
    verified.canonical_identity.car = "GT3";
    verified.canonical_digest = telemetry::CanonicalDigest{std::string(64, 'f'), "alg", "pol"};
    verified.telemetry = telemetry::CatalogueTelemetry::present;

    const auto index = merge_catalogues(local, cloud, kIndexScope);
    ASSERT_TRUE(index);
    auto text = serialize_analysis_index(*index);
    ASSERT_TRUE(text);
    const std::string lap = index_uuid(1).to_string();
    const std::string session = index_uuid(9).to_string();
    // Missing values are written as null and their keys stay. The lap is unknown with the reason
    // otherInventoryIncomplete although its owner is unknown too: an unavailable other side is
    // reported before the owner.
    EXPECT_EQ(*text,
              "{\"schemaVersion\":1,\"scope\":{\"ownerId\":\"" + index_uuid(201).to_string() +
                  "\",\"environment\":\"production:ab12\",\"workspaceId\":\"" + index_uuid(200).to_string() +
                  "\",\"accountEpoch\":4},\"localSnapshotId\":\"" + index_uuid(210).to_string() +
                  "\",\"cloudSnapshotId\":\"" + index_uuid(211).to_string() +
                  "\",\"localCompleteness\":\"partial\",\"cloudCompleteness\":\"unavailable\",\"localIssue\":"
                  "\"truncation\",\"cloudIssue\":\"offline\",\"localSessionCount\":1,\"localLapCount\":1,"
                  "\"cloudSessionCount\":null,\"cloudLapCount\":null,\"entries\":[{\"id\":\"" + lap +
                  "\",\"presence\":\"unknown\",\"content\":\"notCompared\",\"reason\":\"otherInventoryIncomplete\","
                  "\"uuidLinked\":false,\"local\":{\"id\":\"" + lap + "\",\"kind\":\"lap\",\"parentSessionId\":\"" +
                  session +
                  "\",\"sim\":\"iracing\",\"owner\":{\"status\":\"legacyUnknown\"},\"tombstoned\":false,"
                  "\"telemetry\":\"unknown\",\"metadataRevision\":null,\"canonicalIdentity\":{\"car\":null,"
                  "\"variant\":null,\"track\":null,\"layout\":null},\"canonicalDigest\":null},\"cloud\":null}]}");

    std::string field;
    // Appends to the text it is given. A verified owner brings an ownerId with it, while the
    // legacyUnknown owner above has a status alone.
    serialize_index_entry_field(field, verified);
    EXPECT_EQ(field,
              "{\"id\":\"" + lap + "\",\"kind\":\"lap\",\"parentSessionId\":\"" + session +
                  "\",\"sim\":\"iracing\",\"owner\":{\"status\":\"verified\",\"ownerId\":\"" +
                  index_uuid(201).to_string() +
                  "\"},\"tombstoned\":false,\"telemetry\":\"present\",\"metadataRevision\":\"r7\","
                  "\"canonicalIdentity\":{\"car\":\"GT3\",\"variant\":null,\"track\":null,\"layout\":null},"
                  "\"canonicalDigest\":{\"sha256\":\"" + std::string(64, 'f') +
                  "\",\"algorithm\":\"alg\",\"policy\":\"pol\"}}");
    // The caller opens the object and would close it; the function adds one field at a time.
    std::string issues = "{";
    // Tells the writer whether a comma is due: the first call writes none and clears the flag, so
    // the second starts with one.
    bool first = true;
    write_issue_field(issues, first, "a", CatalogueIssue::none);
    write_issue_field(issues, first, "b", CatalogueIssue::not_requested);
    EXPECT_EQ(issues, "{\"a\":null,\"b\":\"notRequested\"");
}

// Two complete but empty sides are a valid answer, not a failure: the entries are an empty array
// and the counts are 0, in contrast to the null counts of an unavailable side.
TEST(AnalysisIndexJson, AccountWithoutDataHasEmptyEntries) {
    const auto index = merge_catalogues(index_snapshot(CatalogueSource::local, {}),
                                        index_snapshot(CatalogueSource::cloud, {}), kIndexScope);
    ASSERT_TRUE(index);
    const auto json = core::parse_strict(*serialize_analysis_index(*index));
    ASSERT_TRUE(json);
    EXPECT_EQ((*json)["entries"], core::Json::array());
    EXPECT_EQ((*json)["localSessionCount"], 0);
    EXPECT_EQ((*json)["cloudCompleteness"], "complete");
}

}  // namespace
}  // namespace zv::history
