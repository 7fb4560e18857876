#pragma once

// The worker's side of the live competition record: the state behind the
// competition mutex (the record, the stamp and publication serial it belongs
// to, the previous frame and the pit passages observed) and the update the
// analysis worker runs on it after each kernel step. The computations it
// calls live in competition_record and pit_exit_machine; this file decides
// the order, the resets and which pairs of frames reach them.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "kernel/scoring/competition_record.hpp"
#include "kernel/kernel_step.hpp"

namespace zv::kernel {

inline constexpr std::string_view kPitPassageEvidence = "observedPitBooleanTransitions";

// One pit lane visit seen from its boolean transitions, bracketed by the
// session clocks of the frames on either side of entry and exit.
struct PitPassageRecord {
    std::string_view evidence = kPitPassageEvidence;
    double entry_lower_s = 0.0;
    double entry_upper_s = 0.0;
    double exit_lower_s = 0.0;
    double exit_upper_s = 0.0;
    double duration_lower_s = 0.0;
    double duration_upper_s = 0.0;
    std::uint64_t serial = 0;  // publication serial of the exit message
    bool coverage_verified = false;

    bool operator==(const PitPassageRecord&) const = default;
};

inline constexpr std::size_t kPitPassageCapacity = 8;

struct LiveCompetitionState {
    LiveCompetitionRecord record;
    std::optional<ObservationEpoch> epoch;
    std::uint64_t largest_serial = 0;
    // The last frame of the record that carried its timing block.
    live::SharedFrame previous;
    // The frame whose identity the next frame must share to keep the record.
    live::SharedFrame identity_reference;
    // The newest frame the record accepted, with its serial; what readers scope against.
    live::SharedFrame latest;
    std::uint64_t latest_serial = 0;
    CircularBuffer<PitPassageRecord> pit_passages{kPitPassageCapacity};
};

// The competition state behind its mutex; shared by the worker and readers.
// Lock order: the kernel's mutex before this one.
struct SharedLiveCompetition {
    std::mutex mutex;
    LiveCompetitionState state;  // only with `mutex` held
};

// Applies one message of the analysis channel; never fails.
void update_live_competition(LiveCompetitionState& state, const KernelInput& message);

// The passages from the oldest onward.
std::vector<PitPassageRecord> pit_passages_of(const LiveCompetitionState& state);

}  // namespace zv::kernel
