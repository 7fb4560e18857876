#pragma once

// What the controller's delivery fences and ticks answer: a fence's verdict
// with its name, the bridge's own check that every fence consults, and the
// outcome category of a tick. Apart from the controller so that its tick's
// pieces and the scene window can name them without including it.

#include <cstdint>
#include <functional>
#include <string_view>

namespace zv::overlays {

enum class FenceVerdict : std::uint8_t { Current = 0, Unverified = 1, Superseded = 2, RefusedForSafety = 3 };

struct FenceAnswer {
    FenceVerdict verdict = FenceVerdict::Current;
    // "current", "unverified", "delivery", "safety", or a name the delivery check gives.
    std::string_view name = "current";
};

// The bridge's own check of the state it posted, consulted by every fence.
using DeliveryCheck = std::function<FenceAnswer()>;

// The outcome categories a tick records in the status slot; 0 while not armed.
enum class DecisionCategory : std::uint8_t {
    None = 0,
    Fence = 1,
    NoState = 2,
    Bridge = 3,
    Background = 4,
    Qualification = 5,
    Failure = 6,
    Shown = 7,
};

}  // namespace zv::overlays
