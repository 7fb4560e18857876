#include "sync/account/device_auth.hpp"

#include "core/json.hpp"
#include "core/try.hpp"
#include "sync/build_settings.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace zv::sync {

namespace {

namespace dae = device_auth_errors;

constexpr std::array<std::string_view, 6> kDeviceCodeFields{
    "device_code", "user_code", "verification_uri", "verification_uri_complete", "expires_in", "interval"};
constexpr core::RecordShape kDeviceCodeShape{
    .name = "DeviceCodeResponse", .fields = kDeviceCodeFields, .allow_array = false, .ignore_unknown = true};
constexpr std::array<std::string_view, 3> kTokenFields{"access_token", "token_type", "user_id"};
constexpr core::RecordShape kTokenShape{
    .name = "TokenResponse", .fields = kTokenFields, .allow_array = false, .ignore_unknown = true};
constexpr std::array<std::string_view, 2> kAuthErrorFields{"error", "error_description"};
constexpr core::RecordShape kAuthErrorShape{
    .name = "ErrorResponse", .fields = kAuthErrorFields, .allow_array = false, .ignore_unknown = true};

// Reads one text field into `out`; false with the reader's message in `error`.
bool read_auth_text(const core::Record& record, std::string_view field, std::string& out, std::string& error) {
    auto value = record.get<std::string>(field);
    if (!value) {
        error = std::move(value.error().message);
        return false;
    }
    out = std::move(*value);
    return true;
}

// The reply body read as a record of `shape` into `json`, which the record
// points into; an unreadable body (too large, cut off) is its read error.
std::expected<core::Record, std::string> auth_reply_record(const HttpResponse& reply, const core::RecordShape& shape,
                                                           core::Json& json) {
    const auto body = response_body(reply);
    if (!body) return std::unexpected(std::string(body.error()));
    auto parsed = core::parse_strict(*body);
    if (!parsed) return std::unexpected(std::move(parsed.error().message));
    json = std::move(*parsed);
    auto record = core::Record::read(json, shape);
    if (!record) return std::unexpected(std::move(record.error().message));
    return std::move(*record);
}

std::expected<DeviceCodeResponse, std::string> read_device_code(const HttpResponse& reply) {
    core::Json json;
    auto record = ZV_TRY(auth_reply_record(reply, kDeviceCodeShape, json));
    DeviceCodeResponse codes;
    std::string error;
    if (!read_auth_text(record, "device_code", codes.device_code, error) ||
        !read_auth_text(record, "user_code", codes.user_code, error) ||
        !read_auth_text(record, "verification_uri", codes.verification_uri, error) ||
        !read_auth_text(record, "verification_uri_complete", codes.verification_uri_complete, error)) {
        return std::unexpected(std::move(error));
    }
    auto expires_in = record.get<std::uint32_t>("expires_in");
    if (!expires_in) return std::unexpected(std::move(expires_in.error().message));
    auto interval = record.get<std::uint32_t>("interval");
    if (!interval) return std::unexpected(std::move(interval.error().message));
    codes.expires_in = *expires_in;
    codes.interval = *interval;
    return codes;
}

std::expected<TokenResponse, std::string> read_token_reply(const HttpResponse& reply) {
    core::Json json;
    auto record = ZV_TRY(auth_reply_record(reply, kTokenShape, json));
    TokenResponse token;
    std::string error;
    if (!read_auth_text(record, "access_token", token.access_token, error) ||
        !read_auth_text(record, "token_type", token.token_type, error) ||
        !read_auth_text(record, "user_id", token.user_id, error)) {
        return std::unexpected(std::move(error));
    }
    return token;
}

// The error a refused poll names; anything unknown is a server failure with
// the description when there is one.
std::expected<DeviceAuthError, std::string> read_poll_refusal(const HttpResponse& reply) {
    core::Json json;
    auto record = ZV_TRY(auth_reply_record(reply, kAuthErrorShape, json));
    auto code = record.get<std::string>("error");
    if (!code) return std::unexpected(std::move(code.error().message));
    auto description = record.get_optional<std::string>("error_description");
    if (!description) return std::unexpected(std::move(description.error().message));
    if (*code == "authorization_pending") return dae::AuthorizationPending{};
    if (*code == "slow_down") return dae::SlowDown{};
    if (*code == "access_denied") return dae::AccessDenied{};
    if (*code == "expired_token") return dae::ExpiredToken{};
    if (*code == "invalid_grant") return dae::InvalidGrant{};
    return dae::Server{description->value_or(std::move(*code))};
}

constexpr std::string_view kDeviceAuthExpiredCode = "SESSION_EXPIRED";

bool is_success_status(long status) { return status >= 200 && status <= 299; }

}  // namespace

core::CommandError device_auth_command_error(const DeviceAuthError& error) {
    return std::visit(
        [](const auto& e) -> core::CommandError {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, dae::AccessDenied>) {
                return core::make_command_error(std::string(kDeviceAuthExpiredCode), "Access denied - user denied authorization");
            } else if constexpr (std::is_same_v<E, dae::ExpiredToken>) {
                return core::make_command_error(std::string(kDeviceAuthExpiredCode), "Expired token - device code has expired");
            } else if constexpr (std::is_same_v<E, dae::InvalidGrant>) {
                return core::make_command_error(std::string(kDeviceAuthExpiredCode), "Invalid grant - device code is invalid");
            } else if constexpr (std::is_same_v<E, dae::Network>) {
                return core::make_command_error("NETWORK_ERROR", fmt::format("Network error: {}", e.text));
            } else if constexpr (std::is_same_v<E, dae::Server>) {
                return core::make_command_error("INTERNAL_ERROR", fmt::format("Server error: {}", e.text));
            } else {
                return core::make_command_error("INTERNAL_ERROR", "Server error: authorization is still pending");
            }
        },
        error);
}

HttpClient build_auth_http_client(const DeviceAuthSettings& settings, core::async::Executor blocking) {
    HttpClientSettings limits;
    limits.connect_timeout = std::chrono::seconds(15);
    limits.keepalive_idle = std::chrono::seconds(30);
    limits.read_timeout = std::chrono::seconds(60);
    limits.total_timeout = std::chrono::seconds(30);
    limits.ca_file = settings.ca_file;
    limits.max_body_bytes = kDeviceAuthMaxBody;
    return HttpClient({{"User-Agent", "ZarnelDivuved/" + std::string(build::kClientVersion)}}, std::move(limits),
                      std::move(blocking));
}

core::async::Task<std::expected<DeviceCodeResponse, DeviceAuthError>> request_device_code(
    DeviceAuthSettings settings, core::async::Executor blocking) {
    const HttpClient client = build_auth_http_client(settings, std::move(blocking));
    HttpRequest request;
    request.method = "POST";
    request.url = settings.base_url + std::string(kDeviceCodeCreatePath);
    request.headers.emplace_back("Content-Type", "application/json");
    auto reply = co_await client.send(std::move(request));
    if (!reply) co_return std::unexpected(dae::Network{std::move(reply.error().text)});
    if (!is_success_status(reply->status)) {
        const auto body = response_body(*reply);
        co_return std::unexpected(
            dae::Server{fmt::format("Failed to create device code: {}", body ? *body : std::string_view())});
    }
    auto codes = read_device_code(*reply);
    if (!codes) co_return std::unexpected(dae::Server{fmt::format("Failed to parse response: {}", codes.error())});
    co_return std::move(*codes);
}

core::async::Task<std::expected<TokenResponse, DeviceAuthError>> poll_device_code(DeviceAuthSettings settings,
                                                                                  core::async::Executor blocking,
                                                                                  std::string device_code) {
    const HttpClient client = build_auth_http_client(settings, std::move(blocking));
    HttpRequest request;
    request.method = "POST";
    request.url = settings.base_url + std::string(kDeviceCodePollPath);
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = core::write_json(core::Json{{"device_code", std::move(device_code)}});
    auto reply = co_await client.send(std::move(request));
    if (!reply) co_return std::unexpected(dae::Network{std::move(reply.error().text)});
    if (is_success_status(reply->status)) {
        auto token = read_token_reply(*reply);
        if (!token) co_return std::unexpected(dae::Server{fmt::format("Failed to parse token: {}", token.error())});
        co_return std::move(*token);
    }
    auto refusal = read_poll_refusal(*reply);
    if (!refusal) co_return std::unexpected(dae::Server{fmt::format("Failed to parse error: {}", refusal.error())});
    co_return std::unexpected(std::move(*refusal));
}

}  // namespace zv::sync
