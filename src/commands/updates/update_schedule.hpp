#pragma once

// The full update checks nobody asks for: one shortly after start, one every
// few hours, and one retry when the backend comes back after an outage
// during which the last check failed. They run on a thread of their own that
// waits on the injected clock, each check on the executor; the thread waits
// for a check to end before it looks at the time again.

#include "commands/updates/update_check.hpp"
#include "core/async.hpp"
#include "core/clock.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace zv::commands {

struct UpdateScheduleTimings {
    std::chrono::seconds first_check{5};
    std::chrono::seconds period{6 * 60 * 60};
    // How often the online flag is read.
    std::chrono::seconds connectivity_poll{5};
    // Flapping connectivity gets no second retry within this time.
    std::chrono::seconds retry_spacing{30};
};

struct UpdateScheduleInputs {
    // Built afresh for every check.
    std::function<UpdateCheckServices()> services;
    std::shared_ptr<core::Clock> clock;
    // Whether the backend is reachable right now.
    std::function<bool()> online;
    core::async::Executor executor;
    UpdateScheduleTimings timings{};
};

class UpdateSchedule {
public:
    // Starts at once; the first check comes after `timings.first_check`.
    explicit UpdateSchedule(UpdateScheduleInputs inputs);
    ~UpdateSchedule();
    UpdateSchedule(const UpdateSchedule&) = delete;
    UpdateSchedule& operator=(const UpdateSchedule&) = delete;

    // No check starts after this returns; a running one is left to finish on the executor.
    void stop();

private:
    std::jthread thread_;
};

}  // namespace zv::commands
