/*
 * Finds the stored row a processed session belongs to, or inserts one, and then brings that row's
 * descriptive columns up to date. resolve_batch_session asks its rules in turn: same source
 * content, same file as before, a drive stored earlier as practice, same identity, and at last a
 * new row. The first hit ends the search, while source content owned by several sessions ends it
 * with an error. check_legacy_lap_keys and update_session_identity work on a session id such as
 * the one resolution returns. The update also consults the in-memory journal, whose matches count
 * only when they agree on one set of ids.
 */
#include "storage/recordings/session_identity.hpp"

#include "core/log.hpp"
#include "core/try.hpp"
#include "core/uuid.hpp"
#include "storage/account_scope.hpp"
#include "storage/internal/row_reader.hpp"
#include "storage/schema/schema_sql.hpp"
#include "storage/sessions/session_queries.hpp"
#include "storage/time_text.hpp"

#include <chrono>
#include <optional>
#include <vector>

namespace zv::storage {

namespace {

ProcessedSessionError database_failure(DatabaseError error) { return {std::move(error)}; }
ProcessedSessionError ambiguous() { return {ReplayConflict{std::string(kLapChronologyAmbiguous)}}; }

// Start times are compared as instants, not as texts: rows written by older
// versions of the program may spell the same instant differently ("Z" for
// "+00:00", trailing fraction digits). Exact texts still match when the start
// sought cannot be read as a time at all. The two arms keep each one a search
// of `idx_sessions_identity` (an OR of both would walk every session of the
// track and car); a text that reads as a time equals only texts of its instant.
#define ZV_SAME_IDENTITY(rest)                                                                          \
    "SELECT id FROM sessions WHERE track_name = ?1 AND car_name = ?2 AND " ZV_SESSION_START_INSTANT     \
    " = julianday(?3) AND " rest " UNION ALL SELECT id FROM sessions WHERE julianday(?3) IS NULL "      \
    "AND track_name = ?1 AND car_name = ?2 AND started_at = ?3 AND " rest " LIMIT 1"

// DISTINCT with LIMIT 2 is enough to tell one owner from several: many matching laps of one
// session collapse to a single id, and a second id already proves the conflict. With LIMIT 1 the
// caller could not see it.
constexpr std::string_view kSameSourceContent =
    "SELECT DISTINCT l.session_id FROM laps l JOIN sessions s ON s.id = l.session_id "
    "WHERE s.sim = ?1 AND l.chronology_json IS NOT NULL "
    "AND json_extract(l.chronology_json, '$.sourceContentSha256') = ?2 "
    "AND json_extract(l.chronology_json, '$.sourceSegment') = ?3 LIMIT 2";

// A remembered session id is not enough by itself. The row must still exist for this simulator and
// hold at least one lap without chronology; otherwise the later rules decide.
constexpr std::string_view kSameFileAsBefore =
    "SELECT s.id FROM sessions s WHERE s.id = ?1 AND s.sim = ?2 "
    "AND EXISTS (SELECT 1 FROM laps l WHERE l.session_id = s.id AND l.chronology_json IS NULL)";

// Lets a test or race import find its drive when the row was stored as practice. The lap condition
// keeps a practice session whose laps all have chronology from being taken over.
constexpr std::string_view kLmuStoredAsPractice = ZV_SAME_IDENTITY(
    "sim = ?4 AND session_type = 'practice' AND (?5 IS NULL OR subsession_id = ?5) "
    "AND EXISTS (SELECT 1 FROM laps l WHERE l.session_id = sessions.id AND l.chronology_json IS NULL)");

// A null ?5 accepts any subsession, while a given one must be equal. The session type sits at ?6,
// after the five values shared with the practice query, so the arguments must be bound in that
// order.
constexpr std::string_view kSameIdentity =
    ZV_SAME_IDENTITY("sim = ?4 AND session_type = ?6 AND (?5 IS NULL OR subsession_id = ?5)");

#undef ZV_SAME_IDENTITY

// ?27 is used twice, so created_at gets the session's start time and not the time of the import.
// The owner columns come from the temporary account scope table and are NULL when it holds no row.
constexpr std::string_view kInsertSession =
    "INSERT INTO sessions (id, track_name, track_config, track_id, track_length_km, track_width_m, car_name, "
    "car_id, car_class, session_type, subsession_id, sim_version, air_temp_c, track_temp_c, wind_speed_ms, "
    "wind_dir_rad, skies, irating, license_level, license_string, season_id, race_week, relative_humidity, "
    "fog_level, precipitation, sim, started_at, created_at, owner_user_id, owner_environment) VALUES "
    "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, "
    "?24, ?25, ?26, ?27, ?27, (SELECT owner FROM temp.account_scope LIMIT 1), "
    "(SELECT env FROM temp.account_scope LIMIT 1))";

// Widening a float to double is exact, so 0.1f becomes about 0.100000001 and not 0.1; a missing
// value stays missing.
std::optional<double> wide(const std::optional<float>& value) {
    if (!value) return std::nullopt;
    return static_cast<double>(*value);
}

// Rule 1: the stored session that already owns a lap of the same source
// content and segment.
std::expected<std::optional<std::string>, ProcessedSessionError> by_source_content(
    Connection& connection, const telemetry::ProcessedSession& session) {
    // The first lap with chronology stands for the whole session, and later laps are not compared
    // with it. With no such lap there is nothing to look up, and the other rules decide.
    const telemetry::DivuveddLapChronology* first = nullptr;
    for (const auto& lap : session.laps) {
        if (lap.facts.chronology) {
            first = &*lap.facts.chronology;
            break;
        }
    }
    if (first == nullptr) return std::nullopt;
    auto stmt = connection.prepare(kSameSourceContent);
    if (!stmt) return std::unexpected(database_failure(stmt.error()));
    if (auto bound = stmt->bind_all(session.sim, first->source_content_sha256,
                                    static_cast<std::int64_t>(first->source_segment));
        !bound) {
        return std::unexpected(database_failure(bound.error()));
    }
    auto ids = read_text_column(*stmt);
    if (!ids) return std::unexpected(database_failure(ids.error()));
    if (ids->size() > 1) return std::unexpected(ambiguous());
    if (ids->empty()) return std::nullopt;
    return std::move(ids->front());
}

struct Found {
    std::string id;
    bool same_identity = false;  // rule 4, which takes this file's race facts
};

// Asks for the remembered session, then the practice row, then the plain identity, and returns an
// empty optional when none fits. The order decides between rows: if an lmu race exists both as a
// practice row with a lap lacking chronology and as a race row, the practice row wins because it
// is asked first.
Result<std::optional<Found>> by_rules_2_to_4(Connection& connection, const telemetry::ProcessedSession& session,
                                              const std::string& started_at) {
    auto found_as = [](Result<std::optional<std::string>> row, bool same_identity) -> Result<std::optional<Found>> {
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::optional<Found>{};
        return Found{std::move(**row), same_identity};
    };
    if (session.source_file_id && session.previous_session_id) {
        auto found = found_as(
            connection.query_optional<std::string>(kSameFileAsBefore, *session.previous_session_id, session.sim),
            false);
        // Stops on an error as well as on a hit; only a query that ran and found nothing lets the
        // next rule try.
        if (!found || *found) return found;
    }
    if (session.sim == "lmu" && (session.session_type == "test" || session.session_type == "race")) {
        auto found = found_as(connection.query_optional<std::string>(kLmuStoredAsPractice, session.track_name,
                                                                     session.car_name, started_at, session.sim,
                                                                     session.subsession_id),
                              false);
        if (!found || *found) return found;
    }
    return found_as(connection.query_optional<std::string>(kSameIdentity, session.track_name, session.car_name,
                                                           started_at, session.sim, session.subsession_id,
                                                           session.session_type),
                    true);
}

Result<std::string> insert_session(Connection& connection, const telemetry::ProcessedSession& s,
                                   const std::string& started_at) {
    // Must come before the insert, whose subqueries read temp.account_scope: the statement cannot
    // be prepared while that table does not exist.
    ZV_TRY(ensure_account_scope_table(connection));
    std::string id = core::new_uuid_v4().to_string();
    ZV_TRY(connection.execute(
        kInsertSession, id, s.track_name, s.track_config, s.track_id, wide(s.track_length_km), wide(s.track_width_m),
        s.car_name, s.car_id, s.car_class, s.session_type, s.subsession_id, s.sim_version, wide(s.air_temp_c),
        wide(s.track_temp_c), wide(s.wind_speed_ms), wide(s.wind_direction_rad), s.skies, s.irating, s.license_level,
        s.license_text, s.season_id, s.race_week, wide(s.relative_humidity), wide(s.fog_level),
        wide(s.precipitation), s.sim, started_at));
    return id;
}

// The three ids are compared as one set. A missing id equals only another missing id, so an entry
// with a layout id and one without it count as different.
struct SourceIds {
    std::optional<std::string> car_id;
    std::optional<std::string> track_id;
    std::optional<std::string> layout_id;

    bool operator==(const SourceIds&) const = default;
};

enum class PassOutcome { none, matched, conflict };

struct PassResult {
    PassOutcome outcome = PassOutcome::none;
    SourceIds ids;
};

// One walk over the overlapping entries of the simulator whose names pass
// `names_match`; every match must carry the same three ids.
template <class NamesMatch>
PassResult journal_pass(const std::vector<SessionIdentityEntry>& entries, const telemetry::ProcessedSession& session,
                        core::WallTime window_end, NamesMatch names_match) {
    PassResult result;
    for (const auto& entry : entries) {
        if (entry.sim != session.sim) continue;
        // Both ends are inclusive. For a session from 14:00 to 14:30 the window runs to 14:40, so
        // an entry first seen at 14:40 still counts and one first seen at 14:41 does not; an entry
        // last seen before 14:00 is dropped.
        if (entry.observed_until < session.started_at || entry.observed_from > window_end) continue;
        if (!entry.car_name || !entry.track_name) continue;
        if (!names_match(*entry.car_name, session.car_name) || !names_match(*entry.track_name, session.track_name)) {
            continue;
        }
        SourceIds ids{entry.car_id, entry.track_id, entry.layout_id};
        if (result.outcome == PassOutcome::none) {
            result = {PassOutcome::matched, std::move(ids)};
        } else if (ids != result.ids) {
            return {PassOutcome::conflict, {}};
        }
    }
    return result;
}

// The ids of the one consistent entry that saw the session, read under the
// journal's lock; none on no entry, no match or a conflict.
std::optional<SourceIds> journal_source_ids(const SessionIdentityJournal& journal,
                                            const telemetry::ProcessedSession& session) {
    // Ten minutes are added to the end, or to the start when no end is known, so a session from
    // 14:00 without an end is searched up to 14:10.
    const core::WallTime window_end = session.ended_at.value_or(session.started_at) + std::chrono::seconds(600);
    return journal.read([&](const std::vector<SessionIdentityEntry>& entries) -> std::optional<SourceIds> {
        bool any_for_sim = false;
        for (const auto& entry : entries) any_for_sim = any_for_sim || entry.sim == session.sim;
        if (!any_for_sim) return std::nullopt;

        const auto exact = journal_pass(entries, session, window_end,
                                        [](std::string_view a, std::string_view b) { return a == b; });
        if (exact.outcome == PassOutcome::matched) return exact.ids;
        // Conflicting exact matches end the search here. Loose names are tried only when exact
        // ones matched nothing, so they cannot settle a disagreement.
        if (exact.outcome == PassOutcome::conflict) return std::nullopt;

        const auto loose = journal_pass(entries, session, window_end, names_match_loosely);
        core::log::event(core::log::target("session_identity_journal"), core::log::Level::info,
                         "[identity-journal] no live entry carries the export's exact names; compared loosely",
                         {{"sim", session.sim},
                          {"car", session.car_name},
                          {"track", session.track_name},
                          {"matched", loose.outcome == PassOutcome::matched}});
        if (loose.outcome != PassOutcome::matched) return std::nullopt;
        return loose.ids;
    });
}

}  // namespace

std::expected<std::string, ProcessedSessionError> resolve_batch_session(Connection& connection,
                                                                        const telemetry::ProcessedSession& session) {
    auto by_content = ZV_TRY(by_source_content(connection, session));
    if (by_content) return std::move(*by_content);

    const std::string started_at = rfc3339_text(session.started_at);
    auto found = by_rules_2_to_4(connection, session, started_at);
    if (!found) return std::unexpected(database_failure(found.error()));
    // Rules 2 and 3 leave here, as rule 1 did above, before the race facts are written, so the
    // facts stored for such a row stay as they are. Only a rule 4 match or a new row goes on to
    // the upsert.
    if (*found && !(*found)->same_identity) return std::move((*found)->id);
    std::string id;
    if (*found) {
        id = std::move((*found)->id);
    } else {
        auto inserted = insert_session(connection, session, started_at);
        if (!inserted) return std::unexpected(database_failure(inserted.error()));
        id = std::move(*inserted);
    }
    if (auto facts = upsert_session_race_facts(connection, id, session.race_facts_json); !facts) {
        return std::unexpected(database_failure(facts.error()));
    }
    return id;
}

std::expected<void, ProcessedSessionError> check_legacy_lap_keys(Connection& connection,
                                                                 std::span<const telemetry::LegacyLapKey> keys,
                                                                 std::string_view session_id) {
    // The first key that hits refuses the whole session, and an empty list succeeds. A stored lap
    // 5 of 92314 ms without chronology is hit by the key (5, 92314) but not by (5, 92315).
    for (const auto& key : keys) {
        auto legacy = connection.query_optional<std::int64_t>(
            "SELECT 1 FROM laps WHERE session_id = ?1 AND lap_number = ?2 AND lap_time_ms = ?3 "
            "AND chronology_json IS NULL LIMIT 1",
            session_id, static_cast<std::int64_t>(key.lap_number), static_cast<std::int64_t>(key.lap_time_ms));
        if (!legacy) return std::unexpected(database_failure(legacy.error()));
        if (*legacy) return std::unexpected(ambiguous());
    }
    return {};
}

Result<void> update_session_identity(Connection& connection, std::string_view session_id,
                                     const telemetry::ProcessedSession& session,
                                     const SessionIdentityJournal& journal) {
    // The track name and start time are not touched, but the car name is, and the identity rules
    // search by it: a later import finds the row under the car name written last.
    ZV_TRY(connection.execute(
        "UPDATE sessions SET car_name = ?2, car_id = ?3, car_class = ?4, track_id = ?5, track_config = ?6 "
        "WHERE id = ?1",
        session_id, session.car_name, session.car_id, session.car_class, session.track_id, session.track_config));

    // The journal's lock is held only while reading it, never across SQL.
    const auto ids = journal_source_ids(journal, session);
    // With no agreeing set of ids, those stored earlier stay in place; otherwise all three are
    // replaced together, so a row does not mix the ids of two entries.
    if (!ids) return {};
    ZV_TRY(connection.execute(
        "UPDATE sessions SET source_car_id = ?2, source_track_id = ?3, source_layout_id = ?4 WHERE id = ?1",
        session_id, ids->car_id, ids->track_id, ids->layout_id));
    return {};
}

}  // namespace zv::storage
