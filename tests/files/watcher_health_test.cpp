// The watcher health record through a watcher's life (fresh, started, events
// and listings stamped, stopped with and without a reason, started again) in
// its JSON form and inside the status reply; the restart signal's counter and
// wake-ups; and the three ways a missed-files finding is logged.

#include "files/watcher_health.hpp"

#include "support/log_capture.hpp"
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace zv::files {
namespace {

using namespace std::chrono_literals;

// Drives the watcher's shared health holder through the free functions that stamp it, and reads it
// back as snapshots and as JSON text. The fake clock makes each stamp predictable. Further tests
// cover the status reply that embeds a health record, the restart signal, whose subscriptions live
// as long as the object returned by subscribe, and the choice of log line from the number of
// earlier misses.
TEST(WatcherHealthTest, RecordFollowsStartsEventsListingsAndStops) {
    core::FakeClock clock;  // 2025-01-01T00:00:00Z
    WatcherHealthHolder holder(clock);
    EXPECT_EQ(core::write_json(to_json(holder.snapshot())),
              R"({"running":false,"watchPath":null,"startedAt":null,"lastEventAt":null,"lastReconcileAt":null,)"
              R"("lastError":null,"starts":0})");

    mark_watcher_started(holder, "/data/iRacing/telemetry");
    // The steps add up from midnight: the event is stamped at 1.5 seconds and the listing one
    // second later at 2.5. Milliseconds appear in the text when they are not zero, so the start is
    // written without a fraction.
    clock.advance(1500ms);
    note_watcher_event(holder);
    clock.advance(1s);
    note_watcher_reconcile(holder);
    EXPECT_EQ(core::write_json(to_json(snapshot_watcher_health(holder))),
              R"({"running":true,"watchPath":"/data/iRacing/telemetry","startedAt":"2025-01-01T00:00:00+00:00",)"
              R"("lastEventAt":"2025-01-01T00:00:01.500+00:00","lastReconcileAt":"2025-01-01T00:00:02.500+00:00",)"
              R"("lastError":null,"starts":1})");

    // The order matters: the stop with a reason comes first, so that the second stop has something
    // it could wrongly erase.
    mark_watcher_stopped(holder, "File watcher missed 2 file(s); restarted it");
    mark_watcher_stopped(holder, std::nullopt);  // a clean stop keeps the reason
    WatcherHealth stopped = holder.snapshot();
    EXPECT_FALSE(stopped.running);
    EXPECT_EQ(stopped.last_error, "File watcher missed 2 file(s); restarted it");

    // Brings the clock to 3.5 seconds, so the new start time differs from the first one.
    clock.advance(1s);
    mark_watcher_started(holder, "/elsewhere");
    const WatcherHealth restarted = holder.snapshot();
    EXPECT_TRUE(restarted.running);
    EXPECT_EQ(restarted.watch_path, "/elsewhere");
    EXPECT_EQ(restarted.started_at, "2025-01-01T00:00:03.500+00:00");
    // A new start clears the error, replaces the path and start time and raises the counter from 1
    // to 2. The last event time below is kept from the previous run.
    EXPECT_EQ(restarted.last_error, std::nullopt);
    EXPECT_EQ(restarted.starts, 2U);
    EXPECT_EQ(restarted.last_event_at, "2025-01-01T00:00:01.500+00:00");
}

TEST(WatcherHealthTest, StatusReplyCarriesHealthOrNull) {
    // The last member is the optional health record; left empty, it is written as null and its key
    // stays.
    WatcherStatus status{true, "/t", 3, "/t/a.ibt", std::nullopt, std::nullopt};
    EXPECT_EQ(core::write_json(to_json(status)),
              R"({"isRunning":true,"watchPath":"/t","filesProcessed":3,"lastProcessedFile":"/t/a.ibt",)"
              R"("lastError":null,"health":null})");
    status.health = WatcherHealth{};
    status.health->starts = 4;
    // The status and its health record have separate error fields: this one is set while the one
    // inside health stays null.
    status.last_error = "boom";
    EXPECT_EQ(core::write_json(to_json(status)),
              R"({"isRunning":true,"watchPath":"/t","filesProcessed":3,"lastProcessedFile":"/t/a.ibt",)"
              R"("lastError":"boom","health":{"running":false,"watchPath":null,"startedAt":null,)"
              R"("lastEventAt":null,"lastReconcileAt":null,"lastError":null,"starts":4}})");
}

TEST(WatcherHealthTest, RestartSignalRaisesItsCounterAndWakesCurrentSubscribersOnly) {
    RestartSignal signal;
    int woken = 0;
    std::uint64_t seen_by_subscriber = 0;
    {
        auto subscription = signal.subscribe([&] {
            ++woken;
            // Reads the counter from inside the callback, so request must allow a call back into
            // the signal while it wakes subscribers.
            seen_by_subscriber = signal.generation();
        });
        signal.request();
        EXPECT_EQ(woken, 1);
        EXPECT_EQ(seen_by_subscriber, 1U) << "the counter is raised before the wake-up";
        // Moving hands over the one registration: the next request raises the count from 1 to 2. A
        // lost registration would leave it at 1, a doubled one would give 3.
        auto moved = std::move(subscription);
        signal.request();
        EXPECT_EQ(woken, 2);
    }
    // The subscription ended with the block above, yet the request still counts: the counter
    // reaches 3 while the callback has run twice.
    signal.request();
    EXPECT_EQ(woken, 2) << "a dropped subscription is never woken";
    EXPECT_EQ(signal.generation(), 3U);
}

TEST(WatcherHealthTest, MissedFilesAreLoggedByHowOftenTheyWereMissedBefore) {
    struct Case {
        std::uint32_t earlier;
        MissedFilesKind kind;
        std::string_view line;
    };
    // The boundaries are 0 for the first miss, 1 and 2 for a repeat that still restarts, and 3 or
    // more for a repeat that does not. The value 40 shows that the last kind holds well past the
    // boundary.
    const Case cases[] = {
        {0, MissedFilesKind::first,
         "error zarnel_divuved::ibt::watcher: IBT file watcher missed 4 file(s); restarting it (further misses this launch log at WARN)"},
        {1, MissedFilesKind::again_restarting, "warning zarnel_divuved::ibt::watcher: IBT file watcher missed 4 file(s) again; restarting it"},
        {2, MissedFilesKind::again_restarting, "warning zarnel_divuved::ibt::watcher: IBT file watcher missed 4 file(s) again; restarting it"},
        {3, MissedFilesKind::again_not_restarting,
         "warning zarnel_divuved::ibt::watcher: IBT file watcher missed 4 file(s) again; not restarting it, the folder is listed every 10 "
         "minutes instead"},
        {40, MissedFilesKind::again_not_restarting, "not restarting it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.earlier);
        EXPECT_EQ(missed_files_kind(c.earlier), c.kind);
        // Made anew for each case, so that a line logged by an earlier case cannot satisfy the
        // check below.
        test::LogCapture log;
        log_missed_files("IBT", 4, c.kind);
        // Looks for a part of the captured text, which is why the last case can name just the tail
        // of its line. The others include the level, so an error logged as a warning fails.
        EXPECT_TRUE(log.contains(c.line)) << log.text();
    }
}

}  // namespace
}  // namespace zv::files
