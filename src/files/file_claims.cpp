/*
 * Hands out exclusive claims on telemetry files and counts how often in a row each file was
 * deferred. A claim enters the file in the shared in-flight set and its destructor takes it out
 * again. Deferral counts live in a separate table behind the registry's own mutex, so ending a
 * claim does not reset them; clear_deferral does. The free functions at the end forward to the
 * process-wide registry.
 */
#include "files/file_claims.hpp"

#include <limits>

namespace zv::files {

// Nulling the source's registry leaves one owner, so the file leaves the set once.
FileClaim::FileClaim(FileClaim&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), simulator_(other.simulator_), key_(std::move(other.key_)) {}

FileClaim& FileClaim::operator=(FileClaim&& other) noexcept {
    if (this != &other) {
        // The file held so far must be given up before its key is overwritten, or it would stay in
        // the set. Without the self-check, this would release the claim being kept.
        release();
        registry_ = std::exchange(other.registry_, nullptr);
        simulator_ = other.simulator_;
        key_ = std::move(other.key_);
    }
    return *this;
}

FileClaim::~FileClaim() {
    release();
}

void FileClaim::release() noexcept {
    if (registry_ == nullptr) return;
    // Simulator and key must still be those used to join.
    registry_->claims_.leave(simulator_, key_);
    registry_ = nullptr;
}

TelemetryFileRegistry::TelemetryFileRegistry(storage::FilesInFlight& claims, const core::Clock& clock)
    : claims_(claims), clock_(clock) {}

TelemetryFileRegistry& TelemetryFileRegistry::process_wide() {
    // Never freed: claims may end during static destruction.
    static auto* registry = new TelemetryFileRegistry(storage::FilesInFlight::process_wide(), storage::system_clock());
    return *registry;
}

std::optional<FileClaim> TelemetryFileRegistry::claim(core::SimulatorKind simulator, std::string_view key) {
    // Joining is the test and the entry in one call. Asking is_claimed first and claiming
    // afterwards would leave a gap for another task.
    if (!claims_.join(simulator, key)) return std::nullopt;
    return FileClaim(this, simulator, std::string(key));
}

bool TelemetryFileRegistry::is_claimed(core::SimulatorKind simulator, std::string_view key) const {
    return claims_.contains(simulator, key);
}

std::uint32_t TelemetryFileRegistry::note_deferral(core::SimulatorKind simulator, std::string_view key) {
    const core::MonotonicTime now = clock_.monotonic_now();
    std::lock_guard lock(mutex_);
    // A new entry starts at count 0 and takes the increment branch below, which makes it 1.
    auto [it, inserted] = deferrals_.try_emplace({simulator, std::string(key)});
    FileDeferral& record = it->second;
    // The window runs from the latest deferral, not the first. Deferrals at 0, 1800 and 5000
    // seconds count 1, 2, 3; one at 8601 is 3601 seconds after the last and starts again at 1.
    if (!inserted && now - record.last > kDeferralWindow) {
        record.count = 1;
    } else if (record.count < std::numeric_limits<std::uint32_t>::max()) {
        ++record.count;
    }
    record.last = now;
    return record.count;
}

void TelemetryFileRegistry::clear_deferral(core::SimulatorKind simulator, std::string_view key) {
    std::lock_guard lock(mutex_);
    deferrals_.erase({simulator, std::string(key)});
}

// Gives a copy of the stored record without applying the window, so an old count is still returned
// until the next deferral or a clear.
std::optional<FileDeferral> TelemetryFileRegistry::deferral(core::SimulatorKind simulator, std::string_view key) const {
    std::lock_guard lock(mutex_);
    const auto it = deferrals_.find({simulator, std::string(key)});
    if (it == deferrals_.end()) return std::nullopt;
    return it->second;
}

std::optional<FileClaim> claim_file_for_processing(core::SimulatorKind simulator, std::string_view key) {
    return TelemetryFileRegistry::process_wide().claim(simulator, key);
}

bool is_file_claimed(core::SimulatorKind simulator, std::string_view key) {
    return TelemetryFileRegistry::process_wide().is_claimed(simulator, key);
}

void clear_file_deferral(core::SimulatorKind simulator, std::string_view key) {
    TelemetryFileRegistry::process_wide().clear_deferral(simulator, key);
}

std::uint32_t note_file_deferral(core::SimulatorKind simulator, std::string_view key) {
    return TelemetryFileRegistry::process_wide().note_deferral(simulator, key);
}

}  // namespace zv::files
