#include "sync/races/session_race_link.hpp"

#include "core/json.hpp"
#include "core/sync_state.hpp"
#include "core/try.hpp"
#include "core/uuid.hpp"
#include "storage/account_scope.hpp"
#include "storage/account/session_ownership.hpp"
#include "storage/sessions/session_queries.hpp"
#include "storage/uploads/sync_bookkeeping.hpp"
#include "sync/account/auth.hpp"
#include "sync/backend/http_client.hpp"
#include "sync/account/token_health.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace zv::sync {

namespace {

namespace errors = sync_errors;

// Whether the session may be linked by the signed-in account, or signed out
// by nobody's: it must be the account's, or unowned.
storage::Result<bool> race_link_allowed(storage::Connection& connection, const std::string& session_id,
                                        const std::optional<core::AccountKey>& account) {
    if (account) {
        auto owner = ZV_TRY(storage::session_owner(connection, session_id, storage::account_scope_of(*account)));
        return owner == storage::SessionOwnership::mine;
    }
    auto unowned = ZV_TRY(storage::session_is_unowned(connection, session_id));
    return unowned.value_or(false);
}

std::string cloud_session_path(std::string_view session_id, std::string_view user_id) {
    // Both values are quoted for the query: neither can add a filter of its own.
    // Only the id comes back, so the answer tells how many rows changed.
    return fmt::format("{}?id={}&user_id={}&select=id", kCloudSessionsPath,
                       encode_query_value(fmt::format("eq.{}", session_id)),
                       encode_query_value(fmt::format("eq.{}", user_id)));
}

// The rows the cloud changed, from a `return=representation` answer; none
// when the answer is no JSON array.
std::optional<std::size_t> changed_rows(std::string_view body) {
    auto parsed = core::parse_strict(body);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    return parsed->size();
}

}  // namespace

std::string session_race_link_body(std::string_view race_event_id, std::string_view practice_type) {
    core::Json body = core::Json::object();
    body["practice_type"] = std::string(practice_type);
    body["race_event_id"] = std::string(race_event_id);
    return core::write_json(body);
}

core::async::Task<std::expected<void, SyncError>> patch_session_race_link(SyncService& service, std::string session_id,
                                                                          std::string race_event_id,
                                                                          std::string practice_type) {
    using Outcome = std::expected<void, SyncError>;
    if (!service.backend.configured()) co_return std::unexpected(errors::Api{"Supabase not configured"});
    const AccountPins pins = pin_sign_in_generation(service.backend);
    const auto account = core::current_account(*service.state);
    {
        auto db = co_await service.db.lock_async();
        auto allowed = race_link_allowed(*db, session_id, account);
        if (!allowed) co_return std::unexpected(errors::Database{std::move(allowed.error())});
        if (!*allowed) co_return std::unexpected(errors::SessionNotOwned{});
        auto seen = storage::session_seen_by_cloud(*db, session_id);
        if (!seen) co_return std::unexpected(errors::Database{std::move(seen.error())});
        if (!*seen) {
            auto linked = storage::set_session_race_link(*db, session_id, race_event_id, practice_type);
            if (!linked) co_return std::unexpected(errors::Database{std::move(linked.error())});
            co_return Outcome{};
        }
    }

    ZV_CO_TRY(auto token, co_await require_valid_token(service, pins));
    std::optional<std::string> user_id = *co_await service.user_id().read_async();
    if (!user_id) co_return std::unexpected(errors::NotAuthenticated{});
    // Ids the cloud can hold are canonical UUIDs; anything else would only
    // ever address no row, or rows it was not meant to.
    if (!core::parse_rfc4122_uuid(session_id)) co_return std::unexpected(errors::InvalidData{"session_id"});
    if (!core::parse_rfc4122_uuid(*user_id)) co_return std::unexpected(errors::InvalidData{"user_id"});

    HttpRequest request = backend_request(service.backend, "PATCH", cloud_session_path(session_id, *user_id), token);
    request.headers.emplace_back("Content-Type", "application/json");
    request.headers.emplace_back("Prefer", "return=representation");
    request.body = session_race_link_body(race_event_id, practice_type);
    auto reply = co_await service.backend.client.send(std::move(request));
    if (!reply) co_return std::unexpected(errors::Network{reply.error().text});
    if (reply->status < 200 || reply->status > 299) {
        const auto text = response_body(*reply);
        const std::string_view body = text ? *text : std::string_view();
        if (auto invalid = check_session_invalid(reply->status, body)) co_return std::unexpected(std::move(*invalid));
        co_return std::unexpected(errors::Api{fmt::format("Failed to link session: {}", body)});
    }
    const auto body = response_body(*reply);
    if (!body) co_return std::unexpected(errors::Network{std::string(body.error())});
    const auto changed = changed_rows(*body);
    if (!changed) co_return std::unexpected(errors::Api{"Failed to link session: unreadable answer"});
    // No row of this account has the id in the cloud: nothing was linked there,
    // so nothing is linked here either.
    if (*changed == 0) co_return std::unexpected(errors::SessionNotOwned{});
    auto db = co_await service.db.lock_async();
    // The cloud holds the link now; a failed local write is the caller's to
    // know, since the two links differ until it is written again.
    auto linked = storage::set_session_race_link(*db, session_id, race_event_id, practice_type);
    if (!linked) co_return std::unexpected(errors::Database{std::move(linked.error())});
    co_return Outcome{};
}

}  // namespace zv::sync
