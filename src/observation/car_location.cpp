/*
 * Turns a process scan, the live runtime's status and the newest analysed frame into one car
 * location. The scan comes first, so that an answer is ready whenever the runtime cannot be read.
 * The frame is consulted only in the active state, and counts only when it belongs to the session
 * the status shows.
 */
#include "observation/car_location.hpp"

#include <optional>
#include <thread>

#include "platform/simulator_processes.hpp"

namespace zv::observation {

namespace {

using live::LiveStateKind;

CarLocation location_of_place(CarPlace place) {
    switch (place) {
        case CarPlace::garage: return CarLocation::garage;
        case CarPlace::pit_stall: return CarLocation::pit_stall;
        case CarPlace::on_track: return CarLocation::on_track;
        case CarPlace::unknown: break;
    }
    return CarLocation::unknown;
}

// The observation shows the session the status shows.
bool same_source_session(const live::LiveStatusDto& status, const live::LiveFrame& frame) {
    // A status without a session matches no frame. Both halves of the key count: a frame with
    // session number 0 is refused once the status shows number 1 under the same unique id.
    return status.session && status.session->sim == frame.simulator() &&
           status.session->source_session_key == live::SessionKey{frame.session_unique_id, frame.session_num};
}

struct LiveLook {
    bool attached = false;
    live::LiveStatusDto status;
};

// A poisoned lock uses up a try just like a busy one. The first try does not sleep, so ten tries
// sleep 9 x 20 = 180 ms at most. Both fields are read under one lock and so agree.
std::optional<LiveLook> look_at_live(LiveService& service) {
    for (int attempt = 0; attempt < kCarLocationTries; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(kCarLocationRetry);
        auto runtime = service.runtime().try_lock();
        if (!runtime || runtime->poisoned()) continue;
        return LiveLook{(**runtime)->has_worker(), (**runtime)->current_live_snapshot()};
    }
    return std::nullopt;
}

}  // namespace

live::SharedFrame read_live_observation(const LiveService& service) {
    const auto& worker = service.analysis();
    if (!worker) return nullptr;
    const std::scoped_lock lock(worker->competition()->mutex);
    return worker->competition()->state.latest;
}

CarLocation read_car_location(LiveService* service) {
    const bool simulator_running = platform::simulator_running();
    const CarLocation without_live = simulator_running ? CarLocation::unknown : CarLocation::sim_closed;
    if (service == nullptr) return without_live;
    const std::optional<LiveLook> look = look_at_live(*service);
    if (!look) return without_live;
    if (!look->attached) return simulator_running ? CarLocation::live_off : CarLocation::sim_closed;
    switch (look->status.state.kind) {
        case LiveStateKind::waiting_for_session: return CarLocation::garage;
        case LiveStateKind::active: {
            // Taken after the runtime's lock is let go: the analysis worker never waits on it.
            const live::SharedFrame observation = read_live_observation(*service);
            if (!observation || !same_source_session(look->status, *observation)) return CarLocation::unknown;
            return location_of_place(car_place_of(*observation));
        }
        // Unknown even when the scan found no simulator, unlike the states below, which take the
        // scan's answer.
        case LiveStateKind::stale: return CarLocation::unknown;
        case LiveStateKind::disabled:
        case LiveStateKind::waiting_for_simulator:
        case LiveStateKind::error: break;
    }
    return without_live;
}

}  // namespace zv::observation
