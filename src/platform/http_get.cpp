#include "platform/http_get.hpp"

#include "platform/http_body.hpp"
#include "platform/http_library.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace zv::platform {

std::optional<HttpGetClient> HttpGetClient::create(std::chrono::milliseconds connect_timeout,
                                                   std::chrono::milliseconds request_timeout) {
    if (!http_library_ready()) return std::nullopt;
    return HttpGetClient(connect_timeout, request_timeout);
}

std::expected<HttpGetAnswer, HttpGetFailure> HttpGetClient::get(const std::string& url,
                                                                std::chrono::milliseconds limit,
                                                                std::size_t body_cap) const {
    const auto timeout = std::min(limit, request_timeout_);
    // A zero time-out would mean none at all to the library.
    if (timeout <= std::chrono::milliseconds::zero()) return std::unexpected(HttpGetFailure::timed_out);
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> owned(curl_easy_init(), &curl_easy_cleanup);
    if (!owned) return std::unexpected(HttpGetFailure::transport);
    CURL* handle = owned.get();
    HttpBodySink sink{handle, body_cap, {}, false};
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    // A proxy from the environment must not see requests meant for this machine.
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(connect_timeout_, timeout).count()));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(body_cap));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &keep_http_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
    const CURLcode rc = curl_easy_perform(handle);
    if (rc == CURLE_OPERATION_TIMEDOUT) return std::unexpected(HttpGetFailure::timed_out);
    const long status = http_response_status(handle);
    if (status == 0) return std::unexpected(HttpGetFailure::transport);
    HttpGetAnswer answer{status, std::nullopt};
    if (rc == CURLE_OK && is_success_status(status)) answer.body = std::move(sink.body);
    return answer;
}

}  // namespace zv::platform
