#pragma once

// Test support: a stand-in for the maker's remote engineer server on a
// FakeBackend (https with a test authority), a small model of the real one:
//
// - OAuth: the authorization server metadata, dynamic registration of public
//   clients, the authorize endpoint (approved or denied by a test, which then
//   plays the browser and follows the redirect to the client's loopback
//   callback), the token endpoint with the authorization-code grant (PKCE
//   S256 checked), the rotating refresh grant and the renewal vouched for by
//   the device's backend token, and revocation. Tokens belong to accounts.
// - MCP over Streamable HTTP at "/mcp": initialize with a session id, the
//   initialized notification, the tool list with `execute_code`, its calls
//   (the account check answers the token's user, the capability call the
//   catalog, other code what a test scripted), replies as one JSON body or as
//   server-sent events, form elicitations asked during a call and waited for,
//   and the session's end by DELETE. Every request's bearer token is checked.
// - The historical exercise, status and comparison endpoints, answering from
//   the request under the token's account and counting every request that
//   reaches them by operation id.
//
// Faults: scripted replies given in place of the server's own, for the next
// requests of one path or one MCP method, with or without the server doing
// the work first (a reply lost after the server acted), and rewrites of the
// JSON the server would send. tools/fake_engineer_server runs one by hand.

#include "core/json.hpp"
#include "support/fake_backend.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zv::test {

enum class McpReplyForm : std::uint8_t { json, event_stream };

// What the sandbox gives back for one piece of code: the result object that
// the tool result carries as its text and its structured content.
struct CodeScript {
    // "success", "return_value", ...; "catalogVersion" is the server's own when absent.
    core::Json result = core::Json::object();
    // The tool result's "isError".
    bool is_error = false;
    // Forms (the "params" of "elicitation/create") asked of the user before
    // the result, one after the other; only over an event stream. The
    // server's requests take the ids 1, 2, ... in the order it sends them.
    std::vector<core::Json> forms;
    // Sent with the result once every form is answered, before it (such as a
    // "notifications/cancelled" of a form already answered).
    std::vector<core::Json> after_forms;
};

// Code that ran and gave `value`.
CodeScript code_returns(core::Json value);
// Code whose run failed with `error`.
CodeScript code_fails(std::string error);

// A reply given in place of the server's own. With `applied` the server first
// does what the request asked (issues the tokens, runs the code, creates the
// exercise) and then answers this instead: the client cannot know it happened.
struct ScriptedFault {
    FakeReply reply;
    bool applied = false;
};

// The failure body of the historical endpoints: {"error": code, "outcome": outcome}.
FakeReply historical_failure(int status, const std::string& code, const std::string& outcome = "notApplied");
// 503 with "X-Zarnel-Not-Executed: auth": refused before anything ran.
FakeReply not_executed_reply();

// One `execute_code` call as the server took it.
struct CodeCall {
    std::string account;
    std::string session_id;
    core::Json arguments;
    // False when a scripted fault answered it before it ran.
    bool executed = true;
};

// The client's answer to a form: its JSON-RPC response as received.
struct FormAnswer {
    std::string session_id;
    core::Json message;
};

// Tokens the token endpoint issued.
struct IssuedTokens {
    std::string account;
    std::string client_id;
    std::string grant_type;
    std::string access_token;
    std::string refresh_token;
    std::string scope;
};

// What the browser saw: the status and body of the page it got, and where
// it was sent (the authorize endpoint's redirect).
struct BrowserVisit {
    int status = 0;
    std::string body;
    std::string location;
};

// Lap facts the comparison endpoint answers from; laps it was not told of
// get facts derived from their ids.
struct ComparisonLap {
    std::int64_t lap_number = 1;
    std::int64_t lap_time_ms = 90'000;
    // The lap's session; for the driver lap it must be the request's.
    std::string session_id;
    std::string car_name = "Test GT";
};

struct FakeEngineerServerOptions {
    FakeBackendOptions backend;
    // The four characters every refresh token starts with.
    std::string refresh_token_prefix = "zvr_";
    // "expires_in" of the access tokens issued, in seconds.
    std::int64_t access_token_lifetime = 3600;
    // Advertised in the metadata; the redirect then carries "iss".
    bool iss_parameter_supported = true;
    // How long an event stream waits for the answer to a form.
    std::chrono::seconds form_wait{30};
    // Zones in each comparison.
    std::size_t comparison_zones = 3;
};

class FakeEngineerServer {
public:
    static constexpr const char* kMetadataPath = "/.well-known/oauth-authorization-server";
    static constexpr const char* kRegisterPath = "/oauth/register";
    static constexpr const char* kAuthorizePath = "/oauth/authorize";
    static constexpr const char* kTokenPath = "/oauth/token";
    static constexpr const char* kRevokePath = "/oauth/revoke";
    static constexpr const char* kMcpPath = "/mcp";
    static constexpr const char* kExercisePath = "/api/v1/historical-exercise";
    static constexpr const char* kExerciseStatusPath = "/api/v1/historical-exercise/status";
    static constexpr const char* kComparisonPath = "/api/v1/historical-comparison";

    static constexpr const char* kScope = "race-engineer:read race-engineer:write";
    static constexpr const char* kProtocolVersion = "2025-11-25";
    static constexpr const char* kRenewalGrantType = "urn:zarnel:grant-type:divuved-renewal";
    static constexpr const char* kDeviceTokenType = "urn:zarnel:token-type:divuved-device-jwt";
    static constexpr const char* kWhoamiCode = "const __result = await zarnel.whoami();";
    static constexpr const char* kCapabilitiesCode = "const __result = await zarnel.getCapabilities({});";
    static constexpr const char* kExerciseContract = "divuved-history-exercise-v1";
    static constexpr const char* kComparisonContract = "divuved-history-comparison-save-v1";

    explicit FakeEngineerServer(FakeEngineerServerOptions options = {});
    ~FakeEngineerServer();
    FakeEngineerServer(const FakeEngineerServer&) = delete;
    FakeEngineerServer& operator=(const FakeEngineerServer&) = delete;

    // "https://127.0.0.1:<port>": the issuer and the origin of every endpoint.
    std::string origin() const;
    int port() const;
    const std::filesystem::path& ca_file() const;
    // The record of every request, and routes that replace the server's own.
    FakeBackend& backend() { return *backend_; }
    const FakeBackend& backend() const { return *backend_; }

    // ---- faults --------------------------------------------------------------
    // The next requests to `path` (an OAuth or historical path) get these
    // replies, one each, before the server answers by itself again.
    void fail_next(const std::string& path, std::vector<ScriptedFault> faults);
    // The same for the MCP messages of one JSON-RPC method ("initialize",
    // "tools/call", "notifications/initialized", ...), for "response" (the
    // client's answers to the server's requests) or for "DELETE".
    void fail_next_mcp(const std::string& method, std::vector<ScriptedFault> faults);
    // Changes the JSON of every successful reply of `path` before it is sent.
    // Rewrites run on the server's thread under its lock: they must not call it.
    void rewrite_replies(const std::string& path, std::function<void(core::Json&)> rewrite);

    // ---- OAuth ---------------------------------------------------------------
    // The user at the browser approves the authorization of `authorization_url`
    // as `account` (or refuses it): the authorize endpoint's redirect is taken
    // and followed to the client's loopback callback, whose page is returned.
    // Blocks until the callback answers (the client may accept it later).
    BrowserVisit approve(const std::string& authorization_url, const std::string& account);
    BrowserVisit deny(const std::string& authorization_url);
    // Only the authorize endpoint's answer, not followed (none: refuse).
    BrowserVisit authorize(const std::string& authorization_url, const std::optional<std::string>& account);
    // A GET of a loopback redirect, as a browser makes it.
    static BrowserVisit visit(const std::string& location);
    // The account that a plain GET of the authorize endpoint (a real browser)
    // approves as; none refuses. Unset, such a GET gets a sign-in page.
    void set_browser_account(std::optional<std::optional<std::string>> account);

    // Every access token issued so far is expired from now on.
    void expire_access_tokens();
    std::vector<IssuedTokens> issued() const;
    // Whether the token endpoint would still take `refresh_token`.
    bool refresh_token_active(const std::string& refresh_token) const;
    // Refresh tokens revoked at the revocation endpoint.
    std::size_t revocations() const;

    // ---- MCP -----------------------------------------------------------------
    void set_reply_form(McpReplyForm form);
    // Messages sent before the reply of every request over an event stream
    // (notifications such as "notifications/progress"), and after it, in the
    // same piece of the stream (which a client must not take).
    void set_stream_prelude(std::vector<core::Json> messages);
    void set_stream_epilogue(std::vector<core::Json> messages);
    // The "tools" of tools/list; `execute_code_tool()` by default.
    void set_tools(core::Json tools);
    static core::Json execute_code_tool();
    // A JSON-RPC result about to be sent, with the reply's headers (the
    // initialize reply carries "Mcp-Session-Id" here); a rewrite may change
    // both. It runs under the server's lock, as the rewrites of replies do.
    struct McpAnswer {
        std::string method;
        core::Json result;
        FakeHeaders headers;
    };
    void rewrite_mcp_answers(std::function<void(McpAnswer&)> rewrite);
    // The result of `execute_code` for exactly this code.
    void script_code(const std::string& code, CodeScript script);
    // Asked for code that has no script (outside the server's lock); none: the run fails.
    void set_code_responder(std::function<std::optional<CodeScript>(const CodeCall&)> responder);
    // The capability catalog (the return value of the capability call) and its version.
    void set_catalog(core::Json catalog);
    std::string catalog_version() const;
    static core::Json default_catalog();

    std::vector<CodeCall> code_calls() const;
    std::vector<FormAnswer> form_answers() const;
    // Waits (bounded) until a form has been sent on an event stream `count` times in all.
    bool await_forms_sent(std::size_t count) const;
    std::size_t open_sessions() const;
    std::size_t ended_sessions() const;

    // ---- historical endpoints ------------------------------------------------
    // Whether an exercise is completed as soon as it is created (the default);
    // otherwise creation and status answer "unconfirmed" until complete_exercises().
    void set_exercises_complete_at_once(bool complete);
    void complete_exercises();
    void set_lap(const std::string& lap_id, ComparisonLap lap);
    // Requests to the historical endpoint `path` are counted, then wait for
    // their answer (the server has not acted yet) until release_historical():
    // a client can be stopped between its request and the reply. Unlike the
    // backend's own hold, the other endpoints go on answering.
    void hold_historical(const std::string& path);
    void release_historical();
    // Requests that reached `path` carrying `operation_id`, answered or not.
    std::size_t dispatches(const std::string& path, const std::string& operation_id) const;

private:
    using Json = core::Json;

    struct Client {
        std::string redirect_uri;
    };
    // An authorization code, until it is exchanged.
    struct Code {
        std::string client_id;
        std::string redirect_uri;
        std::string challenge;
        std::string account;
        std::string scope;
        std::chrono::system_clock::time_point expires;
    };
    enum class RefreshState : std::uint8_t { active, rotated, refused };
    struct Refresh {
        std::string account;
        std::string client_id;
        std::string scope;
        std::uint64_t family = 0;
        RefreshState state = RefreshState::active;
    };
    struct Access {
        std::string account;
        std::string client_id;
        std::string scope;
        std::uint64_t family = 0;
        std::chrono::system_clock::time_point expires;
    };
    struct Session {
        std::string account;
        bool form_elicitation = false;
        bool initialized = false;
        bool ended = false;
    };
    struct Exercise {
        Json request;  // the create request's body
        std::string exercise_id;
        bool completed = false;
    };
    // One event stream that asks forms before its result.
    struct StreamPlan {
        std::string session_id;
        std::vector<Json> forms;  // the form requests, ids set
        Json final_message;
        std::string prelude;
        std::string before_result;
        std::string epilogue;
        std::size_t step = 0;
    };

    FakeReply metadata(const RecordedRequest& seen);
    FakeReply register_client(const RecordedRequest& seen);
    FakeReply authorize_endpoint(const RecordedRequest& seen);
    FakeReply token_endpoint(const RecordedRequest& seen);
    FakeReply revoke_endpoint(const RecordedRequest& seen);
    FakeReply mcp_post(const RecordedRequest& seen);
    FakeReply mcp_delete(const RecordedRequest& seen);
    FakeReply exercise_endpoint(const RecordedRequest& seen, bool status);
    FakeReply comparison_endpoint(const RecordedRequest& seen);
    // Counts the request, then checks what every historical endpoint checks
    // (bearer, scope word, size, JSON) before `answer` runs under the lock.
    using HistoricalAnswer = std::function<FakeReply(const Access&, const Json&)>;
    FakeReply historical_endpoint(const RecordedRequest& seen, const std::string& path, const char* scope_word,
                                  const HistoricalAnswer& answer);

    // Runs `answer` unless a fault is queued under `key`; the fault's reply
    // wins, after `answer` ran when the fault is applied.
    // `skipped_locked` runs under the lock when a fault answers in its place.
    FakeReply with_faults(const std::string& key, const std::function<FakeReply()>& answer,
                          const std::function<void()>& skipped_locked = {});
    std::optional<ScriptedFault> take_fault_locked(const std::string& key);
    FakeReply json_reply_locked(const std::string& path, int status, Json body, FakeHeaders headers = {});

    // The account of a valid bearer token; none when the request has none.
    std::optional<Access> bearer_locked(const RecordedRequest& seen) const;
    IssuedTokens issue_locked(const std::string& account, const std::string& client_id, const std::string& scope,
                              const std::string& grant_type, std::uint64_t family);

    FakeReply mcp_request_locked(const Access& access, const Json& message, const std::string& session_id,
                                 std::unique_lock<std::mutex>& lock);
    Json rewritten_locked(const std::string& method, Json message, FakeHeaders& headers);
    CodeScript script_for_locked(const CodeCall& call, std::unique_lock<std::mutex>& lock);
    FakeReply mcp_message_reply(const std::string& method, const Json& message, FakeHeaders headers);
    FakeReply stream_with_forms(std::shared_ptr<StreamPlan> plan);
    std::optional<std::string> next_stream_piece(StreamPlan& plan);

    FakeEngineerServerOptions options_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;

    std::map<std::string, std::deque<ScriptedFault>> faults_;
    std::map<std::string, std::function<void(Json&)>> rewrites_;

    std::map<std::string, Client> clients_;  // by client id
    std::map<std::string, Code> codes_;
    std::map<std::string, Refresh> refresh_tokens_;
    std::map<std::string, Access> access_tokens_;
    std::map<std::uint64_t, bool> families_;  // grant family -> revoked
    std::uint64_t next_family_ = 1;
    std::vector<IssuedTokens> issued_;
    std::size_t revocations_ = 0;
    std::deque<std::optional<std::string>> browser_choices_;  // one per authorize()
    std::deque<std::string> redirects_;                       // what those were sent to
    std::optional<std::optional<std::string>> browser_account_;

    McpReplyForm reply_form_ = McpReplyForm::event_stream;
    std::vector<Json> prelude_;
    std::vector<Json> epilogue_;
    Json tools_;
    std::function<void(McpAnswer&)> answer_rewrite_;
    std::map<std::string, CodeScript> code_scripts_;
    std::function<std::optional<CodeScript>(const CodeCall&)> code_responder_;
    Json catalog_;
    std::map<std::string, Session> sessions_;
    std::vector<CodeCall> code_calls_;
    std::vector<FormAnswer> form_answers_;
    std::size_t forms_sent_ = 0;
    std::int64_t next_form_id_ = 1;

    std::string held_path_;
    std::uint64_t historical_releases_ = 0;
    bool exercises_complete_ = true;
    std::map<std::string, Exercise> exercises_;  // by operation id
    std::map<std::string, ComparisonLap> laps_;
    std::map<std::string, std::string> saved_comparisons_;  // operation id -> saved comparison id
    std::map<std::pair<std::string, std::string>, std::size_t> dispatches_;

    // Last, so that the server stops before the state its handlers use goes.
    std::unique_ptr<FakeBackend> backend_;
};

}  // namespace zv::test
