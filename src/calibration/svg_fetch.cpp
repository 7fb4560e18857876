/*
 * Downloads a track's map with one blocking libcurl transfer and sorts the outcome into document
 * text, SvgFetch or Network errors. fetch_track_svg builds the address from a base that the caller
 * supplies, collects the body in a size-limited sink, then judges the HTTP status, the size and
 * the transfer result in that order. HttpClient holds only settings, so calls share no transfer
 * state through it.
 */
#include "calibration/internal/svg_fetch.hpp"

#include "calibration/build_settings.hpp"
#include "core/hash.hpp"
#include "core/http_status.hpp"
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
    // The copy into a std::string supplies the terminating zero that std::getenv needs and a
    // string_view does not promise.
    const char* value = std::getenv(std::string(kSvgUrlVariable).c_str());
    // A value that is not valid UTF-8 is passed over as if the variable were not set.
    if (value != nullptr && core::is_valid_utf8(value)) return value;
    if (build::kWebAppOrigin.empty()) return std::nullopt;
    return std::string(build::kWebAppOrigin) + "/tracks";
}

// The base is used as given, so one that ends in a slash yields two slashes in a row.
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

    // The unique_ptr frees the handle on every return below.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
    if (!handle) return std::unexpected(CalibrationError::network("HTTP client could not be initialised"));
    platform::HttpBodySink transfer{handle.get(), client.max_body_bytes(), {}, false};
    // Starts out empty so that, after a failure, a message written by libcurl can be told from
    // none.
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    // Keeps libcurl from using signals for time-outs, which matters when several threads fetch at
    // once.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(client.timeout().count()));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed, at most 10, and this holds them to the same two protocols as the
    // first request.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // Lets libcurl refuse a body whose announced size is too large. The sink has the same limit
    // for sizes not known in advance.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(client.max_body_bytes()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &platform::keep_http_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    const CURLcode rc = curl_easy_perform(h);

    const long status = platform::http_response_status(h);
    // The status comes before the transfer result, so a 404 whose body also broke off is still
    // reported as a 404. A status of 0 goes on to the checks below.
    if (status != 0 && !platform::is_success_status(status)) {
        return std::unexpected(
            CalibrationError::svg_fetch(fmt::format("HTTP {} for track {}", http_status_text(status), track_id)));
    }
    // Tested before rc in general, because exceeding the size also leaves a failing code, which
    // would otherwise be reported as a network error.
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
    const auto reason = core::http_reason_phrase(status);
    if (!reason) return std::to_string(status);
    return fmt::format("{} {}", status, *reason);
}

}  // namespace zv::calibration
