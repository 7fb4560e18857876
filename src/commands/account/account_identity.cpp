/*
 * Answers a request for the signed-in account's username by querying the backend's profiles table
 * over HTTP. The token and user id are copied under their locks, the request is sent with no lock
 * held, and the reply is judged by status before its rows are decoded. Since the account can
 * change at each suspension, a snapshot of two counters is compared before the request and again
 * after the reply. Sync errors leave as command-error JSON, while the final account-change refusal
 * is plain text.
 */
#include "commands/account/account_identity.hpp"

#include "core/json.hpp"
#include "core/uuid.hpp"
#include "core/session_text.hpp"
#include "core/try.hpp"

#include <array>

namespace zv::commands {

namespace {

namespace errors = sync::sync_errors;

constexpr std::array<std::string_view, 1> kProfileFields{"username"};
// Unknown columns are tolerated, so a wider reply still decodes, but a row given as an array is
// refused.
constexpr core::RecordShape kProfileRow{
    .name = "ProfileIdentityRow",
    .fields = kProfileFields,
    .allow_array = false,
    .ignore_unknown = true,
};

std::unexpected<std::string> refused(sync::SyncError error) {
    return std::unexpected(core::command_error_to_json(sync::sync_command_error(std::move(error))));
}

std::unexpected<std::string> api_failure(std::string text) { return refused(errors::Api{std::move(text)}); }

// What the request yields: the first row's name, or the error the reply amounts to.
std::expected<std::optional<std::string>, sync::SyncError> judge_profile_reply(const sync::HttpResponse& reply) {
    // The body may be unreadable while the status is still meaningful, so 401 and 403 are judged
    // with empty text in its place. Only a 2xx reply needs the real body and turns its absence
    // into a parse error.
    const auto body = sync::response_body(reply);
    const std::string_view readable = body ? *body : std::string_view();
    if (reply.status >= 200 && reply.status <= 299) {
        if (!body) return std::unexpected(errors::Api{"Failed to parse profile: " + std::string(body.error())});
        auto username = first_profile_username(*body);
        if (!username) return std::unexpected(errors::Api{"Failed to parse profile: " + username.error()});
        return std::move(*username);
    }
    if (reply.status == 401) return std::unexpected(sync::classify_unauthorized_response(readable, std::nullopt));
    // A 403 counts as a session error only if the check recognises the body; otherwise it falls
    // through to the generic HTTP failure below.
    if (reply.status == 403) {
        if (auto invalid = sync::check_session_invalid(reply.status, readable)) return std::unexpected(*invalid);
    }
    return std::unexpected(errors::Api{"Profile read failed with HTTP " + std::to_string(reply.status)});
}

}  // namespace

std::string account_identity_json(const AccountIdentity& identity) {
    core::Json object = core::Json::object();
    object["username"] = identity.username ? core::Json(*identity.username) : core::Json(nullptr);
    return core::write_json(object);
}

std::expected<std::optional<std::string>, std::string> first_profile_username(std::string_view body) {
    auto parsed = core::parse_strict(body);
    if (!parsed) return std::unexpected(std::move(parsed.error().message));
    auto rows = core::read_array(*parsed);
    if (!rows) return std::unexpected(std::move(rows.error().message));
    std::optional<std::string> first;
    // The loop keeps decoding after the first row so that a malformed later row fails the whole
    // reply. For example, rows named " abc " and "def" give "abc".
    for (std::size_t i = 0; i < rows->size(); ++i) {
        auto row = core::Record::read((*rows)[i], kProfileRow);
        if (!row) return std::unexpected(std::move(row.error().message));
        auto username = row->get_optional<std::string>("username");
        if (!username) return std::unexpected(std::move(username.error().message));
        if (i == 0) first = std::move(*username);
    }
    if (!first) return std::nullopt;
    const std::string_view trimmed = core::trim(*first);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

core::async::Task<CommandReply> get_account_identity(sync::SyncService& service,
                                                     std::string expected_auth_scope_revision) {
    ZV_CO_TRY(auto confirmed,
              sync::ensure_account_unchanged(service.backend.account_epoch.load(), expected_auth_scope_revision));

    // Despite the local names, `revision` holds the account epoch and `epoch` the sign-in
    // generation. A change in either one means the account moved.
    const std::uint64_t revision = service.backend.account_epoch.load();
    const std::uint64_t epoch = service.backend.sign_in_generation.load();
    const auto account_moved = [&] {
        return service.backend.account_epoch.load() != revision || service.backend.sign_in_generation.load() != epoch;
    };

    if (!service.backend.configured()) co_return api_failure("Supabase not configured");

    std::string token;
    std::string user_id;
    {
        // Token first, then user id: the order sign-in and sign-out take them in.
        auto token_lock = co_await service.backend.access_token.read_async();
        auto user_lock = co_await service.user_id().read_async();
        // Checked while both locks are held, so the pair belongs to the snapshot. It comes before
        // the emptiness test so that a sign-out during the wait is reported as cancelled, not as
        // unauthenticated.
        if (account_moved()) co_return refused(errors::Cancelled{});
        if (!*token_lock || !*user_lock) co_return refused(errors::NotAuthenticated{});
        token = **token_lock;
        user_id = **user_lock;
    }

    // The query is built from the parsed UUID's own text, so no other stored text can alter the
    // filter.
    const auto user = core::parse_uuid(user_id);
    if (!user) co_return api_failure("Stored user id is not a UUID");

    sync::HttpRequest request = sync::backend_request(
        service.backend, "GET", "/rest/v1/profiles?select=username&id=eq." + user->to_string(), token);
    auto reply = co_await service.backend.client.send(std::move(request));
    if (!reply) co_return refused(errors::Network{std::move(reply.error().text)});
    auto username = judge_profile_reply(*reply);
    if (!username) co_return refused(std::move(username.error()));

    if (account_moved()) co_return refused(errors::Cancelled{});
    // Catches a move between the confirmation and the snapshot. If 4 was confirmed and the epoch
    // became 5 before the snapshot, `account_moved` compares 5 with 5 and sees nothing, but 5
    // differs from 4 here.
    if (service.backend.account_epoch.load() != confirmed) {
        co_return std::unexpected(std::string(kAccountChangedWhileReading));
    }
    co_return account_identity_json(AccountIdentity{std::move(*username)});
}

}  // namespace zv::commands
