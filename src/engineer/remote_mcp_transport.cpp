/*
 * Speaks JSON-RPC over HTTP with one remote server on behalf of a shared session object. A message
 * is serialised and posted; a blocking thread fills a feed with the reply, and the call's
 * coroutine drains it piece by piece, as an event stream or one JSON body, until the response with
 * its own id is found. Opening runs in a fixed order: initialize, the initialized notification,
 * the account check, the tool list. The session's flags carry the outcome from call to call, so an
 * exchange that broke off midway bars later ones. Call and session budgets are looked at before,
 * during and after each wait.
 */
#include "engineer/remote_mcp_transport.hpp"

#include "core/async_impl.hpp"
#include "core/utf8.hpp"
#include "engineer/remote_mcp_endpoint.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <mutex>
#include <set>
#include <utility>

namespace zv::engineer {

namespace {

using core::Json;
using core::async::Task;

constexpr std::string_view kMcpEndpointPath = "/mcp";
constexpr std::string_view kMcpAcceptTypes = "application/json, text/event-stream";
constexpr std::string_view kMcpConfirmationPolicy = "divuved-v1";
constexpr std::string_view kCoachingSkillTool = "tavo_getCoachingSkill";
constexpr std::size_t kMaxMcpServerNameBytes = 256;
constexpr std::size_t kMaxMcpServerVersionBytes = 128;
constexpr std::size_t kMaxMcpInstructionsBytes = 65'536;
constexpr std::size_t kMaxMcpToolNameBytes = 128;
constexpr std::size_t kMaxMcpFormIdBytes = 128;
constexpr std::size_t kMaxShapedCatalogVersionBytes = 256;
// The session's client gives up on its own only long after any call budget.
constexpr std::chrono::hours kMcpClientBackstop{24};

// A success that holds nothing: the message was well formed but is not the final result, so the
// reader of an event stream goes on to the next message. In a plain JSON body the same value is an
// error.
RemoteResult<std::optional<Json>> mcp_consumed() { return std::optional<Json>{}; }

std::unexpected<RemoteMcpError> mcp_error(RemoteMcpError error) { return std::unexpected(error); }

constexpr std::array<std::string_view, 6> kJsonRpcMembers{"jsonrpc", "id", "method", "params", "result", "error"};

// A JSON-RPC object of version "2.0" with none but the six members.
bool is_mcp_jsonrpc_object(const Json& message) {
    if (!message.is_object()) return false;
    const auto version = message.find("jsonrpc");
    if (version == message.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0") {
        return false;
    }
    return std::all_of(message.items().begin(), message.items().end(), [](const auto& mcp_member) {
        return std::find(kJsonRpcMembers.begin(), kJsonRpcMembers.end(), mcp_member.key()) != kJsonRpcMembers.end();
    });
}

// Yields a value for non-negative integers, whether the JSON value stores them signed or unsigned.
// The text "7" or the number 7.5 gives nullopt, which compares unequal to every real request id,
// so the caller needs no separate type check.
std::optional<std::uint64_t> mcp_request_id_of(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
    return std::nullopt;
}

// Both bounds are inclusive and count bytes, not characters. The type test must come first,
// because get_ref throws on a value that is not a string.
bool mcp_text_of_size(const Json& value, std::size_t min, std::size_t max) {
    return value.is_string() && value.get_ref<const std::string&>().size() >= min &&
           value.get_ref<const std::string&>().size() <= max;
}

bool mcp_is_text(const Json& value, std::string_view text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

// The pointer leads into `object`, so it must not outlive it or a change to it. A member whose
// value is JSON null is still found; nullptr means that the member is absent or that `object` is
// no object.
const Json* mcp_member(const Json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

// Takes a null schema so that the result of a lookup can be passed straight in. A type written as
// an array, such as ["string","null"], does not match.
bool schema_has_type(const Json* schema, std::string_view type) {
    const Json* found = schema != nullptr ? mcp_member(*schema, "type") : nullptr;
    return found != nullptr && found->is_string() && found->get_ref<const std::string&>() == type;
}

// A form request's id: an integer below 2^53 in magnitude, or 1 to 128 bytes
// of text without control characters (C0, DEL, C1).
bool is_valid_server_request_id(const Json& id) {
    // The unsigned case goes first because is_number_integer() also holds for unsigned values, and
    // reading one beyond the signed 64-bit range as signed would not keep its value.
    if (id.is_number_unsigned()) return id.get<std::uint64_t>() < kMcpRequestIdLimit;
    if (id.is_number_integer()) {
        const auto value = id.get<std::int64_t>();
        return value > -static_cast<std::int64_t>(kMcpRequestIdLimit) &&
               value < static_cast<std::int64_t>(kMcpRequestIdLimit);
    }
    if (!mcp_text_of_size(id, 1, kMaxMcpFormIdBytes)) return false;
    const auto& text = id.get_ref<const std::string&>();
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Without the cast a byte from 0x80 up could be negative where char is signed, and would
        // then count as below 0x20, so text with accents would be refused.
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) return false;
        // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return false;
        }
    }
    return true;
}

// Space, CR and LF lie outside this range, so a value that passes cannot end its header line and
// begin another. Empty text fails as well.
bool is_mcp_header_value(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x21 && byte <= 0x7E;
    });
}

// 1 to 256 bytes, each 0x21 to 0x7E.
bool is_mcp_session_id_text(std::string_view text) {
    return text.size() <= kMaxMcpSessionIdBytes && is_mcp_header_value(text);
}

// `json` is one message in the whole body, `event_stream` a sequence of them; a request answered
// with `other` fails as a protocol error.
enum class McpReplyKind : std::uint8_t { json, event_stream, other };

// Judges the media type without its parameters: "application/json; charset=utf-8" is cut at the
// semicolon, trimmed and read as json. A missing header, or one with bytes outside tab and
// printable ASCII, is treated as empty and so ends up as `other`.
McpReplyKind mcp_reply_kind(const sync::HeaderList& headers) {
    std::string_view type = sync::find_header(headers, "Content-Type").value_or(std::string_view{});
    if (!std::all_of(type.begin(), type.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return c == '\t' || (byte >= 0x20 && byte <= 0x7E);
        })) {
        type = {};
    }
    type = type.substr(0, type.find(';'));
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    if (type == "text/event-stream") return McpReplyKind::event_stream;
    if (type == "application/json") return McpReplyKind::json;
    return McpReplyKind::other;
}

// Both refusals happen before anything is sent. send_mcp_request calls this ahead of setting
// `in_flight`, so a message refused here costs one request id but leaves the session usable.
RemoteResult<std::string> serialize_mcp_message(const Json& message) {
    std::string body;
    body.reserve(128);
    auto written = core::write_json_finite(message);
    if (!written) return mcp_error(RemoteMcpError::invalid_payload);
    body.append(*written);
    if (body.size() > kMaxMcpRequestBytes) return mcp_error(RemoteMcpError::capacity_exceeded);
    return body;
}

RemoteResult<Json> parse_mcp_message(std::string_view text) {
    core::JsonLimits limits;
    limits.max_bytes = kMaxMcpReplyBytes;
    // One string may fill nearly the whole reply: a tool result carries its own JSON document as
    // text inside the outer message. A smaller string limit would refuse results that the size
    // limit for the reply allows.
    limits.max_string_bytes = kMaxMcpReplyBytes;
    auto parsed = core::parse_strict(text, limits);
    if (!parsed) return mcp_error(RemoteMcpError::invalid_protocol);
    return std::move(*parsed);
}

}  // namespace

// ---- call context -----------------------------------------------------------

RemoteResult<RemoteCallContext> make_remote_call_context(const RemoteMcpSession& session,
                                                         const RemoteCallBudget& call_budget) {
    // The session's budget is copied and the copy gets the call's deadline, so both halves end at
    // the same moment while whatever else the session's budget holds stays in force. The session
    // itself is not changed, and its next call starts from its own budget again.
    RemoteCallContext context{session.budget, call_budget};
    context.session_budget.deadline = call_budget.deadline;
    if (auto error = check_remote_call_context(context)) return mcp_error(*error);
    return context;
}

// The session's budget is asked first, so its error is the one reported when both have run out.
RemoteStatus check_remote_call_context(const RemoteCallContext& context) {
    if (auto error = check_remote_call_budget(context.session_budget)) return error;
    return check_remote_call_budget(context.call_budget);
}

// ---- statuses and headers ---------------------------------------------------

bool is_not_executed_reply(long status, const sync::HeaderList& headers) {
    // Holds for a 503 that carries the header exactly once with the value "auth". The answer is
    // used as proof that a write did not run, so a doubtful reply has to give false: two such
    // headers make `seen` 2 and fail, even if both say "auth".
    if (status != 503) return false;
    std::size_t seen = 0;
    bool auth = false;
    for (const auto& [name, value] : headers) {
        // The lengths are compared first because std::equal is given no end for the second range
        // and would read past a shorter name.
        if (name.size() != kNotExecutedHeader.size() ||
            !std::equal(name.begin(), name.end(), kNotExecutedHeader.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
            continue;
        }
        ++seen;
        auth = value == "auth";
    }
    return seen == 1 && auth;
}

McpHttpFailure classify_mcp_status(long status, const sync::HeaderList& headers, bool session_id_sent) {
    using E = RemoteMcpError;
    // Must stay ahead of the 5xx case, since this reply is itself a 503 and would otherwise be
    // noted as "server_error".
    if (is_not_executed_reply(status, headers)) return {E::transport_unavailable, "not_executed"};
    if (status >= 300 && status <= 399) return {E::invalid_endpoint, "redirect"};
    if (status == 401 || status == 403) return {E::unauthorized, "unauthorized"};
    // The same status means two things: with a session id sent, the server no longer knows the
    // session; without one, the endpoint is not there. The error is the same, and the note tells
    // them apart.
    if (status == 404) return {E::transport_unavailable, session_id_sent ? "session_lost" : "not_found"};
    if (status == 409) return {E::conflict, "conflict"};
    if (status == 429) return {E::capacity_exceeded, "rate_limited"};
    if (status >= 500 && status <= 599) return {E::transport_unavailable, "server_error"};
    return {E::transport_unavailable, "other"};
}

std::string_view transport_failure_note(sync::TransportFailure failure) {
    switch (failure) {
        case sync::TransportFailure::connect: return "connect_failed";
        case sync::TransportFailure::timeout: return "timeout";
        default: return "send_failed";
    }
}

// Gives nullopt when the access token could not stand in a header. The built "Bearer" value is a
// second copy of the token; carry_mcp_exchange wipes it after the exchange.
std::optional<sync::HeaderList> mcp_request_headers(const RemoteMcpSession& session, bool with_body) {
    if (!is_mcp_header_value(session.access_token.view())) return std::nullopt;
    sync::HeaderList headers;
    std::string bearer = "Bearer ";
    bearer.append(session.access_token.view());
    headers.emplace_back("Authorization", std::move(bearer));
    headers.emplace_back("Accept", std::string(kMcpAcceptTypes));
    // The id and the protocol version go out together. Before the reply to initialize there is no
    // id, so that first request carries neither header.
    if (session.session_id) {
        headers.emplace_back(std::string(kMcpSessionIdHeader), std::string(session.session_id->view()));
        headers.emplace_back(std::string(kMcpProtocolVersionHeader), std::string(kMcpProtocolVersion));
    }
    if (with_body) headers.emplace_back("Content-Type", "application/json");
    return headers;
}

std::shared_ptr<const sync::HttpClient> build_mcp_http_client(std::string ca_file, core::async::Executor blocking) {
    sync::HttpClientSettings settings;
    settings.ca_file = std::move(ca_file);
    // A 3xx then comes back as a plain status, which classify_mcp_status turns into
    // invalid_endpoint, and the bearer token is not carried on to another address.
    settings.follow_redirects = false;
    settings.direct = true;
    // These three timeouts do not bound a call. That is done by wait_for_feed, which watches the
    // budgets, and by the feed's `abandoned` flag, which stops the transfer.
    settings.connect_timeout = kMcpClientBackstop;
    settings.read_timeout = kMcpClientBackstop;
    settings.total_timeout = kMcpClientBackstop;
    settings.max_body_bytes = kMaxMcpReplyBytes;
    // The head of a refusal is all that is judged.
    settings.max_error_body_bytes = 0;
    return std::make_shared<const sync::HttpClient>(sync::HeaderList{}, std::move(settings), std::move(blocking));
}

// ---- the reply as it arrives -------------------------------------------------

// Filled by the exchange's thread, read by the call's coroutine.
struct McpReplyFeed {
    // Guards the members below except `abandoned`. It is held for short copies and is not kept
    // across a co_await.
    std::mutex mutex;
    core::async::Notify arrived{core::async::Executor{}};
    // Known once the first piece of a success's body arrived, or at the end.
    std::optional<long> status;
    sync::HeaderList headers;
    std::string url;
    // Body bytes that have arrived but have not yet been handed out by read_piece, which empties
    // this string each time.
    std::string pending;
    // How many bytes of the client's growing body have been copied to `pending` so far. It counts
    // from the start of the body and does not go back when `pending` is emptied.
    std::size_t taken = 0;
    // The end of the exchange: the reply's final record, or no reply at all.
    std::optional<std::expected<sync::HttpResponse, sync::TransportError>> outcome;
    // Atomic because the transfer polls it on the blocking thread without taking the mutex, while
    // the coroutine's side sets it. Once true it stays true.
    std::atomic<bool> abandoned{false};

    void take(const sync::HttpResponse& so_far) {
        {
            std::lock_guard lock(mutex);
            // Status, headers and address are taken from the first piece alone; later pieces add
            // to the body.
            if (!status) {
                status = so_far.status;
                headers = so_far.headers;
                url = so_far.url;
            }
            // `so_far` holds the whole body up to now, not just the new part. If it had 100 bytes
            // at the last call and has 250 now, the last 150 are appended and `taken` becomes 250.
            pending.append(std::string_view(so_far.body).substr(taken));
            taken = so_far.body.size();
        }
        // Notified after the lock is released, so that the woken reader does not run straight into
        // a mutex still held here.
        arrived.notify_one();
    }

    void finish(std::expected<sync::HttpResponse, sync::TransportError> result) {
        {
            std::lock_guard lock(mutex);
            // Fills in the head of a reply that came without body pieces, such as a refusal or an
            // empty success. If take() ran before, the head and the bytes are already in place and
            // must not be added twice.
            if (result && !status) {
                status = result->status;
                headers = result->headers;
                url = result->url;
                // A refusal's body is not read; a success's arrived piece by piece.
                if (result->status >= 200 && result->status <= 299) {
                    pending.append(std::string_view(result->body).substr(taken));
                }
            }
            // Comes last because it moves `result` away, which the lines above still read. From
            // here a reader that finds `pending` empty knows that no more bytes will come.
            outcome = std::move(result);
        }
        arrived.notify_one();
    }
};

namespace {

// Waits until `ready` holds for the feed (looked at under its lock), racing
// both budgets: a wake-up on every piece, a look at the budgets every 10 ms
// and at the earlier deadline.
template <class Ready>
Task<RemoteStatus> wait_for_feed(const std::shared_ptr<McpReplyFeed>& feed, const RemoteCallContext& context,
                                 Ready ready) {
    for (;;) {
        {
            std::lock_guard lock(feed->mutex);
            // Readiness is looked at before the budgets, so a reply that is already there is
            // returned even if the time has just run out. Callers that must not use a late reply
            // check the budgets again themselves.
            if (ready(*feed)) co_return std::nullopt;
        }
        if (auto error = check_remote_call_context(context)) co_return error;
        const auto now = remote_clock(context.call_budget.clock).monotonic_now();
        const auto deadline = std::min(context.session_budget.deadline, context.call_budget.deadline);
        // A deadline 3 ms away gives a wait of 3 ms, one 5 seconds away gives a single tick, and
        // one already past gives zero instead of a negative wait. The short tick bounds how late a
        // budget that ends without a wake-up is noticed.
        const auto left = std::clamp<std::chrono::steady_clock::duration>(
            deadline - now, std::chrono::steady_clock::duration::zero(), kRemoteBudgetTick);
        co_await feed->arrived.notified_within(left);
    }
}

// The exchange on the client's blocking pool; the header values are wiped
// once libcurl is done with them.
Task<void> carry_mcp_exchange(std::shared_ptr<const sync::HttpClient> client, std::shared_ptr<sync::HttpRequest> request,
                          std::shared_ptr<McpReplyFeed> feed) {
    // The job holds shared pointers to the client, the request and the feed, so it can run on
    // after the call that started it has returned.
    auto job = [client, request, feed]() -> std::expected<sync::HttpResponse, sync::TransportError> {
        // Starts out as a failure so that an exception from perform() still leaves a valid
        // outcome. Without one, finish() would not be reached and the reader would wait until its
        // budget ran out.
        std::expected<sync::HttpResponse, sync::TransportError> result =
            std::unexpected(sync::TransportError{sync::TransportFailure::other, "exchange failed"});
        try {
            result = client->perform(*request, [feed] { return feed->abandoned.load(); });
        } catch (...) {
        }
        // Runs after success, failure and exception alike. It has to follow perform(), which still
        // reads the Authorization value from this request.
        for (auto& [name, value] : request->headers) core::wipe_secret(value);
        return result;
    };
    auto result = co_await core::async::run_blocking(client->blocking_executor(), std::move(job));
    feed->finish(std::move(result));
}

}  // namespace

McpResponse::McpResponse(long status, sync::HeaderList headers, std::shared_ptr<McpReplyFeed> feed)
    : status_(status), headers_(std::move(headers)), feed_(std::move(feed)) {}

// Dropping the response is how a caller stops reading: the blocking thread sees the flag at its
// next poll and gives up the transfer. After the end of the exchange the flag has no effect.
McpResponse::~McpResponse() {
    if (feed_) feed_->abandoned.store(true);
}

// Has three results: some bytes, an empty optional at the regular end of the body, or an error.
// Callers loop until the empty optional, or stop early and drop the response.
Task<RemoteResult<std::optional<std::string>>> McpResponse::read_piece(RemoteCallContext context) {
    auto waited = co_await wait_for_feed(feed_, context, [](const McpReplyFeed& feed) {
        return !feed.pending.empty() || feed.outcome.has_value();
    });
    if (waited) co_return mcp_error(*waited);
    std::lock_guard lock(feed_->mutex);
    // Bytes are handed out before the outcome is judged. If the connection broke after the last
    // piece, that piece is still delivered and the failure appears at the next call, so a final
    // result that arrived in time is not lost.
    if (!feed_->pending.empty()) co_return std::optional<std::string>(std::exchange(feed_->pending, {}));
    // Can be read without a test: the wait ended with `pending` or `outcome` set, and `pending`
    // was empty. The lock is still held here, so no co_await may be added below it.
    const auto& outcome = *feed_->outcome;
    if (!outcome) co_return mcp_error(RemoteMcpError::transport_unavailable);
    if (outcome->body_too_large) co_return mcp_error(RemoteMcpError::capacity_exceeded);
    if (outcome->body_error) co_return mcp_error(RemoteMcpError::transport_unavailable);
    co_return std::optional<std::string>{};
}

// ---- posting ------------------------------------------------------------------

Task<RemoteResult<McpResponse>> post_mcp_message(std::shared_ptr<RemoteMcpSession> session, RemoteCallContext context,
                                                 McpHttpRequest request) {
    // The checks down to the client test run before anything is sent. Returning from them leaves
    // `write_armed` and `maybe_executed` as they were, so a write refused here does not count as
    // possibly run.
    if (auto error = check_remote_call_context(context)) co_return mcp_error(*error);
    auto url = mcp_endpoint_url(session->server_origin, kMcpEndpointPath);
    if (!url) co_return mcp_error(RemoteMcpError::invalid_endpoint);
    auto headers = mcp_request_headers(*session, request.body.has_value());
    if (!headers) co_return mcp_error(RemoteMcpError::invalid_payload);
    if (!session->http) co_return mcp_error(RemoteMcpError::transport_unavailable);

    auto http = std::make_shared<sync::HttpRequest>();
    http->method = request.method;
    http->url = *url;
    http->headers = std::move(*headers);
    http->body = std::move(request.body);
    http->max_body_bytes = request.max_reply_bytes;
    auto feed = std::make_shared<McpReplyFeed>();
    http->on_body_piece = [feed](const sync::HttpResponse& so_far) { feed->take(so_far); };

    const bool session_id_sent = session->session_id.has_value();
    // Taking the flag with exchange() makes it cover one POST; the next is unarmed unless the flag
    // is set again. A DELETE does not consume it, because the method is tested first.
    const bool armed = request.method == "POST" && session->write_armed.exchange(false);
    // Raised before the exchange starts, since from then on the server may act on the request at a
    // moment this side cannot see. It is lowered below on evidence that the write did not run; a
    // timeout or a lost connection leaves it raised.
    if (armed) session->maybe_executed = true;

    auto executor = co_await asio::this_coro::executor;
    // The exchange runs beside this coroutine and is not awaited. The two meet in the feed, which
    // both own.
    core::async::spawn(executor, "mcp exchange", carry_mcp_exchange(session->http, http, feed));
    // Abandons the exchange on every way out but the hand-over of the reply.
    struct Abandon {
        std::shared_ptr<McpReplyFeed> feed;
        ~Abandon() {
            if (feed) feed->abandoned.store(true);
        }
    } abandon{feed};

    if (auto error = co_await wait_for_feed(feed, context, [](const McpReplyFeed& f) {
            return f.status.has_value() || f.outcome.has_value();
        })) {
        co_return mcp_error(*error);
    }
    long status = 0;
    sync::HeaderList reply_headers;
    std::string reply_url;
    {
        std::lock_guard lock(feed->mutex);
        // No status means that the exchange ended without a reply, as finish() sets one for each
        // reply it gets. So `outcome` is present and holds an error, and error() may be read.
        if (!feed->status) {
            const auto failure = feed->outcome->error().kind;
            // A failed connect shows that the request did not leave this side. After a timeout or
            // a broken transfer the server may have received it, so the flag stays.
            if (armed && failure == sync::TransportFailure::connect) session->maybe_executed = false;
            co_return mcp_error(RemoteMcpError::transport_unavailable);
        }
        // Copied under the lock so that the checks below can run without it while the exchange
        // thread goes on adding body bytes.
        status = *feed->status;
        reply_headers = feed->headers;
        reply_url = feed->url;
    }
    // These answers mean that the request was turned away before it ran. A 500 leaves
    // `maybe_executed` true, and so does a 404 when no session id was sent, because neither says
    // what happened to the write.
    if (armed && (status == 401 || status == 403 || status == 409 || status == 429 ||
                  (status == 404 && session_id_sent) || is_not_executed_reply(status, reply_headers))) {
        session->maybe_executed = false;
    }
    // Comes after the flag is settled, so that a call whose time has just run out still records
    // what the status has shown.
    if (auto error = check_remote_call_context(context)) co_return mcp_error(*error);
    if (reply_url != *url) co_return mcp_error(RemoteMcpError::invalid_endpoint);
    // Once the session has an id, a reply may omit the header but not name another id. While none
    // is held, as during initialize, the header passes here and send_mcp_request stores it.
    if (const auto id = sync::find_header(reply_headers, kMcpSessionIdHeader);
        id && session->session_id && *id != session->session_id->view()) {
        co_return mcp_error(RemoteMcpError::invalid_protocol);
    }
    // A 405 to the DELETE is how a server says that clients cannot end sessions themselves; it is
    // handed back as a reply, so that end_remote_session can drop the id.
    if ((status >= 200 && status <= 299) || (status == 405 && request.method == "DELETE")) {
        // Empties the guard so that leaving this function does not stop the transfer. From here
        // the McpResponse holds that duty and its destructor sets the flag.
        abandon.feed.reset();
        co_return McpResponse(status, std::move(reply_headers), std::move(feed));
    }
    co_return mcp_error(classify_mcp_status(status, reply_headers, session_id_sent).error);
}

// ---- the event stream -----------------------------------------------------------

RemoteResult<std::vector<Json>> McpEventStreamParser::feed(std::string_view piece) {
    // `lines_` holds just the unfinished rest of earlier pieces, so this bounds that rest plus the
    // new piece. The text of an event spread over many lines is bounded separately in take_line.
    if (lines_.size() + piece.size() > kMaxMcpReplyBytes) return mcp_error(RemoteMcpError::capacity_exceeded);
    lines_.append(piece);
    return take_lines(false);
}

// Settles a carriage return left at the very end of the buffer. A last line without a line break
// is not taken, and an event without its closing blank line yields no message.
RemoteResult<std::vector<Json>> McpEventStreamParser::finish() { return take_lines(true); }

RemoteResult<std::vector<Json>> McpEventStreamParser::take_lines(bool at_end) {
    std::vector<Json> messages;
    std::size_t start = 0;
    for (;;) {
        const auto end = lines_.find_first_of("\r\n", start);
        if (end == std::string::npos) break;
        std::size_t next = end + 1;
        // Lines may end in LF, CR or CRLF. If a piece ended in "data: x\r" and the line were taken
        // at once, a "\n" opening the next piece would look like a blank line and dispatch the
        // event before its remaining data lines arrived.
        if (lines_[end] == '\r') {
            // A carriage return that ends the buffer may be the first half of CRLF.
            if (end + 1 == lines_.size() && !at_end) break;
            if (end + 1 < lines_.size() && lines_[end + 1] == '\n') next = end + 2;
        }
        if (auto error = take_line(std::string_view(lines_).substr(start, end - start), messages)) {
            return mcp_error(*error);
        }
        start = next;
    }
    // Erased once after the loop: the views passed to take_line point into this buffer, and
    // `start` and `end` are offsets from its beginning.
    lines_.erase(0, start);
    if (lines_.size() > kMaxMcpReplyBytes) return mcp_error(RemoteMcpError::capacity_exceeded);
    return messages;
}

RemoteStatus McpEventStreamParser::take_line(std::string_view line, std::vector<Json>& messages) {
    // A byte order mark is dropped from the first line of the stream alone; later on the same
    // three bytes are part of the line.
    if (first_line_) {
        first_line_ = false;
        if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    }
    if (line.size() > kMaxMcpReplyBytes) return RemoteMcpError::capacity_exceeded;
    if (line.empty()) {
        // Each blank line counts, even one that closes an event without data, so a stream of
        // nothing but blank lines also comes to an end.
        if (++dispatched_ > kMaxMcpStreamEvents) return RemoteMcpError::capacity_exceeded;
        // Text and type are both reset before they are judged, so nothing of this event carries
        // over into the next.
        std::string data = std::exchange(data_, {});
        const auto type = std::exchange(event_type_, std::nullopt);
        if (data.empty()) return std::nullopt;
        if (type && *type != "message") return RemoteMcpError::invalid_protocol;
        // Removes the newline that the data branch adds after each line: "data: a" and "data: b"
        // were stored as "a\nb\n" and become "a\nb". A lone "data:" leaves nothing and is skipped.
        data.pop_back();
        if (data.empty()) return std::nullopt;
        auto message = parse_mcp_message(data);
        if (!message) return message.error();
        messages.push_back(std::move(*message));
        return std::nullopt;
    }
    if (line.front() == ':') return std::nullopt;
    // A line without a colon is a field name with an empty value. After the colon a single space
    // is dropped, so "data:  x" gives " x" with one space left.
    const auto colon = line.find(':');
    const std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (field == "event") {
        if (!core::is_valid_utf8(value)) return RemoteMcpError::invalid_protocol;
        if (value.size() > kMaxMcpEventTypeBytes) return RemoteMcpError::capacity_exceeded;
        event_type_ = std::string(value);
    } else if (field == "data") {
        // The extra 1 is the newline appended below. Fields other than `event` and `data`, such as
        // `id` and `retry`, fall through and are ignored.
        if (data_.size() + value.size() + 1 > kMaxMcpReplyBytes) return RemoteMcpError::capacity_exceeded;
        data_.append(value);
        data_.push_back('\n');
    }
    return std::nullopt;
}

// ---- classifying what arrives ------------------------------------------------

namespace {

RemoteResult<std::optional<Json>> read_mcp_form_request(const Json& message, McpExchangeState& state,
                                                    const RemoteMcpSession& session) {
    // The caller has made sure that `method` and `id` exist; reading a missing key from a const
    // object with [] is not allowed.
    if (!mcp_is_text(message["method"], "elicitation/create")) return mcp_error(RemoteMcpError::invalid_protocol);
    if (!session.account_verified) return mcp_error(RemoteMcpError::invalid_protocol);
    const auto& id = message["id"];
    if (!is_valid_server_request_id(id)) return mcp_error(RemoteMcpError::invalid_protocol);
    if (state.form_requests.size() >= kMaxFormRequestsPerExchange) return mcp_error(RemoteMcpError::invalid_protocol);
    for (const auto& earlier : state.form_requests) {
        if (core::same_json_value(earlier["id"], id)) return mcp_error(RemoteMcpError::invalid_protocol);
    }
    Json copy = Json::object();
    copy["id"] = id;
    if (const Json* params = mcp_member(message, "params")) copy["params"] = *params;
    state.form_requests.push_back(std::move(copy));
    // No form relay on this session: nobody could answer the form, so the
    // call ends here and no answer goes to the server.
    return mcp_error(RemoteMcpError::invalid_protocol);
}

// Log and progress messages need an object as `params`, but their content is not used. A
// cancellation must name a form request recorded in this exchange. Another method, for example
// "notifications/tools/list_changed", ends the call as a protocol error.
RemoteResult<std::optional<Json>> read_mcp_notification(const Json& message, const McpExchangeState& state) {
    const auto& method = message["method"].get_ref<const std::string&>();
    const Json* params = mcp_member(message, "params");
    if (method == "notifications/message" || method == "notifications/progress") {
        if (params == nullptr || !params->is_object()) return mcp_error(RemoteMcpError::invalid_protocol);
        return mcp_consumed();
    }
    if (method != "notifications/cancelled") return mcp_error(RemoteMcpError::invalid_protocol);
    if (params == nullptr || !params->is_object()) return mcp_error(RemoteMcpError::invalid_protocol);
    for (const auto& item : params->items()) {
        if (item.key() != "requestId" && item.key() != "reason" && item.key() != "_meta") {
            return mcp_error(RemoteMcpError::invalid_protocol);
        }
    }
    if (const Json* reason = mcp_member(*params, "reason"); reason != nullptr && !reason->is_string()) {
        return mcp_error(RemoteMcpError::invalid_protocol);
    }
    const Json* request_id = mcp_member(*params, "requestId");
    if (request_id == nullptr) return mcp_error(RemoteMcpError::invalid_protocol);
    for (const auto& form : state.form_requests) {
        if (core::same_json_value(form["id"], *request_id)) return mcp_consumed();
    }
    return mcp_error(RemoteMcpError::invalid_protocol);
}

}  // namespace

// Sorts one message by its members: `method` with `id` is a request from the server, `method`
// alone a notification, anything else must be the response to this exchange. The result is a final
// value, an empty optional for a message that was consumed, or an error that ends the call.
RemoteResult<std::optional<Json>> read_mcp_reply(const Json& message, McpExchangeState& state,
                                                 const RemoteMcpSession& session, const RemoteCallContext& context) {
    if (!is_mcp_jsonrpc_object(message)) return mcp_error(RemoteMcpError::invalid_protocol);
    if (const Json* method = mcp_member(message, "method")) {
        if (auto error = check_remote_call_context(context)) return mcp_error(*error);
        if (!method->is_string() || message.contains("result") || message.contains("error")) {
            return mcp_error(RemoteMcpError::invalid_protocol);
        }
        if (message.contains("id")) return read_mcp_form_request(message, state, session);
        return read_mcp_notification(message, state);
    }
    if (message.contains("params")) return mcp_error(RemoteMcpError::invalid_protocol);
    const Json* id = mcp_member(message, "id");
    // A missing id, one that is not a non-negative integer and one that belongs to another request
    // all fail here, since mcp_request_id_of gives nullopt for what it cannot read.
    if (id == nullptr || mcp_request_id_of(*id) != state.request_id) return mcp_error(RemoteMcpError::invalid_protocol);
    const Json* result = mcp_member(message, "result");
    // Passes when `result` is there and `error` is not. Both together make the two sides equal;
    // neither does the same; `error` alone is caught by the second test. So an error response from
    // the server also ends as invalid_protocol, and its content is not read.
    if ((result != nullptr) == message.contains("error") || result == nullptr) {
        return mcp_error(RemoteMcpError::invalid_protocol);
    }
    Json value = *result;
    if (auto error = check_remote_call_context(context)) return mcp_error(*error);
    return std::optional<Json>(std::move(value));
}

// ---- one request, one notification, the end ---------------------------------

Task<RemoteResult<Json>> send_mcp_request(std::shared_ptr<RemoteMcpSession> session, RemoteCallContext context,
                                          std::string method, std::optional<Json> params, bool capture_session_id) {
    if (auto error = check_remote_call_context(context)) co_return mcp_error(*error);
    // Ids rise by one per request and are not reused in a session, even if the message is then
    // refused, so a late response cannot match a newer request.
    if (session->next_request_id >= kMcpRequestIdLimit) co_return mcp_error(RemoteMcpError::capacity_exceeded);
    McpExchangeState state;
    state.request_id = session->next_request_id++;
    Json message = Json::object();
    message["jsonrpc"] = "2.0";
    message["id"] = state.request_id;
    message["method"] = std::move(method);
    if (params) message["params"] = std::move(*params);
    auto body = serialize_mcp_message(message);
    if (!body) co_return mcp_error(body.error());

    // Cleared again at the very end, after full success. Each error return in between leaves it
    // set on purpose of the later checks: is_session_usable and verify_session_account refuse a
    // session whose last exchange did not finish.
    session->in_flight = true;
    // Named first: g++ 12 destroys a braced argument of a call inside co_await twice.
    McpHttpRequest post{"POST", std::move(*body)};
    auto response = co_await post_mcp_message(session, context, std::move(post));
    if (!response) co_return mcp_error(response.error());
    // The id is stored before the status and the body are judged. If one of them then fails the
    // open, end_remote_session still knows which session to delete.
    if (capture_session_id) {
        const auto id = sync::find_header(response->headers(), kMcpSessionIdHeader);
        if (!id || !is_mcp_session_id_text(*id)) co_return mcp_error(RemoteMcpError::invalid_protocol);
        session->session_id.emplace(std::string(*id));
    }
    // post_mcp_message lets each 2xx through; a request needs a body with its response, so here
    // 200 alone will do.
    if (response->status() != 200) co_return mcp_error(RemoteMcpError::invalid_protocol);
    const McpReplyKind kind = mcp_reply_kind(response->headers());
    if (kind == McpReplyKind::other) co_return mcp_error(RemoteMcpError::invalid_protocol);

    std::optional<Json> final_result;
    if (kind == McpReplyKind::event_stream) {
        McpEventStreamParser parser;
        // Classifies a batch in order; a message after the final result is a fault.
        const auto classify = [&](std::vector<Json> messages, bool rest_unread) -> RemoteStatus {
            for (std::size_t i = 0; i < messages.size(); ++i) {
                auto step = read_mcp_reply(messages[i], state, *session, context);
                if (!step) return step.error();
                if (!*step) continue;
                // Within one piece the final result has to be the last message. A progress
                // notification before it is consumed and passes; the same notification behind it
                // fails the call.
                if (i + 1 < messages.size() && !rest_unread) return RemoteMcpError::invalid_protocol;
                final_result = std::move(**step);
                return std::nullopt;
            }
            return std::nullopt;
        };
        // Stops at the final result without waiting for the server to close the stream. When
        // `response` goes out of scope, the rest of the transfer is abandoned.
        while (!final_result) {
            auto piece = co_await response->read_piece(context);
            if (!piece) co_return mcp_error(piece.error());
            // An empty piece marks the end of the body, so the parser is asked for what it still
            // holds. If that brings no final result either, the loop ends and the call fails.
            auto messages = *piece ? parser.feed(**piece) : parser.finish();
            if (!messages) co_return mcp_error(messages.error());
            if (auto error = classify(std::move(*messages), !*piece)) co_return mcp_error(*error);
            if (!*piece) break;
        }
        if (!final_result) co_return mcp_error(RemoteMcpError::invalid_protocol);
    } else {
        std::string text;
        for (;;) {
            auto piece = co_await response->read_piece(context);
            if (!piece) co_return mcp_error(piece.error());
            if (!*piece) break;
            text.append(**piece);
        }
        auto parsed = parse_mcp_message(text);
        if (!parsed) co_return mcp_error(parsed.error());
        auto step = read_mcp_reply(*parsed, state, *session, context);
        if (!step) co_return mcp_error(step.error());
        // A JSON body holds the final response and nothing else.
        if (!*step) co_return mcp_error(RemoteMcpError::invalid_protocol);
        final_result = std::move(**step);
    }
    // Stands before the flag is cleared: if the time ran out at the last moment, the result is
    // dropped and the session stays barred, as after any other unfinished exchange.
    if (auto error = check_remote_call_context(context)) co_return mcp_error(*error);
    session->in_flight = false;
    co_return std::move(*final_result);
}

// A notification has no id and gets no response, so `in_flight` and the id counter are not
// touched. The server may confirm it with 200, 202 or 204.
Task<RemoteStatus> send_mcp_notification(std::shared_ptr<RemoteMcpSession> session, RemoteCallContext context,
                                         Json message) {
    auto body = serialize_mcp_message(message);
    if (!body) co_return body.error();
    McpHttpRequest post{"POST", std::move(*body), kMaxMcpOneWayReplyBytes};
    auto response = co_await post_mcp_message(session, context, std::move(post));
    if (!response) co_return response.error();
    const long status = response->status();
    if (status != 200 && status != 202 && status != 204) co_return RemoteMcpError::invalid_protocol;
    for (;;) {
        auto piece = co_await response->read_piece(context);
        if (!piece) co_return piece.error();
        if (!*piece) break;
        // The body is read to its end and may hold blanks alone: "\r\n" passes, "{}" is a protocol
        // error, because it would be an answer to something that asks for none.
        const bool blank = std::all_of((*piece)->begin(), (*piece)->end(), [](char c) {
            return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
        });
        if (!blank) co_return RemoteMcpError::invalid_protocol;
    }
    co_return check_remote_call_context(context);
}

// May be called again. After a DELETE that failed the id is still held, so the next call tries
// once more; when the id is gone it returns at once with success.
Task<RemoteStatus> end_remote_session(std::shared_ptr<RemoteMcpSession> session, RemoteCallBudget budget) {
    if (session->ended && !session->session_id) co_return std::nullopt;
    // Set before the budget is looked at and before the wait, so that other users of the shared
    // session find it unusable from this point, however the DELETE turns out.
    session->ended = true;
    session->account_verified = false;
    if (auto error = check_remote_call_budget(budget)) co_return error;
    if (!session->session_id) co_return std::nullopt;
    // The session's own budget may be the reason it ends: the end runs under the given one alone.
    RemoteCallContext context{budget, budget};
    McpHttpRequest del{"DELETE", std::nullopt, 0};
    auto response = co_await post_mcp_message(session, context, std::move(del));
    if (!response) co_return response.error();
    // Dropped after an accepted DELETE and not earlier, because the request itself needs the id in
    // its header and a later retry would need it too.
    session->session_id.reset();
    co_return std::nullopt;
}

// An empty status means usable. Budget errors come first, then `unavailable` for the session's
// state, then account_mismatch for a session whose account has not been verified.
RemoteStatus is_session_usable(const RemoteMcpSession& session, const RemoteCallBudget& budget) {
    auto context = make_remote_call_context(session, budget);
    if (!context) return context.error();
    if (!session.initialized || session.in_flight || session.failed || session.ended) {
        return RemoteMcpError::unavailable;
    }
    if (!session.account_verified) return RemoteMcpError::account_mismatch;
    return std::nullopt;
}

// ---- execute_code ----------------------------------------------------------------

RemoteResult<Json> shape_execute_code_result(const Json& result) {
    // The server sends the same object twice, as JSON text in the single content item and as
    // `structuredContent`. Both must be equal, and the parsed text is returned. Each departure
    // from this shape gives the same error.
    constexpr auto bad = RemoteMcpError::invalid_protocol;
    if (!result.is_object()) return mcp_error(bad);
    const Json* content = mcp_member(result, "content");
    if (content == nullptr || !content->is_array() || content->size() != 1) return mcp_error(bad);
    const Json& item = content->front();
    const Json* type = mcp_member(item, "type");
    const Json* text = mcp_member(item, "text");
    if (type == nullptr || !mcp_is_text(*type, "text") || text == nullptr || !text->is_string()) return mcp_error(bad);
    auto parsed = parse_mcp_message(text->get_ref<const std::string&>());
    if (!parsed || !parsed->is_object()) return mcp_error(bad);
    const Json* success = mcp_member(*parsed, "success");
    if (success == nullptr || !success->is_boolean()) return mcp_error(bad);
    const Json* catalog = mcp_member(*parsed, "catalogVersion");
    if (catalog == nullptr || !mcp_text_of_size(*catalog, 1, kMaxShapedCatalogVersionBytes)) return mcp_error(bad);
    const Json* structured = mcp_member(result, "structuredContent");
    if (structured == nullptr || !core::same_json_value(*structured, *parsed)) return mcp_error(bad);
    if (const Json* is_error = mcp_member(result, "isError")) {
        if (!is_error->is_boolean()) return mcp_error(bad);
        // An error flag beside "success": true contradicts itself and is refused. A result with
        // "success": false passes with or without the flag, so callers have to read `success`
        // themselves.
        if (is_error->get<bool>() && success->get<bool>()) return mcp_error(bad);
    }
    return std::move(*parsed);
}

namespace {

// The account a whoami result names, or "invalidProtocol".
RemoteResult<core::Uuid> whoami_account(const Json& shaped) {
    constexpr auto bad = RemoteMcpError::invalid_protocol;
    if (const Json* success = mcp_member(shaped, "success"); success == nullptr || *success != true) return mcp_error(bad);
    // A cut-off output may have lost part of the answer, so it cannot prove the account. The
    // member may be absent or false; `return_value_error` on the next check must be absent
    // altogether.
    if (const Json* truncated = mcp_member(shaped, "output_truncated"); truncated != nullptr && *truncated == true) {
        return mcp_error(bad);
    }
    if (mcp_member(shaped, "return_value_error") != nullptr) return mcp_error(bad);
    const Json* value = mcp_member(shaped, "return_value");
    if (value == nullptr || !value->is_object()) return mcp_error(bad);
    const Json* user = mcp_member(*value, "userId");
    if (user == nullptr || !user->is_string()) return mcp_error(bad);
    const auto& text = user->get_ref<const std::string&>();
    const auto id = core::parse_uuid(text);
    // Writing the id back and comparing refuses other spellings of the same UUID that the parser
    // may accept. A default Uuid names no account and is refused too.
    if (!id || *id == core::Uuid{} || id->to_string() != text) return mcp_error(bad);
    return *id;
}

}  // namespace

// Asks the server, through the execute_code tool, which account the token belongs to. It repeats
// the state checks instead of calling is_session_usable, because that would refuse a session that
// is not verified yet, which is the normal case here.
Task<RemoteStatus> verify_session_account(std::shared_ptr<RemoteMcpSession> session, RemoteCallBudget budget,
                                          core::Uuid expected) {
    auto context = make_remote_call_context(*session, budget);
    if (!context) co_return context.error();
    if (!session->initialized || session->in_flight || session->failed || session->ended) {
        co_return RemoteMcpError::unavailable;
    }
    // A session belongs to one account for its whole life: once verified for one, a call that
    // expects another marks it failed without asking the server.
    if (expected == core::Uuid{} || (session->account_verified && session->verified_account != expected)) {
        session->failed = true;
        co_return RemoteMcpError::account_mismatch;
    }
    Json params = {{"name", "execute_code"}, {"arguments", {{"code", std::string(kWhoamiCode)}}}};
    auto result = co_await send_mcp_request(session, *context, "tools/call", std::move(params));
    // Gathers the transport, shape and account errors into one value, so that a single place below
    // marks the session failed for all of them.
    const auto account = [&]() -> RemoteResult<core::Uuid> {
        if (!result) return mcp_error(result.error());
        auto shaped = shape_execute_code_result(*result);
        if (!shaped) return mcp_error(shaped.error());
        auto named = whoami_account(*shaped);
        if (named && *named != expected) return mcp_error(RemoteMcpError::account_mismatch);
        return named;
    }();
    if (!account) {
        session->failed = true;
        co_return account.error();
    }
    // If the budget ran out after a good answer, the error is returned with neither `failed` nor
    // `account_verified` changed.
    if (auto error = check_remote_call_context(*context)) co_return error;
    session->account_verified = true;
    session->verified_account = *account;
    co_return std::nullopt;
}

std::optional<std::string> read_remote_error_code(std::string_view body) {
    constexpr std::size_t kMaxErrorBodyBytes = 65'536;
    // The size is tested before the parse, so an oversized body costs no work.
    if (body.size() > kMaxErrorBodyBytes) return std::nullopt;
    const auto parsed = core::parse_strict(body);
    if (!parsed) return std::nullopt;
    const Json* error = mcp_member(*parsed, "error");
    // Two forms are understood: {"error":"busy"} and {"error":{"code":"busy"}} both give "busy".
    // Another type, or an object without a text `code`, gives nullopt.
    if (error != nullptr && error->is_object()) error = mcp_member(*error, "code");
    if (error == nullptr || !error->is_string()) return std::nullopt;
    return error->get<std::string>();
}

// ---- the session open ------------------------------------------------------------

namespace {

// Writes to the session after all checks have passed, so a refused result leaves no version or
// instructions behind. The protocol version has to equal the one offered; there is no falling back
// to an older one.
RemoteStatus check_initialize_result(const Json& result, RemoteMcpSession& session) {
    constexpr auto bad = RemoteMcpError::invalid_protocol;
    if (!result.is_object()) return bad;
    const Json* version = mcp_member(result, "protocolVersion");
    if (version == nullptr || !mcp_is_text(*version, kMcpProtocolVersion)) return bad;
    const Json* capabilities = mcp_member(result, "capabilities");
    const Json* tools = capabilities != nullptr ? mcp_member(*capabilities, "tools") : nullptr;
    if (tools == nullptr || !tools->is_object()) return bad;
    const Json* server = mcp_member(result, "serverInfo");
    if (server == nullptr || !server->is_object()) return bad;
    const Json* name = mcp_member(*server, "name");
    const Json* server_version = mcp_member(*server, "version");
    if (name == nullptr || !mcp_text_of_size(*name, 1, kMaxMcpServerNameBytes)) return bad;
    if (server_version == nullptr || !mcp_text_of_size(*server_version, 1, kMaxMcpServerVersionBytes)) return bad;
    // send_mcp_request has stored the id from the reply's header by now; without one the later
    // requests could not name their session.
    if (!session.session_id) return bad;
    const Json* instructions = mcp_member(result, "instructions");
    if (instructions != nullptr && !mcp_text_of_size(*instructions, 0, kMaxMcpInstructionsBytes)) return bad;
    session.protocol_version = std::string(kMcpProtocolVersion);
    if (instructions != nullptr) session.instructions = instructions->get<std::string>();
    return std::nullopt;
}

// The schema must name the policy, not just take a string: {"type":"string"} alone gives false,
// while an enum that lists "divuved-v1" among others gives true. If both `const` and `enum` are
// present, each has to admit it.
bool confirmation_policy_declared(const Json* schema) {
    if (!schema_has_type(schema, "string")) return false;
    const Json* constant = mcp_member(*schema, "const");
    const Json* choices = mcp_member(*schema, "enum");
    if (constant == nullptr && choices == nullptr) return false;
    if (constant != nullptr && !mcp_is_text(*constant, kMcpConfirmationPolicy)) return false;
    if (choices != nullptr && (!choices->is_array() || std::none_of(choices->begin(), choices->end(), [](const Json& c) {
                                   return mcp_is_text(c, kMcpConfirmationPolicy);
                               }))) {
        return false;
    }
    return true;
}

// Collects into `found` and assigns at the end, so a list that fails midway leaves the session's
// capabilities unchanged. An empty list is reported with the same error as one that is too long.
RemoteStatus read_mcp_tool_list(const Json& result, RemoteMcpCapabilities& capabilities) {
    constexpr auto bad = RemoteMcpError::invalid_protocol;
    const Json* tools = mcp_member(result, "tools");
    if (tools == nullptr || !tools->is_array()) return bad;
    if (tools->empty() || tools->size() > kMaxMcpTools) return RemoteMcpError::capacity_exceeded;
    std::set<std::string> names;
    const Json* execute_code = nullptr;
    RemoteMcpCapabilities found;
    for (const auto& tool : *tools) {
        const Json* name = mcp_member(tool, "name");
        const Json* schema = mcp_member(tool, "inputSchema");
        if (name == nullptr || !mcp_text_of_size(*name, 1, kMaxMcpToolNameBytes)) return bad;
        if (schema == nullptr || !schema->is_object()) return bad;
        // A repeated name is refused; otherwise the order of the list would decide which of two
        // execute_code schemas counts.
        if (!names.insert(name->get<std::string>()).second) return bad;
        if (mcp_is_text(*name, "execute_code")) execute_code = schema;
        if (mcp_is_text(*name, kCoachingSkillTool)) found.coaching_skill = true;
    }
    if (execute_code == nullptr) return bad;
    const Json* properties = mcp_member(*execute_code, "properties");
    const auto property = [&](std::string_view key) { return properties ? mcp_member(*properties, key) : nullptr; };
    const Json* allowed = property("allowed_functions");
    // The order matters: `allowed` may be null, and it is dereferenced after schema_has_type has
    // confirmed that it is there.
    found.allowed_functions =
        schema_has_type(allowed, "array") && schema_has_type(mcp_member(*allowed, "items"), "string");
    found.catalog_version = schema_has_type(property("expected_catalog_version"), "string");
    found.confirmation_policy = confirmation_policy_declared(property("confirmation_policy"));
    found.output_cap = schema_has_type(property("max_output_bytes"), "integer");
    capabilities = found;
    return std::nullopt;
}

// `initialize_sent` is written through a reference into the caller's frame, so the caller has to
// await this task directly. It tells whether the server may hold something that needs ending.
Task<RemoteStatus> open_mcp_session_steps(std::shared_ptr<RemoteMcpSession> session, RemoteCallBudget budget,
                              core::Uuid account, std::string client_version, bool& initialize_sent) {
    auto context = make_remote_call_context(*session, budget);
    if (!context) co_return context.error();
    // The address and the client are tested here as well as in post_mcp_message, so that these
    // failures return while `initialize_sent` is still false and no end is attempted.
    if (auto url = mcp_endpoint_url(session->server_origin, kMcpEndpointPath); !url) co_return url.error();
    if (!session->http) co_return RemoteMcpError::transport_unavailable;

    Json params = {
        {"protocolVersion", std::string(kMcpProtocolVersion)},
        {"capabilities", Json::object()},
        {"clientInfo", {{"name", std::string(kMcpClientInfoName)}, {"version", std::move(client_version)}}},
    };
    // Set before the send, because a request that failed on this side may still have reached the
    // server.
    initialize_sent = true;
    auto initialized = co_await send_mcp_request(session, *context, "initialize", std::move(params), true);
    if (!initialized) co_return initialized.error();
    if (auto error = check_initialize_result(*initialized, *session)) co_return error;

    const Json notification = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
    if (auto error = co_await send_mcp_notification(session, *context, notification)) co_return error;
    // Set once the server has accepted the notification. verify_session_account requires it, so
    // the account check cannot move above this line.
    session->initialized = true;

    if (auto error = co_await verify_session_account(session, budget, account)) co_return error;

    // Asked again after each wait, since the shared session may have been ended or its budget used
    // up in the meantime.
    if (auto error = is_session_usable(*session, budget)) co_return error;
    auto listed = co_await send_mcp_request(session, *context, "tools/list", std::nullopt);
    if (!listed) co_return listed.error();
    if (auto error = read_mcp_tool_list(*listed, session->capabilities)) co_return error;

    if (auto error = is_session_usable(*session, budget)) co_return error;
    // Without these two arguments a call could not be limited to named functions or bound to the
    // confirmation policy, so the session is not opened. The catalog version and the output cap
    // are recorded but not required.
    if (!session->capabilities.allowed_functions || !session->capabilities.confirmation_policy) {
        co_return RemoteMcpError::unavailable;
    }
    co_return check_remote_call_context(*context);
}

}  // namespace

// Hands out a session after each opening step has succeeded. On failure the caller gets the first
// error, and what was begun on the server is ended here.
Task<RemoteResult<std::shared_ptr<RemoteMcpSession>>> open_remote_mcp_session(RemoteSessionOpening opening,
                                                                              RemoteCallBudget call_budget) {
    {
        // The check works on a copy of the token and returns its text; that returned copy is wiped
        // at once, while the token itself moves on into the session.
        auto checked = check_bearer_token_text(std::string(opening.access_token.view()));
        if (!checked) co_return mcp_error(RemoteMcpError::invalid_payload);
        core::wipe_secret(*checked);
    }
    auto session = std::make_shared<RemoteMcpSession>();
    session->server_origin = std::move(opening.server_origin);
    session->access_token = std::move(opening.access_token);
    session->http = std::move(opening.http);
    session->budget = std::move(opening.session_budget);

    bool initialize_sent = false;
    auto error = co_await open_mcp_session_steps(session, call_budget, opening.account_id, std::move(opening.client_version),
                                     initialize_sent);
    if (!error) co_return session;
    // Logged while the call's budget still stands, so an open that was cancelled or ran out of
    // time does not appear as a fault of the server.
    if (!check_remote_call_budget(call_budget)) {
        log_remote_step_failure(session->server_origin, "session", std::nullopt, *error);
    }
    if (initialize_sent) {
        session->failed = true;
        // Nothing the server began for this open is left behind; how the end went does not change the error.
        (void)co_await end_remote_session(session, new_detached_call_budget(session->budget.clock));
    }
    co_return mcp_error(*error);
}

}  // namespace zv::engineer
