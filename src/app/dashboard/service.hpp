#pragma once

// The local dashboard service as the dashboard commands and the quit
// sequence reach it through the application state. This release registers
// none, so every lookup answers "unavailable" and the quit finds nothing to
// stop; a build that registers one creates it with its documents' locations,
// ids and port, and hands it its worker thread.

#include "app/dashboard/documents.hpp"
#include "core/fifo_mutex.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace zv::app {
struct Services;
}

namespace zv::shell {
class Shell;
}

namespace zv::app::dashboard {

struct DashboardState {
    // 64 lower-case hexadecimal characters while a pairing is in force.
    std::optional<std::string> credential;
    // Clients connected under the current credential. Each pairing starts a
    // new counter, so clients of an earlier credential no longer count.
    std::shared_ptr<std::atomic<std::uint64_t>> connected_clients = std::make_shared<std::atomic<std::uint64_t>>(0);
    // The pairing counter's value when the current credential was issued.
    std::uint64_t credential_generation = 0;
    std::uint64_t pairing_counter = 0;
    DashboardConfig config;
    // The last attempt to bring the discovery file in line failed.
    bool discovery_stale = false;
};

struct DashboardServiceSetup {
    std::string instance_id;  // canonical UUID for the discovery file to be written
    std::uint16_t port = 0;
    std::filesystem::path config_path;
    std::string capture_executable;  // the program's path as shown when pairing
    bool available = false;
    std::shared_ptr<const DashboardTrustSettings> trust;
    DashboardConfig config;
};

class DashboardService {
public:
    explicit DashboardService(DashboardServiceSetup setup);
    // The last holder that lets go of the service stops it.
    ~DashboardService();
    DashboardService(const DashboardService&) = delete;
    DashboardService& operator=(const DashboardService&) = delete;

    const std::string instance_id;
    const std::uint16_t port;
    const std::filesystem::path config_path;
    const std::string capture_executable;
    const bool available;
    const std::shared_ptr<const DashboardTrustSettings> trust;
    // Whether dashboard clients are accepted now; shared with the worker.
    const std::shared_ptr<std::atomic<bool>> serving = std::make_shared<std::atomic<bool>>(false);
    // Raised once by the stop, never lowered.
    std::atomic<bool> stopping{false};

    // Guards `state`; a holder that failed leaves it poisoned. Callers hold it
    // around every write of the dashboard files.
    core::FifoMutex state_lock;
    DashboardState state;

    // The service's worker thread, joined when the service stops.
    void set_worker(std::thread worker);
    std::optional<std::thread> take_worker();

private:
    std::mutex worker_lock_;
    std::optional<std::thread> worker_;
};

// The orderly stop, once per service: the discovery file says "enabled" false
// (a failed write marks it stale), serving ends, and the worker is joined.
void stop_dashboard_discovery(DashboardService& service);

// The registered service, or "unavailable".
std::expected<std::shared_ptr<DashboardService>, std::string> dashboard_state(const Services& services);

// Stops the registered service; false (skipped) when none is registered.
bool stop_registered_dashboard(const Services& services);

// What a build that creates a service calls once it runs: places it with
// the application's services and hands the quit sequence its stop, in the dashboard's
// place of the quit order. False when a service was placed before (the first
// one stays).
bool register_dashboard_service(Services& services, std::shared_ptr<DashboardService> service);

}  // namespace zv::app::dashboard
