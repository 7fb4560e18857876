/*
 * Gives code outside the live runtime bounded ways to read live state. cached_live_snapshot
 * answers from a LiveStatusCache, asks the service once the entry is no longer fresh, and falls
 * back to the older entry for a limited time. read_live_session_for_programme takes the runtime's
 * lock itself with try_lock, and live_session_of reduces the status to what a programme command
 * needs, with identity_combo_key supplying the combo. voice_delivery_key works from a status
 * alone.
 */
#include "observation/live_access.hpp"

#include <algorithm>

#include "core/log_fmt.hpp"
#include "core/utf8.hpp"
#include "live/frame_json.hpp"

namespace zv::observation {

namespace {

using core::log::logger;

constexpr std::string_view kLmuCar = "lmu:car:";
constexpr std::string_view kLmuTrack = "lmu:track:";
constexpr std::string_view kLmuLayout = "lmu:layout:";

// 1 to 256 visible ASCII characters, none of them "#" or ":".
bool combo_id(std::string_view id) {
    return !id.empty() && id.size() <= 256 &&
           std::all_of(id.begin(), id.end(), [](char c) { return c > 32 && c < 127 && c != '#' && c != ':'; });
}

std::optional<std::string> present_text(const std::optional<std::string>& text) {
    if (!text || core::trim_white_space(*text).empty()) return std::nullopt;
    return text;
}

}  // namespace

void LiveStatusCache::mark_stale() { entry_.lock()->stale = true; }

SharedLiveStatus cached_live_snapshot(LiveStatusCache& cache, LiveService* service, core::MonotonicTime now) {
    // The lock is held through the fetch, so callers sharing the cache wait for one another and
    // the next one can reuse the entry just stored.
    auto entry = cache.entry_.lock();
    if (entry.poisoned()) return nullptr;
    // A read_at that is missing or not earlier than now gives age zero, so a caller whose now
    // predates another caller's store never sees a negative age.
    const auto age = [&] { return entry->read_at && *entry->read_at < now ? now - *entry->read_at : now - now; };
    if (entry->status && !entry->stale && age() < cache.fresh_age_) return entry->status;
    if (service != nullptr) {
        if (auto status = service->fetch_live_snapshot()) {
            *entry = LiveStatusCache::Entry{now, std::make_shared<const live::LiveStatusDto>(std::move(*status)), false};
            return entry->status;
        }
    }
    // With a stale age of 500 ms, an entry 200 ms old is still returned after a failed fetch; at
    // 500 ms, or once marked stale, it is cleared and the caller gets null.
    if (entry->status && !entry->stale && age() < cache.stale_age_) return entry->status;
    *entry = LiveStatusCache::Entry{};
    return nullptr;
}

std::optional<ComboKeys> identity_combo_key(const live::SessionIdentityDto& identity) {
    if (!identity.car.key || !identity.track.key) return std::nullopt;
    const std::string& car = *identity.car.key;
    const std::string& track = *identity.track.key;
    // A car key without the lmu:car: prefix passes through with its track key unchanged, and the
    // layout is ignored.
    if (!car.starts_with(kLmuCar)) return ComboKeys{car, track};
    if (!track.starts_with(kLmuTrack) || track.find('#') != std::string::npos) return std::nullopt;
    if (!identity.layout.key || !identity.layout.key->starts_with(kLmuLayout)) return std::nullopt;
    const std::string_view layout = std::string_view(*identity.layout.key).substr(kLmuLayout.size());
    if (!combo_id(std::string_view(car).substr(kLmuCar.size())) ||
        !combo_id(std::string_view(track).substr(kLmuTrack.size())) || !combo_id(layout)) {
        return std::nullopt;
    }
    // The layout joins the track key: lmu:track:a with lmu:layout:b gives lmu:track:a#layout=b.
    // None of the ids may hold a #, so the join stays unambiguous.
    return ComboKeys{car, track + "#layout=" + std::string(layout)};
}

std::optional<ProgrammeLiveSession> live_session_of(const live::LiveStatusDto& status) {
    if (!status.session) return std::nullopt;
    const live::LiveSession& s = *status.session;
    const std::string sim(core::simulator_kind_text(s.sim));
    ProgrammeLiveSession out;
    out.simulator = s.sim;
    // With unique id 42 and session number 3 the key ends in :42:3, without a number in :42:-.
    // Lacking a unique id, it follows the status generation instead.
    if (s.source_session_key.unique_id) {
        const auto& key = s.source_session_key;
        out.session_key = sim + ":" + std::to_string(*key.unique_id) + ":" +
                          (key.session_num ? std::to_string(*key.session_num) : std::string("-"));
    } else {
        out.session_key = sim + ":generation:" + std::to_string(status.generation);
    }
    out.session_kind = s.kind;
    out.car = present_text(s.car);
    out.track = present_text(s.track);
    out.track_config = present_text(s.track_config);
    out.combo = identity_combo_key(s.identity);
    return out;
}

core::async::Task<LiveSessionRead> read_live_session_for_programme(std::shared_ptr<LiveService> service,
                                                                   LiveSessionReadTiming timing) {
    if (!service) co_return std::monostate{};
    for (int attempt = 0; attempt < timing.tries; ++attempt) {
        if (attempt > 0) co_await core::async::sleep_for(timing.between);
        std::optional<live::LiveStatusDto> status;
        {
            auto runtime = service->runtime().try_lock();
            // A busy or poisoned runtime uses up one try. The guard is gone by the end of this
            // block, so the lock is not held across the next sleep.
            if (!runtime || runtime->poisoned()) continue;
            status = (**runtime)->current_live_snapshot();
        }
        if (auto session = live_session_of(*status)) co_return std::move(*session);
        co_return std::monostate{};
    }
    logger<"live_host">()->warn("[programme] the live session could not be read (Live busy)");
    co_return LiveSessionBusy{};
}

std::string voice_delivery_key(std::string_view message_id, const live::LiveStatusDto& status) {
    core::Json key = core::Json::array({"divuved-voice-delivery-v2", message_id,
                                        live::serialize_simulator_kind(status.selected_source), nullptr});
    if (status.session) {
        key[3] = core::Json::array({live::serialize_session_key(status.session->source_session_key),
                                    live::serialize_session_identity(status.session->identity)});
    }
    return core::write_json(key);
}

}  // namespace zv::observation
