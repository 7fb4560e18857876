#pragma once

// Whether a selected braking zone names exactly one well-formed zone of a
// lap's stored zone list. The historical pages refuse a selection that fails
// this, and storage unlinks corners whose zone index fails it, so both sides
// must answer alike.

#include "core/json.hpp"

namespace zv::telemetry {

// A null selection is accepted. Otherwise `zones` must be an array of at most
// 10,000 objects whose "zoneNumber" values are all JSON integers from 1 to
// 10,000; exactly one of them must equal the selection (JSON equality: the
// integer 3 is not 3.0), and that zone's "startDistPct" and "endDistPct" must
// be finite numbers from 0 to 1 with the start the smaller. Never fails.
bool validate_zone_selection(const core::Json& selection, const core::Json& zones);

}  // namespace zv::telemetry
