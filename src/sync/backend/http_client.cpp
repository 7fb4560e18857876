/*
 * Runs blocking HTTP exchanges on pooled libcurl handles and gives back a reply or a transport
 * error. HttpClient::Impl::perform() takes a pair of handles, points it at buffers on its own
 * stack, drives the transfer one redirect hop at a time and returns the pair. Meanwhile libcurl
 * calls on_header and on_body, which fill the Exchange that perform() judges afterwards. A pair
 * belongs to one call between take() and give_back(); the mutex guards only the list of idle
 * pairs. Whatever is needed from a handle must be read before give_back(), which resets it. send()
 * runs the same path on the blocking pool.
 */
#include "sync/backend/http_client.hpp"

#include "core/async_impl.hpp"
#include "core/utf8.hpp"
#include "platform/http_library.hpp"
#include "sync/build_settings.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>

namespace zv::sync {

namespace {

// Live handles kept for reuse; each keeps its connections open.
constexpr std::size_t kIdleHandles = 8;

// The four-iterator std::equal also compares lengths, so "Content" does not match
// "Content-Length". Only ASCII letters are folded, whatever the locale.
bool same_name(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// Hops of a redirect chain followed within one origin.
constexpr long kMaxRedirects = 10;

// State one request shares between perform() and the two callbacks. perform() sets the handle, the
// caps and the piece callback before the transfer; the callbacks fill the response and raise the
// flags, which perform() reads to tell a deliberate cut from a real failure.
struct Exchange {
    HttpResponse response;
    CURL* handle = nullptr;
    const std::function<void(const HttpResponse&)>* on_body_piece = nullptr;
    std::size_t max_body_bytes = 0;
    std::size_t max_error_body_bytes = 0;
    bool too_large = false;
    // A refusal's body reached its cap: what was kept is the whole reply.
    bool error_body_full = false;
};

// Called by libcurl once per header line. Returning anything but the full byte count would abort
// the transfer, so lines that are not kept still report it.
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
    // The blank line that ends a head has no colon and is passed over here.
    if (colon == std::string_view::npos) return bytes;
    exchange->response.headers.emplace_back(std::string(trim_header_blanks(line.substr(0, colon))),
                                            std::string(trim_header_blanks(line.substr(colon + 1))));
    return bytes;
}

// Called by libcurl for each piece of the body, after the head is complete. The status is asked of
// the handle because perform() stores it only once the transfer is over.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    const std::size_t bytes = size * count;
    long status = 0;
    curl_easy_getinfo(exchange->handle, CURLINFO_RESPONSE_CODE, &status);
    // A refusal is judged by its start; a long one is cut there, not read on.
    if (status < 200 || status > 299) {
        auto& body = exchange->response.body;
        // The body never grows past the smaller cap, so the subtraction cannot wrap. With a cap of
        // 1024 and 1000 bytes held, room is 24: a piece of 100 adds 24 bytes and returns 0, which
        // libcurl reports as CURLE_WRITE_ERROR and perform() accepts through error_body_full.
        const std::size_t room = std::min(exchange->max_error_body_bytes, exchange->max_body_bytes) - body.size();
        body.append(data, std::min(bytes, room));
        if (bytes < room) return bytes;
        exchange->error_body_full = true;
        return bytes == room ? bytes : 0;
    }
    // A short count makes libcurl end the transfer: a reply past the cap is
    // never held whole, and one announced past it is not read at all.
    if (exchange->response.body.empty()) {
        const auto announced = announced_length(exchange->response.headers);
        if (announced && *announced > exchange->max_body_bytes) {
            exchange->too_large = true;
            return 0;
        }
        // Room for the announced body up front, so a large reply is not copied as it grows.
        if (announced) exchange->response.body.reserve(*announced);
    }
    // Catches a reply that announced no length. With a cap of 1000 and 990 bytes held, a piece of
    // 20 is refused whole and the 990 bytes stay in the body.
    if (exchange->response.body.size() + bytes > exchange->max_body_bytes) {
        exchange->too_large = true;
        return 0;
    }
    exchange->response.body.append(data, bytes);
    // Set before the callback below, which is promised the status along with the body so far.
    exchange->response.status = status;
    if (exchange->on_body_piece != nullptr && *exchange->on_body_piece) (*exchange->on_body_piece)(exchange->response);
    return bytes;
}

// Owns the header lines of one request. libcurl keeps only the pointer to this list, so it must
// live until the handle is reset; perform() declares it before the transfer and returns the handle
// before it is destroyed.
struct HeaderSlist {
    curl_slist* list = nullptr;
    HeaderSlist() = default;
    HeaderSlist(const HeaderSlist&) = delete;
    HeaderSlist& operator=(const HeaderSlist&) = delete;
    ~HeaderSlist() { curl_slist_free_all(list); }
    bool append(const std::string& line) {
        curl_slist* grown = curl_slist_append(list, line.c_str());
        // On failure curl_slist_append leaves the old list as it was, so it stays in `list` and
        // the destructor still frees it.
        if (grown == nullptr) return false;
        list = grown;
        return true;
    }
};

}  // namespace

// Returns a view into the caller's text, empty when there is nothing but blanks. " gzip \r\n"
// becomes "gzip"; line ends are cut at the back only.
std::string_view trim_header_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

std::string encode_query_value(std::string_view value) {
    std::string out;
    for (const char c : value) {
        // Without the cast a byte such as 0xC3 could be a negative char and print as "-3D" instead
        // of "C3". The value "a b&c" becomes "a%20b%26c", and each byte of a UTF-8 sequence is
        // escaped by itself.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(c);
        } else {
            out += fmt::format("%{:02X}", byte);
        }
    }
    return out;
}

// The view points into `headers` and is good only while that list is left unchanged.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

// from_chars must consume the whole value: "120" gives 120, while "120x" and "-5" give none. A
// number too big for size_t gives the largest size rather than none, so on_body still sees an
// announcement above its cap.
std::optional<std::size_t> announced_length(const HeaderList& headers) {
    const auto announced = find_header(headers, "Content-Length");
    if (!announced || announced->empty()) return std::nullopt;
    std::size_t length = 0;
    const auto [end, ec] = std::from_chars(announced->data(), announced->data() + announced->size(), length);
    if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::size_t>::max();
    if (ec != std::errc{} || end != announced->data() + announced->size()) return std::nullopt;
    return length;
}

HeaderList build_default_headers() {
    const std::string version(build::kClientVersion);
    return {
        {"User-Agent", "ZarnelDivuved/" + version},
        {"x-client-version", version},
        {"x-client-platform", "windows"},
    };
}

std::string_view client_version() { return build::kClientVersion; }

// A failed read wins over whatever part of the body was kept, so a cut-off text is not mistaken
// for a whole one. Both views borrow from `response`.
std::expected<std::string_view, std::string_view> response_body(const HttpResponse& response) {
    if (response.body_error) return std::unexpected(std::string_view(*response.body_error));
    return std::string_view(response.body);
}

bool credentials_allowed_to(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return false;
    const std::string_view scheme = url.substr(0, scheme_end);
    if (same_name(scheme, "https")) return true;
    return build::kPlainHttpBackend && same_name(scheme, "http");
}

namespace {

// An easy handle with the multi handle that drives it. The multi handle keeps
// the connection cache, so a reused pair reuses its live connections.
struct Handles {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
};

// Either handle may be null, since take() also hands over a pair of which only one half could be
// created.
void close_handles(Handles handles) {
    if (handles.multi != nullptr) curl_multi_cleanup(handles.multi);
    if (handles.easy != nullptr) curl_easy_cleanup(handles.easy);
}

struct ParsedUrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Scheme, host and port (the scheme's default when none is written), as libcurl reads the URL.
std::optional<std::string> origin_of(const char* url) {
    const std::unique_ptr<CURLU, ParsedUrlFree> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url, 0) != CURLUE_OK) return std::nullopt;
    std::string origin;
    for (const auto& [part, flags] : {std::pair{CURLUPART_SCHEME, 0U}, std::pair{CURLUPART_HOST, 0U},
                                     std::pair{CURLUPART_PORT, static_cast<unsigned>(CURLU_DEFAULT_PORT)}}) {
        char* text = nullptr;
        if (curl_url_get(parsed.get(), part, &text, flags) != CURLUE_OK) return std::nullopt;
        origin += core::ascii_lower(text);
        origin.push_back(' ');
        curl_free(text);
    }
    return origin;
}

bool same_origin(const std::string& from, const char* to) {
    const auto a = origin_of(from.c_str());
    // `a` must hold a value: two unreadable URLs would otherwise compare equal as two empty
    // optionals.
    return a && a == origin_of(to);
}

// Sorts a libcurl result into the kinds callers act on. It reads timings from the handle, so it
// has to run before the handle is reset. perform() also calls it after a success, where the result
// goes unused.
TransportFailure failure_kind(CURLcode rc, CURL* handle, bool https) {
    switch (rc) {
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_BAD_FUNCTION_ARGUMENT: return TransportFailure::unusable_request;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE: return TransportFailure::connect;
        case CURLE_OPERATION_TIMEDOUT: {
            // A time-out before the connection (and for https its handshake) stood is one of connecting.
            curl_off_t connected = 0;
            // For https the end of the TLS handshake counts: if TCP connects but the handshake
            // hangs until the time-out, the app-connect time is still 0 and the failure is one of
            // connecting.
            curl_easy_getinfo(handle, https ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T, &connected);
            return connected == 0 ? TransportFailure::connect : TransportFailure::timeout;
        }
        default: return TransportFailure::other;
    }
}

}  // namespace

// Shared by copies of the client and by running send() jobs, always as const; only the idle list
// changes after construction, hence `mutable` on it and its mutex.
struct HttpClient::Impl {
    Impl(HeaderList headers, HttpClientSettings limits, core::async::Executor pool)
        : default_headers(std::move(headers)), settings(std::move(limits)), blocking(std::move(pool)) {
        ready = platform::http_library_ready();
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        // Pairs in use are not in this list. A send() job holds a shared pointer to this state, so
        // the destructor cannot run beneath it.
        for (const Handles& handles : idle) close_handles(handles);
    }

    // Gives the caller sole use of a pair, the most recently returned one first. The pool does not
    // limit how many exchanges run at once: with none idle a new pair is made, outside the lock.
    std::optional<Handles> take() const {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                const Handles handles = idle.back();
                idle.pop_back();
                return handles;
            }
        }
        Handles handles{curl_easy_init(), curl_multi_init()};
        if (handles.easy == nullptr || handles.multi == nullptr) {
            close_handles(handles);
            return std::nullopt;
        }
        return handles;
    }

    // Resetting drops the pointers into the finished call's buffers; the
    // multi handle keeps the live connections.
    void give_back(Handles handles) const {
        // Done before the pair becomes visible in the idle list, because another thread may take
        // it as soon as the lock is released.
        curl_easy_reset(handles.easy);
        {
            std::lock_guard lock(mutex);
            if (idle.size() < kIdleHandles) {
                idle.push_back(handles);
                return;
            }
        }
        // With eight pairs already idle, a ninth is closed here together with its connections.
        close_handles(handles);
    }

    std::expected<HttpResponse, TransportError> perform(const HttpRequest& request, const StopCheck& stop) const;

    HeaderList default_headers;
    HttpClientSettings settings;
    core::async::Executor blocking;
    bool ready = false;
    mutable std::mutex mutex;
    mutable std::vector<Handles> idle;
};

// Runs in four stages: checks that need no handle, options set once for all hops, the hop loop,
// and the sorting of the outcome. Any reply whose status arrived comes back as a response, even if
// its body failed.
std::expected<HttpResponse, TransportError> HttpClient::Impl::perform(const HttpRequest& request,
                                                                      const StopCheck& stop) const {
    const auto fail = [](TransportFailure kind, std::string text) {
        return std::unexpected(TransportError{kind, std::move(text)});
    };
    constexpr std::string_view kNoClient = "HTTP client could not be initialised";
    if (!ready) return fail(TransportFailure::other, std::string(kNoClient));
    // Checked before anything is sent: a bearer token never crosses the network in clear.
    if (find_header(request.headers, "Authorization") && !credentials_allowed_to(request.url)) {
        return fail(TransportFailure::unusable_request, "credentials are sent to https URLs only");
    }
    if (stop && stop()) return fail(TransportFailure::stopped, "request abandoned");
    // From here on each return has to pass through give_back(), or the pair is lost to the pool
    // and never closed.
    const auto handles = take();
    if (!handles) return fail(TransportFailure::other, std::string(kNoClient));
    CURL* handle = handles->easy;

    HeaderSlist headers;
    // The lists are joined, not merged: a name present in both gives two header lines, the default
    // one first.
    for (const auto* list : {&default_headers, &request.headers}) {
        for (const auto& [name, value] : *list) {
            // "Name;" is libcurl's form of a header sent with an empty value.
            const std::string line = value.empty() ? name + ";" : name + ": " + value;
            if (!headers.append(line)) {
                give_back(*handles);
                return fail(TransportFailure::other, std::string(kNoClient));
            }
        }
    }

    // Taken from the first URL only. It holds for later hops too, since a followed redirect keeps
    // the scheme.
    const bool https = request.url.size() >= 8 && same_name(std::string_view(request.url).substr(0, 8), "https://");
    const auto total = request.total_timeout.value_or(settings.total_timeout);
    // The handle will point at this object, at error_text and at the header list, all on this
    // stack frame; give_back() drops those pointers before the frame ends.
    Exchange exchange;
    exchange.handle = handle;
    exchange.max_body_bytes = request.max_body_bytes.value_or(settings.max_body_bytes);
    exchange.max_error_body_bytes = settings.max_error_body_bytes;
    exchange.on_body_piece = &request.on_body_piece;
    // Starts empty, so an empty text after a failure means libcurl wrote none and
    // curl_easy_strerror is used instead.
    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed here, one hop at a time, so that none leaves the origin.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty proxy turns off the configured one and the environment's.
    if (settings.direct) curl_easy_setopt(handle, CURLOPT_PROXY, "");
    // Keeps libcurl from using signals for time-outs, which would not suit exchanges running on
    // several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    if (!settings.ca_file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, settings.ca_file.c_str());
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
    // Less than one byte a second over the read time-out ends the exchange.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // libcurl takes whole seconds here and reads 0 as no limit. The cast cuts 1500 ms to 1 and 400
    // ms to 0, which max() lifts to 1 so that the check stays on.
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
    // Also used between hops: the custom method must be cleared, since it would override GET on
    // the next request, and HTTPGET drops the body.
    const auto as_get = [&] {
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, nullptr);
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    };
    if (request.method == "GET" && !request.body) {
        as_get();
    } else if (!request.body && request.method != "POST") {
        // A body-less DELETE (or the like) goes without a body, and so
        // without the form content type libcurl gives posted fields.
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else {
        // libcurl does not copy these bytes, so they must stay put through the last hop; the
        // caller's request and the literal both do. The explicit size keeps a body with zero bytes
        // in it from being cut at the first one. A POST without a body sends an empty one.
        const char* body = request.body ? request.body->c_str() : "";
        const std::size_t body_size = request.body ? request.body->size() : 0;
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_size));
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body);
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    // The multi interface lets the exchange be abandoned between two waits of
    // at most the stop-check interval; without a stop check it waits on libcurl's own timers.
    CURLcode rc = CURLE_OK;
    bool stopped = false;
    std::string url = request.url;
    bool posted = request.method == "POST";
    // Hop 0 is the request itself. The loop ends at hop 10, so at most ten redirects are followed,
    // and the eleventh reply is returned even if it is another redirect.
    for (long hop = 0;; ++hop) {
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        // Set before the transfer because on_body_piece may see the response while it runs.
        exchange.response.url = url;
        rc = CURLE_OK;
        if (curl_multi_add_handle(handles->multi, handle) != CURLM_OK) {
            rc = CURLE_FAILED_INIT;
            break;
        }
        const int wait_ms = stop ? static_cast<int>(kStopCheckInterval.count()) : 1000;
        int running = 1;
        while (true) {
            if (curl_multi_perform(handles->multi, &running) != CURLM_OK) {
                rc = CURLE_FAILED_INIT;
                break;
            }
            // Tested before the stop check, so an exchange that has already finished is not
            // reported as abandoned.
            if (running == 0) break;
            if (stop && stop()) {
                stopped = true;
                break;
            }
            curl_multi_poll(handles->multi, nullptr, 0, wait_ms, nullptr);
        }
        int pending = 0;
        // The transfer's result comes only through this queue and has to be read before the handle
        // is removed, which discards its messages. An abandoned transfer leaves none and rc stays
        // CURLE_OK, so `stopped` is tracked apart.
        while (CURLMsg* message = curl_multi_info_read(handles->multi, &pending)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == handle) rc = message->data.result;
        }
        // Needed after each hop, as the handle is added again for the next one. Removing it in
        // mid-transfer ends that transfer, which is how a stop takes effect.
        curl_multi_remove_handle(handles->multi, handle);
        // A reply without a body never reaches on_body, so its status is stored here.
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &exchange.response.status);
        if (stopped || rc != CURLE_OK || !settings.follow_redirects || hop >= kMaxRedirects) break;
        const long status = exchange.response.status;
        char* location = nullptr;
        // libcurl gives the absolute target, with a relative Location already resolved against the
        // current URL, or null when the reply is no redirect.
        curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location);
        if (location == nullptr || !same_origin(url, location)) break;
        // 303, and 301 or 302 after a POST, go on as a GET, as browsers do; 307 and 308 repeat the request.
        if (status == 303 || (posted && (status == 301 || status == 302))) {
            as_get();
            posted = false;
        }
        // Copied at once, because the text belongs to the handle and does not outlast the next
        // transfer.
        url = location;
        // Drops the redirect's own headers and body, so that the size caps count the next reply
        // alone.
        exchange.response = HttpResponse{};
        exchange.response.url = url;
        exchange.error_body_full = false;
    }
    const TransportFailure kind = stopped ? TransportFailure::stopped : failure_kind(rc, handle, https);
    give_back(*handles);
    if (stopped) return fail(TransportFailure::stopped, "request abandoned");
    // A write error is a success only when on_body cut a refusal at its cap.
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && exchange.error_body_full)) return std::move(exchange.response);
    std::string failure = exchange.too_large
                              ? fmt::format("reply body larger than {} bytes", exchange.max_body_bytes)
                              : error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc));
    // Status 0 means no head arrived, so there is no reply to give. If a 200 breaks off half way,
    // the caller gets status 200, the part that was read and body_error.
    if (exchange.response.status == 0) return fail(kind, std::move(failure));
    exchange.response.body_error = std::move(failure);
    exchange.response.body_too_large = exchange.too_large;
    return std::move(exchange.response);
}

// Copies of the client share one Impl, and so its idle handles and settings.
HttpClient::HttpClient(HeaderList default_headers, HttpClientSettings settings, core::async::Executor blocking)
    : impl_(std::make_shared<const Impl>(std::move(default_headers), std::move(settings), std::move(blocking))) {}

std::expected<HttpResponse, TransportError> HttpClient::perform(const HttpRequest& request,
                                                                const StopCheck& stop) const {
    return impl_->perform(request, stop);
}

// The request and the stop check are taken by value and moved into the job, so neither depends on
// the caller's objects while the exchange runs. The stop check is called from the pool's thread.
core::async::Task<std::expected<HttpResponse, TransportError>> HttpClient::send(HttpRequest request,
                                                                                StopCheck stop) const {
    // The job keeps the client's state alive should the caller drop the client meanwhile.
    auto job = [impl = impl_, request = std::move(request), stop = std::move(stop)] {
        return impl->perform(request, stop);
    };
    co_return co_await core::async::run_blocking(impl_->blocking, std::move(job));
}

const HeaderList& HttpClient::default_headers() const { return impl_->default_headers; }
const HttpClientSettings& HttpClient::settings() const { return impl_->settings; }
core::async::Executor HttpClient::blocking_executor() const { return impl_->blocking; }

}  // namespace zv::sync
