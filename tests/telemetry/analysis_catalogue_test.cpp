/*
 * Checks the verdict on a catalogue snapshot and the rule for printable labels. The helpers build
 * one small valid snapshot: a session and its lap, both owned by the scope's owner. The table test
 * makes a new one for every row, lets the row's function change it, and compares the verdict.
 * Because the unchanged snapshot is valid, each other verdict comes from the row's change alone.
 */
#include "telemetry/analysis_catalogue.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace zv::telemetry {
namespace {

// Byte 6 carries version 4, so even catalogue_uuid(0) is not the nil id. Different n give
// different ids: the fixture uses 1 and 2 for entries and 100 to 102 for the scope and the
// snapshot.
core::Uuid catalogue_uuid(std::uint8_t n) {
    core::Uuid id;
    id.bytes[15] = n;
    id.bytes[6] = 0x40;
    return id;
}

// A lap when it names a parent, else a session.
CatalogueEntry catalogue_entry(std::uint8_t id, std::optional<std::uint8_t> parent, std::optional<core::Uuid> owner) {
    // Fields not set here keep their defaults, and the default kind stands for a session.
    CatalogueEntry entry;
    entry.id = catalogue_uuid(id);
    if (parent) {
        entry.kind = CatalogueEntryKind::lap;
        entry.parent_session_id = catalogue_uuid(*parent);
    }
    entry.owner = owner;
    return entry;
}

// One session and its one lap, complete.
CatalogueSnapshot catalogue_fixture() {
    const core::OwnerScope scope{.environment = "production:abc", .workspace_id = catalogue_uuid(100),
                                 .account_epoch = 3, .owner_id = catalogue_uuid(101)};
    return CatalogueSnapshot{
        .scope = scope,
        .snapshot_id = catalogue_uuid(102),
        .session_count = 1,
        .lap_count = 1,
        .entries = {catalogue_entry(1, std::nullopt, scope.owner_id), catalogue_entry(2, 1, scope.owner_id)},
        .source = CatalogueSource::cloud,
        .completeness = CatalogueCompleteness::complete,
        .issue = CatalogueIssue::none,
    };
}

TEST(AnalysisCatalogue, SnapshotRules) {
    using S = CatalogueSnapshot;
    struct Case {
        const char* name;
        std::function<void(S&)> change;
        SnapshotVerdict verdict;
    };
    // Some rows work as pairs. A lap without an owner conflicts in a cloud snapshot, while a local
    // one may list entries without owners. An invalid first entry followed by one of another owner
    // gives invalid, not owner_conflict.
    const Case cases[] = {
        {"as made", [](S&) {}, SnapshotVerdict::valid},
        {"format byte 2", [](S& s) { s.format = 2; }, SnapshotVerdict::invalid},
        {"nil snapshot id", [](S& s) { s.snapshot_id = {}; }, SnapshotVerdict::invalid},
        {"scope with epoch 0", [](S& s) { s.scope.account_epoch = 0; }, SnapshotVerdict::invalid},
        {"count of 2^53 - 1", [](S& s) { s.completeness = CatalogueCompleteness::partial;
             // 2^53 - 1 = 9007199254740991 is the largest count allowed; up to there a double
             // holds every integer exactly. The row is partial with truncation because two entries
             // cannot complete such a count.
             s.issue = CatalogueIssue::truncation; s.session_count = (std::uint64_t{1} << 53) - 1; },
         SnapshotVerdict::valid},
        {"count of 2^53", [](S& s) { s.completeness = CatalogueCompleteness::partial;
             s.issue = CatalogueIssue::truncation; s.lap_count = std::uint64_t{1} << 53; }, SnapshotVerdict::invalid},
        {"complete with truncation", [](S& s) { s.issue = CatalogueIssue::truncation; }, SnapshotVerdict::invalid},
        {"partial without an issue", [](S& s) { s.completeness = CatalogueCompleteness::partial;
             // Two sessions counted and one listed makes the list truly partial, so only the
             // missing issue is wrong.
             s.session_count = 2; }, SnapshotVerdict::invalid},
        {"partial listing all it counts", [](S& s) { s.completeness = CatalogueCompleteness::partial;
             // The counts stay at one session and one lap and both are listed, so nothing is left
             // out and partial contradicts itself.
             s.issue = CatalogueIssue::truncation; }, SnapshotVerdict::invalid},
        {"unavailable without an issue",
         [](S& s) { s.completeness = CatalogueCompleteness::unavailable; s.entries.clear(); },
         SnapshotVerdict::invalid},
        {"unavailable with an issue and no counts",
         [](S& s) {
             s.completeness = CatalogueCompleteness::unavailable;
             s.issue = CatalogueIssue::deadline;
             // Counts are optional, and a reset one is unknown rather than zero. The entries stay
             // in the list and the verdict is still valid.
             s.session_count.reset();
             s.lap_count.reset();
         },
         SnapshotVerdict::valid},
        {"a session and a lap with one id", [](S& s) { s.entries[1].id = s.entries[0].id; }, SnapshotVerdict::invalid},
        {"entry of another owner", [](S& s) { s.entries[1].owner = catalogue_uuid(9); },
         SnapshotVerdict::owner_conflict},
        {"verified entry in a scope without owner", [](S& s) { s.scope.owner_id.reset(); },
         SnapshotVerdict::owner_conflict},
        {"owner conflict after an invalid entry",
         [](S& s) { s.entries[0].metadata_revision = ""; s.entries[1].owner = catalogue_uuid(9); },
         SnapshotVerdict::invalid},
        {"legacy entry in a cloud snapshot", [](S& s) { s.entries[1].owner.reset(); },
         SnapshotVerdict::owner_conflict},
        {"legacy entries in a local snapshot",
         [](S& s) { s.source = CatalogueSource::local; for (auto& e : s.entries) e.owner.reset(); },
         SnapshotVerdict::valid},
        {"digest in upper case",
         [](S& s) { s.entries[1].canonical_digest = CanonicalDigest{std::string(64, 'A'), "alg", "pol"}; },
         SnapshotVerdict::invalid},
        {"digest in lower case",
         [](S& s) { s.entries[1].canonical_digest = CanonicalDigest{std::string(64, 'a'), "alg", "pol"}; },
         SnapshotVerdict::valid},
        {"digest with an empty policy",
         [](S& s) { s.entries[1].canonical_digest = CanonicalDigest{std::string(64, 'a'), "alg", ""}; },
         SnapshotVerdict::invalid},
        {"identity label with a control character",
         [](S& s) { s.entries[1].canonical_identity.track = "Mon\tza"; }, SnapshotVerdict::invalid},
        {"lap that is its own parent", [](S& s) { s.entries[1].parent_session_id = s.entries[1].id; },
         SnapshotVerdict::invalid},
        {"session with a parent", [](S& s) { s.entries[0].parent_session_id = catalogue_uuid(5); },
         SnapshotVerdict::invalid},
        {"lap of another simulator than its listed session",
         [](S& s) { s.entries[1].sim = CatalogueSimulator::lmu; }, SnapshotVerdict::invalid},
        {"complete without the lap's parent",
         [](S& s) { s.entries[1].parent_session_id = catalogue_uuid(7); }, SnapshotVerdict::invalid},
        {"partial may leave the parent out",
         [](S& s) {
             s.completeness = CatalogueCompleteness::partial;
             s.issue = CatalogueIssue::truncation;
             // With two sessions counted and one listed, the lap's parent can be the session left
             // out; the complete snapshot in the row above has no such gap.
             s.session_count = 2;
             s.entries[1].parent_session_id = catalogue_uuid(7);
         },
         SnapshotVerdict::valid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built inside the loop so that one row's change cannot reach the next.
        auto snapshot = catalogue_fixture();
        c.change(snapshot);
        EXPECT_EQ(validate_catalogue_snapshot(snapshot), c.verdict);
    }
}

// The length limit is 96, tried here with one-byte letters only. The text must be UTF-8 without
// control characters, including those encoded in two bytes.
TEST(AnalysisCatalogue, PrintableLabel) {
    EXPECT_TRUE(is_printable_label("rev-1 \xC3\xA9"));
    EXPECT_TRUE(is_printable_label(std::string(96, 'a')));
    EXPECT_FALSE(is_printable_label(std::string(97, 'a')));
    EXPECT_FALSE(is_printable_label(""));
    EXPECT_FALSE(is_printable_label("a\tb"));
    EXPECT_FALSE(is_printable_label("a\x7F"));
    // C2 85 decodes to 2 * 64 + 5 = 133, or 0x85, inside the control range 0x80 to 0x9F; C2 A0
    // gives 0xA0, the first code point past it.
    EXPECT_FALSE(is_printable_label("a\xC2\x85"));  // U+0085
    EXPECT_TRUE(is_printable_label("a\xC2\xA0"));    // U+00A0
    EXPECT_FALSE(is_printable_label("a\xFF"));
}

}  // namespace
}  // namespace zv::telemetry
