#pragma once

// Test support: a stand-in for the hosted backend on 127.0.0.1 (real HTTP,
// port chosen at run time). Replies are routed by method and path; every
// request is recorded with its path, raw query and headers; replies can be
// held until released, so that a test can change the account while a
// request is in flight.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace zv::test {

struct FakeReply {
    FakeReply() = default;
    FakeReply(int status_code, std::string text, std::string type = "application/json",
              std::vector<std::pair<std::string, std::string>> extra_headers = {})
        : status(status_code), body(std::move(text)), content_type(std::move(type)), headers(std::move(extra_headers)) {}

    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
};

struct RecordedRequest {
    std::string method;
    std::string path;
    std::string query;  // as sent, without the "?"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first value of a header, compared without case; none when absent.
    std::optional<std::string> header(const std::string& name) const;
};

// Where the server listens; port 0 lets the system choose.
struct FakeBackendBind {
    std::string address = "127.0.0.1";
    int port = 0;
};

class FakeBackend {
public:
    static constexpr std::chrono::seconds kBoundedWait{10};
    using Responder = std::function<FakeReply()>;

    FakeBackend();
    explicit FakeBackend(const FakeBackendBind& bind);
    ~FakeBackend();
    FakeBackend(const FakeBackend&) = delete;
    FakeBackend& operator=(const FakeBackend&) = delete;

    // "http://127.0.0.1:<port>"
    std::string origin() const;

    // The reply to `method` on `path` (no query); unrouted requests get 404.
    void route(const std::string& method, const std::string& path, FakeReply reply);
    // A reply made for each request when it arrives (outside the server's lock,
    // so it may take its time).
    void route(const std::string& method, const std::string& path, Responder responder);

    int port() const { return port_; }

    // Replies wait from hold() until release() (or until the server stops).
    void hold();
    void release();

    std::vector<RecordedRequest> requests() const;
    // Waits (bounded) until at least `count` requests arrived.
    bool await_requests(std::size_t count) const;

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::pair<std::string, std::string>, Responder> routes_;
    std::vector<RecordedRequest> requests_;
    bool held_ = false;
    bool stopping_ = false;
};

}  // namespace zv::test
