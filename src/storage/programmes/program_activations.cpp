/*
 * Keeps programme activations and ties those of origin 'preparation' to sessions in two steps.
 * link_activations_to_sessions takes the sessions named by an activation's results, or a single
 * match by time when there are none, and files a link row as pending or conflict.
 * apply_activation_link later settles a pending link and writes the phase to the session in one
 * transaction. link_state guards that step: once a link has left 'pending' it is neither listed
 * nor settled again. The remaining functions read run history and met items out of the stored
 * results.
 */
#include "storage/programmes/program_activations.hpp"

#include "core/json.hpp"
#include "core/log_fmt.hpp"
#include "core/try.hpp"
#include "storage/internal/row_reader.hpp"
#include "storage/internal/session_span.hpp"

#include <utility>

namespace zv::storage {

namespace program_activation_sql {

// ?8 is the origin and is used twice: as the stored column and to choose link_state. A 'preset'
// starts at 'none', a 'preparation' at 'pending', and another origin gets NULL because the CASE
// has no ELSE.
constexpr std::string_view kInsert =
    "INSERT INTO program_activations (live_session_id, owner_user_id, owner_environment, sim, session_scope, "
    "car_name, track_name, origin, preset_id, race_event_id, practice_type, preparation_id, phase_id, activated_at, "
    "link_state) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
    "CASE WHEN ?8 = 'preset' THEN 'none' WHEN ?8 = 'preparation' THEN 'pending' END)";

// Only a row nothing refers to yet: an activation whose programme never ran.
constexpr std::string_view kDeleteUnused =
    "DELETE FROM program_activations WHERE live_session_id = ?1 "
    "AND NOT EXISTS (SELECT 1 FROM program_results r WHERE r.live_session_id = ?1)";

constexpr std::string_view kPracticeType = "SELECT practice_type FROM program_activations WHERE live_session_id = ?1";

// A result counts through either arm: by its own sim, car and track, or by the scope of its
// activation. The LEFT JOIN keeps results without an activation for the first arm, and a NULL ?5
// switches the second one off. Runs 2 and 5 give 5; no matching row gives 0, so a caller need not
// handle NULL.
constexpr std::string_view kLatestRun =
    "SELECT COALESCE(MAX(r.run), 0) FROM program_results r "
    "LEFT JOIN program_activations a ON a.live_session_id = r.live_session_id "
    "WHERE (r.sim = ?1 AND r.car_name IS ?2 AND r.track_name IS ?3 AND julianday(r.closed_at) >= julianday(?4)) "
    "OR (?5 IS NOT NULL AND a.sim = ?1 AND a.session_scope = ?5 AND julianday(a.activated_at) >= julianday(?4))";

// IS makes a NULL filter match only rows where the column is NULL; it is not a wildcard. A filter
// without preset_id therefore skips the runs of every preset. There is no ORDER BY, so the order
// of the rows must not be relied on.
constexpr std::string_view kRunHistory =
    "SELECT r.plan_json, r.attempt, r.run, r.outcome, r.outcome_json FROM program_results r "
    "JOIN program_activations a ON a.live_session_id = r.live_session_id "
    "WHERE a.sim IS ?1 AND a.session_scope IS ?2 AND a.origin = ?3 AND a.owner_user_id IS ?4 "
    "AND a.owner_environment IS ?5 AND a.preset_id IS ?6 AND a.preparation_id IS ?7 AND a.phase_id IS ?8 "
    "AND julianday(a.activated_at) >= julianday(?9)";

constexpr std::string_view kSessionRaceFacts =
    "SELECT race_event_id, practice_type, preparation_phase_id FROM sessions WHERE id = ?1";

// An activation qualifies when it has no link at all, or when one of its results names a session
// it is not linked to. With a link to s1 and results in s1 and s2 it is returned again because of
// s2. Oldest first also decides who gets a contested session: the earlier activation files its
// link first, and the later one then finds the session claimed.
constexpr std::string_view kNeedingLinks =
    "SELECT a.live_session_id, a.owner_user_id, a.owner_environment, a.sim, a.car_name, a.track_name, "
    "a.activated_at, a.race_event_id FROM program_activations a WHERE a.origin = 'preparation' AND ("
    "NOT EXISTS (SELECT 1 FROM program_activation_sessions l WHERE l.live_session_id = a.live_session_id) "
    "OR EXISTS (SELECT 1 FROM program_results r WHERE r.live_session_id = a.live_session_id "
    "AND r.session_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM program_activation_sessions l "
    "WHERE l.live_session_id = a.live_session_id AND l.session_id = r.session_id))) "
    "ORDER BY julianday(a.activated_at), a.live_session_id";

constexpr std::string_view kResultSessions =
    "SELECT DISTINCT session_id FROM program_results WHERE live_session_id = ?1 AND session_id IS NOT NULL "
    "ORDER BY session_id";

// LIMIT 2 is enough to tell a single match from an ambiguous one. The slack widens the start only:
// were it 2000 ms, a session starting at 10000 would accept an activation at 8000 but not at 7999,
// while one past end_ms is refused without tolerance. A NULL bound makes the test NULL and drops
// the session.
constexpr std::string_view kWindowSessions =
    "SELECT id FROM (SELECT s.id AS id, " ZV_SESSION_START_MS " AS start_ms, " ZV_SESSION_END_MS " AS end_ms, "
    ZV_JULIAN_MS("?4") " AS at_ms FROM sessions s WHERE s.sim = ?1 AND s.car_name = ?2 AND s.track_name = ?3) "
    "WHERE start_ms - " ZV_PROGRAMME_MODEL_WINDOW_SLACK_MS " <= at_ms AND at_ms <= end_ms ORDER BY id LIMIT 2";

// Both tables are asked because a result can name a session before a link for it has been filed.
// The <> leaves out the activation's own rows.
constexpr std::string_view kClaimedElsewhere =
    "SELECT EXISTS (SELECT 1 FROM program_results WHERE session_id = ?1 AND live_session_id <> ?2) "
    "OR EXISTS (SELECT 1 FROM program_activation_sessions WHERE session_id = ?1 AND live_session_id <> ?2)";

constexpr std::string_view kLinkExists =
    "SELECT EXISTS (SELECT 1 FROM program_activation_sessions WHERE live_session_id = ?1 AND session_id = ?2)";

constexpr std::string_view kSessionOwnerAndRace =
    "SELECT owner_user_id, owner_environment, race_event_id FROM sessions WHERE id = ?1";

// A link that already exists is ignored, keeping its state and time, and the statement then
// reports 0 changed rows.
constexpr std::string_view kInsertLink =
    "INSERT OR IGNORE INTO program_activation_sessions (live_session_id, session_id, link_state, link_updated_at) "
    "VALUES (?1, ?2, ?3, ?4)";

// Only the activation's owner and environment are compared here, and with =, so activations
// without an owner are not listed.
constexpr std::string_view kPendingLinks =
    "SELECT l.live_session_id, l.session_id, a.race_event_id, a.practice_type, a.preparation_id, a.phase_id "
    "FROM program_activation_sessions l JOIN program_activations a ON a.live_session_id = l.live_session_id "
    "WHERE l.link_state = 'pending' AND a.origin = 'preparation' AND a.owner_user_id = ?1 "
    "AND a.owner_environment = ?2 ORDER BY julianday(a.activated_at), l.live_session_id, l.session_id";

// The test for 'pending' makes settling a one-time step: the first call changes 1 row, a repeat
// changes 0, and a 'conflict' link is not touched.
constexpr std::string_view kSettleLink =
    "UPDATE program_activation_sessions SET link_state = ?3, link_updated_at = ?4 "
    "WHERE live_session_id = ?1 AND session_id = ?2 AND link_state = 'pending'";

// Queues the session for upload again only if the phase really changes. A session at is_synced 1
// with phase p1 drops to 0 when set to p2 and stays 1 when set to p1 again; values other than 1
// are kept. The CASE still sees the old phase because SQLite reads the row before assigning.
constexpr std::string_view kSetPhase =
    "UPDATE sessions SET is_synced = CASE WHEN is_synced = 1 AND preparation_phase_id IS NOT ?2 THEN 0 "
    "ELSE is_synced END, preparation_phase_id = ?2 WHERE id = ?1";

// The account's preparation results that count towards a met item, one row
// per primary objective. Version-2 evidence is judged again by the engine,
// so its objectives count whatever "met" says.
#define ZV_MET_ITEMS_FROM                                                                                          \
    "FROM program_results r JOIN program_activations a ON a.live_session_id = r.live_session_id, "                 \
    "json_each(r.outcome_json, '$.objectives') o "                                                                  \
    "WHERE r.preparation_id = ?1 AND r.origin = 'preparation' AND r.phase_id IS NOT NULL "                          \
    "AND a.owner_user_id = ?2 AND a.owner_environment = ?3 AND json_type(r.outcome_json, '$.objectives') = 'array' " \
    "AND (r.outcome IN ('perfect', 'partial') OR " ZV_V2_EVIDENCE ") "                                              \
    "AND json_extract(o.value, '$.role') = 'primary' AND json_type(o.value, '$.itemId') = 'text' "                  \
    "AND (json_type(o.value, '$.met') = 'true' OR " ZV_V2_EVIDENCE ") "
// ZV_MET_ITEMS_FROM may use this name before its definition since macros expand where they are
// used, so both must stay defined until the two selects below. The type test comes with the value
// test because 2.0 equals 2 in SQL but has the JSON type 'real'.
#define ZV_V2_EVIDENCE \
    "(json_type(r.outcome_json, '$.evidence.version') = 'integer' AND json_extract(r.outcome_json, '$.evidence.version') = 2)"

// Grouping includes the plan and outcome texts, so an item met in two runs with different outcomes
// gives two rows, while identical texts collapse into one. MAX over the comparison is 1 if at
// least one result in the group was 'perfect'.
constexpr std::string_view kMetItems =
    "SELECT r.phase_id, json_extract(o.value, '$.itemId') AS item, MAX(r.outcome = 'perfect'), r.plan_json, "
    "r.outcome_json " ZV_MET_ITEMS_FROM
    "GROUP BY r.phase_id, item, r.plan_json, r.outcome_json ORDER BY r.phase_id, item";

// The constant 0 fills the place of the 'perfect' column so that met_items can read both selects
// by the same positions; any_perfect says nothing about these rows. The extra AND relies on the
// shared text ending inside its WHERE clause.
constexpr std::string_view kUnsyncedMetItems =
    "SELECT DISTINCT r.phase_id, json_extract(o.value, '$.itemId') AS item, 0, r.plan_json, r.outcome_json "
    ZV_MET_ITEMS_FROM "AND r.is_synced = 0 ORDER BY r.phase_id, item";

#undef ZV_MET_ITEMS_FROM
#undef ZV_V2_EVIDENCE

// The arguments bind in order to ?1, ?2 and so on, so a call must list them in the statement's
// numbering. read_row fills one T per row by column position.
template <class T, class ReadRow, class... Args>
Result<std::vector<T>> query_rows(Connection& connection, std::string_view sql, ReadRow read_row,
                                  const Args&... args) {
    auto stmt = ZV_TRY(connection.prepare(sql));
    ZV_TRY(stmt.bind_all(args...));
    return read_rows<T>(stmt, read_row);
}

// The first row of a query that names at most one, or none.
template <class T>
Result<std::optional<T>> first_row(Result<std::vector<T>> rows) {
    if (!rows) return std::unexpected(rows.error());
    // No row is a success with an empty optional, which lets a caller tell a missing session from
    // a failed query.
    if (rows->empty()) return std::optional<T>{};
    return std::optional<T>(std::move(rows->front()));
}

// Serves kMetItems and kUnsyncedMetItems, so a column added or moved in one select has to change
// in the other and in the reader below.
Result<std::vector<PreparationMetItem>> met_items(Connection& connection, std::string_view sql,
                                                  std::string_view preparation_id, std::string_view owner,
                                                  std::string_view environment) {
    return query_rows<PreparationMetItem>(
        connection, sql,
        [](RowReader& r, PreparationMetItem& item) {
            r.read(0, item.phase_id);
            r.read(1, item.item_id);
            r.read(2, item.any_perfect);
            r.read(3, item.plan_json);
            r.read(4, item.outcome_json);
        },
        preparation_id, owner, environment);
}

void log_programme(core::log::Level level, std::string_view message) {
    core::log::event(core::log::logger<"storage::program">(), level, message);
}

}  // namespace program_activation_sql

namespace sql_a = program_activation_sql;  // unique: unity batches share one scope

// The values follow kInsert's numbering, with origin eighth, where the link_state CASE expects it.
// activated_at comes from the clock at the time of the call, not from the passed activation.
Result<void> insert_program_activation(Connection& connection, const ProgramActivation& a, const core::Clock& clock) {
    ZV_TRY(connection.execute(sql_a::kInsert, a.live_session_id, a.owner_user_id, a.owner_environment, a.sim,
                              a.session_scope, a.car_name, a.track_name, a.origin, a.preset_id,
                              a.race_event_id, a.practice_type, a.preparation_id, a.phase_id,
                              now_text(clock)));
    return {};
}

// False means that no row went: either the id is unknown or a result already refers to the
// activation.
Result<bool> delete_unused_program_activation(Connection& connection, std::string_view live_session_id) {
    const int removed = ZV_TRY(connection.execute(sql_a::kDeleteUnused, live_session_id));
    return removed > 0;
}

// The outer optional stands for the row, the inner one for a NULL column. Both collapse into an
// empty result, so a caller cannot tell an unknown activation from one without a practice type.
Result<std::optional<std::string>> activation_practice_type(Connection& connection, std::string_view live_session_id) {
    auto value = ZV_TRY(connection.query_optional<std::optional<std::string>>(sql_a::kPracticeType, live_session_id));
    if (!value) return std::optional<std::string>{};
    return std::move(*value);
}

// The time is passed as text, but the statement compares through julianday, so it is instants that
// are compared and not the spelling of two timestamps.
Result<std::int64_t> latest_program_run(Connection& connection, std::string_view sim,
                                        const std::optional<std::string>& car_name,
                                        const std::optional<std::string>& track_name, core::WallTime since,
                                        const std::optional<std::string>& session_scope) {
    return connection.query_value<std::int64_t>(sql_a::kLatestRun, sim, car_name, track_name, rfc3339_text(since),
                                                session_scope);
}

Result<std::vector<ProgramRunHistoryRow>> program_run_history(Connection& connection, const ProgramRunFilter& f) {
    return sql_a::query_rows<ProgramRunHistoryRow>(
        connection, sql_a::kRunHistory,
        [](RowReader& r, ProgramRunHistoryRow& row) {
            r.read(0, row.plan_json);
            r.read(1, row.attempt);
            r.read(2, row.run);
            r.read(3, row.outcome);
            r.read(4, row.outcome_json);
        },
        f.sim, f.session_scope, f.origin, f.owner, f.environment, f.preset_id, f.preparation_id, f.phase_id,
        rfc3339_text(f.since));
}

Result<std::optional<SessionRaceFacts>> session_race_facts(Connection& connection, std::string_view session_id) {
    return sql_a::first_row(sql_a::query_rows<SessionRaceFacts>(
        connection, sql_a::kSessionRaceFacts,
        [](RowReader& r, SessionRaceFacts& facts) {
            r.read(0, facts.race_event_id);
            r.read(1, facts.practice_type);
            r.read(2, facts.preparation_phase_id);
        },
        session_id));
}

// Adds the outcome's evidence, with owner and environment, to the plan under three underscore
// keys, but only when the evidence version is the integer 2. With version 1, or an outcome that
// does not parse, the plan comes back in canonical form without them. A plan that does not parse
// becomes the JSON text null. Keys of the same names already in the plan are overwritten.
std::string carry_v2_evidence(std::string_view plan_json, std::string_view outcome_json, std::string_view owner,
                              std::string_view environment) {
    auto parsed_plan = core::parse_strict(plan_json);
    core::Json plan = parsed_plan ? std::move(*parsed_plan) : core::Json(nullptr);
    auto outcome = core::parse_strict(outcome_json);
    if (plan.is_object() && outcome && outcome->is_object()) {
        // The object tests above have to come first, because value() throws on other JSON types.
        // The null default makes an outcome without evidence fail the integer test instead of
        // raising an error.
        const core::Json& version = outcome->value("/evidence/version"_json_pointer, core::Json(nullptr));
        if (version.is_number_integer() && version == 2) {
            plan["_v2Evidence"] = outcome->value("/evidence"_json_pointer, core::Json(nullptr));
            plan["_v2Owner"] = owner;
            plan["_v2Environment"] = environment;
        }
    }
    return core::canonical_json(plan);
}

Result<std::vector<ActivationNeedingLinks>> activations_needing_links(Connection& connection) {
    return sql_a::query_rows<ActivationNeedingLinks>(connection, sql_a::kNeedingLinks,
                                                     [](RowReader& r, ActivationNeedingLinks& a) {
                                                         r.read(0, a.live_session_id);
                                                         r.read(1, a.owner_user_id);
                                                         r.read(2, a.owner_environment);
                                                         r.read(3, a.sim);
                                                         r.read(4, a.car_name);
                                                         r.read(5, a.track_name);
                                                         r.read(6, a.activated_at);
                                                         r.read(7, a.race_event_id);
                                                     });
}

Result<std::vector<std::string>> activation_result_sessions(Connection& connection, std::string_view live_session_id) {
    auto stmt = ZV_TRY(connection.prepare(sql_a::kResultSessions));
    ZV_TRY(stmt.bind_all(live_session_id));
    return read_text_column(stmt);
}

// Returns at most two ids. Two mean "ambiguous" and not "exactly two", so callers should only act
// on a single one.
Result<std::vector<std::string>> activation_window_sessions(Connection& connection, std::string_view sim,
                                                            std::string_view car_name, std::string_view track_name,
                                                            std::string_view activated_at) {
    auto stmt = ZV_TRY(connection.prepare(sql_a::kWindowSessions));
    ZV_TRY(stmt.bind_all(sim, car_name, track_name, activated_at));
    return read_text_column(stmt);
}

Result<bool> session_claimed_elsewhere(Connection& connection, std::string_view session_id,
                                       std::string_view live_session_id) {
    return connection.query_value<bool>(sql_a::kClaimedElsewhere, session_id, live_session_id);
}

Result<bool> activation_link_exists(Connection& connection, std::string_view live_session_id,
                                    std::string_view session_id) {
    return connection.query_value<bool>(sql_a::kLinkExists, live_session_id, session_id);
}

Result<std::optional<SessionOwnerAndRace>> session_owner_and_race(Connection& connection, std::string_view session_id) {
    return sql_a::first_row(sql_a::query_rows<SessionOwnerAndRace>(
        connection, sql_a::kSessionOwnerAndRace,
        [](RowReader& r, SessionOwnerAndRace& s) {
            r.read(0, s.owner_user_id);
            r.read(1, s.owner_environment);
            r.read(2, s.race_event_id);
        },
        session_id));
}

// Returns 1 for a new link and 0 when the row was ignored, so the result can be added to a count.
Result<int> insert_activation_link(Connection& connection, std::string_view live_session_id,
                                   std::string_view session_id, std::string_view state, std::string_view time) {
    return connection.execute(sql_a::kInsertLink, live_session_id, session_id, state, time);
}

Result<std::vector<PendingActivationLink>> pending_activation_links(Connection& connection, std::string_view owner,
                                                                    std::string_view environment) {
    return sql_a::query_rows<PendingActivationLink>(
        connection, sql_a::kPendingLinks,
        [](RowReader& r, PendingActivationLink& l) {
            r.read(0, l.live_session_id);
            r.read(1, l.session_id);
            r.read(2, l.race_event_id);
            r.read(3, l.practice_type);
            r.read(4, l.preparation_id);
            r.read(5, l.phase_id);
        },
        owner, environment);
}

Result<int> settle_activation_link(Connection& connection, std::string_view live_session_id,
                                   std::string_view session_id, std::string_view state, std::string_view time) {
    return connection.execute(sql_a::kSettleLink, live_session_id, session_id, state, time);
}

Result<int> set_session_preparation_phase(Connection& connection, std::string_view session_id,
                                          std::string_view phase_id) {
    return connection.execute(sql_a::kSetPhase, session_id, phase_id);
}

// Returns how many links were filed. It opens no transaction itself, so links filed before an
// error remain unless the caller rolls back. Running it again is harmless to existing links: they
// are skipped, and activations still lacking one are tried afresh.
Result<int> link_activations_to_sessions(Connection& connection, const core::Clock& clock) {
    auto activations = ZV_TRY(activations_needing_links(connection));
    int filed = 0;
    for (const auto& activation : activations) {
        auto sessions = ZV_TRY(activation_result_sessions(connection, activation.live_session_id));
        // Results are the stronger evidence, so the time window is asked only when they name no
        // session. The three tests also guard the dereferences in the call below.
        if (sessions.empty() && activation.sim && activation.car_name && activation.track_name) {
            auto window = ZV_TRY(activation_window_sessions(connection, *activation.sim, *activation.car_name,
                                                            *activation.track_name, activation.activated_at));
            // With no match or two, nothing is filed, and the activation is returned again by the
            // next run, when further sessions may have been stored.
            if (window.size() == 1) {
                auto claimed =
                    ZV_TRY(session_claimed_elsewhere(connection, window.front(), activation.live_session_id));
                if (claimed) {
                    sql_a::log_programme(core::log::Level::warn,
                        "[programme] the activation's window names a session another activation claims; not linked");
                } else {
                    sessions.push_back(std::move(window.front()));
                }
            }
        }
        for (const auto& session_id : sessions) {
            auto exists = ZV_TRY(activation_link_exists(connection, activation.live_session_id, session_id));
            // An activation comes back with all its result sessions, including those linked in an
            // earlier run.
            if (exists) continue;
            auto session = ZV_TRY(session_owner_and_race(connection, session_id));
            if (!session) continue;  // removed since the lookup; nothing to link
            // User and environment must both match, so the same user in another environment is
            // refused, as is a session without an owner. An activation without an owner skips this
            // test. No link row is written on refusal, so the activation is examined again next
            // time.
            if (activation.owner_user_id && (session->owner_user_id != activation.owner_user_id ||
                                             session->owner_environment != activation.owner_environment)) {
                sql_a::log_programme(core::log::Level::warn, "a programme activation's session belongs to another account; not linked");
                continue;
            }
            std::string_view state = "pending";
            // A session without a race stays 'pending'. One linked to race r1 while the activation
            // names r2 gets 'conflict': the row is still filed, which stops the activation from
            // being returned for this session, but pending_activation_links does not list it.
            if (session->race_event_id && session->race_event_id != activation.race_event_id) {
                state = "conflict";
                sql_a::log_programme(core::log::Level::warn,
                    "the session is already linked to another race; the programme's link is not applied");
            }
            auto inserted = ZV_TRY(insert_activation_link(connection, activation.live_session_id, session_id, state,
                                                          now_text(clock)));
            filed += inserted;
            sql_a::log_programme(core::log::Level::info, "[programme] session link filed");
        }
    }
    return filed;
}

// Returns true only for the call that settles the link. Of two calls for the same link the first
// gets 1 changed row and writes the phase, and the second gets 0 and returns false.
Result<bool> apply_activation_link(Connection& connection, std::string_view live_session_id,
                                   std::string_view session_id, std::string_view phase_id, const core::Clock& clock) {
    // Immediate mode takes the write lock at the start rather than at the first update. Settling
    // and setting the phase must commit together: a link marked 'applied' on its own would not be
    // offered again, and the session would keep its old phase.
    auto tx = ZV_TRY(Transaction::begin(connection, Transaction::Mode::immediate));
    const int settled =
        ZV_TRY(settle_activation_link(connection, live_session_id, session_id, "applied", now_text(clock)));
    // A link another run settled already keeps the session as that run left it.
    if (settled > 0) ZV_TRY(set_session_preparation_phase(connection, session_id, phase_id));
    ZV_TRY(tx.commit());
    return settled > 0;
}

Result<std::vector<PreparationMetItem>> preparation_met_items(Connection& connection,
                                                              std::string_view preparation_id,
                                                              std::string_view owner, std::string_view environment) {
    // May hold several rows for one phase and item, so a caller counting items has to merge them
    // by these two ids.
    return sql_a::met_items(connection, sql_a::kMetItems, preparation_id, owner, environment);
}

Result<std::vector<PreparationMetItem>> preparation_unsynced_met_items(Connection& connection,
                                                                       std::string_view preparation_id,
                                                                       std::string_view owner,
                                                                       std::string_view environment) {
    // The same selection limited to results with is_synced 0, so these rows are a subset of the
    // met results and not a separate kind.
    return sql_a::met_items(connection, sql_a::kUnsyncedMetItems, preparation_id, owner, environment);
}

}  // namespace zv::storage
