/*
 * Parses a URL with libcurl's URL API and copies its parts into strings that outlive the parser
 * handle. Scheme and host are required; the other parts may be missing.
 */
#include "sync/backend/url_parts.hpp"

#include "core/utf8.hpp"

#include <curl/curl.h>

#include <memory>

namespace zv::sync {

namespace {

struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The part as written; none when the URL has no such part.
std::optional<std::string> part_of(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
    // libcurl allocates this text separately from the handle, so it is copied first and then
    // released with curl_free.
    std::string value(text);
    curl_free(text);
    return value;
}

}  // namespace

std::optional<UrlParts> parse_url_parts(std::string_view url) {
    const std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
    // The text must be one C string: an embedded NUL would cut it short.
    if (!parsed || url.find('\0') != std::string_view::npos) return std::nullopt;
    // A string_view need not end in a NUL, which the C call below relies on.
    const std::string text(url);
    // With no flags set, libcurl neither guesses a missing scheme nor adds a default one, so
    // "example.com/a" is refused.
    if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto scheme = part_of(parsed.get(), CURLUPART_SCHEME);
    auto host = part_of(parsed.get(), CURLUPART_HOST);
    if (!scheme || !host || host->empty()) return std::nullopt;
    UrlParts parts;
    parts.scheme = core::ascii_lower(*scheme);
    parts.host = core::ascii_lower(*host);
    parts.user = part_of(parsed.get(), CURLUPART_USER);
    parts.password = part_of(parsed.get(), CURLUPART_PASSWORD);
    parts.port = part_of(parsed.get(), CURLUPART_PORT);
    parts.path = part_of(parsed.get(), CURLUPART_PATH).value_or("/");
    parts.query = part_of(parsed.get(), CURLUPART_QUERY);
    parts.fragment = part_of(parsed.get(), CURLUPART_FRAGMENT);
    return parts;
}

}  // namespace zv::sync
