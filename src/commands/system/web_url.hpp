#pragma once

// A strict reader of absolute addresses with an authority ("scheme://host").
// It accepts
// only the plain form: ASCII without blanks, control characters or
// backslashes, "scheme://", an optional user part, a host of letters, digits,
// hyphens and dots (or a bracketed IPv6 literal), an optional decimal port,
// then path, query and fragment. Anything a lenient parser would repair is
// refused, so the checked address is the one that is used.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zv::commands {

struct WebUrl {
    std::string scheme;                  // lower case
    std::optional<std::string> username;  // present when the address names a user
    std::optional<std::string> password;
    std::string host;                    // lower case
    std::optional<std::uint16_t> port;   // as written; absent when not written
    std::string path;                    // "/" when none was written
    std::optional<std::string> query;    // without the "?"
    std::optional<std::string> fragment;  // without the "#"

    // The written port, else the scheme's own (443 for https, else 80).
    std::uint16_t effective_port() const;
    // The address written again: lower-case scheme and host, the scheme's own
    // port left out, "/" for an empty path.
    std::string text() const;
};

// Fails with a short reason.
std::expected<WebUrl, std::string> parse_web_url(std::string_view text);

}  // namespace zv::commands
