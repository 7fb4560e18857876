/*
 * Builds one snapshot of an owner's stored sessions and laps and decides how far it can be relied
 * on. read_local_catalogue starts from a failed, unavailable snapshot, and fill_local_catalogue
 * then arms the budget guard and runs LocalCatalogueRead, which appends to that same snapshot.
 * Inside one transaction the totals are read first, then the sessions, then the laps. The verdict
 * follows from skipped rows and from the totals against the limits, and an error on the way
 * becomes an issue in the snapshot instead of an error for the caller.
 */
#include "history/local_catalogue.hpp"

#include "history/budgeted_local_read.hpp"
#include "storage/sessions/local_catalogue_rows.hpp"
#include "core/uuid.hpp"
#include "core/try.hpp"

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

// These cap the rows listed, while the totals are compared with the same constants later. The two
// must stay in step: with 513 sessions stored, 512 are listed and the snapshot is marked partial.
constexpr std::int64_t kLocalCatalogueSessionLimit = static_cast<std::int64_t>(telemetry::kMaxCatalogueSessions);
constexpr std::int64_t kLocalCatalogueLapLimit = static_cast<std::int64_t>(telemetry::kMaxCatalogueLaps);

// A usable stored id: a UUID that is not nil.
std::optional<core::Uuid> catalogue_row_id(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto id = core::parse_uuid(*text);
    // The nil id parses like any other UUID, so it needs a test of its own.
    if (!id || *id == core::Uuid{}) return std::nullopt;
    return id;
}

// 0 and 1 are live rows and 2 is a row removed in the cloud. A row with 3 or -1 is skipped, not
// guessed to be live.
bool is_stored_sync_state(std::int64_t value) { return value >= 0 && value <= 2; }

// The steps between arming the guard and the end of the transaction; the
// entries and counts gathered stay in the snapshot whatever happens.
class LocalCatalogueRead {
public:
    // The scope is copied, but the connection, the budget and the snapshot are held by reference
    // and must outlive this object.
    LocalCatalogueRead(storage::Connection& connection, const core::OwnerScope& scope, const ReadBudget& budget,
                       CatalogueSnapshot& snapshot)
        : connection_(connection), scope_(scope), budget_(budget), snapshot_(snapshot) {}

    // Tells about the whole listing only after run() has succeeded, because a failed run may stop
    // before the remaining rows are seen.
    bool skipped_rows() const { return skipped_; }

    // The totals come first because the entry list is sized from them, and they share the
    // transaction with both listings so that totals and rows describe the same state.
    std::expected<void, LapReadFailure> run() {
        auto transaction = ZV_TRY(map_read_failure(storage::Transaction::begin(connection_), budget_));
        if (auto counted = read_counts(); !counted) return counted;
        if (auto sessions = read_sessions(); !sessions) return sessions;
        if (auto laps = read_laps(); !laps) return laps;
        // Catches a budget that ran out after the last row, so that a late listing is not reported
        // as complete.
        if (auto in_time = telemetry::check_read_budget(budget_); !in_time) return in_time;
        // Nothing was written, so a rollback is enough to end the transaction; if it fails, the
        // read still fails.
        return map_read_failure(transaction.rollback(), budget_);
    }

private:
    std::expected<void, LapReadFailure> read_counts() {
        auto counts = ZV_TRY(storage::read_catalogue_counts(connection_, scope_, budget_));
        // The totals are stored uncapped, since the verdict needs to see the excess. Only the
        // reservation is capped: 600 sessions and 100 laps reserve 512 + 100 = 612 entries.
        snapshot_.session_count = counts.sessions;
        snapshot_.lap_count = counts.laps;
        // Entries are large; growing the list row by row would move them again and again.
        snapshot_.entries.reserve(std::min<std::uint64_t>(*snapshot_.session_count, telemetry::kMaxCatalogueSessions) +
                                  std::min<std::uint64_t>(*snapshot_.lap_count, telemetry::kMaxCatalogueLaps));
        return {};
    }

    std::expected<void, LapReadFailure> read_sessions() {
        return storage::read_catalogue_sessions(
            connection_, scope_, kLocalCatalogueSessionLimit, budget_,
            [this](const storage::CatalogueSessionRow& row) -> std::expected<void, LapReadFailure> {
                const auto id = catalogue_row_id(row.id);
                if (!id || !is_stored_sync_state(row.is_synced)) {
                    // An unusable row is noted and answered with success, so one bad row does not
                    // end the listing.
                    skipped_ = true;
                    return {};
                }
                CatalogueEntry& entry = snapshot_.entries.emplace_back();
                entry.id = *id;
                entry.kind = CatalogueEntryKind::session;
                entry.sim = sim_from_column(row.sim);
                entry.tombstoned = row.is_synced == 2;
                // No sample blob is looked at for a session, so this says unknown and not absent.
                entry.telemetry = telemetry::CatalogueTelemetry::unknown;
                return {};
            });
    }

    std::expected<void, LapReadFailure> read_laps() {
        return storage::read_catalogue_laps(
            connection_, scope_, kLocalCatalogueLapLimit, budget_,
            [this](const storage::CatalogueLapRow& row) -> std::expected<void, LapReadFailure> {
                const auto lap = catalogue_row_id(row.id);
                const auto session = catalogue_row_id(row.session_id);
                // A lap also needs a usable session: its id must parse and differ from the lap's
                // own, and the session's sync state must be present and in range.
                if (!lap || !session || *lap == *session || !is_stored_sync_state(row.is_synced) ||
                    !row.session_synced || !is_stored_sync_state(*row.session_synced)) {
                    skipped_ = true;
                    return {};
                }
                CatalogueEntry& entry = snapshot_.entries.emplace_back();
                entry.id = *lap;
                entry.kind = CatalogueEntryKind::lap;
                entry.parent_session_id = *session;
                entry.sim = sim_from_column(row.sim);
                // A lap goes with its session: a lap in state 1 under a session in state 2 is
                // tombstoned.
                entry.tombstoned = row.is_synced == 2 || *row.session_synced == 2;
                entry.telemetry = row.has_blob ? telemetry::CatalogueTelemetry::present
                                               : telemetry::CatalogueTelemetry::absent;
                return {};
            });
    }

    storage::Connection& connection_;
    core::OwnerScope scope_;
    const ReadBudget& budget_;
    CatalogueSnapshot& snapshot_;
    bool skipped_ = false;
};

// Failures without an issue of their own, such as a database error, end up as failed.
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
    // The guard lives until this function returns, so it outlasts the transaction inside run().
    auto guard = ZV_TRY(begin_budgeted_local_read(connection, budget));
    LocalCatalogueRead read(connection, snapshot.scope, budget, snapshot);
    if (auto listed = read.run(); !listed) return listed;
    // Skipped rows outrank truncation: 600 sessions with one bad id among the listed rows give
    // invalid_data, not truncation.
    if (read.skipped_rows()) {
        snapshot.completeness = CatalogueCompleteness::unavailable;
        snapshot.issue = CatalogueIssue::invalid_data;
    } else if (*snapshot.session_count <= telemetry::kMaxCatalogueSessions &&
               *snapshot.lap_count <= telemetry::kMaxCatalogueLaps) {
        // Totals equal to the limits still count as complete.
        snapshot.completeness = CatalogueCompleteness::complete;
        snapshot.issue = CatalogueIssue::none;
    } else {
        snapshot.completeness = CatalogueCompleteness::partial;
        snapshot.issue = CatalogueIssue::truncation;
    }
    // Runs after the verdict is set because the rules check completeness and issue together with
    // the entries.
    if (telemetry::validate_catalogue_snapshot(snapshot) != telemetry::SnapshotVerdict::valid) {
        return std::unexpected(LapReadFailure::invalid_data);
    }
    return {};
}

}  // namespace

const std::string& owner_scope_where_clause() {
    // Built on the first call and kept for the life of the program, so callers may hold on to the
    // reference.
    static const std::string clause = owner_scope_predicate("s", 3, 4);
    return clause;
}

telemetry::CatalogueSimulator sim_from_column(const std::optional<std::string>& text) {
    // An empty optional equals no text, so NULL falls through to unknown. The match is exact:
    // "LMU" is unknown too.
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
    // An invalid scope is turned away before the database is touched.
    if (!core::is_valid_owner_scope(request.scope)) {
        snapshot.issue = CatalogueIssue::invalid_data;
        return snapshot;
    }
    // The deadline counts from the start of the command, not from this call: if 2 s went by while
    // waiting for the database lock, 1 s is left.
    const ReadBudget budget{.cancel = request.cancel,
                            .deadline = request.start + kLocalCatalogueReadBound,
                            .clock = request.clock};
    if (auto filled = fill_local_catalogue(connection, budget, snapshot); !filled) {
        // Completeness has to be reset here, because it may already say complete when the snapshot
        // rules reject the result.
        snapshot.completeness = CatalogueCompleteness::unavailable;
        snapshot.issue = issue_of_local_failure(filled.error());
    }
    return snapshot;
}

}  // namespace zv::history
