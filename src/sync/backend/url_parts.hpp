#pragma once

// A URL taken apart the way the HTTP client will read it (libcurl's parser),
// so that a check of a URL and the request made with it can never disagree.

#include <optional>
#include <string>
#include <string_view>

namespace zv::sync {

struct UrlParts {
    std::string scheme;  // lower case
    std::string host;    // lower case, as written (no default)
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> port;  // only when written
    std::string path;                 // "/" when none is written
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// None when the text is not a URL with a scheme and a host.
std::optional<UrlParts> parse_url_parts(std::string_view url);

}  // namespace zv::sync
