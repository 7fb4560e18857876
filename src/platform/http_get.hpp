#pragma once

// A plain HTTP GET client for services on this machine: no proxy, no
// redirects, a connection time-out, a time-out per request, and a cap on the
// body that is enforced before the body is kept.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace zv::platform {

struct HttpGetAnswer {
    long status = 0;
    // The body of a 2xx answer; absent for other statuses, when the body would
    // exceed the cap (a declared size above it included) or could not be read
    // whole.
    std::optional<std::string> body;
};

enum class HttpGetFailure : std::uint8_t {
    transport,  // no answer: refused connection, reset before the status line, bad URL
    timed_out,  // the time-out passed before the answer was complete
};

class HttpGetClient {
public:
    // Absent when the HTTP library cannot be set up.
    static std::optional<HttpGetClient> create(std::chrono::milliseconds connect_timeout,
                                               std::chrono::milliseconds request_timeout);

    // `limit` shortens this request's time-out (the shorter one applies); a
    // limit that has run out times out without a request.
    std::expected<HttpGetAnswer, HttpGetFailure> get(const std::string& url, std::chrono::milliseconds limit,
                                                     std::size_t body_cap) const;

    std::chrono::milliseconds connect_timeout() const { return connect_timeout_; }
    std::chrono::milliseconds request_timeout() const { return request_timeout_; }

private:
    HttpGetClient(std::chrono::milliseconds connect_timeout, std::chrono::milliseconds request_timeout)
        : connect_timeout_(connect_timeout), request_timeout_(request_timeout) {}

    std::chrono::milliseconds connect_timeout_;
    std::chrono::milliseconds request_timeout_;
};

}  // namespace zv::platform
