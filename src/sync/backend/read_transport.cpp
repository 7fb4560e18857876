/*
 * Checks a base URL by hand before a path is joined to it, and reads two facts from a reply's
 * headers. The URL is cut into scheme, authority and tail; each piece can refuse it, and the
 * result is rebuilt from the accepted pieces. Header names are compared without regard to ASCII
 * case. No state is kept between calls.
 */
#include "sync/backend/read_transport.hpp"

#include "core/utf8.hpp"

#include <charconv>
#include <chrono>

namespace zv::sync {

namespace {

bool same_header_name(std::string_view a, std::string_view b) { return core::ascii_lower(a) == core::ascii_lower(b); }

bool valid_port(std::string_view port) {
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // Parsing must use up the whole text: "80a" stops at the "a" and fails, and "+80" fails
    // because from_chars takes no plus sign. "65536" parses but is out of range.
    return ec == std::errc{} && end == port.data() + port.size() && value <= 65'535;
}

}  // namespace

std::optional<std::string> backend_endpoint_url(std::string_view base_url, std::string_view path) {
    constexpr std::string_view scheme = "https://";
    if (!base_url.starts_with(scheme)) return std::nullopt;
    const auto rest = base_url.substr(scheme.size());
    const auto authority_end = rest.find_first_of("/?#");
    const auto authority = rest.substr(0, authority_end);
    // substr throws when it starts at npos, so a URL that ends with its authority gets an empty
    // tail here.
    const auto tail = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
    if (authority.empty() || (!tail.empty() && tail != "/")) return std::nullopt;
    for (const char c : authority) {
        const auto byte = static_cast<unsigned char>(c);
        // '@' would bring a user name (and maybe a password) into the URL.
        if (byte <= 0x20 || byte >= 0x7F || c == '\\' || c == '@') return std::nullopt;
    }
    std::string_view host = authority;
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos || close == 1) return std::nullopt;
        const auto after = authority.substr(close + 1);
        if (!after.empty() && (after.front() != ':' || !valid_port(after.substr(1)))) return std::nullopt;
    } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        // The first colon splits host from port, so an IPv6 address without brackets is refused:
        // "::1" would leave ":1" as its port.
        host = authority.substr(0, colon);
        if (!valid_port(authority.substr(colon + 1))) return std::nullopt;
    }
    // ":443" has a non-empty authority but no host.
    if (host.empty()) return std::nullopt;
    // A tail of "/" is dropped here, so `path` has to bring its own leading slash.
    return std::string(scheme) + std::string(authority) + std::string(path);
}

bool single_media_type_is(const HeaderList& headers, std::string_view expected) {
    std::optional<std::string_view> value;
    for (const auto& [name, text] : headers) {
        if (!same_header_name(name, "Content-Type")) continue;
        if (value) return false;
        value = text;
    }
    if (!value) return false;
    for (const char c : *value) {
        const auto byte = static_cast<unsigned char>(c);
        if (c != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
    }
    // Without a ";" find gives npos and the whole value is taken; "application/json;
    // charset=utf-8" is compared as "application/json".
    const auto media = trim_header_blanks(value->substr(0, value->find(';')));
    return core::ascii_lower(media) == core::ascii_lower(expected);
}

bool has_header(const HeaderList& headers, std::string_view name) {
    for (const auto& header : headers) {
        if (same_header_name(header.first, name)) return true;
    }
    return false;
}

}  // namespace zv::sync
