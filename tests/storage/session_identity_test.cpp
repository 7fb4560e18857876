// Which stored session a processed session lands on, the legacy lap check,
// and the identity refresh from the live session journal.

#include "storage/recordings/session_identity.hpp"

#include "core/uuid.hpp"
#include "storage/account_scope.hpp"
#include "storage/time_text.hpp"
#include "processing_fixtures.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

namespace zv::storage {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Cells;
using test::LogCapture;
using testing::SeededDatabase;

// 2025-01-01T10:00:00Z, the seeded sessions' start.
const core::WallTime kIdentityStart = std::chrono::sys_days{std::chrono::year{2025} / 1 / 1} + 10h;

// Builds a lap chronology whose source is named by the digest, one character repeated 64 times,
// and the segment. `first` only moves the lap within that source: 500 gives the range 500 to 600
// and times from 500000 to 90500000.
telemetry::DivuveddLapChronology identity_chronology(char digest, std::uint32_t segment, std::uint64_t first = 0) {
    return {1, std::string(64, digest), segment, first, first + 100, first * 1000, first * 1000 + 90'000'000};
}

// The same chronology in the text form that the chronology_json column holds.
std::string chronology_text(char digest, std::uint32_t segment, std::uint64_t first = 0) {
    return telemetry::serialize_divuvedd_lap_chronology(identity_chronology(digest, segment, first));
}

// The defaults agree with the row that the fixture's session() inserts, so an unchanged
// processed() matches such a row by identity. Tests alter one field at a time to break or keep
// that match.
telemetry::ProcessedSession processed(std::string sim = "iracing", std::string type = "Practice") {
    telemetry::ProcessedSession s;
    s.track_name = "Track";
    s.car_name = "Car";
    s.session_type = std::move(type);
    s.sim = std::move(sim);
    s.started_at = kIdentityStart;
    return s;
}

// Laps are numbered from 1 in the order added. Passing nullopt makes a lap without a chronology.
void add_lap(telemetry::ProcessedSession& s, std::optional<telemetry::DivuveddLapChronology> chron) {
    telemetry::ProcessedLap lap;
    lap.lap_number = static_cast<std::uint32_t>(s.laps.size() + 1);
    lap.facts.chronology = std::move(chron);
    s.laps.push_back(std::move(lap));
}

// Tests seed stored sessions and laps, then resolve a processed session against them. Resolving
// either returns an existing id or inserts a new session, so a result that differs from the seeded
// id usually means one more row.
class SessionIdentity : public ::testing::Test {
protected:
    std::string session(const Cells& cells = {}) {
        std::string id = testing::insert_session(s, "iracing");
        for (const auto& [column, value] : cells) {
            // A column name cannot be a bound parameter, so it is joined into the text; the value
            // is bound with its own type through the visit.
            auto stmt = s.db().prepare("UPDATE sessions SET " + column + " = ?1 WHERE id = ?2");
            std::visit([&](const auto& v) { (void)stmt->bind(1, v); }, value);
            (void)stmt->bind(2, id);
            EXPECT_TRUE(stmt->run());
        }
        return id;
    }
    // Without `chron` the chronology_json column is left out of the insert, which makes the stored
    // lap a legacy lap.
    void lap(const std::string& session_id, std::optional<std::string> chron, std::int64_t number = 1,
             std::int64_t time_ms = 90'000) {
        Cells cells = {{"lap_number", number}, {"lap_time_ms", time_ms}};
        if (chron) cells.emplace_back("chronology_json", *chron);
        s.lap(core::new_uuid_v4().to_string(), session_id, cells);
    }
    std::string resolved(const telemetry::ProcessedSession& p) {
        auto id = resolve_batch_session(s.db(), p);
        // The message is streamed only when the check fails, so error() is not read from a good
        // result. The empty string returned then matches no seeded id.
        EXPECT_TRUE(id) << id.error().text();
        return id ? *id : std::string();
    }
    std::int64_t sessions() { return s.value<std::int64_t>("SELECT COUNT(*) FROM sessions"); }

    SeededDatabase s;
};

// The digest and segment of one lap decide the match before any identity does. The stored row
// differs in type and start, while other_segment shares the default identity and the digest but
// holds segment 3, and still loses.
TEST_F(SessionIdentity, SameSourceContentFindsTheSessionWhateverItsTypeAndStartBecame) {
    const auto stored = session({{"session_type", "Race"}, {"started_at", "2024-06-01T00:00:00+00:00"}});
    lap(stored, chronology_text('a', 2));
    const auto other_segment = session();
    lap(other_segment, chronology_text('a', 3));

    auto p = processed();
    add_lap(p, std::nullopt);  // laps without a chronology are skipped
    // Starts at 500 where the stored lap starts at 0: the lap's range takes no part in the match.
    add_lap(p, identity_chronology('a', 2, 500));
    EXPECT_EQ(resolved(p), stored);
    // Still the two seeded rows, so nothing was inserted.
    EXPECT_EQ(sessions(), 2);
}

// The two stored laps start at 0 and 200 but share digest and segment. The resolver reports a
// conflict instead of picking one of the two sessions.
TEST_F(SessionIdentity, TwoSessionsOwningTheSameSourceSegmentAreAmbiguous) {
    for (int i = 0; i < 2; ++i) lap(session(), chronology_text('b', 0, static_cast<std::uint64_t>(i) * 200));
    auto p = processed();
    add_lap(p, identity_chronology('b', 0));
    auto id = resolve_batch_session(s.db(), p);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().text(), "processed-session replay conflict: LAP_CHRONOLOGY_AMBIGUOUS");
}

TEST_F(SessionIdentity, FileTiedBeforeFindsItsSessionOnlyWhileItHoldsALegacyLap) {
    // The changed track name rules out a match by identity, so only the file's earlier tie can
    // lead to this row.
    const auto before = session({{"track_name", "Renamed"}});
    auto p = processed();
    p.source_file_id = "file-1";
    p.previous_session_id = before;
    lap(before, chronology_text('c', 0));
    EXPECT_NE(resolved(p), before);  // no legacy lap: a new row by identity
    lap(before, std::nullopt, 2);
    // The row inserted by the call above now matches by identity, yet the earlier session wins
    // once it holds a legacy lap. The tie is therefore tried before identity.
    EXPECT_EQ(resolved(p), before);
}

// For lmu, a race or test session may land on a stored practice row with the same car, track and
// start, provided that row holds a legacy lap. A qualify session gets a row of its own, and a
// practice row whose only lap has a chronology is not taken over.
TEST_F(SessionIdentity, LmuRaceFindsARowStoredAsPracticeWithALegacyLap) {
    const auto practice = session({{"sim", "lmu"}, {"session_type", "practice"}});
    lap(practice, std::nullopt);
    const auto chronology_only = session({{"sim", "lmu"}, {"session_type", "practice"}, {"car_name", "Other"}});
    lap(chronology_only, chronology_text('d', 0));

    EXPECT_EQ(resolved(processed("lmu", "race")), practice);
    EXPECT_EQ(resolved(processed("lmu", "test")), practice);
    EXPECT_NE(resolved(processed("lmu", "qualify")), practice);
    auto other = processed("lmu", "race");
    other.car_name = "Other";
    EXPECT_NE(resolved(other), chronology_only);
}

// The stored text ends in ".000Z" while new rows are written with "+00:00", so comparing text
// would miss the match. A processed session without a subsession matches a row that has one; 77
// matches 77, and 78 does not.
TEST_F(SessionIdentity, SameIdentityHonoursTheSubsessionAndComparesStartTimesAsInstants) {
    // Written by an older version with the letter form of UTC and a fraction.
    const auto stored = session({{"started_at", "2025-01-01T10:00:00.000Z"}, {"subsession_id", std::int64_t{77}}});
    auto any = processed();
    any.race_facts_json = R"({"laps":12})";
    EXPECT_EQ(resolved(any), stored);
    // Race facts are saved even when the session already existed.
    EXPECT_EQ(s.value<std::string>("SELECT facts_json FROM session_race_facts WHERE session_id = '" + stored + "'"),
              R"({"laps":12})");

    auto same = processed();
    same.subsession_id = 77;
    EXPECT_EQ(resolved(same), stored);
    auto other = processed();
    other.subsession_id = 78;
    EXPECT_NE(resolved(other), stored);
    auto later = processed();
    // One millisecond is enough to make a different session.
    later.started_at = kIdentityStart + 1ms;
    EXPECT_NE(resolved(later), stored);
}

TEST_F(SessionIdentity, StartsThatNameNoInstantMatchOnlyTheirOwnText) {
    // A stored start of "now" stays storable beside the indexes of starts and matches no start.
    const auto clock_text = session({{"started_at", "now"}});
    // SQLite's date functions read "now" as the current time, so such a start must not be treated
    // as an instant. This call inserts a second row.
    EXPECT_NE(resolved(processed()), clock_text);
    // A start SQLite cannot read as a time is found again by its exact text.
    auto far = processed();
    // SQLite's date functions cover years 0000 to 9999, so this start has no instant to compare.
    far.started_at = std::chrono::sys_days{std::chrono::year{10000} / 1 / 1};
    const auto first = resolved(far);
    EXPECT_EQ(resolved(far), first);
    // The "now" row, the row made by processed() and a single row for the two far calls.
    EXPECT_EQ(sessions(), 3);
}

TEST_F(SessionIdentity, NewSessionTakesTheSignedInAccountAndItsStartAsCreation) {
    auto p = processed("lmu", "race");
    // The half second checks that milliseconds survive into the stored text, as 10:00:01.500.
    p.started_at = kIdentityStart + 1500ms;
    p.track_length_km = 5.5F;
    p.irating = 2100;
    p.license_text = "A 4.99";
    p.race_facts_json = R"({"x":1})";
    const auto unowned = resolved(p);
    // One boolean covers the whole row. With no active account both owner columns stay NULL, and
    // 5.5 is exact as a float, so the equality holds.
    const auto row = "SELECT owner_user_id IS NULL AND owner_environment IS NULL AND created_at = started_at "
                     "AND started_at = '2025-01-01T10:00:01.500+00:00' AND track_length_km = 5.5 AND irating = 2100 "
                     "AND license_string = 'A 4.99' AND sim = 'lmu' FROM sessions WHERE id = '" + unowned + "'";
    EXPECT_TRUE(s.value<bool>(row));
    EXPECT_EQ(s.value<std::int64_t>("SELECT COUNT(*) FROM session_race_facts"), 1);

    ASSERT_TRUE(set_active_account_scope(s.db(), AccountScope{"alice", "prod"}));
    // The start is moved so that the row stored above no longer matches and a new one is inserted
    // under the active account.
    p.started_at = kIdentityStart + 1h;
    const auto owned = resolved(p);
    EXPECT_EQ(s.value<std::string>("SELECT owner_user_id || '/' || owner_environment FROM sessions WHERE id = '" +
                                   owned + "'"),
              "alice/prod");
}

// A key is a lap number and its time in milliseconds. Lap 6 at 82990 has no chronology, so a list
// naming it is refused; lap 5 alone has one and passes, as does an empty list.
TEST_F(SessionIdentity, LegacyLapKeysRefuseOnlyALapWithoutChronology) {
    const auto id = session();
    lap(id, std::nullopt, 6, 82'990);
    lap(id, chronology_text('e', 0), 5, 83'412);
    const std::vector<telemetry::LegacyLapKey> keys{{5, 83'412}, {6, 82'990}};
    auto refused = check_legacy_lap_keys(s.db(), keys, id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (ProcessedSessionError{ReplayConflict{"LAP_CHRONOLOGY_AMBIGUOUS"}}));
    EXPECT_TRUE(check_legacy_lap_keys(s.db(), std::span(keys).first(1), id));
    EXPECT_TRUE(check_legacy_lap_keys(s.db(), {}, id));
}

// ---- identity refresh from the journal ----

SessionIdentityEntry entry(std::string car, std::string track, std::optional<std::string> layout,
                           core::WallTime from = kIdentityStart, core::WallTime until = kIdentityStart + 30min,
                           std::string sim = "lmu") {
    // The car and track ids are the same in every entry, so entries for one simulator differ in
    // ids only by layout, and the stored layout shows which entry was used.
    return {std::move(sim), "car-7", "trk-3", std::move(layout), std::move(car), std::move(track), from, until};
}

// Adds a stored lmu session that already has a source car id, and the processed session to refresh
// it from. The stale "old" id makes an update visible, and so does its absence.
class IdentityRefresh : public SessionIdentity {
protected:
    // In SQL, joining with NULL gives NULL, so each missing id is shown as "-"; an untouched row
    // reads "old/-/-".
    std::string source_ids() {
        return s.value<std::string>("SELECT COALESCE(source_car_id, '-') || '/' || COALESCE(source_track_id, '-') "
                                    "|| '/' || COALESCE(source_layout_id, '-') FROM sessions WHERE id = '" + id + "'");
    }
    void refresh(const SessionIdentityJournal& journal) {
        ASSERT_TRUE(update_session_identity(s.db(), id, p, journal));
    }

    // The base fixture is constructed first, so its database is ready when this initialiser
    // inserts the row.
    std::string id = session({{"sim", "lmu"}, {"source_car_id", "old"}});
    telemetry::ProcessedSession p = [] {
        auto session = processed("lmu", "practice");
        session.car_name = "Oreca 07";
        session.track_name = "Le Mans";
        session.car_id = 12;
        session.car_class = "LMP2";
        return session;
    }();
};

// Two entries that carry the same three ids count as one match, even when their times differ. The
// third has a different layout but belongs to another simulator and is ignored. Car details come
// from the processed session, while the stored track name stays "Track".
TEST_F(IdentityRefresh, CopiesDetailsAndTheIdsOfOneConsistentExactMatch) {
    SessionIdentityJournal journal;
    journal.record(entry("Oreca 07", "Le Mans", "L1"));
    journal.record(entry("Oreca 07", "Le Mans", "L1", kIdentityStart + 1h, kIdentityStart + 2h));
    journal.record(entry("Oreca 07", "Le Mans", "other sim", kIdentityStart, kIdentityStart + 1h, "iracing"));
    LogCapture log;
    refresh(journal);
    EXPECT_EQ(source_ids(), "car-7/trk-3/L1");
    EXPECT_TRUE(s.value<bool>("SELECT car_name = 'Oreca 07' AND car_id = 12 AND car_class = 'LMP2' "
                              "AND track_id IS NULL AND track_name = 'Track' FROM sessions WHERE id = '" + id + "'"));
    EXPECT_THAT(log.text(), Not(HasSubstr("compared loosely")));
}

// A missing layout disagrees with "L1" and is not treated as a wildcard. Exact matches that
// conflict end the search: the loose comparison, which would log, is not tried.
TEST_F(IdentityRefresh, DisagreeingExactMatchesUpdateNothingAndLogNothing) {
    SessionIdentityJournal journal;
    journal.record(entry("Oreca 07", "Le Mans", "L1"));
    journal.record(entry("Oreca 07", "Le Mans", std::nullopt));
    LogCapture log;
    refresh(journal);
    EXPECT_EQ(source_ids(), "old/-/-");
    EXPECT_THAT(log.text(), Not(HasSubstr("identity-journal")));
}

TEST_F(IdentityRefresh, LooseNamesMatchWithinTheWindowAndAreLogged) {
    struct Case {
        const char* name;
        std::vector<SessionIdentityEntry> entries;
        const char* ids;
        const char* matched;  // the logged field; null when nothing is logged
    };
    // Entries are accepted up to ten minutes past the session's start, so one from minute 10
    // matches and one from minute 11 does not, even with exact names. Entries of another simulator
    // alone leave nothing to compare, hence no log line.
    const std::vector<Case> cases = {
        {"loose match", {entry("ORECA-07 (LMP2)", "le mans", "L2")}, "car-7/trk-3/L2", "matched=true"},
        {"ten minutes after the start still overlaps",
         {entry("oreca07", "LeMans", "L3", kIdentityStart + 10min, kIdentityStart + 11min)}, "car-7/trk-3/L3", "matched=true"},
        {"after the window", {entry("Oreca 07", "Le Mans", "L4", kIdentityStart + 11min, kIdentityStart + 12min)}, "old/-/-",
         "matched=false"},
        {"loose conflict", {entry("oreca 07", "LE MANS", "L5"), entry("Oreca07", "Le-Mans", "L6")}, "old/-/-",
         "matched=false"},
        {"nothing for this simulator", {entry("Oreca 07", "Le Mans", "L7", kIdentityStart, kIdentityStart + 1h, "iracing")},
         "old/-/-", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one row, so the ids are reset; otherwise those of an earlier match would
        // remain and hide a case that updates nothing.
        ASSERT_TRUE(s.db().execute("UPDATE sessions SET source_car_id = 'old', source_track_id = NULL, "
                                   "source_layout_id = NULL WHERE id = ?1", id));
        SessionIdentityJournal journal;
        for (const auto& e : c.entries) journal.record(e);
        // Created for each case, so a line logged by an earlier case cannot satisfy this one.
        LogCapture log;
        refresh(journal);
        EXPECT_EQ(source_ids(), c.ids);
        if (c.matched) {
            EXPECT_THAT(log.text(), HasSubstr("[identity-journal] no live entry carries the export's exact names; "
                                              "compared loosely"));
            EXPECT_THAT(log.text(), HasSubstr(c.matched));
        } else {
            EXPECT_THAT(log.text(), Not(HasSubstr("identity-journal")));
        }
    }
}

// Names match when one normalised form contains the other: "porsche963" lies within
// "porsche963lmdh", and "sarthe" within "circuitdelasarthe". "!!!" normalises to nothing, and an
// empty form matches no name, not even itself, since it would otherwise be contained in every
// name.
TEST(IdentityNames, LooseComparisonKeepsLettersAndDigitsOfAnyScript) {
    struct Case {
        const char* a;
        const char* b;
        bool match;
    };
    for (const auto& c : {Case{"Porsche 963", "porsche-963 (LMDh)", true}, Case{"ÉCURIE Ü", "écurie ü", true},
                          Case{"Circuit de la Sarthe", "Sarthe", true}, Case{"Spa", "Monza", false},
                          Case{"!!!", "!!!", false}, Case{"", "Spa", false}, Case{"Σπα", "ΣΠΑ", true}}) {
        EXPECT_EQ(names_match_loosely(c.a, c.b), c.match) << c.a << " / " << c.b;
    }
    // The byte FF is not valid UTF-8 and is dropped like the spaces and the "#", while the digit
    // after it is kept.
    EXPECT_EQ(normalize_identity_name("Ferrari 499P \xFF#1"), "ferrari499p1");
}

}  // namespace
}  // namespace zv::storage
