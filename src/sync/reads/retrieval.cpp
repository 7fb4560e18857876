/*
 * Fetches the signed-in account's cloud sessions and cloud laps over HTTP and turns the JSON
 * replies into typed rows. Both coroutines take the same path: they check the configuration,
 * obtain a token, send the request, let judge_read_reply sort the reply into a body or an error,
 * and parse the body. The pins are taken by pin_cloud_read when a read begins. They are compared
 * once a token is at hand and again before rows are returned, so rows do not cross from one
 * sign-in to the next.
 */
#include "sync/reads/retrieval.hpp"

#include "core/http_status.hpp"
#include "core/json.hpp"
#include "core/try.hpp"
#include "core/uuid.hpp"
#include "sync/backend/json_rows.hpp"
#include "sync/account/token_health.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>

namespace zv::sync {

namespace {

namespace errors = sync_errors;

// The same ten keys that read_session_row asks for; the two lists have to change together.
constexpr std::array<std::string_view, 10> kCloudSessionFields{
    "id",      "track_name", "car_name",         "track_config", "session_type",
    "started_at", "total_laps", "best_lap_time_ms", "sim",          "total_count"};
constexpr core::RecordShape kCloudSessionShape{
    .name = "CloudSessionRow",
    .fields = kCloudSessionFields,
    .allow_array = false,
    .ignore_unknown = true,
};
// These keys appear again in read_lap_row and in the select list of lap_page_path, so a new column
// has to be added in all three places.
constexpr std::array<std::string_view, 7> kCloudLapFields{
    "id", "lap_number", "lap_time_ms", "official_lap_time_ms", "is_valid", "is_out_lap", "is_in_lap"};
constexpr core::RecordShape kCloudLapShape{
    .name = "CloudLapRawRow",
    .fields = kCloudLapFields,
    .allow_array = false,
    .ignore_unknown = true,
};
// 59:59.999, one millisecond short of an hour. It fits in 32 bits, which is what makes the casts
// in usable_cloud_lap_time lossless.
constexpr std::uint32_t kLongestListedLapMs = 3'599'999;

// Reads every element of a JSON array as one record; the first failure ends it.
template <class Row, class ReadRow>
std::expected<std::vector<Row>, std::string> read_row_array(std::string_view body, const core::RecordShape& shape,
                                                            ReadRow read_row) {
    return read_json_rows(body, [&](const core::Json& element) -> std::expected<Row, core::JsonError> {
        // The shape is checked first, so read_row sees only a record that passed it.
        auto record = ZV_TRY(core::Record::read(element, shape));
        return read_row(record);
    });
}

// Assigns a field's value, keeping the first failure.
template <class T>
void take_field(std::expected<T, core::JsonError> value, T& out, std::optional<core::JsonError>& failure) {
    // Later calls change nothing once a failure is kept, so the error reported is that of the
    // first bad field in call order, not in the order of the JSON keys. A row with both a bad id
    // and a bad lap_number reports the id.
    if (failure) return;
    if (value) {
        out = std::move(*value);
    } else {
        failure = std::move(value.error());
    }
}

std::expected<CloudSessionRow, core::JsonError> read_session_row(const core::Record& r) {
    CloudSessionRow row;
    std::optional<core::JsonError> failure;
    take_field(r.get<std::string>("id"), row.id, failure);
    take_field(r.get<std::string>("track_name"), row.track_name, failure);
    take_field(r.get<std::string>("car_name"), row.car_name, failure);
    take_field(r.get_optional<std::string>("track_config"), row.track_config, failure);
    take_field(r.get_optional<std::string>("session_type"), row.session_type, failure);
    take_field(r.get_optional<std::string>("started_at"), row.started_at, failure);
    take_field(r.get_optional<std::int64_t>("total_laps"), row.total_laps, failure);
    take_field(r.get_optional<std::int64_t>("best_lap_time_ms"), row.best_lap_time_ms, failure);
    take_field(r.get_optional<std::string>("sim"), row.sim, failure);
    take_field(r.get_optional<std::int64_t>("total_count"), row.total_count, failure);
    if (failure) return std::unexpected(std::move(*failure));
    return row;
}

std::expected<CloudLapRow, core::JsonError> read_lap_row(const core::Record& r) {
    CloudLapRow row;
    // These two flags may be null, so they pass through optionals before becoming false. is_valid
    // is read with get and has no such default.
    std::optional<bool> out_lap;
    std::optional<bool> in_lap;
    std::optional<core::JsonError> failure;
    take_field(r.get<std::string>("id"), row.id, failure);
    take_field(r.get<std::int64_t>("lap_number"), row.lap_number, failure);
    take_field(r.get<std::int64_t>("lap_time_ms"), row.lap_time_ms, failure);
    take_field(r.get_optional<std::int64_t>("official_lap_time_ms"), row.official_lap_time_ms, failure);
    take_field(r.get<bool>("is_valid"), row.is_valid, failure);
    take_field(r.get_optional<bool>("is_out_lap"), out_lap, failure);
    take_field(r.get_optional<bool>("is_in_lap"), in_lap, failure);
    if (failure) return std::unexpected(std::move(*failure));
    row.is_out_lap = out_lap.value_or(false);
    row.is_in_lap = in_lap.value_or(false);
    return row;
}

// The failure texts of one read: a refused status, then a reply that is not rows.
struct ReadTexts {
    // Both patterns are formatted through fmt::runtime, so the compiler does not check their
    // placeholders. One that asks for more arguments than it is given throws when the error is
    // being reported.
    std::string_view failed;      // "... ({}): {}" with the status and the body
    std::string_view unreadable;  // "...: {}" with the reader's error
};
constexpr ReadTexts kHistoryTexts{"Session history RPC failed ({}): {}",
                                  "Failed to parse session history response: {}"};
constexpr ReadTexts kLapTexts{"Cloud laps query failed ({}): {}", "Failed to parse cloud laps response: {}"};

// "404 Not Found", or the bare number for a code without a phrase.
std::string status_line_text(long status) {
    const auto phrase = core::http_reason_phrase(status);
    return phrase ? fmt::format("{} {}", status, *phrase) : std::to_string(status);
}

// The body of a 2xx reply, or the error the reply amounts to.
std::expected<std::string, SyncError> judge_read_reply(std::expected<HttpResponse, TransportError> reply,
                                                       const ReadTexts& texts) {
    if (!reply) return std::unexpected(errors::Network{std::move(reply.error().text)});
    const auto body = response_body(*reply);
    if (reply->status >= 200 && reply->status <= 299) {
        // A reply cut off in its body is a transport failure, like one never begun.
        if (!body) return std::unexpected(errors::Network{std::string(body.error())});
        return std::string(*body);
    }
    // For a refused status, an unreadable body counts as empty, so the status still decides which
    // error is returned.
    const std::string_view readable = body ? *body : std::string_view();
    // The order matters: 401 and invalid-session replies get their own account errors first, and
    // only what remains becomes a general Api error carrying the status and the body.
    if (reply->status == 401) return std::unexpected(classify_unauthorized_response(readable, std::nullopt));
    if (auto invalid = check_session_invalid(reply->status, readable)) return std::unexpected(std::move(*invalid));
    return std::unexpected(
        errors::Api{fmt::format(fmt::runtime(texts.failed), status_line_text(reply->status), readable)});
}

std::string lap_page_path(std::string_view session_id, std::size_t page) {
    // Laps marked deleted or archived are filtered out by the server. Ordering by id after
    // lap_number gives laps with equal numbers a fixed place; without it, a row could be repeated
    // or skipped between pages. Page 2 asks for limit=500 and offset=1000.
    return fmt::format(
        "{}?session_id={}&deleted_at=is.null&archived_at=is.null"
        "&select=id,lap_number,lap_time_ms,official_lap_time_ms,is_valid,is_out_lap,is_in_lap"
        "&order=lap_number.asc,id.asc&limit={}&offset={}",
        kCloudLapsPath, encode_query_value(fmt::format("eq.{}", session_id)), kCloudLapPageRows,
        page * kCloudLapPageRows);
}

}  // namespace

std::expected<std::vector<CloudSessionRow>, std::string> parse_cloud_session_rows(std::string_view body) {
    return read_row_array<CloudSessionRow>(body, kCloudSessionShape, read_session_row);
}

std::expected<std::vector<CloudLapRow>, std::string> parse_cloud_lap_rows(std::string_view body) {
    return read_row_array<CloudLapRow>(body, kCloudLapShape, read_lap_row);
}

std::optional<std::uint32_t> usable_cloud_lap_time(const CloudLapRow& lap) {
    // The range is tested on the 64-bit value before any cast, so a negative or huge number cannot
    // wrap into a plausible time. An official time of 0 with a raw time of 92,345 gives 92,345.
    const auto listable = [](std::int64_t ms) { return ms >= 1 && ms <= kLongestListedLapMs; };
    if (lap.official_lap_time_ms && listable(*lap.official_lap_time_ms)) {
        return static_cast<std::uint32_t>(*lap.official_lap_time_ms);
    }
    if (listable(lap.lap_time_ms)) return static_cast<std::uint32_t>(lap.lap_time_ms);
    return std::nullopt;
}

CloudReadPins pin_cloud_read(const SyncService& service) {
    return CloudReadPins{service.backend.account_epoch.load(), service.backend.sign_in_generation.load()};
}

bool cloud_read_current(const SyncService& service, const CloudReadPins& pins) {
    // A change in either counter is enough: pins of 4 and 7 no longer hold once the counters read
    // 4 and 8.
    return service.backend.account_epoch.load() == pins.account_epoch &&
           service.backend.sign_in_generation.load() == pins.sign_in_generation;
}

// The service is held by reference across every wait, so it must outlive the task; the pins are
// copied into it.
core::async::Task<std::expected<std::vector<CloudSessionRow>, SyncError>> read_cloud_session_history(
    SyncService& service, CloudReadPins pins, std::int32_t limit, std::int32_t offset) {
    if (!service.backend.configured()) co_return std::unexpected(errors::Api{"Supabase not configured"});
    std::string token;
    {
        // The wait may span a sign-in, so the pins are compared before the token is looked at;
        // otherwise another account's token could be sent. The braces destroy `stored` before the
        // request, leaving only the copied token.
        auto stored = co_await service.backend.access_token.read_async();
        if (!cloud_read_current(service, pins)) co_return std::unexpected(errors::Cancelled{});
        if (!*stored) co_return std::unexpected(errors::NotAuthenticated{});
        token = **stored;
    }
    HttpRequest request = backend_request(service.backend, "POST", kSessionHistoryRpcPath, token);
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = core::write_json(core::Json{{"p_limit", limit}, {"p_offset", offset}});
    auto reply = co_await service.backend.client.send(std::move(request));
    ZV_CO_TRY(auto body, judge_read_reply(std::move(reply), kHistoryTexts));
    auto rows = parse_cloud_session_rows(body);
    if (!rows) co_return std::unexpected(errors::Api{fmt::format(fmt::runtime(kHistoryTexts.unreadable), rows.error())});
    // The account may have changed while the reply was under way; rows fetched for the earlier one
    // are dropped here.
    if (!cloud_read_current(service, pins)) co_return std::unexpected(errors::Cancelled{});
    co_return std::move(*rows);
}

core::async::Task<std::expected<std::vector<CloudLapRow>, SyncError>> read_cloud_laps(SyncService& service,
                                                                                      CloudReadPins pins,
                                                                                      std::string session_id) {
    if (!service.backend.configured()) co_return std::unexpected(errors::Api{"Supabase not configured"});
    // The id goes into the query string: only a UUID, written canonically, is sent.
    const auto id = core::parse_uuid(session_id);
    if (!id) co_return std::unexpected(errors::Api{"Session id is not a UUID"});
    // Only the sign-in generation is handed over here; the account epoch is compared by
    // cloud_read_current just below, before the first request. The one token then serves every
    // page.
    ZV_CO_TRY(auto token,
              co_await require_valid_token(service, AccountPins{.backend = &service.backend,
                                                                .sign_in_generation = pins.sign_in_generation,
                                                                .account_epoch = {}}));
    if (!cloud_read_current(service, pins)) co_return std::unexpected(errors::Cancelled{});

    std::vector<CloudLapRow> laps;
    // At 20 pages of 500 rows, the list ends at 10,000 laps, without an error if there are more. A
    // failure on any page discards the laps gathered so far.
    for (std::size_t page = 0; page < kCloudLapPages; ++page) {
        HttpRequest request = backend_request(service.backend, "GET", lap_page_path(id->to_string(), page), token);
        auto reply = co_await service.backend.client.send(std::move(request));
        ZV_CO_TRY(auto body, judge_read_reply(std::move(reply), kLapTexts));
        auto rows = parse_cloud_lap_rows(body);
        if (!rows) co_return std::unexpected(errors::Api{fmt::format(fmt::runtime(kLapTexts.unreadable), rows.error())});
        // A page that is not full is taken as the last: 1,200 laps need three requests, and 1,000
        // laps also need three, the third being empty. This relies on the server granting the full
        // page size; a lower row cap there would end the loop after the first page.
        const bool last = rows->size() < kCloudLapPageRows;
        laps.insert(laps.end(), std::make_move_iterator(rows->begin()), std::make_move_iterator(rows->end()));
        if (last) break;
    }
    // The pins are not compared between pages, so this one check covers all of them before the
    // laps leave the function.
    if (!cloud_read_current(service, pins)) co_return std::unexpected(errors::Cancelled{});
    co_return laps;
}

}  // namespace zv::sync
