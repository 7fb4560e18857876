/*
 * Turns the length of a lock hold into a warning. The guard's destructor hands its start time to
 * report_db_hold, which reads the steady clock once, asks the process-wide table whether a report
 * is due and logs what it gets back. The table's mutex is released before the logging starts, so a
 * slow log does not block other sections' releases there.
 */
#include "storage/lock_watch.hpp"


#include "core/log.hpp"

namespace zv::storage {

std::optional<HoldReport> HoldReporter::on_release(std::string_view section, std::chrono::nanoseconds held,
                                                   std::chrono::nanoseconds limit, core::MonotonicTime now) {
    // Short holds leave before the mutex and the string copy; a hold equal to the limit goes on.
    if (held < limit) return std::nullopt;
    const std::lock_guard guard(mutex_);
    auto found = entries_.find(std::string(section));
    // last_report moves only when a report is made. After one at 0 s, holds ending at 10 s and 29
    // s are counted, and one at 30 s is reported with a count of 2.
    if (found != entries_.end() && now - found->second.last_report < kHoldReportGap) {
        ++found->second.suppressed;
        return std::nullopt;
    }
    HoldReport report{std::string(section),
                      std::chrono::duration_cast<std::chrono::milliseconds>(held).count(), 0};
    if (found == entries_.end()) {
        entries_.emplace(std::string(section), Entry{now, 0});
    } else {
        report.suppressed_since_last = found->second.suppressed;
        found->second = Entry{now, 0};
    }
    return report;
}

HoldReporter& process_hold_reporter() {
    static HoldReporter reporter;
    return reporter;
}

void log_hold_report(const HoldReport& report) {
    static const auto logger = core::log::target("db_contention");
    core::log::event(logger, core::log::Level::warn, "A command held the local database lock for a long time",
                     {{"command", report.command},
                      {"held_ms", report.held_ms},
                      {"suppressed_since_last", report.suppressed_since_last}});
}

void report_db_hold(std::string_view section, core::MonotonicTime start, std::chrono::nanoseconds limit) {
    const core::MonotonicTime now = std::chrono::steady_clock::now();
    // A report must never take down the caller that is releasing the lock.
    try {
        if (auto report = process_hold_reporter().on_release(section, now - start, limit, now)) {
            log_hold_report(*report);
        }
    } catch (...) {
    }
}

DbHoldGuard::DbHoldGuard(std::string_view section, std::chrono::nanoseconds limit)
    : section_(section), limit_(limit), start_(std::chrono::steady_clock::now()) {}

DbHoldGuard::~DbHoldGuard() { report_db_hold(section_, start_, limit_); }

}  // namespace zv::storage
