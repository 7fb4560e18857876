#include "telemetry/analysis_catalogue.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace zv::telemetry {
namespace {

core::Uuid catalogue_uuid(std::uint8_t n) {
    core::Uuid id;
    id.bytes[15] = n;
    id.bytes[6] = 0x40;
    return id;
}

// A lap when it names a parent, else a session.
CatalogueEntry catalogue_entry(std::uint8_t id, std::optional<std::uint8_t> parent, std::optional<core::Uuid> owner) {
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
AnalysisCatalogueSnapshot catalogue_fixture() {
    const core::OwnerScope scope{.environment = "production:abc", .workspace_id = catalogue_uuid(100),
                                 .account_epoch = 3, .owner_id = catalogue_uuid(101)};
    return AnalysisCatalogueSnapshot{
        .scope = scope,
        .snapshot_id = catalogue_uuid(102),
        .session_count = 1,
        .lap_count = 1,
        .entries = {catalogue_entry(1, std::nullopt, scope.owner_id), catalogue_entry(2, 1, scope.owner_id)},
        .source = CatalogueSource::cloud,
        .availability = CatalogueAvailability::complete,
        .reason = CatalogueReason::none,
    };
}

TEST(AnalysisCatalogue, SnapshotRules) {
    struct Case {
        const char* name;
        std::function<void(AnalysisCatalogueSnapshot&)> change;
        CatalogueVerdict verdict;
    };
    const Case cases[] = {
        {"as made", [](AnalysisCatalogueSnapshot&) {}, CatalogueVerdict::valid},
        {"validity marker", [](AnalysisCatalogueSnapshot& s) { s.validity = 0; }, CatalogueVerdict::invalid},
        {"nil snapshot id", [](AnalysisCatalogueSnapshot& s) { s.snapshot_id = {}; }, CatalogueVerdict::invalid},
        {"count of 2^53", [](AnalysisCatalogueSnapshot& s) { s.availability = CatalogueAvailability::partial;
             s.reason = CatalogueReason::partial; s.lap_count = std::uint64_t{1} << 53; }, CatalogueVerdict::invalid},
        {"unavailable without a reason",
         [](AnalysisCatalogueSnapshot& s) { s.availability = CatalogueAvailability::unavailable; s.entries.clear(); },
         CatalogueVerdict::invalid},
        {"unavailable with a reason",
         [](AnalysisCatalogueSnapshot& s) {
             s.availability = CatalogueAvailability::unavailable;
             s.reason = CatalogueReason::deadline;
             s.entries.clear();
         },
         CatalogueVerdict::valid},
        {"entry of another owner", [](AnalysisCatalogueSnapshot& s) { s.entries[1].owner = catalogue_uuid(9); },
         CatalogueVerdict::owner_mismatch},
        {"lap that is its own parent", [](AnalysisCatalogueSnapshot& s) { s.entries[1].parent_session_id = s.entries[1].id; },
         CatalogueVerdict::invalid},
        {"session with a parent", [](AnalysisCatalogueSnapshot& s) { s.entries[0].parent_session_id = catalogue_uuid(5); },
         CatalogueVerdict::invalid},
        {"partial may leave the parent out",
         [](AnalysisCatalogueSnapshot& s) {
             s.availability = CatalogueAvailability::partial;
             s.reason = CatalogueReason::partial;
             s.session_count = 2;
             s.entries.erase(s.entries.begin());
             s.entries[0].parent_session_id = catalogue_uuid(7);
         },
         CatalogueVerdict::valid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto snapshot = catalogue_fixture();
        c.change(snapshot);
        EXPECT_EQ(validate_catalogue_snapshot(snapshot), c.verdict);
    }
}

TEST(AnalysisCatalogue, PrintableLabel) {
    EXPECT_TRUE(is_printable_label("rev-1 \xC3\xA9"));
    EXPECT_TRUE(is_printable_label(std::string(96, 'a')));
    EXPECT_FALSE(is_printable_label(std::string(97, 'a')));
    EXPECT_FALSE(is_printable_label(""));
    EXPECT_FALSE(is_printable_label("a\tb"));
    EXPECT_FALSE(is_printable_label("a\x7F"));
    EXPECT_FALSE(is_printable_label("a\xC2\x85"));  // U+0085
    EXPECT_TRUE(is_printable_label("a\xC2\xA0"));    // U+00A0
    EXPECT_FALSE(is_printable_label("a\xFF"));
}

}  // namespace
}  // namespace zv::telemetry
