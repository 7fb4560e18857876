/*
 * Writes a camera group as compact JSON straight onto the caller's string, with the key order set
 * by the code.
 */
#include "sim_controls/camera_group.hpp"

#include "core/json.hpp"

namespace zv::sim_controls {

namespace {

// Leaves the object open: the group still adds its cameras, and a camera entry is closed by the
// caller.
void append_numbered(std::string& out, std::uint16_t id, const std::string& name) {
    out += "{\"id\":";
    out += std::to_string(id);
    out += ",\"name\":";
    core::append_json_string(out, name);
}

}  // namespace

void write_camera_group(std::string& out, const CameraGroup& group) {
    append_numbered(out, group.id, group.name);
    out += ",\"cameras\":[";
    for (std::size_t i = 0; i < group.cameras.size(); ++i) {
        if (i > 0) out += ',';
        append_numbered(out, group.cameras[i].id, group.cameras[i].name);
        out += '}';
    }
    out += "]}";
}

}  // namespace zv::sim_controls
