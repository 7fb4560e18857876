/*
 * Checks how a programme error becomes text and which code it carries. An error with a plain code
 * gives that code, followed by a colon and the detail when there is one. A combo error instead
 * takes its code from the state and refusal of its check, and the check itself, written as JSON,
 * becomes the detail. The expected strings are compared whole, so spelling, key order and nulls
 * are all part of what is held fixed.
 */
#include "programmes/programme_error.hpp"

#include <gtest/gtest.h>

namespace zv::programmes {
namespace {

// Leaves the expected and live identities unset and the warnings empty, which is why they appear
// as null, null and [] in the JSON below.
ProgrammeError combo_refusal(ComboCheckState state, std::optional<ComboRefusal> refusal) {
    return ProgrammeError{.code = ProgrammeErrorCode::combo,
                          .combo = ComboCheck{.race_event_id = "race-1", .state = state, .refusal = refusal}};
}

TEST(ProgrammeErrorText, CodeAloneOrWithDetail) {
    // An empty detail also drops the colon and space, so the bare code is the whole text.
    EXPECT_EQ(format_programme_error({ProgrammeErrorCode::live_busy, ""}), "programLiveBusy");
    EXPECT_EQ(format_programme_error({ProgrammeErrorCode::phase_cannot_run,
                                      "Confirm and activate the updated preparation in Zarnel."}),
              "programPhaseCannotRun: Confirm and activate the updated preparation in Zarnel.");
    EXPECT_EQ(format_programme_error({ProgrammeErrorCode::storage, "disk"}), "programStorage: disk");

    struct Case {
        ComboCheckState state;
        std::optional<ComboRefusal> refusal;
        std::string_view code;
    };
    // Warning and unchecked share one code without any refusal. For a blocked check the refusal
    // decides: layout and car both give the mismatch code, the other four have one each.
    for (const auto& c : std::vector<Case>{
             {ComboCheckState::warning, std::nullopt, "programComboUnverified"},
             {ComboCheckState::unchecked, std::nullopt, "programComboUnverified"},
             {ComboCheckState::blocked, ComboRefusal::layout, "programComboMismatch"},
             {ComboCheckState::blocked, ComboRefusal::car, "programComboMismatch"},
             {ComboCheckState::blocked, ComboRefusal::identity_pending, "programIdentityPending"},
             {ComboCheckState::blocked, ComboRefusal::no_simulator, "programNoSimulator"},
             {ComboCheckState::blocked, ComboRefusal::session_pending, "programSessionPending"},
             {ComboCheckState::blocked, ComboRefusal::not_practice, "programNotPractice"},
         }) {
        EXPECT_EQ(programme_error_code(combo_refusal(c.state, c.refusal)), c.code);
    }
    EXPECT_EQ(format_programme_error(combo_refusal(ComboCheckState::blocked, ComboRefusal::layout)),
              R"(programComboMismatch: {"raceEventId":"race-1","state":"blocked","refusal":"layout","warnings":[],)"
              R"("expected":null,"live":null})");
}

// The mirror of the case above: no event id but a live identity, whose missing track config is
// still written as null.
TEST(ComboCheckJson, KeysInOrder) {
    const ComboCheck check{.race_event_id = std::nullopt,
                           .state = ComboCheckState::warning,
                           .refusal = std::nullopt,
                           .warnings = {ComboWarning::track, ComboWarning::race},
                           .expected = std::nullopt,
                           .live = ComboIdentity{"iracing", "Car", "Track", std::nullopt}};
    EXPECT_EQ(core::write_json(combo_check_json(check)),
              R"({"raceEventId":null,"state":"warning","refusal":null,"warnings":["track","race"],"expected":null,)"
              R"("live":{"sim":"iracing","car":"Car","track":"Track","trackConfig":null}})");
}

}  // namespace
}  // namespace zv::programmes
