#include "storage/schema/schema_sql.hpp"

#include "storage/uploads/sync_bookkeeping.hpp"

#include <fmt/format.h>

#include <array>
#include <iterator>
#include <span>
#include <string>
#include <vector>

namespace zv::storage::sql {

// The counters the status bar, the database totals and the history's total read
// instead of counting rows: one row per owner and state of the owning session,
// kept by triggers, so every write path (ours or a repair's) keeps them exact
// in its own transaction. Keys are NOT NULL so that the upsert finds its row; a
// NULL owner or environment is '' with its bit in `owner_nulls` (1 owner, 2
// environment). `session_state`: 0 a session kept (`is_synced` set and not 2),
// 1 `is_synced` NULL, 2 removed in the cloud, 3 laps whose session is gone
// (only with foreign keys off).
//
// The counts that depend on the clock (parked laps) or on another table
// (corner snapshots) stay queries, over the few rows the partial indexes below hold.

static_assert(kLapErrorBudget == 10 && kSessionErrorBudget == 5,
              "the partial indexes of waiting rows in trouble spell the error budgets");

namespace {

constexpr std::array<std::string_view, 6> kCounterColumns = {"sessions_kept", "laps_kept",  "sessions_waiting",
                                                             "laps_ready",    "laps_stuck", "laps_rejected"};

using Key = std::array<std::string, 4>;

// The key of the session row `x` (NEW, OLD or a table alias).
Key session_key(std::string_view x) {
    return {fmt::format("COALESCE({}.owner_user_id, '')", x), fmt::format("COALESCE({}.owner_environment, '')", x),
            fmt::format("({0}.owner_user_id IS NULL) + 2 * ({0}.owner_environment IS NULL)", x),
            fmt::format("CASE WHEN {0}.is_synced IS NULL THEN 1 WHEN {0}.is_synced = 2 THEN 2 ELSE 0 END", x)};
}

// The key of a lap's session `s`, joined on the left: a missing session is state 3.
Key lap_session_key() {
    return {"COALESCE(s.owner_user_id, '')", "COALESCE(s.owner_environment, '')",
            "CASE WHEN s.id IS NULL THEN 3 ELSE (s.owner_user_id IS NULL) + 2 * (s.owner_environment IS NULL) END",
            "CASE WHEN s.id IS NULL THEN 3 WHEN s.is_synced IS NULL THEN 1 WHEN s.is_synced = 2 THEN 2 ELSE 0 END"};
}

const Key kOrphanKey = {"''", "''", "3", "3"};

using Values = std::array<std::string, 6>;

// What the session row `x` adds: kept, and waiting for upload.
Values session_values(std::string_view x) {
    return {fmt::format("({0}.is_synced IS NOT NULL AND {0}.is_synced <> 2)", x), "0",
            fmt::format("({}.is_synced IS 0)", x), "0", "0", "0"};
}

// What the lap row `x` adds: kept; waiting under the lap budget; at the budget;
// at the budget and refused.
std::array<std::string, 4> lap_terms(std::string_view x) {
    return {fmt::format("({0}.is_synced IS NOT NULL AND {0}.is_synced <> 2)", x),
            fmt::format("({0}.is_synced IS 0 AND COALESCE({0}.sync_error_count, 0) < {1})", x, kLapErrorBudget),
            fmt::format("({0}.is_synced IS 0 AND COALESCE({0}.sync_error_count, 0) >= {1})", x, kLapErrorBudget),
            fmt::format("({0}.is_synced IS 0 AND COALESCE({0}.sync_error_count, 0) >= {1} AND "
                        "{0}.sync_rejected IS NOT NULL)",
                        x, kLapErrorBudget)};
}

Values lap_values(std::string_view x) {
    const auto t = lap_terms(x);
    return {"0", t[0], "0", t[1], t[2], t[3]};
}

// The sums of the lap terms over `l`.
Values lap_sums() {
    const auto t = lap_terms("l");
    return {"0", "SUM(" + t[0] + ")", "0", "SUM(" + t[1] + ")", "SUM(" + t[2] + ")", "SUM(" + t[3] + ")"};
}

std::string joined(std::span<const std::string> parts) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += ", ";
        out += part;
    }
    return out;
}

std::string insert_head() {
    std::string out =
        "INSERT INTO account_counters (owner_user_id, owner_environment, owner_nulls, session_state";
    for (auto column : kCounterColumns) fmt::format_to(std::back_inserter(out), ", {}", column);
    return out + ") ";
}

std::string upsert_tail() {
    std::string out = " ON CONFLICT (owner_user_id, owner_environment, owner_nulls, session_state) DO UPDATE SET ";
    for (std::size_t i = 0; i < kCounterColumns.size(); ++i) {
        if (i > 0) out += ", ";
        fmt::format_to(std::back_inserter(out), "{0} = {0} + excluded.{0}", kCounterColumns[i]);
    }
    return out;
}

// Adds (sign +1) or takes away (-1) `values` at `key`, selected by `from`.
std::string add(const Key& key, const Values& values, std::string_view from, int sign) {
    std::vector<std::string> columns(key.begin(), key.end());
    for (const auto& value : values) columns.push_back(value == "0" || sign > 0 ? value : "-" + value);
    return insert_head() + "SELECT " + joined(columns) + " " + std::string(from) + upsert_tail() + "; ";
}

constexpr std::string_view kNoTable = "WHERE true";

std::string laps_of(std::string_view session_id) {
    return fmt::format("FROM laps l WHERE l.session_id = {} HAVING COUNT(*) > 0", session_id);
}

std::string session_of_lap(std::string_view x) {
    return fmt::format("FROM (SELECT {}.session_id AS sid) k LEFT JOIN sessions s ON s.id = k.sid WHERE true", x);
}

std::string key_changed() {
    const Key before = session_key("OLD");
    const Key after = session_key("NEW");
    return "(" + joined(before) + ") IS NOT (" + joined(after) + ")";
}

struct Trigger {
    std::string_view name;
    std::string rest;  // after the name
};

std::vector<Trigger> triggers() {
    const auto lap_old = lap_terms("OLD");
    const auto lap_new = lap_terms("NEW");
    const std::string lap_changed = "OLD.session_id IS NOT NEW.session_id OR (" + joined(lap_old) + ") <> (" +
                                    joined(lap_new) + ")";
    constexpr std::string_view kLapCounted = "{0}.is_synced IS NOT NULL AND {0}.is_synced <> 2";
    return {
        // Laps stored before their session (foreign keys off) join it.
        {"account_counters_session_inserted",
         "AFTER INSERT ON sessions BEGIN " + add(session_key("NEW"), session_values("NEW"), kNoTable, 1) +
             add(kOrphanKey, lap_sums(), laps_of("NEW.id"), -1) +
             add(session_key("NEW"), lap_sums(), laps_of("NEW.id"), 1) + "END"},
        // Before: the cascade deletes the laps after the session row is gone, so
        // they are moved to the missing-session row here and leave it there.
        {"account_counters_session_deleted",
         "BEFORE DELETE ON sessions BEGIN " + add(session_key("OLD"), session_values("OLD"), kNoTable, -1) +
             add(session_key("OLD"), lap_sums(), laps_of("OLD.id"), -1) +
             add(kOrphanKey, lap_sums(), laps_of("OLD.id"), 1) + "END"},
        {"account_counters_session_moved",
         "AFTER UPDATE OF is_synced, owner_user_id, owner_environment ON sessions WHEN " + key_changed() +
             " BEGIN " + add(session_key("OLD"), session_values("OLD"), kNoTable, -1) +
             add(session_key("NEW"), session_values("NEW"), kNoTable, 1) +
             add(session_key("OLD"), lap_sums(), laps_of("NEW.id"), -1) +
             add(session_key("NEW"), lap_sums(), laps_of("NEW.id"), 1) + "END"},
        // The common move (uploaded, queued again) touches one row and reads no lap.
        {"account_counters_session_waiting",
         "AFTER UPDATE OF is_synced ON sessions WHEN NOT " + key_changed() +
             " AND (OLD.is_synced IS 0) <> (NEW.is_synced IS 0) BEGIN " +
             add(session_key("NEW"), {"0", "0", "(NEW.is_synced IS 0) - (OLD.is_synced IS 0)", "0", "0", "0"},
                 kNoTable, 1) +
             "END"},
        {"account_counters_lap_inserted", fmt::format("AFTER INSERT ON laps WHEN {} BEGIN ",
                                                      fmt::format(fmt::runtime(kLapCounted), "NEW")) +
                                              add(lap_session_key(), lap_values("NEW"), session_of_lap("NEW"), 1) +
                                              "END"},
        {"account_counters_lap_deleted", fmt::format("AFTER DELETE ON laps WHEN {} BEGIN ",
                                                     fmt::format(fmt::runtime(kLapCounted), "OLD")) +
                                             add(lap_session_key(), lap_values("OLD"), session_of_lap("OLD"), -1) +
                                             "END"},
        {"account_counters_lap_changed",
         "AFTER UPDATE OF is_synced, sync_error_count, sync_rejected, session_id ON laps WHEN " + lap_changed +
             " BEGIN " + add(lap_session_key(), lap_values("OLD"), session_of_lap("OLD"), -1) +
             add(lap_session_key(), lap_values("NEW"), session_of_lap("NEW"), 1) + "END"},
    };
}

}  // namespace

const std::vector<std::string_view>& account_counter_trigger_names() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        for (const auto& trigger : triggers()) out.push_back(trigger.name);
        return out;
    }();
    return names;
}

const std::string& create_account_counters() {
    static const std::string text = [] {
        std::string out =
            "CREATE TABLE IF NOT EXISTS account_counters (owner_user_id TEXT NOT NULL, owner_environment TEXT NOT "
            "NULL, owner_nulls INTEGER NOT NULL, session_state INTEGER NOT NULL";
        for (auto column : kCounterColumns) fmt::format_to(std::back_inserter(out), ", {} INTEGER NOT NULL DEFAULT 0", column);
        out += ", PRIMARY KEY (owner_user_id, owner_environment, owner_nulls, session_state)) WITHOUT ROWID; ";
        out += kIndexLapsUploadTrouble;
        out += "; ";
        out += kIndexSessionsUploadTrouble;
        out += "; ";
        out += kIndexCornerSnapshotsOwner;
        out += "; ";
        for (const auto& trigger : triggers()) {
            fmt::format_to(std::back_inserter(out), "DROP TRIGGER IF EXISTS {0}; CREATE TRIGGER {0} {1}; ",
                           trigger.name, trigger.rest);
        }
        return out;
    }();
    return text;
}

const std::string& recount_account_counters() {
    static const std::string text = [] {
        const Key session = session_key("x");
        std::vector<std::string> sessions(session.begin(), session.end());
        for (const auto& value : session_values("x")) sessions.push_back(value == "0" ? value : "SUM(" + value + ")");
        const Key lap = lap_session_key();
        std::vector<std::string> laps(lap.begin(), lap.end());
        for (const auto& value : lap_sums()) laps.push_back(value);
        return "DELETE FROM account_counters; " + insert_head() + "SELECT " + joined(sessions) +
               " FROM sessions x GROUP BY 1, 2, 3, 4; " + insert_head() + "SELECT " + joined(laps) +
               " FROM laps l LEFT JOIN sessions s ON s.id = l.session_id WHERE true GROUP BY 1, 2, 3, 4" +
               upsert_tail() + ";";
    }();
    return text;
}

}  // namespace zv::storage::sql
