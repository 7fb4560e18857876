#pragma once

// What the front end hears about the work on telemetry files: the
// "ibt:file-activity" event, whose `type` names the activity and whose
// `fileId` and `filename` name the file, the task that turns a running job's
// lap notices into "lap_detected" events, and the small helpers the watcher,
// the processing path and the batch runner share.
//
// Events leave through an emitter that the caller injects (the application
// shell's emit); an empty emitter stands for "no application", in which case
// nothing is emitted.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async.hpp"
#include "core/event_emitter.hpp"
#include "core/operations.hpp"
#include "core/json.hpp"

namespace zv::files {

inline constexpr std::string_view kFileActivityEvent = "ibt:file-activity";

using EventEmitter = core::EventEmitter;

using core::emit_operation_progress;

// One lap reported by a running processing job.
struct LapNotice {
    std::uint32_t lap_number = 0;
    std::uint32_t lap_time_ms = 0;
    bool valid = false;

    bool operator==(const LapNotice&) const = default;
};

// One lap of a processed file as the job returns it.
struct DetectedLap {
    std::uint32_t lap_number = 0;
    std::uint32_t lap_time_ms = 0;
    float track_coverage = 0.0F;  // fraction of the lap distance covered
    bool valid = false;
    bool out_lap = false;
    bool in_lap = false;

    bool operator==(const DetectedLap&) const = default;
};

namespace detail {
struct LapNoticeQueue {
    explicit LapNoticeQueue(core::async::Executor executor) : wake(std::move(executor)) {}
    std::mutex mutex;
    std::deque<LapNotice> notices;
    bool closed = false;
    bool receiver_gone = false;
    core::async::Notify wake;
};
}  // namespace detail

// The job's side of an unbounded notice channel; dropping it closes the channel.
class LapNoticeSender {
public:
    explicit LapNoticeSender(std::shared_ptr<detail::LapNoticeQueue> queue) : queue_(std::move(queue)) {}
    LapNoticeSender(LapNoticeSender&&) noexcept = default;
    LapNoticeSender& operator=(LapNoticeSender&& other) noexcept;
    LapNoticeSender(const LapNoticeSender&) = delete;
    LapNoticeSender& operator=(const LapNoticeSender&) = delete;
    ~LapNoticeSender();

    // Never waits; false when the receiver has gone away.
    bool send(LapNotice notice) const;

private:
    void close();
    std::shared_ptr<detail::LapNoticeQueue> queue_;
};

class LapNoticeReceiver {
public:
    explicit LapNoticeReceiver(std::shared_ptr<detail::LapNoticeQueue> queue) : queue_(std::move(queue)) {}
    LapNoticeReceiver(LapNoticeReceiver&&) noexcept = default;
    LapNoticeReceiver& operator=(LapNoticeReceiver&&) noexcept = default;
    LapNoticeReceiver(const LapNoticeReceiver&) = delete;
    LapNoticeReceiver& operator=(const LapNoticeReceiver&) = delete;
    ~LapNoticeReceiver();

    // The next notice in send order; none once the channel is closed and empty.
    core::async::Task<std::optional<LapNotice>> receive();

private:
    std::shared_ptr<detail::LapNoticeQueue> queue_;
};

// `executor` wakes the receiving task.
std::pair<LapNoticeSender, LapNoticeReceiver> lap_notice_channel(core::async::Executor executor);

// Emits "ibt:file-activity" with `type`, `fileId`, `filename` and every entry
// of `detail` when it is an object; keys in byte order.
void emit_file_activity(const EventEmitter& app, std::string_view kind, std::string_view file_id,
                        std::string_view file_name, const std::optional<core::Json>& detail = std::nullopt);

// One "lap_detected" event per notice, in the order received, until the
// channel is closed and empty. Without an application the channel is still drained.
core::async::Task<void> forward_lap_events(EventEmitter app, std::string file_id, std::string file_name,
                                           LapNoticeReceiver notices);

core::Json detected_laps_to_json(std::span<const DetectedLap> laps);

// The path's extension equals `text`, A to Z compared without regard to case.
bool extension_equals_ignore_case(const std::filesystem::path& path, std::string_view text);

// True when `b` is absent or `a` is later: as instants when both read as
// RFC 3339 date-times (also with a blank for the "T"), else byte for byte.
bool is_later_timestamp(std::string_view a, const std::optional<std::string_view>& b);

struct BatchResult {
    std::uint32_t total = 0;
    std::uint32_t failed = 0;
    std::vector<std::string> errors;
};

void push_batch_failure(BatchResult& result, std::string message);

}  // namespace zv::files
