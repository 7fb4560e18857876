#pragma once

// Pit context of a lap: whether it was driven wholly inside one on-track stint
// (between leaving the pits and entering them again), touched the pits, or
// cannot be judged. The reader feeds the on-pit-road state of every record,
// per recording segment, during its pass; once the laps are cut, each lap's
// place in the file (its chronology) decides against the stints seen.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/chronology.hpp"
#include "telemetry/lap_summary.hpp"

namespace zv::files {

inline constexpr std::string_view kChronologyUnavailable = "chronology_unavailable";
inline constexpr std::string_view kPitChannelUnavailable = "pit_channel_unavailable";
inline constexpr std::string_view kPitSignalDiscontinuous = "pit_signal_discontinuous";

// A segment stops tracking stints past this many, so that a flickering pit
// signal cannot grow memory without bound.
inline constexpr std::size_t kMaxStintsPerSegment = 10'000;

class PitContextDetector {
public:
    // An absent state is ignored; records of one segment come in file order.
    void observe_pit_sample(std::uint64_t record, std::uint32_t segment, std::optional<bool> on_pit_road);
    // A later flag of the same segment replaces the earlier one.
    void mark_pit_segment_flag(std::uint32_t segment, std::string_view flag);
    telemetry::PitContext classify_lap_pit_context(const std::optional<telemetry::DivuveddLapChronology>& chronology) const;

private:
    struct Stint {
        std::optional<std::uint64_t> start;  // absent: under way when the segment began
        std::optional<std::uint64_t> end;    // the record that entered the pits
    };
    struct Segment {
        std::vector<Stint> closed;
        std::optional<Stint> open;
        std::optional<bool> last_on_pit_road;
    };

    std::map<std::uint32_t, Segment> segments_;
    std::map<std::uint32_t, std::string> flags_;
};

}  // namespace zv::files
