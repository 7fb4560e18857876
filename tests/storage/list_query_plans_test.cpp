// The query plans of the reads that list or count a whole account (the
// history page, the status and database counters and the analysis catalogue)
// and of the batch store's lookups of a new session among the stored ones.
// Their statements are taken as the product runs them (traced on the
// connection) and planned again on the migrated schema; none may walk every
// row of `sessions` or `laps`, and the two lists of whole sessions (the history
// page, the catalogue's sessions) may not sort.

#include "test_accounts.hpp"
#include "storage/account_scope.hpp"
#include "storage/recordings/batch_store.hpp"
#include "storage/uploads/lap_upload_rows.hpp"
#include "storage/sessions/local_catalogue_rows.hpp"
#include "storage/sessions/session_history.hpp"
#include "storage/sessions/session_queries.hpp"
#include "storage/recordings/session_preparation.hpp"
#include "storage/sessions/session_record.hpp"
#include "storage/uploads/sync_bookkeeping.hpp"
#include "storage/uploads/upload_phase_rows.hpp"

#include "core/uuid.hpp"
#include "seeded_database.hpp"
#include "support/stored_practice.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace zv::storage {
namespace {

using testing::kAlice;
using testing::SeededDatabase;

int record_select(unsigned kind, void* sink, void* statement, void*) {
    if (kind != SQLITE_TRACE_STMT) return 0;
    const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    if (text == nullptr) return 0;
    const std::string sql(text);
    const auto first = sql.find_first_not_of(" \n\t(");
    if (first == std::string::npos) return 0;
    const std::string head = sql.substr(first, 4);
    if (head == "SELE" || head == "WITH") static_cast<std::vector<std::string>*>(sink)->push_back(sql);
    return 0;
}

// The names a plan gives `sessions` and `laps` in `sql`: the tables and their aliases.
std::set<std::string> listed_table_names(const std::string& sql) {
    std::set<std::string> names{"sessions", "laps"};
    static const std::regex alias(R"(\b(?:sessions|laps)\s+(?:AS\s+)?([A-Za-z_]+))", std::regex::icase);
    for (auto it = std::sregex_iterator(sql.begin(), sql.end(), alias); it != std::sregex_iterator(); ++it) {
        names.insert((*it)[1].str());
    }
    return names;
}

// The plan of `sql`, one line per step.
std::string plan_text(Connection& db, const std::string& sql) {
    auto plan = db.prepare("EXPLAIN QUERY PLAN " + sql);
    if (!plan) return "cannot plan: " + plan.error().text() + "\n";
    std::string text;
    while (true) {
        auto row = plan->step();
        if (!row || !*row) break;
        text += plan->get<std::string>(3).value_or("") + "\n";
    }
    return text;
}

// What is wrong with the plan of `sql`, one line per fault; empty when nothing is.
std::string plan_faults(Connection& db, const std::string& sql, bool ordered) {
    auto plan = db.prepare("EXPLAIN QUERY PLAN " + sql);
    if (!plan) return "cannot plan: " + plan.error().text() + "\n";
    const std::set<std::string> names = listed_table_names(sql);
    std::string faults;
    while (true) {
        auto row = plan->step();
        if (!row) return faults + "plan step failed\n";
        if (!*row) break;
        const std::string detail = plan->get<std::string>(3).value_or("");
        if (detail.starts_with("SCAN ")) {
            const std::string target = detail.substr(5, detail.find(' ', 5) - 5);
            const bool indexed = detail.find("USING INDEX") != std::string::npos ||
                                 detail.find("COVERING INDEX") != std::string::npos;
            if (names.contains(target) && !indexed) faults += detail + "\n";
        }
        if (ordered && detail.find("TEMP B-TREE FOR") != std::string::npos &&
            detail.find("ORDER BY") != std::string::npos) {
            faults += detail + "\n";
        }
    }
    return faults;
}

// Steps of `sql` on `sessions` or `laps` that walk a range of waiting or owned
// rows (a count that grows with the history) rather than probing one session's
// rows, the rows in trouble of the partial indexes, or the newest uploaded
// session from the top of its index.
std::string range_walks(Connection& db, const std::string& sql) {
    static constexpr std::array<std::string_view, 5> kProbes = {
        "(id=?)", "session_id=?", "idx_laps_upload_trouble", "idx_sessions_upload_trouble",
        "idx_sessions_synced_created (is_synced=?)"};
    const std::set<std::string> names = listed_table_names(sql);
    std::istringstream plan(plan_text(db, sql));
    std::string faults;
    for (std::string step; std::getline(plan, step);) {
        if (!step.starts_with("SEARCH ") && !step.starts_with("SCAN ")) continue;
        const auto from = step.find(' ') + 1;
        if (!names.contains(step.substr(from, step.find(' ', from) - from))) continue;
        const bool probe = std::ranges::any_of(kProbes, [&](std::string_view p) { return step.contains(p); });
        if (!probe) faults += step + "\n";
    }
    return faults;
}

core::OwnerScope catalogue_scope(bool owned) {
    std::optional<core::Uuid> owner;
    if (owned) owner = core::parse_uuid("4d1f7a3c-2b6e-4c8d-9a1f-0e3b5c7d9f21");
    return core::OwnerScope{"prod", *core::parse_uuid("8c2e4a61-7d3b-4f95-a0c8-1b6d2e9f4a73"), 1, owner};
}

class ListQueryPlans : public ::testing::Test {
protected:
    ListQueryPlans() {
        const std::string owner = catalogue_scope(true).owner_id->to_string();
        s.session("11111111-1111-4111-8111-111111111111", {{"is_synced", std::int64_t{1}}});
        s.session("22222222-2222-4222-8222-222222222222",
                  {{"owner_user_id", kAlice.owner}, {"owner_environment", kAlice.environment}});
        s.session("33333333-3333-4333-8333-333333333333", {{"owner_user_id", owner}, {"owner_environment", "prod"}});
        s.lap("44444444-4444-4444-8444-444444444444", "11111111-1111-4111-8111-111111111111");
        s.lap("55555555-5555-4555-8555-555555555555", "22222222-2222-4222-8222-222222222222");
        s.lap("66666666-6666-4666-8666-666666666666", "33333333-3333-4333-8333-333333333333",
              {{"is_synced", std::int64_t{2}}});
    }

    // The selects `run` makes on the connection, in order.
    std::vector<std::string> selects_of(const std::function<void()>& run) {
        std::vector<std::string> statements;
        sqlite3_trace_v2(s.db().handle(), SQLITE_TRACE_STMT, record_select, &statements);
        run();
        sqlite3_trace_v2(s.db().handle(), 0, nullptr, nullptr);
        return statements;
    }

    void expect_plans(const std::string& read, const std::vector<std::string>& statements, bool ordered = false) {
        ASSERT_FALSE(statements.empty()) << read << " ran no select";
        for (const auto& sql : statements) EXPECT_EQ(plan_faults(s.db(), sql, ordered), "") << read << ": " << sql;
    }
    // Counts that must cost the same at any size of history.
    void expect_flat(const std::string& read, const std::vector<std::string>& statements) {
        ASSERT_FALSE(statements.empty()) << read << " ran no select";
        for (const auto& sql : statements) EXPECT_EQ(range_walks(s.db(), sql), "") << read << ": " << sql;
    }

    SeededDatabase s;
};

TEST_F(ListQueryPlans, TheCheckSeesAFullScanAndAPageSort) {
    EXPECT_NE(plan_faults(s.db(), "SELECT id FROM laps l WHERE l.summary = '{}'", false), "");
    EXPECT_NE(plan_faults(s.db(), "SELECT id FROM sessions ORDER BY car_name LIMIT 5", true), "");
    EXPECT_EQ(plan_faults(s.db(), "SELECT COUNT(*) FROM sessions", false), "");
}

TEST_F(ListQueryPlans, HistoryPageAndItsCountsReadInTheIndexOrder) {
    for (const std::optional<AccountScope>& scope : {std::optional<AccountScope>{}, std::optional(kAlice)}) {
        for (const bool pending : {false, true}) {
            SCOPED_TRACE(std::string(scope ? "signed in" : "signed out") + (pending ? ", pending only" : ""));
            SessionHistoryRequest request;
            request.limit = 50;
            request.pending_only = pending;
            request.scope = scope;
            expect_plans("history page", selects_of([&] {
                             ASSERT_TRUE(session_history_page(s.db(), request));
                             ASSERT_TRUE(count_history_sessions(s.db(), pending, scope));
                             ASSERT_TRUE(session_has_unsent_laps(s.db(), "11111111-1111-4111-8111-111111111111"));
                         }),
                         true);
            expect_flat("history total",
                        selects_of([&] { ASSERT_TRUE(count_history_sessions(s.db(), pending, scope)); }));
        }
    }
}

TEST_F(ListQueryPlans, StatusAndDatabaseCountersReadNoWholeTable) {
    for (const std::optional<AccountScope>& scope : {std::optional<AccountScope>{}, std::optional(kAlice)}) {
        SCOPED_TRACE(scope ? "signed in" : "signed out");
        ASSERT_TRUE(set_active_account_scope(s.db(), scope));
        const auto status = selects_of([&] {
            ASSERT_TRUE(pending_upload_counts(s.db()));
            ASSERT_TRUE(active_account_sync_backlog(s.db()));
            ASSERT_TRUE(latest_uploaded_session(s.db(), s.clock));
        });
        expect_plans("get_status", status);
        expect_flat("get_status", status);
        const auto stats = selects_of([&] {
            ASSERT_TRUE(count_sessions_not_deleted(s.db()));
            ASSERT_TRUE(count_laps_not_deleted(s.db()));
            ASSERT_TRUE(sync_backlog_counts(s.db(), scope));
        });
        expect_plans("get_db_stats", stats);
        expect_flat("get_db_stats", stats);
    }
}

TEST_F(ListQueryPlans, AnalysisCatalogueListsFromTheOwnerIndex) {
    telemetry::ReadBudget budget;
    budget.deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
    for (const bool owned : {false, true}) {
        SCOPED_TRACE(owned ? "signed in" : "signed out");
        const core::OwnerScope scope = catalogue_scope(owned);
        int rows = 0;
        const auto count = [&rows](const auto&) {
            ++rows;
            return RowRead<void>{};
        };
        expect_plans("analysis catalogue sessions", selects_of([&] {
                         ASSERT_TRUE(read_catalogue_sessions(s.db(), scope, 512, budget, count));
                     }),
                     true);
        // The laps without a state and the removed ones are few and sorted; the live ones are not.
        expect_plans("analysis catalogue counts and laps", selects_of([&] {
                         ASSERT_TRUE(read_catalogue_counts(s.db(), scope, budget));
                         ASSERT_TRUE(read_catalogue_laps(s.db(), scope, 3584, budget, count));
                     }));
        EXPECT_EQ(rows, 2) << "the scope's session and lap";
    }
}

// A search on the track and car alone walks every session of them, which is
// most of a driver's history: the lookups must reach the start as well.
TEST_F(ListQueryPlans, BatchStoreLooksTheSessionUpByItsWholeIdentity) {
    using namespace std::chrono_literals;
    const core::WallTime start = std::chrono::sys_days{std::chrono::year{2025} / 4 / 2} + 9h;
    auto lmu_race = zv::test::practice_session(2, "Track 7", start);
    lmu_race.sim = "lmu";
    lmu_race.session_type = "race";
    lmu_race.source_file_kind = "lmu";
    for (std::size_t i = 0; i < lmu_race.laps.size(); ++i) {
        const std::uint64_t first = (i + 1) * 1000;
        lmu_race.laps[i].facts.chronology = telemetry::DivuveddLapChronology{
            1, std::string(64, 'c'), 0, first, first + 900, first * 1000, first * 1000 + 90'000'000};
    }
    const SessionIdentityJournal journal;
    BatchStoreOptions options;
    options.journal = &journal;
    int identity_lookups = 0;
    int content_lookups = 0;
    for (const auto& session : {zv::test::practice_session(2, "Track 7", start), lmu_race}) {
        SCOPED_TRACE(session.sim);
        // The first store inserts the session, the second finds it again.
        for (int round = 0; round < 2; ++round) {
            auto prepared = prepare_processed_session(session);
            ASSERT_TRUE(prepared);
            const auto statements = selects_of([&] { ASSERT_TRUE(store_session_batch(s.db(), std::move(*prepared), options)); });
            expect_plans("batch store", statements);
            for (const auto& sql : statements) {
                const std::string plan = plan_text(s.db(), sql);
                if (sql.find("julianday(?3) IS NULL") != std::string::npos) {
                    ++identity_lookups;
                    EXPECT_NE(plan.find("idx_sessions_identity (track_name=? AND car_name=? AND <expr>=?)"),
                              std::string::npos)
                        << sql << "\n" << plan;
                }
                if (sql.find("'$.sourceContentSha256') = ?2") != std::string::npos) {
                    ++content_lookups;
                    EXPECT_NE(plan.find("idx_laps_source_content"), std::string::npos) << sql << "\n" << plan;
                }
            }
        }
    }
    EXPECT_EQ(identity_lookups, 4) << "the practice session's twice, the race's as practice and as itself";
    EXPECT_EQ(content_lookups, 2) << "the race's, twice";
}

}  // namespace
}  // namespace zv::storage
