#include "calibration/internal/svg_fetch.hpp"

#include "calibration/build_settings.hpp"
#include "core/hash.hpp"
#include "core/log_fmt.hpp"
#include "core/utf8.hpp"
#include "platform/http_body.hpp"
#include "platform/http_library.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>

namespace zv::calibration {

std::optional<std::string> track_svg_base_url() {
    const char* value = std::getenv(std::string(kSvgUrlVariable).c_str());
    if (value != nullptr && core::is_valid_utf8(value)) return value;
    if (build::kWebAppOrigin.empty()) return std::nullopt;
    return std::string(build::kWebAppOrigin) + "/tracks";
}

std::string track_svg_url(std::string_view base, std::int32_t track_id) {
    return fmt::format("{}/{}/active.svg", base, track_id);
}

std::string svg_content_hash(std::string_view svg) { return core::sha256_hex(svg).substr(0, 16); }

HttpClient::HttpClient(std::chrono::milliseconds timeout, std::size_t max_body_bytes)
    : timeout_(timeout), max_body_bytes_(max_body_bytes) {}

std::expected<std::string, CalibrationError> fetch_track_svg(const HttpClient& client, std::string_view base,
                                                             std::int32_t track_id) {
    const std::string url = track_svg_url(base, track_id);
    core::log::target("calibration::path_interpolation")->debug("Fetching SVG from: {}", url);
    if (!platform::http_library_ready()) return std::unexpected(CalibrationError::network("HTTP client could not be initialised"));

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
    if (!handle) return std::unexpected(CalibrationError::network("HTTP client could not be initialised"));
    platform::HttpBodySink transfer{handle.get(), client.max_body_bytes(), {}, false};
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(client.timeout().count()));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(client.max_body_bytes()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &platform::keep_http_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    const CURLcode rc = curl_easy_perform(h);

    const long status = platform::http_response_status(h);
    if (status != 0 && !platform::is_success_status(status)) {
        return std::unexpected(
            CalibrationError::svg_fetch(fmt::format("HTTP {} for track {}", http_status_text(status), track_id)));
    }
    if (transfer.over_cap || rc == CURLE_FILESIZE_EXCEEDED) {
        return std::unexpected(CalibrationError::svg_fetch(
            fmt::format("response body over {} bytes for track {}", client.max_body_bytes(), track_id)));
    }
    if (rc != CURLE_OK) {
        return std::unexpected(
            CalibrationError::network(error_text[0] != '\0' ? error_text : curl_easy_strerror(rc)));
    }
    return core::to_utf8_lossy(std::move(transfer.body));
}

std::string http_status_text(long status) {
    const char* reason = nullptr;
    switch (status) {
        case 100: reason = "Continue"; break;
        case 101: reason = "Switching Protocols"; break;
        case 102: reason = "Processing"; break;
        case 200: reason = "OK"; break;
        case 201: reason = "Created"; break;
        case 202: reason = "Accepted"; break;
        case 203: reason = "Non-Authoritative Information"; break;
        case 204: reason = "No Content"; break;
        case 205: reason = "Reset Content"; break;
        case 206: reason = "Partial Content"; break;
        case 207: reason = "Multi-Status"; break;
        case 208: reason = "Already Reported"; break;
        case 226: reason = "IM Used"; break;
        case 300: reason = "Multiple Choices"; break;
        case 301: reason = "Moved Permanently"; break;
        case 302: reason = "Found"; break;
        case 303: reason = "See Other"; break;
        case 304: reason = "Not Modified"; break;
        case 305: reason = "Use Proxy"; break;
        case 307: reason = "Temporary Redirect"; break;
        case 308: reason = "Permanent Redirect"; break;
        case 400: reason = "Bad Request"; break;
        case 401: reason = "Unauthorized"; break;
        case 402: reason = "Payment Required"; break;
        case 403: reason = "Forbidden"; break;
        case 404: reason = "Not Found"; break;
        case 405: reason = "Method Not Allowed"; break;
        case 406: reason = "Not Acceptable"; break;
        case 407: reason = "Proxy Authentication Required"; break;
        case 408: reason = "Request Timeout"; break;
        case 409: reason = "Conflict"; break;
        case 410: reason = "Gone"; break;
        case 411: reason = "Length Required"; break;
        case 412: reason = "Precondition Failed"; break;
        case 413: reason = "Payload Too Large"; break;
        case 414: reason = "URI Too Long"; break;
        case 415: reason = "Unsupported Media Type"; break;
        case 416: reason = "Range Not Satisfiable"; break;
        case 417: reason = "Expectation Failed"; break;
        case 418: reason = "I'm a teapot"; break;
        case 421: reason = "Misdirected Request"; break;
        case 422: reason = "Unprocessable Entity"; break;
        case 423: reason = "Locked"; break;
        case 424: reason = "Failed Dependency"; break;
        case 426: reason = "Upgrade Required"; break;
        case 428: reason = "Precondition Required"; break;
        case 429: reason = "Too Many Requests"; break;
        case 431: reason = "Request Header Fields Too Large"; break;
        case 451: reason = "Unavailable For Legal Reasons"; break;
        case 500: reason = "Internal Server Error"; break;
        case 501: reason = "Not Implemented"; break;
        case 502: reason = "Bad Gateway"; break;
        case 503: reason = "Service Unavailable"; break;
        case 504: reason = "Gateway Timeout"; break;
        case 505: reason = "HTTP Version Not Supported"; break;
        case 506: reason = "Variant Also Negotiates"; break;
        case 507: reason = "Insufficient Storage"; break;
        case 508: reason = "Loop Detected"; break;
        case 510: reason = "Not Extended"; break;
        case 511: reason = "Network Authentication Required"; break;
        default: break;
    }
    if (reason == nullptr) return std::to_string(status);
    return fmt::format("{} {}", status, reason);
}

}  // namespace zv::calibration
