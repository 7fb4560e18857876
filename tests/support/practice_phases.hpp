#pragma once

// A race preparation's practice phases as the cloud sends them, with
// version-1 lap items, for tests that read which phase a race proposes.

#include "core/json.hpp"

#include <string>

namespace zv::test {

inline core::Json laps_item(const std::string& id, bool completed) {
    return core::Json{{"id", id},
                      {"label", "Laps " + id},
                      {"completed", completed},
                      {"measure", {{"stint", 1}, {"role", "primary"}, {"kind", "laps"},
                                   {"params", {{"minLaps", 3}, {"consecutive", true}}}}}};
}

inline core::Json practice_phase(const std::string& id, const std::string& type, double order, core::Json items) {
    return core::Json{{"id", id}, {"name", "Phase " + id}, {"sessionType", type}, {"order", order},
                      {"items", std::move(items)}};
}

}  // namespace zv::test
