#pragma once

// Reading the fields of the scene records and the scene actions, each with
// its own reader, stopping at the first refusal.

#include "core/json.hpp"

#include <expected>
#include <string_view>

namespace zv::readout::scene_json {

// The required field read by `read`.
template <class T, class Read>
std::expected<T, core::JsonError> field_with(const core::Record& record, std::string_view name, Read read) {
    auto v = record.require(name);
    if (!v) return std::unexpected(std::move(v.error()));
    return read(**v);
}

}  // namespace zv::readout::scene_json

// Assigns the read value to `target`, or returns the refusal from the calling reader.
#define ZV_SCENE_FIELD(target, expr)                                    \
    do {                                                                \
        auto field_ = (expr);                                           \
        if (!field_) return std::unexpected(std::move(field_.error())); \
        target = std::move(*field_);                                    \
    } while (false)
