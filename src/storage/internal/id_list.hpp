#pragma once

// A list of ids as the JSON array of strings that statements read back with
// json_each(:ids), so a list of any length reaches SQL as one bound text.

#include "core/json.hpp"

#include <span>
#include <string>

namespace zv::storage {

inline std::string ids_json(std::span<const std::string> ids) {
    std::string out = "[";
    for (const std::string& id : ids) {
        if (out.size() > 1) out.push_back(',');
        core::append_json_string(out, id);
    }
    out.push_back(']');
    return out;
}

}  // namespace zv::storage
