#pragma once

// The lowest version the release manifest lets run (its `minimumVersion`):
// the boot gate the front end asks before it shows anything, and the check
// after each full update check that tells the front end when the running
// version has fallen below it. Both fail open: a slow, unreachable or
// malformed manifest never blocks the program.

#include "core/async.hpp"
#include "core/event_emitter.hpp"
#include "core/json.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zv::commands {

struct MinimumVersionSettings {
    std::string endpoint{};  // the build's release manifest; empty: a build without updates
    std::string ca_file{};   // empty: the system's trust store
    std::string current_version{};
};

struct MinimumVersion {
    bool below = false;     // the running version is below it (equal is not)
    std::string minimum{};  // as the manifest writes it
};

// The minimum named by a manifest body, whatever the status it came with;
// none when the body is not a JSON object, names no minimum (absent, not a
// text, empty or "0.0.0") or either version is unreadable.
std::optional<MinimumVersion> read_minimum_version(std::string_view body, std::string_view current_version);

// Fetches the manifest once, the whole exchange within `request_timeout`,
// and reads it. Blocks.
std::optional<MinimumVersion> fetch_minimum_version(const MinimumVersionSettings& settings,
                                                    std::chrono::milliseconds request_timeout);

// {blocked, minVersion}: minVersion is "" when there is no minimum or no answer came in time.
struct BootGate {
    bool blocked = false;
    std::string min_version{};

    friend bool operator==(const BootGate&, const BootGate&) = default;
};
core::Json boot_gate_json(const BootGate& gate);

struct BootGateLimits {
    std::chrono::milliseconds answer{4'000};
    std::chrono::milliseconds request{3'000};
};

// The gate answers within `limits.answer`; an unfinished fetch is dropped
// (it ends on the pool within its own request limit).
core::async::Task<BootGate> check_boot_version_gate(MinimumVersionSettings settings, core::async::Executor blocking,
                                                    BootGateLimits limits = {});

inline constexpr std::chrono::milliseconds kProactiveMinimumRequestLimit{10'000};

// Emits "app:update-mandatory" {minVersion} when the running version is
// below the manifest's minimum; otherwise does nothing.
core::async::Task<void> check_for_minimum_version_now(MinimumVersionSettings settings, core::async::Executor blocking,
                                                      core::EventEmitter emit);

}  // namespace zv::commands
