#pragma once

// Reading the fields of the scene records and the scene actions, each with
// its own reader, stopping at the first refusal.

#include "core/json.hpp"
#include "core/try.hpp"

#include <expected>
#include <string_view>

namespace zv::readout::scene_json {

// The required field read by `read`.
template <class T, class Read>
std::expected<T, core::JsonError> field_with(const core::Record& record, std::string_view name, Read read) {
    return read(*ZV_TRY(record.require(name)));
}

}  // namespace zv::readout::scene_json
