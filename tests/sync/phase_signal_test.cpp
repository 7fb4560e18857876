// What a failed request tells the cycle beyond its own item, and the cycle
// tally that collects it.

#include "sync/cycle/phase_signal.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace zv::sync {
namespace {

namespace e = sync_errors;

// Checks the path from a single error to the decision to stop a cycle. classify_phase_error turns
// an error into a PhaseSignal, absorb_phase_signal folds signals one after another into a
// CycleOutcome, and stopped() reads the result. The outcome belongs to one cycle, while the flag
// that limits the long-pause warning is passed in by the caller and can outlast it.
TEST(ClassifyPhaseError, EveryVariantGivesItsPauseVersionSignInAndBudgetVerdict) {
    using R = ServerPauseReason;
    // The last four fields follow the order in which PhaseSignal is built below: pause, version,
    // refused sign-in, and whether the failure counts toward the budget. Empty braces mean no
    // pause or no version.
    struct Case {
        const char* what;
        SyncError error;
        std::optional<ServerPauseRequest> pause;
        std::optional<std::string> version;
        bool auth_failed;
        bool counts;
    };
    // Some variants turn on more than their type. A 503 is transient and does not count, but a 503
    // whose text mentions a unique constraint does. BackfillHeld and SourceArchived carry seconds
    // and still ask for no pause, unlike RateLimited, where 30 becomes a 30 second pause with its
    // own reason.
    const Case cases[] = {
        {"not authenticated", e::NotAuthenticated{}, {}, {}, true, false},
        {"token expired", e::TokenExpired{}, {}, {}, true, false},
        {"network", e::Network{"reset"}, {}, {}, false, false},
        {"api 404", e::Api{"404: gone"}, {}, {}, false, true},
        {"api 503 is transient", e::Api{"503: later"}, {}, {}, false, false},
        {"api unique constraint under a 503", e::Api{"503: unique constraint"}, {}, {}, false, true},
        {"database", e::Database{storage::DatabaseError::other(storage::OtherErrorKind::general, "x")}, {}, {}, false,
         true},
        {"storage", e::Storage{"slow"}, {}, {}, false, true},
        {"presign expired", e::PresignExpired{}, {}, {}, false, false},
        {"cancelled", e::Cancelled{}, {}, {}, false, false},
        {"rate limited", e::RateLimited{30}, ServerPauseRequest{30, R::rate_limited}, {}, false, false},
        {"backfill held is no pause", e::BackfillHeld{30}, {}, {}, false, false},
        {"uploads draining", e::UploadsDraining{12}, ServerPauseRequest{12, R::uploads_draining}, {}, false, false},
        {"backend not ready", e::BackendNotReady{60}, ServerPauseRequest{60, R::backend_unavailable}, {}, false,
         false},
        {"source missing", e::CloudSourceMissing{}, {}, {}, false, true},
        {"source conflict", e::CloudSourceConflict{}, {}, {}, false, true},
        {"archived source is no pause", e::SourceArchived{3600}, {}, {}, false, false},
        {"client outdated", e::ClientOutdated{"2.0.0", "update"}, {}, "2.0.0", false, false},
        {"delete blocked", e::DeleteBlocked{}, {}, {}, false, true},
        {"reset account changed", e::ResetAccountChanged{}, {}, {}, false, true},
        {"parent missing", e::ParentMissing{}, {}, {}, false, false},
        {"invalid data", e::InvalidData{"lap_number"}, {}, {}, false, true},
        {"session not owned", e::SessionNotOwned{}, {}, {}, false, true},
        {"session deleted", e::SessionDeleted{}, {}, {}, false, false},
    };
    for (const auto& c : cases) {
        // Compares the whole signal at once, so a variant that sets an extra field fails too.
        EXPECT_EQ(classify_phase_error(c.error), (PhaseSignal{c.pause, c.version, c.auth_failed, c.counts})) << c.what;
    }
}

TEST(AbsorbPhaseSignal, LatestPauseAndVersionWinAndARefusedSignInSticks) {
    std::atomic<bool> logged{false};
    CycleOutcome outcome;
    EXPECT_FALSE(absorb_phase_signal(outcome, classify_phase_error(e::RateLimited{30}), logged));
    // The shorter pause of 10 replaces the earlier 30, and its reason comes with it: the last
    // signal wins, not the longest wait.
    EXPECT_FALSE(absorb_phase_signal(outcome, classify_phase_error(e::UploadsDraining{10}), logged));
    EXPECT_EQ(outcome.server_pause_secs, 10u);
    EXPECT_EQ(outcome.server_pause_reason, ServerPauseReason::uploads_draining);

    absorb_phase_signal(outcome, classify_phase_error(e::ClientOutdated{"2.0.0", ""}), logged);
    absorb_phase_signal(outcome, classify_phase_error(e::ClientOutdated{"2.1.0", ""}), logged);
    EXPECT_EQ(outcome.required_client_version, "2.1.0");

    EXPECT_TRUE(absorb_phase_signal(outcome, classify_phase_error(e::TokenExpired{}), logged));
    // The return value speaks for the signal just absorbed, so a 404 gives false, while the
    // unauthorized mark set by the expired token stays on the outcome.
    EXPECT_FALSE(absorb_phase_signal(outcome, classify_phase_error(e::Api{"404: x"}), logged));
    EXPECT_TRUE(outcome.unauthorized);
    // Signals without a pause or version leave the recorded ones alone.
    EXPECT_EQ(outcome.server_pause_secs, 10u);
    EXPECT_EQ(outcome.required_client_version, "2.1.0");
}

TEST(AbsorbPhaseSignal, AnImplausiblePauseIsLoggedOncePerProcess) {
    const std::string warning = "Server-directed pause exceeds any wait";
    // Stands in for the flag shared by a whole process; one instance serves both outcomes in this
    // test.
    std::atomic<bool> logged{false};
    CycleOutcome first;
    {
        // The inner block ends this capture before the later one starts, so the expected warning
        // cannot show up in the second log.
        test::LogCapture log;
        // The bound is exclusive: 1200 seconds passes quietly and 1201 is the first value to warn.
        absorb_phase_signal(first, classify_phase_error(e::RateLimited{1200}), logged);
        EXPECT_FALSE(log.contains(warning));
        absorb_phase_signal(first, classify_phase_error(e::BackendNotReady{1201}), logged);
        EXPECT_TRUE(log.contains(warning)) << log.text();
        EXPECT_TRUE(log.contains("retry_after_seconds=1201 reason=backend_unavailable")) << log.text();
        EXPECT_TRUE(log.contains("zarnel_divuved::sync::cycle")) << log.text();
    }
    test::LogCapture later;
    absorb_phase_signal(first, classify_phase_error(e::RateLimited{3600}), logged);
    // A new outcome with the same flag shows that the limit on the warning does not reset with the
    // cycle. The 3600 seconds is just as far over the bound but stays silent.
    CycleOutcome next_cycle;
    absorb_phase_signal(next_cycle, classify_phase_error(e::UploadsDraining{3600}), logged);
    EXPECT_FALSE(later.contains(warning)) << later.text();
    // The pause itself is recorded whatever its length.
    EXPECT_EQ(next_cycle.server_pause_secs, 3600u);
}

TEST(CycleOutcome, StopsOnAPauseAVersionDemandOfflineOrARefusedSignIn) {
    const CycleOutcome fresh;
    EXPECT_FALSE(fresh.stopped());
    EXPECT_EQ(fresh.server_pause_reason, ServerPauseReason::none);

    // Each outcome below has a single field set, so each cause has to stop the cycle without help
    // from the others.
    CycleOutcome unauthorized;
    unauthorized.unauthorized = true;
    CycleOutcome outdated;
    outdated.required_client_version = "3.0.0";
    CycleOutcome offline;
    offline.offline = true;
    CycleOutcome paused;
    // A pause of 0 seconds still stops the cycle: what matters is that a value is present, not how
    // large it is.
    paused.server_pause_secs = 0;
    for (const CycleOutcome* stopped : {&unauthorized, &outdated, &offline, &paused}) EXPECT_TRUE(stopped->stopped());
    // A version demand stops the cycle without being a pause, so the pause reason stays at none.
    EXPECT_EQ(outdated.server_pause_reason, ServerPauseReason::none);
}

}  // namespace
}  // namespace zv::sync
