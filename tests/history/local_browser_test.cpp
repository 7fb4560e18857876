// The local history browser's page reads: paging a large history by cursor
// without skipping or repeating a row, also past long runs of rows that cannot
// be listed; the cursor's own rules; the laps page with its index; the
// session checks; and a read that runs past its budget.

#include "history/local_browser.hpp"

#include "core/base64url.hpp"
#include "core/clock.hpp"
#include "core/uuid.hpp"
#include "seeded_database.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace zv::history {
namespace {

using storage::testing::SeededDatabase;
using Fail = BrowserReadFailure;

const core::Uuid kBrowserOwner = *core::parse_uuid("0f6a2b44-7c1d-4e8f-9a0b-1c2d3e4f5a6b");
const std::string kBrowserOther = "5e4d3c2b-1a09-4f8e-8d7c-6b5a49382716";
const std::string kBlob("\x1f\x8b\x08", 3);

// Gives 36 characters plus the terminating zero; 1 in family a becomes
// a0000001-0000-4000-8000-000000000001. Zero padding makes text order follow number order. The
// family must be a hexadecimal digit, and n at most seven digits long, or the id loses its shape.
std::string browser_id(char family, int n) {
    char text[37];
    std::snprintf(text, sizeof text, "%c%07d-0000-4000-8000-%012d", family, n, n);
    return text;
}

// Rows are stored under the environment "production", and this scope finds them: the part before
// the colon is what is matched. The epoch is a parameter so that a cursor can be tried under a
// changed scope.
core::OwnerScope browser_scope(std::uint64_t epoch = 1) {
    return core::OwnerScope{"production:3f2a", *core::parse_uuid("3a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"), epoch,
                            kBrowserOwner};
}

// The deadline counts from the moment of this call, so each read should get a new budget rather
// than share one.
telemetry::ReadBudget open_budget() {
    return telemetry::ReadBudget{.cancel = {}, .deadline = std::chrono::steady_clock::now() + std::chrono::seconds{30},
                                 .clock = nullptr};
}

// A clock that moves one millisecond each time it is read: a budget on it
// runs out part of the way through a read.
class TickingClock final : public core::Clock {
public:
    // The first reading is 1 ms, because the count goes up before it is used. The method is const,
    // which is why ticks_ is mutable.
    core::MonotonicTime monotonic_now() const override {
        return core::MonotonicTime{} + std::chrono::milliseconds{++ticks_};
    }
    core::WallTime wall_now() const override { return core::WallTime{}; }
    core::WaitOutcome wait_until(core::MonotonicTime, std::stop_token) override { return core::WaitOutcome::reached; }

private:
    mutable std::atomic<std::int64_t> ticks_{0};
};

class LocalBrowserTest : public ::testing::Test {
protected:
    // A session made here is not listed by itself: it also needs a lap with telemetry, which
    // listed_lap adds.
    void owned_session(const std::string& id, const storage::testing::Cells& cells = {}) {
        storage::testing::Cells all{{"owner_user_id", kBrowserOwner.to_string()}, {"owner_environment", "production"},
                                    {"sim", "iracing"}};
        for (const auto& cell : cells) all.push_back(cell);
        s.session(id, all);
    }
    void listed_lap(const std::string& id, const std::string& session, std::int64_t number,
                    const storage::testing::Cells& cells = {}) {
        storage::testing::Cells all{{"telemetry_blob", kBlob}, {"lap_number", number}};
        for (const auto& cell : cells) all.push_back(cell);
        s.lap(id, session, all);
    }

    // For reads that should succeed: a failure is recorded and a null Json comes back, so a caller
    // can test is_object() before going on.
    core::Json sessions_page(std::optional<std::string> cursor, const core::OwnerScope& scope = browser_scope()) {
        auto page = read_local_sessions_page(s.db(), scope, {.schema_version = 1, .cursor = std::move(cursor)},
                                             open_budget());
        EXPECT_TRUE(page);
        return page ? *core::parse_strict(*page) : core::Json();
    }
    // Unlike sessions_page, hands the failure back without failing the test, since several callers
    // expect one.
    std::expected<core::Json, Fail> laps_page(const std::string& session, std::optional<std::string> cursor = {}) {
        auto page = read_local_laps_page(
            s.db(), browser_scope(),
            {.schema_version = 1, .session_id = *core::parse_uuid(session), .cursor = std::move(cursor)},
            open_budget());
        if (!page) return std::unexpected(page.error());
        return *core::parse_strict(*page);
    }

    SeededDatabase s;
};

TEST_F(LocalBrowserTest, PagesThroughTenThousandSessionsPastRunsOfUnlistableRows) {
    // 10,000 sessions with one lap each, many sharing a start time, some
    // without a readable one; sessions 4,000 to 4,119 have upper-case ids
    // (stored, never listed), a run longer than two pages.
    s.exec(R"(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<10000)
        INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at, owner_user_id,
                              owner_environment, sim)
        SELECT CASE WHEN i BETWEEN 4000 AND 4119 THEN upper(printf('a%07d-0000-4000-8000-%012d', i, i))
                    ELSE printf('a%07d-0000-4000-8000-%012d', i, i) END,
               'Spa', 'Car', 'Practice',
               CASE WHEN i % 97 = 0 THEN 'not a time' ELSE printf('2025-01-01T%02d:00:00Z', (i / 10) % 24) END,
               '2025-01-01T00:00:00Z', ')" + kBrowserOwner.to_string() + R"(', 'production', 'iracing' FROM n;
        INSERT INTO laps (id, session_id, lap_number, lap_time_ms, summary, braking_zones, created_at, telemetry_blob)
        SELECT printf('b%07d', rowid) || substr(id, 9), id, 1, 90000, '{}', '[]', '2025-01-01T00:00:00Z', x'1f8b'
        FROM sessions;)");

    std::vector<std::string> seen;
    std::optional<std::string> cursor;
    int pages = 0;
    do {
        const auto page = sessions_page(cursor);
        ASSERT_TRUE(page.is_object());
        for (const auto& session : page.at("sessions")) seen.push_back(session.at("sessionId").get<std::string>());
        cursor = page.at("nextCursor").is_null() ? std::nullopt
                                                 : std::optional(page.at("nextCursor").get<std::string>());
        // One more than the expected count: a cursor that stopped advancing would end the test
        // here instead of looping for ever.
        ASSERT_LE(++pages, 201);
    } while (cursor);

    // The 9,880 listed sessions would fit in 198 pages of 50. It takes 200 because a page counts
    // the rows it reads, including the 120 it cannot list. It also shows that the last full page
    // ends without a cursor instead of leading to an empty page.
    EXPECT_EQ(pages, 200);
    EXPECT_EQ(seen.size(), 10'000U - 120U);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
    // Newest first: the 23:00 sessions lead, the unreadable starts close.
    EXPECT_EQ(seen.front(), browser_id('a', 9839));
    // Unreadable starts belong to multiples of 97 and come in descending id order, so 97 itself is
    // last.
    EXPECT_EQ(seen.back(), browser_id('a', 97));
}

TEST_F(LocalBrowserTest, CursorsAreRefusedUnlessTheyAreExactlyThisScopesAndKinds) {
    // One more than a page of 50, so that the first page has to give out a cursor.
    for (int i = 1; i <= 51; ++i) {
        owned_session(browser_id('a', i), {{"started_at", "2025-01-01T10:00:00Z"}});
        listed_lap(browser_id('b', i), browser_id('a', i), 1);
    }
    const auto first = sessions_page(std::nullopt);
    ASSERT_EQ(first.at("sessions").size(), 50U);
    const std::string cursor = first.at("nextCursor").get<std::string>();
    EXPECT_EQ(sessions_page(cursor).at("sessions").size(), 1U);

    // Returns the raw result, because sessions_page would fail the test on the refusals wanted
    // here.
    const auto read = [&](std::optional<std::string> text, const core::OwnerScope& scope) {
        return read_local_sessions_page(s.db(), scope, {.schema_version = 1, .cursor = std::move(text)},
                                        open_budget());
    };
    struct Case {
        const char* name;
        std::string text;
        Fail failure;
    };
    // The first two spoil a good cursor by a single character, so decoding has to be strict about
    // padding and trailing bytes. The last is proper base64url, but the JSON inside lacks its
    // closing brace.
    const std::vector<Case> cases = {
        {"padding", cursor + "=", Fail::invalid_data},
        {"trailing newline", cursor + "\n", Fail::invalid_data},
        {"2,049 bytes", std::string(2'049, 'A'), Fail::invalid_data},
        {"empty", "", Fail::invalid_data},
        {"not JSON", core::encode_base64url("{\"schemaVersion\":1"), Fail::invalid_data},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.text, browser_scope()).error(), c.failure) << c.name;
    // The cursor is intact and only the epoch differs, so the caller learns that the scope changed
    // and not that the data is bad.
    EXPECT_EQ(read(cursor, browser_scope(2)).error(), Fail::scope_changed);
    EXPECT_EQ(read(std::nullopt, core::OwnerScope{}).error(), Fail::invalid_data);

    // A sessions cursor on a laps page, and the reverse.
    EXPECT_EQ(laps_page(browser_id('a', 1), cursor).error(), Fail::invalid_data);
    // With the lap from the first loop this makes 101, one more than a laps page holds. Family c
    // is used because b0000002 to b0000051 already belong to other sessions.
    for (int n = 2; n <= 101; ++n) listed_lap(browser_id('c', n), browser_id('a', 1), n);
    const auto laps = laps_page(browser_id('a', 1));
    ASSERT_TRUE(laps);
    const std::string lap_cursor = laps->at("nextCursor").get<std::string>();
    EXPECT_EQ(read(lap_cursor, browser_scope()).error(), Fail::invalid_data);
    // A laps cursor is tied to its session: session 2 refuses it, while session 1 continues with
    // the one lap left.
    EXPECT_EQ(laps_page(browser_id('a', 2), lap_cursor).error(), Fail::invalid_data);
    EXPECT_EQ(laps_page(browser_id('a', 1), lap_cursor)->at("laps").size(), 1U);
}

TEST_F(LocalBrowserTest, SessionRowsAreCleanedAndTheirStartKeepsItsOffset) {
    // The offset is kept, not converted to UTC: the time is still 10:00 with +02:00 in the output,
    // in a fixed form with milliseconds.
    owned_session(browser_id('a', 1), {{"started_at", "2025-03-01 10:00:00+02:00"},
                                       {"track_name", std::string("  Spa\x01 ")}});
    owned_session(browser_id('a', 2), {{"started_at", "soon"}});
    owned_session(browser_id('a', 3), {{"is_synced", std::int64_t{2}}});
    owned_session(browser_id('a', 4));  // no lap with telemetry
    s.session(browser_id('a', 5), {{"owner_user_id", kBrowserOther}, {"owner_environment", "production"},
                                   {"sim", "iracing"}});
    // Sessions 3 and 5 get a lap with telemetry too, so their absence must come from the removed
    // state and the other owner.
    for (int i : {1, 2, 3, 5}) listed_lap(browser_id('b', i), browser_id('a', i), 1);
    s.lap(browser_id('b', 4), browser_id('a', 4));
    const auto page = sessions_page(std::nullopt);
    const auto& sessions = page.at("sessions");
    ASSERT_EQ(sessions.size(), 2U);
    EXPECT_EQ(sessions[0].at("startedAt"), "2025-03-01T10:00:00.000+02:00");
    EXPECT_EQ(sessions[0].at("trackName"), "Spa");
    EXPECT_EQ(sessions[0].at("totalLaps"), 1);
    EXPECT_EQ(sessions[1].at("startedAt"), nullptr);
    EXPECT_EQ(page.at("nextCursor"), nullptr);
}

TEST_F(LocalBrowserTest, LapsPageWithItsIndexAndTheSessionChecks) {
    const std::string session = browser_id('a', 1);
    owned_session(session);
    for (int n = 1; n <= 150; ++n) listed_lap(browser_id('b', n), session, n);
    // Lap 1 has an official time of 0, which is not taken as a time, so 91000 is used. Lap 2 has
    // one hour in both columns and ends with no time; its is_valid of 2 is neither yes nor no and
    // becomes null. Lap 3 gets an id that cannot be listed.
    s.exec("UPDATE laps SET official_lap_time_ms=0, lap_time_ms=91000 WHERE lap_number=1;"
           "UPDATE laps SET official_lap_time_ms=3600000, lap_time_ms=3600000, is_valid=2 WHERE lap_number=2;"
           "UPDATE laps SET id=upper(id) WHERE lap_number=3;");
    const auto first = laps_page(session);
    ASSERT_TRUE(first);
    const auto& laps = first->at("laps");
    ASSERT_EQ(laps.size(), 99U);  // lap 3 consumed but not listed
    EXPECT_EQ(laps[0].at("lapTimeMs"), 91000);
    EXPECT_EQ(laps[1].at("lapTimeMs"), nullptr);
    EXPECT_EQ(laps[1].at("isValid"), nullptr);
    const auto& index = first->at("index");
    // The index describes this page against the whole session: 100 of 150 rows were read, hence
    // partial. The count of 150 includes the unlisted lap 3.
    EXPECT_EQ(index.at("localCompleteness"), "partial");
    EXPECT_EQ(index.at("localIssue"), "truncation");
    EXPECT_EQ(index.at("localLapCount"), 150);
    EXPECT_EQ(index.at("cloudCompleteness"), "unavailable");
    EXPECT_EQ(index.at("cloudIssue"), "notRequested");
    const auto second = laps_page(session, first->at("nextCursor").get<std::string>());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->at("laps").size(), 50U);
    // The cursor continues after the hundredth row read, not after the ninety-ninth lap listed, so
    // lap 100 is not repeated.
    EXPECT_EQ(second->at("laps")[0].at("lapNumber"), 101);
    EXPECT_EQ(second->at("nextCursor"), nullptr);
    EXPECT_NE(second->at("index").at("localSnapshotId"), first->at("index").at("localSnapshotId"));

    const std::string removed = browser_id('a', 2);
    owned_session(removed, {{"is_synced", std::int64_t{2}}});
    EXPECT_EQ(laps_page(removed).error(), Fail::removed);
    // Another owner's session is reported as not_found, while the caller's own removed session is
    // told apart as removed.
    const std::string foreign = browser_id('a', 3);
    s.session(foreign, {{"owner_user_id", kBrowserOther}, {"owner_environment", "production"}, {"sim", "lmu"}});
    EXPECT_EQ(laps_page(foreign).error(), Fail::not_found);
}

TEST_F(LocalBrowserTest, ARunPastItsBudgetIsInterrupted) {
    s.exec(R"(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000)
        INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at, owner_user_id,
                              owner_environment, sim)
        SELECT printf('a%07d-0000-4000-8000-%012d', i, i), 'Spa', 'Car', 'Practice', '2025-01-01T10:00:00Z',
               '2025-01-01T00:00:00Z', ')" + kBrowserOwner.to_string() + R"(', 'production', 'iracing' FROM n;
        INSERT INTO laps (id, session_id, lap_number, lap_time_ms, summary, braking_zones, created_at, telemetry_blob)
        SELECT printf('b%07d', rowid) || substr(id, 9), id, 1, 90000, '{}', '[]', '2025-01-01T00:00:00Z', x'1f8b'
        FROM sessions;)");
    TickingClock clock;
    // Working out the deadline takes the first tick, so it lies at 21 ms and the twentieth reading
    // after this one reaches it. The result depends on how often the clock is read, not on the
    // machine's speed.
    const telemetry::ReadBudget budget{.cancel = {}, .deadline = clock.monotonic_now() + std::chrono::milliseconds{20},
                                       .clock = &clock};
    auto page = read_local_sessions_page(s.db(), browser_scope(), {.schema_version = 1, .cursor = {}}, budget);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), Fail::deadline);

    // The deadline is still far off, so the cancelled flag alone must stop this read.
    telemetry::ReadBudget cancelled = open_budget();
    cancelled.cancel.cancel();
    EXPECT_EQ(read_local_sessions_page(s.db(), browser_scope(), {.schema_version = 1, .cursor = {}}, cancelled).error(),
              Fail::cancelled);
    // The connection is usable again once the read has ended.
    EXPECT_EQ(sessions_page(std::nullopt).at("sessions").size(), 50U);
}

TEST(LocalBrowserRequests, SessionIdsInTheirCommonSpellingsAndStrictKeys) {
    const std::string hyphenated = "0f6a2b44-7c1d-4e8f-9a0b-1c2d3e4f5a6b";
    // The five spellings name one id, and each must come out in the lower-case hyphenated form.
    for (const std::string& text : {hyphenated, std::string("0F6A2B44-7C1D-4E8F-9A0B-1C2D3E4F5A6B"),
                                   std::string("0f6a2b447c1d4e8f9a0b1c2d3e4f5a6b"), "{" + hyphenated + "}",
                                   "urn:uuid:" + hyphenated}) {
        auto read = read_browser_laps_request(core::Json{{"schemaVersion", 1}, {"sessionId", text}});
        ASSERT_TRUE(read) << text;
        EXPECT_EQ(read->session_id.to_string(), hyphenated);
        EXPECT_FALSE(read->cursor);
    }
    EXPECT_FALSE(read_browser_laps_request(core::Json{{"schemaVersion", 1}, {"sessionId", "nope"}}));
    EXPECT_FALSE(read_browser_sessions_request(core::Json{{"schemaVersion", 1}, {"extra", 1}}));
    EXPECT_TRUE(read_browser_sessions_request(core::Json{{"schemaVersion", 1}, {"cursor", nullptr}}));
    EXPECT_FALSE(read_browser_sessions_request(core::Json{{"schemaVersion", 256}}));
}

}  // namespace
}  // namespace zv::history
