#pragma once

// The update check as the front end sees it: the quick check of the splash
// screen (the cached answer, else one check within 3 seconds), the full
// check that announces its answer, and the cached answer alone.

#include "commands/updates/release_manifest.hpp"
#include "core/async.hpp"
#include "core/event_emitter.hpp"
#include "core/fifo_mutex.hpp"
#include "core/json.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zv::commands {

struct UpdateCheckResult {
    bool available = false;
    std::string current_version{};
    std::optional<std::string> new_version{};
    std::optional<std::string> error{};
    std::optional<std::string> notes{};

    friend bool operator==(const UpdateCheckResult&, const UpdateCheckResult&) = default;
};

// {available, currentVersion, newVersion, error, notes}, in that order.
core::Json update_check_result_json(const UpdateCheckResult& result);

// The update half of the tray-and-updater state: the last answer, and the
// permit that keeps full checks one at a time.
struct UpdaterState {
    core::async::Mutex<std::optional<UpdateCheckResult>> cache;
    core::FifoMutex full_check;
};

inline constexpr std::chrono::milliseconds kQuickUpdateCheckLimit{3'000};

struct UpdateCheckServices {
    std::shared_ptr<UpdaterState> state;
    std::string current_version;
    // The updater of this build, or why there is none.
    std::function<std::expected<ReleaseCheck, std::string>()> build_updater;
    // False for a build made without an update endpoint: having no updater is
    // then what it was built for, no fault to warn of.
    bool updates_in_build = true;
    core::async::Executor blocking;
    core::EventEmitter emit;
    std::chrono::milliseconds quick_limit = kQuickUpdateCheckLimit;
    // Whether a verified release is staged; a full check then answers from the cache.
    std::function<bool()> release_staged{};
    // Starts the download and staging of a newer release found by a full check.
    std::function<void(OfferedRelease)> start_download{};
    // Starts the minimum-version check after each full check that asked the server.
    std::function<void()> start_minimum_check{};
};

// A copy of the cached answer; never waits for a running check.
std::optional<UpdateCheckResult> cached_update_check(UpdaterState& state);
void cache_update_check_result(UpdaterState& state, const UpdateCheckResult& result);

// The cached answer when there is one; otherwise one check within the quick
// limit, cached (also when it failed or timed out) and returned.
core::async::Task<UpdateCheckResult> check_for_update(UpdateCheckServices services);

// One full check: cached and announced as "app:update-check-result". A
// caller that finds another full check running waits for it and gets its
// cached answer instead of asking the server again.
core::async::Task<UpdateCheckResult> run_update_check(UpdateCheckServices services);

}  // namespace zv::commands
