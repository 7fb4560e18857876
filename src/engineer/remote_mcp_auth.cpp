/*
 * Obtains access and refresh tokens from a remote MCP server through the OAuth authorization code
 * flow with PKCE, in two calls. The first opens a loopback listener, checks the server's metadata,
 * registers a public client and builds the authorization URL. The second serves the listener until
 * a browser redirect brings a code, then redeems that code at the token endpoint. What joins them
 * is the PendingMcpAuthorization, whose listener, redirect URI, state, verifier and client
 * identifier belong to one attempt and must stay together. Both calls race their work against call
 * budgets, and the second obeys the first call's budget as well as its own. Replies and callbacks
 * are judged strictly, and buffers that held codes or tokens are wiped along the way.
 */
#include "engineer/remote_mcp_auth.hpp"

#include "core/try.hpp"
#include "engineer/remote_mcp_grants.hpp"

#include "core/async_impl.hpp"
#include "core/base64url.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "os/random.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <fmt/format.h>
#include <mutex>
#include <utility>
#include <vector>

namespace zv::engineer {

namespace {

using core::async::Task;

constexpr std::string_view kMetadataPath = "/.well-known/oauth-authorization-server";
constexpr std::string_view kAuthorizePath = "/oauth/authorize";
constexpr std::string_view kTokenPath = "/oauth/token";
constexpr std::string_view kRegisterPath = "/oauth/register";
constexpr std::string_view kCallbackPath = "/oauth/callback";
constexpr std::string_view kReadScope = "race-engineer:read";
constexpr std::string_view kWriteScope = "race-engineer:write";

// Longest list contains_all_values will search: a list of 17 entries is refused even when it holds
// the required values.
constexpr std::size_t kMaxListEntries = 16;
constexpr int kListenBacklog = 128;
// Upper bounds on what a token reply may grant: an access token of 16,384 characters and a
// lifetime of 3,600 seconds are still accepted, one more of either is refused.
constexpr std::size_t kMaxAccessTokenBytes = 16'384;
constexpr std::uint64_t kMaxTokenLifetime = 3'600;

// Bounds on one callback request. The head limit covers everything received, the target limit the
// path and query before decoding, and the value limit a single parameter after decoding.
constexpr std::size_t kCallbackReadChunk = 512;
constexpr std::size_t kCallbackHeadLimit = 8'192;
constexpr std::size_t kCallbackTargetLimit = 4'096;
constexpr std::size_t kCallbackHeaderLimit = 64;
constexpr std::size_t kCallbackParameterLimit = 16;
constexpr std::size_t kCallbackValueLimit = 512;
constexpr std::array<std::uint8_t, 4> kLoopbackPeer{127, 0, 0, 1};
constexpr std::string_view kAcceptedText = "Authorization received. Return to Zarnel Vodeviv.";
constexpr std::string_view kRefusedText = "Authorization could not be accepted. Return to Zarnel Vodeviv.";

// An empty result means both budgets still have room. When both are spent, the error of the first
// argument is the one reported, so callers put the budget that should win first.
RemoteStatus first_spent(const RemoteCallBudget& a, const RemoteCallBudget& b) {
    if (auto error = check_remote_call_budget(a)) return error;
    return check_remote_call_budget(b);
}

// One exchange on the blocking pool, given up once either budget is spent.
// The request's body may carry the code and the verifier: it is wiped when
// the exchange is over.
Task<std::expected<sync::HttpResponse, sync::TransportError>> exchange(sync::HttpClient client,
                                                                       sync::HttpRequest request,
                                                                       RemoteCallBudget budget,
                                                                       RemoteCallBudget second) {
    // The job owns the request and both budgets, because it runs on another executor and can't
    // lean on the caller's variables. It is mutable so that the body can be wiped in place after
    // the call.
    auto job = [client, request = std::move(request), budget = std::move(budget), second = std::move(second)]() mutable {
        // The predicate asks for the call to be given up by returning true. Steps with one budget
        // pass it twice, which makes the second check a harmless repeat.
        auto reply = client.perform(request, [&] { return first_spent(budget, second).has_value(); });
        if (request.body) core::wipe_secret(*request.body);
        return reply;
    };
    co_return co_await core::async::run_blocking(client.blocking_executor(), std::move(job));
}

// ---- JSON members ----------------------------------------------------------

enum class Member : std::uint8_t { ok, missing, wrong_type };

// The pointer refers into the object, so it lasts only as long as the object is neither changed
// nor destroyed. A JSON null counts as present here and is left for the caller to judge.
const core::Json* find_member(const core::Json& object, std::string_view name) {
    const auto found = object.find(std::string(name));
    return found == object.end() ? nullptr : &*found;
}

// The output is written on success alone; a missing or mistyped member leaves it as it was.
Member read_text(const core::Json& object, std::string_view name, std::string& out) {
    const auto* value = find_member(object, name);
    if (value == nullptr) return Member::missing;
    if (!value->is_string()) return Member::wrong_type;
    out = value->get<std::string>();
    return Member::ok;
}

Member read_list(const core::Json& object, std::string_view name, std::vector<std::string>& out) {
    const auto* value = find_member(object, name);
    if (value == nullptr) return Member::missing;
    // The value's shape is judged by core::read_text_list, and its refusal is reported as a wrong
    // type.
    auto list = core::read_text_list(*value);
    if (!list) return Member::wrong_type;
    out = std::move(*list);
    return Member::ok;
}

// Metadata, registration and token replies all pass through here. The byte limit is the one the
// HTTP client was built with, and a valid document whose top level is an array or a bare value is
// refused like broken JSON.
std::optional<core::Json> parse_reply_object(std::string_view body) {
    core::JsonLimits limits;
    limits.max_bytes = kOAuthBodyLimit;
    limits.max_depth = 16;
    auto parsed = core::parse_strict(body, limits);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

// ---- metadata and registration ----------------------------------------------

struct Discovery {
    std::string issuer;
    std::string authorization_endpoint;
    std::string token_endpoint;
    std::string registration_endpoint;
    std::vector<std::string> response_types_supported;
    std::vector<std::string> code_challenge_methods_supported;
    std::vector<std::string> grant_types_supported;
    std::vector<std::string> token_endpoint_auth_methods_supported;
    std::vector<std::string> scopes_supported;
    bool iss_parameter_supported = false;
};

// Checks shape alone: the four texts and five lists must all be present with the right type, and
// the first that isn't ends the parse with invalid_payload. Whether the values are acceptable is
// left to check_discovery, which reports invalid_protocol instead.
RemoteResult<Discovery> parse_discovery(std::string_view body) {
    const auto refused = std::unexpected(RemoteMcpError::invalid_payload);
    const auto object = parse_reply_object(body);
    if (!object) return refused;
    Discovery d;
    using TextField = std::pair<std::string_view, std::string*>;
    using ListField = std::pair<std::string_view, std::vector<std::string>*>;
    // Each pair ties a member name to the field it fills, so a new required text needs one more
    // entry here and nothing else in the loop.
    for (auto [name, out] : std::initializer_list<TextField>{{"issuer", &d.issuer},
                             {"authorization_endpoint", &d.authorization_endpoint},
                             {"token_endpoint", &d.token_endpoint},
                             {"registration_endpoint", &d.registration_endpoint}}) {
        if (read_text(*object, name, *out) != Member::ok) return refused;
    }
    for (auto [name, out] : std::initializer_list<ListField>{{"response_types_supported", &d.response_types_supported},
                             {"code_challenge_methods_supported", &d.code_challenge_methods_supported},
                             {"grant_types_supported", &d.grant_types_supported},
                             {"token_endpoint_auth_methods_supported", &d.token_endpoint_auth_methods_supported},
                             {"scopes_supported", &d.scopes_supported}}) {
        if (read_list(*object, name, *out) != Member::ok) return refused;
    }
    // The one optional member. Left out it means false, but when present it must be a boolean; the
    // result later decides whether a callback without "iss" is refused.
    if (const auto* flag = find_member(*object, "authorization_response_iss_parameter_supported")) {
        if (!flag->is_boolean()) return refused;
        d.iss_parameter_supported = flag->get<bool>();
    }
    return d;
}

// An empty result means the server is acceptable. The later requests build their URLs from the
// origin and fixed paths, so this check makes sure that the server advertises those same
// addresses.
RemoteStatus check_discovery(const Discovery& d, std::string_view origin) {
    const RemoteStatus refused = RemoteMcpError::invalid_protocol;
    // Compared byte for byte, so an issuer that differs from the origin by a trailing slash is
    // refused. The callback's "iss" is later compared with the same origin.
    if (d.issuer != origin) return refused;
    using Advertised = std::pair<std::string_view, const std::string*>;
    for (auto [path, advertised] : std::initializer_list<Advertised>{{kAuthorizePath, &d.authorization_endpoint},
                                    {kTokenPath, &d.token_endpoint},
                                    {kRegisterPath, &d.registration_endpoint}}) {
        const auto url = mcp_endpoint_url(origin, path);
        if (!url) return url.error();
        if (*url != *advertised) return refused;
    }
    // The server may advertise more than is listed here, but each of these must be among its
    // values: the code flow, S256 challenges, refreshable grants, clients without a secret and
    // both scopes.
    if (!contains_all_values(d.response_types_supported, {"code"}) ||
        !contains_all_values(d.code_challenge_methods_supported, {"S256"}) ||
        !contains_all_values(d.grant_types_supported, {"authorization_code", "refresh_token"}) ||
        !contains_all_values(d.token_endpoint_auth_methods_supported, {"none"}) ||
        !contains_all_values(d.scopes_supported, {kReadScope, kWriteScope})) {
        return refused;
    }
    return std::nullopt;
}

// Asks for a public client, one that proves itself by its PKCE verifier and not by a secret.
// read_registration holds the server's answer to these same terms, so the two must be changed
// together.
std::string registration_request(std::string_view redirect_uri) {
    core::Json request = core::Json::object();
    request["client_name"] = std::string(kMcpClientName);
    request["redirect_uris"] = core::Json::array({std::string(redirect_uri)});
    request["token_endpoint_auth_method"] = "none";
    request["grant_types"] = core::Json::array({"authorization_code", "refresh_token"});
    request["response_types"] = core::Json::array({"code"});
    return request.dump();
}

// The registered client identifier.
RemoteResult<std::string> read_registration(std::string_view body, std::string_view redirect_uri) {
    const auto malformed = [] { return std::unexpected(RemoteMcpError::invalid_payload); };
    const auto object = parse_reply_object(body);
    if (!object) return malformed();
    std::string client_id;
    std::string auth_method;
    std::vector<std::string> redirect_uris;
    std::vector<std::string> grant_types;
    std::vector<std::string> response_types;
    if (read_text(*object, "client_id", client_id) != Member::ok ||
        read_list(*object, "redirect_uris", redirect_uris) != Member::ok ||
        read_text(*object, "token_endpoint_auth_method", auth_method) != Member::ok ||
        read_list(*object, "grant_types", grant_types) != Member::ok ||
        read_list(*object, "response_types", response_types) != Member::ok) {
        return malformed();
    }
    // A "client_secret" of null is treated like an absent one. A number or an object is malformed,
    // and a string passes this line but is refused below.
    const auto* secret = find_member(*object, "client_secret");
    if (secret != nullptr && !secret->is_null() && !secret->is_string()) return malformed();

    // A public client: a server that hands out a secret did not register
    // what was asked for.
    if (!is_mcp_client_id(client_id) || redirect_uris.size() != 1 || redirect_uris.front() != redirect_uri ||
        auth_method != "none" || !contains_all_values(grant_types, {"authorization_code", "refresh_token"}) ||
        !is_code_only_response_types(response_types) || (secret != nullptr && !secret->is_null())) {
        return std::unexpected(RemoteMcpError::invalid_protocol);
    }
    return client_id;
}

// The authorisation server's answer to a request whose success status is
// `expected`: its body, or the error its status or its reading gives.
RemoteResult<std::string> judged_body(std::expected<sync::HttpResponse, sync::TransportError>& reply, long expected) {
    if (!reply) return std::unexpected(RemoteMcpError::transport_unavailable);
    if (reply->status == 401 || reply->status == 403) return std::unexpected(RemoteMcpError::unauthorized);
    if (reply->status != expected) return std::unexpected(RemoteMcpError::invalid_protocol);
    return read_limited_body(*reply);
}

Task<RemoteResult<PendingMcpAuthorization>> prepare_authorization(std::string origin, RemoteCallBudget budget,
                                                                  RemoteServerSettings settings,
                                                                  core::async::Executor blocking) {
    auto listener = platform::listen_on_loopback(kListenBacklog);
    if (!listener) co_return std::unexpected(RemoteMcpError::transport_unavailable);
    std::string redirect_uri = fmt::format("http://127.0.0.1:{}{}", listener->port, kCallbackPath);
    sync::HttpClient client = build_remote_http_client(settings, std::move(blocking));

    // The server's failure of a step, logged unless the budget ended it.
    const auto server_failed = [&origin, &budget](std::string_view step, const auto& reply, RemoteMcpError error) {
        // An empty result from the budget check means time is left, so the failure is the server's
        // own. Once the budget is spent, a broken exchange says nothing about the server and goes
        // unlogged.
        if (!check_remote_call_budget(budget)) {
            log_remote_step_failure(origin, step, reply ? std::optional<long>(reply->status) : std::nullopt, error);
        }
        return std::unexpected(error);
    };

    ZV_CO_TRY(const std::string metadata_url, mcp_endpoint_url(origin, kMetadataPath));
    sync::HttpRequest metadata_request;
    metadata_request.url = metadata_url;
    auto metadata_reply = co_await exchange(client, std::move(metadata_request), budget, budget);
    const auto metadata_body = judged_body(metadata_reply, 200);
    if (!metadata_body) co_return server_failed("metadata", metadata_reply, metadata_body.error());
    const auto discovery = parse_discovery(*metadata_body);
    if (!discovery) co_return server_failed("metadata", metadata_reply, discovery.error());
    // Nothing is registered until the metadata has passed, so a server lacking S256 or one of the
    // scopes receives no registration request.
    if (auto refused = check_discovery(*discovery, origin)) co_return server_failed("metadata", metadata_reply, *refused);

    // The state ties a later callback to this attempt. It is drawn separately from the verifier
    // because it travels in the browser's URL, while the verifier must stay here until the code is
    // redeemed.
    ZV_CO_TRY(std::string state, random_url_token());
    auto verifier_text = random_url_token();
    if (!verifier_text) co_return std::unexpected(verifier_text.error());
    auto checked_verifier = check_bearer_token_text(std::move(*verifier_text));
    if (!checked_verifier) co_return std::unexpected(checked_verifier.error());
    core::SecretText verifier(std::move(*checked_verifier));
    // Only this digest goes into the URL. The server can match it against the verifier sent with
    // the code, so a code alone is not enough to get tokens.
    const std::string challenge = pkce_s256_challenge(verifier.view());

    ZV_CO_TRY(const std::string register_url, mcp_endpoint_url(origin, kRegisterPath));
    sync::HttpRequest register_request;
    register_request.method = "POST";
    register_request.url = register_url;
    register_request.headers.emplace_back("Content-Type", "application/json");
    register_request.body = registration_request(redirect_uri);
    auto register_reply = co_await exchange(client, std::move(register_request), budget, budget);
    // A registration must answer 201; a 200 here is refused as invalid_protocol, unlike the
    // metadata step, which wants exactly 200.
    const auto register_body = judged_body(register_reply, 201);
    if (!register_body) co_return server_failed("registration", register_reply, register_body.error());
    auto client_id = read_registration(*register_body, redirect_uri);
    if (!client_id) co_return server_failed("registration", register_reply, client_id.error());

    ZV_CO_TRY(const std::string authorize_url, mcp_endpoint_url(origin, kAuthorizePath));
    // The inserted values are form-encoded because they contain characters with a meaning in a
    // query: the redirect URI's "://" becomes "%3A%2F%2F", and a space becomes "+".
    std::string authorization_url = fmt::format(
        "{}?response_type=code&client_id={}&redirect_uri={}&scope={}&state={}&code_challenge={}"
        "&code_challenge_method=S256",
        authorize_url, form_encode(*client_id), form_encode(redirect_uri), form_encode(kRemoteGrantScope),
        form_encode(state), form_encode(challenge));

    // Checked once more before handing over, so that the user isn't sent to a page whose attempt
    // has already run out of time.
    if (auto spent = check_remote_call_budget(budget)) co_return std::unexpected(*spent);
    // Everything the second call needs moves into this object, including the open listener. Its
    // port must stay the one in the redirect URI, since the server was told that address.
    co_return PendingMcpAuthorization{
        .server_origin = std::move(origin),
        .client = std::move(client),
        .listener = std::move(*listener),
        .redirect_uri = std::move(redirect_uri),
        .authorization_url = std::move(authorization_url),
        .state = std::move(state),
        .code_verifier = std::move(verifier),
        .client_id = std::move(*client_id),
        .budget = std::move(budget),
        .iss_required = discovery->iss_parameter_supported,
    };
}

// Racing a task against a budget wraps its result once more: the outer error is the race's, the
// inner one the task's own. This peels off one layer and keeps whichever error is there.
template <class T>
RemoteResult<T> flatten(RemoteResult<RemoteResult<T>> raced) {
    return ZV_TRY(std::move(raced));
}

// ---- the callback ---------------------------------------------------------

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a character that is_hex_digit accepted; anything else gives a meaningless number. 'F'
// gives 'F' - 'A' + 10 = 15.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Form decoding as browsers do it: "+" is a space, a "%" without two
// hexadecimal digits stays as it is (the escape check refuses those later).
std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && is_hex_digit(text[i + 1]) && is_hex_digit(text[i + 2])) {
            // "%2F" gives 2 * 16 + 15 = 47, which is "/". The index then skips the two digits, so
            // a decoded "%" can't start a second escape.
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

struct QueryParameter {
    std::string name;
    std::string value;
};

// Wipes what the parameters held: the code is among them.
struct QueryParameters {
    std::vector<QueryParameter> list;
    // Runs on each way out of judge_callback_request, the early returns included. A code that is
    // to survive must therefore be copied out before the list goes.
    ~QueryParameters() {
        for (auto& parameter : list) {
            core::wipe_secret(parameter.name);
            core::wipe_secret(parameter.value);
        }
    }
    // find returns the first parameter of a name, so a caller that needs a single one must ask
    // count as well.
    std::size_t count(std::string_view name) const {
        return static_cast<std::size_t>(std::ranges::count(list, name, &QueryParameter::name));
    }
    const std::string* find(std::string_view name) const {
        const auto found = std::ranges::find(list, name, &QueryParameter::name);
        return found == list.end() ? nullptr : &found->value;
    }
};

// Splits before it decodes, so an escaped "%26" or "%3D" stays inside its value. "a=1&&b" gives a
// = "1" and b = "": empty pieces are skipped, and a name without "=" gets an empty value.
void parse_query(std::string_view query, QueryParameters& out) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty()) continue;
        const auto equals = piece.find('=');
        out.list.push_back({form_decode(piece.substr(0, equals)),
                            equals == std::string_view::npos ? std::string() : form_decode(piece.substr(equals + 1))});
    }
}

bool is_header_name(std::string_view name) {
    return !name.empty() && std::ranges::all_of(name, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// Compares without regard to ASCII case and without the locale, as header names and the token type
// require: "Host" equals "host", and "Bearer" equals "bearer".
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Returns at least one line, even for an empty head, so the caller may use front() without asking.
// The views point into the head and share its lifetime.
std::vector<std::string_view> split_lines(std::string_view head) {
    std::vector<std::string_view> lines;
    for (;;) {
        const auto end = head.find("\r\n");
        lines.push_back(head.substr(0, end));
        if (end == std::string_view::npos) return lines;
        head.remove_prefix(end + 2);
    }
}

// The request target, when the request line and headers are those of a
// plain GET to this listener.
std::optional<std::string_view> callback_target(std::string_view head, std::uint16_t port) {
    if (!core::is_valid_utf8(head)) return std::nullopt;
    const auto lines = split_lines(head);
    const auto& request_line = lines.front();
    const auto first_space = request_line.find(' ');
    // When there is no first space the search starts at 0 and finds nothing either, and the test
    // below refuses the line. A valid line has exactly two spaces, as in "GET
    // /oauth/callback?code=x HTTP/1.1".
    const auto second_space = request_line.find(' ', first_space == std::string_view::npos ? 0 : first_space + 1);
    if (first_space == std::string_view::npos || second_space == std::string_view::npos ||
        request_line.find(' ', second_space + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    const auto method = request_line.substr(0, first_space);
    const auto target = request_line.substr(first_space + 1, second_space - first_space - 1);
    const auto version = request_line.substr(second_space + 1);
    if (method != "GET" || version != "HTTP/1.1" || target.empty() || target.size() > kCallbackTargetLimit ||
        !std::ranges::all_of(target, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return std::nullopt;
    }
    // The first line is the request line, so 65 lines are the most allowed: that one and 64
    // headers.
    if (lines.size() - 1 > kCallbackHeaderLimit) return std::nullopt;
    const std::string expected_host = fmt::format("127.0.0.1:{}", port);
    int hosts = 0;
    int lengths = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto colon = lines[i].find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        const auto name = lines[i].substr(0, colon);
        const auto raw_value = lines[i].substr(colon + 1);
        if (!is_header_name(name)) return std::nullopt;
        // Control characters are refused in the raw value, before trimming. Tab is let through,
        // and so are bytes from 0x80 up, which the UTF-8 check has already covered.
        if (std::ranges::any_of(raw_value, [](char c) {
                const auto byte = static_cast<unsigned char>(c);
                return (byte < 0x20 && byte != 0x09) || byte == 0x7F;
            })) {
            return std::nullopt;
        }
        const auto value = trim_blanks(raw_value);
        if (same_name(name, "host")) {
            // The host must match the redirect URI's exactly, port included, so "localhost" with
            // the right port is refused. It must also appear once: a repeat fails here and an
            // absence after the loop.
            if (++hosts > 1 || value != expected_host) return std::nullopt;
        } else if (same_name(name, "transfer-encoding")) {
            return std::nullopt;
        } else if (same_name(name, "content-length")) {
            // A body of declared length zero is the one allowed. Together with the refusal of any
            // transfer encoding, this means that the request ends where its head does.
            if (++lengths > 1 || value != "0") return std::nullopt;
        }
    }
    if (hosts != 1) return std::nullopt;
    return target;
}

// Parameters outside this set are tolerated, but they may not repeat and their values aren't
// examined.
bool is_known_parameter(std::string_view name) {
    return name == "code" || name == "state" || name == "iss" || name == "error" || name == "error_description";
}

// Applied after decoding: 1 to 512 printable ASCII characters, space included. An empty "code="
// therefore fails, as does a value with an escaped line break.
bool is_parameter_value(std::string_view value) {
    return !value.empty() && value.size() <= kCallbackValueLimit &&
           std::ranges::all_of(value, [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// The page tells the browser whether a code was accepted and nothing more. A user who declined
// gets the refused text with 400 too, since that outcome carries an error and no code.
std::string reply_text(bool accepted) {
    const std::string_view status = accepted ? "200 OK" : "400 Bad Request";
    const std::string_view body = accepted ? kAcceptedText : kRefusedText;
    return fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\nConnection: "
        "close\r\nContent-Length: {}\r\n\r\n{}",
        status, body.size(), body);
}

// Reads, judges and answers one request. The head is wiped when done.
Task<CallbackOutcome> answer_callback(asio::ip::tcp::socket& socket, const CallbackExpectation& expected) {
    core::SecretText kept;
    std::string buffer;
    std::array<char, kCallbackReadChunk> chunk{};
    // Stays empty when the peer closes early, the head grows too large or bytes follow it. Such a
    // request is answered with the refused text and leaves an outcome with neither code nor error.
    std::optional<std::size_t> head_end;
    for (;;) {
        auto [error, read] =
            co_await socket.async_read_some(asio::buffer(chunk), asio::experimental::as_tuple(asio::use_awaitable));
        if (error) break;
        buffer.append(chunk.data(), read);
        // Tested before looking for the end, so a head that completes only beyond 8,192 bytes is
        // refused all the same.
        if (buffer.size() > kCallbackHeadLimit) break;
        // The whole buffer is searched after each read, because the blank line may be split
        // between two chunks, with "\r\n" ending one and "\r\n" starting the next.
        const auto end = buffer.find("\r\n\r\n");
        if (end != std::string::npos) {
            // Nothing may follow the head: no body, no second request.
            if (end + 4 == buffer.size()) head_end = end;
            break;
        }
    }
    // The chunk still holds bytes of the last read, which may include the code. The gathered text
    // then moves into a secret before it is judged.
    core::wipe_secret(std::span(reinterpret_cast<std::uint8_t*>(chunk.data()), chunk.size()));
    kept = core::SecretText(std::move(buffer));
    CallbackOutcome outcome;
    if (head_end) outcome = judge_callback_request(kept.view().substr(0, *head_end), expected);
    const std::string reply = reply_text(outcome.code.has_value());
    // The write's error is dropped: the outcome is already settled, and a browser that went away
    // doesn't make a received code less usable.
    co_await asio::async_write(socket, asio::buffer(reply), asio::experimental::as_tuple(asio::use_awaitable));
    asio::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
    co_return outcome;
}

// Ends once the exchange's time is up or the finish stopped waiting.
Task<void> exchange_watch(core::MonotonicTime until, const core::Clock* clock,
                          std::shared_ptr<const std::atomic<bool>> stop) {
    // Looks again after each tick, so the end of the time or a stop is noticed up to one tick
    // late. A null stop flag means that only the time counts.
    while (remote_clock(clock).monotonic_now() < until && !(stop && stop->load())) {
        co_await core::async::sleep_for(kRemoteBudgetTick);
    }
}

// The handlers' outcomes, collected for the finish's wait.
struct CallbackOutcomes {
    // Guards the queue between handlers, each on its own strand, and the waiting loop.
    std::mutex mutex;
    std::deque<CallbackOutcome> ended;
};

// Takes its arguments by value because it is spawned and can outlive the wait that started it. The
// shared queue stays valid even if nobody collects the outcome any more.
Task<void> run_callback_handler(platform::AcceptedConnection connection, CallbackExpectation expected,
                                std::shared_ptr<const std::atomic<bool>> stop,
                                std::shared_ptr<CallbackOutcomes> outcomes) {
    CallbackOutcome outcome;
    try {
        outcome = co_await serve_oauth_loopback_callback(std::move(connection), std::move(expected), std::move(stop));
    } catch (...) {
        // A handler that broke counts as an unusable attempt, like any other.
        outcome = CallbackOutcome{};
    }
    const std::lock_guard lock(outcomes->mutex);
    outcomes->ended.push_back(std::move(outcome));
}

std::deque<CallbackOutcome> take_outcomes(CallbackOutcomes& outcomes) {
    const std::lock_guard lock(outcomes.mutex);
    // Swaps in an empty queue and releases the lock before the caller looks at the outcomes, so
    // finishing handlers aren't held up by that loop.
    return std::exchange(outcomes.ended, {});
}

// Serves the listener until a handler brings a code, a refusal, a malformed
// callback or the sixteenth unusable attempt, or a budget is spent.
Task<RemoteResult<core::SecretText>> wait_for_code(std::shared_ptr<PendingMcpAuthorization> pending,
                                                   RemoteCallBudget finish_budget) {
    auto executor = co_await asio::this_coro::executor;
    // Shared with each handler. Setting it at the end makes those still reading a slow peer give
    // up at their next tick.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto outcomes = std::make_shared<CallbackOutcomes>();
    const CallbackExpectation expected{
        .port = pending->listener.port,
        .state = pending->state,
        .issuer = pending->server_origin,
        .iss_required = pending->iss_required,
        .clock = finish_budget.clock,
    };
    int unusable = 0;
    std::optional<RemoteResult<core::SecretText>> result;
    while (!result) {
        // The budgets are looked at before the outcomes, so a code that arrives in the same round
        // as the end of the time is not used.
        if (auto spent = first_spent(pending->budget, finish_budget)) {
            result = std::unexpected(*spent);
            break;
        }
        // Outcomes are judged in the order the handlers ended, not the order of connection. The
        // first decisive one settles the result and the rest of the batch is dropped.
        for (auto& outcome : take_outcomes(*outcomes)) {
            if (outcome.code) {
                result = std::move(*outcome.code);
            } else if (outcome.error) {
                result = std::unexpected(*outcome.error);
            } else if (++unusable > kUnusableCallbacksTolerated) {
                result = std::unexpected(RemoteMcpError::invalid_protocol);
            }
            if (result) break;
        }
        if (result) break;
        // Takes all connections that are waiting before sleeping. An empty inner value means that
        // none is left, while a failed accept ends the whole wait, which is why the result is
        // tested again after this loop.
        for (;;) {
            auto accepted = platform::accept_waiting(pending->listener);
            if (!accepted) {
                result = std::unexpected(RemoteMcpError::transport_unavailable);
                break;
            }
            if (!*accepted) break;
            // Only this machine's own loopback address may answer; anything
            // else is closed at once and not counted.
            if ((*accepted)->peer != kLoopbackPeer) continue;
            // Each connection gets its own strand, so a peer that sends slowly holds up neither
            // the accept loop nor the other callbacks.
            core::async::spawn(asio::make_strand(executor), "oauth callback",
                               run_callback_handler(std::move(**accepted), expected, stop, outcomes));
        }
        if (result) break;
        co_await core::async::sleep_for(kRemoteBudgetTick);
    }
    stop->store(true);
    // Closes the port as soon as the result is known. The pending authorization can't be waited on
    // again after this.
    pending->listener.socket.reset();
    co_return std::move(*result);
}

}  // namespace

// Writes application/x-www-form-urlencoded text: "a b/c" becomes "a+b%2Fc". The "&" is put in only
// when the body already holds something, so fields can be added one after another. The name is
// written unescaped and must need no escaping.
void append_form_field(std::string& body, std::string_view name, std::string_view value) {
    if (!body.empty()) body.push_back('&');
    body.append(name);
    body.push_back('=');
    for (const char c : value) {
        // Taken as unsigned because the shift below picks a digit: a negative char would index
        // outside the table. "/" is 0x2F, which gives digits 2 and 15, written "%2F".
        const auto byte = static_cast<unsigned char>(c);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            body.push_back(c);
        } else if (c == ' ') {
            body.push_back('+');
        } else {
            constexpr std::string_view digits = "0123456789ABCDEF";
            body.push_back('%');
            body.push_back(digits[byte >> 4]);
            body.push_back(digits[byte & 0x0F]);
        }
    }
}

namespace {

// The code is waited for first and redeemed once, with no retry. The budgets are checked again
// after each wait, because either may have ended just as the result came in.
Task<RemoteResult<ValidatedTokenResponse>> redeem_code(std::shared_ptr<PendingMcpAuthorization> pending,
                                                       RemoteCallBudget finish_budget) {
    ZV_CO_TRY(const core::SecretText code, co_await wait_for_code(pending, finish_budget));
    if (auto spent = first_spent(pending->budget, finish_budget)) co_return std::unexpected(*spent);
    ZV_CO_TRY(const std::string token_url, mcp_endpoint_url(pending->server_origin, kTokenPath));

    sync::HttpRequest request;
    request.method = "POST";
    request.url = token_url;
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    std::string body;
    append_form_field(body, "grant_type", "authorization_code");
    append_form_field(body, "code", code.view());
    // Sends the verifier itself for the first time; the authorization URL carried only its digest.
    // The redirect URI must likewise be the same text that was registered and put in that URL.
    append_form_field(body, "code_verifier", pending->code_verifier.view());
    append_form_field(body, "client_id", pending->client_id);
    append_form_field(body, "redirect_uri", pending->redirect_uri);
    request.body = std::move(body);
    auto reply = co_await exchange(pending->client, std::move(request), pending->budget, finish_budget);
    if (!reply) {
        // An exchange that was given up also comes back without a reply. Asking the budgets first
        // reports it as out of time and keeps a false server failure out of the log.
        if (auto spent = first_spent(pending->budget, finish_budget)) co_return std::unexpected(*spent);
        log_remote_step_failure(pending->server_origin, "token", std::nullopt, RemoteMcpError::transport_unavailable);
        co_return std::unexpected(RemoteMcpError::transport_unavailable);
    }
    if (auto spent = first_spent(pending->budget, finish_budget)) {
        core::wipe_secret(reply->body);
        co_return std::unexpected(*spent);
    }
    // Read before the reply is moved away in the next step, because the log line below still needs
    // it.
    const long status = reply->status;
    auto validated = read_token_response(std::move(*reply), pending->client_id);
    // A reply that came after a budget ended is never used (its tokens are
    // wiped as it goes).
    if (auto spent = first_spent(pending->budget, finish_budget)) co_return std::unexpected(*spent);
    if (!validated) log_remote_step_failure(pending->server_origin, "token", status, validated.error());
    co_return validated;
}

bool is_scope_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Accepts exactly the two scopes, in either order and with any run of blanks between them. A
// missing, repeated or additional scope is refused, so three pieces fail even if two of them are
// right.
bool is_canonical_scope(std::string_view scope) {
    std::vector<std::string_view> pieces;
    while (!scope.empty()) {
        // Blanks are skipped first, then the piece is cut off up to the next blank. Trailing
        // blanks leave an empty text after the skip, which ends the loop without adding an empty
        // piece.
        const auto start = std::ranges::find_if_not(scope, is_scope_space) - scope.begin();
        scope.remove_prefix(static_cast<std::size_t>(start));
        if (scope.empty()) break;
        const auto length = static_cast<std::size_t>(std::ranges::find_if(scope, is_scope_space) - scope.begin());
        pieces.push_back(scope.substr(0, length));
        scope.remove_prefix(length);
    }
    return pieces.size() == 2 && ((pieces[0] == kReadScope && pieces[1] == kWriteScope) ||
                                  (pieces[0] == kWriteScope && pieces[1] == kReadScope));
}

// Allows 0x21 to 0x7E, so unlike a callback value it may hold no space, which would end the token
// early in a header.
bool is_printable_token(std::string_view token) {
    return !token.empty() && token.size() <= kMaxAccessTokenBytes &&
           std::ranges::all_of(token, [](char c) { return c >= 0x21 && c <= 0x7E; });
}

bool passes_token_text(const core::SecretText& token) {
    // The check takes a string of its own, so the token is copied for it, and the copy it hands
    // back is wiped here. The secret itself is left as it was.
    auto checked = check_bearer_token_text(std::string(token.view()));
    if (!checked) return false;
    core::wipe_secret(*checked);
    return true;
}

// The member's text moved out of the parsed reply into a secret, so that
// the reply keeps no copy of it.
std::optional<core::SecretText> take_secret_text(core::Json& object, std::string_view name) {
    const auto found = object.find(std::string(name));
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return core::SecretText(std::move(found->get_ref<std::string&>()));
}

// Goes through arrays and objects at any depth and wipes the string values in place. Member names
// and numbers are left alone.
void wipe_json_texts(core::Json& value) {
    if (value.is_string()) {
        core::wipe_secret(value.get_ref<std::string&>());
    } else if (value.is_structured()) {
        for (auto& element : value) wipe_json_texts(element);
    }
}

// Missing or mistyped members give invalid_payload, and well-formed values outside the agreed
// terms give invalid_protocol. On any refusal the two tokens go with their secrets.
RemoteResult<ValidatedTokenResponse> read_token_object(core::Json& object, std::string client_id) {
    const auto malformed = [] { return std::unexpected(RemoteMcpError::invalid_payload); };
    const auto refused = std::unexpected(RemoteMcpError::invalid_protocol);
    // Both tokens leave the parsed object before anything is judged, so the returns below can't
    // leave them behind in it.
    auto access = take_secret_text(object, "access_token");
    auto refresh = take_secret_text(object, "refresh_token");
    std::string token_type;
    std::string scope;
    const auto* expires = find_member(object, "expires_in");
    if (!access || !refresh || read_text(object, "token_type", token_type) != Member::ok ||
        read_text(object, "scope", scope) != Member::ok || expires == nullptr) {
        return malformed();
    }
    const auto lifetime = core::read_integer<std::uint64_t>(*expires);
    if (!lifetime) return malformed();

    if (!same_name(token_type, "bearer")) return refused;
    // Zero is refused as well as anything above 3,600, so a validated reply has a lifetime of 1 to
    // 3,600 seconds.
    if (*lifetime < 1 || *lifetime > kMaxTokenLifetime) return refused;
    if (!is_canonical_scope(scope)) return refused;
    if (!is_printable_token(access->view())) return refused;
    if (!is_refresh_token_form(refresh->view())) return refused;
    if (!passes_token_text(*access) || !passes_token_text(*refresh)) return malformed();
    return ValidatedTokenResponse{
        .access_token = std::move(*access),
        .refresh_token = std::move(*refresh),
        .lifetime_seconds = *lifetime,
        .scope = std::string(kRemoteGrantScope),
        .client_id = std::move(client_id),
    };
}

}  // namespace

sync::HttpClient build_remote_http_client(const RemoteServerSettings& settings, core::async::Executor blocking) {
    sync::HttpClientSettings limits;
    limits.connect_timeout = std::chrono::seconds(10);
    // No overall limit: every request runs under its caller's budget.
    limits.total_timeout = std::chrono::milliseconds(0);
    limits.ca_file = settings.ca_file;
    limits.max_body_bytes = kOAuthBodyLimit;
    // A redirect comes back as its own status, which the callers refuse. Following it could carry
    // the code and the verifier to an address that check_discovery never saw.
    limits.follow_redirects = false;
    limits.direct = true;
    return sync::HttpClient({}, std::move(limits), std::move(blocking));
}

// Moves the body out, so it may be called once per response. A body over the limit is the server's
// fault and gives invalid_payload; one that broke off gives transport_unavailable. Both are wiped,
// as a part of a token may be in them.
RemoteResult<std::string> read_limited_body(sync::HttpResponse& response) {
    if (response.body_too_large) {
        core::wipe_secret(response.body);
        return std::unexpected(RemoteMcpError::invalid_payload);
    }
    if (response.body_error) {
        core::wipe_secret(response.body);
        return std::unexpected(RemoteMcpError::transport_unavailable);
    }
    return std::move(response.body);
}

// The order and any extra values don't matter. Length is tested first, so an overlong list fails
// whatever it holds.
bool contains_all_values(std::span<const std::string> list, std::initializer_list<std::string_view> required) {
    if (list.size() > kMaxListEntries) return false;
    return std::ranges::all_of(required, [&](std::string_view value) { return std::ranges::find(list, value) != list.end(); });
}

// Gives 256 random bits in characters that fit a URL. Fails with unavailable when the system gives
// no random bytes, and never falls back on a weaker source. The raw bytes are wiped because the
// token can be rebuilt from them.
RemoteResult<std::string> random_url_token() {
    std::array<std::byte, 32> bytes{};
    if (!os::random_bytes(bytes)) return std::unexpected(RemoteMcpError::unavailable);
    std::string token = core::encode_base64url(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    core::wipe_secret(std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
    return token;
}

// Encodes the 32 raw bytes of the digest, not their hexadecimal text, as the S256 method requires;
// the server would otherwise compute a different challenge.
std::string pkce_s256_challenge(std::string_view verifier) {
    const auto digest = core::sha256(verifier);
    return core::encode_base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string form_encode(std::string_view value) {
    std::string out;
    append_form_field(out, "", value);
    // append_form_field writes "name=value"; with no name, only the value stays.
    return out.substr(1);
}

core::async::Task<RemoteResult<PendingMcpAuthorization>> connect_remote_mcp_authorization(
    std::string origin, RemoteCallBudget budget, RemoteServerSettings settings, core::async::Executor blocking) {
    // The budget is copied into the task as well as given to the race, because the task's blocking
    // exchanges and its logging have to ask it themselves.
    auto raced = co_await race_call_budget(
        budget, prepare_authorization(std::move(origin), budget, std::move(settings), std::move(blocking)));
    co_return flatten(std::move(raced));
}

// Stands in for the strictness form_decode lacks: "%4" and "%zz" fail, "%41" passes. It must be
// given the raw query, since decoded text may rightly contain a lone "%".
bool has_valid_percent_escapes(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        if (i + 2 >= text.size()) return false;
        if (!is_hex_digit(text[i + 1]) || !is_hex_digit(text[i + 2])) return false;
        i += 2;
    }
    return true;
}

// Has three kinds of answer: a code, an error that ends the wait, or neither, which the wait only
// counts. The state decides between the last two: until it matches, a request can't fail the
// attempt, however odd it is.
CallbackOutcome judge_callback_request(std::string_view head, const CallbackExpectation& expected) {
    const auto target = callback_target(head, expected.port);
    if (!target) return {};
    const auto question = target->find('?');
    // The path must match in full, and a request without a query is unusable too, such as a
    // browser asking for its icon.
    if (question == std::string_view::npos || target->substr(0, question) != kCallbackPath) return {};
    const auto query = target->substr(question + 1);
    QueryParameters parameters;
    parse_query(query, parameters);
    // Not for this authorisation: another tab, a stale redirect, a guess.
    if (parameters.count("state") != 1 || *parameters.find("state") != expected.state) return {};

    const auto malformed = [] { return CallbackOutcome{std::nullopt, RemoteMcpError::invalid_protocol}; };
    // These look at the raw query, because decoding turns "%23" into "#" and leaves broken escapes
    // standing. The parameter count is also bounded here, ahead of the pairwise search for repeats
    // below.
    if (parameters.list.size() > kCallbackParameterLimit || query.find('#') != std::string_view::npos ||
        !has_valid_percent_escapes(query)) {
        return malformed();
    }
    for (const auto& parameter : parameters.list) {
        if (parameters.count(parameter.name) > 1) return malformed();
        if (is_known_parameter(parameter.name) && !is_parameter_value(parameter.value)) return malformed();
    }
    // Checked before the code and the error, so neither is believed when it names another issuer.
    // An "iss" that is present must match even if the server didn't announce it.
    if (const auto* issuer = parameters.find("iss")) {
        if (*issuer != expected.issuer) return malformed();
    } else if (expected.iss_required) {
        return malformed();
    }
    const auto* code = parameters.find("code");
    const auto* error = parameters.find("error");
    // A code together with an error contradicts itself and is refused, instead of one of the two
    // being preferred.
    if (code != nullptr) {
        if (error != nullptr || parameters.find("error_description") != nullptr) return malformed();
        // The code is copied, because the parameter list wipes its own text when this function
        // returns.
        return {core::SecretText(*code), std::nullopt};
    }
    // The user's refusal is the one error passed on by name. Any other error, or a callback with
    // neither code nor error, ends the wait as invalid_protocol.
    if (error != nullptr && *error == "access_denied") return {std::nullopt, RemoteMcpError::access_denied};
    return malformed();
}

core::async::Task<CallbackOutcome> serve_oauth_loopback_callback(platform::AcceptedConnection connection,
                                                                 CallbackExpectation expected,
                                                                 std::shared_ptr<const std::atomic<bool>> stop) {
    using namespace asio::experimental::awaitable_operators;
    // The limit counts from here for the whole exchange, so a peer that sends a byte now and then
    // can't extend it.
    const auto until = remote_clock(expected.clock).monotonic_now() + kCallbackExchangeLimit;
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    asio::error_code error;
    // The handle has one owner at a time: if assign fails, the connection still owns and closes
    // it; once it succeeds, release() gives it up so that it isn't closed twice.
    socket.assign(asio::ip::tcp::v4(), connection.socket.get(), error);
    if (error) co_return CallbackOutcome{};
    connection.socket.release();
    // The first of the two to end wins and the other is cancelled. Index 0 means that the request
    // was answered, index 1 that the time ran out or the wait was stopped.
    auto ended = co_await (answer_callback(socket, expected) || exchange_watch(until, expected.clock, std::move(stop)));
    if (ended.index() == 0) co_return std::move(std::get<0>(ended));
    // Out of time: closed without a word, whatever was read.
    socket.close(error);
    co_return CallbackOutcome{};
}

// Fixes the prefix and leaves the check to the two-argument overload.
bool is_refresh_token_form(std::string_view text) { return is_refresh_token_form(text, kRefreshTokenPrefix); }

RemoteResult<ValidatedTokenResponse> read_token_response(sync::HttpResponse response, std::string client_id) {
    // An error reply is refused before its body is parsed, and wiped, since nothing in it will be
    // used.
    if (response.status != 200) {
        core::wipe_secret(response.body);
        if (response.status == 401 || response.status == 403) return std::unexpected(RemoteMcpError::unauthorized);
        return std::unexpected(RemoteMcpError::invalid_protocol);
    }
    auto body = read_limited_body(response);
    if (!body) return std::unexpected(body.error());
    // Keeps the raw text in a secret while it is parsed. The parsed object is a second copy of the
    // same strings, which is why it is wiped separately below, whether or not the reply passed.
    const core::SecretText text(std::move(*body));
    auto object = parse_reply_object(text.view());
    if (!object) return std::unexpected(RemoteMcpError::invalid_payload);
    auto validated = read_token_object(*object, std::move(client_id));
    wipe_json_texts(*object);
    return validated;
}

core::async::Task<RemoteResult<ValidatedTokenResponse>> redeem_remote_mcp_authorization(
    PendingMcpAuthorization pending, RemoteCallBudget finish_budget) {
    // The pending authorization is shared by the redeeming task and its wait for the code, so it
    // lives until the last of them lets go of it.
    auto shared = std::make_shared<PendingMcpAuthorization>(std::move(pending));
    const RemoteCallBudget start_budget = shared->budget;
    // Two races are nested, one for each budget, so the result is wrapped twice and has to be
    // flattened twice. The start budget still applies here: time spent in the browser counts
    // against it.
    auto raced = co_await race_call_budget(start_budget,
                                           race_call_budget(finish_budget, redeem_code(shared, finish_budget)));
    co_return flatten(flatten(std::move(raced)));
}

}  // namespace zv::engineer
