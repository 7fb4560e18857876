#pragma once

// The log outputs the process entry installs after standard error: the daily
// rolling file, the buffer of recent lines, and the crash-report layer that
// turns log events into breadcrumbs and reports. Also the before-send hook
// that attaches the recent lines to a report.

#include "app/crash_report.hpp"
#include "commands/updates/updater_trail.hpp"
#include "core/clock.hpp"
#include "sync/account/crash_scope.hpp"

#include <spdlog/sinks/sink.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zv::app {

// The most recent formatted log lines of the process, oldest first.
class RecentLogLines {
public:
    static constexpr std::size_t kCapacity = 200;

    void push(std::string line);
    // The newest `count` lines (all when fewer), oldest of them first.
    std::vector<std::string> newest(std::size_t count) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
};

// The process-wide buffer, created empty on first use.
RecentLogLines& recent_log_lines();

// "14:03:07.125 WARN zarnel_divuved::sync::cycle: message" (UTC time).
std::string recent_line(core::WallTime time, std::string_view level, std::string_view target,
                        std::string_view message);
// "TRACE", "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view level_word(spdlog::level::level_enum level);

spdlog::sink_ptr make_recent_lines_sink(RecentLogLines& lines);

// How the crash-report layer treats an event of a level.
enum class CrashHandling { ignore, breadcrumb, event };
CrashHandling crash_event_filter(spdlog::level::level_enum level);

// The updater's senders into `reporter`: breadcrumbs of category "updater"
// and messages of their own.
commands::UpdaterCrashTrail updater_crash_trail(std::shared_ptr<CrashReporter> reporter);

// The account's senders into `reporter`: the scope's user and the sign-in's
// warnings (logger "zarnel_divuved::auth").
sync::AccountCrashScope account_crash_scope(std::shared_ptr<CrashReporter> reporter);

// Log text is redacted with `salt` before it reaches the reporter.
spdlog::sink_ptr make_crash_report_sink(std::shared_ptr<CrashReporter> reporter, std::string salt);

// Number of recent lines a report carries.
inline constexpr std::size_t kReportedRecentLines = 50;

// Adds the newest recent lines, redacted, as the extra "recent_logs"; a report
// tagged area "ai_setups" instead leaves with neither breadcrumbs nor recent lines.
CrashEvent attach_recent_logs(CrashEvent event, const RecentLogLines& lines, std::string_view salt);

// "divuved." + eight digits shaped "YYYY-MM-DD" + ".log" (22 bytes); the date
// itself is not checked.
bool is_daily_log_name(std::string_view name);

// "divuved.2026-12-16.log" for the UTC date of `time`.
std::string daily_log_name(core::WallTime time);

// Where a day's log file stops growing: a flood of lines cannot fill the
// disk, and standard error still carries every line.
inline constexpr std::uint64_t kDailyLogCapBytes = 32 * 1024 * 1024;

// The daily file output in `folder`: a new file each UTC day, the newest
// `keep` files kept. The file is opened as a private file of ours (never a
// link's target, a FIFO or another user's file). The line that would take a
// day's file past kDailyLogCapBytes is replaced by one line saying the file
// is capped, and nothing more of that day goes to the file in this run.
// Fails, with the reason, when today's file cannot be opened.
std::expected<spdlog::sink_ptr, std::string> open_daily_log(const std::filesystem::path& folder,
                                                            std::size_t keep = 7);

}  // namespace zv::app
