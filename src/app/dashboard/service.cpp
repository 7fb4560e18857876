/*
 * Holds the dashboard service's shared state and carries out its stop. Registration places the
 * service in the application's services and adds a stop callback to the quit sequence; the
 * destructor runs the same stop, and the `stopping` flag lets only the first call do the work. The
 * stop rewrites the discovery file under the state lock, ends serving, and then takes the worker
 * thread and waits for it.
 */
#include "app/dashboard/service.hpp"

#include "app/orderly_quit.hpp"
#include "app/services.hpp"
#include "shell/shell.hpp"

#include <utility>

namespace zv::app::dashboard {

DashboardService::DashboardService(DashboardServiceSetup setup)
    : instance_id(std::move(setup.instance_id)),
      port(setup.port),
      config_path(std::move(setup.config_path)),
      capture_executable(std::move(setup.capture_executable)),
      available(setup.available),
      trust(std::move(setup.trust)) {
    state.config = setup.config;
}

DashboardService::~DashboardService() { stop_dashboard_discovery(*this); }

// The slot must not hold a joinable thread at this point: assigning over one calls std::terminate.
void DashboardService::set_worker(std::thread worker) {
    std::lock_guard lock(worker_lock_);
    worker_ = std::move(worker);
}

// Empties the slot while handing the thread out, so no two callers can receive the same thread to
// join.
std::optional<std::thread> DashboardService::take_worker() {
    std::lock_guard lock(worker_lock_);
    return std::exchange(worker_, std::nullopt);
}

void stop_dashboard_discovery(DashboardService& service) {
    // The exchange lets one caller through. A later caller returns at once, possibly while the
    // first is still joining the worker.
    if (service.stopping.exchange(true)) return;

    {
        // The lock is held for this block only. Joining below while still holding it would
        // deadlock with a worker waiting for the same lock.
        auto guard = service.state_lock.lock();
        // A poisoned state may be half-changed: the discovery file is left alone.
        if (!guard.poisoned() && service.trust) {
            const auto written =
                write_dashboard_discovery(*service.trust, service.instance_id, service.port, false);
            service.state.discovery_stale = !written.has_value();
        }
    }
    service.serving->store(false);

    auto worker = service.take_worker();
    if (!worker || !worker->joinable()) return;
    // The worker may hold the last reference and end the service itself; it
    // cannot wait for its own end.
    if (worker->get_id() == std::this_thread::get_id()) {
        worker->detach();
    } else {
        worker->join();
    }
}

std::expected<std::shared_ptr<DashboardService>, std::string> dashboard_state(const Services& services) {
    auto service = services.dashboard.get();
    if (!service) return std::unexpected(std::string("unavailable"));
    return service;
}

bool stop_registered_dashboard(const Services& services) {
    const auto service = services.dashboard.get();
    if (!service) return false;
    stop_dashboard_discovery(*service);
    return true;
}

// When the place is already taken, the function returns before registering a stop, so the quit
// sequence does not get a second one.
bool register_dashboard_service(Services& services, std::shared_ptr<DashboardService> service) {
    if (!services.dashboard.place(std::move(service))) return false;
    // The services outlive the quit sequence that runs this stop.
    register_service_stop(services, ServiceStop::dashboard_service,
                          [&services] { stop_registered_dashboard(services); });
    return true;
}

}  // namespace zv::app::dashboard
