#pragma once

// The live status as the front end reads it: `get_live_snapshot` and the two
// live switch commands answer with this object. Keys keep their documented
// order; NaN and infinities are written as null, absent members as null
// (only "trackConfig" is left out when absent).

#include <string>

#include "core/json.hpp"
#include "live/publisher.hpp"

namespace zv::observation {

core::Json live_status_json(const live::LiveStatusDto& status);
std::string write_live_status_json(const live::LiveStatusDto& status);

}  // namespace zv::observation
