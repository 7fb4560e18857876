#include "app/crash_report.hpp"
#include "app/log_outputs.hpp"
#include "core/log_fmt.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <thread>

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;

TEST(CrashDsn, ParsesKeyHostAndProjectOrRefuses) {
    auto dsn = parse_dsn("https://0123456789abcdef0123456789abcdef@ingest.example.org/42");
    ASSERT_TRUE(dsn);
    EXPECT_EQ(dsn->public_key, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(dsn->envelope_url(), "https://ingest.example.org/api/42/envelope/");
    auto local = parse_dsn("http://k@127.0.0.1:9000/prefix/7");
    ASSERT_TRUE(local);
    EXPECT_EQ(local->envelope_url(), "http://127.0.0.1:9000/prefix/api/7/envelope/");

    for (const char* bad : {"", "ingest.example.org/42", "ftp://k@h/1", "https://h/1", "https://@h/1",
                            "https://k@h/", "https://k@h/abc", "https://k@/1", "https://k@h"}) {
        auto r = parse_dsn(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "invalid value for DSN");
    }
}

TEST(RecentLines, KeepsTheNewest200AndReportsTheNewest50) {
    RecentLogLines lines;
    for (int i = 1; i <= 250; ++i) lines.push("line " + std::to_string(i));
    const auto all = lines.newest(1000);
    ASSERT_EQ(all.size(), 200u);
    EXPECT_EQ(all.front(), "line 51");
    EXPECT_EQ(all.back(), "line 250");

    CrashEvent event;
    event = attach_recent_logs(std::move(event), lines, "salt");
    const auto reported = event.extra["recent_logs"].get<std::string>();
    EXPECT_TRUE(reported.starts_with("line 201\nline 202\n"));
    EXPECT_TRUE(reported.ends_with("\nline 250"));

    RecentLogLines few;
    few.push("only");
    EXPECT_EQ(attach_recent_logs(CrashEvent{}, few, "s").extra["recent_logs"], "only");
    EXPECT_FALSE(attach_recent_logs(CrashEvent{}, RecentLogLines{}, "s").extra.contains("recent_logs"));
}

TEST(RecentLines, ReportsFromTheAiSetupAreaCarryNoLinesOrBreadcrumbs) {
    RecentLogLines lines;
    lines.push("x");
    CrashEvent event;
    event.tags["area"] = "ai_setups";
    event.breadcrumbs.push_back({});
    event.extra["recent_logs"] = "earlier";
    event = attach_recent_logs(std::move(event), lines, "s");
    EXPECT_TRUE(event.breadcrumbs.empty());
    EXPECT_FALSE(event.extra.contains("recent_logs"));
}

TEST(RecentLines, LineFormatAndRedaction) {
    const auto t = core::parse_rfc3339("2026-03-04T14:03:07.125Z");
    ASSERT_TRUE(t);
    EXPECT_EQ(recent_line(*t, "WARN", "zarnel_divuved::sync::cycle", "slow"),
              "14:03:07.125 WARN zarnel_divuved::sync::cycle: slow");
    RecentLogLines lines;
    lines.push("14:03:07.125 INFO zarnel_divuved::sync: Authorization: Bearer abcdefghijklmnopqrstuvwxyz");
    const auto sent = attach_recent_logs(CrashEvent{}, lines, "s").extra["recent_logs"].get<std::string>();
    EXPECT_EQ(sent.find("abcdefghijklmnop"), std::string::npos) << sent;
}

TEST(CrashFilter, LevelsMapToIgnoreBreadcrumbOrEvent) {
    EXPECT_EQ(crash_event_filter(spdlog::level::trace), CrashHandling::ignore);
    EXPECT_EQ(crash_event_filter(spdlog::level::debug), CrashHandling::ignore);
    EXPECT_EQ(crash_event_filter(spdlog::level::info), CrashHandling::breadcrumb);
    EXPECT_EQ(crash_event_filter(spdlog::level::warn), CrashHandling::breadcrumb);
    EXPECT_EQ(crash_event_filter(spdlog::level::err), CrashHandling::event);
}

// A loopback ingest that keeps what it receives. A holding ingest keeps its
// replies back until released, so a report stays in flight as long as a test needs.
class Ingest {
public:
    explicit Ingest(bool hold_replies = false) : held_(hold_replies) {
        server_.Post(R"(/api/(\d+)/envelope/)", [this](const httplib::Request& req, httplib::Response& res) {
            std::unique_lock lock(mutex_);
            bodies_.push_back(req.body);
            auth_.push_back(req.get_header_value("X-Sentry-Auth"));
            changed_.notify_all();
            changed_.wait(lock, [this] { return !held_; });
            res.set_content("{}", "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~Ingest() {
        release();
        server_.stop();
        thread_.join();
    }

    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    std::string dsn() const { return "http://publickey@127.0.0.1:" + std::to_string(port_) + "/42"; }
    bool wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return bodies_.size() >= count; });
    }
    std::vector<std::string> bodies() {
        std::lock_guard lock(mutex_);
        return bodies_;
    }
    std::vector<std::string> auth() {
        std::lock_guard lock(mutex_);
        return auth_;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> bodies_;
    std::vector<std::string> auth_;
    bool held_;
};

CrashReportOptions options_for(const std::string& dsn) {
    CrashReportOptions options;
    options.dsn = *parse_dsn(dsn);
    options.release = "zarnel-divuved@1.5.11";
    options.environment = "production";
    return options;
}

TEST(CrashReporting, LogEventsBecomeBreadcrumbsAndReportsWithRecentLines) {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
        ::unsetenv(v);
    }
    Ingest ingest;
    RecentLogLines lines;
    auto options = options_for(ingest.dsn());
    options.before_send = [&lines](CrashEvent e) { return attach_recent_logs(std::move(e), lines, "salt"); };
    auto reporter = std::make_shared<CrashReporter>(std::move(options));
    reporter->set_tag("app_version", "1.5.11");

    core::log::Options log_options;
    log_options.stderr_output = false;
    log_options.extra_sinks = {make_recent_lines_sink(lines), make_crash_report_sink(reporter, "salt")};
    core::log::init(std::move(log_options));
    auto log = core::log::target("sync::cycle");
    log->debug("below the filter");
    log->info("cycle started");
    log->warn("slow answer");
    log->error("upload failed for Bearer abcdefghijklmnopqrstuvwxyz");

    ASSERT_TRUE(ingest.wait_for(1));
    EXPECT_TRUE(reporter->close());
    core::log::Options quiet;
    quiet.stderr_output = false;
    core::log::init(std::move(quiet));

    const auto bodies = ingest.bodies();
    ASSERT_EQ(bodies.size(), 1u);  // the WARN is no report of its own
    EXPECT_NE(ingest.auth()[0].find("sentry_key=publickey"), std::string::npos);
    // Envelope: header line, item line whose length is the payload's, payload.
    const auto first = bodies[0].find('\n');
    const auto second = bodies[0].find('\n', first + 1);
    const auto header = Json::parse(bodies[0].substr(0, first));
    const auto item = Json::parse(bodies[0].substr(first + 1, second - first - 1));
    const auto payload = bodies[0].substr(second + 1);
    EXPECT_EQ(item["type"], "event");
    EXPECT_EQ(item["length"], payload.size());
    const auto event = Json::parse(payload);
    EXPECT_EQ(header["event_id"], event["event_id"]);
    EXPECT_EQ(event["level"], "error");
    EXPECT_EQ(event["logger"], "zarnel_divuved::sync::cycle");
    EXPECT_EQ(event["release"], "zarnel-divuved@1.5.11");
    EXPECT_EQ(event["environment"], "production");
    EXPECT_EQ(event["tags"]["app_version"], "1.5.11");
    const auto message = event["message"]["formatted"].get<std::string>();
    EXPECT_EQ(message.find("abcdefghijklmnop"), std::string::npos) << message;
    const auto crumbs = event["breadcrumbs"]["values"];
    ASSERT_EQ(crumbs.size(), 2u);
    EXPECT_EQ(crumbs[0]["message"], "cycle started");
    EXPECT_EQ(crumbs[1]["level"], "warning");
    const auto recent = event["extra"]["recent_logs"].get<std::string>();
    EXPECT_EQ(recent.find("below the filter"), std::string::npos);
    EXPECT_NE(recent.find("INFO zarnel_divuved::sync::cycle: cycle started"), std::string::npos);
    EXPECT_NE(recent.find("ERROR zarnel_divuved::sync::cycle: upload failed"), std::string::npos);  // itself
    EXPECT_EQ(recent.find("abcdefghijklmnop"), std::string::npos);
}

TEST(CrashReporting, TheUpdaterTrailBecomesBreadcrumbsAndMessages) {
    std::optional<CrashEvent> sent;
    auto options = options_for("http://key@127.0.0.1:9/1");
    options.before_send = [&sent](CrashEvent e) {
        sent = e;
        return e;
    };
    auto reporter = std::make_shared<CrashReporter>(std::move(options));
    commands::set_updater_crash_trail(updater_crash_trail(reporter));
    commands::updater_breadcrumb(commands::UpdaterTrailLevel::info, "update_downloaded: v1.6.0");
    commands::updater_crash_message(commands::UpdaterTrailLevel::warning, "Vodeviv update download failed: x");
    commands::set_updater_crash_trail({});
    reporter->close(std::chrono::milliseconds(100));

    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->level, CrashLevel::warning);
    EXPECT_EQ(sent->message, "Vodeviv update download failed: x");
    ASSERT_EQ(sent->breadcrumbs.size(), 1u);
    EXPECT_EQ(sent->breadcrumbs[0].category, "updater");
    EXPECT_EQ(sent->breadcrumbs[0].level, CrashLevel::info);
    EXPECT_EQ(sent->breadcrumbs[0].message, "update_downloaded: v1.6.0");
}

TEST(CrashReporting, TheAccountNamesTheUserUntilItIsClearedAndSendsItsWarnings) {
    std::vector<CrashEvent> sent;
    auto options = options_for("http://key@127.0.0.1:9/1");
    options.before_send = [&sent](CrashEvent e) {
        sent.push_back(e);
        return e;
    };
    auto reporter = std::make_shared<CrashReporter>(std::move(options));
    sync::set_account_crash_scope(account_crash_scope(reporter));
    reporter->capture_message(CrashLevel::error, "zarnel_divuved", "before the sign-in");
    sync::crash_scope_set_user("6f1c2a4e-93b7-4d21-8a55-0c3e9d7f1b26");
    sync::crash_scope_warning("Device-auth verification URL rejected by host allowlist");
    sync::crash_scope_clear_user();
    reporter->capture_message(CrashLevel::error, "zarnel_divuved", "after the sign-out");
    sync::set_account_crash_scope({});
    reporter->close(std::chrono::milliseconds(100));

    ASSERT_EQ(sent.size(), 3u);
    EXPECT_FALSE(sent[0].user_id);
    EXPECT_FALSE(event_json(sent[0], reporter->options()).contains("user"));
    EXPECT_EQ(sent[1].level, CrashLevel::warning);
    EXPECT_EQ(sent[1].logger, "zarnel_divuved::auth");
    EXPECT_EQ(sent[1].message, "Device-auth verification URL rejected by host allowlist");
    EXPECT_EQ(event_json(sent[1], reporter->options())["user"], Json({{"id", "6f1c2a4e-93b7-4d21-8a55-0c3e9d7f1b26"}}));
    EXPECT_FALSE(sent[2].user_id);
}

TEST(CrashReporting, CloseWaitsNoLongerThanItsBound) {
    Ingest slow(/*hold_replies=*/true);
    auto reporter = std::make_shared<CrashReporter>(options_for(slow.dsn()));
    reporter->capture_message(CrashLevel::error, "zarnel_divuved", "first");
    // The report is in flight and its reply held until after close: close can
    // only have returned by giving up at its bound.
    ASSERT_TRUE(slow.wait_for(1));
    EXPECT_FALSE(reporter->close(200ms));
    EXPECT_TRUE(reporter->capture_message(CrashLevel::error, "zarnel_divuved", "after close").empty());
    slow.release();
}

TEST(DailyLog, NamedByTheUtcDateAndSevenKept) {
    const auto folder = fs::temp_directory_path() / ("zv-daily-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (int day = 1; day <= 9; ++day) {
        std::ofstream(folder / ("divuved.2020-01-0" + std::to_string(day) + ".log")) << "old";
    }
    std::ofstream(folder / "divuved.notes.log") << "not ours";
    auto sink = open_daily_log(folder);
    ASSERT_TRUE(sink) << sink.error();

    const auto today = daily_log_name(std::chrono::system_clock::now());
    spdlog::logger logger("zarnel_divuved::test", *sink);
    logger.info("hello file");
    logger.flush();
    std::ifstream in(folder / today);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("hello file"), std::string::npos);

    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(folder)) kept.push_back(e.path().filename().string());
    std::sort(kept.begin(), kept.end());
    const std::vector<std::string> expected{"divuved.2020-01-04.log", "divuved.2020-01-05.log",
                                            "divuved.2020-01-06.log", "divuved.2020-01-07.log",
                                            "divuved.2020-01-08.log", "divuved.2020-01-09.log",
                                            today,                    "divuved.notes.log"};
    EXPECT_EQ(kept, expected);
    EXPECT_EQ(daily_log_name(*core::parse_rfc3339("2026-01-02T23:59:59-05:00")), "divuved.2026-01-03.log");

    EXPECT_FALSE(open_daily_log(folder / "missing"));
    fs::remove_all(folder);
}

// A day's file stops growing at its cap with one line saying so; the next
// day's file starts afresh.
TEST(DailyLog, ADaysFileStopsAtItsCapWithOneLineSayingSo) {
    const auto folder = fs::temp_directory_path() / ("zv-daily-cap-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const auto now = std::chrono::system_clock::now();
    const auto today = folder / daily_log_name(now);
    constexpr std::uint64_t kRoom = 300;  // room for a line or two
    std::ofstream(today).close();
    fs::resize_file(today, kDailyLogCapBytes - kRoom);  // sparse: nothing is written to get there

    auto sink = open_daily_log(folder);
    ASSERT_TRUE(sink) << sink.error();
    spdlog::logger logger("zarnel_divuved::test", *sink);
    for (int i = 0; i < 20; ++i) logger.info("line {} {}", i, std::string(40, 'x'));
    const auto tail = [](const fs::path& path, std::uint64_t from) {
        std::ifstream in(path, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(from));
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const std::string written = tail(today, kDailyLogCapBytes - kRoom);
    EXPECT_NE(written.find("line 0 "), std::string::npos) << written;
    EXPECT_EQ(written.find("line 19 "), std::string::npos) << written;
    const auto notice = written.find("This log file reached its cap of 33554432 bytes");
    ASSERT_NE(notice, std::string::npos) << written;
    EXPECT_EQ(written.find('\n', notice), written.size() - 1) << "nothing after the notice: " << written;
    EXPECT_LE(fs::file_size(today), kDailyLogCapBytes + 200);

    const spdlog::details::log_msg tomorrow(now + std::chrono::hours(24), {}, "zarnel_divuved::test",
                                            spdlog::level::info, "a new day");
    (*sink)->log(tomorrow);
    EXPECT_NE(tail(folder / daily_log_name(now + std::chrono::hours(24)), 0).find("a new day"), std::string::npos);
    fs::remove_all(folder);
}

}  // namespace
}  // namespace zv::app
