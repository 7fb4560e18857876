#pragma once

// Real trigger families in a scheduler over a fake clock: a test edits the
// context, advances the clock and reads the keys each tick raises.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "callouts/triggers.hpp"
#include "scheduler_fixture.hpp"

namespace zv::callouts::testing {

struct TriggerFixture : SchedulerFixture {
    std::vector<CalloutCandidate> raised;

    FlagInputs& flags() { return context.flag_pit.flags; }
    PitLaneInputs& pit() { return context.flag_pit.pit; }

    // Advances the clock, evaluates, and returns the keys of this tick.
    std::vector<std::string> tick(std::int64_t after_ms = 0) {
        advance_ms(after_ms);
        raised = evaluate_callout_triggers(scheduler.triggers, now(), context, scheduler);
        std::vector<std::string> keys;
        for (const CalloutCandidate& c : raised) {
            keys.push_back(c.key);
            // A family raises a kind with its policy row's urgency.
            const CalloutPolicy* row = callout_policy(c.kind);
            EXPECT_TRUE(row != nullptr && row->urgency_threshold == c.urgency) << c.key;
            EXPECT_EQ(c.variant, 0) << c.key;
        }
        return keys;
    }
    // The keys raised over `ticks` ticks `every_ms` apart.
    std::vector<std::string> run(int ticks, std::int64_t every_ms) {
        std::vector<std::string> all;
        for (int i = 0; i < ticks; ++i) {
            for (std::string& key : tick(every_ms)) all.push_back(std::move(key));
        }
        return all;
    }
};

using Keys = std::vector<std::string>;

}  // namespace zv::callouts::testing
