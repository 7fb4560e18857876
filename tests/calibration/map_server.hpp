#pragma once

#include "support/temp_dir.hpp"

// Test support: a loopback HTTP server that serves track-map documents under
// "/tracks/<id>/active.svg" on 127.0.0.1 with a port chosen at run time,
// counts requests per track and can hold responses until released; a log
// capture; a temporary folder; running a coroutine with a bounded wait.

#include "core/async.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "support/log_capture.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

namespace httplib {
class Server;
}

namespace zv::calibration::testing {

inline constexpr std::chrono::seconds kBoundedWait{10};

class MapServer {
public:
    MapServer();
    ~MapServer();
    MapServer(const MapServer&) = delete;
    MapServer& operator=(const MapServer&) = delete;

    // "http://127.0.0.1:<port>/tracks"
    std::string base_url() const;
    std::string origin() const;

    void serve(std::int32_t track_id, std::string body, int status = 200);
    // Sends the document in chunks, without a Content-Length.
    void serve_chunked(std::int32_t track_id, std::string body);
    // Requests answered after release(), or when the server stops.
    void hold();
    void release();

    int requests(std::int32_t track_id) const;
    // Waits (bounded) until the track has had at least `count` requests.
    bool await_requests(std::int32_t track_id, int count) const;

private:
    struct Document {
        std::string body;
        int status = 200;
        bool chunked = false;
    };

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::int32_t, Document> documents_;
    std::map<std::int32_t, int> requests_;
    bool held_ = false;
    bool stopping_ = false;
};

// Sets or unsets ZARNEL_SVG_URL for one test and puts the old value back.
class SvgUrlVariable {
public:
    explicit SvgUrlVariable(const char* value);
    ~SvgUrlVariable();
    SvgUrlVariable(const SvgUrlVariable&) = delete;
    SvgUrlVariable& operator=(const SvgUrlVariable&) = delete;

private:
    std::optional<std::string> old_;
};

using zv::test::TempDir;

// Runs a coroutine on the runtime and waits (bounded) for its value.
template <class T>
T run_on(core::async::Runtime& runtime, core::async::Task<T> task) {
    auto future = asio::co_spawn(runtime.executor(), std::move(task), asio::use_future);
    if (future.wait_for(kBoundedWait) != std::future_status::ready) {
        ADD_FAILURE() << "task did not finish";
        std::abort();
    }
    return future.get();
}

}  // namespace zv::calibration::testing
