#pragma once

// Two machine-readable facts every recorded call-out carries beside its
// texts, both derived from the payload alone: the tone the news is coloured
// with, and the named numbers its text speaks about, in fixed units.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "callouts/payload.hpp"

namespace zv::callouts {

enum class CalloutTone : std::uint8_t { neutral = 0, gain = 1, loss = 2, warn = 3 };

enum class MetricUnit : std::uint8_t {
    seconds = 0,
    milliseconds = 1,
    metres = 2,
    litres = 3,
    laps = 4,
    percentage_points = 5,
    ratio = 6,
    kilometres_per_hour = 7,
    seconds_per_lap = 8,
    count = 9,
};

struct CalloutMetric {
    std::string name;  // snake_case
    double value = 0.0;
    MetricUnit unit = MetricUnit::seconds;

    bool operator==(const CalloutMetric&) const = default;
};

inline constexpr std::size_t kMaxCalloutMetrics = 8;

// The names the call-out record serialises them by.
std::string_view callout_tone_name(CalloutTone tone);
std::string_view metric_unit_name(MetricUnit unit);
// The unit an objective's value kind is measured in.
MetricUnit objective_value_unit(std::uint8_t value_kind);

CalloutTone callout_tone(const CalloutPayload& payload);
// At most eight entries, in a fixed order per payload.
std::vector<CalloutMetric> callout_metrics(const CalloutPayload& payload);

}  // namespace zv::callouts
