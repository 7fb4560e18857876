// The "ibt:file-activity" payloads, lap events forwarded from a running job's
// notices, and the small helpers the file paths share.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "core/async.hpp"
#include "files/file_events.hpp"

namespace zv::files {
namespace {

using core::Json;

struct Recorded {
    std::string event;
    std::string payload;  // as written, so that key order shows
};

// Keeps emitted events for later inspection. The mutex is needed because forwarded lap events
// arrive on a runtime thread, not on the thread of the test.
class Recorder {
public:
    // The returned function holds a pointer to this recorder, which must outlive every copy of it.
    // Name and payload are turned into owned strings at once, so nothing refers to the caller's
    // data afterwards.
    EventEmitter emitter() {
        return [this](std::string_view event, const Json& payload) {
            std::lock_guard lock(mutex_);
            events_.push_back({std::string(event), core::write_json(payload)});
        };
    }
    // Gives a copy made under the lock, so that callers can index it without holding the lock.
    std::vector<Recorded> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<Recorded> events_;
};

TEST(FileActivity, PayloadNamesTheFileAndTakesTheDetailsKeysInByteOrder) {
    Recorder recorder;
    const EventEmitter app = recorder.emitter();
    emit_file_activity(app, "processing_started", "f1", "a.ibt");
    // The details carry a "type" of their own, which must lose: the payload below says
    // "processing_failed".
    emit_file_activity(app, "processing_failed", "f1", "a.ibt",
                       Json{{"type", "overridden?"}, {"errorCode", "NO_VALID_LAPS"}, {"i18nParams", Json::object()}});
    // Details that are not an object, here null and an array, add no keys, and the event is still
    // sent.
    emit_file_activity(app, "processing_deferred", "f1", "a.ibt", Json(nullptr));
    emit_file_activity(app, "processing_deferred", "f1", "a.ibt", Json::array({1, 2}));
    emit_file_activity(EventEmitter{}, "processing_started", "f1", "a.ibt");  // no application: nothing

    const auto events = recorder.events();
    // Five calls but four events, since the empty emitter reached nobody.
    ASSERT_EQ(events.size(), 4U);
    for (const Recorded& e : events) EXPECT_EQ(e.event, "ibt:file-activity");
    EXPECT_EQ(events[0].payload, R"({"fileId":"f1","filename":"a.ibt","type":"processing_started"})");
    EXPECT_EQ(events[1].payload,
              R"({"errorCode":"NO_VALID_LAPS","fileId":"f1","filename":"a.ibt","i18nParams":{},"type":"processing_failed"})");
    EXPECT_EQ(events[2].payload, R"({"fileId":"f1","filename":"a.ibt","type":"processing_deferred"})");
    EXPECT_EQ(events[3].payload, events[2].payload);
}

TEST(FileActivity, LapNoticesBecomeLapDetectedEventsInOrder) {
    core::async::Runtime runtime(core::async::Runtime::Options{2, 2});
    Recorder recorder;
    auto [sender, receiver] = lap_notice_channel(runtime.executor());
    auto forwarding = asio::co_spawn(runtime.executor(),
                                     forward_lap_events(recorder.emitter(), "f9", "b.ibt", std::move(receiver)),
                                     asio::use_future);
    std::thread job([sender = std::move(sender)] {
        // Lap 1 gives 90001 ms and is invalid for being odd; lap 50 gives 90050 ms and is valid.
        // The two payload checks below rely on this.
        for (std::uint32_t lap = 1; lap <= 50; ++lap) EXPECT_TRUE(sender.send({lap, 90'000 + lap, lap % 2 == 0}));
    });  // the job's end drops its sender and closes the channel
    job.join();
    // Forwarding ends once the channel is closed and emptied, so after this call all fifty events
    // have been recorded.
    forwarding.get();

    const auto events = recorder.events();
    ASSERT_EQ(events.size(), 50U);
    EXPECT_EQ(events[0].payload,
              R"({"fileId":"f9","filename":"b.ibt","isValid":false,"lapNumber":1,"lapTimeMs":90001,"type":"lap_detected"})");
    EXPECT_EQ(events[49].payload,
              R"({"fileId":"f9","filename":"b.ibt","isValid":true,"lapNumber":50,"lapTimeMs":90050,"type":"lap_detected"})");
}

TEST(FileActivity, WithoutAnApplicationTheNoticesAreStillDrained) {
    core::async::Runtime runtime(core::async::Runtime::Options{1, 1});
    auto [sender, receiver] = lap_notice_channel(runtime.executor());
    // Both notices wait in the channel and its sender is gone before forwarding starts. The
    // coroutine must still take them and finish, or the get() below would never return.
    EXPECT_TRUE(sender.send({1, 1000, true}));
    EXPECT_TRUE(sender.send({2, 1000, true}));
    { auto closing = std::move(sender); }
    asio::co_spawn(runtime.executor(), forward_lap_events({}, "f", "c.ibt", std::move(receiver)), asio::use_future)
        .get();

    // A receiver that has gone away turns sends into no-ops.
    auto [late_sender, late_receiver] = lap_notice_channel(runtime.executor());
    { auto gone = std::move(late_receiver); }
    EXPECT_FALSE(late_sender.send({1, 1000, true}));
}

TEST(FileActivity, DetectedLapsAsJson) {
    // Widened to a double, 0.98F would print as 0.980000019..., so the expected 0.98 also checks
    // that the coverage is written in its short form.
    const std::vector<DetectedLap> laps = {{3, 92'345, 0.98F, true, false, false}, {4, 0, 0.5F, false, true, true}};
    EXPECT_EQ(core::write_json(detected_laps_to_json(laps)),
              R"([{"isInLap":false,"isOutLap":false,"isValid":true,"lapNumber":3,"lapTimeMs":92345,"trackCoveragePct":0.98},)"
              R"({"isInLap":true,"isOutLap":true,"isValid":false,"lapNumber":4,"lapTimeMs":0,"trackCoveragePct":0.5}])");
    // No laps give an empty array, not null.
    EXPECT_EQ(detected_laps_to_json({}), Json::array());
}

TEST(FileHelpers, ExtensionComparedWithoutRegardToCase) {
    EXPECT_TRUE(extension_equals_ignore_case("/t/a.ibt", "ibt"));
    EXPECT_TRUE(extension_equals_ignore_case("/t/a.IBT", "ibt"));
    // Case is ignored on both sides, in the path and in the extension asked for.
    EXPECT_TRUE(extension_equals_ignore_case("/t/a.IbT", "IBT"));
    // The whole extension must match: "ibtx" is too long, "ib" too short, and a name without a dot
    // has none.
    EXPECT_FALSE(extension_equals_ignore_case("/t/a.ibtx", "ibt"));
    EXPECT_FALSE(extension_equals_ignore_case("/t/a", "ibt"));
    EXPECT_FALSE(extension_equals_ignore_case("/t/a.ib", "ibt"));
    // The literal is split because "b" is a hex digit and would otherwise be read as part of the
    // \xB1 escape.
    EXPECT_FALSE(extension_equals_ignore_case("/t/a.\xC4\xB1" "bt", "ibt"));  // dotless i is no "i"
}

TEST(FileHelpers, LaterTimestampComparesInstantsElseText) {
    struct Case {
        const char* a;
        // Without a value there is nothing to be later than, so the answer is true.
        std::optional<std::string_view> b;
        bool later;
    };
    // The first and third rows tell the two orders apart. As text "10:00" follows "09:30" and "t"
    // follows "T", which would make both later; as instants neither is. The third differs by one
    // nanosecond, so fractions must be kept to that precision.
    const Case cases[] = {
        {"2024-03-09T10:00:00+02:00", "2024-03-09T09:30:00Z", false},  // 08:00 UTC is earlier
        {"2024-03-09T10:00:00.5Z", "2024-03-09 10:00:00+00:00", true},
        {"2024-03-09t10:00:00Z", "2024-03-09T10:00:00.000000001Z", false},
        {"anything", std::nullopt, true},
        {"b", "abc", true},     // neither a date-time: byte for byte
        {"ab", "abc", false},   // a prefix is earlier
        {"2024-03-09T10:00:00Z", "abc", false},  // one side not a date-time: text order
    };
    for (const Case& c : cases) EXPECT_EQ(is_later_timestamp(c.a, c.b), c.later) << c.a;
}

TEST(FileHelpers, BatchFailureCountsAndKeepsTheMessage) {
    BatchResult result;
    push_batch_failure(result, "first");
    push_batch_failure(result, "second");
    // One call raises both counts, so a caller must not add the failed item to the total again.
    EXPECT_EQ(result.total, 2U);
    EXPECT_EQ(result.failed, 2U);
    EXPECT_EQ(result.errors, (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace zv::files
