#pragma once

// The one HTTP client of the backend connection: libcurl with a small pool of
// reusable handles (and so of live connections), the default headers every
// backend request carries, and the client limits set at creation. A request
// is one blocking exchange, run on the blocking pool so that no runtime
// thread waits on the network; a caller may abandon it while it runs.
//
// A request that carries credentials (an "Authorization" header) goes to an
// https URL only, verified against the system's trust store or the CA file
// of the settings; plain HTTP for such requests exists only in builds made
// with ZV_PLAIN_HTTP_BACKEND (see docs/architecture.md).

#include "core/async.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::sync {

// Headers in the order they are sent or were received; names keep their case
// and are compared without it.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first value of `name`, none when the header is absent.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name);

// The announced Content-Length: none when absent or unreadable, the largest
// size for one past what a size holds.
std::optional<std::size_t> announced_length(const HeaderList& headers);

// A header name or value without the blanks around it (and the line end a
// received header line carries).
std::string_view trim_header_blanks(std::string_view text);

// A value for a URL's query: every byte but the unreserved ones of RFC 3986
// as %XX, so that a value can never add a parameter or end the query.
std::string encode_query_value(std::string_view value);

// "User-Agent", "x-client-version" and "x-client-platform": what every client
// of the backend sends first.
HeaderList build_default_headers();

// The program's version, as the default headers send it.
std::string_view client_version();

struct HttpClientSettings {
    std::chrono::milliseconds connect_timeout{15'000};
    // Longest stretch without a byte while the reply is read.
    std::chrono::milliseconds read_timeout{60'000};
    // Longest whole exchange.
    std::chrono::milliseconds total_timeout{300'000};
    // Idle time before TCP keep-alive probes start.
    std::chrono::seconds keepalive_idle{30};
    // PEM file of the certificate authorities trusted for https; empty means
    // the system's trust store. A setting of the build, like the origin.
    std::string ca_file;
    // Longest reply body kept; a longer one is a body that cannot be read.
    std::size_t max_body_bytes = std::size_t{64} << 20;
    // Longest body kept of a reply whose status is not 2xx: its start is
    // enough to judge it, and the rest is not read at all.
    std::size_t max_error_body_bytes = 1024;
    // Redirects within the origin of the request's URL are followed (up to
    // ten); one to another origin is handed back as the reply, unfollowed.
    // Off for a read whose reply must come from the address it asked.
    bool follow_redirects = true;
    // Never through a proxy, neither one set here nor the system's.
    bool direct = false;
};

// Whether a request that carries credentials may go to `url`: https always,
// plain http only in a build made for testing against a local stand-in.
bool credentials_allowed_to(std::string_view url);

struct HttpResponse {
    long status = 0;
    HeaderList headers;
    // The URL the reply came from: the request's, or the last hop of the
    // redirects followed.
    std::string url;
    std::string body;
    // Set when the reply's head arrived but its body could not be read to the end.
    std::optional<std::string> body_error;
    // The body was refused for its size: announced by Content-Length or reached while read.
    bool body_too_large = false;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    // Sent after the client's default headers.
    HeaderList headers;
    std::optional<std::string> body;
    // Longest whole exchange of this request; the client's own when absent.
    std::optional<std::chrono::milliseconds> total_timeout;
    // Longest reply body kept for this request; the client's own when absent.
    std::optional<std::size_t> max_body_bytes;
    // Shown the reply so far each time a piece of its body has been kept:
    // its status, URL and headers, and the body with the new piece at its end. Lets a caller
    // work on a large body while it downloads; it runs on the exchange's
    // thread and must not throw.
    std::function<void(const HttpResponse& so_far)> on_body_piece;
};

// The body as a caller that judges it reads it: the text, or the read's failure.
std::expected<std::string_view, std::string_view> response_body(const HttpResponse& response);

enum class TransportFailure : std::uint8_t {
    unusable_request,  // the URL or a header cannot be sent (also credentials to plain http)
    connect,           // no connection (refused, unreachable, name, TLS handshake or its time-out)
    timeout,           // a time-out after the connection stood
    stopped,           // the caller abandoned the exchange
    other,             // any other failure of the transport
};

// An exchange that produced no reply: its kind and the client's own text.
struct TransportError {
    TransportFailure kind = TransportFailure::other;
    std::string text;

    friend bool operator==(const TransportError&, const TransportError&) = default;
};

// Asked at once and then about every 25 ms while an exchange runs; true
// abandons the exchange and closes its connection.
using StopCheck = std::function<bool()>;
inline constexpr std::chrono::milliseconds kStopCheckInterval{25};

class HttpClient {
public:
    HttpClient(HeaderList default_headers, HttpClientSettings settings, core::async::Executor blocking);

    // One exchange, blocking the calling thread. Any status is a response;
    // no reply at all is a transport error.
    std::expected<HttpResponse, TransportError> perform(const HttpRequest& request,
                                                        const StopCheck& stop = {}) const;
    // perform() on the blocking pool.
    core::async::Task<std::expected<HttpResponse, TransportError>> send(HttpRequest request,
                                                                        StopCheck stop = {}) const;

    const HeaderList& default_headers() const;
    const HttpClientSettings& settings() const;
    // The pool the exchanges run on, for the blocking work around them.
    core::async::Executor blocking_executor() const;

private:
    struct Impl;
    std::shared_ptr<const Impl> impl_;
};

}  // namespace zv::sync
