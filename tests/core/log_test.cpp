#include "core/log_fmt.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace zv::core::log {
namespace {

TEST(LogFilter, ParsesDirectivesAndFallsBackWhole) {
    auto f = parse_filter("warn,zarnel_divuved::sync=debug,zarnel_divuved::sync::cycle=off");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->level_for("zarnel_divuved"), Level::warn);
    EXPECT_EQ(f->level_for("zarnel_divuved::sync"), Level::debug);
    EXPECT_EQ(f->level_for("zarnel_divuved::sync::upload"), Level::debug);
    EXPECT_EQ(f->level_for("zarnel_divuved::sync::cycle"), Level::off);
    // A prefix only counts on a module boundary.
    EXPECT_EQ(f->level_for("zarnel_divuved::syncer"), Level::warn);

    for (const char* bad : {"", "info,", "lo-ud", "zarnel_divuved=loud", "a b=info", "info,,warn"}) {
        EXPECT_FALSE(parse_filter(bad)) << bad;
    }
    auto only_target = parse_filter("zarnel_divuved::ibt=trace");
    ASSERT_TRUE(only_target);
    EXPECT_EQ(only_target->level_for("zarnel_divuved::sync"), Level::info);
}

TEST(LogFilter, EnvironmentWithOneBadDirectiveGivesPlainInfo) {
    ::setenv(std::string(kFilterVariable).c_str(), "debug,zarnel_divuved=nonsense", 1);
    const auto f = filter_from_env();
    ::unsetenv(std::string(kFilterVariable).c_str());
    ASSERT_EQ(f.directives.size(), 1u);
    EXPECT_FALSE(f.directives[0].target);
    EXPECT_EQ(f.directives[0].level, Level::info);
}

TEST(LogEvent, TargetsFieldsAndLevelsReachSinks) {
    std::ostringstream out;
    Options o;
    o.stderr_output = false;
    o.filter = *parse_filter("info,zarnel_divuved::quiet=error");
    o.extra_sinks.push_back(std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
    init(std::move(o));
    // The sink writes into `out`: put the default outputs back before it goes.
    struct Reset {
        ~Reset() { init(Options{}); }
    } reset;

    auto sync = target("sync::cycle");
    EXPECT_EQ(sync->name(), "zarnel_divuved::sync::cycle");
    event(sync, Level::info, "[sync] cycle done",
          {{"elapsed_ms", 12}, {"note", "two words"}, {"ok", true}, {"ratio", 0.5}});
    event(sync, Level::debug, "hidden");
    event(target("quiet"), Level::warn, "also hidden");
    sync->flush();

    const auto text = out.str();
    EXPECT_NE(text.find("zarnel_divuved::sync::cycle: [sync] cycle done elapsed_ms=12 "
                        "note=\"two words\" ok=true ratio=0.5"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("hidden"), std::string::npos);
}

// The outputs change while other threads log (a test's capture comes and
// goes while a service started before it still runs): every line reaches
// the outputs in force when it was written, and nothing is torn.
TEST(LogEvent, InitAgainWhileAnotherThreadLogs) {
    // Declared before the reset, so that they outlive the sinks writing to them.
    std::vector<std::unique_ptr<std::ostringstream>> outputs;
    struct Reset {
        ~Reset() { init(Options{.stderr_output = false}); }
    } reset;
    auto logger = target("reinit");
    std::atomic<bool> stop = false;
    std::thread writer([&] {
        while (!stop.load()) event(logger, Level::info, "line", {{"n", 1}});
    });
    // A capture, then none, as a test's capture and the quiet outputs after it.
    for (int round = 0; round < 4000; ++round) {
        Options o;
        o.stderr_output = false;
        if (round % 2 == 0) {
            outputs.push_back(std::make_unique<std::ostringstream>());
            o.extra_sinks.push_back(std::make_shared<spdlog::sinks::ostream_sink_mt>(*outputs.back()));
        }
        init(std::move(o));
    }
    outputs.push_back(std::make_unique<std::ostringstream>());
    Options o;
    o.stderr_output = false;
    o.extra_sinks.push_back(std::make_shared<spdlog::sinks::ostream_sink_mt>(*outputs.back()));
    init(std::move(o));
    event(logger, Level::info, "last");
    stop = true;
    writer.join();
    const std::string text = outputs.back()->str();
    EXPECT_NE(text.find("zarnel_divuved::reinit: last"), std::string::npos) << text.substr(0, 400);
}

TEST(LogFields, SnakeCaseCheck) {
    EXPECT_TRUE(is_snake_case("budget_ms"));
    EXPECT_TRUE(is_snake_case("a1"));
    for (const char* bad : {"", "budgetMs", "_x", "x_", "a__b", "1a", "a-b"}) {
        EXPECT_FALSE(is_snake_case(bad)) << bad;
    }
}

}  // namespace
}  // namespace zv::core::log
