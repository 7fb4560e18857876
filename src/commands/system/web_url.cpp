/*
 * Splits an absolute web address into its parts and joins them again. parse_web_url first refuses
 * unusual characters, then works from left to right: scheme, authority, credentials, port and
 * host, and lastly fragment, query and path. Each step cuts its piece off the remaining text, so
 * the order of the cuts decides how a stray "@", ":" or "?" is read. Scheme and host are stored in
 * lower case so that callers can compare them exactly, while the other text parts keep their
 * spelling.
 */
#include "commands/system/web_url.hpp"

#include <algorithm>
#include <charconv>

namespace zv::commands {

namespace {

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower_ascii);
    return out;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Printable ASCII except the blank, '\\', '<', '>', '"', '{', '}', '|', '^' and '`'.
bool plain_url_character(char c) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x7f up are refused, so international names and paths must arrive already encoded
    // as ASCII.
    if (u <= 0x20 || u >= 0x7f) return false;
    return std::string_view("\\<>\"{}|^`").find(c) == std::string_view::npos;
}

bool valid_host_label(std::string_view label) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    return std::all_of(label.begin(), label.end(), [](char c) { return is_alpha(c) || is_digit(c) || c == '-'; });
}

bool valid_domain(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = host.find('.', start);
        // An empty label fails, which refuses "a..com" and also the trailing dot of
        // "example.com.". Labels of digits are fine, so an IPv4 address passes as a domain.
        if (!valid_host_label(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) {
            return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

bool valid_ipv6_literal(std::string_view host) {
    // Four characters is the shortest form, "[::]". What follows tests the character set and the
    // presence of a colon.
    if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
    const std::string_view inner = host.substr(1, host.size() - 2);
    return std::all_of(inner.begin(), inner.end(), [](char c) {
        return is_digit(c) || (lower_ascii(c) >= 'a' && lower_ascii(c) <= 'f') || c == ':' || c == '.';
    }) && inner.find(':') != std::string_view::npos;
}

}  // namespace

std::uint16_t WebUrl::effective_port() const {
    if (port) return *port;
    return scheme == "https" ? 443 : 80;
}

std::string WebUrl::text() const {
    std::string out = scheme + "://";
    if (username || password) {
        out += username.value_or("");
        if (password) out += ":" + *password;
        out += "@";
    }
    out += host;
    if (port && *port != (scheme == "https" ? 443 : 80)) out += ":" + std::to_string(*port);
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::expected<WebUrl, std::string> parse_web_url(std::string_view text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), plain_url_character)) {
        return std::unexpected(std::string("not a plain address"));
    }
    const std::size_t colon = text.find("://");
    if (colon == std::string_view::npos || colon == 0) return std::unexpected(std::string("no scheme"));
    WebUrl url;
    const std::string_view scheme = text.substr(0, colon);
    if (!is_alpha(scheme.front()) || !std::all_of(scheme.begin(), scheme.end(), [](char c) {
            return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
        })) {
        return std::unexpected(std::string("bad scheme"));
    }
    url.scheme = lowered(scheme);
    std::string_view rest = text.substr(colon + 3);

    const std::size_t authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view user = authority.substr(0, at);
        const std::size_t split = user.find(':');
        url.username = std::string(user.substr(0, split));
        if (split != std::string_view::npos) url.password = std::string(user.substr(split + 1));
        authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    const std::size_t port_colon = authority.rfind(':');
    // A colon followed by "]" lies inside an IPv6 literal and starts no port. "[::1]" is all host,
    // while "[::1]:8080" splits at its last colon.
    if (port_colon != std::string_view::npos && authority.find(']', port_colon) == std::string_view::npos) {
        host = authority.substr(0, port_colon);
        const std::string_view digits = authority.substr(port_colon + 1);
        if (digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), is_digit)) {
            return std::unexpected(std::string("bad port"));
        }
        unsigned value = 0;
        // At most five digits get here, so the value is 99999 at the highest and fits; the range
        // test below then refuses 70000, for example.
        std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (value > 65535) return std::unexpected(std::string("bad port"));
        url.port = static_cast<std::uint16_t>(value);
    }
    if (host.empty()) return std::unexpected(std::string("no host"));
    if (!valid_domain(host) && !valid_ipv6_literal(host)) return std::unexpected(std::string("bad host"));
    url.host = lowered(host);

    // The fragment is cut before the query because a "?" after "#" belongs to the fragment:
    // "/p#a?b" has the fragment "a?b" and no query.
    const std::size_t fragment_at = rest.find('#');
    if (fragment_at != std::string_view::npos) {
        url.fragment = std::string(rest.substr(fragment_at + 1));
        rest = rest.substr(0, fragment_at);
    }
    const std::size_t query_at = rest.find('?');
    if (query_at != std::string_view::npos) {
        url.query = std::string(rest.substr(query_at + 1));
        rest = rest.substr(0, query_at);
    }
    // What remains is empty or starts with "/", since the authority ended at "/", "?" or "#". The
    // path is kept as written: "..", and percent escapes are not resolved, so a comparison sees
    // the literal spelling.
    url.path = rest.empty() ? std::string("/") : std::string(rest);
    return url;
}

}  // namespace zv::commands
