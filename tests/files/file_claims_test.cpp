// Claims on telemetry files: one holder per file and simulator, released by
// every way a claim can end, visible to the in-flight set that the stranded-
// row recovery reads; and the deferral count with its one-hour window.

#include "files/file_claims.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <utility>

namespace zv::files {
namespace {

using namespace std::chrono_literals;

TEST(FileClaims, OneHolderPerFileUntilTheClaimEndsByAnyRoute) {
    storage::FilesInFlight in_flight;
    core::FakeClock clock;
    TelemetryFileRegistry registry(in_flight, clock);

    std::optional<FileClaim> first = registry.claim(core::SimulatorKind::iracing, "file-1");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->key(), "file-1");
    EXPECT_FALSE(registry.claim(core::SimulatorKind::iracing, "file-1"));
    EXPECT_TRUE(in_flight.contains(core::SimulatorKind::iracing, "file-1"));
    // The same key of the other simulator is another file.
    EXPECT_TRUE(registry.claim(core::SimulatorKind::lmu, "file-1"));
    EXPECT_FALSE(registry.is_claimed(core::SimulatorKind::lmu, "file-1"));

    // Moving hands the claim over without releasing it.
    FileClaim moved = std::move(*first);
    first.reset();
    EXPECT_TRUE(registry.is_claimed(core::SimulatorKind::iracing, "file-1"));

    // Assigning over a claim ends the one it held.
    std::optional<FileClaim> other = registry.claim(core::SimulatorKind::iracing, "file-2");
    ASSERT_TRUE(other);
    moved = std::move(*other);
    EXPECT_FALSE(registry.is_claimed(core::SimulatorKind::iracing, "file-1"));
    EXPECT_TRUE(registry.is_claimed(core::SimulatorKind::iracing, "file-2"));
    EXPECT_EQ(moved.key(), "file-2");
    other.reset();
    EXPECT_TRUE(registry.is_claimed(core::SimulatorKind::iracing, "file-2"));

    {
        FileClaim ending = std::move(moved);
    }
    EXPECT_FALSE(in_flight.contains(core::SimulatorKind::iracing, "file-2"));
    EXPECT_TRUE(registry.claim(core::SimulatorKind::iracing, "file-2"));
}

TEST(FileClaims, ProcessWideClaimsAreTheInFlightSetOfStorage) {
    {
        std::optional<FileClaim> claim = claim_file_for_processing(core::SimulatorKind::iracing, "claims-test-file");
        ASSERT_TRUE(claim);
        EXPECT_TRUE(is_file_claimed(core::SimulatorKind::iracing, "claims-test-file"));
        EXPECT_TRUE(storage::is_file_in_flight(core::SimulatorKind::iracing, "claims-test-file"));
        EXPECT_FALSE(claim_file_for_processing(core::SimulatorKind::iracing, "claims-test-file"));
    }
    EXPECT_FALSE(storage::is_file_in_flight(core::SimulatorKind::iracing, "claims-test-file"));
}

TEST(FileDeferrals, CountInARowWithinAnHourAndStartAgainAfterIt) {
    storage::FilesInFlight in_flight;
    core::FakeClock clock;
    TelemetryFileRegistry registry(in_flight, clock);

    EXPECT_EQ(registry.note_deferral(core::SimulatorKind::iracing, "a"), 1U);
    clock.advance(3600s);  // exactly an hour is still within the window
    EXPECT_EQ(registry.note_deferral(core::SimulatorKind::iracing, "a"), 2U);
    EXPECT_EQ(registry.note_deferral(core::SimulatorKind::lmu, "a"), 1U);
    EXPECT_EQ(registry.note_deferral(core::SimulatorKind::iracing, "b"), 1U);
    EXPECT_EQ(registry.deferral(core::SimulatorKind::iracing, "a"), (FileDeferral{2, clock.monotonic_now()}));

    clock.advance(3600s + 1ms);
    EXPECT_EQ(registry.note_deferral(core::SimulatorKind::iracing, "a"), 1U);
    EXPECT_EQ(registry.note_deferral(core::SimulatorKind::iracing, "a"), 2U);

    registry.clear_deferral(core::SimulatorKind::iracing, "a");
    EXPECT_FALSE(registry.deferral(core::SimulatorKind::iracing, "a"));
    EXPECT_EQ(registry.note_deferral(core::SimulatorKind::iracing, "a"), 1U);
    EXPECT_EQ(registry.deferral(core::SimulatorKind::lmu, "a")->count, 1U);
}

}  // namespace
}  // namespace zv::files
