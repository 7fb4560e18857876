#pragma once

// The simulator's replay and broadcast cameras, one numbered group at a time,
// as the camera state shows them and as the camera catalogue text hashes them.
// Both go through write_camera_group so they see the same bytes.

#include <cstdint>
#include <string>
#include <vector>

namespace zv::sim_controls {

struct CameraEntry {
    std::uint16_t id = 0;  // the camera's number within its group
    std::string name;
};

struct CameraGroup {
    std::uint16_t id = 0;
    std::string name;
    std::vector<CameraEntry> cameras;  // in the simulator's order
};

// Appends {"id":..,"name":..,"cameras":[{"id":..,"name":..},...]}, compact.
// Appending to a string cannot fail, so there is no error to return.
void write_camera_group(std::string& out, const CameraGroup& group);

}  // namespace zv::sim_controls
