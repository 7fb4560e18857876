#pragma once

// The JSON of a live strategy result, as `get_live_strategy` answers it: keys
// in their documented order, absent members and non-finite numbers as null.

#include "strategy/live_strategy.hpp"
#include "core/json.hpp"

namespace zv::strategy {

core::Json serialize_strategy_reason(StrategyReason reason);
core::Json strategy_estimate_json(const StrategyEstimate& estimate);
core::Json strategy_plan_json(const StrategyPlan& plan);
core::Json live_strategy_reply_json(const LiveStrategyResult& result);

}  // namespace zv::strategy
