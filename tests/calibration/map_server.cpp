/*
 * Runs an HTTP server on a loopback port in its own thread and answers from a table that tests may
 * change while it runs. One mutex guards the documents, the counts and the two flags. One
 * condition variable carries both signals: a request's arrival, for await_requests(), and the end
 * of a hold, for waiting handlers. A small companion class swaps an environment variable for as
 * long as it lives.
 */
#include "map_server.hpp"

#include "core/log_fmt.hpp"

#include <httplib.h>

#include <cstdlib>
#include <unistd.h>

namespace zv::calibration::testing {

MapServer::MapServer() : server_(std::make_unique<httplib::Server>()) {
    server_->Get(R"(/tracks/(-?\d+)/active\.svg)", [this](const httplib::Request& request, httplib::Response& response) {
        const auto track_id = static_cast<std::int32_t>(std::stol(request.matches[1].str()));
        std::unique_lock lock(mutex_);
        // Counted before the hold and the lookup, so held requests and those answered with 404 are
        // included.
        ++requests_[track_id];
        changed_.notify_all();
        // Waiting gives up the mutex, so tests can still call serve() or requests() during a hold.
        // The document is looked up afterwards, so a held request gets what is registered by then.
        changed_.wait_for(lock, kBoundedWait, [this] { return !held_ || stopping_; });
        const auto it = documents_.find(track_id);
        if (it == documents_.end()) {
            response.status = 404;
            return;
        }
        response.status = it->second.status;
        if (!it->second.chunked) {
            response.set_content(it->second.body, "image/svg+xml");
            return;
        }
        // The provider runs after this handler has returned and dropped the lock, so it shares
        // ownership of a copy that a later serve() cannot replace.
        auto body = std::make_shared<std::string>(it->second.body);
        response.set_chunked_content_provider("image/svg+xml", [body](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= body->size()) {
                sink.done();
                return true;
            }
            // A body of 10000 bytes goes out as 4096, 4096 and 1808.
            const std::size_t n = std::min<std::size_t>(4096, body->size() - offset);
            return sink.write(body->data() + offset, n);
        });
    });
    // Binding before the thread starts fixes port_ early, so it can be read without the lock.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        ADD_FAILURE() << "the map server could not bind";
        return;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + kBoundedWait;
    while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!server_->is_running()) ADD_FAILURE() << "the map server did not start";
}

MapServer::~MapServer() {
    {
        std::lock_guard lock(mutex_);
        // Set before stop() and join(), because a handler still held would otherwise delay the
        // shutdown until its bounded wait ran out.
        stopping_ = true;
    }
    changed_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string MapServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string MapServer::base_url() const { return origin() + "/tracks"; }

void MapServer::serve(std::int32_t track_id, std::string body, int status) {
    std::lock_guard lock(mutex_);
    documents_[track_id] = Document{std::move(body), status, false};
}

void MapServer::serve_chunked(std::int32_t track_id, std::string body) {
    std::lock_guard lock(mutex_);
    documents_[track_id] = Document{std::move(body), 200, true};
}

void MapServer::hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

void MapServer::release() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    changed_.notify_all();
}

int MapServer::requests(std::int32_t track_id) const {
    std::lock_guard lock(mutex_);
    const auto it = requests_.find(track_id);
    return it == requests_.end() ? 0 : it->second;
}

bool MapServer::await_requests(std::int32_t track_id, int count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBoundedWait, [&] {
        const auto it = requests_.find(track_id);
        return it != requests_.end() && it->second >= count;
    });
}


SvgUrlVariable::SvgUrlVariable(const char* value) {
    // Copied at once, since setenv or unsetenv may invalidate the pointer from getenv.
    if (const char* old = std::getenv("ZARNEL_SVG_URL")) old_ = old;
    if (value == nullptr) {
        unsetenv("ZARNEL_SVG_URL");
    } else {
        setenv("ZARNEL_SVG_URL", value, 1);
    }
}

SvgUrlVariable::~SvgUrlVariable() {
    if (old_) {
        setenv("ZARNEL_SVG_URL", old_->c_str(), 1);
    } else {
        unsetenv("ZARNEL_SVG_URL");
    }
}

}  // namespace zv::calibration::testing
