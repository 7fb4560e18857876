/*
 * Lists programme results as JSON, either those of one session or those that still have no
 * session. Both commands take the database lock, first link results to sessions and then read the
 * rows, so the linking and the reading happen under one lock. The rows become views through
 * `results_view`, which adds the practice type and, for a session's results, whether the cloud
 * identity is still pending. Errors are carried as text up to `written`, which produces the final
 * reply.
 */
#include "commands/races/program_results.hpp"

#include "commands/history/session_history.hpp"
#include "core/source_identity.hpp"
#include "core/sync_state.hpp"
#include "core/try.hpp"
#include "storage/account_scope.hpp"
#include "storage/programmes/program_activations.hpp"
#include "storage/programmes/program_result_links.hpp"
#include "storage/programmes/program_result_reads.hpp"
#include "storage/time_text.hpp"

#include <chrono>
#include <cmath>
#include <map>
#include <vector>

namespace zv::commands {

namespace {

using core::Json;

// A result rejected with exactly this text counts as waiting for its identity, while other
// rejection texts do not.
constexpr std::string_view kDeferredLmuIdentity = "deferred_lmu_v2_cloud_identity";
constexpr std::int64_t kUnlinkedResultsShown = 50;
// Results enter the unlinked list by a cutoff this far before now. With the clock at 15:00, the
// cutoff passed to the query is 14:00.
constexpr auto kUnlinkedAfter = std::chrono::seconds(3600);

// Text that does not parse gives null just as missing text does, so one damaged column does not
// fail the whole list.
Json stored_json_or_null(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    auto parsed = core::parse_strict(*text);
    return parsed ? std::move(*parsed) : Json(nullptr);
}

// Whether the session's cloud identity still has to become the one this
// result's Le Mans Ultimate evidence names.
storage::Result<bool> result_identity_pending(storage::Connection& connection,
                                              const storage::ProgramResultRecord& row) {
    // The cheap answers come first: a synced row is not pending, a rejected one is judged by its
    // reason alone, and a row without a session or without the evidence is not pending either. The
    // database is asked after these.
    if (row.is_synced != 0) return false;
    if (row.sync_rejected) return *row.sync_rejected == kDeferredLmuIdentity;
    if (!row.session_id) return false;
    if (!storage::outcome_lmu_identity(row.sim, row.outcome_json)) return false;
    const auto identity = ZV_TRY(storage::session_program_identity(connection, *row.session_id));
    const auto stored = ZV_TRY(storage::session_cloud_source_identity(connection, *row.session_id));
    // If either identity is missing there is nothing to compare, and the result is treated as
    // still pending.
    if (!identity || !stored) return true;
    // The programme's identity is formatted as a three-part key first, because the stored one is
    // compared as text.
    return *stored != core::format_three_part_key(*identity);
}

// The activations' practice types, read once per live session id.
class PracticeTypes {
public:
    // Keeps a reference, so the connection must outlive this object. `results_view` makes a new
    // one per call, and the cache lasts for that one list.
    explicit PracticeTypes(storage::Connection& connection) : connection_(connection) {}
    storage::Result<std::optional<std::string>> of(const std::string& live_session_id) {
        if (const auto found = known_.find(live_session_id); found != known_.end()) return found->second;
        auto read = ZV_TRY(storage::activation_practice_type(connection_, live_session_id));
        // An absent practice type is remembered too, so it is not looked up again for the next
        // row. A failed read returns before this line and is not cached.
        known_.emplace(live_session_id, read);
        return read;
    }

private:
    storage::Connection& connection_;
    std::map<std::string, std::optional<std::string>> known_;
};

// Builds one view per row in the given order. The first failed read ends the whole list with its
// error text, and no partial list is returned.
std::expected<Json, std::string> results_view(storage::Connection& connection,
                                              const std::vector<storage::ProgramResultRecord>& rows,
                                              bool with_identity) {
    PracticeTypes types(connection);
    Json list = Json::array();
    for (const auto& row : rows) {
        auto type = types.of(row.live_session_id);
        if (!type) return std::unexpected(database_error_text(std::move(type.error())));
        bool pending = false;
        // Callers that pass false skip the identity reads, and their views carry `identityPending`
        // as false.
        if (with_identity) {
            auto read = result_identity_pending(connection, row);
            if (!read) return std::unexpected(database_error_text(std::move(read.error())));
            pending = *read;
        }
        list.push_back(programme_result_view_json(row, *type, pending));
    }
    return list;
}

// Passes an earlier error through unchanged. Writing can fail as well, and then its message
// becomes the command's error.
CommandReply written(std::expected<Json, std::string> list) {
    if (!list) return std::unexpected(std::move(list.error()));
    auto text = core::write_json_finite(*list);
    if (!text) return std::unexpected(std::move(text.error().message));
    return std::move(*text);
}

}  // namespace

// Maps a stored row to the front end's view. The stored JSON columns are embedded as values, not
// as quoted text, and an empty close reason becomes null.
Json programme_result_view_json(const storage::ProgramResultRecord& row, const std::optional<std::string>& practice_type,
                                bool identity_pending) {
    // JSON has no form for NaN or infinity, so such a temperature is shown as null, like a missing
    // one.
    const auto temperature = row.track_surface_temp_c && std::isfinite(*row.track_surface_temp_c)
                                 ? Json(*row.track_surface_temp_c)
                                 : Json(nullptr);
    return Json{{"id", row.id},
                {"sessionId", core::optional_json(row.session_id)},
                {"liveSessionId", row.live_session_id},
                {"practiceType", core::optional_json(practice_type)},
                {"raceEventId", core::optional_json(row.race_event_id)},
                {"preparationId", core::optional_json(row.preparation_id)},
                {"phaseId", core::optional_json(row.phase_id)},
                {"stintIndex", row.stint_index},
                {"attempt", row.attempt},
                {"run", row.run},
                {"origin", row.origin},
                {"outcome", row.outcome},
                {"closeReason", row.close_reason.empty() ? Json(nullptr) : Json(row.close_reason)},
                {"result", stored_json_or_null(row.outcome_json)},
                {"plan", stored_json_or_null(row.plan_json)},
                {"sectorSplits", stored_json_or_null(row.sector_splits_json)},
                {"trackSurfaceTempC", temperature},
                {"conditions", stored_json_or_null(row.conditions_json)},
                {"openedAt", storage::rfc3339_text(row.opened_at)},
                {"closedAt", storage::rfc3339_text(row.closed_at)},
                {"isSynced", row.is_synced == 1},
                {"syncRejected", core::optional_json(row.sync_rejected)},
                {"identityPending", identity_pending}};
}

core::async::Task<CommandReply> program_results_for_session(LocalRead local, std::string session_id) {
    const std::optional<core::AccountKey> account = core::current_account(*local.state);
    auto lock = co_await local.db.lock_async();
    // Runs before any result is linked or read, so a failed stamp ends the command with nothing
    // listed.
    ZV_CO_TRY_VOID(ensure_history_account_stamp(*lock, account));
    auto scope = storage::active_account_scope(*lock);
    if (!scope) co_return std::unexpected(database_error_text(std::move(scope.error())));
    // Linking comes before the query so that results which can be matched to this session now are
    // already in the list. A linking failure fails the command.
    if (auto linked = storage::link_program_results_to_sessions(*lock, local.clock); !linked) {
        co_return std::unexpected(database_error_text(std::move(linked.error())));
    }
    auto rows = storage::session_program_results(*lock, session_id, *scope);
    if (!rows) co_return std::unexpected(database_error_text(std::move(rows.error())));
    co_return written(results_view(*lock, *rows, true));
}

core::async::Task<CommandReply> program_unlinked_results(LocalRead local) {
    const std::optional<core::AccountKey> account = core::current_account(*local.state);
    // With nobody signed in the answer is an empty list, not an error, and the database lock is
    // not taken.
    if (!account) co_return std::string("[]");
    auto lock = co_await local.db.lock_async();
    // Linking first keeps a result that has found its session out of the unlinked list.
    if (auto linked = storage::link_program_results_to_sessions(*lock, local.clock); !linked) {
        co_return std::unexpected(database_error_text(std::move(linked.error())));
    }
    // Uses the service's clock, not the system's directly, so the cutoff follows whatever clock
    // the service was given.
    const auto before = local.clock.wall_now() - kUnlinkedAfter;
    auto rows = storage::unlinked_program_results(*lock, account->owner_user_id, account->environment, before,
                                                  kUnlinkedResultsShown);
    if (!rows) co_return std::unexpected(database_error_text(std::move(rows.error())));
    co_return written(results_view(*lock, *rows, false));
}

}  // namespace zv::commands
