#pragma once

// How threads and command bodies outside the live runtime read live state
// without holding up the live-observer thread: a cached status read that
// tries the runtime's mutex once, the live session for programme commands
// (ten tries 20 ms apart), the canonical combo keys of a live identity and
// the delivery key of a proactive voice message.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/async.hpp"
#include "core/clock.hpp"
#include "live/publisher.hpp"
#include "observation/live_service.hpp"

namespace zv::observation {

using SharedLiveStatus = std::shared_ptr<const live::LiveStatusDto>;

// The last status read, kept for `fresh_age`; when the runtime is busy it
// stands in for up to `stale_age`. Several consumers may share one cache.
class LiveStatusCache {
public:
    LiveStatusCache(std::chrono::milliseconds fresh_age, std::chrono::milliseconds stale_age)
        : fresh_age_(fresh_age), stale_age_(stale_age) {}

    // The next read goes to the runtime, and the entry is not used in its place.
    void mark_stale();

    struct Entry {
        std::optional<core::MonotonicTime> read_at;
        SharedLiveStatus status;
        bool stale = false;
    };

private:
    friend SharedLiveStatus cached_live_snapshot(LiveStatusCache&, LiveService*, core::MonotonicTime);
    core::async::Mutex<Entry> entry_;
    std::chrono::milliseconds fresh_age_;
    std::chrono::milliseconds stale_age_;
};

// The status cache of the voice context (10 ms fresh, 5 s stale) and its short one (10 ms, 500 ms).
inline LiveStatusCache voice_status_cache() { return {std::chrono::milliseconds(10), std::chrono::seconds(5)}; }
inline LiveStatusCache short_status_cache() {
    return {std::chrono::milliseconds(10), std::chrono::milliseconds(500)};
}

SharedLiveStatus cached_live_snapshot(LiveStatusCache& cache, LiveService* service, core::MonotonicTime now);

struct ComboKeys {
    std::string car;
    std::string track;

    bool operator==(const ComboKeys&) const = default;
};

// The canonical car and track keys of an identity, none when they are not
// both known or a Le Mans Ultimate pair is not canonical.
std::optional<ComboKeys> identity_combo_key(const live::SessionIdentityDto& identity);

struct LiveSessionBusy {};
struct ProgrammeLiveSession {
    std::string session_key;
    live::SessionKind session_kind;
    std::optional<std::string> car;
    std::optional<std::string> track;
    std::optional<std::string> track_config;
    std::optional<ComboKeys> combo;
    live::SimulatorKind simulator = live::SimulatorKind::iracing;
};
// None: no live service, or no session in the status.
using LiveSessionRead = std::variant<std::monostate, LiveSessionBusy, ProgrammeLiveSession>;

struct LiveSessionReadTiming {
    int tries = 10;
    std::chrono::milliseconds between{20};
};

core::async::Task<LiveSessionRead> read_live_session_for_programme(std::shared_ptr<LiveService> service,
                                                                   LiveSessionReadTiming timing = {});

// The session part of a status as a programme command needs it (none without a session).
std::optional<ProgrammeLiveSession> live_session_of(const live::LiveStatusDto& status);

// ["divuved-voice-delivery-v2",id,sim,null|[key,identity]]: the same message
// about the same session is delivered once.
std::string voice_delivery_key(std::string_view message_id, const live::LiveStatusDto& status);

}  // namespace zv::observation
