#pragma once

// A live objective as the driver's objective command stores it: `lap` frozen
// over 0.2 to 0.8 of the lap, two observed laps within a second of it
// required, for `account_epoch` and the live context of `status`.

#include <cstdint>

#include "kernel/programme/live_objective.hpp"
#include "kernel/live_reads.hpp"

namespace zv::readout::testing {

inline kernel::LiveObjective frozen_objective(const kernel::SharedRetainedWindow& lap, std::uint64_t account_epoch,
                                              const live::LiveStatusDto& status) {
    kernel::LiveObjective objective;
    objective.account_epoch = account_epoch;
    objective.context = kernel::status_epoch(status);
    objective.frozen = *kernel::snapshot_retained_window(lap);
    objective.reference = objective.frozen.reference;
    objective.start_fraction = 0.2;
    objective.end_fraction = 0.8;
    objective.max_delta_seconds = 1.0;
    objective.required_observations = 2;
    objective.population = kernel::ObjectivePopulation::observed_complete;
    return objective;
}

}  // namespace zv::readout::testing
