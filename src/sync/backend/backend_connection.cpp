#include "sync/backend/backend_connection.hpp"

#include "storage/time_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace zv::sync {

namespace {

constexpr std::uint64_t kNotReadyWaitBase = 60;
constexpr std::uint64_t kNotReadyWaitCap = 900;
constexpr std::uint32_t kNotReadyDoublings = 10;
constexpr std::uint64_t kNotReadyWaitLimit = 3600;

// Far enough ahead for any wait, near enough not to overflow a time point.
constexpr std::uint64_t kLongestWaitSeconds = std::uint64_t{100} * 365 * 24 * 3600;

core::MonotonicTime after(core::MonotonicTime now, std::uint64_t seconds) {
    return now + std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kLongestWaitSeconds)));
}

bool visible_ascii_or_tab(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
    });
}

}  // namespace

std::string_view server_pause_reason_text(ServerPauseReason reason) {
    switch (reason) {
        case ServerPauseReason::uploads_draining: return "uploads_draining";
        case ServerPauseReason::backend_unavailable: return "backend_unavailable";
        case ServerPauseReason::rate_limited:
        case ServerPauseReason::none: break;
    }
    return "rate_limited";
}

BackendConnection::BackendConnection(BackendConnectionSetup setup)
    : base_url(std::move(setup.base_url)),
      api_key(std::move(setup.api_key)),
      client(build_default_headers(), setup.http, std::move(setup.blocking)),
      clock(setup.clock != nullptr ? *setup.clock : storage::system_clock()),
      connectivity(setup.connectivity ? std::move(setup.connectivity) : std::make_shared<ConnectivityTracker>(clock)) {}

HttpRequest backend_request(const BackendConnection& backend, std::string method, std::string_view path,
                            std::string_view access_token) {
    HttpRequest request;
    request.method = std::move(method);
    request.url = backend.base_url + std::string(path);
    request.headers = {
        {"apikey", backend.api_key},
        {"Authorization", "Bearer " + std::string(access_token)},
    };
    return request;
}

std::optional<std::uint64_t> parse_retry_after(const HeaderList& headers) {
    const auto raw = find_header(headers, "Retry-After");
    if (!raw || !visible_ascii_or_tab(*raw)) return std::nullopt;
    // Only visible ASCII and tabs are left, so trimming blanks is trimming all white space.
    std::string_view digits = trim_header_blanks(*raw);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t seconds = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return seconds;
}

bool account_epoch_current(const BackendConnection& backend, std::optional<std::uint64_t> pinned_epoch) {
    return !pinned_epoch || *pinned_epoch == backend.sign_in_generation.load();
}

void record_server_pause(BackendConnection& backend, std::uint64_t seconds, ServerPauseReason reason,
                         std::optional<std::uint64_t> pinned_epoch) {
    const auto until = after(backend.clock.monotonic_now(), seconds);
    if (!account_epoch_current(backend, pinned_epoch)) return;
    *backend.server_pause.lock() = ServerPause{until, reason};
}

SyncError escalate_backend_not_ready(BackendConnection& backend, SyncError error) {
    const auto* not_ready = std::get_if<sync_errors::BackendNotReady>(&error);
    if (not_ready == nullptr) return error;
    backend.backend_ready_at.lock()->reset();
    const std::uint32_t before = backend.backend_not_ready_count.fetch_add(1);
    const std::uint64_t ladder = std::min(kNotReadyWaitBase << std::min(before, kNotReadyDoublings), kNotReadyWaitCap);
    return sync_errors::BackendNotReady{std::min(std::max(ladder, not_ready->seconds), kNotReadyWaitLimit)};
}

std::string auth_scope_revision_text(std::uint64_t account_epoch) {
    return fmt::format("{}:true", account_epoch == 0 ? 0 : account_epoch - 1);
}

std::expected<std::uint64_t, std::string> ensure_account_unchanged(std::uint64_t account_epoch,
                                                                   std::string_view expected) {
    if (auth_scope_revision_text(account_epoch) != expected) {
        return std::unexpected(std::string(kAccountChangedBeforeConfirmation));
    }
    return account_epoch;
}

}  // namespace zv::sync
