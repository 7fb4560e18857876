#pragma once

// The crash-report client: events and breadcrumbs sent as envelopes of the
// Sentry protocol over HTTP(S) to the DSN of the build, from a background
// sender, with a bounded flush at the end of the process.

#include "core/clock.hpp"
#include "core/json.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zv::app {

struct Dsn {
    std::string text;
    std::string scheme;      // "https" (or "http" for a local ingest)
    std::string public_key;
    std::string host;        // with ":port" when given
    std::string path_prefix; // "" or "/prefix"
    std::string project_id;  // digits

    // {scheme}://{host}{prefix}/api/{project}/envelope/
    std::string envelope_url() const;
};

// "{scheme}://{public key}@{host}[:port]/[prefix/]{project id}".
std::expected<Dsn, std::string> parse_dsn(std::string_view text);

enum class CrashLevel { debug, info, warning, error, fatal };
std::string_view crash_level_text(CrashLevel level);

struct Breadcrumb {
    core::WallTime timestamp;
    CrashLevel level = CrashLevel::info;
    std::string category;
    std::string message;
};

struct CrashEvent {
    std::string event_id;  // 32 lower-case hex digits
    core::WallTime timestamp;
    CrashLevel level = CrashLevel::error;
    std::string logger;
    std::string message;
    std::map<std::string, std::string> tags;
    // The signed-in user, by id alone.
    std::optional<std::string> user_id;
    core::Json extra = core::Json::object();
    std::vector<Breadcrumb> breadcrumbs;
};

struct CrashReportOptions {
    Dsn dsn;
    std::string release;
    std::string environment;
    std::size_t max_breadcrumbs = 100;
    std::chrono::milliseconds shutdown_timeout{2000};
    // Runs on the capturing thread just before an event is queued.
    std::function<CrashEvent(CrashEvent)> before_send;
};

// The JSON of one event, and the envelope that carries it.
core::Json event_json(const CrashEvent& event, const CrashReportOptions& options);
std::string envelope_body(const CrashEvent& event, const CrashReportOptions& options, core::WallTime sent_at);

class CrashReporter {
public:
    explicit CrashReporter(CrashReportOptions options);
    ~CrashReporter();
    CrashReporter(const CrashReporter&) = delete;
    CrashReporter& operator=(const CrashReporter&) = delete;

    // Tags of the process-wide scope, carried by every later event.
    void set_tag(std::string key, std::string value);
    // Kept on the scope (newest `max_breadcrumbs`) and carried by the next events.
    void add_breadcrumb(Breadcrumb crumb);
    // The user later events name (by id alone), and its removal.
    void set_user(std::string user_id);
    void clear_user();

    // Builds an event from the scope and `extra_tags`, passes it through the
    // before-send hook and queues it for sending. Returns its id; empty once closed.
    std::string capture_message(CrashLevel level, std::string logger, std::string message,
                                std::map<std::string, std::string> extra_tags = {});

    // Sends what is queued, waiting at most `timeout` (the shutdown time-out
    // when absent), and stops the sender. True when everything went out.
    bool close(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    const CrashReportOptions& options() const { return options_; }

private:
    struct Queue;

    CrashReportOptions options_;
    std::mutex scope_mutex_;
    std::map<std::string, std::string> tags_;
    std::deque<Breadcrumb> breadcrumbs_;
    std::optional<std::string> user_id_;
    std::shared_ptr<Queue> queue_;
    std::thread sender_;
};

// Reports the process's unrecoverable failure (an escaped exception or
// std::terminate on any thread) through `reporter`, then ends the process.
void install_crash_handler(std::shared_ptr<CrashReporter> reporter);

}  // namespace zv::app
