#pragma once

// Fetching a track's map document over HTTP from the web app that serves
// them: "<base>/<track id>/active.svg", a plain GET without credentials.

#include "calibration/error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zv::calibration {

// Environment variable that overrides the base URL of the track maps.
inline constexpr std::string_view kSvgUrlVariable = "ZARNEL_SVG_URL";
inline constexpr std::chrono::milliseconds kSvgFetchTimeout{30'000};
// A map document is a few hundred kilobytes at most; the body comes from
// outside, so a larger one is refused before it is kept or parsed.
inline constexpr std::size_t kMaxSvgBytes = 4 * 1024 * 1024;

// ZARNEL_SVG_URL when it is set and valid UTF-8 (verbatim, also when empty),
// else the build's web-app origin followed by "/tracks"; nothing when the
// build has no origin either, and track maps are then off. Never fails.
std::optional<std::string> track_svg_base_url();

// base + "/" + track id + "/active.svg".
std::string track_svg_url(std::string_view base, std::int32_t track_id);

// First 16 hex digits of the SHA-256 of the document text.
std::string svg_content_hash(std::string_view svg);

// The settings of one manager's requests. Each request gets its own transfer
// handle, so one client serves concurrent fetches.
class HttpClient {
public:
    explicit HttpClient(std::chrono::milliseconds timeout = kSvgFetchTimeout,
                        std::size_t max_body_bytes = kMaxSvgBytes);

    std::chrono::milliseconds timeout() const { return timeout_; }
    std::size_t max_body_bytes() const { return max_body_bytes_; }

private:
    std::chrono::milliseconds timeout_;
    std::size_t max_body_bytes_;
};

// Blocks for the request (at most the client's time-out): the document as
// text (bytes that are not valid UTF-8 become U+FFFD), Network when the
// request cannot be sent or its body not read, SvgFetch "HTTP {status} for
// track {id}" for a status outside 200..299 or when the body exceeds the
// client's limit.
std::expected<std::string, CalibrationError> fetch_track_svg(const HttpClient& client, std::string_view base,
                                                             std::int32_t track_id);

// Text of an HTTP status: "404 Not Found"; the bare number for codes
// without a standard reason phrase.
std::string http_status_text(long status);

}  // namespace zv::calibration
