#pragma once

// Test support: the payloads of the events a component emitted, recorded
// from whichever thread emitted them, in order.

#include "core/json.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::test {

class RecordedEvents {
public:
    void record(core::Json payload) {
        const std::lock_guard lock(mutex_);
        payloads_.push_back(std::move(payload));
    }

    std::vector<core::Json> all() const {
        const std::lock_guard lock(mutex_);
        return payloads_;
    }

    // The "type" member of each payload, in order.
    std::vector<std::string> types() const {
        std::vector<std::string> types;
        for (const core::Json& payload : all()) types.push_back(payload.at("type").get<std::string>());
        return types;
    }

    // The newest payload; null when none was recorded.
    core::Json last() const {
        const std::lock_guard lock(mutex_);
        return payloads_.empty() ? core::Json() : payloads_.back();
    }

    // The first payload of that type.
    std::optional<core::Json> first_of(std::string_view type) const {
        const std::lock_guard lock(mutex_);
        for (const core::Json& payload : payloads_) {
            if (payload.at("type") == type) return payload;
        }
        return std::nullopt;
    }

    void clear() {
        const std::lock_guard lock(mutex_);
        payloads_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<core::Json> payloads_;
};

}  // namespace zv::test
