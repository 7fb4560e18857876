#include "sync/service.hpp"

#include "storage/time_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace zv::sync {

namespace {

constexpr std::uint32_t kInterruptionsBeforeCooldown = 3;
constexpr std::uint64_t kInterruptionCooldownBase = 60;
constexpr std::uint64_t kInterruptionCooldownCap = 300;
constexpr std::uint32_t kInterruptionDoublings = 8;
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

SyncService::SyncService(SyncServiceSetup setup)
    : base_url(std::move(setup.base_url)),
      api_key(std::move(setup.api_key)),
      cycle_deadline(setup.cycle_deadline),
      client(build_default_headers(), setup.http, std::move(setup.blocking)),
      db(std::move(setup.database)),
      state(std::move(setup.state)),
      clock(setup.clock != nullptr ? *setup.clock : storage::system_clock()),
      connectivity(setup.connectivity ? std::move(setup.connectivity) : std::make_shared<ConnectivityTracker>(clock)) {}

HttpRequest backend_request(const SyncService& service, std::string method, std::string_view path,
                            std::string_view access_token) {
    HttpRequest request;
    request.method = std::move(method);
    request.url = service.base_url + std::string(path);
    request.headers = {
        {"apikey", service.api_key},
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

bool account_epoch_current(const SyncService& service, std::optional<std::uint64_t> pinned_epoch) {
    return !pinned_epoch || *pinned_epoch == service.sign_in_generation.load();
}

void record_server_pause(SyncService& service, std::uint64_t seconds, ServerPauseReason reason,
                         std::optional<std::uint64_t> pinned_epoch) {
    const auto until = after(service.clock.monotonic_now(), seconds);
    if (!account_epoch_current(service, pinned_epoch)) return;
    *service.server_pause.lock() = ServerPause{until, reason};
}

void clear_server_holds(SyncService& service) {
    service.server_pause.lock()->reset();
    service.backfill_hold.lock()->reset();
}

std::optional<BackfillHold> active_backfill_hold(SyncService& service) {
    const auto now = service.clock.monotonic_now();
    auto hold = service.backfill_hold.lock();
    if (!*hold || (*hold)->expiry <= now) return std::nullopt;
    return **hold;
}

std::optional<std::uint64_t> note_lap_interruption(SyncService& service, std::string_view lap_id) {
    auto table = service.lap_interruptions.lock();
    // A holder that failed half-way may have left the counts wrong: no cool-down from them.
    if (table.poisoned()) return std::nullopt;
    std::uint32_t& count = (*table)[std::string(lap_id)];
    if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
    if (count < kInterruptionsBeforeCooldown) return std::nullopt;
    const std::uint32_t doublings = std::min(count - kInterruptionsBeforeCooldown, kInterruptionDoublings);
    return std::min(kInterruptionCooldownBase << doublings, kInterruptionCooldownCap);
}

void clear_lap_interruptions(SyncService& service, std::string_view lap_id) {
    auto table = service.lap_interruptions.lock();
    table->erase(std::string(lap_id));
}

SyncError escalate_backend_not_ready(SyncService& service, SyncError error) {
    const auto* not_ready = std::get_if<sync_errors::BackendNotReady>(&error);
    if (not_ready == nullptr) return error;
    service.backend_ready_at.lock()->reset();
    const std::uint32_t before = service.backend_not_ready_count.fetch_add(1);
    const std::uint64_t ladder =
        std::min(kNotReadyWaitBase << std::min(before, kNotReadyDoublings), kNotReadyWaitCap);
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
