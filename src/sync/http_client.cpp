/*
 * Carries out blocking HTTP exchanges over a pool of reusable libcurl handles and hands back the
 * status, headers and body. An exchange takes a handle, sets its options afresh, lets two
 * callbacks fill a response on the stack, then resets the handle and returns it. The pool is the
 * state that changes after construction, and a mutex guards it, so several threads may use one
 * client at once, each with its own handle. send() wraps the same exchange in a job for the
 * blocking pool. A failure before any status is an error; a failure after one is a response with
 * body_error set.
 */
#include "sync/http_client.hpp"

#include "core/async_impl.hpp"
#include "platform/http_library.hpp"
#include "sync/build_settings.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace zv::sync {

namespace {

// Live handles kept for reuse; each keeps its connections open.
constexpr std::size_t kIdleHandles = 8;

// Folds only A to Z, so the result does not depend on the locale. Names of different length are
// unequal because both ends are given to std::equal.
bool same_name(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

struct Exchange {
    HttpResponse response;
};

// libcurl calls this once for each header line, with no terminating zero, so the length must come
// from size * count. Returning any other number than that makes libcurl abort the transfer, which
// is why skipped lines also return the full count.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    const std::size_t bytes = size * count;
    const std::string_view line(data, bytes);
    // A new status line (after a redirect or an interim reply) starts a new head.
    if (line.starts_with("HTTP/")) {
        exchange->response.headers.clear();
        return bytes;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return bytes;
    exchange->response.headers.emplace_back(std::string(trim_header_blanks(line.substr(0, colon))),
                                            std::string(trim_header_blanks(line.substr(colon + 1))));
    return bytes;
}

// Called once for each piece of the body as it arrives, so pieces are appended. The explicit
// length keeps zero bytes in the body.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    exchange->response.body.append(data, size * count);
    return size * count;
}

// Owns the list that libcurl reads during the transfer without copying it, so it must outlive
// curl_easy_perform. Copying is deleted because two owners would free the same list.
struct HeaderSlist {
    curl_slist* list = nullptr;
    HeaderSlist() = default;
    HeaderSlist(const HeaderSlist&) = delete;
    HeaderSlist& operator=(const HeaderSlist&) = delete;
    ~HeaderSlist() { curl_slist_free_all(list); }
    bool append(const std::string& line) {
        // A failed append returns null and leaves the old list intact. Assigning the result
        // straight to the member would lose that list and leak it.
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (grown == nullptr) return false;
        list = grown;
        return true;
    }
};

}  // namespace

// Returns a view into the same text, not a copy. " gzip \r\n" becomes "gzip", and a text of blanks
// only becomes empty.
std::string_view trim_header_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// The view points into `headers` and must not outlive it. A header present with an empty value
// gives an empty view, which differs from none.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

HeaderList build_default_headers() {
    const std::string version(build::kClientVersion);
    return {
        {"User-Agent", "ZarnelDivuved/" + version},
        {"x-client-version", version},
        {"x-client-platform", "windows"},
    };
}

// A recorded read failure wins over whatever part of the body arrived. Both results are views into
// `response`.
std::expected<std::string_view, std::string_view> response_body(const HttpResponse& response) {
    if (response.body_error) return std::unexpected(std::string_view(*response.body_error));
    return std::string_view(response.body);
}

// State shared by copies of the client and by jobs still running. It is held as const, so the pool
// and its mutex are mutable.
struct HttpClient::Impl {
    Impl(HeaderList headers, HttpClientSettings limits, core::async::Executor pool)
        : default_headers(std::move(headers)), settings(limits), blocking(std::move(pool)) {
        // Asked once here; if the library is not ready, each later perform() fails before touching
        // a handle.
        ready = platform::http_library_ready();
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        for (CURL* handle : idle) curl_easy_cleanup(handle);
    }

    // Hands out the handle returned last, or a new one when none is idle, which can be null. The
    // caller owns it until give_back(), and the lock is not held while a new handle is created.
    CURL* take() const {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                CURL* handle = idle.back();
                idle.pop_back();
                return handle;
            }
        }
        return curl_easy_init();
    }

    // Resetting drops the pointers into the finished call's buffers and keeps
    // the handle's live connections.
    void give_back(CURL* handle) const {
        // The reset comes before the handle enters the pool, since another thread may take it as
        // soon as the lock is released.
        curl_easy_reset(handle);
        {
            std::lock_guard lock(mutex);
            if (idle.size() < kIdleHandles) {
                idle.push_back(handle);
                return;
            }
        }
        // The pool is full, so this handle goes with its connections: if nine exchanges end
        // together, eight handles stay and the ninth is closed.
        curl_easy_cleanup(handle);
    }

    std::expected<HttpResponse, std::string> perform(const HttpRequest& request) const;

    HeaderList default_headers;
    HttpClientSettings settings;
    core::async::Executor blocking;
    bool ready = false;
    mutable std::mutex mutex;
    mutable std::vector<CURL*> idle;
};

std::expected<HttpResponse, std::string> HttpClient::Impl::perform(const HttpRequest& request) const {
    constexpr std::string_view kNoClient = "HTTP client could not be initialised";
    if (!ready) return std::unexpected(std::string(kNoClient));
    CURL* handle = take();
    if (handle == nullptr) return std::unexpected(std::string(kNoClient));

    HeaderSlist headers;
    // Defaults come first, then the request's own headers. Nothing is merged, so a name in both
    // lists gives two lines.
    for (const auto* list : {&default_headers, &request.headers}) {
        for (const auto& [name, value] : *list) {
            // "Name;" is libcurl's form of a header sent with an empty value.
            const std::string line = value.empty() ? name + ";" : name + ": " + value;
            if (!headers.append(line)) {
                give_back(handle);
                return std::unexpected(std::string(kNoClient));
            }
        }
    }

    Exchange exchange;
    // Starts zeroed so that an empty text after the transfer shows that libcurl wrote no message
    // of its own.
    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
    // Keeps libcurl from using signals for its time-outs, which would not suit exchanges running
    // on several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout.count()));
    // Less than one byte a second over the read time-out ends the exchange.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // libcurl takes whole seconds here and zero would switch the limit off, hence the floor of
    // one: 60000 ms gives 60, while 500 ms truncates to 0 and becomes 1.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<std::int64_t>(
                         std::chrono::duration_cast<std::chrono::seconds>(settings.read_timeout).count(), 1)));
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings.keepalive_idle.count()));
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);
    // Only a GET without a body takes the plain path. Any other request, including a GET with a
    // body, goes out as a post with its method name replaced, and a missing body is sent as length
    // zero.
    if (request.method == "GET" && !request.body) {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    } else {
        const char* body = request.body ? request.body->c_str() : "";
        const std::size_t body_size = request.body ? request.body->size() : 0;
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_size));
        // libcurl keeps this pointer and does not copy the bytes, so the request must stay alive
        // and unchanged until the transfer ends. The size set above lets the body contain zero
        // bytes.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body);
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    const CURLcode rc = curl_easy_perform(handle);
    // Read before the handle goes back, because another thread could then take it and start its
    // own exchange.
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &exchange.response.status);
    give_back(handle);
    if (rc == CURLE_OK) return std::move(exchange.response);
    std::string failure = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc));
    // Status zero means no reply head arrived, for example on a refused connection, and the text
    // is the error. If a time-out cuts off the body of a 200, the caller gets status 200, the part
    // received and body_error.
    if (exchange.response.status == 0) return std::unexpected(std::move(failure));
    exchange.response.body_error = std::move(failure);
    return std::move(exchange.response);
}

HttpClient::HttpClient(HeaderList default_headers, HttpClientSettings settings, core::async::Executor blocking)
    : impl_(std::make_shared<const Impl>(std::move(default_headers), settings, std::move(blocking))) {}

std::expected<HttpResponse, std::string> HttpClient::perform(const HttpRequest& request) const {
    return impl_->perform(request);
}

// Takes the request by value and moves it into the job, so the buffers libcurl points at do not
// depend on the caller.
core::async::Task<std::expected<HttpResponse, std::string>> HttpClient::send(HttpRequest request) const {
    // The job keeps the client's state alive should the caller drop the client meanwhile.
    auto job = [impl = impl_, request = std::move(request)] { return impl->perform(request); };
    co_return co_await core::async::run_blocking(impl_->blocking, std::move(job));
}

// The reference points into the shared state, so it must not be kept after the client and its jobs
// are gone.
const HeaderList& HttpClient::default_headers() const { return impl_->default_headers; }
const HttpClientSettings& HttpClient::settings() const { return impl_->settings; }

}  // namespace zv::sync
