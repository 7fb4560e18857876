#include "support/fake_backend.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace zv::test {

namespace {

bool same_name(const std::string& a, const std::string& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) ==
                                                  std::tolower(static_cast<unsigned char>(y)); });
}

}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) return value;
    }
    return std::nullopt;
}

FakeBackend::FakeBackend() : FakeBackend(FakeBackendBind{}) {}

FakeBackend::FakeBackend(const FakeBackendBind& bind) : server_(std::make_unique<httplib::Server>()) {
    const auto answer = [this](const httplib::Request& request, httplib::Response& response) {
        RecordedRequest seen;
        seen.method = request.method;
        const auto mark = request.target.find('?');
        seen.path = request.target.substr(0, mark);
        if (mark != std::string::npos) seen.query = request.target.substr(mark + 1);
        for (const auto& [name, value] : request.headers) seen.headers.emplace_back(name, value);
        seen.body = request.body;

        std::unique_lock lock(mutex_);
        const auto route = routes_.find({seen.method, seen.path});
        Responder responder = route == routes_.end() ? Responder() : route->second;
        requests_.push_back(std::move(seen));
        changed_.notify_all();
        changed_.wait_for(lock, kBoundedWait, [this] { return !held_ || stopping_; });
        lock.unlock();
        if (!responder) {
            response.status = 404;
            response.set_content("no route", "text/plain");
            return;
        }
        const FakeReply reply = responder();
        response.status = reply.status;
        for (const auto& [name, value] : reply.headers) response.set_header(name, value);
        response.set_content(reply.body, reply.content_type.c_str());
    };
    // Every path of every method; the handlers run once the body has been read.
    const std::string any = ".*";
    server_->Get(any, answer).Post(any, answer).Put(any, answer).Patch(any, answer).Delete(any, answer);
    if (bind.port == 0) {
        port_ = server_->bind_to_any_port(bind.address);
    } else {
        port_ = server_->bind_to_port(bind.address, bind.port) ? bind.port : -1;
    }
    if (port_ <= 0) throw std::runtime_error("the fake backend could not bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + kBoundedWait;
    while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!server_->is_running()) throw std::runtime_error("the fake backend did not start");
}

FakeBackend::~FakeBackend() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeBackend::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeBackend::route(const std::string& method, const std::string& path, FakeReply reply) {
    route(method, path, Responder([reply = std::move(reply)] { return reply; }));
}

void FakeBackend::route(const std::string& method, const std::string& path, Responder responder) {
    std::lock_guard lock(mutex_);
    routes_[{method, path}] = std::move(responder);
}

void FakeBackend::hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

void FakeBackend::release() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    changed_.notify_all();
}

std::vector<RecordedRequest> FakeBackend::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool FakeBackend::await_requests(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBoundedWait, [&] { return requests_.size() >= count; });
}

}  // namespace zv::test
