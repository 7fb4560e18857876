/*
 * Decides which server addresses and bearer tokens are acceptable, working on text alone and
 * keeping no state. An environment id is reduced to its name, the name selects the configured
 * host, and a URL that matches that host exactly becomes an origin without a trailing slash. Such
 * an origin is then joined with one of a fixed set of paths. Refused addresses give
 * invalid_endpoint, refused tokens invalid_payload.
 */
#include "engineer/remote_mcp_endpoint.hpp"

#include "core/secret.hpp"
#include "core/try.hpp"
#include "sync/backend/url_parts.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace zv::engineer {

namespace {

// Compared whole, never as prefixes: "/oauth" alone is refused. A new endpoint has to be added
// here, and the array's size raised with it, before mcp_endpoint_url will build it.
constexpr std::array<std::string_view, 11> kAllowedPaths{
    "/mcp",
    "/oauth/token",
    "/oauth/revoke",
    "/oauth/register",
    "/oauth/authorize",
    "/.well-known/oauth-authorization-server",
    "/api/v1/exercise-curve",
    "/api/v1/setup-version-download",
    "/api/v1/historical-exercise",
    "/api/v1/historical-exercise/status",
    "/api/v1/historical-comparison",
};

// Inclusive: 16,384 characters pass, 16,385 do not.
constexpr std::size_t kMaxTokenChars = 16'384;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Spaces, commas, quotes and line breaks are all refused; "=" is accepted at any position.
bool is_token_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~+/=").find(c) != std::string_view::npos;
}

std::string origin_text(std::string_view host, std::uint16_t port) {
    return port == 443 ? fmt::format("https://{}", host) : fmt::format("https://{}:{}", host, port);
}

}  // namespace

RemoteResult<std::string_view> parse_environment_id(std::string_view environment) {
    const auto colon = environment.find(':');
    // Without a colon the position is npos, and substr then takes the whole text as the name.
    const auto name = environment.substr(0, colon);
    if (name != "production" && name != "staging") return std::unexpected(RemoteMcpError::invalid_endpoint);
    if (colon != std::string_view::npos) {
        const auto suffix = environment.substr(colon + 1);
        // A colon demands a full suffix, so "production:" with nothing after it is refused, as are
        // upper-case digits.
        if (suffix.size() != 64 || !std::ranges::all_of(suffix, is_lower_hex)) {
            return std::unexpected(RemoteMcpError::invalid_endpoint);
        }
    }
    // Returns a view of a literal, not of the argument, so it outlives the caller's text.
    return name == "production" ? std::string_view("production") : std::string_view("staging");
}

RemoteResult<std::string> production_mcp_origin(std::string_view environment, const RemoteServerSettings& settings) {
    const std::string_view name = ZV_TRY(parse_environment_id(environment));
    if (name != "production") return std::unexpected(RemoteMcpError::invalid_endpoint);
    // The slash is added because check_mcp_endpoint accepts no path but "/". The configured host
    // goes through the same check as a URL from elsewhere.
    return check_mcp_endpoint(origin_text(settings.production_host, settings.port) + "/", "production", settings);
}

RemoteResult<std::string> check_mcp_endpoint(std::string_view url, std::string_view environment_name,
                                             const RemoteServerSettings& settings) {
    const auto refused = std::unexpected(RemoteMcpError::invalid_endpoint);
    const auto parts = sync::parse_url_parts(url);
    if (!parts) return refused;
    std::string_view expected_host;
    if (environment_name == "production") {
        expected_host = settings.production_host;
    } else if (environment_name == "staging") {
        expected_host = settings.staging_host;
    } else {
        return refused;
    }
    // An empty configured host refuses its environment altogether.
    if (parts->scheme != "https" || expected_host.empty() || parts->host != expected_host) return refused;
    // A URL without a port counts as 443, so it is refused when the settings name 8443.
    const auto port = parts->port.value_or("443");
    if (port != std::to_string(settings.port)) return refused;
    if (parts->user || parts->password || parts->query || parts->fragment || parts->path != "/") return refused;
    // Rebuilt from the checked parts, without the trailing slash that mcp_endpoint_url must not
    // find.
    return origin_text(parts->host, settings.port);
}

RemoteResult<std::string> mcp_endpoint_url(std::string_view origin, std::string_view path) {
    if (std::ranges::find(kAllowedPaths, path) == kAllowedPaths.end()) {
        return std::unexpected(RemoteMcpError::invalid_endpoint);
    }
    // Plain joining: an origin ending in a slash would give "//mcp". The host is not compared
    // here, so the origin should come from check_mcp_endpoint.
    std::string url = fmt::format("{}{}", origin, path);
    const auto parts = sync::parse_url_parts(url);
    // The joined text must still read as the origin with that path.
    if (!parts || parts->path != path || parts->query || parts->fragment) {
        return std::unexpected(RemoteMcpError::invalid_endpoint);
    }
    return url;
}

// Owns its text so that it can wipe it on refusal; a caller that passes a copy keeps its own text
// unwiped.
RemoteResult<std::string> check_bearer_token_text(std::string text) {
    if (text.empty() || text.size() > kMaxTokenChars || !std::ranges::all_of(text, is_token_char)) {
        // The refused text may still be a secret.
        core::wipe_secret(text);
        return std::unexpected(RemoteMcpError::invalid_payload);
    }
    return text;
}

bool is_code_only_response_types(std::span<const std::string> types) {
    // An empty list, a repeated "code" and "code" beside another type all give false.
    return types.size() == 1 && types.front() == "code";
}

}  // namespace zv::engineer
