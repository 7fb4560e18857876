#pragma once

// The scoring hand-off: the player's scoring rows of the latest frame whose
// scoring block was present and fresh, as an immutable shared record, kept by
// the analysis worker in a slot of its own for readers on other threads. The
// worker refreshes the slot after the competition update of each applied
// message; a new observation epoch or a source-lost notice empties it, a frame
// without its scoring block leaves it as it is, and a block that cannot be
// handed over (not fresh, no rows, too many rows, or older than the record
// held) empties it rather than leave an outdated record behind.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "kernel/kernel_types.hpp"
#include "live/analysis_sink.hpp"
#include "live/frame.hpp"

namespace zv::kernel {

inline constexpr std::size_t kScoringHandoffRowLimit = 256;

struct ScoringHandoff {
    live::SessionKey session_key;
    // The scoring block's own session number and the player's car index.
    std::optional<std::int32_t> session_word;
    std::int32_t player_car_index = -1;
    ObservationEpoch epoch;
    std::shared_ptr<const live::ScoringBlock> rows;
    // The frame's reviewed adapter record, when it vouches for the frame.
    std::optional<live::PerCarAdapterCopy> reviewed_adapter;
    std::uint64_t publication_serial = 0;
    // Hand-offs are ordered by it, and readers age them by it.
    std::uint64_t scoring_stamp_us = 0;
    std::shared_ptr<const live::PerCarBlock> per_car;
    std::shared_ptr<const live::CarRoster> roster;
    std::uint8_t scoring_continuity = 0;
};

using SharedScoringHandoff = std::shared_ptr<const ScoringHandoff>;

// Behind its own mutex, taken after the kernel and competition locks.
struct ScoringHandoffSlot {
    std::mutex mutex;
    std::optional<ObservationEpoch> epoch;
    SharedScoringHandoff handoff;
};

// The worker's refresh with one message the kernel step applied (neither
// stale nor of another simulator for the kernel).
void refresh_scoring_handoff(ScoringHandoffSlot& slot, const live::SinkMessage& message);

// What the slot holds now, with the epoch it belongs to.
struct ScoringHandoffCopy {
    std::optional<ObservationEpoch> epoch;
    SharedScoringHandoff handoff;
};
ScoringHandoffCopy copy_scoring_handoff(ScoringHandoffSlot& slot);

}  // namespace zv::kernel
