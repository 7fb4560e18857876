// The hold prompt a programme view shows from what the button listener wrote:
// nothing while no action is held, and a progress that stays within 0..1
// whatever was written.

#include "kernel/programme/hold_prompt.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace zv::kernel {
namespace {

using programme_model::HoldAction;
using programme_model::HoldProgress;

TEST(HoldPromptCell, ShowsTheHeldActionWithItsProgressBounded) {
    // Each row pairs a raw status with the prompt it must turn into; an empty `shown` means that
    // no prompt appears, which differs from a prompt at progress 0.
    struct Case {
        std::string name;
        HoldPromptCell::Status written;
        std::optional<HoldProgress> shown;
    };
    // Finite values go to the nearer bound, so 1.7 shows as 1.0 and -0.2 as 0.0, but both NaN and
    // infinity show as 0.0. A plain clamp would turn infinity into 1.0 and fail the last row.
    const std::vector<Case> cases{
        {"nothing written", {}, std::nullopt},
        {"no action, progress left over", {0.7, std::nullopt}, std::nullopt},
        {"skip half held", {0.5, HoldAction::skip}, HoldProgress{HoldAction::skip, 0.5}},
        {"repeat just pressed", {0.0, HoldAction::repeat}, HoldProgress{HoldAction::repeat, 0.0}},
        {"acted", {1.0, HoldAction::skip}, HoldProgress{HoldAction::skip, 1.0}},
        {"over a second", {1.7, HoldAction::skip}, HoldProgress{HoldAction::skip, 1.0}},
        {"negative", {-0.2, HoldAction::repeat}, HoldProgress{HoldAction::repeat, 0.0}},
        {"not a number", {std::numeric_limits<double>::quiet_NaN(), HoldAction::skip}, HoldProgress{HoldAction::skip, 0.0}},
        {"infinite", {std::numeric_limits<double>::infinity(), HoldAction::skip}, HoldProgress{HoldAction::skip, 0.0}},
    };
    for (const auto& c : cases) {
        // A new cell per row keeps one row's status from leaking into the next.
        HoldPromptCell cell;
        cell.write(c.written);
        EXPECT_EQ(cell.prompt(), c.shown) << c.name;
    }
}

TEST(HoldPromptCell, AReleaseClearsThePrompt) {
    HoldPromptCell cell;
    cell.write({0.4, HoldAction::skip});
    ASSERT_TRUE(cell.prompt());
    // A default status names no action, which is how a release is written.
    cell.write({});
    EXPECT_FALSE(cell.prompt());
    EXPECT_EQ(cell.read(), HoldPromptCell::Status{});
}

}  // namespace
}  // namespace zv::kernel
