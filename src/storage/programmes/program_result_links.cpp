/*
 * Gives stored results that lack a session the id of the session they were driven in. A pass loads
 * the candidates first, earliest close first, then takes them one at a time: a query finds the
 * sessions of the same simulator, car and track whose span holds the result, choose() settles on
 * one or none, and an UPDATE writes the link. Because the candidate list is already in memory, the
 * updates do not disturb a running read of the same table.
 */
#include "storage/programmes/program_result_links.hpp"

#include "core/log_fmt.hpp"
#include "core/try.hpp"
#include "core/uuid.hpp"
#include "storage/internal/row_reader.hpp"
#include "storage/internal/session_span.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zv::storage {

namespace program_links {

// A result's car and track are its own when it has both, else its
// activation's; a result with neither pair cannot be placed.
constexpr std::string_view kCandidates =
    "SELECT r.id, r.sim, "
    "CASE WHEN r.car_name IS NOT NULL AND r.track_name IS NOT NULL THEN r.car_name ELSE a.car_name END, "
    "CASE WHEN r.car_name IS NOT NULL AND r.track_name IS NOT NULL THEN r.track_name ELSE a.track_name END, "
    "r.opened_at, r.closed_at, a.owner_user_id, a.owner_environment "
    "FROM program_results r LEFT JOIN program_activations a ON a.live_session_id = r.live_session_id "
    "WHERE r.session_id IS NULL AND ((r.car_name IS NOT NULL AND r.track_name IS NOT NULL) "
    "OR (a.car_name IS NOT NULL AND a.track_name IS NOT NULL)) "
    "ORDER BY julianday(r.closed_at), r.id";

// ?1 sim, ?2 car, ?3 track, ?4 owner (NULL: any account), ?5 environment,
// ?6 opened_at, ?7 closed_at. Columns: id, is_synced, strict.
constexpr std::string_view kMatchingSessions =
    "SELECT id, is_synced, closed_ms <= end_ms FROM ("
    "SELECT s.id AS id, s.is_synced AS is_synced, " ZV_SESSION_START_MS " AS start_ms, " ZV_SESSION_END_MS " AS end_ms, "
    ZV_JULIAN_MS("?6") " AS opened_ms, " ZV_JULIAN_MS("?7") " AS closed_ms "
    "FROM sessions s WHERE s.sim = ?1 AND s.car_name = ?2 AND s.track_name = ?3 "
    "AND (?4 IS NULL OR (s.owner_user_id = ?4 AND s.owner_environment IS ?5))) "
    "WHERE start_ms <= opened_ms AND opened_ms < end_ms AND opened_ms < closed_ms "
    "AND closed_ms <= end_ms + " ZV_PROGRAMME_MODEL_WINDOW_SLACK_MS " ORDER BY id";

// The row changes its id together with its session, so an id read before the link no longer finds
// it; ?5 is the old id. Clearing sync_rejected lets a formerly rejected result into the upload
// page again, and the session_id test leaves a row alone that has gained a link since it was read.
constexpr std::string_view kLink =
    "UPDATE program_results SET id = ?1, session_id = ?2, is_synced = ?3, sync_rejected = NULL, updated_at = ?4 "
    "WHERE id = ?5 AND session_id IS NULL";

struct Candidate {
    std::string id;
    std::string sim;
    std::string car;
    std::string track;
    std::string opened_at;
    std::string closed_at;
    std::optional<std::string> owner;
    std::optional<std::string> environment;
};

// strict means the result closed by the session's end; otherwise it closed after it, within the
// slack.
struct Match {
    std::string session_id;
    std::optional<std::int64_t> is_synced;
    bool strict = false;
};

Result<std::vector<Candidate>> read_candidates(Connection& connection) {
    auto stmt = ZV_TRY(connection.prepare(kCandidates));
    return read_rows<Candidate>(stmt, [](RowReader& r, Candidate& c) {
        r.read(0, c.id);
        r.read(1, c.sim);
        r.read(2, c.car);
        r.read(3, c.track);
        r.read(4, c.opened_at);
        r.read(5, c.closed_at);
        r.read(6, c.owner);
        r.read(7, c.environment);
    });
}

// A result without an activation has no owner, which turns the account test off, so it can match a
// session of any account.
Result<std::vector<Match>> matching_sessions(Connection& connection, const Candidate& c) {
    auto stmt = ZV_TRY(connection.prepare(kMatchingSessions));
    ZV_TRY(stmt.bind_all(c.sim, c.car, c.track, c.owner, c.environment, c.opened_at, c.closed_at));
    return read_rows<Match>(stmt, [](RowReader& r, Match& m) {
        r.read(0, m.session_id);
        r.read(1, m.is_synced);
        r.read(2, m.strict);
    });
}

// The one session to link to, or none when the choice is not clear.
const Match* choose(const std::vector<Match>& matches, const Candidate& c) {
    if (matches.empty()) return nullptr;
    // A lone match is taken even when it is not strict. With several, strictness breaks the tie:
    // of three matches with one strict, that one wins; with none or two strict, the result stays
    // unlinked.
    if (matches.size() == 1) return &matches.front();
    const Match* strict = nullptr;
    std::size_t strict_count = 0;
    for (const auto& m : matches) {
        if (m.strict) {
            strict = &m;
            ++strict_count;
        }
    }
    if (strict_count == 1) return strict;
    core::log::event(core::log::logger<"storage::program">(), core::log::Level::warn,
                     "a programme result matches several sessions; left unlinked",
                     {{"result", c.id}, {"candidates", static_cast<std::uint64_t>(matches.size())}});
    return nullptr;
}

}  // namespace program_links

Result<int> link_program_results_to_sessions(Connection& connection, const core::Clock& clock) {
    auto candidates = ZV_TRY(program_links::read_candidates(connection));
    if (candidates.empty()) return 0;
    const std::string now = now_text(clock);

    int linked = 0;
    for (const auto& candidate : candidates) {
        auto matches = ZV_TRY(program_links::matching_sessions(connection, candidate));
        // The pointer leads into matches, so that vector must live until the link is written.
        const auto* chosen = program_links::choose(matches, candidate);
        if (chosen == nullptr) continue;
        // A session in state 2 gives the result state 2, which the upload page never takes. States
        // 0, 1 and NULL give 0, so the result still waits for its own upload when the session is
        // already up.
        const std::int64_t sync_state = chosen->is_synced == 2 ? 2 : 0;
        auto changed = connection.execute(program_links::kLink, core::new_uuid_v4().to_string(), chosen->session_id,
                                          sync_state, now, candidate.id);
        if (!changed) {
            // A constraint violation concerns just this result, so the pass goes on; another error
            // ends it.
            if (!changed.error().is_sqlite_kind(SqliteErrorKind::ConstraintViolation)) {
                return std::unexpected(changed.error());
            }
            core::log::event(core::log::logger<"storage::program">(), core::log::Level::warn,
                             "a programme result collides with another run of the session; left unlinked",
                             {{"result", candidate.id}, {"session", chosen->session_id}});
            continue;
        }
        linked += *changed;
    }
    return linked;
}

}  // namespace zv::storage
