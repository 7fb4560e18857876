#pragma once

// Every URL of the remote engineer server is built from a checked origin and
// one fixed list of paths, so that nothing read from a reply or a setting can
// send a request (and its bearer token) anywhere else. Also the two small
// checks on OAuth texts: the bearer token characters and the response types
// of a client registration.

#include "engineer/remote_mcp_common.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zv::engineer {

// Which server the program talks to: settings of the build, handed to the
// connection as configuration.
struct RemoteServerSettings {
    std::string production_host;
    std::string staging_host;
    // The port the server listens on; the product's is https's own.
    std::uint16_t port = 443;
    // PEM file of the certificate authorities trusted for the server; the
    // system's trust store when empty.
    std::string ca_file;
};

// "production" or "staging", from an environment identifier: the name,
// optionally followed by ":" and exactly 64 lower-case hexadecimal digits.
RemoteResult<std::string_view> parse_environment_id(std::string_view environment);

// "https://" and the host (and the port when it is not 443) of the server of
// the production environment; every other environment is refused.
RemoteResult<std::string> production_mcp_origin(std::string_view environment, const RemoteServerSettings& settings);

// The origin of `url` when it is exactly the server of `environment_name`:
// https, the expected host, the expected port (written or not), no user
// information, query or fragment, and the path "/".
RemoteResult<std::string> check_mcp_endpoint(std::string_view url, std::string_view environment_name,
                                             const RemoteServerSettings& settings);

// The origin followed by one of the allowed paths, matched byte for byte.
RemoteResult<std::string> mcp_endpoint_url(std::string_view origin, std::string_view path);

// The text back when it has 1 to 16,384 characters, each an ASCII letter or
// digit or one of "-._~+/=" (a bearer token's characters); "invalidPayload"
// otherwise.
RemoteResult<std::string> check_bearer_token_text(std::string text);

// Exactly one element, "code".
bool is_code_only_response_types(std::span<const std::string> types);

}  // namespace zv::engineer
