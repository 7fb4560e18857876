#pragma once

// Follows one pit visit of the player's car from the pair of frames that
// enters the pit lane to the pair that leaves it onto the track, and then
// holds the pit exit result: the identity context of the stop, the service
// requested when service began, and the frames and serials around the exit.
// Lives in the live competition record and is reset with it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/scoring/competition_record_facts.hpp"
#include "live/frame.hpp"
#include "live/observation.hpp"

namespace zv::kernel {

// One entry of the frame's list of named entries.
struct PitNamedEntry {
    std::uint8_t type = 0;  // at most 63
    std::string text;       // at most 80 characters, no control character

    bool operator==(const PitNamedEntry&) const = default;
};

inline constexpr std::size_t kPitNamedEntriesMax = 64;
inline constexpr std::uint8_t kPitNamedEntryTypeMax = 63;
inline constexpr std::size_t kPitNamedEntryTextMax = 80;

// What must not change during one visit; compared field by field.
struct PitVisitContext {
    live::AdapterDto adapter;
    live::ScoringSlot player;
    live::SourceSessionKey source_session_key;
    std::int64_t session_unique_id = 0;
    std::int32_t session_num = 0;
    std::uint64_t context_id = 0;
    std::optional<live::SessionIdentityDto> identity;
    std::optional<std::string> identity_echo;
    std::shared_ptr<const std::vector<PitNamedEntry>> entries;

    bool operator==(const PitVisitContext& other) const;
};

// At most 64 entries, types up to 63, texts up to 80 characters without a
// control character (below 32, or 127 to 159).
bool pit_named_entries_valid(const std::vector<PitNamedEntry>& entries);

// The context of an iRacing frame with a reviewed adapter whose player slot,
// session key and context are known, with its named entries; none otherwise.
// No source publishes a named-entry list yet, so frames carry an empty one.
std::optional<PitVisitContext> pit_visit_context_of(const live::LiveFrame& frame,
                                                    std::shared_ptr<const std::vector<PitNamedEntry>> entries = {});

inline constexpr std::uint8_t kPitServiceFuelBit = 0x10;
inline constexpr std::uint8_t kPitServiceWheelBits = 0x0F;

// The pit service the frame reports as requested.
struct PitServiceRequest {
    std::uint8_t flags = 0;  // 7 bits
    std::optional<float> fuel_litres;
    std::optional<std::uint8_t> compound_index;  // below 64, when the request changes tyres
    std::optional<std::string> compound_name;
    // The states of the flags, fuel and compound readings.
    std::uint8_t flags_state = 2;
    std::uint8_t fuel_state = 2;
    std::uint8_t compound_state = 2;

    bool operator==(const PitServiceRequest&) const = default;
};

// None when the frame has no valid request flags below 128.
std::optional<PitServiceRequest> pit_service_request_of(const live::LiveFrame& frame);

inline constexpr std::uint8_t kPitServiceInProgress = 1;
inline constexpr std::uint8_t kPitServiceNoRecord = 9;

// The status byte of the frame's reviewed timing record when the frame's
// adapter is reviewed and that record was decoded under the same adapter;
// 9 otherwise.
std::uint8_t pit_service_status_of(const live::LiveFrame& frame);

struct PitExitResult {
    PitVisitContext context;
    std::optional<PitServiceRequest> service_at_start;
    std::uint64_t entry_serial = 0;
    std::uint64_t entry_stamp_us = 0;
    live::StepKey exit_stamp;  // observation stamp of the exit frame, then of the last confirmation
    std::uint64_t generation = 0;
    std::uint64_t context_revision = 0;
    std::uint64_t exit_serial = 0;
    std::uint64_t exit_acquisition_us = 0;
    std::uint64_t confirmed_serial = 0;
    std::uint64_t confirmed_acquisition_us = 0;
};

struct PitExitMachine {
    bool tracking = false;
    std::optional<PitVisitContext> context;
    std::uint64_t entry_serial = 0;
    std::uint64_t entry_stamp_us = 0;
    bool service_started = false;
    std::optional<PitServiceRequest> requested_service;
    std::optional<PitServiceRequest> service_at_start;
    std::optional<PitExitResult> result;
};

// Idle, no service noted, no result.
void reset_pit_exit_machine(PitExitMachine& machine);

// What the competition update hands over with each pair of frames.
struct PitExitStep {
    std::uint64_t generation = 0;
    std::uint64_t context_revision = 0;
    std::uint64_t publication_serial = 0;
    bool entry_flag = false;  // the pit lane was entered with the entry facts all set
    std::uint64_t entry_serial = 0;
};

// Advances the machine by one pair of continuous frames (the caller resets it
// for any other pair).
void update_pit_exit_machine(PitExitMachine& machine, const live::LiveFrame& earlier, const live::LiveFrame& later,
                             const PitExitStep& step);

}  // namespace zv::kernel
