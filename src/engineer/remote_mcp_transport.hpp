#pragma once

// The client side of MCP over Streamable HTTP with the remote engineer
// server: one open session and its flags, the per-call context with its two
// budgets, one HTTP request per JSON-RPC message to the server's "/mcp",
// replies read as one JSON body or as an event stream piece by piece, the
// session end, and the session open with its account check. Nothing here
// retries: a failed exchange leaves the session unusable, and opening a new
// one is the owner's decision. The bearer token and the session id are held
// as secrets and never logged.

#include "core/async.hpp"
#include "core/json.hpp"
#include "core/secret.hpp"
#include "core/uuid.hpp"
#include "engineer/remote_mcp_common.hpp"
#include "sync/backend/http_client.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::engineer {

inline constexpr std::string_view kMcpProtocolVersion = "2025-11-25";
inline constexpr std::string_view kMcpClientInfoName = "zarnel-divuved";
inline constexpr std::string_view kMcpSessionIdHeader = "Mcp-Session-Id";
inline constexpr std::string_view kMcpProtocolVersionHeader = "MCP-Protocol-Version";
inline constexpr std::string_view kNotExecutedHeader = "X-Zarnel-Not-Executed";
inline constexpr std::string_view kWhoamiCode = "const __result = await zarnel.whoami();";

inline constexpr std::size_t kMaxMcpRequestBytes = 262'144;
inline constexpr std::size_t kMaxMcpReplyBytes = 1'048'576;
inline constexpr std::size_t kMaxMcpOneWayReplyBytes = 1'024;
inline constexpr std::size_t kMaxMcpStreamEvents = 64;
inline constexpr std::size_t kMaxMcpEventTypeBytes = 128;
inline constexpr std::size_t kMaxMcpSessionIdBytes = 256;
inline constexpr std::uint64_t kMcpRequestIdLimit = std::uint64_t{1} << 53;
inline constexpr std::size_t kMaxFormRequestsPerExchange = 8;
inline constexpr std::size_t kMaxMcpTools = 256;

// What the server's `execute_code` takes (and offers beside it), read from
// its tool list when the session opens.
struct RemoteMcpCapabilities {
    bool allowed_functions = false;
    bool catalog_version = false;
    bool confirmation_policy = false;
    bool output_cap = false;
    // The list names "tavo_getCoachingSkill".
    bool coaching_skill = false;
};

// One open session, shared by the owner and the call in flight. The flags are
// written by the one call that runs on the session at a time; only
// `write_armed` is taken by another step, atomically.
struct RemoteMcpSession {
    std::string server_origin;
    core::SecretText access_token;
    std::shared_ptr<const sync::HttpClient> http;
    // The budget in force when the session was opened (cancel flag and
    // account check); its deadline is replaced by each call's.
    RemoteCallBudget budget;

    // The server's "Mcp-Session-Id", from the initialize reply; dropped when
    // the server accepted the session's end.
    std::optional<core::SecretText> session_id;
    std::uint64_t next_request_id = 1;
    // The protocol version the server agreed to in its initialize reply.
    std::optional<std::string> protocol_version;
    std::optional<std::string> instructions;

    // The initialized notification was accepted.
    bool initialized = false;
    // A request was posted and its reply not yet read to a final result; a
    // session found with it set was interrupted and is not used again.
    bool in_flight = false;
    // A reply broke the protocol or a check failed.
    bool failed = false;
    // Ending the session has begun.
    bool ended = false;
    bool account_verified = false;
    core::Uuid verified_account{};
    RemoteMcpCapabilities capabilities;

    // Set by a code call that may change the account's data just before it
    // posts; the post takes it and then records in `maybe_executed` whether
    // the server may have run the call (cleared again on evidence that it did not).
    std::atomic<bool> write_armed{false};
    bool maybe_executed = false;
};

// What one call carries through the transport: the session's budget with the
// call's deadline, and the call's own budget. Checked in that order.
struct RemoteCallContext {
    RemoteCallBudget session_budget;
    RemoteCallBudget call_budget;
};

// The context of a call on `session`; refused with the first error when a
// budget is already over.
RemoteResult<RemoteCallContext> make_remote_call_context(const RemoteMcpSession& session,
                                                         const RemoteCallBudget& call_budget);
RemoteStatus check_remote_call_context(const RemoteCallContext& context);

// A refused HTTP reply: the error and the short word the turn trace keeps.
struct McpHttpFailure {
    RemoteMcpError error = RemoteMcpError::transport_unavailable;
    std::string_view note;
};

// Status 503 with exactly one "X-Zarnel-Not-Executed" header whose value is "auth".
bool is_not_executed_reply(long status, const sync::HeaderList& headers);
// The error of a status that is not a success.
McpHttpFailure classify_mcp_status(long status, const sync::HeaderList& headers, bool session_id_sent);
// The trace word of an exchange that got no reply: "connect_failed", "timeout" or "send_failed".
std::string_view transport_failure_note(sync::TransportFailure failure);

// The headers of a request on `session`: the bearer token, the accepted
// types, the session id and protocol version once the session has an id,
// and the content type with a body. None when the token cannot be a header
// value. The post wipes these values once the exchange is done with them.
std::optional<sync::HeaderList> mcp_request_headers(const RemoteMcpSession& session, bool with_body);

// The client of one session: no redirect followed, no proxy, and no time-out
// of its own that a call budget would not reach first.
std::shared_ptr<const sync::HttpClient> build_mcp_http_client(std::string ca_file, core::async::Executor blocking);

struct McpReplyFeed;

// A reply whose head was accepted; its body is read piece by piece. Dropping
// it abandons the rest of the exchange.
class McpResponse {
public:
    McpResponse(long status, sync::HeaderList headers, std::shared_ptr<McpReplyFeed> feed);
    McpResponse(McpResponse&&) noexcept = default;
    McpResponse& operator=(McpResponse&&) noexcept = default;
    McpResponse(const McpResponse&) = delete;
    McpResponse& operator=(const McpResponse&) = delete;
    ~McpResponse();

    long status() const { return status_; }
    const sync::HeaderList& headers() const { return headers_; }

    // The next piece of the body as it arrived, none at its end. A body past
    // the request's limit is "capacityExceeded", one that broke off
    // "transportUnavailable"; each wait races both budgets.
    core::async::Task<RemoteResult<std::optional<std::string>>> read_piece(RemoteCallContext context);

private:
    long status_ = 0;
    sync::HeaderList headers_;
    std::shared_ptr<McpReplyFeed> feed_;
};

struct McpHttpRequest {
    // "POST" or "DELETE".
    std::string method = "POST";
    std::optional<std::string> body;
    // Longest reply body read.
    std::size_t max_reply_bytes = kMaxMcpReplyBytes;
};

// One HTTP request to the session's "/mcp" with the session's headers, raced
// against both budgets. A success (2xx, or 405 to a DELETE) is handed back
// with its head checked: no redirect, no other session id. Anything else is
// the error of its status or of the missing reply.
core::async::Task<RemoteResult<McpResponse>> post_mcp_message(std::shared_ptr<RemoteMcpSession> session,
                                                              RemoteCallContext context, McpHttpRequest request);

// The reader of one `text/event-stream` reply: pieces in, the JSON-RPC
// messages of the events they complete out, within the reply's limits.
class McpEventStreamParser {
public:
    RemoteResult<std::vector<core::Json>> feed(std::string_view piece);
    // The end of the body: a line still waiting on a carriage return is taken as ended.
    RemoteResult<std::vector<core::Json>> finish();

private:
    RemoteResult<std::vector<core::Json>> take_lines(bool at_end);
    RemoteStatus take_line(std::string_view line, std::vector<core::Json>& messages);

    std::string lines_;
    std::string data_;
    std::optional<std::string> event_type_;
    std::size_t dispatched_ = 0;
    bool first_line_ = true;
};

// What one exchange remembers while it reads its reply.
struct McpExchangeState {
    std::uint64_t request_id = 0;
    // Copies of the form requests the server made on this reply ("id" and "params").
    std::vector<core::Json> form_requests;
};

// One arriving message classified: the final result (a value), consumed (none:
// read on), or the error that ends the exchange.
RemoteResult<std::optional<core::Json>> read_mcp_reply(const core::Json& message, McpExchangeState& state,
                                                       const RemoteMcpSession& session,
                                                       const RemoteCallContext& context);

// One JSON-RPC request with the session's next id, and its final result.
// With `capture_session_id` (initialize only) the reply must carry a valid
// "Mcp-Session-Id", which the session keeps.
core::async::Task<RemoteResult<core::Json>> send_mcp_request(std::shared_ptr<RemoteMcpSession> session,
                                                             RemoteCallContext context, std::string method,
                                                             std::optional<core::Json> params,
                                                             bool capture_session_id = false);

// A notification (or a response) that expects no reply: accepted with 200,
// 202 or 204 and a body of at most 1,024 bytes of white space.
core::async::Task<RemoteStatus> send_mcp_notification(std::shared_ptr<RemoteMcpSession> session,
                                                      RemoteCallContext context, core::Json message);

// Marks the session ended and no longer verified, then asks the server with
// DELETE to forget it; the id is dropped only when the server accepted (2xx
// or 405). An ended session without an id answers none at once.
core::async::Task<RemoteStatus> end_remote_session(std::shared_ptr<RemoteMcpSession> session,
                                                   RemoteCallBudget budget);

// None when both budgets hold and the session is initialized, has no request
// in flight, has neither failed nor ended ("unavailable" otherwise) and its
// account is verified ("accountMismatch" otherwise).
RemoteStatus is_session_usable(const RemoteMcpSession& session, const RemoteCallBudget& budget);

// The object carried as text in an `execute_code` result, after the checks
// that the text, "structuredContent" and "isError" agree.
RemoteResult<core::Json> shape_execute_code_result(const core::Json& result);

// Asks the server whose account the session acts for ("whoami" through
// `execute_code`) and marks the session verified when it is `expected`.
// Another account: "accountMismatch"; any other answer: "invalidProtocol";
// both mark the session failed.
core::async::Task<RemoteStatus> verify_session_account(std::shared_ptr<RemoteMcpSession> session,
                                                       RemoteCallBudget budget, core::Uuid expected);

// The error code of a JSON error body: {"error": code} or {"error": {"code":
// code}}; none for any other body or one over 65,536 bytes.
std::optional<std::string> read_remote_error_code(std::string_view body);

// What a session is opened with (from the account's grant).
struct RemoteSessionOpening {
    std::string server_origin;
    core::SecretText access_token;
    std::shared_ptr<const sync::HttpClient> http;
    RemoteCallBudget session_budget;
    core::Uuid account_id{};
    // The program's version, sent as the client's.
    std::string client_version;
};

// initialize, the initialized notification, the account check and the tool
// list with the `execute_code` schema; a ready session or the first error. A
// failure after initialize was sent ends the session on the server (under a
// detached budget) before the error is returned.
core::async::Task<RemoteResult<std::shared_ptr<RemoteMcpSession>>> open_remote_mcp_session(
    RemoteSessionOpening opening, RemoteCallBudget call_budget);

}  // namespace zv::engineer
