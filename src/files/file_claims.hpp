#pragma once

// Which telemetry files some task of this process is working on, and how often
// in a row each file's processing was pushed back by a transient failure. Every
// processing path of both simulators claims a file through this registry, so a
// file is never processed twice at once; the claims are the process-wide
// in-flight set that the stranded-row recovery of storage consults.
// A file is known by its simulator and its row id in that simulator's table.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.hpp"
#include "core/simulator_kind.hpp"
#include "storage/recordings/file_registry.hpp"

namespace zv::files {

// A deferral older than this no longer counts: the next one starts again at 1.
inline constexpr std::chrono::seconds kDeferralWindow{3600};

struct FileDeferral {
    std::uint32_t count = 0;
    core::MonotonicTime last{};

    bool operator==(const FileDeferral&) const = default;
};

class TelemetryFileRegistry;

// Proof that this task works on a file. Ending it (destruction or a move-
// assignment over it) gives the file up; it is never copied.
class FileClaim {
public:
    FileClaim(FileClaim&& other) noexcept;
    FileClaim& operator=(FileClaim&& other) noexcept;
    FileClaim(const FileClaim&) = delete;
    FileClaim& operator=(const FileClaim&) = delete;
    ~FileClaim();

    core::SimulatorKind simulator() const { return simulator_; }
    const std::string& key() const { return key_; }

private:
    friend class TelemetryFileRegistry;
    FileClaim(TelemetryFileRegistry* registry, core::SimulatorKind simulator, std::string key)
        : registry_(registry), simulator_(simulator), key_(std::move(key)) {}
    void release() noexcept;

    TelemetryFileRegistry* registry_;  // null once moved from
    core::SimulatorKind simulator_;
    std::string key_;
};

class TelemetryFileRegistry {
public:
    // `claims` and `clock` must outlive the registry; the clock's monotonic
    // time dates the deferrals.
    TelemetryFileRegistry(storage::FilesInFlight& claims, const core::Clock& clock);
    TelemetryFileRegistry(const TelemetryFileRegistry&) = delete;
    TelemetryFileRegistry& operator=(const TelemetryFileRegistry&) = delete;

    // The process's one registry: the process-wide in-flight set and the
    // system clock. Created on first use and never freed.
    static TelemetryFileRegistry& process_wide();

    // None when another task already holds the file.
    std::optional<FileClaim> claim(core::SimulatorKind simulator, std::string_view key);
    bool is_claimed(core::SimulatorKind simulator, std::string_view key) const;

    // Counts one more deferral and gives the new count (saturating).
    std::uint32_t note_deferral(core::SimulatorKind simulator, std::string_view key);
    void clear_deferral(core::SimulatorKind simulator, std::string_view key);
    std::optional<FileDeferral> deferral(core::SimulatorKind simulator, std::string_view key) const;

    storage::FilesInFlight& claims() const { return claims_; }

private:
    friend class FileClaim;

    storage::FilesInFlight& claims_;
    const core::Clock& clock_;
    // Held only while the table is read or changed; nothing in it can be left
    // half-changed, so a holder that failed leaves nothing to repair.
    mutable std::mutex mutex_;
    std::map<std::pair<core::SimulatorKind, std::string>, FileDeferral> deferrals_;
};

// The same operations on the process-wide registry.
std::optional<FileClaim> claim_file_for_processing(core::SimulatorKind simulator, std::string_view key);
bool is_file_claimed(core::SimulatorKind simulator, std::string_view key);
void clear_file_deferral(core::SimulatorKind simulator, std::string_view key);
std::uint32_t note_file_deferral(core::SimulatorKind simulator, std::string_view key);

}  // namespace zv::files
