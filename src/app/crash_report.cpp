#include "app/crash_report.hpp"

#include "app/build_settings.hpp"
#include "core/async.hpp"
#include "core/log_fmt.hpp"
#include "core/uuid.hpp"
#include "os/thread.hpp"
#include "platform/http_library.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>

namespace zv::app {

namespace {

// The sender's own troubles are logged here; the crash-report log layer leaves
// this target out so that a failing send cannot feed itself.
constexpr std::string_view kSenderTarget = "crash_report";

std::string event_id() {
    std::string id = core::new_uuid_v4().to_string();
    std::erase(id, '-');
    return id;
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string auth_header(const CrashReportOptions& options) {
    return "X-Sentry-Auth: Sentry sentry_version=7, sentry_client=zarnel-divuved/" + std::string(build::kVersion) +
           ", sentry_key=" + options.dsn.public_key;
}

std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// One POST of an envelope; the failure text when it did not arrive.
std::optional<std::string> post_envelope(const CrashReportOptions& options, const std::string& body) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return "curl_easy_init failed";
    const std::string url = options.dsn.envelope_url();
    const std::string auth = auth_header(options);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-sentry-envelope");
    headers = curl_slist_append(headers, auth.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 15000L);
    const std::string agent = "zarnel-divuved/" + std::string(build::kVersion);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
    // libcurl reads the lower-case http_proxy only; the upper-case form applies as well.
    if (options.dsn.scheme == "http" && std::getenv("http_proxy") == nullptr) {
        if (const char* proxy = std::getenv("HTTP_PROXY")) curl_easy_setopt(curl, CURLOPT_PROXY, proxy);
    }
    const CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (result != CURLE_OK) return std::string(curl_easy_strerror(result));
    if (status < 200 || status > 299) return "ingest answered status " + std::to_string(status);
    return std::nullopt;
}

}  // namespace

std::string Dsn::envelope_url() const {
    return scheme + "://" + host + path_prefix + "/api/" + project_id + "/envelope/";
}

std::expected<Dsn, std::string> parse_dsn(std::string_view text) {
    const auto invalid = [] { return std::unexpected(std::string("invalid value for DSN")); };
    Dsn dsn;
    dsn.text = std::string(text);
    const auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) return invalid();
    dsn.scheme = std::string(text.substr(0, scheme_end));
    if (dsn.scheme != "https" && dsn.scheme != "http") return invalid();
    auto rest = text.substr(scheme_end + 3);
    const auto at = rest.find('@');
    const auto slash = rest.find('/');
    if (at == std::string_view::npos || slash == std::string_view::npos || at > slash) return invalid();
    auto user = rest.substr(0, at);
    user = user.substr(0, user.find(':'));  // an old-style secret is not used
    dsn.public_key = std::string(user);
    dsn.host = std::string(rest.substr(at + 1, slash - at - 1));
    auto path = rest.substr(slash);  // "/.../project"
    const auto last = path.rfind('/');
    dsn.path_prefix = std::string(path.substr(0, last));
    dsn.project_id = std::string(path.substr(last + 1));
    const bool host_ok = !dsn.host.empty() && dsn.host.find_first_of(" ?#") == std::string::npos;
    if (dsn.public_key.empty() || !host_ok || !all_digits(dsn.project_id)) return invalid();
    return dsn;
}

std::string_view crash_level_text(CrashLevel level) {
    switch (level) {
        case CrashLevel::debug: return "debug";
        case CrashLevel::info: return "info";
        case CrashLevel::warning: return "warning";
        case CrashLevel::error: return "error";
        case CrashLevel::fatal: return "fatal";
    }
    return "error";
}

core::Json event_json(const CrashEvent& event, const CrashReportOptions& options) {
    using core::Json;
    Json out = Json::object();
    out["event_id"] = event.event_id;
    out["timestamp"] = core::format_rfc3339_utc_millis(event.timestamp);
    out["platform"] = "native";
    out["level"] = crash_level_text(event.level);
    out["logger"] = event.logger;
    out["message"] = Json{{"formatted", event.message}};
    out["release"] = options.release;
    out["environment"] = options.environment;
    out["tags"] = Json::object();
    for (const auto& [k, v] : event.tags) out["tags"][k] = v;
    if (event.user_id) out["user"] = Json{{"id", *event.user_id}};
    out["extra"] = event.extra;
    if (!event.breadcrumbs.empty()) {
        Json values = Json::array();
        for (const auto& b : event.breadcrumbs) {
            values.push_back(Json{{"timestamp", core::format_rfc3339_utc_millis(b.timestamp)},
                                  {"level", crash_level_text(b.level)},
                                  {"category", b.category},
                                  {"message", b.message}});
        }
        out["breadcrumbs"] = Json{{"values", std::move(values)}};
    }
    out["sdk"] = Json{{"name", "zarnel-divuved.crash-report"}, {"version", build::kVersion}};
    return out;
}

std::string envelope_body(const CrashEvent& event, const CrashReportOptions& options, core::WallTime sent_at) {
    using core::Json;
    const std::string payload = core::write_json(event_json(event, options));
    Json header = Json::object();
    header["event_id"] = event.event_id;
    header["dsn"] = options.dsn.text;
    header["sent_at"] = core::format_rfc3339_utc_millis(sent_at);
    Json item = Json::object();
    item["type"] = "event";
    item["length"] = payload.size();
    item["content_type"] = "application/json";
    return core::write_json(header) + "\n" + core::write_json(item) + "\n" + payload;
}

struct CrashReporter::Queue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> envelopes;
    bool sending = false;
    bool closing = false;
    bool closed = false;
};

CrashReporter::CrashReporter(CrashReportOptions options)
    : options_(std::move(options)), queue_(std::make_shared<Queue>()) {
    // A library that could not be set up fails each send, which is only logged.
    (void)platform::http_library_ready();
    sender_ = std::thread([queue = queue_, options = options_] {
        os::set_thread_name("zv-crash-send");
        std::unique_lock lock(queue->mutex);
        while (true) {
            queue->changed.wait(lock, [&] { return queue->closing || !queue->envelopes.empty(); });
            if (queue->envelopes.empty()) break;
            std::string body = std::move(queue->envelopes.front());
            queue->envelopes.pop_front();
            queue->sending = true;
            lock.unlock();
            if (auto failed = post_envelope(options, body)) {
                core::log::target(kSenderTarget)->warn("Crash report not sent: {}", *failed);
            }
            lock.lock();
            queue->sending = false;
            queue->changed.notify_all();
        }
    });
}

CrashReporter::~CrashReporter() { close(); }

void CrashReporter::set_tag(std::string key, std::string value) {
    std::lock_guard lock(scope_mutex_);
    tags_[std::move(key)] = std::move(value);
}

void CrashReporter::add_breadcrumb(Breadcrumb crumb) {
    std::lock_guard lock(scope_mutex_);
    breadcrumbs_.push_back(std::move(crumb));
    while (breadcrumbs_.size() > options_.max_breadcrumbs) breadcrumbs_.pop_front();
}

void CrashReporter::set_user(std::string user_id) {
    std::lock_guard lock(scope_mutex_);
    user_id_ = std::move(user_id);
}

void CrashReporter::clear_user() {
    std::lock_guard lock(scope_mutex_);
    user_id_.reset();
}

std::string CrashReporter::capture_message(CrashLevel level, std::string logger, std::string message,
                                           std::map<std::string, std::string> extra_tags) {
    CrashEvent event;
    event.event_id = event_id();
    event.timestamp = std::chrono::system_clock::now();
    event.level = level;
    event.logger = std::move(logger);
    event.message = std::move(message);
    {
        std::lock_guard lock(scope_mutex_);
        event.tags = tags_;
        event.user_id = user_id_;
        event.breadcrumbs.assign(breadcrumbs_.begin(), breadcrumbs_.end());
    }
    for (auto& [k, v] : extra_tags) event.tags[k] = std::move(v);
    if (options_.before_send) event = options_.before_send(std::move(event));
    std::string body = envelope_body(event, options_, std::chrono::system_clock::now());
    std::lock_guard lock(queue_->mutex);
    if (queue_->closing) return {};
    queue_->envelopes.push_back(std::move(body));
    queue_->changed.notify_all();
    return event.event_id;
}

bool CrashReporter::close(std::optional<std::chrono::milliseconds> timeout) {
    if (!sender_.joinable()) return true;
    bool flushed = false;
    {
        std::unique_lock lock(queue_->mutex);
        queue_->closing = true;
        queue_->changed.notify_all();
        flushed = queue_->changed.wait_for(lock, timeout.value_or(options_.shutdown_timeout), [this] {
            return queue_->envelopes.empty() && !queue_->sending;
        });
        if (!flushed) queue_->envelopes.clear();
    }
    // A send still running at the bound is left to finish on its own; the
    // queue it holds outlives this object.
    if (flushed) {
        sender_.join();
    } else {
        sender_.detach();
    }
    return flushed;
}

namespace {

std::atomic<std::shared_ptr<CrashReporter>*> g_reporter{nullptr};

[[noreturn]] void report_and_abort() {
    if (auto* holder = g_reporter.exchange(nullptr)) {
        auto reporter = *holder;
        const auto error = std::current_exception();
        const auto what = error ? core::async::describe_exception(error) : std::string("terminate without an exception");
        reporter->capture_message(CrashLevel::fatal, std::string(core::log::kRootTarget),
                                  "unrecoverable failure: " + what);
        reporter->close();
    }
    std::abort();
}

}  // namespace

void install_crash_handler(std::shared_ptr<CrashReporter> reporter) {
    // Held for the life of the process; a handler that ends the process must
    // not depend on anything being destroyed in between.
    delete g_reporter.exchange(new std::shared_ptr<CrashReporter>(std::move(reporter)));
    std::set_terminate(report_and_abort);
}

}  // namespace zv::app
