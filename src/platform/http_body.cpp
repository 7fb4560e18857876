#include "platform/http_body.hpp"

#include <curl/curl.h>

namespace zv::platform {

long http_response_status(void* handle) {
    long status = 0;
    curl_easy_getinfo(static_cast<CURL*>(handle), CURLINFO_RESPONSE_CODE, &status);
    return status;
}

bool is_success_status(long status) { return status >= 200 && status <= 299; }

std::size_t keep_http_body(char* data, std::size_t size, std::size_t count, void* sink) {
    auto* kept = static_cast<HttpBodySink*>(sink);
    const std::size_t bytes = size * count;
    // Only a successful answer's body is kept; for any other the status says it all.
    if (!is_success_status(http_response_status(kept->handle))) return CURL_WRITEFUNC_ERROR;
    if (bytes > kept->cap - kept->body.size()) {
        kept->over_cap = true;
        return CURL_WRITEFUNC_ERROR;
    }
    kept->body.append(data, bytes);
    return bytes;
}

}  // namespace zv::platform
