// Acting on a running preparation programme over a live host: one judged by
// version-2 measures is read again from the cloud before each action from the
// front end, and never before a held button's; one judged by version-1
// measures is never read again.

#include "programmes/action_commands.hpp"

#include "observation/live_programme.hpp"
#include "programme_command_host.hpp"
#include "programmes/programme_controller.hpp"
#include "sync/races/race_match_read.hpp"
#include "sync/races/race_preparation.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/programme_evidence.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::app {
namespace {

using core::Json;
using ActionHost = testing::ProgrammeCommandHost;

// The preparation of race-1 with one phase judged by version-2 measures,
// confirmed for the live car and track (car 77 on track 12).
Json action_preparation_row() {
    const Json phase{{"id", "v2"},
                     {"name", "Judged practice"},
                     {"sessionType", "fp3"},
                     {"items", Json::array({test::v2_laps_item("c", 1, "primary", 5)})}};
    return Json{{"id", "prep-1"},
                {"race_event_id", "race-1"},
                {"updated_at", "2025-01-01T00:00:00+00:00"},
                {"phases", Json::array({phase})},
                {"context_state", "confirmed"},
                {"race", Json{{"sim", "iracing"}, {"source_car_id", "77"}, {"iracing_track_id", 12}}}};
}

void serve_preparations(ActionHost& host, test::FakeReply reply) {
    host.backend.route("GET", std::string(sync::kRacePreparationsPath), std::move(reply));
}

void serve_preparation(ActionHost& host, const Json& row) {
    serve_preparations(host, test::FakeReply(200, Json::array({row}).dump()));
}

// Signed in, with `row` as race-1's preparation in the cloud (the race itself
// unknown there), its phase activated on the live practice session.
::testing::AssertionResult activate_phase(ActionHost& host, const Json& row) {
    if (!host.database) return ::testing::AssertionFailure() << "no database";
    host.sign_in();
    serve_preparation(host, row);
    host.backend.route("GET", std::string(sync::kRaceEventsPath), test::FakeReply(200, "[]"));
    host.drive_practice();
    shell::Answer activated;
    const bool ok = test::eventually([&] {
        activated = host.call("program_activate", R"({"source":{"kind":"preparation","raceEventId":"race-1",)"
                                                  R"("phaseId":"v2","acknowledgeUnverified":true}})");
        return activated.ok;
    });
    if (!ok) return ::testing::AssertionFailure() << activated.value;
    return ::testing::AssertionSuccess();
}

std::optional<programme_model::ProgrammeObjectiveView> running_view(ActionHost& host) {
    const auto snapshot = observation::live_programme_snapshot(*host.app.services.live.service.get());
    if (!snapshot) return std::nullopt;
    return snapshot->view;
}

TEST(ProgrammeActionCommand, AVersionTwoPreparationIsCheckedInTheCloudBeforeEachActionButNotBeforeAHeldButton) {
    test::LogCapture log;
    ActionHost host;
    ASSERT_TRUE(activate_phase(host, action_preparation_row()));
    const auto view_before = running_view(host);
    ASSERT_TRUE(view_before);

    // What the cloud says of the preparation since the activation, and the refusal each gives.
    Json other_id = action_preparation_row();
    other_id["id"] = "prep-2";
    Json unconfirmed = action_preparation_row();
    unconfirmed["context_state"] = "draft";
    Json phase_gone = action_preparation_row();
    phase_gone["phases"][0]["id"] = "v3";
    Json other_car = action_preparation_row();
    other_car["race"]["source_car_id"] = "78";
    const std::string changed = "programPhaseCannotRun: Confirm and activate the updated preparation in Zarnel.";
    struct Case {
        const char* name;
        test::FakeReply reply;
        std::string refusal;  // empty: a command error's JSON text
        bool signed_out = false;
    };
    const std::vector<Case> cases{
        {"another preparation", test::FakeReply(200, Json::array({other_id}).dump()), changed},
        {"no longer confirmed", test::FakeReply(200, Json::array({unconfirmed}).dump()), changed},
        {"the phase is gone", test::FakeReply(200, Json::array({phase_gone}).dump()), changed},
        {"confirmed for another car", test::FakeReply(200, Json::array({other_car}).dump()), changed},
        {"no preparation any more", test::FakeReply(200, "[]"), "programNoPreparation"},
        // A failed read serves the cached copy, which the answer before took away.
        {"the read fails", test::FakeReply(500, R"({"message":"down"})"), "programNoPreparation"},
        {"signed out", test::FakeReply(200, Json::array({action_preparation_row()}).dump()), "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve_preparations(host, c.reply);
        if (c.signed_out) host.sync_service->state->set_user_id(std::nullopt);
        const auto refused = host.call("program_action", R"({"action":"skip"})");
        ASSERT_FALSE(refused.ok);
        ASSERT_TRUE(refused.value.is_string()) << refused.value;
        if (c.refusal.empty()) {
            const auto error = core::parse_strict(refused.value.get<std::string>());
            ASSERT_TRUE(error && error->contains("code")) << refused.value;
        } else {
            EXPECT_EQ(refused.value, Json(c.refusal));
        }
        EXPECT_EQ(running_view(host), view_before);
    }
    host.sign_in();
    EXPECT_EQ(host.changes("action"), 0u);

    // Still the confirmed preparation of this car and track: the action runs.
    serve_preparation(host, action_preparation_row());
    const auto repeated = host.call("program_action", R"({"action":"repeat"})");
    ASSERT_TRUE(repeated.ok) << repeated.value;
    EXPECT_EQ(repeated.value, Json(true));
    EXPECT_EQ(host.changes("action"), 1u);

    // A held button acts on what runs without asking the cloud, whatever it would say.
    serve_preparations(host, test::FakeReply(200, "[]"));
    host.backend.forget_requests();
    EXPECT_EQ(programmes::held_button_act(host.app.services.programmes, programmes::ProgrammeButtonAction::skip),
              programmes::HeldButtonOutcome::acted_with_change);
    EXPECT_TRUE(host.backend.requests_to("GET", std::string(sync::kRacePreparationsPath)).empty());
    const auto skipped = running_view(host);
    ASSERT_TRUE(skipped);
    EXPECT_EQ(skipped->status, programme_model::ProgrammeRunState::complete);
    EXPECT_EQ(host.changes("action"), 2u);

    // Stopping needs no cloud either; the preparation's row stays as it was stored.
    const auto stopped = host.call("program_action", R"({"action":"deactivate"})");
    ASSERT_TRUE(stopped.ok) << stopped.value;
    EXPECT_EQ(stopped.value, Json(true));
    EXPECT_EQ(host.count("SELECT COUNT(*) FROM program_activations WHERE origin = 'preparation' AND "
                         "link_state = 'pending' AND phase_id = 'v2'"),
              1);
    EXPECT_TRUE(log.contains("[programme] deactivated origin=preparation")) << log.text();
}

TEST(ProgrammeActionCommand, AVersionOnePreparationIsSteeredWithoutReadingTheCloud) {
    ActionHost host;
    Json row = action_preparation_row();
    row["phases"][0]["items"] = Json::array({test::v1_laps_item("a", 1, 3)});
    ASSERT_TRUE(activate_phase(host, row));
    serve_preparations(host, test::FakeReply(500, R"({"message":"down"})"));
    host.backend.forget_requests();
    const auto skipped = host.call("program_action", R"({"action":"skip"})");
    ASSERT_TRUE(skipped.ok) << skipped.value;
    EXPECT_EQ(skipped.value, Json(true));
    EXPECT_TRUE(host.backend.requests_to("GET", std::string(sync::kRacePreparationsPath)).empty());
}

}  // namespace
}  // namespace zv::app
