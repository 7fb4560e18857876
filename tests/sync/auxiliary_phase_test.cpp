// The auxiliary phase of a cycle against the stand-in backend: its order,
// which sessions' side data waits, and how the tally's stop flags, the cancel
// flag, a lost token and a failed step's signal decide what runs.

#include "sync/cycle/auxiliary_phase.hpp"

#include "core/clock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "sync/uploads/engineer_report_upload.hpp"
#include "sync/uploads/program_result_upload.hpp"
#include "sync/uploads/session_corner_upload.hpp"
#include "sync/uploads/setup_snapshot_upload.hpp"
#include "sync/uploads/track_outline_upload.hpp"
#include "sync_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>

namespace zv::sync::auxiliary_phase_testing {
namespace {

using test::FakeBackend;
using test::FakeReply;
using testing::ServiceHarness;
using testing::kToken;
using testing::kUserId;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

const std::string kOutlinePath(kTrackOutlineUploadPath);
const std::string kReportPath(kEngineerReportUploadPath);
const std::string kResultPath(kProgramResultUploadPath);
const std::string kCornerPath(kSessionCornerUploadPath);
// The link step sends no request, so this message is how the tests see whether it ran.
constexpr const char* kProgrammeLinkFailed = "[programme] could not resolve the pending session links";

// The account has the same user and environment that session() writes as the owner of its rows. No
// stop flag is set and no session is selected, so nothing is held back.
CycleOutcome fresh_outcome() {
    CycleOutcome outcome;
    outcome.account = {kUserId, "production"};
    return outcome;
}

class AuxiliaryPhaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        harness_.sign_in(kToken, kUserId);
        // Sessions in the cloud: one that reached it in this cycle, one selected
        // whose upload failed, one not selected at all.
        for (const char* id : {"reached", "failed", "unselected"}) session(id);
        exec("INSERT INTO track_outlines (id, track_id, track_config, points, bounds, created_at) VALUES ('o', 14, "
             "NULL, '[]', '[0.0,1.0,0.0,1.0]', '2025-01-01T10:00:00Z')");
        for (const char* id : {"reached", "failed", "unselected"}) report(id);
        // Without its table the link step reports itself in the log, which shows whether it ran.
        exec("ALTER TABLE program_activations RENAME TO program_activations_away");
        backend_.route("POST", kOutlinePath, FakeReply(201, "{}"));
        backend_.route("POST", kReportPath, FakeReply(201, "{}"));
        // The repeated id checks that duplicates collapse: taking the reached session from failed,
        // reached, failed has to leave "failed" once.
        outcome_.selected_sessions = {"failed", "reached", "failed"};
        outcome_.reached_cloud = {"reached"};
    }

    void exec(const std::string& sql) { harness_.exec(sql); }
    // All three sessions are stored as accepted and synced, including "failed". The rows therefore
    // look alike, and only the cycle's outcome tells which side data has to wait.
    void session(const std::string& id) {
        exec(fmt::format("INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at, "
                         "owner_user_id, owner_environment, cloud_accepted, is_synced, track_id) VALUES ('{}', 'T', "
                         "'C', 'Race', '2025-01-01T10:00:00Z', '2025-01-01T10:00:00Z', '{}', 'production', 1, 1, 14)",
                         id, kUserId));
    }
    // The report id is the session id with "r-" in front, so the client_id in an upload shows
    // which session it came from.
    void report(const std::string& session_id) {
        exec(fmt::format("INSERT INTO engineer_reports (id, session_id, stint_number, report_text, metrics_json, "
                         "created_at, updated_at) VALUES ('r-{0}', '{0}', 1, 'Stint one.', '{{}}', "
                         "'2025-01-01T10:00:00Z', '2025-01-01T10:00:00Z')",
                         session_id));
    }
    void run() { run(pin_sign_in_generation(harness_.service->backend)); }
    // Taking the pins as an argument lets a test pin the sign-in first and change the account
    // before the phase starts.
    void run(AccountPins pins) { harness_.run(sync_auxiliary_phase(*harness_.service, pins, outcome_)); }
    // Paths are listed in the order the backend recorded the requests, which is what the order
    // checks compare.
    std::vector<std::string> paths() const {
        std::vector<std::string> seen;
        for (const auto& request : backend_.requests()) seen.push_back(request.path);
        return seen;
    }
    std::vector<std::string> sent_reports() const {
        std::vector<std::string> ids;
        for (const auto& seen : backend_.requests_to("POST", kReportPath)) {
            ids.push_back(core::Json::parse(seen.body).at("client_id").get<std::string>());
        }
        return ids;
    }

    core::FakeClock clock_;
    FakeBackend backend_;
    test::TempDir folder_;
    // Built after the clock, backend and folder because it uses all three. Destruction runs the
    // other way round, so the harness is gone before the folder that its database was created in.
    ServiceHarness harness_{backend_, testing::migrated_database(folder_.path()), &clock_};
    CycleOutcome outcome_ = fresh_outcome();
};

TEST_F(AuxiliaryPhaseTest, LinksThenOutlinesThenReportsOfSettledSessions) {
    EXPECT_THAT(unsettled_session_ids(outcome_), ElementsAre("failed"));
    test::LogCapture log("info");
    run();
    EXPECT_THAT(paths(), ElementsAre(kOutlinePath, kReportPath, kReportPath));
    // The session whose upload failed in this cycle keeps its report back.
    EXPECT_THAT(sent_reports(), UnorderedElementsAre("r-reached", "r-unselected"));
    const std::string text = log.text();
    ASSERT_NE(text.find(kProgrammeLinkFailed), std::string::npos) << text;
    // The failed link step is logged ahead of the outline upload, and its failure neither ends the
    // phase nor sets a stop flag.
    EXPECT_LT(text.find(kProgrammeLinkFailed), text.find("Synced 1 track outline(s)"));
    EXPECT_FALSE(outcome_.stopped());
}

TEST_F(AuxiliaryPhaseTest, AStopFlagFromEarlierPhasesSkipsEverything) {
    // A pause alone is enough to stop the phase, including the link step, which would not have
    // contacted the server.
    outcome_.server_pause_secs = 30;
    test::LogCapture log("info");
    run();
    EXPECT_TRUE(backend_.requests().empty());
    EXPECT_FALSE(log.contains(kProgrammeLinkFailed));
}

TEST_F(AuxiliaryPhaseTest, TheCancelFlagSkipsTheLinksAndEndsTheReportsButNotTheOutlines) {
    // Cancelling is separate from the stop flags of the outcome: the outlines still go up, the
    // reports end with a message, and stopped() stays false.
    harness_.service->state->control().cancel();
    test::LogCapture log("info");
    run();
    EXPECT_FALSE(log.contains(kProgrammeLinkFailed));
    EXPECT_THAT(paths(), ElementsAre(kOutlinePath));
    EXPECT_TRUE(log.contains("Failed to sync engineer reports: Sync cancelled by user")) << log.text();
    EXPECT_FALSE(outcome_.stopped());
}

TEST_F(AuxiliaryPhaseTest, AFailureThatConcernsEveryRequestStopsTheLaterSteps) {
    // path is the upload that gets the failing reply and label is its name in the log. The
    // remaining fields are what the outcome must hold afterwards.
    struct Case {
        const char* name;
        std::string path;
        FakeReply reply;
        const char* label;
        std::optional<std::uint64_t> pause;
        ServerPauseReason reason = ServerPauseReason::none;
        std::optional<std::string> version;
        bool unauthorized = false;
    };
    const test::FakeHeaders retry_after{{"Retry-After", "120"}};
    // Just the rate limit and the unready backend set a pause. The outdated client records the
    // required version, and the refused token sets unauthorized. The rate limit's Retry-After of
    // 120 is taken over unchanged.
    const std::vector<Case> cases = {
        {"rate limited", kOutlinePath, FakeReply(429, R"({"error":"rate_limited"})", "application/json", retry_after),
         "track outlines", 120, ServerPauseReason::rate_limited, std::nullopt, false},
        {"client outdated", kOutlinePath, FakeReply(426, R"({"error":"client_outdated","minVersion":"2.0.0"})"),
         "track outlines", std::nullopt, ServerPauseReason::none, "2.0.0", false},
        {"token refused", kOutlinePath, FakeReply(401, R"({"error":"unauthorized"})"), "track outlines",
         std::nullopt, ServerPauseReason::none, std::nullopt, true},
        // A backend that is not ready is asked to wait at least the first step of the ladder.
        {"backend not ready", kReportPath,
         FakeReply(503, R"({"error":"upstream_degraded"})", "application/json", {{"Retry-After", "10"}}),
         "engineer reports", 60, ServerPauseReason::backend_unavailable, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend_.route("POST", c.path, c.reply);
        // Rows uploaded in an earlier case would not be sent again, so both tables are marked
        // unsynced to give every case something to upload.
        exec("UPDATE track_outlines SET is_synced = 0; UPDATE engineer_reports SET is_synced = 0");
        backend_.forget_requests();
        // A pause is stored in the service as well as in the outcome, so one left by the previous
        // case has to be cleared in both places.
        harness_.service->backend.server_pause.lock()->reset();
        outcome_ = fresh_outcome();
        test::LogCapture log("warn");
        run();
        EXPECT_EQ(outcome_.server_pause_secs, c.pause);
        EXPECT_EQ(outcome_.server_pause_reason, c.reason);
        EXPECT_EQ(outcome_.required_client_version, c.version);
        EXPECT_EQ(outcome_.unauthorized, c.unauthorized);
        EXPECT_TRUE(log.contains(fmt::format("Failed to sync {}: ", c.label))) << log.text();
        // The pause is the service's too, for the loop and the other phases.
        auto stored = harness_.service->backend.server_pause.lock();
        EXPECT_EQ(stored->has_value(), c.pause.has_value());
        // The outlines go first, so a failure there must leave the reports unsent. In the
        // remaining case the reports themselves fail, and their request is expected.
        if (c.path == kOutlinePath) {
            EXPECT_TRUE(backend_.requests_to("POST", kReportPath).empty());
        }
        // Restoring success here means that the next case fails only on its own path.
        backend_.route("POST", c.path, FakeReply(201, "{}"));
    }
}

TEST_F(AuxiliaryPhaseTest, ProgrammeResultsThenSessionCornersOfSettledSessionsAndTheirFailuresUnderTheirLabels) {
    // The programme results read the activations.
    exec("ALTER TABLE program_activations_away RENAME TO program_activations");
    // Both sessions get a result and a corner, but "failed" is still unsettled in the outcome from
    // SetUp, so only the rows of "reached" may be sent.
    for (const char* id : {"reached", "failed"}) {
        exec(fmt::format("INSERT INTO program_results (id, session_id, live_session_id, sim, opened_at, closed_at, "
                         "stint_index, attempt, run, origin, outcome, plan_json, outcome_json, created_at, "
                         "updated_at) VALUES ('p-{0}', '{0}', 'live-{0}', 'iracing', '2025-01-01T10:00:00Z', "
                         "'2025-01-01T10:20:00Z', 1, 1, 1, 'preset', 'perfect', '{{}}', '{{}}', "
                         "'2025-01-01T11:00:00Z', '2025-01-01T11:00:00Z'); "
                         "INSERT INTO session_corners (id, session_id, corner_index, corner_type, start_dist, "
                         "end_dist, metadata_json, created_at) VALUES ('c-{0}', '{0}', 1, 'corner', 0.1, 0.2, '{{}}', "
                         "'2025-01-01T10:00:00Z')",
                         id));
    }
    backend_.route("POST", kResultPath, FakeReply(200, R"([{"id":"p-reached","preparation_linked":false}])"));
    // A plain 500 is logged under the label of its step but sets no stop flag, unlike the 401 used
    // further down.
    backend_.route("POST", kCornerPath, FakeReply(500, "boom", "text/plain"));
    test::LogCapture log("info");
    run();
    EXPECT_THAT(paths(), ElementsAre(kOutlinePath, kReportPath, kReportPath, kResultPath, kCornerPath));
    // The session whose upload failed in this cycle keeps its rows back.
    EXPECT_THAT(backend_.requests_to("POST", kResultPath)[0].body, ::testing::HasSubstr(R"("client_id":"p-reached")"));
    EXPECT_THAT(backend_.requests_to("POST", kCornerPath)[0].body, ::testing::HasSubstr(R"("client_id":"c-reached")"));
    EXPECT_TRUE(log.contains("Failed to sync session corners: ")) << log.text();
    // This has to be checked before the second run, which shares the log capture and does log that
    // message.
    EXPECT_FALSE(log.contains("Failed to sync programme results")) << log.text();
    EXPECT_FALSE(outcome_.stopped());

    // A refused sign-in of the programme results stops the session corners.
    backend_.route("POST", kResultPath, FakeReply(401, R"({"error":"unauthorized"})"));
    // Outlines and reports are marked as synced so that they send nothing, and the results are
    // made pending again. The corner of "failed" was never sent and the new outcome holds nothing
    // back, so the missing corner request is due to the 401 and not to a lack of rows.
    exec("UPDATE program_results SET is_synced = 0; UPDATE track_outlines SET is_synced = 1; "
         "UPDATE engineer_reports SET is_synced = 1");
    backend_.forget_requests();
    outcome_ = fresh_outcome();
    run();
    EXPECT_THAT(paths(), ElementsAre(kResultPath));
    EXPECT_TRUE(log.contains("Failed to sync programme results: ")) << log.text();
    EXPECT_TRUE(outcome_.unauthorized);
}

TEST_F(AuxiliaryPhaseTest, ASignOutWhileThePhaseRunsDropsTheFailureAndWarnsOnce) {
    // The pins have to be taken before the sign-out. They then belong to a sign-in that has ended
    // by the time the phase runs.
    const AccountPins pins = pin_sign_in_generation(harness_.service->backend);
    harness_.sign_out();
    test::LogCapture log("warn");
    run(pins);
    EXPECT_TRUE(backend_.requests().empty());
    // One warning stands for the whole phase: the steps do not each repeat it, and the lost token
    // is not reported as a failed upload. The outcome still records it as unauthorized.
    EXPECT_EQ(log.count("[sync] Token gone, skipping engineer reports"), 1U) << log.text();
    EXPECT_FALSE(log.contains("Failed to sync")) << log.text();
    EXPECT_TRUE(outcome_.unauthorized);
}

TEST_F(AuxiliaryPhaseTest, APendingSetupSnapshotGoesUpLastUnlessTheCycleStopped) {
    // The snapshot belongs to a session that reached the cloud, and its size column matches the
    // three bytes stored as its content.
    exec(fmt::format("INSERT INTO setup_snapshots (id, session_id, owner_user_id, source_run_id, sim, channel, "
                     "raw_snapshot_gzip, raw_snapshot_hash, raw_snapshot_size_bytes, mapping_diagnostics_json, "
                     "parse_status, captured_at, created_at, updated_at) VALUES ('snap', 'reached', '{}', 'run', "
                     "'iracing', 'ibt', x'1f8b08', '{}', 3, '{{\"missingIdentityKeys\":[]}}', 'partial', "
                     "'2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')",
                     kUserId, std::string(64, 'b')));
    const std::string register_path(kSetupSnapshotSyncPath);
    backend_.route("POST", register_path, FakeReply(200, R"({"snapshot_id":"snap"})"));
    // The database lock is held just for this query and released on return, so the phase can use
    // the database in the runs between the calls.
    const auto state = [&] {
        auto db = harness_.service->db.lock();
        return *db->query_value<std::string>("SELECT sync_state FROM setup_snapshots WHERE id = 'snap'");
    };

    // The first run is stopped by a pause and must leave the row pending, so that the second run
    // still has it to send.
    outcome_.server_pause_secs = 30;
    run();
    EXPECT_TRUE(backend_.requests().empty());
    EXPECT_EQ(state(), "pending");

    // The new outcome drops the pause and also the selected sessions. Nothing is unsettled any
    // more, so three reports go up here instead of the two seen in the tests that keep the outcome
    // from SetUp.
    outcome_ = fresh_outcome();
    run();
    const std::string object_path = "/object-store/" + FakeBackend::setup_snapshot_key_of("snap");
    // The snapshot takes three requests in a fixed order: ask for an upload address, store the
    // object, then register it. Only after that does the row count as synced.
    EXPECT_THAT(paths(), ElementsAre(kOutlinePath, kReportPath, kReportPath, kReportPath,
                                     std::string(kSetupSnapshotPresignPath), object_path, register_path));
    EXPECT_EQ(state(), "synced");
}

}  // namespace
}  // namespace zv::sync::auxiliary_phase_testing
