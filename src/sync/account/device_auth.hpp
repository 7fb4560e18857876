#pragma once

// The backend's two device-code functions: one asks for a pair of codes, the
// other asks whether the user approved the code on the web app yet. Neither
// carries the publishable key or a bearer token, and the program keeps
// nothing between the calls: the device code lives with the caller.

#include "core/async.hpp"
#include "core/command_error.hpp"
#include "sync/backend/http_client.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace zv::sync {

inline constexpr std::string_view kDeviceCodeCreatePath = "/functions/v1/device-code-create";
inline constexpr std::string_view kDeviceCodePollPath = "/functions/v1/device-code-poll";

// A successful device-code-create reply; other keys are ignored.
struct DeviceCodeResponse {
    std::string device_code;
    std::string user_code;
    std::string verification_uri;
    std::string verification_uri_complete;
    std::uint32_t expires_in = 0;  // seconds
    std::uint32_t interval = 0;    // seconds between polls
};

// A 2xx poll reply: the approval arrived. Other keys are ignored.
struct TokenResponse {
    std::string access_token;
    std::string token_type;
    std::string user_id;
};

namespace device_auth_errors {
struct AuthorizationPending {};
struct SlowDown {};
struct AccessDenied {};
struct ExpiredToken {};
struct InvalidGrant {};
// The request was not sent or not answered: the client's text.
struct Network {
    std::string text;
};
// Any other failure of the backend's answer.
struct Server {
    std::string text;
};
}  // namespace device_auth_errors

using DeviceAuthError =
    std::variant<device_auth_errors::AuthorizationPending, device_auth_errors::SlowDown,
                 device_auth_errors::AccessDenied, device_auth_errors::ExpiredToken, device_auth_errors::InvalidGrant,
                 device_auth_errors::Network, device_auth_errors::Server>;

// "SESSION_EXPIRED", "NETWORK_ERROR" or "INTERNAL_ERROR" with the variant's
// message. The two "not yet" variants never reach the front end; they map to
// "INTERNAL_ERROR" should a caller pass one.
core::CommandError device_auth_command_error(const DeviceAuthError& error);

struct DeviceAuthSettings {
    // The backend origin of the build, without a trailing slash.
    std::string base_url;
    // The certificate authorities trusted for the backend; the system's when empty.
    std::string ca_file;
};

// Longest reply body read from either function: the replies are a few short texts.
inline constexpr std::size_t kDeviceAuthMaxBody = 64 * 1024;

// A fresh client for one request: the program's User-Agent alone, connect
// 15 s, keep-alive 30 s, read 60 s, the whole request 30 s.
HttpClient build_auth_http_client(const DeviceAuthSettings& settings, core::async::Executor blocking);

// POST to device-code-create without a body.
core::async::Task<std::expected<DeviceCodeResponse, DeviceAuthError>> request_device_code(
    DeviceAuthSettings settings, core::async::Executor blocking);

// POST {"device_code": …} to device-code-poll. The "not yet" answers come
// back as AuthorizationPending or SlowDown.
core::async::Task<std::expected<TokenResponse, DeviceAuthError>> poll_device_code(DeviceAuthSettings settings,
                                                                                  core::async::Executor blocking,
                                                                                  std::string device_code);

}  // namespace zv::sync
