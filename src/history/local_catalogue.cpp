#include "history/local_catalogue.hpp"

#include "history/budgeted_local_read.hpp"
#include "core/uuid.hpp"

#include <algorithm>
#include <expected>
#include <utility>

namespace zv::history {

namespace {

using telemetry::CatalogueCompleteness;
using telemetry::CatalogueEntry;
using telemetry::CatalogueEntryKind;
using telemetry::CatalogueIssue;
using telemetry::CatalogueSnapshot;
using telemetry::LapReadFailure;
using telemetry::ReadBudget;

// Live sessions before removed ones, then newest start first (a start that
// does not parse counts as 0, so last), then id descending.
constexpr std::string_view kLocalSessionOrder = "s.is_synced=2,COALESCE(unixepoch(s.started_at),0) DESC,s.id DESC";

constexpr std::int64_t kLocalCatalogueSessionLimit = static_cast<std::int64_t>(telemetry::kMaxCatalogueSessions);
constexpr std::int64_t kLocalCatalogueLapLimit = static_cast<std::int64_t>(telemetry::kMaxCatalogueLaps);

std::string local_count_query() {
    const std::string predicate = owner_scope_predicate("s", 1, 2);
    return "SELECT (SELECT COUNT(*) FROM sessions s WHERE " + predicate +
           "),(SELECT COUNT(*) FROM laps l JOIN sessions s ON s.id=l.session_id WHERE " + predicate + ")";
}

std::string local_session_query() {
    return "SELECT CASE WHEN typeof(s.id)='text' AND LENGTH(CAST(s.id AS BLOB))=36 THEN s.id END,"
           "CASE WHEN s.sim IN ('iracing','lmu') THEN s.sim END,s.is_synced FROM sessions s WHERE " +
           owner_scope_predicate("s", 2, 3) + " ORDER BY " + std::string(kLocalSessionOrder) + " LIMIT ?1";
}

// The scope's sessions are numbered once in the session order (ids are
// unique, so the number orders exactly as the session order does) and the laps
// sorted by that number: the session order's start time is then parsed once per
// session rather than once per lap, and the lap sort compares one integer.
std::string local_lap_query() {
    return "WITH o AS MATERIALIZED (SELECT s.id AS sid,s.sim AS sim,s.is_synced AS synced,row_number() OVER "
           "(ORDER BY " +
           std::string(kLocalSessionOrder) + ") AS place FROM sessions s WHERE " + owner_scope_predicate("s", 2, 3) +
           ") SELECT CASE WHEN typeof(l.id)='text' AND LENGTH(CAST(l.id AS BLOB))=36 THEN l.id END,"
           "CASE WHEN typeof(l.session_id)='text' AND LENGTH(CAST(l.session_id AS BLOB))=36 THEN l.session_id END,"
           "CASE WHEN o.sim IN ('iracing','lmu') THEN o.sim END,l.is_synced,o.synced,"
           "CASE WHEN LENGTH(l.telemetry_blob)>0 THEN 1 ELSE 0 END FROM laps l JOIN o ON o.sid=l.session_id "
           "ORDER BY l.is_synced=2,o.place,l.id LIMIT ?1";
}

// A usable stored id: a UUID that is not nil.
std::optional<core::Uuid> catalogue_row_id(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto id = core::parse_uuid(*text);
    if (!id || *id == core::Uuid{}) return std::nullopt;
    return id;
}

bool is_stored_sync_state(std::int64_t value) { return value >= 0 && value <= 2; }

// One column of a fetched row, or invalidData when it is of another type.
template <class T>
std::expected<T, LapReadFailure> catalogue_column(const storage::Statement& row, int index) {
    auto value = row.get<T>(index);
    if (!value) return std::unexpected(LapReadFailure::invalid_data);
    return std::move(*value);
}

// The steps between arming the guard and the end of the transaction; the
// entries and counts gathered stay in the snapshot whatever happens.
class LocalCatalogueRead {
public:
    LocalCatalogueRead(storage::Connection& connection, const core::OwnerScope& scope, const ReadBudget& budget,
                       CatalogueSnapshot& snapshot)
        : connection_(connection), keys_(core::owner_scope_query_keys(scope)), budget_(budget), snapshot_(snapshot) {}

    bool skipped_rows() const { return skipped_; }

    std::expected<void, LapReadFailure> run() {
        auto transaction = map_read_failure(storage::Transaction::begin(connection_), budget_);
        if (!transaction) return std::unexpected(transaction.error());
        if (auto counted = read_counts(); !counted) return counted;
        if (auto sessions = read_sessions(); !sessions) return sessions;
        if (auto laps = read_laps(); !laps) return laps;
        if (auto in_time = telemetry::check_read_budget(budget_); !in_time) return in_time;
        return map_read_failure(transaction->rollback(), budget_);
    }

private:
    std::expected<void, LapReadFailure> read_counts() {
        static const std::string query = local_count_query();
        auto statement = map_read_failure(connection_.prepare(query), budget_);
        if (!statement) return std::unexpected(statement.error());
        if (auto bound = map_read_failure(statement->bind_all(keys_.owner, keys_.environment), budget_); !bound) {
            return bound;
        }
        auto row = statement->step();
        if (!row || !*row) return std::unexpected(telemetry::failure_after_query_error(budget_));
        auto sessions = statement->get<std::int64_t>(0);
        auto laps = statement->get<std::int64_t>(1);
        if (!sessions || !laps || *sessions < 0 || *laps < 0) {
            return std::unexpected(telemetry::failure_after_query_error(budget_));
        }
        snapshot_.session_count = static_cast<std::uint64_t>(*sessions);
        snapshot_.lap_count = static_cast<std::uint64_t>(*laps);
        // Entries are large; growing the list row by row would move them again and again.
        snapshot_.entries.reserve(std::min<std::uint64_t>(*snapshot_.session_count, telemetry::kMaxCatalogueSessions) +
                                  std::min<std::uint64_t>(*snapshot_.lap_count, telemetry::kMaxCatalogueLaps));
        return {};
    }

    // Prepares `query` with the limit in ?1 and the owner keys in ?2 and ?3,
    // then hands each fetched row to `on_row` after the budget check.
    template <class OnRow>
    std::expected<void, LapReadFailure> for_each_row(const std::string& query, std::int64_t limit, OnRow on_row) {
        auto statement = map_read_failure(connection_.prepare(query), budget_);
        if (!statement) return std::unexpected(statement.error());
        if (auto bound = map_read_failure(statement->bind_all(limit, keys_.owner, keys_.environment), budget_);
            !bound) {
            return bound;
        }
        while (true) {
            auto row = map_read_failure(statement->step(), budget_);
            if (!row) return std::unexpected(row.error());
            if (!*row) return {};
            if (auto in_time = telemetry::check_read_budget(budget_); !in_time) return in_time;
            if (auto taken = on_row(*statement); !taken) return taken;
        }
    }

    std::expected<void, LapReadFailure> read_sessions() {
        static const std::string query = local_session_query();
        return for_each_row(query, kLocalCatalogueSessionLimit,
                            [this](const storage::Statement& row) -> std::expected<void, LapReadFailure> {
                                auto id_text = catalogue_column<std::optional<std::string>>(row, 0);
                                auto sim = catalogue_column<std::optional<std::string>>(row, 1);
                                auto synced = catalogue_column<std::int64_t>(row, 2);
                                if (!id_text || !sim || !synced) return std::unexpected(LapReadFailure::invalid_data);
                                const auto id = catalogue_row_id(*id_text);
                                if (!id || !is_stored_sync_state(*synced)) {
                                    skipped_ = true;
                                    return {};
                                }
                                CatalogueEntry& entry = snapshot_.entries.emplace_back();
                                entry.id = *id;
                                entry.kind = CatalogueEntryKind::session;
                                entry.sim = sim_from_column(*sim);
                                entry.tombstoned = *synced == 2;
                                entry.telemetry = telemetry::CatalogueTelemetry::unknown;
                                return {};
                            });
    }

    std::expected<void, LapReadFailure> read_laps() {
        static const std::string query = local_lap_query();
        return for_each_row(query, kLocalCatalogueLapLimit,
                            [this](const storage::Statement& row) -> std::expected<void, LapReadFailure> {
                                auto lap_text = catalogue_column<std::optional<std::string>>(row, 0);
                                auto session_text = catalogue_column<std::optional<std::string>>(row, 1);
                                auto sim = catalogue_column<std::optional<std::string>>(row, 2);
                                auto lap_synced = catalogue_column<std::int64_t>(row, 3);
                                auto session_synced = catalogue_column<std::optional<std::int64_t>>(row, 4);
                                auto has_blob = catalogue_column<bool>(row, 5);
                                if (!lap_text || !session_text || !sim || !lap_synced || !session_synced || !has_blob) {
                                    return std::unexpected(LapReadFailure::invalid_data);
                                }
                                const auto lap = catalogue_row_id(*lap_text);
                                const auto session = catalogue_row_id(*session_text);
                                if (!lap || !session || *lap == *session || !is_stored_sync_state(*lap_synced) ||
                                    !*session_synced || !is_stored_sync_state(**session_synced)) {
                                    skipped_ = true;
                                    return {};
                                }
                                CatalogueEntry& entry = snapshot_.entries.emplace_back();
                                entry.id = *lap;
                                entry.kind = CatalogueEntryKind::lap;
                                entry.parent_session_id = *session;
                                entry.sim = sim_from_column(*sim);
                                entry.tombstoned = *lap_synced == 2 || **session_synced == 2;
                                entry.telemetry = *has_blob ? telemetry::CatalogueTelemetry::present
                                                            : telemetry::CatalogueTelemetry::absent;
                                return {};
                            });
    }

    storage::Connection& connection_;
    core::OwnerScopeQueryKeys keys_;
    const ReadBudget& budget_;
    CatalogueSnapshot& snapshot_;
    bool skipped_ = false;
};

CatalogueIssue issue_of_local_failure(LapReadFailure failure) {
    switch (failure) {
        case LapReadFailure::cancelled: return CatalogueIssue::cancelled;
        case LapReadFailure::deadline: return CatalogueIssue::deadline;
        case LapReadFailure::invalid_data: return CatalogueIssue::invalid_data;
        default: return CatalogueIssue::failed;
    }
}

// The guarded part: the budgeted read, the transaction and the listing; on
// success the completeness, checked by the snapshot rules.
std::expected<void, LapReadFailure> fill_local_catalogue(storage::Connection& connection, const ReadBudget& budget,
                                                         CatalogueSnapshot& snapshot) {
    auto guard = begin_budgeted_local_read(connection, budget);
    if (!guard) return std::unexpected(guard.error());
    LocalCatalogueRead read(connection, snapshot.scope, budget, snapshot);
    if (auto listed = read.run(); !listed) return listed;
    if (read.skipped_rows()) {
        snapshot.completeness = CatalogueCompleteness::unavailable;
        snapshot.issue = CatalogueIssue::invalid_data;
    } else if (*snapshot.session_count <= telemetry::kMaxCatalogueSessions &&
               *snapshot.lap_count <= telemetry::kMaxCatalogueLaps) {
        snapshot.completeness = CatalogueCompleteness::complete;
        snapshot.issue = CatalogueIssue::none;
    } else {
        snapshot.completeness = CatalogueCompleteness::partial;
        snapshot.issue = CatalogueIssue::truncation;
    }
    if (telemetry::validate_catalogue_snapshot(snapshot) != telemetry::SnapshotVerdict::valid) {
        return std::unexpected(LapReadFailure::invalid_data);
    }
    return {};
}

}  // namespace

std::string owner_scope_predicate(std::string_view alias, int owner_param, int environment_param) {
    const std::string a(alias);
    const std::string m = std::to_string(owner_param);
    const std::string n = std::to_string(environment_param);
    return "(" + a + ".id IS NOT NULL AND ((?" + m + " IS NULL AND " + a + ".owner_user_id IS NULL) OR (" + a +
           ".owner_user_id=?" + m + " AND " + a + ".owner_environment=?" + n + ")))";
}

const std::string& owner_scope_where_clause() {
    static const std::string clause = owner_scope_predicate("s", 3, 4);
    return clause;
}

telemetry::CatalogueSimulator sim_from_column(const std::optional<std::string>& text) {
    if (text == "iracing") return telemetry::CatalogueSimulator::iracing;
    if (text == "lmu") return telemetry::CatalogueSimulator::lmu;
    return telemetry::CatalogueSimulator::unknown;
}

telemetry::CatalogueSnapshot read_local_catalogue(storage::Connection& connection,
                                                  const LocalCatalogueRequest& request) {
    CatalogueSnapshot snapshot;
    snapshot.scope = request.scope;
    snapshot.snapshot_id = core::new_uuid_v4();
    snapshot.source = telemetry::CatalogueSource::local;
    snapshot.completeness = CatalogueCompleteness::unavailable;
    snapshot.issue = CatalogueIssue::failed;
    if (!core::is_valid_owner_scope(request.scope)) {
        snapshot.issue = CatalogueIssue::invalid_data;
        return snapshot;
    }
    const ReadBudget budget{.cancel = request.cancel,
                            .deadline = request.start + kLocalCatalogueReadBound,
                            .clock = request.clock};
    if (auto filled = fill_local_catalogue(connection, budget, snapshot); !filled) {
        snapshot.completeness = CatalogueCompleteness::unavailable;
        snapshot.issue = issue_of_local_failure(filled.error());
    }
    return snapshot;
}

storage::Result<std::vector<std::uint8_t>> read_local_lap_blob(storage::Connection& connection,
                                                               std::string_view lap_id, std::string_view session_id) {
    return connection.query_value<std::vector<std::uint8_t>>(
        "SELECT telemetry_blob FROM laps WHERE id=?1 AND session_id=?2", lap_id, session_id);
}

}  // namespace zv::history
