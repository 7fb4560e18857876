#include "app/watchdog.hpp"

#include "core/log_fmt.hpp"
#include "files/telemetry_folder.hpp"
#include "core/async_impl.hpp"
#include "ibt/watcher.hpp"
#include "lmu/config.hpp"
#include "lmu/watcher.hpp"
#include "platform/file_holders.hpp"
#include "storage/recordings/file_settings.hpp"
#include "storage/time_text.hpp"
#include "files/watcher_health.hpp"
#include "ibt/iracing_folder.hpp"

#include <fmt/format.h>

#include <limits>
#include <system_error>

#include <asio/this_coro.hpp>

namespace zv::app {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using core::log::logger;

std::uint64_t delay_seconds(std::chrono::nanoseconds delay) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(delay).count());
}

std::chrono::nanoseconds saturating_multiply(std::chrono::nanoseconds base, std::uint32_t factor) {
    using Rep = std::chrono::nanoseconds::rep;
    if (factor != 0 && base.count() > std::numeric_limits<Rep>::max() / static_cast<Rep>(factor)) {
        return std::chrono::nanoseconds::max();
    }
    return base * static_cast<Rep>(factor);
}

}  // namespace

RestartDecision decide_restart(const RestartPolicy& policy, std::uint64_t attempts) {
    if (attempts >= policy.max_attempts) return GiveUp{};
    const std::uint32_t multiplier =
        attempts < 32 ? (std::uint32_t{1} << attempts) : std::numeric_limits<std::uint32_t>::max();
    const auto delay = std::min(saturating_multiply(policy.base_delay, multiplier), policy.max_delay);
    if (attempts == 0) return FirstFailure{delay};
    return Retry{delay};
}

void log_watcher_failure(std::string_view name, std::uint64_t attempts, std::string_view error,
                         const RestartDecision& decision, std::uint64_t max_attempts) {
    if (const auto* first = std::get_if<FirstFailure>(&decision)) {
        logger<"watchdog">()->error(
            "{} watcher error: {} — restarting in {}s (further attempts log at WARN; giving up after {})", name,
            error, delay_seconds(first->delay), max_attempts);
    } else if (const auto* retry = std::get_if<Retry>(&decision)) {
        logger<"watchdog">()->warn("{} watcher error (attempt {}): {} — restarting in {}s", name, attempts, error,
                       delay_seconds(retry->delay));
    } else {
        logger<"watchdog">()->error("{} watcher failed {} times — giving up: {}", name, attempts, error);
    }
}

void request_watcher_restart(WatcherControl& control) { control.restart.request(); }

core::async::Task<void> wait_for_change(WatcherControl& control, std::uint64_t seen) {
    auto executor = co_await asio::this_coro::executor;
    while (true) {
        // Subscribe before testing, so a raise between the test and the wait still wakes us.
        auto woken = std::make_shared<core::async::Oneshot<bool>>(executor);
        auto subscription = control.restart.subscribe([woken] { woken->send(true); });
        if (control.restart.generation() != seen) co_return;
        (void)co_await woken->receive();
    }
}

SupervisorSleep timer_sleep() {
    return [](std::chrono::nanoseconds delay) -> core::async::Task<void> {
        co_await core::async::sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay));
    };
}

core::async::Task<bool> wait_for_delay_or_change(std::chrono::nanoseconds delay, WatcherControl& control,
                                                 const SupervisorSleep& sleep) {
    const std::uint64_t seen = control.restart.generation();
    auto executor = co_await asio::this_coro::executor;
    auto first = std::make_shared<core::async::Oneshot<bool>>(executor);
    // Whichever finishes first decides; the loser's later send is dropped.
    auto subscription = control.restart.subscribe([first] { first->send(true); });
    if (control.restart.generation() != seen) co_return true;
    core::async::spawn(executor, "watchdog delay",
                       [](SupervisorSleep sleep, std::chrono::nanoseconds delay,
                          std::shared_ptr<core::async::Oneshot<bool>> first) -> core::async::Task<void> {
                           co_await sleep(delay);
                           first->send(false);
                       }(sleep, delay, first));
    const auto changed = co_await first->receive();
    co_return changed.value_or(false);
}

std::string_view readiness_reason(Readiness readiness) {
    switch (readiness) {
        case Readiness::not_installed:
            return "the sim is not installed on this machine";
        case Readiness::folder_missing:
            return "its telemetry directory does not exist";
        case Readiness::ready:
            break;
    }
    return "";
}

core::async::Task<void> supervise_watcher(std::string name, WatcherSide side, std::shared_ptr<WatcherControl> control,
                                          RestartPolicy policy, SupervisorEnvironment environment) {
    const core::Clock& clock = environment.clock != nullptr ? *environment.clock : storage::system_clock();
    const auto& timing = environment.timing;
    std::uint64_t attempts = 0;
    bool waiting = false;
    while (true) {
        Readiness readiness = Readiness::ready;
        try {
            readiness = co_await core::async::run_blocking(environment.blocking, side.readiness);
        } catch (...) {
            // The start step meets the real problem and reports it.
            readiness = Readiness::ready;
        }
        if (readiness != Readiness::ready) {
            if (!waiting) {
                logger<"watchdog">()->info("{} watcher not started: {}", name, readiness_reason(readiness));
                waiting = true;
            }
            (void)co_await wait_for_delay_or_change(timing.poll, *control, environment.sleep);
            continue;
        }
        if (waiting) {
            logger<"watchdog">()->info("{} telemetry became available — starting the watcher", name);
            waiting = false;
            attempts = 0;
        }
        logger<"watchdog">()->info("Starting {} file watcher...", name);

        const auto began = clock.monotonic_now();
        const std::uint64_t generation = control->restart.generation();
        auto ended = co_await side.start();
        const auto lasted = clock.monotonic_now() - began;

        if (ended) {
            logger<"watchdog">()->info("{} watcher stopped; re-evaluating", name);
            attempts = 0;
            const bool soon = control->restart.generation() != generation || lasted >= timing.long_clean_run;
            (void)co_await wait_for_delay_or_change(soon ? timing.settle : timing.poll, *control, environment.sleep);
            continue;
        }
        if (lasted >= timing.healthy_run) attempts = 0;
        const RestartDecision decision = decide_restart(policy, attempts);
        log_watcher_failure(name, attempts, ended.error(), decision, policy.max_attempts);
        if (std::holds_alternative<GiveUp>(decision)) co_return;
        const auto delay = std::holds_alternative<FirstFailure>(decision) ? std::get<FirstFailure>(decision).delay
                                                                           : std::get<Retry>(decision).delay;
        if (co_await wait_for_delay_or_change(delay, *control, environment.sleep)) {
            attempts = 0;
        } else {
            ++attempts;
        }
    }
}

// ---- the iRacing side -------------------------------------------------------

namespace {

std::optional<std::string> stored_ibt_folder(storage::Connection& connection) {
    auto settings = storage::load_ibt_settings(connection);
    if (!settings) return std::nullopt;
    return settings->telemetry_path;
}

bool iracing_not_installed(const std::optional<std::string>& configured) {
    auto status = ibt::check_iracing_config(configured);
    return status && *status == files::TelemetryConfigStatus::not_installed;
}

core::async::Task<std::expected<void, std::string>> run_ibt_watcher(IbtWatcherContext& context) {
    ibt::IbtWatcherState& state = *context.state;
    const std::uint64_t generation = context.control->restart.generation();
    if (generation != 0) {
        // The folder setting changed since launch: take the stored one.
        auto lock = co_await state.database.lock_async();
        if (auto settings = storage::load_ibt_settings(*lock)) context.configured_folder = settings->telemetry_path;
    }
    const auto folder = ibt::resolve_iracing_telemetry_dir(context.configured_folder);
    if (!folder) co_return std::unexpected(std::string("Could not find Documents directory"));
    context.watch_path = folder->string();

    const bool not_installed = iracing_not_installed(context.configured_folder);
    if (!files::path_metadata_readable(*folder)) {
        if (not_installed) {
            co_return std::unexpected(fmt::format(
                "iRacing is not installed on this machine, so the telemetry directory was left alone: {} (an empty "
                "telemetry folder cannot make telemetry appear, and inventing one would hide the real cause)",
                folder->string()));
        }
        std::error_code ec;
        fs::create_directories(*folder, ec);
        if (ec) {
            co_return std::unexpected(fmt::format(
                "Telemetry directory does not exist and could not be created: {} (io kind: {}, os error: {}) — {}",
                folder->string(), platform::io_error_kind_name(ec.value()), ec.value(), ec.message()));
        }
        core::log::target("ibt::config")->info("Created telemetry directory: {}", folder->string());
    }

    core::log::target("ibt::watcher")->info("Starting IBT watcher on: {}", folder->string());
    context.running = true;
    files::mark_watcher_started(context.control->health, *folder);
    auto ended = co_await ibt::start_ibt_watcher(state, *folder, generation);
    context.running = false;
    if (ended) {
        files::mark_watcher_stopped(context.control->health, std::nullopt);
    } else {
        files::mark_watcher_stopped(context.control->health, ended.error());
        context.last_error = ended.error();
    }
    co_return ended;
}

}  // namespace

WatcherSide ibt_watcher_side(std::shared_ptr<IbtWatcherContext> context) {
    WatcherSide side;
    side.readiness = [context]() {
        std::optional<std::string> configured;
        {
            auto lock = context->state->database.lock();
            configured = stored_ibt_folder(*lock);
        }
        return iracing_not_installed(configured) ? Readiness::not_installed : Readiness::ready;
    };
    side.start = [context]() { return run_ibt_watcher(*context); };
    return side;
}

WatcherSide lmu_watcher_side(std::shared_ptr<lmu::LmuWatcher> watcher) {
    WatcherSide side;
    side.readiness = [watcher]() {
        std::optional<std::string> configured;
        {
            auto lock = watcher->services.job.database.lock();
            if (auto settings = storage::load_lmu_settings(*lock)) configured = settings->telemetry_path;
        }
        const auto folder = lmu::resolve_lmu_telemetry_dir(configured);
        return folder && files::path_metadata_readable(*folder) ? Readiness::ready : Readiness::folder_missing;
    };
    side.start = [watcher]() { return lmu::run_lmu_watcher(*watcher); };
    return side;
}

}  // namespace zv::app
