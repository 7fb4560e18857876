/*
 * Carries lap notices from a running job to the application as file activity events, and holds
 * small helpers for extensions, timestamps and batch results. A sender and a receiver share one
 * queue guarded by its mutex. The sender appends and wakes, while forward_lap_events awaits each
 * notice and emits it. Destroying the sender closes the queue, which ends that loop once the
 * remaining notices are delivered.
 */
#include "files/file_events.hpp"

#include "core/clock.hpp"
#include "core/operations.hpp"
#include "files/json_values.hpp"

namespace zv::files {

namespace {

using Json = core::Json;

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// RFC 3339 also allows a blank between date and time; the reader takes a "T".
std::optional<core::WallTime> read_instant(std::string_view text) {
    // Index 10 is the place right after a YYYY-MM-DD date, as in "2024-05-01 10:00:00Z".
    if (text.size() > 10 && text[10] == ' ') {
        std::string with_t(text);
        with_t[10] = 'T';
        return core::parse_rfc3339(with_t);
    }
    return core::parse_rfc3339(text);
}

}  // namespace

LapNoticeSender& LapNoticeSender::operator=(LapNoticeSender&& other) noexcept {
    if (this != &other) {
        // The channel held so far is closed first, so that its receiver sees an end instead of
        // waiting on.
        close();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

LapNoticeSender::~LapNoticeSender() {
    close();
}

void LapNoticeSender::close() {
    // A sender that was moved from, or already closed, has no queue and nothing to do.
    if (!queue_) return;
    {
        std::lock_guard lock(queue_->mutex);
        queue_->closed = true;
    }
    // Wakes a receiver that may be waiting on an empty queue; without this it would not notice the
    // close. The lock is released first, so the woken task need not wait for it.
    queue_->wake.notify_one();
    queue_.reset();
}

bool LapNoticeSender::send(LapNotice notice) const {
    if (!queue_) return false;
    {
        std::lock_guard lock(queue_->mutex);
        // Checked under the same lock the receiver's destructor takes, so no notice is queued
        // after that destructor has cleared the queue.
        if (queue_->receiver_gone) return false;
        queue_->notices.push_back(notice);
    }
    queue_->wake.notify_one();
    return true;
}

LapNoticeReceiver::~LapNoticeReceiver() {
    if (!queue_) return;
    std::lock_guard lock(queue_->mutex);
    queue_->receiver_gone = true;
    // The sender may keep the queue alive for longer, so the unread notices are freed now.
    queue_->notices.clear();
}

// Needs a receiver that still holds its queue; one that was moved from must not be asked.
core::async::Task<std::optional<LapNotice>> LapNoticeReceiver::receive() {
    while (true) {
        {
            std::lock_guard lock(queue_->mutex);
            // Waiting notices are looked at before the closed flag, so those sent before the close
            // still arrive. The lock's block ends before the wait below, because a suspended task
            // must not hold the mutex.
            if (!queue_->notices.empty()) {
                const LapNotice notice = queue_->notices.front();
                queue_->notices.pop_front();
                co_return notice;
            }
            if (queue_->closed) co_return std::nullopt;
        }
        // The wake-up is remembered, so a notice sent between the check and
        // the wait is not missed.
        co_await queue_->wake.notified();
    }
}

std::pair<LapNoticeSender, LapNoticeReceiver> lap_notice_channel(core::async::Executor executor) {
    auto queue = std::make_shared<detail::LapNoticeQueue>(std::move(executor));
    return {LapNoticeSender(queue), LapNoticeReceiver(queue)};
}

void emit_file_activity(const EventEmitter& app, std::string_view kind, std::string_view file_id,
                        std::string_view file_name, const std::optional<Json>& detail) {
    if (!app) return;
    Json payload = Json::object();
    // A detail that is not an object is ignored, and the event then carries just the naming keys.
    if (detail && detail->is_object()) payload = *detail;
    // The three naming keys are always texts, whatever the detail holds.
    payload["type"] = kind;
    payload["fileId"] = file_id;
    payload["filename"] = file_name;
    app(kFileActivityEvent, sorted_keys(payload));
}

// The parameters are taken by value because the coroutine keeps using them after the caller's own
// arguments may be gone.
core::async::Task<void> forward_lap_events(EventEmitter app, std::string file_id, std::string file_name,
                                           LapNoticeReceiver notices) {
    while (const auto notice = co_await notices.receive()) {
        Json detail = Json::object();
        detail["lapNumber"] = notice->lap_number;
        detail["lapTimeMs"] = notice->lap_time_ms;
        detail["isValid"] = notice->valid;
        emit_file_activity(app, "lap_detected", file_id, file_name, detail);
    }
}

// Keys are inserted in ascending byte order, and laps keep the order given; no laps give an empty
// array.
core::Json detected_laps_to_json(std::span<const DetectedLap> laps) {
    Json array = Json::array();
    for (const DetectedLap& lap : laps) {
        Json item = Json::object();
        item["isInLap"] = lap.in_lap;
        item["isOutLap"] = lap.out_lap;
        item["isValid"] = lap.valid;
        item["lapNumber"] = lap.lap_number;
        item["lapTimeMs"] = lap.lap_time_ms;
        item["trackCoveragePct"] = f32_number(lap.track_coverage);
        array.push_back(std::move(item));
    }
    return array;
}

bool extension_equals_ignore_case(const std::filesystem::path& path, std::string_view text) {
    const std::string dotted = path.extension().string();
    if (dotted.empty()) return false;
    // The path's extension includes its dot, so `text` is passed without one: "run.IBT" matches
    // "ibt".
    const std::string_view extension = std::string_view(dotted).substr(1);
    if (extension.size() != text.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (ascii_lower(extension[i]) != ascii_lower(text[i])) return false;
    }
    return true;
}

// Equal times are not later. "2024-05-01T12:00:00+02:00" is 10:00 UTC and so not later than
// "2024-05-01T11:00:00Z", although a byte comparison would say it is.
bool is_later_timestamp(std::string_view a, const std::optional<std::string_view>& b) {
    if (!b) return true;
    const auto instant_a = read_instant(a);
    const auto instant_b = read_instant(*b);
    if (instant_a && instant_b) return *instant_a > *instant_b;
    // Reached when at least one of the two does not parse; instants and raw texts are not mixed.
    return a > *b;
}

void push_batch_failure(BatchResult& result, std::string message) {
    // The failed item is counted in the total here as well, so a caller that also added it would
    // count it twice.
    ++result.total;
    ++result.failed;
    result.errors.push_back(std::move(message));
}

}  // namespace zv::files
