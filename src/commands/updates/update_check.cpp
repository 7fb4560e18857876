#include "commands/updates/update_check.hpp"

#include "commands/updates/updater_trail.hpp"
#include "core/async_impl.hpp"
#include "core/log_fmt.hpp"

#include <utility>

namespace zv::commands {

namespace {

using core::log::logger;

const auto& updater_log() { return logger<"commands::system">(); }

UpdateCheckResult result_with_error(const std::string& current, std::string error) {
    return UpdateCheckResult{.current_version = current, .error = std::move(error)};
}

// The updater of the build, or the result that says why there is none.
// Only the full check leaves a crash-report breadcrumb.
std::expected<ReleaseCheck, UpdateCheckResult> updater_or_result(const UpdateCheckServices& services,
                                                                 bool leave_trail) {
    auto updater = services.build_updater ? services.build_updater()
                                          : std::expected<ReleaseCheck, std::string>(std::unexpected("no updater"));
    if (updater) return std::move(*updater);
    updater_log()->log(services.updates_in_build ? spdlog::level::warn : spdlog::level::debug,
                       "Updater not available: {}", updater.error());
    if (leave_trail) updater_breadcrumb(UpdaterTrailLevel::warning, "updater unavailable: " + updater.error());
    return std::unexpected(result_with_error(services.current_version, "Updater unavailable: " + updater.error()));
}

using CheckAnswer = std::expected<std::optional<OfferedRelease>, std::string>;

}  // namespace

core::Json update_check_result_json(const UpdateCheckResult& result) {
    const auto optional_text = [](const std::optional<std::string>& text) {
        return text ? core::Json(*text) : core::Json(nullptr);
    };
    core::Json json = core::Json::object();
    json["available"] = result.available;
    json["currentVersion"] = result.current_version;
    json["newVersion"] = optional_text(result.new_version);
    json["error"] = optional_text(result.error);
    json["notes"] = optional_text(result.notes);
    return json;
}

std::optional<UpdateCheckResult> cached_update_check(UpdaterState& state) { return *state.cache.lock(); }

void cache_update_check_result(UpdaterState& state, const UpdateCheckResult& result) { *state.cache.lock() = result; }

core::async::Task<UpdateCheckResult> check_for_update(UpdateCheckServices services) {
    if (auto cached = cached_update_check(*services.state)) co_return std::move(*cached);
    const std::string& current = services.current_version;
    UpdateCheckResult result{.current_version = current};
    auto updater = updater_or_result(services, false);
    if (!updater) {
        result = std::move(updater.error());
    } else {
        std::optional<CheckAnswer> answer =
            co_await core::async::blocking_within(services.blocking, services.quick_limit, std::move(*updater));
        if (!answer) {
            updater_log()->warn("Update check timed out");
            result.error = "Timeout";
        } else if (!*answer) {
            updater_log()->warn("Update check failed: {}", answer->error());
            result.error = "Check failed: " + answer->error();
        } else if (!answer->value()) {
            updater_log()->info("Update check (splash): {} is latest", current);
        } else {
            const OfferedRelease& release = *answer->value();
            updater_log()->info("Update check (splash): {} -> {} available", current, release.version);
            result.available = true;
            result.new_version = release.version;
            result.notes = release.notes;
        }
    }
    cache_update_check_result(*services.state, result);
    co_return result;
}

core::async::Task<UpdateCheckResult> run_update_check(UpdateCheckServices services) {
    const std::string& current = services.current_version;
    auto permit = services.state->full_check.try_lock();
    if (!permit) {
        // Another full check runs: its answer is the one to give.
        {
            auto waited = co_await services.state->full_check.async_lock(asio::use_awaitable);
        }
        co_return cached_update_check(*services.state).value_or(UpdateCheckResult{.current_version = current});
    }
    if (services.release_staged && services.release_staged()) {
        // The staged release is the one the cached answer announced: no second download.
        if (auto cached = cached_update_check(*services.state)) co_return std::move(*cached);
    }
    UpdateCheckResult result{.current_version = current};
    std::optional<OfferedRelease> found;
    auto updater = updater_or_result(services, true);
    if (!updater) {
        result = std::move(updater.error());
    } else {
        const CheckAnswer answer = co_await core::async::run_blocking(services.blocking, std::move(*updater));
        if (!answer) {
            updater_log()->warn("Update check failed: {}", answer.error());
            updater_breadcrumb(UpdaterTrailLevel::warning, "update_check_failed: " + answer.error());
            result.error = "Check failed: " + answer.error();
        } else if (!answer->has_value()) {
            updater_log()->info("Update check: {} is latest", current);
            updater_breadcrumb(UpdaterTrailLevel::info, "update_check_ok: " + current + " is latest");
        } else {
            const OfferedRelease& release = **answer;
            updater_log()->info("Update available: {} -> {}", current, release.version);
            updater_breadcrumb(UpdaterTrailLevel::info,
                               "update_check_ok: " + current + " -> " + release.version + " available");
            result.available = true;
            result.new_version = release.version;
            result.notes = release.notes;
            found = release;
        }
    }
    cache_update_check_result(*services.state, result);
    if (services.emit) services.emit("app:update-check-result", update_check_result_json(result));
    if (found && services.start_download) services.start_download(std::move(*found));
    if (updater && services.start_minimum_check) services.start_minimum_check();
    co_return result;
}

}  // namespace zv::commands
