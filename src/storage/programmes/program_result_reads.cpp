/*
 * Reads stored results back as records and tracks their way to the cloud. The list functions share
 * one column list and one row reader, and differ in their joins, filters and order. The upload
 * functions move is_synced away from 0 with guarded updates, so a repeated or late call changes no
 * rows instead of undoing a state. The identity functions work out which car, track and layout ids
 * a session stands for, from its own columns or from the evidence in its results, and
 * pending_program_result_uploads() uses them to find sessions whose stored cloud identity is out
 * of step.
 */
#include "storage/programmes/program_result_reads.hpp"

#include "core/simulator_kind.hpp"
#include "core/try.hpp"
#include "storage/internal/row_reader.hpp"

#include <utility>

namespace zv::storage {

namespace program_reads {

// read_record() reads these columns by position, 0 for r.id up to 25 for r.conditions_json, so a
// column added in the middle shifts the later indexes there. The text stops after the FROM table,
// which leaves each query to add its own joins and WHERE under the alias r.
#define ZV_PROGRAMME_MODEL_RESULT_COLUMNS                                                                                   \
    "SELECT r.id, r.session_id, r.live_session_id, r.sim, r.car_name, r.track_name, r.opened_at, r.closed_at, "     \
    "r.race_event_id, r.preparation_id, r.phase_id, r.stint_index, r.attempt, r.run, r.origin, r.outcome, "          \
    "r.close_reason, r.plan_json, r.outcome_json, r.sector_splits_json, r.track_surface_temp_c, r.is_synced, "       \
    "r.sync_rejected, r.created_at, r.updated_at, r.conditions_json FROM program_results r "

// The inner join drops results whose live session has no activation, since nothing would tie them
// to an account. Times are compared through julianday(), so texts with different UTC offsets
// compare as instants, and r.id settles equal times so that LIMIT cuts at a stable place.
constexpr std::string_view kUnlinked =
    ZV_PROGRAMME_MODEL_RESULT_COLUMNS
    "JOIN program_activations a ON a.live_session_id = r.live_session_id "
    "WHERE r.session_id IS NULL AND julianday(r.closed_at) <= julianday(?3) "
    "AND a.owner_user_id = ?1 AND a.owner_environment = ?2 ORDER BY julianday(r.closed_at) DESC, r.id LIMIT ?4";

// Goes by the activation's account, not by a session, so results that are not linked yet are
// listed too.
constexpr std::string_view kPreparation =
    ZV_PROGRAMME_MODEL_RESULT_COLUMNS
    "JOIN program_activations a ON a.live_session_id = r.live_session_id "
    "WHERE r.preparation_id = ?1 AND r.origin = 'preparation' AND r.is_synced <> 2 "
    "AND a.owner_user_id = ?2 AND a.owner_environment = ?3 ORDER BY julianday(r.opened_at) DESC, r.id LIMIT ?4";

// A session removed in the cloud (is_synced 2, or anything but 0 and 1)
// never sends a result, whatever the result's own state says.
constexpr std::string_view kReadyForUpload =
    ZV_PROGRAMME_MODEL_RESULT_COLUMNS
    "JOIN sessions s ON s.id = r.session_id "
    "LEFT JOIN program_activations a ON a.live_session_id = r.live_session_id "
    "WHERE r.is_synced = 0 AND r.sync_rejected IS NULL "
    "AND r.session_id NOT IN (SELECT value FROM json_each(:held)) "
    "AND s.owner_user_id = :owner AND s.owner_environment = :env AND s.cloud_accepted = 1 AND s.is_synced IN (0, 1) "
    "AND NOT (a.owner_user_id IS NOT NULL AND (a.owner_user_id <> :owner OR a.owner_environment IS NOT :env)) "
    "ORDER BY r.created_at, r.id LIMIT :limit";

// The session is tested again at the moment of marking: if it was removed in the cloud while the
// upload ran, the result stays at 0. A result without a session does not match either.
constexpr std::string_view kMarkUploaded =
    "UPDATE program_results SET is_synced = 1 WHERE id = ?1 AND is_synced = 0 "
    "AND session_id IN (SELECT id FROM sessions WHERE is_synced IN (0, 1))";
constexpr std::string_view kMarkNeverUpload = "UPDATE program_results SET is_synced = 2 WHERE id = ?1 AND is_synced = 0";
// A rejected result keeps is_synced 0; the text in sync_rejected is what keeps it out of the
// upload page and the identity queries.
constexpr std::string_view kReject = "UPDATE program_results SET sync_rejected = ?2 WHERE id = ?1 AND is_synced = 0";

constexpr std::string_view kCloudSourceIdentity = "SELECT cloud_source_identity FROM sessions WHERE id = ?1";

// Ids of another storage class than the one expected read as absent.
constexpr std::string_view kSessionIdentity =
    "SELECT sim, CASE WHEN typeof(car_id) = 'integer' THEN car_id END, "
    "CASE WHEN typeof(track_id) = 'integer' THEN track_id END, "
    "CASE WHEN typeof(source_car_id) = 'text' THEN source_car_id END, "
    "CASE WHEN typeof(source_track_id) = 'text' THEN source_track_id END, "
    "CASE WHEN typeof(source_layout_id) = 'text' THEN source_layout_id END FROM sessions WHERE id = ?1";

// Sorting is_synced downwards puts uploaded results before waiting ones, then the oldest first.
// session_program_identity() takes the first row with a usable combo, so this order decides which
// result speaks for the session.
constexpr std::string_view kIdentityCandidates =
    "SELECT sim, outcome_json FROM program_results WHERE session_id = ?1 AND is_synced IN (0, 1) "
    "AND sync_rejected IS NULL ORDER BY is_synced DESC, created_at, id";

// EXISTS yields a session once, however many results wait in it. Its conditions on the result must
// stay the same as those of kWaitingOutcomes, which reads those results afterwards.
constexpr std::string_view kPendingIdentitySessions =
    "SELECT s.id, s.is_synced, s.cloud_source_identity, s.sim FROM sessions s "
    "WHERE s.owner_user_id = ?1 AND s.owner_environment = ?2 AND s.is_synced IN (0, 1) "
    "AND EXISTS (SELECT 1 FROM program_results r WHERE r.session_id = s.id AND r.is_synced = 0 "
    "AND r.sync_rejected IS NULL) ORDER BY s.id";

constexpr std::string_view kWaitingOutcomes =
    "SELECT sim, outcome_json FROM program_results WHERE session_id = ?1 AND is_synced = 0 AND sync_rejected IS NULL";

// Returns the error, or nullopt on success; out is written only when the text parses.
std::optional<DatabaseError> read_instant(const Statement& row, int column, std::string_view name,
                                          core::WallTime& out) {
    auto text = row.get<std::string>(column);
    if (!text) return text.error();
    auto instant = core::parse_rfc3339(*text);
    if (!instant) {
        return DatabaseError::invalid_data("Conversion error in column " + std::string(name) +
                                           ": not an RFC 3339 time: " + *text);
    }
    out = *instant;
    return std::nullopt;
}

// Columns 6 and 7 are left out of the RowReader run because they need parsing, and are read last
// by read_instant(). The reader's error is checked once, after its last read, and before the
// record is used.
Result<ProgramResultRecord> read_record(const Statement& row) {
    ProgramResultRecord rec;
    RowReader r(row);
    r.read(0, rec.id);
    r.read(1, rec.session_id);
    r.read(2, rec.live_session_id);
    r.read(3, rec.sim);
    r.read(4, rec.car_name);
    r.read(5, rec.track_name);
    r.read(8, rec.race_event_id);
    r.read(9, rec.preparation_id);
    r.read(10, rec.phase_id);
    r.read(11, rec.stint_index);
    r.read(12, rec.attempt);
    r.read(13, rec.run);
    r.read(14, rec.origin);
    r.read(15, rec.outcome);
    std::optional<std::string> close_reason;
    r.read(16, close_reason);
    // The record has no separate state for a missing reason: NULL and an empty text both come out
    // as "".
    rec.close_reason = close_reason.value_or("");
    r.read(17, rec.plan_json);
    r.read(18, rec.outcome_json);
    r.read(19, rec.sector_splits_json);
    r.read(20, rec.track_surface_temp_c);
    r.read(21, rec.is_synced);
    r.read(22, rec.sync_rejected);
    r.read(23, rec.created_at);
    r.read(24, rec.updated_at);
    r.read(25, rec.conditions_json);
    if (r.error()) return std::unexpected(*r.error());
    if (auto bad = read_instant(row, 6, "opened_at", rec.opened_at)) return std::unexpected(std::move(*bad));
    if (auto bad = read_instant(row, 7, "closed_at", rec.closed_at)) return std::unexpected(std::move(*bad));
    return rec;
}

// The first row that fails ends the loop with its error, and the rows gathered before it are
// dropped.
Result<std::vector<ProgramResultRecord>> read_records(Statement& stmt) {
    std::vector<ProgramResultRecord> out;
    while (true) {
        auto row = ZV_TRY(stmt.step());
        if (!row) return out;
        auto rec = ZV_TRY(read_record(stmt));
        out.push_back(std::move(rec));
    }
}

// Arguments are bound by position, so a caller must pass them in the order of ?1, ?2 and so on in
// its SQL.
template <class... Args>
Result<std::vector<ProgramResultRecord>> list(Connection& connection, std::string_view sql, const Args&... args) {
    auto stmt = ZV_TRY(connection.prepare(sql));
    ZV_TRY(stmt.bind_all(args...));
    return read_records(stmt);
}

// Accepts 1 to 999999999 and treats the rest as absent: 42 gives "42", while 0, -1 and 1000000000
// give nullopt.
std::optional<std::string> positive_id_text(const std::optional<std::int64_t>& id) {
    if (!id || *id < 1 || *id > 999'999'999) return std::nullopt;
    return std::to_string(*id);
}

// Every (sim, outcome_json) row of an executed statement.
Result<std::vector<std::pair<std::string, std::string>>> read_outcomes(Statement& stmt) {
    return read_rows<std::pair<std::string, std::string>>(stmt, [](RowReader& r, auto& row) {
        r.read(0, row.first);
        r.read(1, row.second);
    });
}

}  // namespace program_reads

Result<std::vector<ProgramResultRecord>> session_program_results(Connection& connection, std::string_view session_id,
                                                                 const std::optional<AccountScope>& scope) {
    std::string sql = ZV_PROGRAMME_MODEL_RESULT_COLUMNS
        "JOIN sessions s ON s.id = r.session_id WHERE r.session_id = :session AND ";
    // The clause and the parameters from account_scope_params() below belong together: both must
    // come from the same scope, or names in the SQL and names bound would not agree.
    sql += owner_scope_clause("s", scope);
    // Live sessions are ordered by their earliest opening, then by id so that two with the same
    // start do not mix. If A has results opened at 10:00 and 10:30 and B one at 10:15, the order
    // is A, A, B. The inner query looks at all results of the live session, also those linked to
    // another session.
    sql += " ORDER BY (SELECT MIN(julianday(o.opened_at)) FROM program_results o "
           "WHERE o.live_session_id = r.live_session_id), r.live_session_id, r.stint_index, r.attempt, r.run, "
           "r.created_at, r.id";
    auto stmt = ZV_TRY(connection.prepare(sql));
    auto params = account_scope_params(scope);
    params.push_back({":session", std::string(session_id)});
    ZV_TRY(stmt.bind_named(params));
    return program_reads::read_records(stmt);
}

Result<std::vector<ProgramResultRecord>> unlinked_program_results(Connection& connection, std::string_view owner,
                                                                  std::string_view environment, core::WallTime before,
                                                                  std::int64_t limit) {
    return program_reads::list(connection, program_reads::kUnlinked, owner, environment, rfc3339_text(before), limit);
}

Result<std::vector<ProgramResultRecord>> preparation_program_results(Connection& connection,
                                                                     std::string_view preparation_id,
                                                                     std::string_view owner,
                                                                     std::string_view environment,
                                                                     std::int64_t limit) {
    return program_reads::list(connection, program_reads::kPreparation, preparation_id, owner, environment, limit);
}

Result<std::vector<ProgramResultRecord>> program_results_ready_for_upload(
    Connection& connection, std::string_view owner, std::string_view environment,
    std::span<const std::string> held_session_ids) {
    // The held ids travel as one JSON array that json_each() unpacks, so the SQL is the same for
    // any number of them. An empty span becomes [], and NOT IN over no values excludes nothing.
    core::Json held = core::Json::array();
    for (const auto& id : held_session_ids) held.push_back(id);
    auto stmt = ZV_TRY(connection.prepare(program_reads::kReadyForUpload));
    const NamedParam params[] = {{":held", core::write_json(held)},
                                 {":owner", std::string(owner)},
                                 {":env", std::string(environment)},
                                 {":limit", kProgramUploadPageSize}};
    ZV_TRY(stmt.bind_named(params));
    return program_reads::read_records(stmt);
}

// Zero rows is not an error: the id is unknown, the result is no longer waiting, or its session is
// missing or removed.
Result<int> mark_program_result_uploaded(Connection& connection, std::string_view id) {
    return connection.execute(program_reads::kMarkUploaded, id);
}

Result<int> mark_program_result_never_upload(Connection& connection, std::string_view id) {
    return connection.execute(program_reads::kMarkNeverUpload, id);
}

Result<bool> reject_program_result(Connection& connection, std::string_view id, std::string_view reason) {
    auto changed = ZV_TRY(connection.execute(program_reads::kReject, id, reason));
    return changed > 0;
}

Result<std::optional<std::string>> session_cloud_source_identity(Connection& connection, std::string_view session_id) {
    auto value = ZV_TRY(
        connection.query_optional<std::optional<std::string>>(program_reads::kCloudSourceIdentity, session_id));
    // A missing session and a session with a NULL identity both come back as an empty optional, so
    // a caller cannot tell them apart.
    if (!value) return std::optional<std::string>{};
    return std::move(*value);
}

// Text that does not parse, or evidence of another shape, gives nullopt rather than an error, so
// one odd result does not stop a caller that goes through many.
std::optional<core::SourceIdentityParts> outcome_lmu_identity(std::string_view sim, std::string_view outcome_json) {
    if (sim != "lmu") return std::nullopt;
    auto outcome = core::parse_strict(outcome_json);
    if (!outcome || !outcome->is_object()) return std::nullopt;
    auto evidence = outcome->find("evidence");
    if (evidence == outcome->end() || !evidence->is_object()) return std::nullopt;
    auto version = evidence->find("version");
    // The version must be the JSON integer 2; the string "2" or the number 1 does not pass.
    if (version == evidence->end() || !version->is_number_integer() || *version != 2) return std::nullopt;
    auto combo = evidence->find("combo");
    if (combo == evidence->end()) return std::nullopt;
    return core::parse_lmu_combo(*combo);
}

// An empty optional covers an unknown session, an unknown simulator and a session without usable
// ids; the error side is kept for database failures.
Result<std::optional<core::SourceIdentityParts>> session_program_identity(Connection& connection,
                                                                          std::string_view session_id) {
    using Parts = std::optional<core::SourceIdentityParts>;
    std::string sim;
    std::optional<std::int64_t> car_id, track_id;
    std::optional<std::string> source_car, source_track, source_layout;
    {
        // The values are copied into the variables above, so this statement can end with the block
        // before the results are queried.
        auto stmt = ZV_TRY(connection.prepare(program_reads::kSessionIdentity));
        ZV_TRY(stmt.bind_all(session_id));
        auto row = ZV_TRY(stmt.step());
        if (!row) return Parts{};
        std::optional<std::string> sim_text;
        RowReader r(stmt);
        r.read(0, sim_text);
        r.read(1, car_id);
        r.read(2, track_id);
        r.read(3, source_car);
        r.read(4, source_track);
        r.read(5, source_layout);
        if (r.error()) return std::unexpected(*r.error());
        sim = sim_text.value_or("");
    }
    auto kind = core::parse_simulator_kind(sim);
    if (!kind) return Parts{};
    // One usable id is enough here, and the layout is always absent. Car 42 with track 0 gives a
    // car id alone; with both out of range there is no identity.
    if (*kind == core::SimulatorKind::iracing) {
        core::SourceIdentityParts parts{program_reads::positive_id_text(car_id),
                                        program_reads::positive_id_text(track_id), std::nullopt};
        if (!parts.car_id && !parts.track_id) return Parts{};
        return Parts(std::move(parts));
    }
    auto valid = [](const std::optional<std::string>& t) { return t && core::is_valid_identity_text(*t); };
    // The three source ids count only as a set. If one is missing or invalid, the other two are
    // dropped as well and the results are asked, so an identity never mixes both sources.
    if (valid(source_car) && valid(source_track) && valid(source_layout)) {
        return Parts(core::SourceIdentityParts{source_car, source_track, source_layout});
    }
    auto stmt = ZV_TRY(connection.prepare(program_reads::kIdentityCandidates));
    ZV_TRY(stmt.bind_all(session_id));
    auto outcomes = ZV_TRY(program_reads::read_outcomes(stmt));
    // outcome_lmu_identity() checks the simulator of the result itself, so rows of other
    // simulators are passed over. The first hit ends the search, even if later results name
    // another combo.
    for (const auto& [result_sim, outcome] : outcomes) {
        if (auto parts = outcome_lmu_identity(result_sim, outcome)) return parts;
    }
    return Parts{};
}

// Runs in two stages: the account's sessions with waiting results are read into memory, then each
// is checked with its own queries. A session is reported when a waiting result carries an
// identity, the session resolves to one, and its key differs from the stored text.
Result<std::vector<PendingIdentitySession>> pending_program_result_uploads(Connection& connection,
                                                                           std::string_view owner,
                                                                           std::string_view environment) {
    struct Waiting {
        std::string id;
        std::optional<std::int64_t> is_synced;
        std::optional<std::string> cloud_identity;
        std::string sim;
    };
    std::vector<Waiting> sessions;
    {
        auto stmt = ZV_TRY(connection.prepare(program_reads::kPendingIdentitySessions));
        ZV_TRY(stmt.bind_all(owner, environment));
        sessions = ZV_TRY(read_rows<Waiting>(stmt, [](RowReader& r, Waiting& w) {
            r.read(0, w.id);
            r.read(1, w.is_synced);
            r.read(2, w.cloud_identity);
            r.read(3, w.sim);
        }));
    }

    std::vector<PendingIdentitySession> out;
    for (const auto& session : sessions) {
        auto stmt = ZV_TRY(connection.prepare(program_reads::kWaitingOutcomes));
        ZV_TRY(stmt.bind_all(session.id));
        auto outcomes = ZV_TRY(program_reads::read_outcomes(stmt));
        bool carries_identity = false;
        for (const auto& [sim, outcome] : outcomes) {
            // Finding a combo only shows that the session needs a check; the parts found here are
            // not kept.
            if (outcome_lmu_identity(sim, outcome)) {
                carries_identity = true;
                break;
            }
        }
        if (!carries_identity) continue;
        // The identity is worked out anew for the whole session, so its own source ids, or an
        // uploaded result's combo, win over the waiting result that brought it here.
        auto parts = ZV_TRY(session_program_identity(connection, session.id));
        if (!parts) continue;
        const std::string key = core::format_three_part_key(*parts);
        // An absent stored identity never equals a key, so a session that has none yet is always
        // reported.
        if (session.cloud_identity == key) continue;
        // The key had to be built before this line, because parts is moved from here. The last
        // field is true for state 1 and false for state 0, the other one the query lets through.
        out.push_back({session.id, session.sim, std::move(*parts), session.is_synced == 1});
    }
    return out;
}

#undef ZV_PROGRAMME_MODEL_RESULT_COLUMNS

}  // namespace zv::storage
