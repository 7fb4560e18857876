#pragma once

// The OAuth authorisation of the remote engineer connection: an
// authorisation-code grant with PKCE for a public client that registers
// itself anew for every connection. The start reads the authorisation
// server's metadata, registers, makes the state and the code verifier and
// binds a loopback listener for the browser's redirect; the finish waits on
// that listener for the redirect, exchanges the code and checks the token
// reply. Everything is fail closed: a metadata, registration, callback or
// token reply that is not exactly what was asked for ends the authorisation.
//
// None of the OAuth values (state, verifier, code, tokens) is logged; the
// secret ones live in core::SecretText and the buffers that carried them are
// wiped.

#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/secret.hpp"
#include "engineer/remote_mcp_common.hpp"
#include "engineer/remote_mcp_endpoint.hpp"
#include "platform/loopback_listener.hpp"
#include "sync/backend/http_client.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zv::engineer {

inline constexpr std::string_view kMcpClientName = "Zarnel Vodeviv";
// The first four characters of every refresh token the authorisation server
// issues; shared with the server.
inline constexpr std::string_view kRefreshTokenPrefix = "zvr_";
// The longest reply body of the authorisation server that is read.
inline constexpr std::size_t kOAuthBodyLimit = 65'536;
// Callback connections that carried no usable answer and are still forgiven;
// one more ends the finish.
inline constexpr int kUnusableCallbacksTolerated = 15;
// One callback connection's whole exchange.
inline constexpr std::chrono::seconds kCallbackExchangeLimit{10};

// What the start hands to the finish. Move-only: the listener and the
// verifier have one owner, and dropping it closes the one and wipes the other.
struct PendingMcpAuthorization {
    std::string server_origin;
    // Built for this authorisation; the code exchange uses it again.
    sync::HttpClient client;
    // Bound and listening; connections wait in its backlog until the finish.
    platform::LoopbackListener listener;
    std::string redirect_uri;
    std::string authorization_url;
    std::string state;
    core::SecretText code_verifier;
    std::string client_id;
    // The start call's budget: same cancel flag, account check and deadline.
    RemoteCallBudget budget;
    // The metadata's authorization_response_iss_parameter_supported.
    bool iss_required = false;
};

// The client of one authorisation, refresh, renewal or revocation: no
// redirects followed, never through a proxy, 10 seconds to connect, no
// overall time-out of its own (its callers bound requests with their
// budgets), no default header.
sync::HttpClient build_remote_http_client(const RemoteServerSettings& settings, core::async::Executor blocking);

// The body of a reply of the authorisation server, at most 65,536 bytes:
// "invalidPayload" for a longer one (announced or met while reading),
// "transportUnavailable" for one broken off. The reply's body is moved out.
RemoteResult<std::string> read_limited_body(sync::HttpResponse& response);

// At most 16 entries and every required value among them, byte for byte.
bool contains_all_values(std::span<const std::string> list, std::initializer_list<std::string_view> required);

// 32 bytes of the system's random source as unpadded base64url (43
// characters); "unavailable" when the source fails.
RemoteResult<std::string> random_url_token();

// The PKCE "S256" challenge of a verifier: unpadded base64url of its SHA-256.
std::string pkce_s256_challenge(std::string_view verifier);

// application/x-www-form-urlencoded: letters, digits and "*-._" as they
// are, a space as "+", every other byte as %XX.
std::string form_encode(std::string_view value);

// Appends "name=value" to a form body ("&" first unless it is empty), the
// value encoded as form_encode does, with no copy of its own.
void append_form_field(std::string& body, std::string_view name, std::string_view value);

// Reads the metadata, registers the program and prepares the authorisation
// URL, under `budget` (never started on a spent one; its error as soon as it
// is seen). The listener is bound first; on any failure it is closed again and
// the verifier wiped.
core::async::Task<RemoteResult<PendingMcpAuthorization>> connect_remote_mcp_authorization(
    std::string origin, RemoteCallBudget budget, RemoteServerSettings settings, core::async::Executor blocking);

// ---- the loopback callback -----------------------------------------------

// What one callback handler compares the browser's request with (copies of
// the pending authorisation's values).
struct CallbackExpectation {
    // The listener's port: the Host header must be "127.0.0.1:" + port.
    std::uint16_t port = 0;
    std::string state;
    // The server origin: the value "iss" must have.
    std::string issuer;
    bool iss_required = false;
    // Measures the exchange's 10 seconds; the system clock when null.
    const core::Clock* clock = nullptr;
};

// A handler's answer. A code only for a valid success response; the error
// is none both for a code and for a request that was not a callback of this
// authorisation (or ran out of time), "accessDenied" when the user refused,
// "invalidProtocol" when the request was ours but malformed.
struct CallbackOutcome {
    std::optional<core::SecretText> code;
    RemoteStatus error;
};

// Every "%" followed by two hexadecimal digits.
bool has_valid_percent_escapes(std::string_view text);

// Judges one request head (its lines up to, not including, the blank line
// that ends it).
CallbackOutcome judge_callback_request(std::string_view head, const CallbackExpectation& expected);

// Serves one accepted connection: reads one request head (512-byte reads,
// at most 8,192 bytes, nothing after the blank line), judges it, answers
// 200 with the acceptance text for a code and 400 with the refusal text for
// anything else read to its end, and closes. When the 10 seconds run out, or
// `stop` is raised, the connection is closed without a reply and the outcome
// carries neither code nor error.
core::async::Task<CallbackOutcome> serve_oauth_loopback_callback(platform::AcceptedConnection connection,
                                                                 CallbackExpectation expected,
                                                                 std::shared_ptr<const std::atomic<bool>> stop);

// ---- the code exchange ---------------------------------------------------

// A checked token reply. The scope is always the canonical text.
struct ValidatedTokenResponse {
    core::SecretText access_token;
    core::SecretText refresh_token;
    std::uint64_t lifetime_seconds = 0;
    std::string scope;
    // Handed in by the caller, passed through.
    std::string client_id;
};

// 47 bytes: the server's prefix, then 43 characters of canonical unpadded
// base64url that decode to 32 bytes.
bool is_refresh_token_form(std::string_view text);

// The one reader of token endpoint replies (code exchange, refresh and
// renewal): status 200, a body within 65,536 bytes, the five members, and
// the rules on each. The reply's body is wiped.
RemoteResult<ValidatedTokenResponse> read_token_response(sync::HttpResponse response, std::string client_id);

// The finish once its admission is done: waits on the pending
// authorisation's listener for the browser's redirect, exchanges the code at
// the token endpoint and checks the reply. Runs under both the start's budget
// (carried by `pending`) and the finish's own; the listener is closed and the
// callback handlers stopped when it ends, whatever the outcome. What follows
// (opening the first session, storing the grant) is the caller's.
core::async::Task<RemoteResult<ValidatedTokenResponse>> redeem_remote_mcp_authorization(
    PendingMcpAuthorization pending, RemoteCallBudget finish_budget);

}  // namespace zv::engineer
