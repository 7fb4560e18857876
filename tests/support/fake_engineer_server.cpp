/*
 * Plays an OAuth authorization server, an MCP endpoint and the historical exercise and comparison
 * endpoints on top of a FakeBackend, which does the listening and calls back here for replies. A
 * client's path runs from registration to authorization, to the token endpoint, and then with a
 * bearer token to an MCP session or a historical request. The responders pass through with_faults,
 * where a scripted fault can replace the reply before or after the real work is done. Clients,
 * codes, tokens, sessions and scripts are shared between the server's threads and the test,
 * guarded by mutex_; methods ending in _locked expect the caller to hold it. Threads that wait for
 * a form's answer, a release or the stop sleep on changed_, so code that alters one of those has
 * to notify it.
 */
#include "support/fake_engineer_server.hpp"

#include "core/base64url.hpp"
#include "core/hash.hpp"
#include "core/uuid.hpp"

#include <httplib.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <stdexcept>
#include <string_view>

namespace zv::test {

namespace {

using Json = core::Json;

// The head of one server-sent event; event() adds the JSON and the blank line that ends it. The
// JSON has to stay on one line, because a line break would end the data field.
constexpr std::string_view kEventPrefix = "event: message\ndata: ";

// Throws when OpenSSL cannot deliver, since the buffer starts as zeros and returning it would give
// equal tokens and ids.
std::string random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
        throw std::runtime_error("fake engineer server: no random bytes");
    }
    return bytes;
}

// 32 bytes are 256 bits, which unpadded base64url writes as 43 characters (256 / 6, rounded up).
// Authorization codes and the random parts of access and refresh tokens come from here.
std::string random_token() { return core::encode_base64url(random_bytes(32)); }

// Two hex digits come out per byte, so random_hex(16), used for client and session ids, gives 32
// characters.
std::string random_hex(std::size_t bytes) {
    const std::string raw = random_bytes(bytes);
    return core::to_hex(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
}

// The four-iterator form of std::equal answers false for texts of different length instead of
// reading past the shorter one. The casts are needed because std::tolower is undefined for
// negative values, which a plain char above 0x7F can be.
bool same_text_nocase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// Strips spaces and tabs from both ends. The result is a view into the caller's text, so that text
// must outlive it.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The media type of a Content-Type value, without its parameters.
std::string_view media_type(const std::optional<std::string>& value) {
    // An absent header gives an empty view, which equals none of the types the endpoints ask for,
    // so a request without Content-Type is refused like one with the wrong type.
    if (!value) return {};
    const std::string_view text(*value);
    // Without a ";" find gives npos and substr keeps the whole text. "application/json;
    // charset=utf-8" becomes "application/json".
    return trim(text.substr(0, text.find(';')));
}

bool has_media_type(const RecordedRequest& seen, std::string_view type) {
    // The view from media_type points into the temporary that header() returns, which lives until
    // the end of this full expression. Keeping the view in a variable first would leave it
    // dangling at the comparison.
    return same_text_nocase(media_type(seen.header("Content-Type")), type);
}

// The value 0 to 15 of a hex digit in either case, or -1 for other characters. form_decode must
// test for -1 before it combines two digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undoes form encoding: "a%2Fb+c" becomes "a/b c". A "%" without two hex digits after it makes the
// whole text invalid rather than being kept as it stands.
std::optional<std::string> form_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (text[i] == '%') {
            // The end of the text and a character that is no hex digit both give -1, so "%4" at
            // the end and "%4x" are refused by the same test below.
            const int high = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
            if (high < 0 || low < 0) return std::nullopt;
            // For "%2F" this is 2 * 16 + 15 = 47, the code of "/".
            out.push_back(static_cast<char>(high * 16 + low));
            // Skips the two digits; the loop's own step then moves past the "%".
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// An HTML form (a query or a form body); none when a field comes twice or an
// escape is broken, which every endpoint here refuses.
std::optional<std::map<std::string, std::string>> parse_form(std::string_view text) {
    std::map<std::string, std::string> fields;
    std::size_t start = 0;
    while (start < text.size()) {
        // Clamping npos to the size lets the last pair end at the end of the text. For "a=1&b=2"
        // the pairs are 0 to 3 and 4 to 7, after which start is 8 and the loop ends.
        const std::size_t end = std::min(text.find('&', start), text.size());
        const std::string_view pair = text.substr(start, end - start);
        start = end + 1;
        // Empty pairs, as in "a=1&&b=2" or after a trailing "&", are passed over and are not an
        // error.
        if (pair.empty()) continue;
        const std::size_t equals = pair.find('=');
        // When there is no "=", equals is npos, the whole pair is the name and the value is empty,
        // so "a" reads the same as "a=".
        auto name = form_decode(pair.substr(0, equals));
        auto value = form_decode(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
        // Names are compared after decoding, so "a=1&%61=2" counts as the same field twice and is
        // refused.
        if (!name || !value || fields.contains(*name)) return std::nullopt;
        fields.emplace(std::move(*name), std::move(*value));
    }
    return fields;
}

// Encodes a value so that parse_form reads the same bytes back. Letters, digits and "-._*" stay, a
// space becomes "+", and the rest become "%" with two uppercase digits: ":" is 0x3A and gives
// "%3A".
std::string form_encode(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '*') {
            out.push_back(c);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(digits[byte >> 4]);
            out.push_back(digits[byte & 0x0F]);
        }
    }
    return out;
}

// An absent field and an empty one look the same to callers. Those that need a value must test for
// empty, as authorize_endpoint does with "state".
std::string field(const std::map<std::string, std::string>& fields, const std::string& name) {
    const auto found = fields.find(name);
    return found == fields.end() ? std::string() : found->second;
}

// A member's text; empty when the value is not an object or the member not text.
std::string text_of(const Json& object, const char* name) {
    if (!object.is_object()) return {};
    const auto member = object.find(name);
    return member != object.end() && member->is_string() ? member->get<std::string>() : std::string();
}

// The text must come back unchanged from parsing and printing. A spelling that the parser accepts
// but to_string would write differently is refused, so that one id cannot appear under two texts
// in the maps keyed by it.
bool is_canonical_uuid(const Json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    const auto parsed = core::parse_rfc4122_uuid(text);
    return parsed && parsed->to_string() == text;
}

// Splits at runs of white space and drops empty words. For "a  b" the ends are 1, 2 and 4; the
// second is equal to its start and adds nothing. start passes the size after the last word, which
// ends the loop, and an empty scope gives an empty list.
std::vector<std::string> scope_words(std::string_view scope) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start <= scope.size()) {
        const std::size_t end = std::min(scope.find_first_of(" \t\n\r\f", start), scope.size());
        if (end > start) words.emplace_back(scope.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

// Compares whole words, so a scope word that merely begins with the wanted one does not count.
bool scope_has(std::string_view scope, std::string_view word) {
    const auto words = scope_words(scope);
    return std::find(words.begin(), words.end(), word) != words.end();
}

// A version-4 UUID made from the digest of `seed`: the same seed, the same id.
std::string uuid_from(std::string_view seed) {
    const auto digest = core::sha256(seed);
    core::Uuid id;
    std::copy_n(digest.begin(), 16, id.bytes.begin());
    // The high half of byte 6 holds the version: 0xAB becomes 0x4B.
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
    // The top two bits of byte 8 hold the RFC 4122 variant, binary 10: 0xFF becomes 0xBF.
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
    return id.to_string();
}

// The first four digest bytes as one big-endian number, so bytes 00 00 01 02 give 258. The
// widening comes before the shift, because a byte would otherwise be promoted to a signed int and
// could overflow when shifted by 24. The same lap id gives the same number in each run.
std::uint32_t seed_number(std::string_view seed) {
    const auto digest = core::sha256(seed);
    return (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) | (std::uint32_t{digest[2]} << 8) |
           std::uint32_t{digest[3]};
}

// The blank line at the end is what makes a client deliver the event; without it the next event's
// lines would be joined to this one.
std::string event(const Json& message) { return std::string(kEventPrefix) + core::write_json(message) + "\n\n"; }

// Callers pass nullptr as the id, which becomes JSON null, when no usable request id could be read
// from the body.
Json jsonrpc_error(const Json& id, int code, const std::string& message) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

FakeReply plain(int status, std::string body) { return FakeReply{status, std::move(body), "text/plain"}; }

// The answer to a request whose bearer token is missing, unknown, expired or revoked.
FakeReply unauthorized() {
    return FakeReply{401, R"({"error":"invalid_token"})", "application/json",
                     {{"WWW-Authenticate", R"(Bearer error="invalid_token")"}}};
}

FakeReply oauth_error(int status, const std::string& code) {
    return FakeReply{status, core::write_json(Json{{"error", code}}), "application/json",
                     {{"Cache-Control", "no-store"}}};
}

// The "sub" of a device token shaped like the backend's (header, payload and
// signature in base64url), when its "exp" has not passed.
std::optional<std::string> device_token_subject(const std::string& token) {
    const std::size_t first = token.find('.');
    // A token without a first dot leaves second at npos as well, so the one test below refuses
    // tokens with no dot, one dot, or more than two.
    const std::size_t second = first == std::string::npos ? first : token.find('.', first + 1);
    if (second == std::string::npos || token.find('.', second + 1) != std::string::npos) return std::nullopt;
    // The part between the dots: for "aa.bbb.cc" first is 2 and second is 6, so 3 characters are
    // taken from position 3.
    const auto payload = core::decode_base64url(std::string_view(token).substr(first + 1, second - first - 1));
    if (!payload) return std::nullopt;
    const auto claims = core::parse_strict(*payload);
    if (!claims || !claims->is_object()) return std::nullopt;
    const auto sub = claims->find("sub");
    if (sub == claims->end() || !sub->is_string()) return std::nullopt;
    // A token without "exp" counts as still valid. When the claim is there it must be an integer
    // later than the current second; an "exp" equal to now has passed.
    if (const auto exp = claims->find("exp"); exp != claims->end()) {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        if (!exp->is_number_integer() || exp->get<std::int64_t>() <= now) return std::nullopt;
    }
    return sub->get<std::string>();
}

// The names of the zarnel functions a piece of code calls.
std::vector<std::string> called_functions(std::string_view code) {
    // A plain text search: a name is the run of letters, digits and underscores after the marker,
    // so "zarnel.getSessions({limit: 1})" gives "getSessions". It does not parse the code, so a
    // mention in a string or a comment counts too, and a function called twice is listed twice.
    std::vector<std::string> names;
    constexpr std::string_view marker = "zarnel.";
    for (std::size_t at = code.find(marker); at != std::string_view::npos; at = code.find(marker, at + 1)) {
        std::size_t end = at + marker.size();
        while (end < code.size() && (std::isalnum(static_cast<unsigned char>(code[end])) != 0 || code[end] == '_')) {
            ++end;
        }
        if (end > at + marker.size()) names.emplace_back(code.substr(at + marker.size(), end - at - marker.size()));
    }
    return names;
}

// Functions that describe the API itself. mcp_request_locked lets code call them even when
// "allowed_functions" does not name them.
bool is_metadata_function(std::string_view name) {
    return name == "whoami" || name == "getCapabilities" || name == "getFunctionSchema";
}

// One catalog entry; what differs between functions is passed in, and the rest describes an
// available, read-only function that needs no confirmation.
Json catalog_function(const char* name, const char* permission, const char* params, const char* group) {
    return Json{{"name", name},
                {"requiredDivuvedPermission", permission},
                {"params", params},
                {"group", group},
                {"badge", "READ-ONLY"},
                {"availability", "available"},
                {"reason", nullptr},
                {"scopes", Json::array({"race-engineer:read"})},
                {"confirmation", "none"}};
}

}  // namespace

// The script of a run that succeeded. The result leaves out "catalogVersion", which
// mcp_request_locked fills in when the call is answered, so that a script made early still carries
// the catalog version of that moment.
CodeScript code_returns(core::Json value) {
    CodeScript script;
    script.result = Json{{"success", true}, {"return_value", std::move(value)}};
    return script;
}

// The script of a run that failed. The failure travels inside a normal tool result with "isError"
// set; it is not a JSON-RPC error, so a client has to look at the result to notice it.
CodeScript code_fails(std::string error) {
    CodeScript script;
    script.result = Json{{"success", false}, {"return_value_error", std::move(error)}};
    script.is_error = true;
    return script;
}

FakeReply historical_failure(int status, const std::string& code, const std::string& outcome) {
    return FakeReply{status, core::write_json(Json{{"error", code}, {"outcome", outcome}})};
}

// This is just the text of a reply. Whether the call really stayed undone depends on the "applied"
// flag of the fault that carries it, so the two must be chosen to agree.
FakeReply not_executed_reply() {
    return FakeReply{503, R"({"error":"not_executed"})", "application/json", {{"X-Zarnel-Not-Executed", "auth"}}};
}

// ---- set-up ------------------------------------------------------------------

FakeEngineerServer::FakeEngineerServer(FakeEngineerServerOptions options)
    : options_(std::move(options)), tools_(Json::array({execute_code_tool()})), catalog_(default_catalog()) {
    // Checked before the backend is made, so a wrong option throws before a server exists.
    if (options_.refresh_token_prefix.size() != 4) {
        throw std::invalid_argument("the refresh token prefix has four characters");
    }
    backend_ = std::make_unique<FakeBackend>(options_.backend);
    auto& backend = *backend_;
    // The responders run on the server's threads without the backend's lock and hold a plain
    // "this". They must lock mutex_ themselves, and this object must stay in place until the
    // backend is gone.
    backend.route_responder("GET", kMetadataPath, [this](const RecordedRequest& seen) { return metadata(seen); });
    backend.route_responder("POST", kRegisterPath,
                            [this](const RecordedRequest& seen) { return register_client(seen); });
    backend.route_responder("GET", kAuthorizePath,
                            [this](const RecordedRequest& seen) { return authorize_endpoint(seen); });
    backend.route_responder("POST", kTokenPath, [this](const RecordedRequest& seen) { return token_endpoint(seen); });
    backend.route_responder("POST", kRevokePath,
                            [this](const RecordedRequest& seen) { return revoke_endpoint(seen); });
    backend.route_responder("POST", kMcpPath, [this](const RecordedRequest& seen) { return mcp_post(seen); });
    backend.route_responder("DELETE", kMcpPath, [this](const RecordedRequest& seen) { return mcp_delete(seen); });
    // The server opens no stream of its own outside a request.
    backend.route("GET", kMcpPath, FakeReply{405, "", "text/plain", {{"Allow", "POST, DELETE"}}});
    // Creating an exercise and asking for its status share one handler; the flag picks the path,
    // the scope and the expected "action".
    backend.route_responder("POST", kExercisePath,
                            [this](const RecordedRequest& seen) { return exercise_endpoint(seen, false); });
    backend.route_responder("POST", kExerciseStatusPath,
                            [this](const RecordedRequest& seen) { return exercise_endpoint(seen, true); });
    backend.route_responder("POST", kComparisonPath,
                            [this](const RecordedRequest& seen) { return comparison_endpoint(seen); });
}

FakeEngineerServer::~FakeEngineerServer() {
    {
        // The flag is set under the lock so that a stream which has just tested it, and is about
        // to sleep, cannot miss the notification that follows.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // Streams waiting for a form's answer end now, so the server can stop.
    changed_.notify_all();
    // Reset by hand, so that the backend goes while the mutex, the condition variable and the maps
    // its responders use still exist.
    backend_.reset();
}

std::string FakeEngineerServer::origin() const { return backend_->origin(); }
int FakeEngineerServer::port() const { return backend_->port(); }
const std::filesystem::path& FakeEngineerServer::ca_file() const { return backend_->ca_file(); }

// ---- faults ------------------------------------------------------------------

void FakeEngineerServer::fail_next(const std::string& path, std::vector<ScriptedFault> faults) {
    // Faults are added behind those already waiting for the same key, so two calls add up and do
    // not replace each other. One fault is used per request to the key.
    std::lock_guard lock(mutex_);
    auto& queue = faults_[path];
    for (auto& fault : faults) queue.push_back(std::move(fault));
}

// MCP messages share one path, so their faults are kept by JSON-RPC method, for example "mcp
// tools/call". Two keys are not methods: "mcp response" for a client's answer to a form, and "mcp
// DELETE" for closing a session.
void FakeEngineerServer::fail_next_mcp(const std::string& method, std::vector<ScriptedFault> faults) {
    fail_next(std::string("mcp ") + method, std::move(faults));
}

// One rewrite is kept per path and a later one replaces it. It is called with mutex_ held, so it
// must not call methods of this server that lock it again, or the thread would block on itself.
void FakeEngineerServer::rewrite_replies(const std::string& path, std::function<void(core::Json&)> rewrite) {
    std::lock_guard lock(mutex_);
    rewrites_[path] = std::move(rewrite);
}

// Takes the oldest fault of a key. A queue that has run empty stays in the map and reads the same
// as a key without faults.
std::optional<ScriptedFault> FakeEngineerServer::take_fault_locked(const std::string& key) {
    const auto found = faults_.find(key);
    if (found == faults_.end() || found->second.empty()) return std::nullopt;
    ScriptedFault fault = std::move(found->second.front());
    found->second.pop_front();
    return fault;
}

// Wraps a request's own handling with a scripted fault. With "applied" false the request is not
// carried out and skipped_locked may record that; with "applied" true it is carried out and its
// reply is then thrown away, as when a client loses the answer to a change that did happen.
// Without a fault the own reply goes out.
FakeReply FakeEngineerServer::with_faults(const std::string& key, const std::function<FakeReply()>& answer,
                                          const std::function<void()>& skipped_locked) {
    std::optional<ScriptedFault> fault;
    {
        // The lock covers the fault and its record, then is let go, because answer() locks mutex_
        // itself and the mutex cannot be taken twice.
        std::lock_guard lock(mutex_);
        fault = take_fault_locked(key);
        if (fault && !fault->applied && skipped_locked) skipped_locked();
    }
    if (fault && !fault->applied) return fault->reply;
    // Must run even when its reply is dropped, since its effects on tokens, sessions or exercises
    // are the point of an applied fault.
    FakeReply own = answer();
    return fault ? fault->reply : own;
}

FakeReply FakeEngineerServer::json_reply_locked(const std::string& path, int status, Json body,
                                                FakeHeaders headers) {
    // Rewrites see successful bodies, 201 included; error bodies pass as built.
    if (status >= 200 && status < 300) {
        if (const auto rewrite = rewrites_.find(path); rewrite != rewrites_.end()) rewrite->second(body);
    }
    return FakeReply{status, core::write_json(body), "application/json", std::move(headers)};
}

// ---- OAuth -------------------------------------------------------------------

FakeReply FakeEngineerServer::metadata(const RecordedRequest&) {
    return with_faults(kMetadataPath, [this] {
        const std::string base = origin();
        Json body{{"issuer", base},
                  {"authorization_endpoint", base + kAuthorizePath},
                  {"token_endpoint", base + kTokenPath},
                  {"registration_endpoint", base + kRegisterPath},
                  {"revocation_endpoint", base + kRevokePath},
                  {"response_types_supported", Json::array({"code"})},
                  {"grant_types_supported", Json::array({"authorization_code", "refresh_token", kRenewalGrantType})},
                  {"code_challenge_methods_supported", Json::array({"S256"})},
                  {"token_endpoint_auth_methods_supported", Json::array({"none"})},
                  {"revocation_endpoint_auth_methods_supported", Json::array({"none"})},
                  {"scopes_supported", Json::array({"race-engineer:read", "race-engineer:write"})}};
        // The same option makes authorize_endpoint add "iss" to its redirects, so what is
        // announced here and what is sent there agree.
        if (options_.iss_parameter_supported) body["authorization_response_iss_parameter_supported"] = true;
        // Taken for the look-up in rewrites_ inside json_reply_locked.
        std::lock_guard lock(mutex_);
        return json_reply_locked(kMetadataPath, 200, std::move(body));
    });
}

FakeReply FakeEngineerServer::register_client(const RecordedRequest& seen) {
    return with_faults(kRegisterPath, [&] {
        if (!has_media_type(seen, "application/json")) return oauth_error(400, "invalid_client_metadata");
        const auto parsed = core::parse_strict(seen.body);
        if (!parsed || !parsed->is_object()) return oauth_error(400, "invalid_client_metadata");
        const Json& request = *parsed;
        const auto uris = request.find("redirect_uris");
        // Public clients of this server are desktop programs: one loopback redirect each.
        const std::string loopback = "http://127.0.0.1:";
        // The tests stand in this order because reading element 0 is valid once the value is known
        // to be an array with one element, and reading it as text once it is known to be a string.
        if (uris == request.end() || !uris->is_array() || uris->size() != 1 || !(*uris)[0].is_string() ||
            !(*uris)[0].get_ref<const std::string&>().starts_with(loopback) ||
            !(*uris)[0].get_ref<const std::string&>().ends_with("/oauth/callback")) {
            return oauth_error(400, "invalid_redirect_uri");
        }
        const auto method = request.find("token_endpoint_auth_method");
        const auto grants = request.find("grant_types");
        const auto types = request.find("response_types");
        // A client must ask for no token endpoint authentication, must include
        // "authorization_code" among its grants, where others may stand beside it, and must give
        // exactly ["code"] as its response types.
        const bool public_client = method != request.end() && *method == "none";
        const bool code_grant = grants != request.end() && grants->is_array() &&
                                std::find(grants->begin(), grants->end(), Json("authorization_code")) != grants->end();
        const bool code_type = types != request.end() && *types == Json::array({"code"});
        if (!public_client || !code_grant || !code_type) return oauth_error(400, "invalid_client_metadata");

        std::lock_guard lock(mutex_);
        const std::string client_id = "zvc-" + random_hex(16);
        // The redirect is kept because authorize_endpoint sends answers to exactly this text;
        // another port or path counts as a different address.
        clients_[client_id] = Client{(*uris)[0].get<std::string>()};
        Json body{{"client_id", client_id},
                  {"client_id_issued_at", std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count()},
                  {"client_name", text_of(request, "client_name")},
                  {"redirect_uris", *uris},
                  {"token_endpoint_auth_method", "none"},
                  {"grant_types", *grants},
                  {"response_types", *types}};
        return json_reply_locked(kRegisterPath, 201, std::move(body));
    });
}

FakeReply FakeEngineerServer::authorize_endpoint(const RecordedRequest& seen) {
    return with_faults(kAuthorizePath, [&] {
        std::unique_lock lock(mutex_);
        // Three cases are folded into the nested optional. No outer value means nobody decides and
        // a sign-in page is shown; an outer value holding none means the person refuses; an inner
        // value names the account that approves.
        std::optional<std::optional<std::string>> choice = browser_account_;
        const bool asked_by_test = !browser_choices_.empty();
        // A choice queued by authorize() goes before the standing browser_account_. It is taken
        // before the request is checked, so one that is refused below has still used up its
        // choice.
        if (asked_by_test) {
            choice = browser_choices_.front();
            browser_choices_.pop_front();
        }
        const auto query = parse_form(seen.query);
        const std::string client_id = query ? field(*query, "client_id") : std::string();
        const std::string redirect_uri = query ? field(*query, "redirect_uri") : std::string();
        const auto client = clients_.find(client_id);
        // Without a known client and its own redirect there is nowhere safe to send an answer.
        if (!query || client == clients_.end() || client->second.redirect_uri != redirect_uri) {
            return FakeReply{400, "<p>This sign-in link is not valid.</p>", "text/html"};
        }
        const std::string state = field(*query, "state");
        const auto redirect = [&](const std::vector<std::pair<std::string, std::string>>& parameters) {
            std::string location = redirect_uri + "?";
            for (const auto& [name, value] : parameters) location += name + "=" + form_encode(value) + "&";
            if (!state.empty()) location += "state=" + form_encode(state) + "&";
            // Names the server that answered, so a client can tell that the redirect comes from
            // the issuer it asked.
            if (options_.iss_parameter_supported) location += "iss=" + form_encode(origin()) + "&";
            location.pop_back();
            // The HTTP client of authorize() decodes the header it reads; the test gets the bytes sent.
            if (asked_by_test) redirects_.push_back(location);
            return FakeReply{302, "", "text/plain", {{"Location", location}, {"Cache-Control", "no-store"}}};
        };
        const std::string challenge = field(*query, "code_challenge");
        const auto requested = scope_words(field(*query, "scope"));
        // At least one scope is needed and each must be known; a single unknown word refuses the
        // whole request.
        const bool scope_known = !requested.empty() && std::all_of(requested.begin(), requested.end(), [](auto& w) {
            return w == "race-engineer:read" || w == "race-engineer:write";
        });
        if (field(*query, "response_type") != "code") return redirect({{"error", "unsupported_response_type"}});
        // With S256 the challenge is a SHA-256 digest in base64url, which is 43 characters long.
        // Checking it here reports a malformed one at the redirect and not first at the token
        // endpoint.
        if (state.empty() || field(*query, "code_challenge_method") != "S256" || challenge.size() != 43 ||
            !core::decode_base64url(challenge)) {
            return redirect({{"error", "invalid_request"}});
        }
        if (!scope_known) return redirect({{"error", "invalid_scope"}});
        // Reached after the request was found valid, so the page, unlike an error, means that just
        // a person's decision is lacking. No code is made.
        if (!choice) {
            return FakeReply{200, "<p>Sign in to approve Zarnel Vodeviv.</p>", "text/html"};
        }
        if (!*choice) return redirect({{"error", "access_denied"}});
        const std::string code = random_token();
        std::string scope;
        // Joins the words again with single spaces, so the stored scope does not depend on how the
        // client spaced it.
        for (const auto& word : requested) scope += (scope.empty() ? "" : " ") + word;
        // The code binds the client, redirect, challenge, account and scope together for ten
        // minutes. token_endpoint checks the exchange against this record and takes the account
        // and scope from it, not from the exchange request.
        codes_[code] = Code{client_id, redirect_uri, challenge, **choice, scope,
                            std::chrono::system_clock::now() + std::chrono::minutes(10)};
        return redirect({{"code", code}});
    });
}

BrowserVisit FakeEngineerServer::authorize(const std::string& authorization_url,
                                           const std::optional<std::string>& account) {
    // The URL must begin with this server's origin and authorize path; a program that was led to
    // some other address shows up as an exception.
    const std::string prefix = origin() + kAuthorizePath;
    if (!authorization_url.starts_with(prefix)) {
        throw std::invalid_argument("not an authorization URL of this server: " + authorization_url);
    }
    {
        std::lock_guard lock(mutex_);
        // Queued before the request is sent, because authorize_endpoint reads it while the request
        // is being answered.
        browser_choices_.push_back(account);
    }
    // Cuts off the origin, which leaves the path and query to send.
    const std::string target = authorization_url.substr(origin().size());
    // The plain and the TLS client are different types, so the lambda brings both down to one
    // result. An empty ca_file() means the backend serves plain http.
    httplib::Result result = [&] {
        if (ca_file().empty()) {
            httplib::Client client("127.0.0.1", port());
            client.set_url_encode(false);
            return client.Get(target);
        }
        httplib::SSLClient client("127.0.0.1", port());
        client.set_ca_cert_path(ca_file().c_str());
        client.enable_server_certificate_verification(true);
        // The URL is sent as the program wrote it, already encoded.
        client.set_url_encode(false);
        return client.Get(target);
    }();
    // Status 0 stands for no HTTP reply at all; the text then holds the client library's error.
    if (!result) return BrowserVisit{0, httplib::to_string(result.error()), ""};
    BrowserVisit seen{result->status, result->body, ""};
    std::lock_guard lock(mutex_);
    // Takes the address as authorize_endpoint built it, before a client library decoded it, so
    // visit() can pass on the same bytes.
    if (result->status == 302 && !redirects_.empty()) {
        seen.location = std::move(redirects_.front());
        redirects_.pop_front();
    }
    return seen;
}

BrowserVisit FakeEngineerServer::visit(const std::string& location) {
    constexpr std::string_view scheme = "http://";
    if (!location.starts_with(scheme)) return BrowserVisit{0, "not a loopback address: " + location, ""};
    const std::size_t path_at = std::min(location.find('/', scheme.size()), location.size());
    const std::string authority = location.substr(scheme.size(), path_at - scheme.size());
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string::npos) return BrowserVisit{0, "no port in " + location, ""};
    // The text after the colon must be a number; std::stoi throws otherwise.
    httplib::Client client(authority.substr(0, colon), std::stoi(authority.substr(colon + 1)));
    client.set_url_encode(false);
    client.set_connection_timeout(std::chrono::seconds(5));
    // The program answers once its sign-in finish takes the connection.
    client.set_read_timeout(std::chrono::seconds(60));
    const auto result = client.Get(path_at < location.size() ? location.substr(path_at) : std::string("/"));
    if (!result) return BrowserVisit{0, httplib::to_string(result.error()), location};
    return BrowserVisit{result->status, result->body, location};
}

// Plays the whole browser part: the server's redirect, then the visit to the program's loopback
// address. If the server did not redirect, its own page is returned and the program is not
// visited.
BrowserVisit FakeEngineerServer::approve(const std::string& authorization_url, const std::string& account) {
    const BrowserVisit redirect = authorize(authorization_url, account);
    if (redirect.status != 302) return redirect;
    return visit(redirect.location);
}

// The same two steps with a refusal, so the program receives "access_denied" at its loopback
// address.
BrowserVisit FakeEngineerServer::deny(const std::string& authorization_url) {
    const BrowserVisit redirect = authorize(authorization_url, std::nullopt);
    if (redirect.status != 302) return redirect;
    return visit(redirect.location);
}

// Sets the standing decision for authorization requests that find no queued choice, such as those
// from a browser opened outside authorize(). The outer none shows the sign-in page, the inner none
// denies.
void FakeEngineerServer::set_browser_account(std::optional<std::optional<std::string>> account) {
    std::lock_guard lock(mutex_);
    browser_account_ = std::move(account);
}

// Makes an access and a refresh token that share a family, the number of the grant they come from.
// A refresh passes the old family on, while a new sign-in or a renewal takes a fresh one; that
// lets one grant be shut down without touching others. The pair is also added to issued_, which
// keeps it after it has expired or been retired.
IssuedTokens FakeEngineerServer::issue_locked(const std::string& account, const std::string& client_id,
                                              const std::string& scope, const std::string& grant_type,
                                              std::uint64_t family) {
    IssuedTokens tokens{account, client_id, grant_type, "zva_" + random_token(),
                        options_.refresh_token_prefix + random_token(), scope};
    access_tokens_[tokens.access_token] =
        Access{account, client_id, scope, family,
               std::chrono::system_clock::now() + std::chrono::seconds(options_.access_token_lifetime)};
    refresh_tokens_[tokens.refresh_token] = Refresh{account, client_id, scope, family, RefreshState::active};
    issued_.push_back(tokens);
    return tokens;
}

FakeReply FakeEngineerServer::token_endpoint(const RecordedRequest& seen) {
    return with_faults(kTokenPath, [&] {
        if (!has_media_type(seen, "application/x-www-form-urlencoded")) return oauth_error(400, "invalid_request");
        const auto form = parse_form(seen.body);
        if (!form) return oauth_error(400, "invalid_request");
        const std::string grant_type = field(*form, "grant_type");
        const std::string client_id = field(*form, "client_id");
        std::lock_guard lock(mutex_);
        // The client is looked up before the grant, so an unknown client gets 401 "invalid_client"
        // whatever else it sent.
        if (!clients_.contains(client_id)) return oauth_error(401, "invalid_client");
        const auto answer = [&](const IssuedTokens& tokens) {
            Json body{{"access_token", tokens.access_token},
                      {"token_type", "Bearer"},
                      {"expires_in", options_.access_token_lifetime},
                      {"refresh_token", tokens.refresh_token},
                      {"scope", tokens.scope}};
            return json_reply_locked(kTokenPath, 200, std::move(body),
                                     {{"Cache-Control", "no-store"}, {"Pragma", "no-cache"}});
        };
        // Every token of a grant stops working together.
        const auto retire_family = [&](std::uint64_t family) {
            // Retiring differs from revoking through families_: a refused refresh token no longer
            // refreshes, but its grant may still be renewed with a device token.
            for (auto& [token, refresh] : refresh_tokens_) {
                if (refresh.family == family) refresh.state = RefreshState::refused;
            }
            for (auto& [token, access] : access_tokens_) {
                // The clock's epoch lies before the present, so bearer_locked finds the token
                // expired.
                if (access.family == family) access.expires = std::chrono::system_clock::time_point{};
            }
        };

        if (grant_type == "authorization_code") {
            const auto code = codes_.find(field(*form, "code"));
            if (code == codes_.end() || code->second.client_id != client_id) return oauth_error(400, "invalid_grant");
            // A code is good for one exchange, whatever its outcome.
            const Code taken = code->second;
            // The record was copied first because erasing it ends the life of what "code" points
            // to, and the checks below still need its values.
            codes_.erase(code);
            const std::string verifier = field(*form, "code_verifier");
            // The form PKCE sets for a verifier: 43 to 128 letters, digits or "-._~". A verifier
            // that hashes correctly but breaks this form is refused as well.
            const bool verifier_form =
                verifier.size() >= 43 && verifier.size() <= 128 && std::all_of(verifier.begin(), verifier.end(), [](char c) {
                    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_' ||
                           c == '~';
                });
            const auto digest = core::sha256(verifier);
            // The raw 32 digest bytes are encoded, not their hex text; this is what the client did
            // to make the challenge.
            const std::string challenge = core::encode_base64url(
                std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
            if (taken.expires <= std::chrono::system_clock::now() || taken.redirect_uri != field(*form, "redirect_uri") ||
                !verifier_form || challenge != taken.challenge) {
                return oauth_error(400, "invalid_grant");
            }
            // A new sign-in opens its own family, so later trouble with an older grant of the same
            // account does not reach it.
            return answer(issue_locked(taken.account, client_id, taken.scope, grant_type, next_family_++));
        }
        if (grant_type == "refresh_token") {
            const auto refresh = refresh_tokens_.find(field(*form, "refresh_token"));
            // For a family with no entry yet, families_[...] makes one holding false, which reads
            // as not revoked. That is the usual state of a new grant.
            if (refresh == refresh_tokens_.end() || refresh->second.client_id != client_id ||
                families_[refresh->second.family]) {
                return oauth_error(400, "invalid_grant");
            }
            Refresh& record = refresh->second;
            // Say R1 was exchanged for R2. If R1 is sent again, R2 and the access tokens of the
            // family stop working too, and the client has to renew or sign in anew.
            if (record.state == RefreshState::rotated) {
                // A rotated token used again: someone else may hold the grant.
                retire_family(record.family);
                return oauth_error(400, "invalid_grant");
            }
            if (record.state != RefreshState::active) return oauth_error(400, "invalid_grant");
            record.state = RefreshState::rotated;
            const Refresh used = record;
            // The new pair stays in the old family, so a later reuse of the token just rotated can
            // still reach it.
            return answer(issue_locked(used.account, client_id, used.scope, grant_type, used.family));
        }
        if (grant_type == kRenewalGrantType) {
            if (field(*form, "subject_token_type") != kDeviceTokenType) return oauth_error(400, "invalid_request");
            const auto refresh = refresh_tokens_.find(field(*form, "refresh_token"));
            // A refused or rotated refresh token may be renewed; a revoked grant may not.
            if (refresh == refresh_tokens_.end() || refresh->second.client_id != client_id ||
                families_[refresh->second.family]) {
                return oauth_error(400, "invalid_grant");
            }
            const Refresh used = refresh->second;
            // The device token must name the account that holds the grant. A token that cannot be
            // read gives none, which compares unequal to every account.
            if (device_token_subject(field(*form, "subject_token")) != used.account) {
                return oauth_error(400, "invalid_grant");
            }
            // The renewed grant replaces the old one, which can be renewed no more.
            retire_family(used.family);
            // Marks the old family as revoked, which is what blocks a second renewal; retiring
            // alone would not. revocations_ is left as it is, since it counts calls to the revoke
            // endpoint.
            families_[used.family] = true;
            return answer(issue_locked(used.account, client_id, used.scope, grant_type, next_family_++));
        }
        // Reached for an absent grant type too, since field() then gives an empty text.
        return oauth_error(400, "unsupported_grant_type");
    });
}

FakeReply FakeEngineerServer::revoke_endpoint(const RecordedRequest& seen) {
    return with_faults(kRevokePath, [&] {
        if (!has_media_type(seen, "application/x-www-form-urlencoded")) return oauth_error(400, "invalid_request");
        const auto form = parse_form(seen.body);
        if (!form || field(*form, "token").empty()) return oauth_error(400, "invalid_request");
        const std::string token = field(*form, "token");
        const std::string client_id = field(*form, "client_id");
        std::lock_guard lock(mutex_);
        // Revoking a refresh token ends its whole family: bearer_locked and the refresh and
        // renewal grants look at families_, so the token records themselves need no change.
        if (const auto refresh = refresh_tokens_.find(token); refresh != refresh_tokens_.end()) {
            if (refresh->second.client_id != client_id) return oauth_error(400, "invalid_client");
            const std::uint64_t family = refresh->second.family;
            // Counted once per family, so a client that repeats the request is answered 200 again
            // without raising the count.
            if (!families_[family]) ++revocations_;
            families_[family] = true;
        } else if (const auto access = access_tokens_.find(token); access != access_tokens_.end()) {
            if (access->second.client_id != client_id) return oauth_error(400, "invalid_client");
            access->second.expires = std::chrono::system_clock::time_point{};
        }
        // An unknown token is answered as revoked: there is nothing left to revoke.
        return plain(200, "");
    });
}

// Finds the access record behind a request's bearer token. Unknown, expired and revoked tokens all
// give none, so callers answer them alike. It is const, hence the find() on families_ in place of
// operator[], which could insert.
std::optional<FakeEngineerServer::Access> FakeEngineerServer::bearer_locked(const RecordedRequest& seen) const {
    const auto header = seen.header("Authorization");
    // "Bearer " has 7 characters, so a header of that size or less carries no token. The scheme is
    // compared without case, the token after it exactly.
    if (!header || header->size() <= 7 || !same_text_nocase(std::string_view(*header).substr(0, 7), "Bearer ")) {
        return std::nullopt;
    }
    const auto found = access_tokens_.find(header->substr(7));
    if (found == access_tokens_.end() || found->second.expires <= std::chrono::system_clock::now()) {
        return std::nullopt;
    }
    const auto family = families_.find(found->second.family);
    if (family != families_.end() && family->second) return std::nullopt;
    return found->second;
}

// Refresh tokens are left active, so a client meets a 401 and can then obtain a new access token.
// Tokens issued afterwards are not affected.
void FakeEngineerServer::expire_access_tokens() {
    std::lock_guard lock(mutex_);
    for (auto& [token, access] : access_tokens_) access.expires = std::chrono::system_clock::time_point{};
}

std::vector<IssuedTokens> FakeEngineerServer::issued() const {
    std::lock_guard lock(mutex_);
    return issued_;
}

bool FakeEngineerServer::refresh_token_active(const std::string& refresh_token) const {
    std::lock_guard lock(mutex_);
    const auto found = refresh_tokens_.find(refresh_token);
    if (found == refresh_tokens_.end() || found->second.state != RefreshState::active) return false;
    // Both places must be checked, because revoking marks the family and leaves the token's own
    // state at active.
    const auto family = families_.find(found->second.family);
    return family == families_.end() || !family->second;
}

std::size_t FakeEngineerServer::revocations() const {
    std::lock_guard lock(mutex_);
    return revocations_;
}

// ---- MCP ---------------------------------------------------------------------

core::Json FakeEngineerServer::execute_code_tool() {
    // This is the schema that tools/list shows. mcp_request_locked checks arguments by hand and
    // does not read it, so a change to an argument has to be made in both places.
    Json properties{{"code", {{"type", "string"}}},
                    {"allowed_functions", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                    {"expected_catalog_version", {{"type", "string"}}},
                    {"confirmation_policy",
                     {{"type", "string"}, {"const", "divuved-v1"}, {"enum", Json::array({"divuved-v1"})}}},
                    {"max_output_bytes", {{"type", "integer"}}}};
    return Json{{"name", "execute_code"},
                {"description",
                 "Run TypeScript or JavaScript against the Zarnel API (`zarnel.*`) in a remote sandbox. Every "
                 "function is async: use top-level `await`. Return data by assigning `__result`."},
                {"inputSchema",
                 {{"type", "object"},
                  {"properties", std::move(properties)},
                  {"required", Json::array({"code"})},
                  {"additionalProperties", false}}}};
}

core::Json FakeEngineerServer::default_catalog() {
    Json functions_of_sessions = Json::array({catalog_function("getSessions", "mcp", "limit?, offset?", "sessions")});
    Json functions_of_setups = Json::array(
        {catalog_function("listCarSetups", "setups", "limit?, offset?, sim?", "setups"),
         catalog_function("readOwnedSetupVersionResource", "setups", "setupId (required), versionId (required)",
                          "setups"),
         catalog_function("compareOwnedSetupVersionResources", "setups", "from (required), to (required), offset?",
                          "setups")});
    Json functions_of_exercises =
        Json::array({catalog_function("readOwnedExerciseResource", "exercises", "exerciseId (required)", "exercises")});
    // The version is derived from the function names in order: adding, removing or reordering
    // functions changes it, while a change to their parameters does not. The comma after each name
    // keeps lists such as "ab", "c" and "a", "bc" apart.
    std::string names;
    for (const auto* list : {&functions_of_sessions, &functions_of_setups, &functions_of_exercises}) {
        for (const auto& function : *list) names += function["name"].get<std::string>() + ",";
    }
    const std::string version = "5-" + core::sha256_hex(names).substr(0, 16);
    return Json{{"catalogVersion", version},
                {"executionChecksRequired", true},
                {"role", "Remote race engineer sandbox of the signed-in account"},
                {"version", "1.0.0"},
                {"build",
                 {{"sourceHash", nullptr},
                  {"contractHash", core::sha256_hex(std::string_view("divuved-function-catalog-v1"))},
                  {"environment", "test"}}},
                {"tier", nullptr},
                {"capabilities",
                 Json::array({Json{{"category", "sessions"}, {"functions", functions_of_sessions}},
                              Json{{"category", "setups"}, {"functions", functions_of_setups}},
                              Json{{"category", "exercises"}, {"functions", functions_of_exercises}}})}};
}

void FakeEngineerServer::set_reply_form(McpReplyForm form) {
    std::lock_guard lock(mutex_);
    reply_form_ = form;
}

// Messages sent as events ahead of the answer in a streamed reply. In the JSON form, where a body
// holds one message, they are not sent.
void FakeEngineerServer::set_stream_prelude(std::vector<core::Json> messages) {
    std::lock_guard lock(mutex_);
    prelude_ = std::move(messages);
}

void FakeEngineerServer::set_stream_epilogue(std::vector<core::Json> messages) {
    std::lock_guard lock(mutex_);
    epilogue_ = std::move(messages);
}

// Changes what tools/list shows; tools/call goes on accepting execute_code and nothing else.
void FakeEngineerServer::set_tools(core::Json tools) {
    std::lock_guard lock(mutex_);
    tools_ = std::move(tools);
}

// Runs for answers that carry a "result", not for JSON-RPC errors. mutex_ is held meanwhile, so
// the function must not call back into methods that lock it.
void FakeEngineerServer::rewrite_mcp_answers(std::function<void(McpAnswer&)> rewrite) {
    std::lock_guard lock(mutex_);
    answer_rewrite_ = std::move(rewrite);
}

// The key is the exact text of the code, so a changed space is a different script. The fixed
// whoami and capabilities codes are answered before this table is looked at.
void FakeEngineerServer::script_code(const std::string& code, CodeScript script) {
    std::lock_guard lock(mutex_);
    code_scripts_[code] = std::move(script);
}

void FakeEngineerServer::set_code_responder(std::function<std::optional<CodeScript>(const CodeCall&)> responder) {
    std::lock_guard lock(mutex_);
    code_responder_ = std::move(responder);
}

// Replaces both what the capabilities code returns and the version that "expected_catalog_version"
// is compared with, for open sessions too.
void FakeEngineerServer::set_catalog(core::Json catalog) {
    std::lock_guard lock(mutex_);
    catalog_ = std::move(catalog);
}

std::string FakeEngineerServer::catalog_version() const {
    std::lock_guard lock(mutex_);
    const auto version = catalog_.find("catalogVersion");
    return version != catalog_.end() && version->is_string() ? version->get<std::string>() : std::string();
}

std::vector<CodeCall> FakeEngineerServer::code_calls() const {
    std::lock_guard lock(mutex_);
    return code_calls_;
}

std::vector<FormAnswer> FakeEngineerServer::form_answers() const {
    std::lock_guard lock(mutex_);
    return form_answers_;
}

// Counts forms since the server started, not since the call. The condition is tested before
// sleeping, so forms sent earlier count; false means the bounded wait ran out.
bool FakeEngineerServer::await_forms_sent(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, FakeBackend::kBoundedWait, [&] { return forms_sent_ >= count; });
}

// Ended sessions stay in the map with a flag, which is what lets open and ended ones be counted
// apart.
std::size_t FakeEngineerServer::open_sessions() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(sessions_.begin(), sessions_.end(), [](const auto& entry) { return !entry.second.ended; }));
}

std::size_t FakeEngineerServer::ended_sessions() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(sessions_.begin(), sessions_.end(), [](const auto& entry) { return entry.second.ended; }));
}

Json FakeEngineerServer::rewritten_locked(const std::string& method, Json message, FakeHeaders& headers) {
    if (answer_rewrite_ && message.contains("result")) {
        // The headers are moved into the answer for the rewrite and must be moved back after it,
        // or the reply would lose them, among them the session id that initialize returns.
        McpAnswer answer{method, message["result"], std::move(headers)};
        answer_rewrite_(answer);
        message["result"] = std::move(answer.result);
        headers = std::move(answer.headers);
    }
    return message;
}

// Frames one JSON-RPC message as an HTTP reply in the form the test chose. It reads the rewrite,
// the form, the prelude and the epilogue, so the caller must hold mutex_ even though the name does
// not say so.
FakeReply FakeEngineerServer::mcp_message_reply(const std::string& method, const Json& message, FakeHeaders headers) {
    const Json framed = rewritten_locked(method, message, headers);
    if (reply_form_ == McpReplyForm::json) {
        return FakeReply{200, core::write_json(framed), "application/json", std::move(headers)};
    }
    std::string body;
    for (const auto& note : prelude_) body += event(note);
    body += event(framed);
    for (const auto& note : epilogue_) body += event(note);
    headers.emplace_back("Cache-Control", "no-cache");
    return FakeReply{200, std::move(body), "text/event-stream", std::move(headers)};
}

FakeReply FakeEngineerServer::mcp_post(const RecordedRequest& seen) {
    const auto parsed = core::parse_strict(seen.body);
    // A message without a "method" text is taken as the client's answer to a form. A body that
    // cannot be parsed keeps this kind too, so it takes its faults from "mcp response".
    std::string kind = "response";
    if (parsed && parsed->is_object()) {
        if (const auto method = parsed->find("method"); method != parsed->end() && method->is_string()) {
            kind = method->get<std::string>();
        }
    }
    // A call refused before it ran is on record as never executed.
    const auto not_executed = [&] {
        // Runs inside with_faults with mutex_ held. Reading through "parsed" is valid here,
        // because the kind can be "tools/call" only after an object was parsed.
        if (kind != "tools/call") return;
        const auto access = bearer_locked(seen);
        const Json params = parsed->value("params", Json::object());
        code_calls_.push_back(CodeCall{access ? access->account : std::string(),
                                       seen.header("Mcp-Session-Id").value_or(""),
                                       params.is_object() ? params.value("arguments", Json()) : Json(), false});
    };
    return with_faults("mcp " + kind, [&] {
        // A unique_lock, since script_for_locked has to open it while a test's responder runs.
        std::unique_lock lock(mutex_);
        const auto access = bearer_locked(seen);
        if (!access) return unauthorized();
        const std::string accept = seen.header("Accept").value_or("");
        if (accept.find("application/json") == std::string::npos ||
            accept.find("text/event-stream") == std::string::npos) {
            return plain(406, "the client must accept application/json and text/event-stream");
        }
        if (!has_media_type(seen, "application/json")) return plain(415, "a message is JSON");
        if (!parsed) {
            return FakeReply{400, core::write_json(jsonrpc_error(nullptr, -32700, "Parse error"))};
        }
        const Json& message = *parsed;
        if (!message.is_object() || text_of(message, "jsonrpc") != "2.0") {
            return FakeReply{400, core::write_json(jsonrpc_error(nullptr, -32600, "Invalid Request"))};
        }
        const auto session_header = seen.header("Mcp-Session-Id");
        // In JSON-RPC a message with a method but no id is a notification and gets no answer
        // message.
        const bool has_id = message.contains("id");

        if (kind == "initialize") {
            // initialize needs an id, because it has an answer, and must come without a session
            // header, because it is what creates the session.
            if (!has_id || session_header) {
                return FakeReply{400, core::write_json(jsonrpc_error(message.value("id", Json()), -32600,
                                                                     "initialize opens a session"))};
            }
            const Json params = message.value("params", Json::object());
            const Json capabilities = params.is_object() ? params.value("capabilities", Json::object()) : Json();
            // Whether the client can show forms is settled here for the life of the session: its
            // capabilities must hold an object "elicitation" that has a "form" member. Tool calls
            // that need a form look at this flag later.
            const bool forms = capabilities.is_object() && capabilities.contains("elicitation") &&
                               capabilities["elicitation"].is_object() &&
                               capabilities["elicitation"].contains("form");
            const std::string session_id = random_hex(16);
            // The session belongs to the account of this token and starts uninitialized; the tools
            // methods are refused until "notifications/initialized" arrives.
            sessions_[session_id] = Session{access->account, forms, false, false};
            Json result{{"protocolVersion", kProtocolVersion},
                        {"capabilities", {{"tools", {{"listChanged", false}}}}},
                        {"serverInfo", {{"name", "zarnel-engineer"}, {"version", "1.0.0"}}},
                        {"instructions", "The account's race engineer tools. Run code with execute_code."}};
            // The client learns its session id from this header and must send it with each later
            // message.
            return mcp_message_reply(kind, Json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}},
                                     {{"Mcp-Session-Id", session_id}});
        }

        if (!session_header) return plain(400, "Mcp-Session-Id is required after initialize");
        const auto session = sessions_.find(*session_header);
        // Another account's session is as unknown as an ended one.
        if (session == sessions_.end() || session->second.ended || session->second.account != access->account) {
            return plain(404, "no such session");
        }
        // Comparing with an optional lets a missing header fail in the same way as a wrong
        // version.
        if (seen.header("MCP-Protocol-Version") != std::optional<std::string>(kProtocolVersion)) {
            return plain(400, "unsupported MCP-Protocol-Version");
        }
        if (kind == "response") {
            // A refusal or failure sent as "error" is accepted like a "result"; either one lets
            // the waiting stream go on.
            if (!has_id || (!message.contains("result") && !message.contains("error"))) {
                return FakeReply{400, core::write_json(jsonrpc_error(nullptr, -32600, "Invalid Request"))};
            }
            // The answer arrives in a request of its own while the tool call's stream is still
            // open on another thread. Storing it and notifying lets next_stream_piece find it by
            // session and id.
            form_answers_.push_back(FormAnswer{*session_header, message});
            changed_.notify_all();
            return plain(202, "");
        }
        if (!has_id) {
            // Other notifications are accepted with the same 202 and change nothing.
            if (kind == "notifications/initialized") session->second.initialized = true;
            return plain(202, "");
        }
        return mcp_request_locked(*access, message, *session_header, lock);
    }, not_executed);
}

FakeReply FakeEngineerServer::mcp_request_locked(const Access& access, const Json& message,
                                                 const std::string& session_id, std::unique_lock<std::mutex>& lock) {
    const Json& id = message["id"];
    // Reading the method as text is valid, because a message without one has the kind "response"
    // and was answered before this call.
    const std::string method = message["method"].get<std::string>();
    // Errors of a single request go out as JSON-RPC messages with HTTP status 200, unlike the
    // session and token failures in mcp_post, which use the HTTP status.
    const auto reply_error = [&](int code, const std::string& text) {
        return mcp_message_reply(method, jsonrpc_error(id, code, text), {});
    };
    // Answered before the initialized check, so a client may ping as soon as it has a session.
    if (method == "ping") return mcp_message_reply(method, Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", {}}}, {});
    if (method != "tools/list" && method != "tools/call") return reply_error(-32601, "Method not found");
    if (!sessions_[session_id].initialized) return reply_error(-32600, "the session is not initialized");
    if (method == "tools/list") {
        return mcp_message_reply(method, Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"tools", tools_}}}}, {});
    }

    const Json params = message.value("params", Json::object());
    if (!params.is_object() || text_of(params, "name") != "execute_code") {
        return reply_error(-32602, "Unknown tool");
    }
    const Json arguments = params.value("arguments", Json());
    const auto text_member = [&](const char* name) {
        return !arguments.contains(name) || arguments[name].is_string();
    };
    // The order matters: the value is known to be an object, and a member known to be present,
    // before the member is read. Optional arguments may be left out but must have the right type
    // when given.
    const bool arguments_fit =
        arguments.is_object() && arguments.contains("code") && arguments["code"].is_string() &&
        !arguments["code"].get_ref<const std::string&>().empty() && text_member("expected_catalog_version") &&
        (!arguments.contains("confirmation_policy") || arguments["confirmation_policy"] == "divuved-v1") &&
        (!arguments.contains("allowed_functions") ||
         (arguments["allowed_functions"].is_array() &&
          std::all_of(arguments["allowed_functions"].begin(), arguments["allowed_functions"].end(),
                      [](const Json& name) { return name.is_string(); }))) &&
        (!arguments.contains("max_output_bytes") || arguments["max_output_bytes"].is_number_integer());
    if (!arguments_fit) return reply_error(-32602, "Invalid arguments for execute_code");

    CodeCall call{access.account, session_id, arguments, true};
    // Recorded before the script is looked up, so a responder can already see its own call, and
    // calls that end in a scripted failure still count as executed.
    code_calls_.push_back(call);
    // The lock may be open for a while inside this call, so the catalog and the session are read
    // after it and not before.
    CodeScript script = script_for_locked(call, lock);
    const std::string version = text_of(catalog_, "catalogVersion");
    if (!script.result.is_object()) script = code_fails("the scripted result is not an object");
    // A script that brings its own "catalogVersion" keeps it, which lets a test return an outdated
    // one.
    if (!script.result.contains("catalogVersion")) script.result["catalogVersion"] = version;
    const std::string& code = arguments["code"].get_ref<const std::string&>();
    // The checks from here on replace the script as a whole, forms included, so a refused call
    // neither returns scripted data nor asks the user anything. A version mismatch comes first and
    // skips the function check.
    if (arguments.contains("expected_catalog_version") && arguments["expected_catalog_version"] != version) {
        script = code_fails("catalog_version_mismatch");
        script.result["catalogVersion"] = version;
    } else if (arguments.contains("allowed_functions")) {
        // The first function outside the list decides the failure. With ["getSessions"] allowed,
        // code that calls zarnel.listCarSetups fails with "function_not_allowed: listCarSetups".
        for (const auto& name : called_functions(code)) {
            const auto& allowed = arguments["allowed_functions"];
            if (!is_metadata_function(name) && std::find(allowed.begin(), allowed.end(), Json(name)) == allowed.end()) {
                script = code_fails("function_not_allowed: " + name);
                script.result["catalogVersion"] = version;
                break;
            }
        }
    }
    if (!script.forms.empty() && !sessions_[session_id].form_elicitation) {
        script = code_fails("client_elicitation_unavailable");
        script.result["catalogVersion"] = version;
    }

    // The same result is given twice, as JSON text in "content" and as an object in
    // "structuredContent", for clients that read either one.
    const Json result{{"content", Json::array({Json{{"type", "text"}, {"text", core::write_json(script.result)}}})},
                      {"structuredContent", script.result},
                      {"isError", script.is_error}};
    const Json final_message{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}};
    if (script.forms.empty()) return mcp_message_reply(method, final_message, {});

    std::vector<Json> forms;
    for (auto& params_of_form : script.forms) {
        // Form ids come from one counter for the whole server, so an answer meant for an earlier
        // form does not match a later one.
        forms.push_back(Json{{"jsonrpc", "2.0"},
                             {"id", next_form_id_++},
                             {"method", "elicitation/create"},
                             {"params", std::move(params_of_form)}});
    }
    if (reply_form_ == McpReplyForm::json) {
        // A JSON body holds one message: the form, which the call can never get past.
        ++forms_sent_;
        changed_.notify_all();
        return FakeReply{200, core::write_json(forms.front())};
    }
    // Shared because reply.stream is a std::function, which must be copyable, and because the plan
    // has to live on after this method returns, until the stream ends.
    auto plan = std::make_shared<StreamPlan>();
    plan->session_id = session_id;
    plan->forms = std::move(forms);
    // The headers of a stream are set by stream_with_forms, so header changes made by a rewrite
    // have no effect on a call with forms.
    FakeHeaders unused;
    // Rewritten now and not when it is sent, so a rewrite set while a form is waiting does not
    // reach this call.
    plan->final_message = rewritten_locked(method, final_message, unused);
    for (const auto& note : prelude_) plan->prelude += event(note);
    for (const auto& note : script.after_forms) plan->before_result += event(note);
    for (const auto& note : epilogue_) plan->epilogue += event(note);
    return stream_with_forms(std::move(plan));
}

// The first match wins: the fixed whoami code, the capabilities code, a script for the exact text,
// then the responder. A responder that returns none falls through to the failure at the end.
CodeScript FakeEngineerServer::script_for_locked(const CodeCall& call, std::unique_lock<std::mutex>& lock) {
    const std::string& code = call.arguments["code"].get_ref<const std::string&>();
    if (code == kWhoamiCode) return code_returns(Json{{"userId", call.account}});
    if (code == kCapabilitiesCode) return code_returns(catalog_);
    if (const auto scripted = code_scripts_.find(code); scripted != code_scripts_.end()) return scripted->second;
    if (code_responder_) {
        // Copied while locked, because the test may set another responder while this one runs.
        const auto responder = code_responder_;
        // The test's responder may look at the server's record.
        lock.unlock();
        std::optional<CodeScript> answer = responder(call);
        lock.lock();
        if (answer) return std::move(*answer);
    }
    return code_fails("the stand-in has no result for this code");
}

FakeReply FakeEngineerServer::stream_with_forms(std::shared_ptr<StreamPlan> plan) {
    FakeReply reply{200, "", "text/event-stream", {{"Cache-Control", "no-cache"}}};
    reply.stream = [this, plan] { return next_stream_piece(*plan); };
    return reply;
}

// Gives the next piece of a call with forms. With two forms, step 0 sends the prelude and form 1;
// step 1 waits for its answer and sends form 2; step 2 waits and sends the result with the
// epilogue; step 3 is past the number of forms and ends the stream.
std::optional<std::string> FakeEngineerServer::next_stream_piece(StreamPlan& plan) {
    std::unique_lock lock(mutex_);
    const auto sent = [&](const Json& message) {
        ++forms_sent_;
        changed_.notify_all();
        return event(message);
    };
    if (plan.step == 0) {
        plan.step = 1;
        return plan.prelude + sent(plan.forms.front());
    }
    if (plan.step > plan.forms.size()) return std::nullopt;
    const Json& waiting = plan.forms[plan.step - 1]["id"];
    const auto answered = [&] {
        // Searches the whole record, so an answer that came before this wait began still counts.
        // Session and id must both match.
        return std::any_of(form_answers_.begin(), form_answers_.end(), [&](const FormAnswer& answer) {
            return answer.session_id == plan.session_id && answer.message.value("id", Json()) == waiting;
        });
    };
    const auto gone = [&] { return stopping_ || sessions_[plan.session_id].ended; };
    // The wait opens the lock, without which mcp_post could not store the answer. It is bounded by
    // form_wait, so a form that nobody answers does not hold the server's thread for good.
    changed_.wait_for(lock, options_.form_wait, [&] { return gone() || answered(); });
    // An ended session or a stopping server wins over an answer that has arrived; the result is
    // then not sent.
    if (!answered() || gone()) {
        // Never answered: the stream ends without the call's result.
        plan.step = plan.forms.size() + 1;
        return std::nullopt;
    }
    ++plan.step;
    if (plan.step <= plan.forms.size()) return sent(plan.forms[plan.step - 1]);
    return plan.before_result + event(plan.final_message) + plan.epilogue;
}

FakeReply FakeEngineerServer::mcp_delete(const RecordedRequest& seen) {
    return with_faults("mcp DELETE", [&] {
        std::lock_guard lock(mutex_);
        const auto access = bearer_locked(seen);
        if (!access) return unauthorized();
        const auto session_header = seen.header("Mcp-Session-Id");
        if (!session_header) return plain(400, "Mcp-Session-Id is required");
        const auto session = sessions_.find(*session_header);
        if (session == sessions_.end() || session->second.ended || session->second.account != access->account) {
            return plain(404, "no such session");
        }
        // Marked and not erased, so that ended_sessions() can count it. A later request with this
        // id gets 404, a second DELETE included.
        session->second.ended = true;
        // Wakes a stream of this session that waits for a form, so that it ends now and not when
        // its wait runs out.
        changed_.notify_all();
        return plain(204, "");
    });
}

// ---- historical endpoints ----------------------------------------------------

void FakeEngineerServer::set_exercises_complete_at_once(bool complete) {
    // Holds for exercises created from now on; those already made change through
    // complete_exercises().
    std::lock_guard lock(mutex_);
    exercises_complete_ = complete;
}

void FakeEngineerServer::complete_exercises() {
    std::lock_guard lock(mutex_);
    // The next request for such an operation, create or status, then reports it as completed with
    // its exercise.
    for (auto& [key, exercise] : exercises_) exercise.completed = true;
}

void FakeEngineerServer::set_lap(const std::string& lap_id, ComparisonLap lap) {
    std::lock_guard lock(mutex_);
    laps_[lap_id] = std::move(lap);
}

// One path is held at a time, so holding a second path lets the requests waiting on the first go
// once they are woken.
void FakeEngineerServer::hold_historical(const std::string& path) {
    std::lock_guard lock(mutex_);
    held_path_ = path;
}

void FakeEngineerServer::release_historical() {
    {
        std::lock_guard lock(mutex_);
        held_path_.clear();
        // The count frees requests that were waiting even when the test holds the same path again
        // before they wake; the path alone would look unchanged to them.
        ++historical_releases_;
    }
    changed_.notify_all();
}

// Counts requests that arrived with this operation id, including those that were later refused or
// met a fault, so a test can see whether a client sent an operation again.
std::size_t FakeEngineerServer::dispatches(const std::string& path, const std::string& operation_id) const {
    std::lock_guard lock(mutex_);
    const auto found = dispatches_.find({path, operation_id});
    return found == dispatches_.end() ? 0 : found->second;
}

FakeReply FakeEngineerServer::historical_endpoint(const RecordedRequest& seen, const std::string& path,
                                                  const char* scope_word, const HistoricalAnswer& answer) {
    const auto parsed = core::parse_strict(seen.body);
    // Counted ahead of the hold and the checks, so a test can see that a request has arrived while
    // its reply is still held.
    if (parsed && parsed->is_object() && parsed->contains("operationId") && (*parsed)["operationId"].is_string()) {
        std::lock_guard lock(mutex_);
        ++dispatches_[{path, (*parsed)["operationId"].get<std::string>()}];
    }
    {
        std::unique_lock lock(mutex_);
        // Read before waiting; a release that comes later changes the count and lets this request
        // through.
        const std::uint64_t releases_seen = historical_releases_;
        // Returns at once when the path is not held. After three minutes the request goes on by
        // itself.
        changed_.wait_for(lock, std::chrono::minutes(3), [&] {
            return held_path_ != path || historical_releases_ != releases_seen || stopping_;
        });
    }
    return with_faults(path, [&] {
        std::lock_guard lock(mutex_);
        // The token is looked up after the hold, so one that expired or was revoked while the
        // request waited is refused.
        const auto access = bearer_locked(seen);
        if (!access) return historical_failure(401, "authRequired");
        if (!scope_has(access->scope, scope_word)) return historical_failure(403, "denied");
        // The refusals come in a fixed order: token 401, scope 403, size 413, shape 400. A body of
        // exactly 8192 bytes still passes.
        if (seen.body.size() > 8192) return historical_failure(413, "tooLarge");
        if (!has_media_type(seen, "application/json") || !parsed || !parsed->is_object()) {
            return historical_failure(400, "invalidData");
        }
        // Runs with mutex_ held, so the answers may use the maps directly.
        return answer(*access, *parsed);
    });
}

FakeReply FakeEngineerServer::exercise_endpoint(const RecordedRequest& seen, bool status) {
    const std::string path = status ? kExerciseStatusPath : kExercisePath;
    const char* scope_word = status ? "race-engineer:read" : "race-engineer:write";
    return historical_endpoint(seen, path, scope_word, [&](const Access& caller, const Json& request) {
        const auto number = [&](const char* name) { return request.contains(name) && request[name].is_number(); };
        // Absent members read as null, which equals neither the number nor the texts asked for, so
        // leaving one out fails like a wrong value. The duration is read as a number after
        // number() has confirmed it.
        const bool fits = request.value("schemaVersion", Json()) == 1 &&
                          request.value("action", Json()) == (status ? "status" : "create") &&
                          is_canonical_uuid(request.value("operationId", Json())) &&
                          is_canonical_uuid(request.value("sessionId", Json())) &&
                          is_canonical_uuid(request.value("lapId", Json())) && request.contains("name") &&
                          request["name"].is_string() && !request["name"].get_ref<const std::string&>().empty() &&
                          number("duration") && number("tolerance") && request["duration"].get<double>() > 0;
        if (!fits) return historical_failure(400, "invalidData");

        const std::string operation = request["operationId"].get<std::string>();
        // The account is part of the key, so two accounts that use the same operation id do not
        // meet.
        const std::string key = caller.account + "/" + operation;
        // Takes copies and drops "action", the one member in which a create and its status request
        // are meant to differ.
        const auto same_exercise = [](Json a, Json b) {
            a.erase("action");
            b.erase("action");
            return a == b;
        };
        auto found = exercises_.find(key);
        // An operation id stands for one set of values. Sending it with others is a conflict, for
        // a status request too.
        if (found != exercises_.end() && !same_exercise(found->second.request, request)) {
            return historical_failure(409, "conflict");
        }
        // A repeated create finds the entry of the first and reports the same exercise id, so a
        // retry makes no second exercise. A status request creates nothing.
        if (!status && found == exercises_.end()) {
            found = exercises_
                        .emplace(key, Exercise{request, "custom-" + core::new_uuid_v4().to_string(),
                                               exercises_complete_})
                        .first;
        }
        // A status request for an operation that is not known reads the same as one that is not
        // yet finished: "unconfirmed".
        const bool completed = found != exercises_.end() && found->second.completed;
        Json reply{{"schemaVersion", 1},
                   {"contract", kExerciseContract},
                   {"ownerId", caller.account},
                   {"operationId", request["operationId"]},
                   {"sessionId", request["sessionId"]},
                   {"lapId", request["lapId"]},
                   {"state", completed ? "completed" : "unconfirmed"},
                   {"exercise", nullptr}};
        if (completed) {
            const Json& made = found->second.request;
            // Sixty points per second, held between 1 and 36,000: 2.5 seconds give 150 points,
            // 0.001 seconds round to 0 and become 1, and 900 seconds would give 54,000 and stop at
            // 36,000.
            const double seconds = made["duration"].get<double>();
            reply["exercise"] = Json{{"id", found->second.exercise_id},
                                     {"name", made["name"]},
                                     {"duration", made["duration"]},
                                     {"tolerance", made["tolerance"]},
                                     {"curvePoints", std::clamp<std::int64_t>(std::llround(seconds * 60), 1, 36'000)}};
        }
        return json_reply_locked(path, 200, std::move(reply));
    });
}

FakeReply FakeEngineerServer::comparison_endpoint(const RecordedRequest& seen) {
    return historical_endpoint(seen, kComparisonPath, "race-engineer:write", [&](const Access& caller,
                                                                                 const Json& request) {
        const Json track = request.value("expectedTrackContext", Json());
        const Json source = request.value("referenceSource", Json());
        // The driver's and the reference lap must differ. "note" must be present but may be null,
        // so leaving it out is refused while an explicit null is not.
        const bool fits =
            request.value("schemaVersion", Json()) == 1 && is_canonical_uuid(request.value("operationId", Json())) &&
            is_canonical_uuid(request.value("sessionId", Json())) &&
            is_canonical_uuid(request.value("driverLapId", Json())) &&
            is_canonical_uuid(request.value("referenceLapId", Json())) &&
            request["driverLapId"] != request["referenceLapId"] &&
            (request.value("sim", Json()) == "iracing" || request.value("sim", Json()) == "lmu") &&
            track.is_object() && track.contains("trackName") && track["trackName"].is_string() &&
            !track["trackName"].get_ref<const std::string&>().empty() &&
            (source == "own" || source == "public" || source == "teammate") && request.contains("note") &&
            (request["note"].is_null() || request["note"].is_string());
        if (!fits) return historical_failure(400, "invalidData");

        const std::string session_id = request["sessionId"].get<std::string>();
        const auto lap_of = [&](const std::string& lap_id, const std::string& default_session) {
            // A lap set by the test goes first. Its session may be left empty, and it then takes
            // the default that the caller passes.
            if (const auto known = laps_.find(lap_id); known != laps_.end()) {
                ComparisonLap lap = known->second;
                if (lap.session_id.empty()) lap.session_id = default_session;
                return lap;
            }
            const std::uint32_t seed = seed_number(lap_id);
            // Makes up a stable lap from its id: a number from 1 to 20 and a time from 80,000 to
            // 99,999 ms. The seed 123,456 gives lap 17 with 83,456 ms.
            return ComparisonLap{1 + seed % 20, 80'000 + seed % 20'000, default_session, "Test GT"};
        };
        const std::string driver_id = request["driverLapId"].get<std::string>();
        const std::string reference_id = request["referenceLapId"].get<std::string>();
        const ComparisonLap driver = lap_of(driver_id, session_id);
        // The default session is derived from the reference lap's id, so the same lap reports the
        // same session in each comparison.
        const ComparisonLap reference = lap_of(reference_id, uuid_from("session of " + reference_id));
        // A made-up driver lap takes the requested session and passes. The 404 comes up when
        // set_lap gave the lap a different session.
        if (driver.session_id != session_id) return historical_failure(404, "resourceMissing");

        const std::string operation = request["operationId"].get<std::string>();
        // The comparison's id is kept per account and operation, so a repeated request gets the
        // same id; the rest of the reply is built anew from the request and the laps.
        auto saved = saved_comparisons_.find(caller.account + "/" + operation);
        if (saved == saved_comparisons_.end()) {
            saved = saved_comparisons_.emplace(caller.account + "/" + operation, core::new_uuid_v4().to_string())
                        .first;
        }
        // Positive when the driver is slower: 83,456 against 82,000 ms gives 1,456.
        const std::int64_t delta = driver.lap_time_ms - reference.lap_time_ms;
        const std::int64_t zone_count = static_cast<std::int64_t>(options_.comparison_zones);
        Json zones = Json::array();
        for (std::int64_t zone = 1; zone <= zone_count; ++zone) {
            // Spreads the zones evenly inside the lap without touching its ends: three zones lie
            // at 0.25, 0.5 and 0.75.
            const double at = static_cast<double>(zone) / static_cast<double>(zone_count + 1);
            // Makes the zones differ in a predictable way. Zone 2 has an entry speed of 210, a
            // minimum speed of 97 and a braking point delta of 2.
            const double step = static_cast<double>(zone);
            zones.push_back(Json{
                {"zoneNumber", zone},
                {"reference",
                 {{"entrySpeed", 230.0 - 10 * step}, {"minSpeed", 95.0 + step}, {"maxBrake", 0.9}, {"startDistPct", at}}},
                {"deltas", Json::array({Json{{"lapId", driver_id},
                                             {"matchStatus", "matched"},
                                             {"matchedZoneNumber", zone},
                                             {"entrySpeedDelta", -1.5 * step},
                                             {"minSpeedDelta", -0.8},
                                             {"maxBrakeDelta", 0.02},
                                             {"brakingPointDelta", 4.0 - step},
                                             {"mrpDistDelta", 2.5},
                                             {"mrpSpeedDelta", -0.5},
                                             {"trailBrakeDistDelta", 1.25},
                                             {"absActivationPctDelta", nullptr},
                                             {"avgTrailBrakeDelta", 0.01}}})}});
        }
        const Json dimension{{"status", "known"}, {"basis", "exact_label"}};
        // The inner document must agree with the rest of the reply: the time delta is the same
        // value as "deltaMs" below, and the coverage reports the number of zones built above, each
        // of them matched.
        const Json deltas{
            {"schemaVersion", 2},
            {"alignmentPolicyVersion", 1},
            {"driverSessionId", session_id},
            {"referenceLap",
             {{"lapId", reference_id},
              {"lapNumber", reference.lap_number},
              {"sessionId", reference.session_id},
              {"lapTimeMs", reference.lap_time_ms}}},
            {"comparedLaps",
             Json::array({Json{{"lapId", driver_id},
                               {"lapNumber", driver.lap_number},
                               {"lapTimeMs", driver.lap_time_ms},
                               {"sessionId", session_id},
                               {"timeDeltaMs", delta},
                               {"compatibility",
                                {{"status", "compatible"},
                                 {"reasons", Json::array()},
                                 {"dimensions",
                                  {{"sim", dimension}, {"track", dimension}, {"layout", dimension}, {"car", dimension}}}}},
                               {"coverage",
                                {{"referenceZones", zone_count},
                                 {"comparedZones", zone_count},
                                 {"matched", zone_count},
                                 {"ambiguous", 0}}}}})},
            {"zones", std::move(zones)}};
        // The ids are copied from the request and the owner is taken from the token, so a client
        // can check that the reply belongs to its own operation and account.
        Json reply{{"schemaVersion", 1},
                   {"contract", kComparisonContract},
                   {"ownerId", caller.account},
                   {"operationId", request["operationId"]},
                   {"sessionId", request["sessionId"]},
                   {"sim", request["sim"]},
                   {"driverLapId", request["driverLapId"]},
                   {"referenceLapId", request["referenceLapId"]},
                   {"comparison",
                    {{"id", saved->second},
                     {"referenceSource", source},
                     {"trackName", track["trackName"]},
                     {"carName", driver.car_name},
                     {"driverLapTimeMs", driver.lap_time_ms},
                     {"referenceLapTimeMs", reference.lap_time_ms},
                     {"deltaMs", delta},
                     {"deltasJson", deltas},
                     {"note", request["note"]}}},
                   {"sourceCurrent", true}};
        // A rewrite set for this path can still change the finished body, for example to make one
        // of these values disagree.
        return json_reply_locked(kComparisonPath, 200, std::move(reply));
    });
}

}  // namespace zv::test
