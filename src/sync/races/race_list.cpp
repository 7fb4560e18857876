/*
 * Reads the account's race list from the backend with the preparation of each race, stores both,
 * and serves them grouped into upcoming, unscheduled and past races. read_race_list drives it: a
 * fresh marker lets the stored copy answer, otherwise the cloud is read, plan_refresh sorts the
 * result into writes, deletions and failures, and store_refresh saves them. If the cloud read
 * fails, the copy is served as stale for errors that allow it. The marker is shared state under a
 * mutex, and its generation number keeps a read that was overtaken by an invalidation from marking
 * the copy fresh.
 */
#include "sync/races/race_list.hpp"

#include "core/log.hpp"
#include "core/try.hpp"
#include "storage/account_scope.hpp"
#include "storage/uploads/race_caches.hpp"
#include "sync/account/auth.hpp"
#include "sync/backend/http_client.hpp"
#include "sync/backend/json_rows.hpp"
#include "sync/races/local_date.hpp"
#include "sync/races/programme_marks.hpp"
#include "sync/races/race_match_read.hpp"
#include "sync/races/race_preparation.hpp"
#include "sync/account/token_health.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <mutex>
#include <utility>
#include <variant>

namespace zv::sync {

namespace {

namespace errors = sync_errors;

const auto& race_list_log() { return core::log::logger<"sync::race_list">(); }

constexpr std::string_view kRaceListInvalid = "race_list_response_invalid";
constexpr std::string_view kRaceIdUnquotable = "race_id_unquotable";
constexpr std::string_view kPreparationLimit = "400";

constexpr std::array<std::string_view, 16> kRowFields{
    "id",      "name",       "series", "priority", "status", "race_date",        "race_time",     "race_minutes",
    "created_at", "track",   "car",    "sim",      "iracing_track_id", "source_car_id", "source_track_id",
    "source_layout_id"};
// The same names as kRowFields plus no_preparation. A new column has to go into both tables,
// read_row_fields and entry_json, or it will not survive the trip through the stored copy.
constexpr std::array<std::string_view, 17> kEntryFields{
    "id",      "name",       "series", "priority", "status", "race_date",        "race_time",     "race_minutes",
    "created_at", "track",   "car",    "sim",      "iracing_track_id", "source_car_id", "source_track_id",
    "source_layout_id", "no_preparation"};
constexpr core::RecordShape kRowShape{
    .name = "RaceListRow", .fields = kRowFields, .allow_array = false, .ignore_unknown = true};
constexpr core::RecordShape kEntryShape{
    .name = "CachedRaceEntry", .fields = kEntryFields, .allow_array = false, .ignore_unknown = true};

// Serves backend rows and cached entries alike. Only id, name and car are required; the first
// field that cannot be read ends the read with its error.
std::expected<RaceListRow, core::JsonError> read_row_fields(const core::Record& r) {
    RaceListRow row;
    row.id = ZV_TRY(r.get<std::string>("id"));
    row.name = ZV_TRY(r.get<std::string>("name"));
    row.series = ZV_TRY(r.get_optional<std::string>("series"));
    row.priority = ZV_TRY(r.get_optional<std::string>("priority"));
    row.status = ZV_TRY(r.get_optional<std::string>("status"));
    row.race_date = ZV_TRY(r.get_optional<std::string>("race_date"));
    row.race_time = ZV_TRY(r.get_optional<std::string>("race_time"));
    row.race_minutes = ZV_TRY(r.get_optional<std::int64_t>("race_minutes"));
    row.created_at = ZV_TRY(r.get_optional<std::string>("created_at"));
    row.track = ZV_TRY(r.get_optional<std::string>("track"));
    row.car = ZV_TRY(r.get<std::string>("car"));
    row.sim = ZV_TRY(r.get_optional<std::string>("sim"));
    row.iracing_track_id = ZV_TRY(r.get_optional<std::int64_t>("iracing_track_id"));
    row.source_car_id = ZV_TRY(r.get_optional<std::string>("source_car_id"));
    row.source_track_id = ZV_TRY(r.get_optional<std::string>("source_track_id"));
    row.source_layout_id = ZV_TRY(r.get_optional<std::string>("source_layout_id"));
    return row;
}

std::expected<RaceListRow, core::JsonError> read_row(const core::Json& element) {
    auto record = ZV_TRY(core::Record::read(element, kRowShape));
    return read_row_fields(record);
}

std::expected<CachedRaceEntry, core::JsonError> read_entry(const core::Json& element) {
    auto record = ZV_TRY(core::Record::read(element, kEntryShape));
    CachedRaceEntry entry;
    entry.row = ZV_TRY(read_row_fields(record));
    // An entry without the flag reads as false, so a race with no stored programme shows as
    // "unknown" and not as "none".
    entry.no_preparation = ZV_TRY(record.get_optional<bool>("no_preparation")).value_or(false);
    return entry;
}

// The member names must stay those of kEntryFields, because read_entry reads this text back.
// Absent values are written as null.
core::Json entry_json(const CachedRaceEntry& entry) {
    const RaceListRow& row = entry.row;
    core::Json value = core::Json::object();
    value["id"] = row.id;
    value["name"] = row.name;
    value["series"] = core::optional_json(row.series);
    value["priority"] = core::optional_json(row.priority);
    value["status"] = core::optional_json(row.status);
    value["race_date"] = core::optional_json(row.race_date);
    value["race_time"] = core::optional_json(row.race_time);
    value["race_minutes"] = core::optional_json(row.race_minutes);
    value["created_at"] = core::optional_json(row.created_at);
    value["track"] = core::optional_json(row.track);
    value["car"] = row.car;
    value["sim"] = core::optional_json(row.sim);
    value["iracing_track_id"] = core::optional_json(row.iracing_track_id);
    value["source_car_id"] = core::optional_json(row.source_car_id);
    value["source_track_id"] = core::optional_json(row.source_track_id);
    value["source_layout_id"] = core::optional_json(row.source_layout_id);
    value["no_preparation"] = entry.no_preparation;
    return value;
}

// The values are given by position, so their order has to follow the fields of MatchingRaceRow. An
// absent track becomes empty text.
MatchingRaceRow matching_row(const RaceListRow& row) {
    return MatchingRaceRow{row.id,  row.name,        row.race_date,     row.race_time,
                           row.track.value_or(""), row.car, row.sim, row.iracing_track_id,
                           row.source_car_id,      row.source_track_id, row.source_layout_id};
}

// Errors that must reach the caller rather than fall back to the copy.
bool returned_without_copy(const SyncError& error) {
    // Any other error, such as Api, may be answered from the stored copy when there is one.
    return std::holds_alternative<errors::NotAuthenticated>(error) ||
           std::holds_alternative<errors::TokenExpired>(error) || std::holds_alternative<errors::Cancelled>(error) ||
           std::holds_alternative<errors::ClientOutdated>(error);
}

std::chrono::year_month_day window_start(std::chrono::year_month_day today) {
    // Going through sys_days lets the subtraction cross month and year ends.
    return std::chrono::year_month_day(std::chrono::sys_days(today) - kPastRaceWindow);
}

// Exactly "YYYY-MM-DD" naming a day of the calendar.
std::optional<std::chrono::year_month_day> calendar_date(const std::optional<std::string>& text) {
    // The length is checked first, which keeps the indexing here and in the lambda within the
    // text.
    if (!text || text->size() != 10 || (*text)[4] != '-' || (*text)[7] != '-') return std::nullopt;
    const auto number = [&](std::size_t at, std::size_t length) -> std::optional<int> {
        int value = 0;
        for (std::size_t i = at; i < at + length; ++i) {
            const char c = (*text)[i];
            // Taking digits only refuses signs and spaces that a general number parser might
            // accept, as in "2024-+1-05".
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        return value;
    };
    const auto year = number(0, 4);
    const auto month = number(5, 2);
    const auto day = number(8, 2);
    if (!year || !month || !day) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                           std::chrono::day(static_cast<unsigned>(*day))};
    // The digits alone would let through days that do not exist, such as 2023-02-29 or a month 13.
    if (!date.ok()) return std::nullopt;
    return date;
}

// Ids a and b give in.("a","b"), which is then encoded as a whole. The ids must hold no double
// quote or backslash, since nothing is escaped here; fetch_race_list sorts such ids out
// beforehand.
std::string preparation_path(std::span<const std::string> race_ids, std::string_view user_id) {
    std::string ids = "in.(";
    for (std::size_t i = 0; i < race_ids.size(); ++i) {
        if (i > 0) ids.push_back(',');
        ids += fmt::format("\"{}\"", race_ids[i]);
    }
    ids.push_back(')');
    // The descending updated_at order is a condition of plan_refresh, which takes the first
    // preparation it finds for a race as the newest.
    return fmt::format("{}?race_event_id={}&user_id={}&archived_at=is.null&select={}&order={}&limit={}",
                       kRacePreparationsPath, encode_query_value(ids), encode_query_value(fmt::format("eq.{}", user_id)),
                       encode_query_value(kRacePreparationColumns), encode_query_value("updated_at.desc"),
                       kPreparationLimit);
}


// Counts only the races that ended up in a group. Those in state "none" are not logged as such,
// but are what remains after prepared and unknown.
void log_races_listed(std::string_view source, const RaceList& list) {
    std::uint64_t prepared = 0;
    std::uint64_t unknown = 0;
    for (const auto* group : {&list.upcoming, &list.unscheduled, &list.past}) {
        for (const auto& entry : *group) {
            prepared += entry.preparation_state == PreparationState::present ? 1 : 0;
            unknown += entry.preparation_state == PreparationState::unknown ? 1 : 0;
        }
    }
    core::log::event(race_list_log(), core::log::Level::info, "[preparations] races listed",
                     {{"source", source},
                      {"stale", list.stale},
                      {"truncated", list.truncated},
                      {"upcoming", static_cast<std::uint64_t>(list.upcoming.size())},
                      {"unscheduled", static_cast<std::uint64_t>(list.unscheduled.size())},
                      {"past", static_cast<std::uint64_t>(list.past.size())},
                      {"prepared", prepared},
                      {"unknown", unknown}});
}

// Each successful answer of read_race_list passes through here, so grouping and logging are the
// same for cache, copy and cloud. The label goes to the log only.
RaceList serve(RaceListSource source, std::chrono::year_month_day today, std::string_view label) {
    RaceList list = group_race_list(std::move(source), today);
    log_races_listed(label, list);
    return list;
}

// The marker holds no rows, only whose stored copy is recent and until when. Owner, environment
// and account epoch must all match, and at the exact moment of expiry it no longer counts as
// fresh.
bool fresh_for(const RaceListMarker& marker, const core::AccountKey& account, std::uint64_t epoch,
               core::MonotonicTime now) {
    return marker.entry && marker.entry->owner_user_id == account.owner_user_id &&
           marker.entry->environment == account.environment && marker.entry->epoch == epoch &&
           marker.entry->expiry > now;
}

// What a complete cloud read leaves to store, and what it knew of each race.
struct RefreshPlan {
    // These point into the batches of the fetch the plan was made from, so that fetch must outlive
    // the plan and its batches must stay as they are.
    std::vector<const RacePreparation*> writes;
    std::vector<std::string> no_preparation;
    std::vector<std::string> failed;
    // Holds the no_preparation value for each race id found in a batch.
    std::map<std::string, bool, std::less<>> flags;
    bool batch_failed = false;
};

// Sorts each race into one of three outcomes: a preparation to store, none in the cloud, or not
// known because its batch failed. Only the last sets batch_failed.
RefreshPlan plan_refresh(const RaceListFetch& fetch, const std::map<std::string, bool, std::less<>>& previous) {
    RefreshPlan plan;
    for (const auto& batch : fetch.batches) {
        if (!batch.preparations) {
            plan.batch_failed = true;
            core::log::event(race_list_log(), core::log::Level::warn,
                             fmt::format("[preparations] a batch of preparations could not be read ({}); their "
                                         "copies are served",
                                         describe_sync_error(batch.preparations.error())),
                             {{"races", static_cast<std::uint64_t>(batch.race_ids.size())}});
            for (const auto& id : batch.race_ids) {
                const auto found = previous.find(id);
                // A failed batch says nothing about its races, so the earlier answer is kept: a
                // race known to have no preparation stays so, and one not seen before gets false.
                plan.flags[id] = found != previous.end() && found->second;
                plan.failed.push_back(id);
            }
            continue;
        }
        for (const auto& id : batch.race_ids) {
            // The batch is newest first: the first preparation of a race is its newest.
            const auto& preparations = *batch.preparations;
            const auto found = std::find_if(preparations.begin(), preparations.end(),
                                            [&](const RacePreparation& p) { return p.race_id == id; });
            if (found != preparations.end()) {
                plan.writes.push_back(&*found);
                // Clears a true flag left from an earlier read, now that the race has a
                // preparation.
                plan.flags[id] = false;
            } else {
                // The batch was read and names no preparation for this race, which is an answer in
                // itself: the flag is set and the stored programme gets deleted.
                plan.flags[id] = true;
                plan.no_preparation.push_back(id);
            }
        }
    }
    return plan;
}

// An absent or unreadable copy gives an empty map and at most a log line, since a refresh can go
// on without it. The cost is that races of a failed batch lose an earlier "none".
std::map<std::string, bool, std::less<>> previous_flags(storage::Connection& connection,
                                                        const storage::AccountScope& scope) {
    std::map<std::string, bool, std::less<>> flags;
    auto loaded = storage::load_race_list_cache(connection, scope);
    if (!loaded) {
        race_list_log()->error("[preparations] could not read the cached race list: {}", loaded.error().text());
        return flags;
    }
    if (!*loaded) return flags;
    auto entries = read_cached_race_entries((*loaded)->races_json);
    if (!entries) {
        race_list_log()->error("[preparations] the cached race list is unreadable: {}", entries.error());
        return flags;
    }
    // If an id occurs twice, the later entry wins.
    for (const auto& entry : *entries) flags.insert_or_assign(entry.row.id, entry.no_preparation);
    return flags;
}

// Puts programmes, deletions, failure marks and the list itself in one transaction. ZV_TRY leaves
// at the first failing step, before the commit, so the new list is not committed without the
// programmes that belong to it.
storage::Result<void> store_refresh(storage::Connection& connection, const storage::AccountScope& scope,
                                    const RefreshPlan& plan, std::string_view races_json, core::WallTime now) {
    auto tx = ZV_TRY(storage::Transaction::begin(connection, storage::Transaction::Mode::immediate));
    for (const RacePreparation* preparation : plan.writes) {
        ZV_TRY(storage::store_race_programme(connection, scope,
                                             storage::RaceProgrammeRecord{
                                                 .race_event_id = preparation->race_id,
                                                 .preparation_id = preparation->id,
                                                 .updated_at = preparation->updated_at,
                                                 .phases_json = core::write_json(attach_programme_context(*preparation)),
                                                 .fetched_at = now,
                                             }));
    }
    for (const auto& id : plan.no_preparation) ZV_TRY(storage::delete_race_programme(connection, scope, id));
    // These races are only marked; their stored programmes are neither replaced nor deleted here,
    // so they can still be served.
    for (const auto& id : plan.failed) ZV_TRY(storage::mark_race_programme_fetch_failed(connection, scope, id, now));
    ZV_TRY(storage::store_race_list(connection, scope, now, races_json));
    return tx.commit();
}

}  // namespace

std::string_view preparation_state_text(PreparationState state) {
    switch (state) {
        case PreparationState::present: return "present";
        case PreparationState::none: return "none";
        case PreparationState::unknown: return "unknown";
    }
    // Reached only by a value outside the enumeration. With no default case, a compiler can warn
    // when a new state is not handled above.
    return "unknown";
}

std::expected<std::vector<RaceListRow>, std::string> read_race_list_rows(std::string_view body) {
    return read_json_rows(body, read_row);
}

std::expected<std::vector<CachedRaceEntry>, std::string> read_cached_race_entries(std::string_view text) {
    return read_json_rows(text, read_entry);
}

// Writes the text that read_cached_race_entries takes, one object for each race in the order
// given.
std::string cached_race_entries_text(std::span<const CachedRaceEntry> entries) {
    core::Json array = core::Json::array();
    for (const auto& entry : entries) array.push_back(entry_json(entry));
    return core::write_json(array);
}

// Reads the races first and then their preparations in batches. Failing to read the races fails
// the whole call, while a failing batch is kept as that batch's own result. The strings are taken
// by value, so they live in the coroutine across its suspensions.
core::async::Task<std::expected<RaceListFetch, SyncError>> fetch_race_list(SyncService& service,
                                                                           std::string access_token,
                                                                           std::string user_id,
                                                                           std::chrono::year_month_day today) {
    const std::string since = date_text(window_start(today));
    // The lambda refers to user_id and since, which live as long as this coroutine. Its argument
    // chooses between the full column list and the shorter one.
    RaceQuery query = [&user_id, &since](bool full) {
        return fmt::format("{}?user_id={}&deleted_at=is.null&or={}&select={}&order={}&limit={}", kRaceEventsPath,
                           encode_query_value(fmt::format("eq.{}", user_id)),
                           encode_query_value(fmt::format("(race_date.gte.{},race_date.is.null)", since)),
                           encode_query_value(full ? kRaceListColumnsFull : kRaceListColumnsNamesOnly),
                           encode_query_value("race_date.asc.nullslast,created_at.desc"), kRaceListLimit);
    };
    ZV_CO_TRY(auto body, co_await send_race_events_read(service, access_token, std::move(query), "race_list"));
    auto rows = read_race_list_rows(body);
    if (!rows) co_return std::unexpected(errors::Api{std::string(kRaceListInvalid)});

    RaceListFetch fetch{std::move(*rows), {}};
    std::vector<std::string> quotable;
    std::vector<std::string> unquotable;
    for (const auto& row : fetch.rows) {
        // A filter value between double quotes cannot hold either character.
        const bool plain = row.id.find_first_of("\"\\") == std::string::npos;
        (plain ? quotable : unquotable).push_back(row.id);
    }
    if (!unquotable.empty()) {
        // Reporting these ids as a failed batch keeps their stored programmes. It also sets
        // batch_failed in the plan, so while such a race is listed the marker is not renewed and
        // each read goes to the cloud.
        fetch.batches.push_back(
            PreparationBatch{std::move(unquotable), std::unexpected(errors::Api{std::string(kRaceIdUnquotable)})});
    }
    for (std::size_t at = 0; at < quotable.size(); at += kPreparationBatchSize) {
        // The last batch may be shorter: with a batch size of 50, for instance, 120 ids would be
        // read as 50, 50 and 20.
        const std::size_t end = std::min(quotable.size(), at + kPreparationBatchSize);
        std::vector<std::string> ids(quotable.begin() + static_cast<std::ptrdiff_t>(at),
                                     quotable.begin() + static_cast<std::ptrdiff_t>(end));
        auto preparations = co_await read_race_preparations(service, access_token, preparation_path(ids, user_id));
        // The result is stored whether it holds preparations or an error, so one failure does not
        // stop the batches after it.
        fetch.batches.push_back(PreparationBatch{std::move(ids), std::move(preparations)});
    }
    co_return fetch;
}

// Gives none when there is no copy and also when it cannot be read; callers treat both as having
// nothing to serve.
std::optional<RaceListSource> read_cached_race_list(storage::Connection& connection, const core::AccountKey& account,
                                                    core::WallTime now, bool force_stale) {
    auto loaded = storage::load_race_list_cache(connection, storage::account_scope_of(account));
    if (!loaded) {
        race_list_log()->error("[preparations] could not read the cached race list: {}", loaded.error().text());
        return std::nullopt;
    }
    if (!*loaded) return std::nullopt;
    auto entries = read_cached_race_entries((*loaded)->races_json);
    if (!entries) {
        race_list_log()->error("[preparations] the cached race list is unreadable: {}", entries.error());
        return std::nullopt;
    }
    // Even without force_stale, a recorded failure of the last list read makes the copy stale.
    const bool stale = force_stale || (*loaded)->last_fetch_failed_at.has_value();
    return attach_race_programmes(connection, account, now, std::move(*entries), (*loaded)->fetched_at, stale);
}

// Looks up the stored programme of each race and lays this account's locally met runs over it. A
// race without a programme stays in the list.
RaceListSource attach_race_programmes(storage::Connection& connection, const core::AccountKey& account,
                                      core::WallTime now, std::vector<CachedRaceEntry> entries,
                                      core::WallTime fetched_at, bool stale) {
    RaceListSource source{{}, fetched_at, stale};
    source.races.reserve(entries.size());
    for (auto& entry : entries) {
        auto programme = load_cached_race_programme(connection, account, entry.row.id, now);
        if (programme) {
            if (auto marks = local_met_marks(connection, account, programme->preparation)) {
                // If the marks cannot be read, the programme stays as it was stored; the race is
                // not dropped for it.
                programme = apply_completed_marks(std::move(*programme), *marks);
            } else {
                race_list_log()->warn(
                    "[preparations] could not read this account's met runs; the preparation is read as the cloud "
                    "has it: {}",
                    marks.error().text());
            }
        }
        source.races.push_back(RaceListSource::Race{std::move(entry), std::move(programme)});
    }
    return source;
}

// Splits the races by date against today and the past window, then sorts the two dated groups.
// Undated races keep the order of the source.
RaceList group_race_list(RaceListSource source, std::chrono::year_month_day today) {
    const auto since = window_start(today);
    // Truncation is judged on the full source, before old races are dropped below. A list of
    // exactly the limit counts as truncated, since it cannot be told from one that was cut.
    RaceList list{source.fetched_at, source.stale, source.races.size() >= kRaceListLimit, {}, {}, {}};
    using Dated = std::pair<std::chrono::year_month_day, RaceListEntry>;
    std::vector<Dated> upcoming;
    std::vector<Dated> past;
    for (auto& race : source.races) {
        RaceListRow& row = race.entry.row;
        // The date must be read before the entry is built, because that moves race_date out of the
        // row.
        const auto date = calendar_date(row.race_date);
        // Braced values are evaluated from left to right, so the preparation state is decided
        // while the programme is still in place and only then is it moved. Keep those two in this
        // order.
        RaceListEntry entry{std::move(row.id),     std::move(row.name),      std::move(row.series),
                            std::move(row.priority), std::move(row.status),  sim_kind_of_text(row.sim),
                            std::move(row.car),    std::move(row.track),     std::move(row.race_date),
                            std::move(row.race_time), row.race_minutes,      std::move(row.created_at),
                            race.programme ? PreparationState::present
                                           : (race.entry.no_preparation ? PreparationState::none
                                                                        : PreparationState::unknown),
                            std::move(race.programme)};
        if (!date) {
            // A date that is present but not a valid calendar day also lands here, so the race
            // stays visible.
            list.unscheduled.push_back(std::move(entry));
        } else if (*date >= today) {
            // A race dated today counts as upcoming for the whole day, whatever its start time.
            upcoming.emplace_back(*date, std::move(entry));
        } else if (*date >= since) {
            // The first day of the window still counts. Anything older matches no branch and is
            // left out, as can happen when a copy is served some days after it was read.
            past.emplace_back(*date, std::move(entry));
        }
    }
    // A race without a start time comes first on its day; text times compare byte by byte.
    const auto earlier = [](const Dated& a, const Dated& b) {
        if (a.first != b.first) return a.first < b.first;
        return a.second.race_time < b.second.race_time;
    };
    std::stable_sort(upcoming.begin(), upcoming.end(), earlier);
    // Swapping the arguments puts the newest first, so on a past day the race without a start time
    // comes last. Equal races keep their source order because the sort is stable.
    std::stable_sort(past.begin(), past.end(), [&](const Dated& a, const Dated& b) { return earlier(b, a); });
    for (auto& [date, entry] : upcoming) list.upcoming.push_back(std::move(entry));
    for (auto& [date, entry] : past) list.past.push_back(std::move(entry));
    return list;
}

void invalidate_race_list_cache(SyncService& service, std::string_view reason) {
    const std::scoped_lock lock(service.uploads.race_list_marker_mutex);
    auto& marker = service.uploads.race_list_marker;
    // Raised even when there is no marker to drop: a cloud read may be under way, and the new
    // number keeps it from marking its older result as fresh.
    ++marker.generation;
    if (!marker.entry) return;
    // Only the marker goes. The stored rows stay, so they can still be served if the next cloud
    // read fails.
    marker.entry.reset();
    core::log::event(race_list_log(), core::log::Level::info, "[preparations] race list cache invalidated",
                     {{"reason", reason}});
}

// Answers from the copy while the marker is fresh, otherwise from the cloud, and falls back to the
// copy on errors that allow it. The database is locked only for the steps that use it, not during
// the network reads.
core::async::Task<std::expected<RaceList, SyncError>> read_race_list(SyncService& service) {
    if (!service.backend.configured()) co_return std::unexpected(errors::Api{"Supabase not configured"});
    // Taken before the account: if the epoch moves on later, the marker written below carries the
    // old number and fresh_for turns it down.
    const std::uint64_t epoch = service.backend.account_epoch.load();
    const auto account = core::current_account(*service.state);
    if (!account) co_return std::unexpected(errors::NotAuthenticated{});
    const core::WallTime now = service.backend.clock.wall_now();
    const auto today = local_date(now);
    const auto scope = storage::account_scope_of(*account);

    std::uint64_t generation = 0;
    bool fresh = false;
    {
        const std::scoped_lock lock(service.uploads.race_list_marker_mutex);
        // Remembered before the network read and compared again before the marker is set. The
        // mutex is released at the end of this block, ahead of any suspension.
        generation = service.uploads.race_list_marker.generation;
        fresh = fresh_for(service.uploads.race_list_marker, *account, epoch, service.backend.clock.monotonic_now());
    }
    if (fresh) {
        auto db = co_await service.db.lock_async();
        // A fresh marker without a readable copy is no error; control goes on to the cloud read.
        if (auto source = read_cached_race_list(*db, *account, now, false)) {
            co_return serve(std::move(*source), today, "cache");
        }
    }

    // A starting value only; both branches below replace it.
    std::expected<RaceListFetch, SyncError> fetched = std::unexpected(SyncError(errors::NotAuthenticated{}));
    auto token = co_await require_valid_token(service, pin_sign_in_generation(service.backend));
    if (token) {
        fetched = co_await fetch_race_list(service, std::move(*token), account->owner_user_id, today);
    } else {
        fetched = std::unexpected(std::move(token.error()));
    }

    auto db = co_await service.db.lock_async();
    // The account may have changed while the requests ran. Checking under the database lock,
    // before anything is written, keeps one account's races from being stored or shown after a
    // switch to another.
    if (core::current_account(*service.state) != account) co_return std::unexpected(errors::Cancelled{});

    if (!fetched) {
        const SyncError& error = fetched.error();
        // The failure is recorded for every kind of error, also for those returned without a copy.
        // If recording fails, that is only logged and the original error still decides what
        // happens.
        if (auto marked = storage::mark_race_list_fetch_failed(*db, scope, now); !marked) {
            race_list_log()->warn("[preparations] could not record the failed race list read: {}",
                                  marked.error().text());
        }
        if (returned_without_copy(error)) co_return std::unexpected(error);
        const std::string reason = describe_sync_error(error);
        // Staleness is forced, so the answer is marked stale even if the failure could not be
        // recorded above.
        if (auto source = read_cached_race_list(*db, *account, now, true)) {
            race_list_log()->warn("[preparations] race list read failed ({}); serving the copy", reason);
            co_return serve(std::move(*source), today, "copy");
        }
        race_list_log()->warn("[preparations] race list read failed ({}) and there is no copy", reason);
        co_return std::unexpected(error);
    }

    // The earlier flags must be read before store_refresh replaces the list that holds them.
    const RefreshPlan plan = plan_refresh(*fetched, previous_flags(*db, scope));
    if (fetched->rows.size() >= kRaceListLimit) {
        core::log::event(race_list_log(), core::log::Level::warn,
                         "[preparations] the race list read hit its limit; later races were not read",
                         {{"limit", static_cast<std::uint64_t>(kRaceListLimit)}});
    }
    // Built before the loop further down moves the rows into entries; after that the rows must not
    // be read.
    std::vector<MatchingRaceRow> seen;
    seen.reserve(fetched->rows.size());
    for (const auto& row : fetched->rows) seen.push_back(matching_row(row));
    remember_matching_races(account->owner_user_id, seen);

    std::vector<CachedRaceEntry> entries;
    entries.reserve(fetched->rows.size());
    for (auto& row : fetched->rows) {
        const auto flag = plan.flags.find(row.id);
        const bool no_preparation = flag != plan.flags.end() && flag->second;
        // The row is moved only after its id has served for the lookup above.
        entries.push_back(CachedRaceEntry{std::move(row), no_preparation});
    }
    bool committed = false;
    if (auto stored = store_refresh(*db, scope, plan, cached_race_entries_text(entries), now); stored) {
        committed = true;
    } else {
        // Failing to store does not fail the read: the rows just fetched are still served, only
        // without a fresh marker.
        race_list_log()->error("[preparations] could not cache the race list: {}", stored.error().text());
    }
    // After a failed batch or a failed store the marker is left alone, so this result does not
    // count as fresh and missing preparations can be asked for again.
    if (committed && !plan.batch_failed) {
        const std::scoped_lock lock(service.uploads.race_list_marker_mutex);
        auto& marker = service.uploads.race_list_marker;
        // If the number was 4 at the start and an invalidation made it 5 meanwhile, the result is
        // served once but not marked fresh, and the next call reads the cloud again.
        if (marker.generation == generation) {
            marker.entry = RaceListFresh{account->owner_user_id, account->environment,
                                         service.backend.clock.monotonic_now() + kRaceListFreshFor, epoch};
        }
    }
    // Programmes come from the database, not from the fetch, so this has to follow store_refresh.
    // If storing failed, what the database held before is attached to the new rows.
    auto source = attach_race_programmes(*db, *account, now, std::move(entries), now, false);
    const std::string_view label = plan.batch_failed ? "cloud, some preparations from the copy"
                                   : committed       ? "cloud"
                                                     : "cloud, not cached";
    co_return serve(std::move(source), today, label);
}

}  // namespace zv::sync
