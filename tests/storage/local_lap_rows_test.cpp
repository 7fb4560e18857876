// Stored session and lap rows as the lap reads decode them: the owner-scoped
// session header, the lap row, the column readers and the JSON field readers.

#include "storage/sessions/local_lap_rows.hpp"

#include "core/uuid.hpp"
#include "storage/open.hpp"
#include "support/temp_dir.hpp"
#include "support/test_database.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

namespace zv::storage::local_lap_rows_test {
namespace {

using namespace std::chrono_literals;
using core::SimulatorKind;

// parse_uuid's result is dereferenced without a check, so this literal must stay a well-formed
// UUID. The stored owner text and the owner in a scope both come from this constant, which is why
// they match.
const core::Uuid kOwner = *core::parse_uuid("3f2504e0-4f89-41d3-9a0c-0305e82c3301");

// The second UUID and the 1 are the same in every scope, so two scopes differ only in owner and
// environment. The default "prod" equals the owner_environment that session() stores, so a test
// that names no environment asks for the stored one.
core::OwnerScope scope(std::optional<core::Uuid> owner, std::string environment = "prod") {
    return core::OwnerScope{std::move(environment), *core::parse_uuid("9b2c6a80-1d2e-4f3a-8b4c-5d6e7f809a1b"), 1,
                            owner};
}

// The deadline lies an hour ahead, so a read under this budget does not run out of time during a
// test. A test that wants a stopped read cancels the returned budget itself.
telemetry::ReadBudget budget() {
    telemetry::ReadBudget b;
    b.deadline = std::chrono::steady_clock::now() + 1h;
    return b;
}

// Each test gets its own database in its own directory and holds the lock for its whole run. The
// members are destroyed in reverse order: the lock goes first, then the database, then the
// directory, so the order of their declarations must stay.
class LocalLapRows : public ::testing::Test {
protected:
    LocalLapRows() {
        auto opened = test::open_fresh_database(dir.path());
        if (!opened) throw std::runtime_error(opened.error().text());
        database.emplace(std::move(*opened));
        lock.emplace(database->lock());
    }

    // The first star opens the optional, the second goes through the Lock to its connection. The
    // constructor fills the lock or throws, so test bodies find it set.
    Connection& db() { return **lock; }
    // A failed statement throws instead of using ASSERT, because ASSERT would leave only this
    // helper and let the test go on with half its rows.
    void exec(const std::string& sql) {
        if (auto done = db().execute_batch(sql); !done) throw std::runtime_error(sql + ": " + done.error().text());
    }
    // A session of the given owner ('' for none) with every header column filled.
    void session(const std::string& id, const std::string& owner_sql, const std::string& extra = "") {
        // The owner is spliced in as SQL, not as a value: callers pass NULL or a literal with its
        // quotes. The environment is 'prod' even for a row without an owner. `extra` runs in the
        // same batch after the INSERT, so it can change the new row.
        exec("INSERT INTO sessions (id, track_name, track_config, car_name, session_type, started_at, created_at, sim, "
             "is_synced, total_laps, race_event_id, practice_type, engineer_enabled, track_length_km, track_id, "
             "track_width_m, car_class, air_temp_c, track_temp_c, skies, irating, license_string, owner_user_id, "
             "owner_environment) VALUES ('" +
             id + "', 'Spa', 'GP', 'GT3', 'Race', '2025-03-01T14:00:00Z', '2025-03-01T15:00:00Z', 'iracing', 1, 12, "
                  "'ev-1', 'open', 1, 7.004, 163, 12, 'GT3 Class', 21.5, 30, 'Clear', 2100, 'A 3.41', " +
             owner_sql + ", 'prod');" + extra);
    }
    // Each call takes a fresh budget, so an earlier read cannot use up the time of a later one.
    RowRead<LocalSessionHeader> header(const std::string& id, const core::OwnerScope& s,
                                       SimulatorKind sim = SimulatorKind::iracing) {
        return read_catalogue_session_header(db(), id, s, sim, budget());
    }

    zv::test::TempDir dir;
    std::optional<storage::LocalDatabase> database;
    std::optional<storage::LocalDatabase::Lock> lock;
};

TEST_F(LocalLapRows, SessionHeaderReadsEveryColumnWithinTheScope) {
    // The two rows differ only in id and owner. Any difference in how the reads below end
    // therefore comes from the scope, not from the other columns.
    session("s-none", "NULL");
    session("s-owned", "'" + kOwner.to_string() + "'");
    auto h = header("s-none", scope(std::nullopt));
    ASSERT_TRUE(h) << telemetry::lap_read_failure_text(h.error());
    // Most values come back as they were inserted, but two change type: engineer_enabled 1 becomes
    // true, and track_width_m 12 becomes 12.0.
    LocalSessionHeader expected;
    expected.simulator = SimulatorKind::iracing;
    expected.sync_state = 1;
    expected.session.track_name = "Spa";
    expected.session.track_config = "GP";
    expected.session.car_name = "GT3";
    expected.session.started_at = "2025-03-01T14:00:00Z";
    expected.session.session_type = "Race";
    expected.session.total_laps = 12;
    expected.session.race_event_id = "ev-1";
    expected.session.practice_type = "open";
    expected.session.engineer_enabled = true;
    expected.session.track_length_km = 7.004;
    expected.session.track_id = 163;
    expected.session.track_width_m = 12.0;  // stored as an integer, read as a real
    expected.session.car_class = "GT3 Class";
    expected.session.air_temp_c = 21.5;
    expected.session.track_temp_c = 30.0;
    expected.session.skies = "Clear";
    expected.session.irating = 2100;
    expected.session.license_string = "A 3.41";
    EXPECT_EQ(*h, expected);

    // No owner finds only unowned sessions; an owner needs the environment too.
    EXPECT_EQ(header("s-owned", scope(std::nullopt)).error(), LapReadFailure::blob_missing);
    // A session outside the scope is reported as blob_missing. The rule works both ways: a
    // signed-in owner does not see the unowned row, though its environment matches.
    EXPECT_EQ(header("s-none", scope(kOwner)).error(), LapReadFailure::blob_missing);
    EXPECT_TRUE(header("s-owned", scope(kOwner)));
    EXPECT_TRUE(header("s-owned", scope(kOwner, "prod:eu-1")));  // the environment key stops at ':'
    EXPECT_EQ(header("s-owned", scope(kOwner, "staging")).error(), LapReadFailure::blob_missing);
}

// Every case starts from the same valid row and changes it with one UPDATE, so the outcome can be
// put down to that change. A case without a failure must be read successfully.
TEST_F(LocalLapRows, SessionHeaderRefusesWhatBreaksItsRules) {
    struct Case {
        const char* what;
        std::string change;  // applied to session 's'
        SimulatorKind requested;
        std::optional<LapReadFailure> failure;
    };
    // The second case breaks two rules at once and fixes their order: the removed state is decided
    // before the simulator is checked. SQLite's printf('%.*c', n, 'x') repeats the character n
    // times, which puts the track name exactly at its limit of 512 bytes and then one over it.
    const Case cases[] = {
        {"removed", "is_synced=2", SimulatorKind::iracing, LapReadFailure::tombstoned},
        {"removed, even with a bad sim", "is_synced=2, sim='x'", SimulatorKind::iracing, LapReadFailure::tombstoned},
        {"sync state 3", "is_synced=3", SimulatorKind::iracing, LapReadFailure::invalid_data},
        {"sync state NULL", "is_synced=NULL", SimulatorKind::iracing, LapReadFailure::invalid_data},
        {"lmu read for iracing", "sim='lmu'", SimulatorKind::iracing, LapReadFailure::invalid_data},
        {"lmu read for lmu", "sim='lmu'", SimulatorKind::lmu, std::nullopt},
        {"sim in other letter case", "sim='iRacing'", SimulatorKind::iracing, LapReadFailure::invalid_data},
        {"track name of 512 bytes", "track_name=printf('%.*c', 512, 'x')", SimulatorKind::iracing, std::nullopt},
        {"track name of 513 bytes", "track_name=printf('%.*c', 513, 'x')", SimulatorKind::iracing,
         LapReadFailure::too_large},
        {"start time of 129 bytes", "started_at=printf('%.*c', 129, 'x')", SimulatorKind::iracing,
         LapReadFailure::too_large},
        {"negative total laps", "total_laps=-1", SimulatorKind::iracing, LapReadFailure::invalid_data},
        {"engineer flag 2", "engineer_enabled=2", SimulatorKind::iracing, LapReadFailure::invalid_data},
        {"track id as text", "track_id='t163'", SimulatorKind::iracing, LapReadFailure::invalid_data},
        {"air temperature as text", "air_temp_c='warm'", SimulatorKind::iracing, LapReadFailure::invalid_data},
        {"optional columns NULL",
         "track_config=NULL, total_laps=NULL, engineer_enabled=NULL, track_id=NULL, skies=NULL, irating=NULL",
         SimulatorKind::iracing, std::nullopt},
    };
    // The table is emptied first because each round inserts the id 's' again.
    for (const Case& c : cases) {
        exec("DELETE FROM sessions");
        session("s", "NULL", "UPDATE sessions SET " + c.change + " WHERE id='s'");
        auto h = header("s", scope(std::nullopt), c.requested);
        if (c.failure) {
            ASSERT_FALSE(h) << c.what;
            EXPECT_EQ(h.error(), *c.failure) << c.what;
        } else {
            EXPECT_TRUE(h) << c.what << ": " << telemetry::lap_read_failure_text(h.error());
        }
    }
}

// The row is inserted before the rename, since session() itself names the column skies. The same
// broken statement is then read twice: with a live budget it counts as an unavailable source, with
// a cancelled one as a cancellation, so the caller's wish to stop outranks the database error.
TEST_F(LocalLapRows, SessionHeaderStatementFailureFollowsTheBudget) {
    session("s", "NULL");
    // A statement that no longer prepares stands for any failing statement.
    exec("ALTER TABLE sessions RENAME COLUMN skies TO sky");
    EXPECT_EQ(header("s", scope(std::nullopt)).error(), LapReadFailure::source_unavailable);
    auto cancelled = budget();
    cancelled.cancel.cancel();
    EXPECT_EQ(read_catalogue_session_header(db(), "s", scope(std::nullopt), SimulatorKind::iracing, cancelled).error(),
              LapReadFailure::cancelled);
}

// Runs the callers' lap query over one VALUES row.
RowRead<LocalLapRow> decode(Connection& db, const std::string& values) {
    // SQLite names the columns of a VALUES list column1, column2 and so on. The creation time is
    // cut to 129 characters, one more than the 128 that are accepted: a longer text is still
    // recognised as too long without being fetched whole.
    auto stmt = db.prepare("SELECT column1,column2,column3,column4,column5,column6,column7,column8,"
                           "substr(column9,1,129) FROM (VALUES (" + values + "))");
    // A query that cannot run throws, so a refusal returned from here comes from
    // decode_local_lap_row alone.
    if (!stmt || !stmt->step()) throw std::runtime_error("lap row query: " + values);
    return decode_local_lap_row(*stmt);
}

TEST_F(LocalLapRows, LapRowDecodesItsColumns) {
    const std::string id = core::new_uuid_v4().to_string();
    // The order is id, lap number, lap time, official time, valid, sim clean, out lap, in lap,
    // creation time. The two times sit on either side of the limit: 3,599,999 ms is kept and
    // 3,600,000 ms is dropped. A NULL flag stays empty and is not turned into false.
    auto lap = decode(db(), "'" + id + "', 4, 3599999, 3600000, 1, 0, NULL, 1, '2025-03-01T14:05:00Z'");
    ASSERT_TRUE(lap);
    EXPECT_EQ(lap->lap_id.to_string(), id);
    EXPECT_EQ(lap->lap_number, 4U);
    EXPECT_EQ(lap->lap_time_ms, 3'599'999U);
    EXPECT_FALSE(lap->official_lap_time_ms);  // 3,600,000 ms reads as absent
    EXPECT_EQ(lap->valid, true);
    EXPECT_EQ(lap->sim_clean, false);
    EXPECT_FALSE(lap->out_lap);
    EXPECT_EQ(lap->in_lap, true);
    EXPECT_EQ(lap->created_at, "2025-03-01T14:05:00Z");

    // Zero, a negative time and NULL only leave the lap time empty; the row itself is still
    // accepted. Text in the same column refuses the row, as the 'fast' case below shows.
    for (const char* time : {"0", "-5", "NULL"}) {
        auto absent = decode(db(), "'" + id + "', 1, " + time + ", 1, 1, 1, 1, 1, NULL");
        ASSERT_TRUE(absent) << time;
        EXPECT_FALSE(absent->lap_time_ms) << time;
    }

    // Both variants spell the same UUID, one in capitals and one without hyphens. Only the form
    // that to_string() writes is accepted as a lap id.
    std::string upper = id;
    // toupper is undefined for negative values other than EOF, so the character passes through
    // unsigned char first.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string bare = id;
    std::erase(bare, '-');
    struct Case {
        std::string values;
        LapReadFailure failure;
    };
    // Each row has one bad column. 4294967296 is 2^32, one more than a 32-bit lap number can hold,
    // and must be refused, not wrapped to 0. A negative lap number is refused too, unlike a
    // negative lap time.
    const Case refused[] = {
        {"'" + upper + "', 1, 1, 1, 1, 1, 1, 1, NULL", LapReadFailure::invalid_data},
        {"'" + bare + "', 1, 1, 1, 1, 1, 1, 1, NULL", LapReadFailure::invalid_data},
        {"NULL, 1, 1, 1, 1, 1, 1, 1, NULL", LapReadFailure::invalid_data},
        {"'" + id + "', -1, 1, 1, 1, 1, 1, 1, NULL", LapReadFailure::invalid_data},
        {"'" + id + "', 4294967296, 1, 1, 1, 1, 1, 1, NULL", LapReadFailure::invalid_data},
        {"'" + id + "', 1, 'fast', 1, 1, 1, 1, 1, NULL", LapReadFailure::invalid_data},
        {"'" + id + "', 1, 1, 1, 2, 1, 1, 1, NULL", LapReadFailure::invalid_data},
        {"'" + id + "', 1, 1, 1, 1, 1, 1, 1, printf('%.*c', 129, 'x')", LapReadFailure::too_large},
    };
    for (const Case& c : refused) {
        auto r = decode(db(), c.values);
        ASSERT_FALSE(r) << c.values;
        EXPECT_EQ(r.error(), c.failure) << c.values;
    }
    // The outermost accepted values together in one row: the all-zero UUID, lap number 2^32 - 1
    // and a creation time of exactly 128 characters.
    EXPECT_TRUE(decode(db(), "'00000000-0000-0000-0000-000000000000', 4294967295, 1, 1, 1, 1, 1, 1, "
                             "printf('%.*c', 128, 'x')"));
}

// The match is exact, including letter case, so "LMU" is invalid data although "lmu" is known.
TEST(LocalLapFields, SimulatorTexts) {
    EXPECT_EQ(parse_sim_column("iracing"), SimulatorKind::iracing);
    EXPECT_EQ(parse_sim_column("lmu"), SimulatorKind::lmu);
    EXPECT_EQ(parse_sim_column("LMU").error(), LapReadFailure::invalid_data);
}

}  // namespace
}  // namespace zv::storage::local_lap_rows_test
