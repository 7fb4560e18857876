#pragma once

// What the flag, race-control and pit lane trigger families read of the
// tick's live record: the simulator's flag words and start lights, the
// driver's own flags, the pit box status, the limiter, the pit lane speed and
// the requested pit service. The tick fills them from the live frame; a block
// the frame does not carry stays absent.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "callouts/payload.hpp"

namespace zv::callouts {

// The simulator's session identity as the live source gives it, compared
// byte for byte.
using ObservationBytes = std::array<std::uint8_t, 40>;

// Session flag bits, with the simulator's published values.
namespace session_flag {
inline constexpr std::uint32_t checkered = 0x1;
inline constexpr std::uint32_t white = 0x2;
inline constexpr std::uint32_t green = 0x4;
inline constexpr std::uint32_t yellow = 0x8;
inline constexpr std::uint32_t red = 0x10;
inline constexpr std::uint32_t blue = 0x20;
inline constexpr std::uint32_t debris = 0x40;
inline constexpr std::uint32_t crossed = 0x80;
inline constexpr std::uint32_t yellow_waving = 0x100;
inline constexpr std::uint32_t one_lap_to_green = 0x200;
inline constexpr std::uint32_t green_held = 0x400;
inline constexpr std::uint32_t ten_to_go = 0x800;
inline constexpr std::uint32_t five_to_go = 0x1000;
inline constexpr std::uint32_t caution = 0x4000;
inline constexpr std::uint32_t caution_waving = 0x8000;
inline constexpr std::uint32_t black = 0x10000;
inline constexpr std::uint32_t disqualify = 0x20000;
inline constexpr std::uint32_t furled = 0x80000;
inline constexpr std::uint32_t repair = 0x100000;
inline constexpr std::uint32_t start_ready = 0x20000000;
inline constexpr std::uint32_t start_set = 0x40000000;
inline constexpr std::uint32_t start_go = 0x80000000;
}  // namespace session_flag

// Session states, with the simulator's published values.
namespace session_state {
inline constexpr std::uint8_t racing = 4;
inline constexpr std::uint8_t checkered = 5;
inline constexpr std::uint8_t cool_down = 6;
}  // namespace session_state

struct FlagSignalBlock {
    bool present = false;
    ObservationBytes identity{};
    std::uint32_t flags = 0;
    std::uint32_t second = 0;  // kept with the snapshot, not read
};

struct CautionBlock {
    bool present = false;
    ObservationBytes identity{};
    std::uint64_t sample_counter = 0;
    std::uint64_t time_ms = 0;  // session time
    std::uint32_t flags = 0;
};

struct StartBlock {
    bool present = false;
    double time_s = 0.0;  // session time
    ObservationBytes identity{};
    std::uint32_t flags = 0;
    std::uint8_t state = 0;  // 0 invalid .. 6 cool-down
};

// Absent as a whole when `furled` is absent.
struct DebrisBlock {
    ObservationBytes identity{};
    bool debris = false;
    std::optional<bool> furled;
};

struct DriverFlags {
    bool black = false;
    bool meatball = false;  // repair
    bool disqualified = false;
    bool red = false;
    bool yellow = false;
    bool caution = false;
    bool yellow_waving = false;
    bool caution_waving = false;
    bool blue = false;
    bool white = false;
    bool checkered = false;

    bool operator==(const DriverFlags&) const = default;
};

struct FlagInputs {
    FlagSignalBlock signals;
    CautionBlock caution;
    StartBlock start;
    DebrisBlock debris;
    std::optional<DriverFlags> driver;
};

// ---- Pit lane ----

inline constexpr std::uint8_t kBoxStopped = 1;
inline constexpr std::uint8_t kBoxAbsent = 3;

struct PitStatusBlock {
    std::uint8_t box_state = kBoxAbsent;  // 1 stopped in the pit box, 3 no block
    std::uint16_t status = 0;             // the simulator's pit service status code
    double time_s = 0.0;                  // session time
    ObservationBytes identity{};
};

struct SpeedingBlock {
    double speed = 0.0;
    double limit = 0.0;  // the pit speed limit, same unit as the speed
    double time_s = 0.0;
    std::uint64_t order_first = 0;  // never below `order_second` in a usable reading
    std::uint64_t order_second = 0;
    std::uint64_t age_count = 0;  // 1..200 in a usable reading
    ObservationBytes identity{};
    std::uint64_t source = 0;  // the rest of the reading, fixed while it continues

    bool operator==(const SpeedingBlock&) const = default;
};

struct PitEntryRecord {
    PitRequestSummary requested;
    std::uint64_t entry_sequence = 0;
    std::uint64_t age_ms = 0;
    std::uint64_t second_sequence = 0;  // never below `entry_sequence` in a usable record
};

struct PitExitRecord {
    std::optional<PitRequestSummary> requested;  // the plan asked for before the stop
    PitStopId exit_id{};
    std::uint64_t age_ms = 0;
    std::uint64_t age_count = 0;
    std::optional<PitTyreReport> tyres;
};

struct PitServiceRequestRow {
    std::uint64_t freshness_ms = 0;
    std::optional<PitServiceRequest> request;
};

struct PitLaneInputs {
    PitStatusBlock status;
    std::optional<LimiterObservation> limiter;
    std::optional<SpeedingBlock> speeding;
    std::optional<PitEntryRecord> entry;
    std::optional<PitExitRecord> exit;
    std::vector<PitServiceRequestRow> requests;
    std::uint64_t lap_epoch = 0;
};

struct FlagAndPitInputs {
    FlagInputs flags;
    PitLaneInputs pit;
};

}  // namespace zv::callouts
