/*
 * Fetches the account's races over HTTP, turns the JSON answer into rows, and judges which of them
 * a session could be practice for. A read takes account, token and epoch from `race_read_account`,
 * then goes through `send_race_read`, and its rows enter a process-wide cache behind a mutex.
 * `read_matching_races` then puts each row through `decide_race`, keeps the first five accepted
 * and refreshes their programmes one after another. Reads also share a flag in `service.uploads`:
 * once it is set, they ask for the shorter column list without the canonical ids.
 */
#include "sync/races/race_match_read.hpp"

#include "core/log_fmt.hpp"
#include "core/sync_state.hpp"
#include "core/try.hpp"
#include "sync/account/auth.hpp"
#include "sync/backend/http_client.hpp"
#include "sync/backend/json_rows.hpp"
#include "sync/races/local_date.hpp"
#include "sync/races/programme_marks.hpp"
#include "sync/races/race_preparation.hpp"
#include "sync/account/token_health.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <utility>
#include <variant>

namespace zv::sync {

namespace {

namespace errors = sync_errors;

const auto& race_match_log() { return core::log::logger<"sync::race_match">(); }

constexpr std::string_view kRaceRowsInvalid = "race_events_response_invalid";

// The size is written out: a twelfth name without raising it does not compile, while raising it
// alone leaves an empty name at the end. The three source ids are missing from a names-only
// answer, which is why `read_race_row` reads them as optional.
constexpr std::array<std::string_view, 11> kRaceRowFields{
    "id",  "name",          "race_date",      "race_time",       "track",           "car",
    "sim", "iracing_track_id", "source_car_id", "source_track_id", "source_layout_id"};
constexpr core::RecordShape kRaceRowShape{
    .name = "MatchingRaceRow",
    .fields = kRaceRowFields,
    .allow_array = false,
    .ignore_unknown = true,
};

// Keeps the first failure of a row's fields.
template <class T>
void take_race_field(std::expected<T, core::JsonError> value, T& out, std::optional<core::JsonError>& failure) {
    // The caller has already evaluated the later fields by now; their results are dropped, so the
    // error reported belongs to the first failing field in call order.
    if (failure) return;
    if (value) {
        out = std::move(*value);
    } else {
        failure = std::move(value.error());
    }
}

// `id`, `name` and `car` are read with `get`, the other fields with `get_optional`. One failing
// field refuses the row, so a half-filled one does not leave this function.
std::expected<MatchingRaceRow, core::JsonError> read_race_row(const core::Json& element) {
    auto record = ZV_TRY(core::Record::read(element, kRaceRowShape));
    const core::Record& r = record;
    MatchingRaceRow row;
    std::optional<std::string> track;
    std::optional<core::JsonError> failure;
    take_race_field(r.get<std::string>("id"), row.id, failure);
    take_race_field(r.get<std::string>("name"), row.name, failure);
    take_race_field(r.get_optional<std::string>("race_date"), row.race_date, failure);
    take_race_field(r.get_optional<std::string>("race_time"), row.race_time, failure);
    take_race_field(r.get_optional<std::string>("track"), track, failure);
    take_race_field(r.get<std::string>("car"), row.car, failure);
    take_race_field(r.get_optional<std::string>("sim"), row.sim, failure);
    take_race_field(r.get_optional<std::int64_t>("iracing_track_id"), row.iracing_track_id, failure);
    take_race_field(r.get_optional<std::string>("source_car_id"), row.source_car_id, failure);
    take_race_field(r.get_optional<std::string>("source_track_id"), row.source_track_id, failure);
    take_race_field(r.get_optional<std::string>("source_layout_id"), row.source_layout_id, failure);
    if (failure) return std::unexpected(std::move(*failure));
    // `track` is a plain string in the row, so it passes through a local optional: a null track
    // becomes "", and matching sees a blank name instead of a refused row.
    row.track = track.value_or("");
    return row;
}

// ---- the race-match cache -------------------------------------------------------

struct RaceMatchCache {
    // Guards `rows`. The cache functions below take it before touching the map;
    // `insert_cached_race` relies on its caller holding it.
    std::mutex mutex;
    // The user id is part of the key, so one account's cached race is not found under another
    // account.
    std::map<std::pair<std::string, std::string>, MatchingRaceRow, std::less<>> rows;
};

// Built on first use, which the language makes thread-safe, and shared by the whole process rather
// than by one service.
RaceMatchCache& race_match_cache() {
    static RaceMatchCache cache;
    return cache;
}

// Call with the mutex held. The size is tested before the key is looked up, so at 512 rows even
// replacing a race already present empties the map and leaves just that one row.
void insert_cached_race(RaceMatchCache& cache, std::string_view user_id, const MatchingRaceRow& row) {
    if (cache.rows.size() >= kRaceMatchCacheLimit) cache.rows.clear();
    cache.rows.insert_or_assign(std::pair{std::string(user_id), row.id}, row);
}

// ---- the race reads ---------------------------------------------------------------

struct RaceReadAccount {
    core::AccountKey account;
    std::string token;
    std::uint64_t epoch = 0;
};

core::async::Task<std::expected<RaceReadAccount, SyncError>> race_read_account(SyncService& service) {
    if (!service.backend.configured()) co_return std::unexpected(errors::Api{"Supabase not configured"});
    // Loaded before the account is read and before the wait for a token, so an epoch change during
    // that wait leaves the carried value different from the current one. `read_matching_races`
    // hands it on to `apply_programme_fetch`.
    const std::uint64_t epoch = service.backend.account_epoch.load();
    auto account = core::current_account(*service.state);
    if (!account) co_return std::unexpected(errors::NotAuthenticated{});
    ZV_CO_TRY(auto token, co_await require_valid_token(service, pin_sign_in_generation(service.backend)));
    co_return RaceReadAccount{std::move(*account), std::move(token), epoch};
}

core::async::Task<std::expected<std::vector<MatchingRaceRow>, SyncError>> send_race_read(SyncService& service,
                                                                                        std::string token,
                                                                                        RaceQuery query,
                                                                                        std::string_view label) {
    ZV_CO_TRY(auto body, co_await send_race_events_read(service, std::move(token), std::move(query), label));
    auto rows = read_matching_race_rows(body);
    // The parser's own message is dropped; callers see one fixed text for an unreadable answer.
    if (!rows) co_return std::unexpected(errors::Api{std::string(kRaceRowsInvalid)});
    co_return std::move(*rows);
}

// The column list of the matching reads.
std::string_view race_columns(bool full) { return full ? kRaceColumnsFull : kRaceColumnsNamesOnly; }

// ---- matching one row ---------------------------------------------------------------

struct AcceptedRace {
    std::uint8_t track_label = 0;   // match level label
    std::uint8_t layout = 0;        // layout label
    std::uint8_t car_label = 0;     // match level label
};
using RaceDecision = std::variant<AcceptedRace, RaceMatchReason>;

// Judges the car once the track is settled, keeping the track and layout labels given. Level 1 is
// labelled 1 ("name") and level 3 is labelled 3 ("tokens"). On level 5 a Le Mans Ultimate session
// still accepts the race, labelled 4 ("unverified"), while other sessions reject it.
RaceDecision car_step(const MatchingRaceRow& row, const SessionRaceContext& session, AcceptedRace accepted) {
    const auto level = match_car_name(row.car, session.car_name);
    if (level == 5) {
        // An empty optional compares unequal to `lmu`, so a session without a known simulator also
        // rejects the race here.
        if (session.simulator != RaceSimKind::lmu) return RaceMatchReason::car;
        accepted.car_label = 4;
        return accepted;
    }
    accepted.car_label = level == 1 ? 1 : 3;
    return accepted;
}

// Tries the evidence from strongest to weakest: simulator, iRacing track id, canonical ids, then
// names. The first kind of id that both sides carry decides alone; a mismatch there does not fall
// back to an accepting name match.
RaceDecision decide_race(const MatchingRaceRow& row, const SessionRaceContext& session) {
    const RaceSimKind kind = sim_kind_of_text(row.sim);
    if (session.simulator && *session.simulator != kind) return RaceMatchReason::sim;

    // The row holds a signed 64-bit number, the session an unsigned 32-bit one. A value outside
    // that range, such as -1, is treated as absent, and the race goes on to the later steps
    // instead of being rejected.
    const bool track_id_usable = row.iracing_track_id && *row.iracing_track_id >= 0 &&
                                 *row.iracing_track_id <= std::numeric_limits<std::uint32_t>::max();
    if (kind == RaceSimKind::iracing && track_id_usable && session.iracing_track_id) {
        if (*row.iracing_track_id == *session.iracing_track_id) return car_step(row, session, AcceptedRace{0, 0, 0});
        // The ids differ, so the race is rejected either way; names merely choose the reason. If
        // the track names agree, the differing id is put down to the layout, otherwise to the
        // track.
        const auto track = match_race_track(row.track, session.track_name, std::nullopt);
        return track.verdict == 3 ? RaceMatchReason::track : RaceMatchReason::layout;
    }
    // `first` holds the session's ids and `second` the race's. With both present names are not
    // consulted, so a differing car id rejects the race, without the "unverified" acceptance of
    // `car_step`.
    if (const auto ids = paired_canonical_ids(row, kind, session)) {
        switch (compare_canonical_track_layout(ids->first, ids->second)) {
            case CanonicalTrackVerdict::track_differs: return RaceMatchReason::track;
            case CanonicalTrackVerdict::layout_differs: return RaceMatchReason::layout;
            case CanonicalTrackVerdict::same: break;
        }
        if (canonical_ids_match("lmu", ids->first.car, ids->second.car)) return AcceptedRace{0, 0, 0};
        return RaceMatchReason::car;
    }
    std::optional<std::string_view> layout;
    if (session.layout_name) layout = *session.layout_name;
    const auto track = match_race_track(row.track, session.track_name, layout);
    // With verdict 3 the level changes meaning: {3, 2} is the right track with another layout, {3,
    // 1} is no track match.
    if (track.verdict == 3) return track.level == 2 ? RaceMatchReason::layout : RaceMatchReason::track;
    // The level and verdict numbers serve directly as label numbers: {1, 2} is logged as track
    // "normalisedName" and layout "matched". Renumbering either side would mislabel the log.
    return car_step(row, session, AcceptedRace{track.level, track.verdict, 0});
}

std::string_view session_sim_label(const std::optional<RaceSimKind>& simulator) {
    if (!simulator) return "none";
    switch (*simulator) {
        case RaceSimKind::iracing: return "iracing";
        case RaceSimKind::lmu: return "lmu";
        case RaceSimKind::other: return "other";
    }
    return "other";
}

// The session types of the practice phases, in programme order.
std::vector<std::string> practice_session_types(const RacePreparation& preparation) {
    std::vector<std::string> types;
    for (const auto& document : preparation.phases) {
        const auto phase = build_programme_phase(document);
        // A practice phase without a session type is skipped and repeated types are kept, so
        // positions in the result need not line up with the phases.
        if (phase_practice_type(phase) && phase.session_type) types.push_back(*phase.session_type);
    }
    return types;
}

}  // namespace

std::expected<std::vector<MatchingRaceRow>, std::string> read_matching_race_rows(std::string_view body) {
    return read_json_rows(body, read_race_row);
}

bool is_missing_canonical_columns_error(long status, std::string_view body) {
    // The body is searched as plain text, not parsed. Status, code and a column name must all be
    // there: a 42703 about some other column stays an ordinary error, since dropping the canonical
    // ids would not cure it.
    if (status != 400 || body.find("42703") == std::string_view::npos) return false;
    return body.find("source_car_id") != std::string_view::npos ||
           body.find("source_track_id") != std::string_view::npos ||
           body.find("source_layout_id") != std::string_view::npos;
}

void note_no_canonical_race_ids(SyncService& service, std::string_view read_label) {
    // `exchange` returns the old value, so when several reads hit the error at once, one of them
    // logs and the rest return.
    if (service.uploads.no_canonical_race_ids.exchange(true)) return;
    core::log::event(core::log::logger<"sync::race_match">(), core::log::Level::info,
                     "[races] the backend has no race canonical ids; races are read and matched by name",
                     {{"read", read_label}});
}

core::async::Task<std::expected<std::string, SyncError>> send_race_events_read(SyncService& service,
                                                                              std::string token, RaceQuery query,
                                                                              std::string_view label) {
    for (;;) {
        // Read afresh on each pass: the flag set below, or by another read meanwhile, switches the
        // next request to names only.
        const bool full = !service.uploads.no_canonical_race_ids.load();
        // The token is copied, not moved, because a second pass needs it again.
        HttpRequest request = backend_request(service.backend, "GET", query(full), token);
        request.headers.emplace_back(std::string(kPreparationVersionHeader), std::string(kPreparationVersion));
        auto reply = co_await service.backend.client.send(std::move(request));
        if (!reply) co_return std::unexpected(errors::Network{std::move(reply.error().text)});
        const auto body = response_body(*reply);
        if (reply->status < 200 || reply->status > 299) {
            const std::string_view text = body ? *body : std::string_view();
            // Requiring `full` ends the retries: a names-only request that meets the same error
            // returns it instead of looping.
            if (full && is_missing_canonical_columns_error(reply->status, text)) {
                note_no_canonical_race_ids(service, label);
                continue;
            }
            co_return std::unexpected(api_error_for_status(reply->status, text, parse_retry_after(reply->headers)));
        }
        // Checked after the status, so an error status with an unreadable body is still reported
        // by its status.
        if (!body) co_return std::unexpected(errors::Network{std::string(body.error())});
        co_return std::string(*body);
    }
}

std::optional<MatchingRaceRow> cached_matching_race(std::string_view user_id, std::string_view race_id) {
    auto& cache = race_match_cache();
    const std::scoped_lock lock(cache.mutex);
    const auto found = cache.rows.find(std::pair{std::string(user_id), std::string(race_id)});
    if (found == cache.rows.end()) return std::nullopt;
    return found->second;
}

void remember_matching_race(std::string_view user_id, const MatchingRaceRow& row) {
    auto& cache = race_match_cache();
    const std::scoped_lock lock(cache.mutex);
    insert_cached_race(cache, user_id, row);
}

void remember_matching_races(std::string_view user_id, std::span<const MatchingRaceRow> rows) {
    auto& cache = race_match_cache();
    const std::scoped_lock lock(cache.mutex);
    // One lock covers the batch, and the limit can strike midway: with 400 rows cached and 200 new
    // ones, the 113th insert finds 512, clears the map, and 88 rows remain.
    for (const auto& row : rows) insert_cached_race(cache, user_id, row);
}

void forget_matching_race(std::string_view user_id, std::string_view race_id) {
    auto& cache = race_match_cache();
    const std::scoped_lock lock(cache.mutex);
    cache.rows.erase(std::pair{std::string(user_id), std::string(race_id)});
}

core::async::Task<std::expected<std::optional<MatchingRaceRow>, SyncError>> read_race_for_combo_check(
    SyncService& service, std::string race_id) {
    ZV_CO_TRY(auto reader, co_await race_read_account(service));
    const std::string user_id = reader.account.owner_user_id;
    // Captures by reference; `race_id` and `user_id` live in this coroutine's frame, which
    // outlasts the awaited read.
    RaceQuery query = [&race_id, &user_id](bool full) {
        return fmt::format("{}?id={}&user_id={}&deleted_at=is.null&select={}&limit=1", kRaceEventsPath,
                           encode_query_value(fmt::format("eq.{}", race_id)),
                           encode_query_value(fmt::format("eq.{}", user_id)), encode_query_value(race_columns(full)));
    };
    ZV_CO_TRY(auto rows, co_await send_race_read(service, std::move(reader.token), std::move(query), "race_row"));
    // A deleted race, an unknown id and another account's race all look the same here: no row. A
    // failed read has already returned above and leaves the cache as it was.
    if (rows.empty()) {
        forget_matching_race(user_id, race_id);
        co_return std::optional<MatchingRaceRow>{};
    }
    remember_matching_race(user_id, rows.front());
    co_return std::move(rows.front());
}

core::async::Task<std::expected<std::vector<MatchedRace>, SyncError>> read_matching_races(
    SyncService& service, SessionRaceContext session) {
    ZV_CO_TRY(auto reader, co_await race_read_account(service));
    const std::string user_id = reader.account.owner_user_id;
    // Race dates are the driver's calendar dates: the race list groups by the
    // same local date, so a race it shows as upcoming is matched here too.
    const std::string today = date_text(local_date(service.backend.clock.wall_now()));
    // Soonest races come first and undated ones last, newest created first within a tie. That
    // order decides which races survive both the read limit and the limit of five kept.
    RaceQuery query = [&user_id, &today](bool full) {
        return fmt::format("{}?user_id={}&status={}&or={}&deleted_at=is.null&select={}&order={}&limit={}",
                           kRaceEventsPath, encode_query_value(fmt::format("eq.{}", user_id)),
                           encode_query_value("in.(upcoming,in-progress,ready)"),
                           encode_query_value(fmt::format("(race_date.gte.{},race_date.is.null)", today)),
                           encode_query_value(race_columns(full)),
                           encode_query_value("race_date.asc.nullslast,created_at.desc"),
                           kRaceReadLimit);
    };
    ZV_CO_TRY(auto rows, co_await send_race_read(service, reader.token, std::move(query), "matching_races"));
    remember_matching_races(user_id, rows);
    // Exactly 200 rows also warns, because a full answer cannot show whether more races existed.
    if (rows.size() >= kRaceReadLimit) {
        core::log::event(race_match_log(), core::log::Level::warn,
                         "[programme] the race read hit its limit; later races were not considered",
                         {{"rows", static_cast<std::uint64_t>(rows.size())}});
    }

    const std::string_view sim_label = session_sim_label(session.simulator);
    const std::string_view layout_name = session.layout_name ? std::string_view(*session.layout_name) : "";
    // Indexed by the value of `RaceMatchReason`, 0 to 3. A new reason needs a larger array, and a
    // place in the sum and the log below.
    std::array<std::uint64_t, 4> rejected{};
    // The pointers lead into `rows`, so `rows` must stay unchanged until the last loop has
    // finished, across its waits too.
    std::vector<std::pair<const MatchingRaceRow*, AcceptedRace>> kept;
    for (const auto& row : rows) {
        const auto decision = decide_race(row, session);
        if (const auto* reason = std::get_if<RaceMatchReason>(&decision)) {
            ++rejected[static_cast<std::size_t>(*reason)];
            core::log::event(race_match_log(), core::log::Level::debug, "[programme] race does not match the session",
                             {{"race", row.id}, {"reason", race_match_reason_label(*reason)}});
            continue;
        }
        // The loop runs on after five are kept so that the rejection counts cover all rows.
        // Further matches are counted nowhere: 12 rows with 7 matches log 5 rejected, 5 matched
        // and 12 read.
        if (kept.size() < kMatchingRaceLimit) kept.emplace_back(&row, std::get<AcceptedRace>(decision));
    }
    if (rejected[0] + rejected[1] + rejected[2] + rejected[3] > 0) {
        core::log::event(race_match_log(), core::log::Level::info, "[programme] races rejected",
                         {{"sim", sim_label},
                          {"by_sim", rejected[0]},
                          {"by_track", rejected[1]},
                          {"by_layout", rejected[2]},
                          {"by_car", rejected[3]},
                          {"track", session.track_name},
                          {"layout", layout_name},
                          {"car", session.car_name}});
    }
    core::log::event(race_match_log(), core::log::Level::info, "[programme] races matched",
                     {{"sim", sim_label},
                      {"matched", static_cast<std::uint64_t>(kept.size())},
                      {"track", session.track_name},
                      {"layout", layout_name},
                      {"car", session.car_name},
                      {"read", static_cast<std::uint64_t>(rows.size())}});
    for (const auto& [row, labels] : kept) {
        core::log::event(race_match_log(), core::log::Level::info, "[programme] race matches the session",
                         {{"race", row->id},
                          {"track", match_level_label(labels.track_label)},
                          {"layout", layout_label(labels.layout)},
                          {"car", match_level_label(labels.car_label)}});
    }

    std::vector<MatchedRace> matched;
    matched.reserve(kept.size());
    for (const auto& [row, labels] : kept) {
        auto fetched = co_await fetch_race_preparation(service, reader.token, user_id, row->id);
        // Takes the fetch outcome even when it failed, so one race's trouble ends up in its own
        // `programme` and the remaining races still go ahead.
        auto programme = co_await apply_programme_fetch(service, reader.account, row->id, std::move(fetched),
                                                        service.backend.clock.wall_now(), reader.epoch);
        // Both layers must hold: the refresh succeeded, and it yielded a programme.
        if (programme && *programme) {
            // Held until the end of this block, so the database is not locked while the next
            // race's preparation is fetched.
            auto db = co_await service.db.lock_async();
            if (auto marks = local_met_marks(*db, reader.account, (*programme)->preparation)) {
                **programme = apply_completed_marks(std::move(**programme), *marks);
            } else {
                race_match_log()->warn(
                    "[programme] could not read this account's met runs; the preparation is read as the cloud has "
                    "it: {}",
                    marks.error().text());
            }
        }
        MatchedRace race{row->id, row->name, row->track, row->car, row->race_date, row->race_time, {},
                         std::move(programme)};
        // Read from `race.programme`, as the local was moved into it just above. Without a
        // programme `fp_types` stays empty.
        if (race.programme && *race.programme) race.fp_types = practice_session_types((*race.programme)->preparation);
        matched.push_back(std::move(race));
    }
    co_return matched;
}

}  // namespace zv::sync
