/*
 * Signs the user in through a device code, signs out, and reports how the stored or current token
 * stands. Sign-in asks the backend for a code, then each poll asks once for approval; on approval
 * the credentials are stored first and the shared sync service is signed in after. The start-up
 * check reads those stored credentials back, judges them locally and then by the backend, and ends
 * in the same sign-in step. The later reads work on the access token held in the service's backend
 * connection instead of the database, and a refusal counts there only if no other sign-in has
 * happened meanwhile.
 */
#include "commands/account/auth.hpp"

#include "commands/system/web_url.hpp"
#include "core/command_error.hpp"
#include "core/json.hpp"
#include "core/log_fmt.hpp"
#include "platform/desktop_open.hpp"
#include "storage/account/credentials.hpp"
#include "storage/time_text.hpp"
#include "sync/account/auth.hpp"
#include "sync/account/crash_scope.hpp"
#include "sync/account/sign_in.hpp"
#include "sync/account/token_health.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <variant>

namespace zv::commands {

namespace {

using core::log::logger;
namespace dae = sync::device_auth_errors;

// Tokens with this prefix are sorted out before the JWT check, so the front end gets
// "legacy_token" for them instead of a verdict of that check.
constexpr std::string_view kLegacyTokenPrefix = "znc_";

// The reply is JSON, so the word valid goes out with its quotes, as "valid". The poll's bare true
// and false are JSON already and do not pass through here.
std::string account_word_reply(std::string_view word) { return core::write_json(core::Json(std::string(word))); }

std::string device_auth_error_text(const sync::DeviceAuthError& error) {
    return core::command_error_to_json(sync::device_auth_command_error(error));
}

// Without a backend origin there is nobody to ask: said plainly, not as a malformed URL.
std::optional<std::string> unconfigured_backend(const AccountCommandServices& services) {
    // Returns the refusal text when there is one and nothing when the caller may go on, hence the
    // inverted look of the callers' if.
    if (!services.device_auth.base_url.empty()) return std::nullopt;
    return core::command_error_to_json(sync::sync_command_error(sync::sync_errors::Api{"Supabase not configured"}));
}

// Passes on the caller's machine id source, the same one the commands here load and store
// credentials with, so both sides work under one key.
sync::SignInOptions account_sign_in_options(const AccountCommandServices& services) {
    sync::SignInOptions options;
    options.machine_id = services.machine_id;
    return options;
}

// Blanks, control characters and backslashes, which a URL parser may
// silently drop or turn around, and an at sign before the host (a user part
// that could make the text read as another host): refused before parsing.
bool verification_text_is_plain(std::string_view url) {
    if (url.empty()) return false;
    // The range runs from tab (9) to carriage return (13). Only the ends are tested for blanks, so
    // a space inside the text passes this function and is left to the URL parser.
    const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    if (blank(url.front()) || blank(url.back())) return false;
    if (url.find('\\') != std::string_view::npos) return false;
    const auto control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
    if (std::any_of(url.begin(), url.end(), [&](char c) { return control(static_cast<unsigned char>(c)); })) {
        return false;
    }
    // U+0080..U+009F in UTF-8.
    for (std::size_t i = 0; i + 1 < url.size(); ++i) {
        // In UTF-8 these characters are the byte C2 followed by 80 to 9F: C2 85 is refused, C2 A0
        // (a no-break space) passes. The casts matter where char is signed, since C2 would then
        // compare as -62 and never match.
        if (static_cast<unsigned char>(url[i]) == 0xC2 && static_cast<unsigned char>(url[i + 1]) <= 0x9F &&
            static_cast<unsigned char>(url[i + 1]) >= 0x80) {
            return false;
        }
    }
    if (const auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
        const std::string_view rest = url.substr(scheme_end + 3);
        const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
        if (authority.find('@') != std::string_view::npos) return false;
    }
    return true;
}

// Deletes the stored credentials; a failure is ignored (the next check judges them again).
core::async::Task<void> clear_stored_credentials(const storage::LocalDatabase& database) {
    // Takes the database lock itself. check_auth calls this only after the block that loaded the
    // credentials has released its own.
    auto db = co_await database.lock_async();
    (void)storage::clear_credentials(*db);
}

// These spellings are for the log only; the reply of get_token_state uses token_state_text
// instead.
std::string_view token_state_name(sync::TokenState state) {
    switch (state) {
        case sync::TokenState::valid: return "Valid";
        case sync::TokenState::expiring_soon: return "ExpiringSoon";
        case sync::TokenState::expired: return "Expired";
        // Leaves the switch to share the final return, so a value outside the enum also reads as
        // Invalid. With no default case, a compiler that checks switches can point out a newly
        // added state.
        case sync::TokenState::invalid: break;
    }
    return "Invalid";
}

}  // namespace

// The text test runs before parsing because a parser may normalise away what it looks for. A
// device page that does not parse or has no host allows nothing, so a missing setting refuses
// every URL. Path and query are not compared: any page on the same host and port is allowed.
bool is_allowed_verification_url(std::string_view url, std::string_view device_page_url) {
    if (!verification_text_is_plain(url)) return false;
    auto candidate = parse_web_url(url);
    if (!candidate || candidate->username || candidate->password || candidate->scheme != "https") return false;
    auto device_page = parse_web_url(device_page_url);
    if (!device_page || device_page->host.empty()) return false;
    return candidate->host == device_page->host && candidate->effective_port() == device_page->effective_port();
}

core::async::Task<CommandReply> start_device_auth(AccountCommandServices services) {
    const auto log = logger<"auth">();
    if (auto refused = unconfigured_backend(services)) co_return std::unexpected(std::move(*refused));
    auto codes = co_await sync::request_device_code(services.device_auth, services.blocking);
    if (!codes) co_return std::unexpected(device_auth_error_text(codes.error()));
    services.service->backend.connectivity->record_request_success();

    // The backend gives a lifetime, not a moment, so it is counted from the local wall clock once
    // the answer is here: 600 seconds received at 12:00:00 give 12:10:00.
    const core::WallTime expires_at =
        services.service->backend.clock.wall_now() + std::chrono::seconds(codes->expires_in);
    // Starts as the device page, so a refused URL never reaches the reply. There are three
    // outcomes: allowed and opened gives the backend's URL with autoOpened true; allowed but not
    // opened gives the same URL with false, for the user to open by hand; refused gives the device
    // page with false.
    std::string shown = services.device_page_url;
    bool opened = false;
    if (is_allowed_verification_url(codes->verification_uri_complete, services.device_page_url)) {
        shown = codes->verification_uri_complete;
        // The opener gets the URL as one argument of its own; no shell reads it.
        if (auto launched = platform::open_with_desktop(shown); !launched) {
            log->warn("Failed to open browser: {}", launched.error());
        } else {
            opened = true;
        }
    } else {
        log->error("Refusing to surface verification URL with disallowed scheme/host: {}",
                   codes->verification_uri_complete);
        sync::crash_scope_warning("Device-auth verification URL rejected by host allowlist");
    }
    core::Json reply = core::Json::object();
    reply["deviceCode"] = std::move(codes->device_code);
    reply["userCode"] = std::move(codes->user_code);
    reply["verificationUriComplete"] = std::move(shown);
    reply["expiresAt"] = storage::rfc3339_text(expires_at);
    reply["interval"] = codes->interval;
    reply["autoOpened"] = opened;
    co_return core::write_json(reply);
}

core::async::Task<CommandReply> poll_device_auth(AccountCommandServices services, std::string device_code) {
    sync::SyncService& service = *services.service;
    if (auto refused = unconfigured_backend(services)) co_return std::unexpected(std::move(*refused));
    auto token = co_await sync::poll_device_code(services.device_auth, services.blocking, std::move(device_code));
    if (!token) {
        const sync::DeviceAuthError& error = token.error();
        // Both errors are answers from a backend that was reached, so they count as a successful
        // request and become a plain false rather than a rejection. The caller keeps polling on
        // false.
        if (std::holds_alternative<dae::AuthorizationPending>(error) || std::holds_alternative<dae::SlowDown>(error)) {
            service.backend.connectivity->record_request_success();
            co_return std::string("false");
        }
        // Only a network error counts against connectivity; the other errors leave its record as
        // it was.
        if (std::holds_alternative<dae::Network>(error)) service.backend.connectivity->record_request_failure();
        co_return std::unexpected(device_auth_error_text(error));
    }
    service.backend.connectivity->record_request_success();
    {
        // Credentials are stored before the session changes, so a failed write returns an error
        // with nobody signed in. The block ends the database lock before complete_sign_in is
        // awaited. The token's fields are passed unmoved here because the sign-in below still
        // needs them.
        auto db = co_await service.db.lock_async();
        auto stored = storage::store_credentials(*db, token->access_token, token->user_id, services.machine_id,
                                                 service.backend.clock);
        if (!stored) {
            co_return std::unexpected(
                core::command_error_to_json(core::make_command_error("DATABASE_ERROR", std::move(stored.error()))));
        }
    }
    co_await sync::complete_sign_in(services.service, std::move(token->access_token), std::move(token->user_id),
                                    account_sign_in_options(services));
    logger<"auth">()->info("Device authorization successful");
    co_return std::string("true");
}

core::async::Task<CommandReply> logout(AccountCommandServices services) {
    sync::SyncService& service = *services.service;
    {
        auto db = co_await service.db.lock_async();
        // Comes before any change in memory: if the delete fails, the session stays as it was. The
        // other order could show the user as signed out while the next start restores the session
        // from the credentials left behind.
        if (auto cleared = storage::clear_credentials(*db); !cleared) {
            co_return std::unexpected(database_error_text(std::move(cleared.error())));
        }
    }
    *co_await service.state->signed_in_flag().write_async() = false;
    co_await sync::apply_account_change(services.service, std::nullopt, std::nullopt, false,
                                        account_sign_in_options(services));
    // Done last, after the account change has been awaited, so that the next session does not
    // start with what was recorded for this one.
    service.backend.connectivity->reset();
    logger<"auth">()->info("User logged out");
    co_return std::string(kNullReply);
}

core::async::Task<CommandReply> check_auth(AccountCommandServices services) {
    sync::SyncService& service = *services.service;
    const auto log = logger<"auth">();
    log->info("[check-auth] Checking stored credentials...");
    std::optional<storage::StoredCredentials> stored;
    {
        // The lock covers only the load; the backend requests further down run without it. A read
        // error answers "db_error" and deletes nothing, so the credentials can be tried again at
        // the next start.
        auto db = co_await service.db.lock_async();
        auto loaded = storage::load_credentials(*db, services.machine_id);
        if (!loaded) {
            log->error("[check-auth] Database error reading credentials: {}", loaded.error().text());
            co_return account_word_reply("db_error");
        }
        stored = std::move(*loaded);
    }
    if (!stored) {
        log->info("[check-auth] No stored credentials found");
        co_return account_word_reply("no_credentials");
    }
    const std::string& token = stored->access_token;
    if (token.starts_with(kLegacyTokenPrefix)) {
        log->warn("Legacy opaque token detected (znc_ prefix) — clearing credentials");
        co_await clear_stored_credentials(service.db);
        co_return account_word_reply("legacy_token");
    }
    const sync::TokenState state = sync::local_token_state(token, service.backend.clock.wall_now());
    log->info("[check-auth] Local JWT check: {}", token_state_name(state));
    if (state == sync::TokenState::invalid) {
        log->warn("[check-auth] Stored token is invalid — clearing credentials");
        co_await clear_stored_credentials(service.db);
        co_return account_word_reply("invalid");
    }
    // The local clock may be wrong, so an expired look alone deletes nothing. The verdict holds a
    // bool or an error: only an answered false clears the credentials. An answered true or a
    // failed request goes on to the general check below.
    if (state == sync::TokenState::expired) {
        const auto verdict = co_await sync::validate_token(service, token);
        if (verdict && !*verdict) {
            log->warn("[check-auth] Stored token is expired and rejected - clearing credentials");
            co_await clear_stored_credentials(service.db);
            co_return account_word_reply("expired");
        }
        log->warn(
            "[check-auth] Stored token looks expired by the local clock but was not rejected by the server; "
            "keeping credentials");
    }
    log->info("[check-auth] Starting server-side token validation...");
    const auto verdict = co_await sync::validate_token(service, token);
    // The same rule as for an expired token: a failed request is not a rejection. Without the
    // first half of the test, an error would be read as a verdict, and being offline must not cost
    // the user the stored sign-in.
    if (verdict && !*verdict) {
        log->warn("[check-auth] Server rejected stored token — clearing credentials.");
        co_await clear_stored_credentials(service.db);
        co_return account_word_reply("revoked");
    }
    if (!verdict) log->warn("[check-auth] Could not validate token health: {} — proceeding offline", verdict.error());
    // Reached with an accepted token and also with one nobody could judge, so a start without a
    // network still restores the session. The access token is copied, since the name token above
    // refers to it; the user id has no further use and is moved.
    co_await sync::complete_sign_in(services.service, stored->access_token, std::move(stored->user_id),
                                    account_sign_in_options(services));
    if (!verdict) {
        log->info("Authentication restored (offline — health check skipped)");
        co_return account_word_reply("authenticated_offline");
    }
    log->info("[check-auth] Authentication validated — session restored");
    co_return account_word_reply("authenticated");
}

core::async::Task<CommandReply> confirm_session(AccountCommandServices services) {
    sync::SyncService& service = *services.service;
    // Read before the token, so that a sign-in falling between the two reads shows up as a changed
    // generation later. Read the other way round, an old token could be paired with the new
    // generation.
    const std::uint64_t generation = service.backend.sign_in_generation.load();
    // Copies the token out, so the read lock ends with this statement and is not held while the
    // backend is asked.
    const std::optional<std::string> token = *co_await service.backend.access_token.read_async();
    if (!token) co_return account_word_reply("signedOut");
    {
        // During a cooldown no request is made. The monotonic clock keeps changes to the system
        // time from stretching or cutting the wait, and the block drops the lock before the
        // request.
        const auto now = service.backend.clock.monotonic_now();
        const auto until = service.backend.auth_cooldown_until.lock();
        if (*until && now < **until) co_return account_word_reply("cooldown");
    }
    const auto verdict = co_await sync::validate_token(service, *token);
    if (!verdict) co_return account_word_reply("unknown");
    if (*verdict) co_return account_word_reply("valid");
    // The session may have changed while the request ran. If the generation moved from, say, 4 to
    // 5, the refusal concerned session 4; the reply is "valid" and nobody is signed out.
    if (service.backend.sign_in_generation.load() != generation) co_return account_word_reply("valid");
    {
        // A rejection of a token that is no longer in use says nothing about the current one.
        const auto current = co_await service.backend.access_token.read_async();
        if (!*current || **current != *token) co_return account_word_reply("valid");
    }
    sync::TokenHealthOptions options;
    options.machine_id = services.machine_id;
    // Carries the generation read at the start, not a fresh one, so the sign-out is tied to the
    // session whose token was refused. The account epoch is left unset.
    const sync::AccountPins pins{.backend = &service.backend, .sign_in_generation = generation, .account_epoch = std::nullopt};
    co_await sync::invalidate_on_unauthorized(service, pins, std::move(options));
    logger<"auth">()->warn("[confirm-session] The server rejected this session — signed out");
    co_return account_word_reply("revoked");
}

core::async::Task<CommandReply> get_token_state(AccountCommandServices services) {
    sync::SyncService& service = *services.service;
    const std::optional<std::string> token = *co_await service.backend.access_token.read_async();
    // Stands when there is no token at all: a signed-out user gets "expired" and needsReauth true.
    // With a token, "expiring_soon" does not ask for a new sign-in.
    std::string_view state = "expired";
    if (token) state = sync::token_state_text(sync::local_token_state(*token, service.backend.clock.wall_now()));
    // Compares text, so these two words must stay spelled as token_state_text returns them; a
    // change there would turn needsReauth false for tokens that no longer work.
    const bool needs_reauth = state == "expired" || state == "invalid";
    logger<"auth">()->info("get_token_state: {} (needs_reauth: {})", state, needs_reauth);
    core::Json reply = core::Json::object();
    reply["state"] = std::string(state);
    reply["needsReauth"] = needs_reauth;
    co_return core::write_json(reply);
}

}  // namespace zv::commands
