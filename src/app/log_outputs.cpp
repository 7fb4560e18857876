/*
 * Turns each log line into up to three outputs: a bounded in-memory buffer, a crash reporter and a
 * file per UTC day. The recent-lines sink stores formatted text as it stands, and
 * `attach_recent_logs` redacts it only when a report is prepared, while the crash sink redacts
 * each payload before handing it on. The file sink picks its file from each line's own time and
 * prunes old days whenever it opens a file. Its state is guarded by the base sink's mutex, and the
 * buffer has a mutex of its own.
 */
#include "app/log_outputs.hpp"

#include "core/log_fmt.hpp"
#include "core/redact.hpp"
#include "core/try.hpp"
#include "os/file.hpp"
#include "os/private_file.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <span>
#include <fmt/format.h>

namespace zv::app {

namespace {

// The view points into `msg`, so it must be copied if it is to outlive the `log` call.
std::string_view payload_of(const spdlog::details::log_msg& msg) { return {msg.payload.data(), msg.payload.size()}; }
std::string_view logger_of(const spdlog::details::log_msg& msg) {
    return {msg.logger_name.data(), msg.logger_name.size()};
}

// `gmtime_r` fills the caller's `tm`, so threads logging at the same time share no static buffer.
std::tm utc_tm(core::WallTime time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    return tm;
}

class RecentLinesSink final : public spdlog::sinks::sink {
public:
    explicit RecentLinesSink(RecentLogLines& lines) : lines_(lines) {}

    void log(const spdlog::details::log_msg& msg) override {
        // Formatted before the buffer's lock is taken.
        lines_.push(recent_line(msg.time, level_word(msg.level), logger_of(msg), payload_of(msg)));
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

private:
    // Held by reference: the buffer must outlive the sink.
    RecentLogLines& lines_;
};

// Derives from the bare spdlog sink, which takes no lock: `log` may run on several threads at
// once, so its own members stay unchanged after construction.
class CrashReportSink final : public spdlog::sinks::sink {
public:
    CrashReportSink(std::shared_ptr<CrashReporter> reporter, std::string salt)
        : reporter_(std::move(reporter)), salt_(std::move(salt)) {}

    void log(const spdlog::details::log_msg& msg) override {
        const auto target = logger_of(msg);
        // Lines logged under the crash report's own target stop here, so they cannot feed back
        // into the reporter.
        if (target == own_target_) return;
        const auto handling = crash_event_filter(msg.level);
        if (handling == CrashHandling::ignore) return;
        // Done before the branch, so breadcrumbs and reports both get redacted text; ignored
        // levels have already returned and skip this work.
        auto text = core::redact_text(salt_, payload_of(msg));
        if (handling == CrashHandling::breadcrumb) {
            reporter_->add_breadcrumb(Breadcrumb{msg.time,
                                                 msg.level == spdlog::level::warn ? CrashLevel::warning : CrashLevel::info,
                                                 std::string(target), std::move(text)});
        } else {
            reporter_->capture_message(CrashLevel::error, std::string(target), std::move(text));
        }
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

private:
    std::shared_ptr<CrashReporter> reporter_;
    std::string salt_;
    const std::string own_target_ = std::string(core::log::kRootTarget) + "::crash_report";
};

class DailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    DailyFileSink(std::filesystem::path folder, std::size_t keep) : folder_(std::move(folder)), keep_(keep) {}

    std::expected<void, std::string> open_for(core::WallTime time) {
        // `roll` expects `mutex_` to be held. The base sink locks it around `sink_it_`, but this
        // entry is called directly and must lock it itself.
        std::lock_guard lock(mutex_);
        return roll(time);
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // `roll` has to run before `capped_` is read, because opening a new day's file clears the
        // flag. Tested the other way round, a capped day would keep all later days silent too.
        if (!roll(msg.time) || capped_) return;
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        // The test uses the formatted size, newline included. With 33554400 bytes in the file, a
        // 32-byte line lands exactly on the cap of 33554432 and is written, while a 40-byte line
        // is replaced by the notice.
        if (size_ + formatted.size() > kDailyLogCapBytes) {
            capped_ = true;
            formatted.clear();
            // Kept in a named variable because `log_msg` stores only a view of the text, which
            // must live until the formatter has run.
            const auto notice = fmt::format(
                "This log file reached its cap of {} bytes: the rest of the day's lines of this run go to standard error only",
                kDailyLogCapBytes);
            formatter_->format(spdlog::details::log_msg(msg.time, {}, cap_target_, spdlog::level::warn, notice), formatted);
        }
        // Written straight to the file: nothing waits in a buffer for a flush.
        if (os::write_all(file_.get(), std::as_bytes(std::span(formatted.data(), formatted.size())))) {
            size_ += formatted.size();
        }
    }
    void flush_() override {}

private:
    // Makes `file_` the file for the day of `time`; the caller holds `mutex_`. It does nothing
    // while the name is unchanged, so most calls cost one name comparison.
    std::expected<void, std::string> roll(core::WallTime time) {
        auto name = daily_log_name(time);
        if (file_ && name == current_) return {};
        const auto path = folder_ / name;
        // Owner-only when new, and only ever a file of ours: a link there would
        // send the log elsewhere, a FIFO would hang the writer.
        auto next = os::open_private_file(path, os::PrivateOpen::append_create);
        // `current_` keeps the old name in this case, so each later line tries the new day's file
        // again. An error is returned only when no file is open at all.
        if (!next) {
            // Keep writing to the previous day's file rather than nowhere.
            if (file_) return {};
            return std::unexpected("cannot open " + path.string() + ": " + next.error().message());
        }
        const auto status = os::file_status(next->get());
        file_ = std::move(*next);
        // Appending to a file from an earlier run counts the bytes already there towards the cap.
        // If the size cannot be read, counting starts from 0.
        size_ = status ? status->size : 0;
        capped_ = false;
        current_ = std::move(name);
        prune();
        return {};
    }

    void prune() {
        std::error_code ec;
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
            auto name = entry.path().filename().string();
            // Names of any other shape are never candidates for removal.
            if (is_daily_log_name(name)) names.push_back(std::move(name));
        }
        std::sort(names.begin(), names.end());  // the date sorts as text
        if (names.size() <= keep_) return;
        // Removes from the oldest end. With 9 files and `keep_` 7, indexes 0 and 1 go and index 2
        // stops the loop, as 2 + 7 is not below 9. A file that cannot be removed is passed over.
        for (std::size_t i = 0; i + keep_ < names.size(); ++i) std::filesystem::remove(folder_ / names[i], ec);
    }

    std::filesystem::path folder_;
    std::size_t keep_;
    os::UniqueFd file_;
    std::string current_;
    // Bytes in the current file, and whether it reached its cap in this run.
    std::uint64_t size_ = 0;
    bool capped_ = false;
    const std::string cap_target_ = std::string(core::log::kRootTarget) + "::log";
};

}  // namespace

void RecentLogLines::push(std::string line) {
    std::lock_guard lock(mutex_);
    // Dropping the oldest line before adding keeps the size from ever passing `kCapacity`.
    if (lines_.size() == kCapacity) lines_.pop_front();
    lines_.push_back(std::move(line));
}

std::vector<std::string> RecentLogLines::newest(std::size_t count) const {
    std::lock_guard lock(mutex_);
    // Clamped so the iterator below cannot step before the beginning. With 200 lines and a `count`
    // of 50, the copy covers indexes 150 to 199.
    const auto take = std::min(count, lines_.size());
    return {lines_.end() - static_cast<std::ptrdiff_t>(take), lines_.end()};
}

void RecentLogLines::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

RecentLogLines& recent_log_lines() {
    static RecentLogLines lines;
    return lines;
}

std::string recent_line(core::WallTime time, std::string_view level, std::string_view target,
                        std::string_view message) {
    const auto tm = utc_tm(time);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
    // The remainder takes the sign of the time, so before 1970 it can be negative; adding 1000
    // turns -250 into 750 and keeps the field at three digits.
    return fmt::format("{:02}:{:02}:{:02}.{:03} {} {}: {}", tm.tm_hour, tm.tm_min, tm.tm_sec,
                       millis < 0 ? millis + 1000 : millis, level, target, message);
}

std::string_view level_word(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return "TRACE";
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return "INFO";
        case spdlog::level::warn: return "WARN";
        // Takes in `err`, `critical` and any other value.
        default: return "ERROR";
    }
}

spdlog::sink_ptr make_recent_lines_sink(RecentLogLines& lines) { return std::make_shared<RecentLinesSink>(lines); }

CrashHandling crash_event_filter(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug: return CrashHandling::ignore;
        case spdlog::level::info:
        case spdlog::level::warn: return CrashHandling::breadcrumb;
        case spdlog::level::err:
        case spdlog::level::critical: return CrashHandling::event;
        default: return CrashHandling::ignore;
    }
}

// Each callback holds its own share of `reporter`, which therefore lives at least as long as the
// returned trail.
commands::UpdaterCrashTrail updater_crash_trail(std::shared_ptr<CrashReporter> reporter) {
    const auto level_of = [](commands::UpdaterTrailLevel level) {
        return level == commands::UpdaterTrailLevel::warning ? CrashLevel::warning : CrashLevel::info;
    };
    return commands::UpdaterCrashTrail{
        .breadcrumb =
            [reporter, level_of](commands::UpdaterTrailLevel level, std::string message) {
                reporter->add_breadcrumb(
                    Breadcrumb{std::chrono::system_clock::now(), level_of(level), "updater", std::move(message)});
            },
        .message =
            [reporter, level_of](commands::UpdaterTrailLevel level, std::string message) {
                reporter->capture_message(level_of(level), std::string(core::log::kRootTarget) + "::updater",
                                          std::move(message));
            },
    };
}

sync::AccountCrashScope account_crash_scope(std::shared_ptr<CrashReporter> reporter) {
    return sync::AccountCrashScope{
        .set_user = [reporter](const std::string& user_id) { reporter->set_user(user_id); },
        .clear_user = [reporter] { reporter->clear_user(); },
        .warning =
            [reporter](std::string message) {
                reporter->capture_message(CrashLevel::warning, std::string(core::log::kRootTarget) + "::auth",
                                          std::move(message));
            },
    };
}

spdlog::sink_ptr make_crash_report_sink(std::shared_ptr<CrashReporter> reporter, std::string salt) {
    return std::make_shared<CrashReportSink>(std::move(reporter), std::move(salt));
}

CrashEvent attach_recent_logs(CrashEvent event, const RecentLogLines& lines, std::string_view salt) {
    // Returns before the buffer is read, and also erases a "recent_logs" extra that the event
    // already carried.
    if (auto area = event.tags.find("area"); area != event.tags.end() && area->second == "ai_setups") {
        event.breadcrumbs.clear();
        event.extra.erase("recent_logs");
        return event;
    }
    std::string joined;
    for (const auto& line : lines.newest(kReportedRecentLines)) {
        if (!joined.empty()) joined += '\n';
        joined += line;
    }
    // The buffered lines are unredacted, so this is where they must be cleaned. With an empty
    // buffer the extra is not set.
    if (!joined.empty()) event.extra["recent_logs"] = core::redact_text(salt, joined);
    return event;
}

bool is_daily_log_name(std::string_view name) {
    // divuved.YYYY-MM-DD.log
    if (name.size() != 22 || !name.starts_with("divuved.") || !name.ends_with(".log")) return false;
    // The prefix takes 8 characters, the date 10 and the suffix 4, which makes the 22 checked
    // above; that check also keeps this `substr` in range.
    const auto date = name.substr(8, 10);
    for (std::size_t i = 0; i < date.size(); ++i) {
        const bool dash = i == 4 || i == 7;
        if (dash ? date[i] != '-' : (date[i] < '0' || date[i] > '9')) return false;
    }
    return true;
}

std::string daily_log_name(core::WallTime time) {
    const auto tm = utc_tm(time);
    // `tm_year` counts from 1900 and `tm_mon` from 0, so 126 and 11 give 2026-12. The zero padding
    // is what lets `prune` sort names as dates.
    return fmt::format("divuved.{:04}-{:02}-{:02}.log", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::expected<spdlog::sink_ptr, std::string> open_daily_log(const std::filesystem::path& folder, std::size_t keep) {
    auto sink = std::make_shared<DailyFileSink>(folder, keep);
    // Opening today's file here lets the caller learn of a failure; later failures inside
    // `sink_it_` are not reported.
    ZV_TRY(sink->open_for(std::chrono::system_clock::now()));
    return sink;
}

}  // namespace zv::app
