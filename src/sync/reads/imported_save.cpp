/*
 * Checks a cloud session and sends save, status and cleanup requests over HTTP, answering each
 * with a value or one HostFailureKind. Both public coroutines test the budget, then hand a lambda
 * to race_imported_exchange, which runs it beside watchers for cancellation, deadline and account
 * change. The raced coroutine reads the token, builds its request, passes it to
 * imported_save_exchange and parses the body that comes back. Scope and budget are tested again
 * after slow steps, so a reply that arrives for a changed account or an ended budget is dropped.
 * The race-over flag is the state the branches share.
 */
#include "sync/reads/imported_save.hpp"

#include "core/json.hpp"
#include "core/try.hpp"
#include "sync/backend/read_transport.hpp"
#include "telemetry/historical_native.hpp"

#include <array>
#include <new>
#include <utility>
#include <variant>
#include <vector>

namespace zv::sync {

namespace {

using ImportFailure = HostFailureKind;
using telemetry::ImportedSaveUpload;
using telemetry::ReadBudget;

template <class T>
using ImportAnswer = std::expected<T, ImportFailure>;

// These are the same nine columns as kAnchorFields below. A column added or dropped must change
// here, in that array, in AnchorRow and in read_anchor_row together, because the request selects
// by this text and the reader picks fields by name.
constexpr std::string_view kAnchorColumns =
    "id,user_id,sim,track_name,track_config,car_name,updated_at,archived_at,deleted_at";

constexpr std::array<std::string_view, 9> kAnchorFields = {"id",       "user_id",    "sim",
                                                            "track_name", "track_config", "car_name",
                                                            "updated_at", "archived_at",  "deleted_at"};
constexpr core::RecordShape kAnchorShape{.name = "Anchor", .fields = kAnchorFields, .allow_array = false};

// Gives nothing while the budget still holds, otherwise the failure to answer with. The exchanges
// call it between steps as a cheap test, so that work whose budget has ended stops there even
// before a watcher has answered.
std::optional<ImportFailure> imported_budget_end(const ReadBudget& budget) {
    auto checked = telemetry::check_read_budget(budget);
    if (checked) return std::nullopt;
    return telemetry::host_failure_of(checked.error());
}

// One row as text, before any meaning is checked. The three optional members are the columns read
// as nullable; the ids stay strings until anchor_row_matches parses them.
struct AnchorRow {
    std::string id;
    std::string user_id;
    std::string sim;
    std::string track_name;
    std::optional<std::string> track_config;
    std::string car_name;
    std::string updated_at;
    std::optional<std::string> archived_at;
    std::optional<std::string> deleted_at;
};

// Reads all nine fields first and looks at their errors afterwards, so the error returned is the
// first one in column order. A row that fails here makes the whole reply invalid_data in
// anchor_revision_of.
std::expected<AnchorRow, core::JsonError> read_anchor_row(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, kAnchorShape));
    auto id = record.get<std::string>("id");
    auto user = record.get<std::string>("user_id");
    auto sim = record.get<std::string>("sim");
    auto track = record.get<std::string>("track_name");
    auto config = record.get_nullable<std::string>("track_config");
    auto car = record.get<std::string>("car_name");
    auto updated = record.get<std::string>("updated_at");
    auto archived = record.get_nullable<std::string>("archived_at");
    auto deleted = record.get_nullable<std::string>("deleted_at");
    // Each entry points into a local result above, or is null where that field was read. The loop
    // has to finish before the return below, which dereferences all nine results without another
    // check.
    for (const auto* error : {id ? nullptr : &id.error(), user ? nullptr : &user.error(), sim ? nullptr : &sim.error(),
                              track ? nullptr : &track.error(), config ? nullptr : &config.error(),
                              car ? nullptr : &car.error(), updated ? nullptr : &updated.error(),
                              archived ? nullptr : &archived.error(), deleted ? nullptr : &deleted.error()}) {
        if (error != nullptr) return std::unexpected(*error);
    }
    return AnchorRow{.id = std::move(*id), .user_id = std::move(*user), .sim = std::move(*sim),
                     .track_name = std::move(*track), .track_config = std::move(*config), .car_name = std::move(*car),
                     .updated_at = std::move(*updated), .archived_at = std::move(*archived),
                     .deleted_at = std::move(*deleted)};
}

// What the caller expects of the anchor. Only the session id and the owner go into the URL; track,
// layout and car are compared with the row after it arrives, so a mismatch can be told apart from
// a missing row.
struct AnchorQuery {
    core::Uuid anchor_session_id;
    core::OwnerScope scope;
    std::string expected_track_name;
    std::optional<std::string> expected_track_config;
    std::optional<std::string> expected_car;
};

// Ids are compared as parsed UUIDs, not as text. The owner is optional on both sides and two empty
// values would be equal, so anchor_exchange refuses a scope without an owner before this runs. A
// track_config missing on both sides matches, while missing against an empty string does not.
// Without an expected car no row matches.
bool anchor_row_matches(const AnchorRow& row, const AnchorQuery& query) {
    return core::parse_rfc4122_uuid(row.id) == query.anchor_session_id &&
           core::parse_rfc4122_uuid(row.user_id) == query.scope.owner_id && row.sim == "iracing" &&
           !row.archived_at && !row.deleted_at && row.track_name == query.expected_track_name &&
           row.track_config == query.expected_track_config && query.expected_car &&
           row.car_name == *query.expected_car;
}

// The revision text of a reply's rows: exactly one row, the one asked for.
ImportAnswer<std::string> anchor_revision_of(std::string_view body, const AnchorQuery& query) {
    // Size and nesting are bounded before the parser sees the text. An array of flat rows is two
    // levels deep, so the limit of four leaves room for a normal reply.
    if (!telemetry::check_json_limits(body, kMaxAnchorReplyBytes, kMaxAnchorReplyDepth)) {
        return std::unexpected(ImportFailure::too_large);
    }
    auto json = core::parse_strict(body);
    if (!json || !json->is_array()) return std::unexpected(ImportFailure::invalid_data);
    // Every row is parsed before the rows are counted, so a malformed second row gives
    // invalid_data rather than denied.
    std::vector<AnchorRow> rows;
    for (const auto& value : *json) {
        auto row = read_anchor_row(value);
        if (!row) return std::unexpected(ImportFailure::invalid_data);
        rows.push_back(std::move(*row));
    }
    // An empty array means no such session for this owner and gives denied, as two rows do. One
    // row that differs from the query gives content_changed instead, for example when the session
    // has been archived or its car is another one.
    if (rows.size() != 1) return std::unexpected(ImportFailure::denied);
    if (!anchor_row_matches(rows.front(), query)) return std::unexpected(ImportFailure::content_changed);
    // Only whole microseconds are accepted: 123456000 nanoseconds leave remainder 0 and pass,
    // 123456789 leave 789 and give invalid_data.
    const auto updated = parse_utc_rfc3339(rows.front().updated_at);
    if (!updated || updated->nanos % 1'000 != 0) return std::unexpected(ImportFailure::invalid_data);
    return canonical_timestamp_text(*updated);
}

// Dereferences the owner without a test, so the caller must have checked it. The limit is 2 rather
// than 1 because a second row has to be visible for anchor_revision_of to refuse it.
std::string anchor_query_url(std::string endpoint, const AnchorQuery& query) {
    endpoint += "?select=" + encode_query_value(kAnchorColumns);
    endpoint += "&id=" + encode_query_value("eq." + query.anchor_session_id.to_string());
    endpoint += "&user_id=" + encode_query_value("eq." + query.scope.owner_id->to_string());
    endpoint += "&limit=2";
    return endpoint;
}

// The exchange stops once the race is over; the watchers decide why, so a
// raised cancel flag is reported as cancelled, never as a failed transfer.
StopCheck race_stop(RaceOver over) {
    return [over = std::move(over)] { return over->load(); };
}

// One exchange of the module: the request sent with the key, the token and
// the accepted encodings, its JSON body read within `limit`, the token read
// again (an account change during the request wins over the reply), then the
// status. None once the race is over.
core::async::Task<std::optional<ImportAnswer<std::string>>> imported_save_exchange(
    const SyncService& service, const core::OwnerScope& scope, const std::string& token, HttpRequest http,
    std::size_t limit, ReadBudget budget, RaceOver over) {
    using Out = ImportAnswer<std::string>;
    auto client = build_imported_save_client(service);
    if (!client) co_return Out(std::unexpected(client.error()));
    // Put in front of the headers the caller has already set, such as the Content-Type of a POST,
    // which stay in place behind them.
    http.headers.insert(http.headers.begin(),
                        {{"apikey", service.backend.api_key}, {"Authorization", "Bearer " + token}});
    http.headers.emplace_back("Accept", "application/json");
    // Asks for an unencoded body because read_imported_save_json_body refuses a reply that has a
    // Content-Encoding header.
    http.headers.emplace_back("Accept-Encoding", "identity");
    http.max_body_bytes = limit;
    // The flag handle is copied here, not moved, since it is read again right after the send.
    auto stop = race_stop(over);
    auto response = co_await client->send(std::move(http), std::move(stop));
    // Tested before the response: a transfer stopped by the flag may come back as an error, which
    // would otherwise be answered as unavailable.
    if (over->load()) co_return std::nullopt;
    // A failed transfer is blamed on the budget if that has ended, and is unavailable only when
    // the budget still holds.
    if (!response) {
        co_return Out(std::unexpected(imported_budget_end(budget).value_or(ImportFailure::unavailable)));
    }
    // The body rules come before the status, so a 404 with a text/html page gives invalid_data,
    // while a 404 with a JSON body goes on to give denied.
    auto body = read_imported_save_json_body(std::move(*response), limit, budget);
    if (!body) co_return Out(std::unexpected(body.error()));
    // Only success matters here; the token text itself is not used, so a token renewed during the
    // request does not spoil the reply.
    if (auto again = co_await read_access_token_in_scope(service, scope); !again) {
        co_return Out(std::unexpected(again.error()));
    }
    if (body->status != 200) co_return Out(std::unexpected(imported_save_status_failure(body->status)));
    co_return Out(std::move(body->bytes));
}

// The result has three forms: an empty optional when the race was already over, a filled one
// holding a failure, and a filled one holding the revision text. Parameters are taken by value
// because the coroutine outlives the call that starts it.
core::async::Task<std::optional<ImportAnswer<std::string>>> anchor_exchange(std::shared_ptr<SyncService> service,
                                                                      AnchorQuery query, ReadBudget budget,
                                                                      RaceOver over) {
    using Out = ImportAnswer<std::string>;
    if (auto ended = imported_budget_end(budget)) co_return Out(std::unexpected(*ended));
    auto token = co_await read_access_token_in_scope(*service, query.scope);
    if (!token) co_return Out(std::unexpected(token.error()));
    if (service->backend.base_url.empty() || service->backend.api_key.empty()) {
        co_return Out(std::unexpected(ImportFailure::unavailable));
    }
    auto endpoint = imported_save_endpoint_url(service->backend.base_url, kAnchorSessionsPath);
    if (!endpoint) co_return Out(std::unexpected(endpoint.error()));
    // Keeps the dereference in anchor_query_url valid next to the place that relies on it,
    // although the token read above also refuses a scope without an owner.
    if (!query.scope.owner_id) co_return Out(std::unexpected(ImportFailure::denied));
    HttpRequest http;
    http.method = "GET";
    http.url = anchor_query_url(std::move(*endpoint), query);
    auto body = co_await imported_save_exchange(*service, query.scope, *token, std::move(http), kMaxAnchorReplyBytes,
                                                budget, std::move(over));
    // The outer optional is tested first, then the answer inside it; `**body` below is valid only
    // after both tests.
    if (!body) co_return std::nullopt;
    if (!*body) co_return Out(std::unexpected(body->error()));
    auto revision = anchor_revision_of(**body, query);
    if (!revision) co_return Out(std::unexpected(revision.error()));
    if (auto ended = imported_budget_end(budget)) co_return Out(std::unexpected(*ended));
    co_return Out(std::move(*revision));
}

// The exchange raced, in this order of priority, against the cancel flag,
// the deadline and an account change.
template <class T>
core::async::Task<ImportAnswer<T>> race_imported_exchange(std::shared_ptr<SyncService> service,
                                                    std::uint64_t account_epoch, ReadBudget budget,
                                                    RaceBranch<ImportAnswer<T>> exchange) {
    // The watchers are listed first and the exchange is appended behind them. Keep that order,
    // since the priority described above rests on it.
    auto branches = budget_and_account_watchers<ImportAnswer<T>>(
        service, account_epoch, budget,
        WatcherAnswers<ImportAnswer<T>>{.cancelled = std::unexpected(ImportFailure::cancelled),
                                  .deadline = std::unexpected(ImportFailure::deadline),
                                  .scope_changed = std::unexpected(ImportFailure::scope_changed)});
    branches.push_back(std::move(exchange));
    co_return co_await first_answer(std::move(branches));
}

// All three parts must agree. The account epoch is not compared here; read_access_token_in_scope
// covers it.
bool upload_in_scope(const ImportedSaveUpload& upload, const core::OwnerScope& scope) {
    return scope.owner_id == upload.owner_id && scope.environment == upload.environment &&
           scope.workspace_id == upload.workspace_id;
}

// Tells whether the cloud state can no longer change the outcome for this kind of request. A
// completed save is final for every kind. A rejected one is final only for a cleanup, so a save or
// status request answered with rejected leaves `settled` empty. An absence reply counts only when
// its state is absent.
bool outcome_is_terminal(const FollowupReply& reply, ImportedSaveRequestKind kind) {
    if (const auto* save = std::get_if<SaveReply>(&reply)) {
        return save->state == SaveReplyState::completed ||
               (save->state == SaveReplyState::rejected && kind == ImportedSaveRequestKind::cleanup);
    }
    return std::get<AbsenceReply>(reply).state == AbsenceReplyState::absent;
}

// Copies what names the save, without its payload or its local state, so the result can be kept
// after the shared upload is released.
SettledImportedSave settled_identity(const ImportedSaveUpload& upload) {
    return SettledImportedSave{.owner_id = upload.owner_id, .environment = upload.environment,
                               .workspace_id = upload.workspace_id, .file_name = upload.file_name,
                               .expected_track_name = upload.expected_track_name,
                               .expected_track_config = upload.expected_track_config,
                               .expected_car = upload.expected_car, .operation_id = upload.operation_id,
                               .anchor_session_id = upload.anchor_session_id,
                               .decoded_sha256 = upload.decoded_sha256,
                               .compressed_sha256 = upload.compressed_sha256, .sample_count = upload.sample_count};
}

// Runs save, status and cleanup alike; the kind picks the body, the content type and the reply
// parser. Checks that need no network come first, so a refused upload costs no request.
core::async::Task<std::optional<ImportAnswer<ImportedSaveOutcome>>> save_exchange(
    std::shared_ptr<SyncService> service, core::OwnerScope scope, std::shared_ptr<const ImportedSaveUpload> upload,
    ReadBudget budget, ImportedSaveRequestKind kind, RaceOver over) {
    using Out = ImportAnswer<ImportedSaveOutcome>;
    if (auto ended = imported_budget_end(budget)) co_return Out(std::unexpected(*ended));
    auto token = co_await read_access_token_in_scope(*service, scope);
    if (!token) co_return Out(std::unexpected(token.error()));
    if (service->backend.base_url.empty() || service->backend.api_key.empty()) {
        co_return Out(std::unexpected(ImportFailure::unavailable));
    }
    if (!scope.owner_id) co_return Out(std::unexpected(ImportFailure::denied));
    // A save of another owner, environment or workspace never leaves.
    if (!upload_in_scope(*upload, scope)) co_return Out(std::unexpected(ImportFailure::scope_changed));
    std::string body;
    if (kind == ImportedSaveRequestKind::save) {
        // A save still in the prepared state may not be sent. Status and cleanup skip this test,
        // as they carry only the operation id and no payload.
        if (upload->state == telemetry::ImportedSaveState::prepared) co_return Out(std::unexpected(ImportFailure::denied));
        auto frame = build_imported_save_body(*upload);
        if (!frame) co_return Out(std::unexpected(frame.error()));
        body = std::move(*frame);
    } else {
        body = imported_save_followup_body(*upload, kind);
    }
    // Building a save frame can copy up to 8 MiB, time in which the account or the budget may
    // change, so both are tested once more before the request goes out.
    if (auto again = co_await read_access_token_in_scope(*service, scope); !again) {
        co_return Out(std::unexpected(again.error()));
    }
    if (auto ended = imported_budget_end(budget)) co_return Out(std::unexpected(*ended));
    auto endpoint = imported_save_endpoint_url(service->backend.base_url, kImportedSavePath);
    if (!endpoint) co_return Out(std::unexpected(endpoint.error()));
    HttpRequest http;
    http.method = "POST";
    http.url = std::move(*endpoint);
    http.headers = {{"Content-Type", kind == ImportedSaveRequestKind::save ? std::string(kImportedSaveMediaType)
                                                                           : std::string("application/json")}};
    http.body = std::move(body);
    auto reply_body = co_await imported_save_exchange(*service, scope, *token, std::move(http),
                                                      kMaxImportedSaveReplyBytes, budget, std::move(over));
    if (!reply_body) co_return std::nullopt;
    if (!*reply_body) co_return Out(std::unexpected(reply_body->error()));
    // Starts as a failure only because the type needs some value; each branch below replaces it.
    std::expected<FollowupReply, ImportFailure> reply = std::unexpected(ImportFailure::invalid_data);
    // A save is read with its own parser and then wrapped in the variant, so its reply can never
    // be an absence. Both parsers also receive the upload that the reply belongs to.
    if (kind == ImportedSaveRequestKind::save) {
        auto save = parse_save_reply(**reply_body, *upload);
        if (save) {
            reply = FollowupReply(std::move(*save));
        } else {
            reply = std::unexpected(save.error());
        }
    } else {
        reply = parse_followup_reply(**reply_body, *upload);
    }
    if (!reply) co_return Out(std::unexpected(reply.error()));
    if (auto ended = imported_budget_end(budget)) co_return Out(std::unexpected(*ended));
    // The last scope check comes after parsing, so an account change at this late point still wins
    // over a good reply.
    if (auto last = co_await read_access_token_in_scope(*service, scope); !last) {
        co_return Out(std::unexpected(last.error()));
    }
    ImportedSaveOutcome outcome{.reply = std::move(*reply), .settled = std::nullopt};
    // `settled` is filled only for a final outcome; an empty one tells the caller that the save is
    // still open.
    if (outcome_is_terminal(outcome.reply, kind)) outcome.settled = settled_identity(*upload);
    co_return Out(std::move(outcome));
}

}  // namespace

core::async::Task<std::expected<std::string, HostFailureKind>> read_access_token_in_scope(
    const SyncService& service, const core::OwnerScope& scope) {
    if (!core::is_valid_owner_scope(scope) || !scope.owner_id) co_return std::unexpected(ImportFailure::denied);
    // The token lock is taken before the user id lock and both are held to the return, so the user
    // that is checked and the token that is copied cannot change in between. Code that takes both
    // locks should keep this order to avoid a deadlock.
    auto token_lock = co_await service.backend.access_token.read_async();
    auto user_lock = co_await service.user_id().read_async();
    if (service.backend.account_epoch.load() != scope.account_epoch) {
        co_return std::unexpected(ImportFailure::scope_changed);
    }
    // A missing user id and one that does not parse both end up empty here, and so give
    // scope_changed below.
    const std::optional<core::Uuid> signed_in =
        *user_lock ? core::parse_rfc4122_uuid(**user_lock) : std::optional<core::Uuid>{};
    if (!signed_in || signed_in != scope.owner_id) co_return std::unexpected(ImportFailure::scope_changed);
    // Tested after epoch and user, so a switched account without a token is reported as
    // scope_changed; denied means the right user is signed in but has no token.
    if (!*token_lock) co_return std::unexpected(ImportFailure::denied);
    // Returns its own string, because the locked value may change once the locks are released.
    co_return std::string(**token_lock);
}

// Works on a copy of the backend client's settings, so the shared client keeps its own redirect
// and proxy behaviour. The executor is the shared client's.
std::expected<HttpClient, HostFailureKind> build_imported_save_client(const SyncService& service) {
    HttpClientSettings settings = service.backend.client.settings();
    // A redirect is not followed but comes back as a reply: a 302 with an acceptable JSON body
    // reaches imported_save_status_failure and gives unavailable.
    settings.follow_redirects = false;
    settings.direct = true;
    return HttpClient(build_default_headers(), std::move(settings), service.backend.client.blocking_executor());
}

std::expected<std::string, HostFailureKind> imported_save_endpoint_url(std::string_view base_url,
                                                                       std::string_view path) {
    auto url = backend_endpoint_url(base_url, path);
    if (!url) return std::unexpected(ImportFailure::unavailable);
    return std::move(*url);
}

std::expected<ImportedSaveBody, HostFailureKind> read_imported_save_json_body(HttpResponse response,
                                                                              std::size_t limit,
                                                                              const ReadBudget& budget) {
    if (!single_media_type_is(response.headers, "application/json") ||
        has_header(response.headers, "Content-Encoding")) {
        return std::unexpected(ImportFailure::invalid_data);
    }
    // Size is tested before body_error, so a body cut off at the limit is too_large even if the
    // client also recorded an error for it. The second test holds the limit whatever bound the
    // client used.
    if (response.body_too_large || response.body.size() > limit) return std::unexpected(ImportFailure::too_large);
    if (response.body_error) return std::unexpected(ImportFailure::unavailable);
    if (auto ended = imported_budget_end(budget)) return std::unexpected(*ended);
    return ImportedSaveBody{.status = response.status, .bytes = std::move(response.body)};
}

// Expects a status other than 200, which the caller has already sorted out; a 201 or 204 would
// fall to unavailable, like 302, 429 or 500. The server's 408 and 504 give the same kinds as the
// local cancel and deadline watchers, so the kind alone does not tell which side ended the
// request.
HostFailureKind imported_save_status_failure(long status) {
    switch (status) {
        case 400:
        case 502: return ImportFailure::invalid_data;
        case 401:
        case 403:
        case 404: return ImportFailure::denied;
        case 408: return ImportFailure::cancelled;
        case 409:
        case 422: return ImportFailure::content_changed;
        case 413: return ImportFailure::too_large;
        case 504: return ImportFailure::deadline;
        default: return ImportFailure::unavailable;
    }
}

core::async::Task<std::expected<std::string, HostFailureKind>> check_imported_save_anchor(
    std::shared_ptr<SyncService> service, core::Uuid anchor_session_id, core::OwnerScope scope,
    std::string expected_track_name, std::optional<std::string> expected_track_config,
    std::optional<std::string> expected_car, telemetry::ReadBudget budget) {
    // An ended budget answers before anything is started, cancellation first.
    if (auto ended = imported_budget_end(budget)) co_return std::unexpected(*ended);
    // Read out before the scope is moved into the query on the next lines; the watcher needs it
    // separately.
    const auto epoch = scope.account_epoch;
    AnchorQuery query{.anchor_session_id = anchor_session_id, .scope = std::move(scope),
                      .expected_track_name = std::move(expected_track_name),
                      .expected_track_config = std::move(expected_track_config),
                      .expected_car = std::move(expected_car)};
    // The lambda is not a coroutine itself. It copies its captures into the by-value parameters of
    // anchor_exchange, so the suspended work does not depend on the lambda staying alive.
    RaceBranch<ImportAnswer<std::string>> exchange = [service, query = std::move(query), budget](RaceOver over) {
        return anchor_exchange(service, query, budget, std::move(over));
    };
    co_return co_await race_imported_exchange<std::string>(service, epoch, budget, std::move(exchange));
}

// Gives the complete frame or a failure, never a partial one. The hashes, decoded size and sample
// count are taken from the upload as stored; only compressedBytes is measured here, from the
// payload itself.
std::expected<std::string, HostFailureKind> build_imported_save_body(const ImportedSaveUpload& upload) {
    const auto& payload = upload.payload;
    // Both bounds are allowed values. A payload under 18 bytes gets the same too_large answer as
    // one over the maximum.
    if (payload.size() < kMinSavePayloadBytes || payload.size() > kMaxSavePayloadBytes) {
        return std::unexpected(ImportFailure::too_large);
    }
    const core::Json track_context{{"trackName", upload.expected_track_name},
                                   {"trackConfig", core::optional_json(upload.expected_track_config)}};
    const core::Json header{
        {"anchorSessionId", upload.anchor_session_id.to_string()},
        {"import",
         {{"compressedBytes", static_cast<std::uint64_t>(payload.size())},
          {"compressedSha256", upload.compressed_sha256},
          {"decodedBytes", upload.decoded_size},
          {"decodedSha256", upload.decoded_sha256},
          {"expectedCar", core::optional_json(upload.expected_car)},
          {"expectedTrackContext", track_context},
          {"filename", upload.file_name},
          {"sampleCount", upload.sample_count}}},
        {"operationId", upload.operation_id.to_string()},
        {"schemaVersion", 1}};
    // Sorted keys make the header bytes the same each time for the same upload. A header that
    // cannot be written gives invalid_data.
    auto written = core::write_json_finite(header, core::WriteOptions{.keys = core::KeyOrder::Sorted});
    if (!written) return std::unexpected(ImportFailure::invalid_data);
    // The cap of 16,384 bytes also guarantees that the length fits the four-byte prefix below.
    if (written->empty() || written->size() > kMaxSaveHeaderBytes) return std::unexpected(ImportFailure::too_large);
    std::string frame;
    // The largest frame is 4 + 16,384 + 8,388,608 = 8,404,996 bytes. Reserving it all at once
    // turns a failed allocation into an answer here, and the appends below then need no further
    // allocation.
    try {
        frame.reserve(4 + written->size() + payload.size());
    } catch (const std::bad_alloc&) {
        return std::unexpected(ImportFailure::too_large);
    }
    const auto length = static_cast<std::uint32_t>(written->size());
    // Writes the highest byte first. A header of 600 bytes is 0x0258, so the prefix is 00 00 02
    // 58.
    for (const int shift : {24, 16, 8, 0}) frame.push_back(static_cast<char>((length >> shift) & 0xFF));
    frame += *written;
    frame += payload;
    return frame;
}

// Meant for status and cleanup only: any kind but cleanup is written as "status", and
// save_exchange does not call it for a save. The operation id alone ties the request to the
// earlier save.
std::string imported_save_followup_body(const ImportedSaveUpload& upload, ImportedSaveRequestKind kind) {
    const core::Json body{{"operation", kind == ImportedSaveRequestKind::cleanup ? "cleanup" : "status"},
                          {"operationId", upload.operation_id.to_string()},
                          {"schemaVersion", 1}};
    return core::write_json(body);
}

core::async::Task<std::expected<ImportedSaveOutcome, HostFailureKind>> send_imported_save_request(
    std::shared_ptr<SyncService> service, core::OwnerScope scope, telemetry::ImportedSaveUpload upload,
    telemetry::ReadBudget budget, ImportedSaveRequestKind kind) {
    if (auto ended = imported_budget_end(budget)) co_return std::unexpected(*ended);
    const auto epoch = scope.account_epoch;
    // The upload is moved into one shared constant object, so starting the exchange copies a
    // pointer and not a payload of several megabytes.
    auto shared_upload = std::make_shared<const ImportedSaveUpload>(std::move(upload));
    RaceBranch<ImportAnswer<ImportedSaveOutcome>> exchange = [service, scope = std::move(scope),
                                                         shared_upload = std::move(shared_upload), budget,
                                                         kind](RaceOver over) {
        return save_exchange(service, scope, shared_upload, budget, kind, std::move(over));
    };
    co_return co_await race_imported_exchange<ImportedSaveOutcome>(service, epoch, budget, std::move(exchange));
}

}  // namespace zv::sync
