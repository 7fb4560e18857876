#pragma once

// The track a historical or imported lap is expected to be on, as the front
// end names it: shared by the cloud reference reads and the imported saves.

#include <optional>
#include <string>

namespace zv::telemetry {

struct HistoricalTrackContext {
    std::string track_name;
    std::optional<std::string> track_config;

    friend bool operator==(const HistoricalTrackContext&, const HistoricalTrackContext&) = default;
};

}  // namespace zv::telemetry
