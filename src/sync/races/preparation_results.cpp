/*
 * Builds the list of runs driven for one preparation from two sources, cloud rows and the local
 * database. read_preparation_results fetches the cloud rows first, then takes the database lock,
 * confirms the account is unchanged and reads the local rows. Both kinds are converted to
 * PreparationResult and merged by id, with local content winning. The cached programme then
 * supplies practice types, planned stints and the phase order for the final sort.
 * preparation_results_json writes the finished list.
 */
#include "sync/races/preparation_results.hpp"

#include "core/log.hpp"
#include "core/try.hpp"
#include "programme_model/stint_objectives.hpp"
#include "storage/account_scope.hpp"
#include "storage/programmes/program_activations.hpp"
#include "storage/programmes/program_result_links.hpp"
#include "storage/programmes/program_result_reads.hpp"
#include "storage/uploads/race_caches.hpp"
#include "storage/time_text.hpp"
#include "sync/account/auth.hpp"
#include "sync/backend/http_client.hpp"
#include "sync/backend/json_rows.hpp"
#include "sync/races/programme_cache.hpp"
#include "sync/backend/rest_read.hpp"
#include "sync/account/token_health.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <unordered_map>
#include <variant>

namespace zv::sync {

namespace {

namespace errors = sync_errors;

const auto& preparation_results_log() { return core::log::logger<"sync::preparation_results">(); }

// The "!inner" embed drops results without a matching session row, which also lets the deleted_at
// filter in read_cloud_results remove the results of deleted sessions. A column added here also
// needs an entry in kCloudResultFields and a read in read_cloud_result_row.
constexpr std::string_view kCloudResultColumns =
    "client_id,session_id,race_event_id,preparation_id,phase_id,stint_index,attempt,run,origin,outcome,close_reason,"
    "plan_json,outcome_json,track_surface_temp_c,conditions_json,created_at,"
    "desktop_sessions!program_results_session_id_fkey!inner(id,started_at)";

constexpr std::array<std::string_view, 17> kCloudResultFields{
    "client_id",  "session_id",   "race_event_id", "preparation_id",       "phase_id",        "stint_index",
    "attempt",    "run",          "origin",        "outcome",              "close_reason",    "plan_json",
    "outcome_json", "track_surface_temp_c", "conditions_json", "created_at", "desktop_sessions"};
constexpr core::RecordShape kCloudResultShape{
    .name = "CloudProgramResultRow",
    .fields = kCloudResultFields,
    .allow_array = true,
    .ignore_unknown = true,
};

// The counters stay signed and 64 bits wide so that an out-of-range number can be read and then
// rejected by counter_fits, at the cost of that one row.
struct CloudProgramResultRow {
    std::string client_id;
    std::string session_id;
    std::optional<std::string> race_event_id;
    std::optional<std::string> preparation_id;
    std::optional<std::string> phase_id;
    std::int64_t stint_index = 0;
    std::int64_t attempt = 0;
    std::int64_t run = 0;
    std::string origin;
    std::string outcome;
    std::optional<std::string> close_reason;
    core::Json plan_json;
    core::Json outcome_json;
    std::optional<double> track_surface_temp_c;
    core::Json conditions_json;
    std::string created_at;
    // Taken from the embedded desktop_sessions object, not from the result row itself.
    std::optional<std::string> session_started_at;
};

// Treats an absent JSON column like a null one, so the free-form columns cannot make a row fail.
core::Json member_or_null(const core::Record& record, std::string_view field) {
    const core::Json* value = record.find(field);
    return value != nullptr ? *value : core::Json(nullptr);
}

// The first field with a missing or wrongly typed required value ends the read with its error. The
// three free-form JSON columns are copied unchecked.
std::expected<CloudProgramResultRow, core::JsonError> read_cloud_result_row(const core::Json& element) {
    auto record = ZV_TRY(core::Record::read(element, kCloudResultShape));
    CloudProgramResultRow row;
    row.client_id = ZV_TRY(record.get<std::string>("client_id"));
    row.session_id = ZV_TRY(record.get<std::string>("session_id"));
    row.race_event_id = ZV_TRY(record.get_optional<std::string>("race_event_id"));
    row.preparation_id = ZV_TRY(record.get_optional<std::string>("preparation_id"));
    row.phase_id = ZV_TRY(record.get_optional<std::string>("phase_id"));
    row.stint_index = ZV_TRY(record.get<std::int64_t>("stint_index"));
    row.attempt = ZV_TRY(record.get<std::int64_t>("attempt"));
    row.run = ZV_TRY(record.get<std::int64_t>("run"));
    row.origin = ZV_TRY(record.get<std::string>("origin"));
    row.outcome = ZV_TRY(record.get<std::string>("outcome"));
    row.close_reason = ZV_TRY(record.get_optional<std::string>("close_reason"));
    row.plan_json = member_or_null(record, "plan_json");
    row.outcome_json = member_or_null(record, "outcome_json");
    row.track_surface_temp_c = ZV_TRY(record.get_optional<double>("track_surface_temp_c"));
    row.conditions_json = member_or_null(record, "conditions_json");
    row.created_at = ZV_TRY(record.get<std::string>("created_at"));
    // An absent or null session, or one without a start, leaves session_started_at unset. A value
    // of another type is an error, not a silent gap.
    if (const core::Json* session = record.find("desktop_sessions"); session != nullptr && !session->is_null()) {
        if (!session->is_object()) return std::unexpected(core::invalid_type(*session, "an object or null"));
        const auto started = session->find("started_at");
        if (started != session->end() && !started->is_null()) {
            if (!started->is_string()) return std::unexpected(core::invalid_type(*started, "a string or null"));
            row.session_started_at = started->get<std::string>();
        }
    }
    return row;
}

using CloudRead = std::expected<std::vector<CloudProgramResultRow>, SyncError>;

// Asks for the newest rows first, so the limit cuts off the oldest runs. The filter values are
// encoded because they go into the query string.
core::async::Task<CloudRead> read_cloud_results(SyncService& service, const std::string& preparation_id,
                                                const std::string& user_id) {
    // An Api error is not among those in fails_without_local_results, so a PC without a configured
    // backend still gets its local runs listed.
    if (!service.backend.configured()) co_return std::unexpected(errors::Api{"Supabase not configured"});
    ZV_CO_TRY(auto token, co_await require_valid_token(service, pin_sign_in_generation(service.backend)));
    const auto path = fmt::format(
        "{}?preparation_id={}&user_id={}&desktop_sessions.deleted_at=is.null&select={}&order=created_at.desc&limit={}",
        kProgramResultsPath, encode_query_value(fmt::format("eq.{}", preparation_id)),
        encode_query_value(fmt::format("eq.{}", user_id)), encode_query_value(kCloudResultColumns),
        kPreparationResultsLimit);
    ZV_CO_TRY(const auto body, co_await send_table_read(service, backend_request(service.backend, "GET", path, token)));
    auto rows = read_json_rows(body, read_cloud_result_row);
    // The detail of the row error is replaced by one fixed text. The caller treats this like an
    // unreachable cloud and lists the local runs.
    if (!rows) co_return std::unexpected(errors::Api{std::string(kProgramResultsInvalid)});
    co_return std::move(*rows);
}

// Picks the cloud errors that end the whole read: no valid sign-in, a cancelled request or an
// outdated client. Every other error lets read_preparation_results go on with the local rows and
// mark the answer as incomplete.
bool fails_without_local_results(const SyncError& error) {
    return std::holds_alternative<errors::NotAuthenticated>(error) ||
           std::holds_alternative<errors::TokenExpired>(error) || std::holds_alternative<errors::Cancelled>(error) ||
           std::holds_alternative<errors::ClientOutdated>(error);
}

// A stored text that does not parse becomes null, so the run stays in the list without that part.
core::Json parse_json_or_null(std::string_view text) {
    auto parsed = core::parse_strict(text);
    return parsed ? std::move(*parsed) : core::Json(nullptr);
}

// Copies the outcome's evidence into the plan together with the account it belongs to, which fits
// because both reads are restricted to this account. It must run before planned_stint_of, which
// works from the plan. The added keys also appear in the plan that preparation_results_json
// writes. Without an evidence member the plan stays unchanged.
void attach_v2_evidence(core::Json& plan, const core::Json& outcome, const core::AccountKey& account) {
    if (!plan.is_object() || !outcome.is_object()) return;
    const auto evidence = outcome.find("evidence");
    if (evidence == outcome.end()) return;
    plan["_v2Evidence"] = *evidence;
    plan["_v2Owner"] = account.owner_user_id;
    plan["_v2Environment"] = account.environment;
}

// Derives fields from result and conditions, so both converters call it last, after those two are
// set. Null conditions leave the summary unset.
void fill_outcome_fields(PreparationResult& record) {
    auto [item_id, kind] = primary_objective_of_outcome(record.result);
    record.primary_item_id = std::move(item_id);
    record.primary_kind = std::move(kind);
    if (record.conditions.is_null()) return;
    record.conditions_summary = storage::summarize_track_conditions(record.conditions);
}

// Takes the row by value and moves its texts out. The practice type comes from the caller, which
// looks it up per live session.
PreparationResult local_record(storage::ProgramResultRecord row, std::optional<std::string> practice_type) {
    PreparationResult record;
    record.id = std::move(row.id);
    record.source = ResultSource::local;
    record.session_id = std::move(row.session_id);
    record.live_session_id = std::move(row.live_session_id);
    record.practice_type = std::move(practice_type);
    record.race_event_id = std::move(row.race_event_id);
    record.preparation_id = std::move(row.preparation_id);
    record.phase_id = std::move(row.phase_id);
    record.stint_index = row.stint_index;
    record.attempt = row.attempt;
    record.run = row.run;
    record.origin = std::move(row.origin);
    record.outcome = normalize_run_outcome(row.outcome);
    // The local table stores a missing reason as an empty text, while the record uses an absent
    // value, as the cloud rows do.
    if (!row.close_reason.empty()) record.close_reason = std::move(row.close_reason);
    record.result = parse_json_or_null(row.outcome_json);
    record.plan = parse_json_or_null(row.plan_json);
    if (row.conditions_json) record.conditions = parse_json_or_null(*row.conditions_json);
    record.track_surface_temp_c = row.track_surface_temp_c;
    record.opened_at = storage::rfc3339_text(row.opened_at);
    record.closed_at = storage::rfc3339_text(row.closed_at);
    // The same instant is kept twice: as text for the reply, and here as a time for sorting.
    record.time = row.opened_at;
    record.is_synced = row.is_synced == 1;
    record.sync_rejected = std::move(row.sync_rejected);
    fill_outcome_fields(record);
    return record;
}

// Accepts 0 to 4294967295. Without this check the cast in cloud_record would turn 4294967296 into
// 0 and -1 into 4294967295.
bool counter_fits(std::int64_t value) {
    return value >= 0 && value <= static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max());
}

// The caller must have passed all three counters through counter_fits first. Cloud rows carry no
// live session id, practice type or opening and closing times, so those stay unset.
PreparationResult cloud_record(CloudProgramResultRow row) {
    PreparationResult record;
    record.id = std::move(row.client_id);
    record.source = ResultSource::cloud;
    record.is_synced = true;
    record.session_id = std::move(row.session_id);
    record.race_event_id = std::move(row.race_event_id);
    record.preparation_id = std::move(row.preparation_id);
    record.phase_id = std::move(row.phase_id);
    record.stint_index = static_cast<std::uint32_t>(row.stint_index);
    record.attempt = static_cast<std::uint32_t>(row.attempt);
    record.run = static_cast<std::uint32_t>(row.run);
    record.origin = std::move(row.origin);
    record.outcome = normalize_run_outcome(row.outcome);
    record.close_reason = std::move(row.close_reason);
    record.result = std::move(row.outcome_json);
    record.plan = std::move(row.plan_json);
    record.conditions = std::move(row.conditions_json);
    record.track_surface_temp_c = row.track_surface_temp_c;
    // The session's start orders the runs. The row's creation time steps in when the start is
    // missing or does not parse.
    if (row.session_started_at) record.time = core::parse_rfc3339(*row.session_started_at);
    if (!record.time) record.time = core::parse_rfc3339(row.created_at);
    // Moved only now, because the fallback above still reads created_at.
    record.uploaded_at = std::move(row.created_at);
    fill_outcome_fields(record);
    return record;
}

// The planned stint of the run's phase that its plan fulfils.
std::optional<std::uint64_t> planned_stint_of(const PreparationResult& record, const RacePreparation& programme,
                                              const core::Json& phase) {
    // Works in three steps: the plan's primary item must be the one the outcome names, the phase
    // must hold exactly one primary item with that id, and its kind must agree with the outcome.
    // Only then is the stint looked up. A failed step gives no stint, so a run is not credited to
    // a programme that has since changed.
    if (!record.primary_item_id || !record.primary_kind) return std::nullopt;
    const core::Json plan = set_v2_combo(programme, record.plan);
    const core::Json& primary = plan.value(core::Json::json_pointer("/stint/primary/itemId"), core::Json(nullptr));
    if (!primary.is_string() || primary.get_ref<const std::string&>() != *record.primary_item_id) return std::nullopt;
    const core::Json* own = nullptr;
    const auto read_phase = build_programme_phase(phase);
    for (const auto& item : phase_items(read_phase)) {
        if (!item.is_object()) continue;
        const core::Json& role = item.value(core::Json::json_pointer("/measure/role"), core::Json(nullptr));
        if (role != "primary") continue;
        const auto id = item.find("id");
        if (id == item.end() || *id != *record.primary_item_id) continue;
        // A second primary item with the same id makes the match ambiguous, so no stint is chosen.
        if (own != nullptr) return std::nullopt;
        own = &item;
    }
    if (own == nullptr || own->value(core::Json::json_pointer("/measure/kind"), core::Json(nullptr)) != *record.primary_kind) {
        return std::nullopt;
    }
    return programme_model::planned_stint_of_run(phase, plan);
}

// Prefers the stored session id and falls back to the live one. Runs with neither share the empty
// key and are grouped as if they were one session.
std::string session_key_of(const PreparationResult& record) {
    if (record.session_id) return *record.session_id;
    return record.live_session_id.value_or("");
}

}  // namespace

std::string_view result_source_text(ResultSource source) {
    switch (source) {
        case ResultSource::local: return "local";
        case ResultSource::cloud: return "cloud";
        case ResultSource::both: return "both";
    }
    // Reached only for a value outside the enumerators.
    return "local";
}

// The comparison is exact, so "Perfect" becomes "interrupted". Local and cloud rows both pass
// through here, which limits the reply to four outcomes.
std::string normalize_run_outcome(std::string_view outcome) {
    if (outcome == "perfect" || outcome == "partial" || outcome == "missed" || outcome == "interrupted") {
        return std::string(outcome);
    }
    return "interrupted";
}

// The first objective with the role "primary" decides. If its id or kind is missing, that part
// stays empty and later primary objectives are not consulted.
std::pair<std::optional<std::string>, std::optional<std::string>> primary_objective_of_outcome(const core::Json& outcome) {
    if (!outcome.is_object()) return {};
    const auto objectives = outcome.find("objectives");
    if (objectives == outcome.end() || !objectives->is_array()) return {};
    for (const auto& objective : *objectives) {
        if (!objective.is_object()) continue;
        const auto role = objective.find("role");
        if (role == objective.end() || *role != "primary") continue;
        const auto text = [&objective](const char* key) -> std::optional<std::string> {
            const auto found = objective.find(key);
            if (found == objective.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) {
                return std::nullopt;
            }
            return found->get<std::string>();
        };
        return {text("itemId"), text("kind")};
    }
    return {};
}

// A cloud failure usually only marks the answer, whereas a failed local query ends the read with a
// Database error. The result limit applies to each source separately, so the merged list can be
// longer than 500.
core::async::Task<std::expected<PreparationResults, SyncError>> read_preparation_results(SyncService& service,
                                                                                         std::string preparation_id) {
    const auto account = core::current_account(*service.state);
    if (!account) co_return std::unexpected(errors::NotAuthenticated{});
    // The network read finishes before the database lock is taken, so a slow reply does not keep
    // other users of the database waiting.
    auto cloud = co_await read_cloud_results(service, preparation_id, account->owner_user_id);
    if (!cloud && fails_without_local_results(cloud.error())) co_return std::unexpected(std::move(cloud.error()));

    auto db = co_await service.db.lock_async();
    // The account can change while this coroutine waits for the cloud or the lock. Going on would
    // mix one account's cloud rows with another's state, so the read is cancelled.
    if (core::current_account(*service.state) != account) co_return std::unexpected(errors::Cancelled{});
    // Runs before the query so that newly linked runs are read with their session. A failure is
    // only logged, since unlinked runs can still be listed by their live session id.
    if (auto linked = storage::link_program_results_to_sessions(*db, service.backend.clock); !linked) {
        preparation_results_log()->warn("[preparations] could not link pending runs to their sessions: {}",
                                        linked.error().text());
    }
    auto rows = storage::preparation_program_results(*db, preparation_id, account->owner_user_id,
                                                     account->environment, kPreparationResultsLimit);
    if (!rows) co_return std::unexpected(errors::Database{std::move(rows.error())});

    PreparationResults answer;
    answer.preparation_id = preparation_id;
    const std::size_t local_count = rows->size();
    // Remembers the practice type per live session, including "none", so ten runs of one session
    // cost one query.
    std::map<std::string, std::optional<std::string>> practice_types;
    for (auto& row : *rows) {
        auto known = practice_types.find(row.live_session_id);
        if (known == practice_types.end()) {
            auto type = storage::activation_practice_type(*db, row.live_session_id);
            if (!type) co_return std::unexpected(errors::Database{std::move(type.error())});
            known = practice_types.emplace(row.live_session_id, std::move(*type)).first;
        }
        // The row is moved from here, so its live session id has to be used before this point.
        auto record = local_record(std::move(row), known->second);
        attach_v2_evidence(record.plan, record.result, *account);
        answer.results.push_back(std::move(record));
    }

    auto race = storage::race_of_cached_preparation(*db, storage::account_scope_of(*account), preparation_id);
    if (!race) co_return std::unexpected(errors::Database{std::move(race.error())});
    // Stays empty when the race is unknown or its programme is not cached. The runs are then still
    // listed, but without planned stints or phase order.
    std::optional<CachedRaceProgramme> programme;
    if (*race) {
        answer.race_event_id = **race;
        programme = load_cached_race_programme(*db, *account, **race, service.backend.clock.wall_now());
    }

    std::size_t cloud_count = 0;
    if (cloud) {
        cloud_count = cloud->size();
        // Has to happen before cloud_record moves the plan and outcome out of the row.
        for (auto& row : *cloud) attach_v2_evidence(row.plan_json, row.outcome_json, *account);
    } else {
        preparation_results_log()->warn("[preparations] the cloud's runs could not be read ({}); listing this PC's",
                                        describe_sync_error(cloud.error()));
        answer.cloud_error = sync_command_error(cloud.error()).code;
        answer.cloud_unavailable = true;
    }

    // Maps each result id to its index in the answer. Indexes stay valid while the vector grows,
    // where pointers to its elements would not.
    std::unordered_map<std::string, std::size_t> position;
    for (std::size_t i = 0; i < answer.results.size(); ++i) position.emplace(answer.results[i].id, i);
    std::uint64_t unreadable = 0;
    if (cloud) {
        for (auto& row : *cloud) {
            if (!counter_fits(row.stint_index) || !counter_fits(row.attempt) || !counter_fits(row.run)) {
                ++unreadable;
                continue;
            }
            auto record = cloud_record(std::move(row));
            if (const auto known = position.find(record.id); known != position.end()) {
                auto& kept = answer.results[known->second];
                // The local record keeps its own plan, outcome and times. The cloud copy proves
                // the upload, so the synced flag is set and an earlier rejection is cleared.
                kept.is_synced = true;
                // A cloud id that repeats meets a record whose source is already cloud, and that
                // source must not become both.
                if (kept.source == ResultSource::local) kept.source = ResultSource::both;
                kept.sync_rejected.reset();
                kept.uploaded_at = std::move(record.uploaded_at);
                if (!kept.session_id) kept.session_id = std::move(record.session_id);
                continue;
            }
            // The current size is the index the record gets from the push_back that follows, so
            // the order of these two lines matters.
            position.emplace(record.id, answer.results.size());
            answer.results.push_back(std::move(record));
        }
    }
    if (unreadable > 0) {
        core::log::event(preparation_results_log(), core::log::Level::warn,
                         "[preparations] cloud runs with unreadable counters were left out",
                         {{"unreadable", unreadable}});
    }

    // Gives each practice phase its position in the programme: with three practice phases the
    // ranks are 0, 1 and 2, and all other phases share rank 3.
    std::map<std::string, std::size_t, std::less<>> phase_rank;
    if (programme) {
        const auto& preparation = programme->preparation;
        const auto practice = practice_phases(preparation.phases);
        for (std::size_t i = 0; i < practice.size(); ++i) phase_rank.emplace(practice[i].first.id, i);
        for (auto& record : answer.results) {
            if (!record.phase_id) continue;
            const auto phase = std::find_if(preparation.phases.begin(), preparation.phases.end(),
                                            [&](const core::Json& p) { return build_programme_phase(p).id == *record.phase_id; });
            // A run whose phase was removed from the programme stays in the list, without a
            // planned stint.
            if (phase == preparation.phases.end()) continue;
            // The type recorded with the live session wins. The programme's present session type
            // only fills the gap, as for runs that exist only in the cloud.
            if (!record.practice_type) record.practice_type = build_programme_phase(*phase).session_type;
            record.planned_stint = planned_stint_of(record, preparation, *phase);
        }
    }

    // Holds the earliest time among each session's runs. Runs at 10:20 and 10:05 give that session
    // 10:05, which places it among the other sessions.
    std::unordered_map<std::string, core::WallTime> session_start;
    for (const auto& record : answer.results) {
        if (!record.time) continue;
        auto [it, added] = session_start.emplace(session_key_of(record), *record.time);
        if (!added && *record.time < it->second) it->second = *record.time;
    }
    const auto rank_of = [&phase_rank](const PreparationResult& record) {
        if (!record.phase_id) return phase_rank.size();
        const auto found = phase_rank.find(*record.phase_id);
        return found == phase_rank.end() ? phase_rank.size() : found->second;
    };
    const auto start_of = [&session_start](const std::string& key) -> std::optional<core::WallTime> {
        const auto found = session_start.find(key);
        if (found == session_start.end()) return std::nullopt;
        return found->second;
    };
    // Compares phase rank, phase id, stint, session start, session key, attempt and run, in that
    // order. Using the start shared by the session, not each run's own time, keeps the runs of one
    // session together within a stint. The id comes last, so the order does not depend on which
    // source delivered a run first.
    std::stable_sort(answer.results.begin(), answer.results.end(), [&](const PreparationResult& a, const PreparationResult& b) {
        if (const auto ra = rank_of(a), rb = rank_of(b); ra != rb) return ra < rb;
        if (a.phase_id != b.phase_id) return a.phase_id < b.phase_id;  // none first, then by text
        if (a.stint_index != b.stint_index) return a.stint_index < b.stint_index;
        const auto ka = session_key_of(a), kb = session_key_of(b);
        if (const auto sa = start_of(ka), sb = start_of(kb); sa != sb) return sa < sb;  // none first
        if (ka != kb) return ka < kb;
        if (a.attempt != b.attempt) return a.attempt < b.attempt;
        if (a.run != b.run) return a.run < b.run;
        return a.id < b.id;
    });

    // Counts runs without a planned stint. Without a cached programme that is every run, so read
    // this number together with programme_cached in the same event.
    const auto orphans = static_cast<std::uint64_t>(std::count_if(
        answer.results.begin(), answer.results.end(), [](const PreparationResult& r) { return !r.planned_stint; }));
    core::log::event(preparation_results_log(), core::log::Level::info, "[preparations] preparation results read",
                     {{"local", static_cast<std::uint64_t>(local_count)},
                      {"cloud", static_cast<std::uint64_t>(cloud_count)},
                      {"merged", static_cast<std::uint64_t>(answer.results.size())},
                      {"orphans", orphans},
                      {"cloud_unavailable", answer.cloud_unavailable},
                      {"programme_cached", programme.has_value()}});
    co_return answer;
}

// Writes every key for each run, so readers can tell an absent value by its null and need not test
// for the key.
core::Json preparation_results_json(const PreparationResults& results) {
    core::Json list = core::Json::array();
    for (const auto& r : results.results) {
        core::Json out = core::Json::object();
        out["id"] = r.id;
        out["source"] = result_source_text(r.source);
        out["sessionId"] = core::optional_json(r.session_id);
        out["liveSessionId"] = core::optional_json(r.live_session_id);
        out["practiceType"] = core::optional_json(r.practice_type);
        out["raceEventId"] = core::optional_json(r.race_event_id);
        out["preparationId"] = core::optional_json(r.preparation_id);
        out["phaseId"] = core::optional_json(r.phase_id);
        out["stintIndex"] = r.stint_index;
        out["attempt"] = r.attempt;
        out["run"] = r.run;
        out["origin"] = r.origin;
        out["outcome"] = r.outcome;
        out["closeReason"] = core::optional_json(r.close_reason);
        out["result"] = r.result;
        out["plan"] = r.plan;
        out["conditions"] = r.conditions;
        out["conditionsSummary"] =
            r.conditions_summary ? storage::conditions_summary_json(*r.conditions_summary) : core::Json(nullptr);
        // JSON has no form for NaN or infinity, so a non-finite temperature is written as null,
        // like a missing one.
        out["trackSurfaceTempC"] = r.track_surface_temp_c ? finite_or_null(*r.track_surface_temp_c) : core::Json(nullptr);
        out["openedAt"] = core::optional_json(r.opened_at);
        out["closedAt"] = core::optional_json(r.closed_at);
        out["uploadedAt"] = core::optional_json(r.uploaded_at);
        out["isSynced"] = r.is_synced;
        out["syncRejected"] = core::optional_json(r.sync_rejected);
        out["primaryItemId"] = core::optional_json(r.primary_item_id);
        out["primaryKind"] = core::optional_json(r.primary_kind);
        out["plannedStint"] = core::optional_json(r.planned_stint);
        list.push_back(std::move(out));
    }
    core::Json out = core::Json::object();
    out["preparationId"] = results.preparation_id;
    out["raceEventId"] = core::optional_json(results.race_event_id);
    // Lets the reader tell a list that lacks the cloud's runs from a complete one. cloudError then
    // carries the error's code.
    out["cloudUnavailable"] = results.cloud_unavailable;
    out["cloudError"] = core::optional_json(results.cloud_error);
    out["results"] = std::move(list);
    return out;
}

}  // namespace zv::sync
