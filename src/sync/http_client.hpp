#pragma once

// The one HTTP client of the backend connection: libcurl with a small pool of
// reusable handles (and so of live connections), the default headers every
// backend request carries, and the client limits set at creation. A request
// is one blocking exchange, run on the blocking pool so that no runtime
// thread waits on the network.

#include "core/async.hpp"

#include <chrono>
#include <expected>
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

// A header name or value without the blanks around it (and the line end a
// received header line carries).
std::string_view trim_header_blanks(std::string_view text);

// "User-Agent", "x-client-version" and "x-client-platform": what every client
// of the backend sends first.
HeaderList build_default_headers();

struct HttpClientSettings {
    std::chrono::milliseconds connect_timeout{15'000};
    // Longest stretch without a byte while the reply is read.
    std::chrono::milliseconds read_timeout{60'000};
    // Longest whole exchange.
    std::chrono::milliseconds total_timeout{300'000};
    // Idle time before TCP keep-alive probes start.
    std::chrono::seconds keepalive_idle{30};
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    // Sent after the client's default headers.
    HeaderList headers;
    std::optional<std::string> body;
};

struct HttpResponse {
    long status = 0;
    HeaderList headers;
    std::string body;
    // Set when the reply's head arrived but its body could not be read to the end.
    std::optional<std::string> body_error;
};

// The body as a caller that judges it reads it: the text, or the read's failure.
std::expected<std::string_view, std::string_view> response_body(const HttpResponse& response);

class HttpClient {
public:
    HttpClient(HeaderList default_headers, HttpClientSettings settings, core::async::Executor blocking);

    // One exchange, blocking the calling thread. The error is the transport's
    // own text (no connection, time-out, ...); any status is a response.
    std::expected<HttpResponse, std::string> perform(const HttpRequest& request) const;
    // perform() on the blocking pool.
    core::async::Task<std::expected<HttpResponse, std::string>> send(HttpRequest request) const;

    const HeaderList& default_headers() const;
    const HttpClientSettings& settings() const;

private:
    struct Impl;
    std::shared_ptr<const Impl> impl_;
};

}  // namespace zv::sync
