#pragma once

// Names the holder when the local database lock was kept too long, so that a
// stalled interface can be traced to the command that starved it. A guard is
// made right after the lock is taken and reports, when it ends, a hold at or
// above its limit as one warning under "zarnel_divuved::db_contention"; each
// section name warns at most once per 30 s, and the holds left unreported in
// between are counted into its next warning. It only logs: it never fails and
// never delays its caller.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/clock.hpp"

namespace zv::storage {

inline constexpr std::chrono::milliseconds kDefaultHoldLimit{1000};
inline constexpr std::chrono::seconds kHoldReportGap{30};

struct HoldReport {
    std::string command;
    std::int64_t held_ms = 0;
    std::uint64_t suppressed_since_last = 0;

    bool operator==(const HoldReport&) const = default;
};

// The table of last reports per section name. The process has one; tests
// make their own to drive time.
class HoldReporter {
public:
    // The warning to log for a hold of `held` that ended at `now`, if any.
    std::optional<HoldReport> on_release(std::string_view section, std::chrono::nanoseconds held,
                                         std::chrono::nanoseconds limit, core::MonotonicTime now);

private:
    struct Entry {
        core::MonotonicTime last_report;
        std::uint64_t suppressed = 0;
    };
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

HoldReporter& process_hold_reporter();

// Logs the long-hold warning of `report`.
void log_hold_report(const HoldReport& report);

// Reports a hold that began at `start` and ends now, through the process table.
void report_db_hold(std::string_view section, core::MonotonicTime start,
                    std::chrono::nanoseconds limit = kDefaultHoldLimit);

class DbHoldGuard {
public:
    // `section` must outlive the guard (a literal, or the command's name).
    explicit DbHoldGuard(std::string_view section, std::chrono::nanoseconds limit = kDefaultHoldLimit);
    DbHoldGuard(const DbHoldGuard&) = delete;
    DbHoldGuard& operator=(const DbHoldGuard&) = delete;
    ~DbHoldGuard();

private:
    std::string_view section_;
    std::chrono::nanoseconds limit_;
    core::MonotonicTime start_;
};

}  // namespace zv::storage
