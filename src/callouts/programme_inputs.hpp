#pragma once

// What the programme family reads of a tick: the running programme's
// snapshot as the engine publishes it, with its stages and objectives, and a
// stage result handed over once (`program_triggers`).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zv::callouts {

struct ProgrammeTargetState {
    double value = 0.0;
    std::optional<double> upper;
    std::uint8_t comparison = 0;  // 0 under, 1 at least, other exact or range

    bool operator==(const ProgrammeTargetState&) const = default;
};

struct ProgrammeObjectiveState {
    std::string id;
    bool closed = false;      // the objective no longer counts
    std::uint8_t status = 0;  // 1 running, 2 met, 4 broken
    // What the engine measures: 1 counted laps, 4 another count, other values a timed measure.
    std::uint8_t measure = 1;
    std::uint8_t unit = 0;  // ObjectiveValueKind, how the texts write the number
    std::optional<std::uint32_t> counted;
    std::uint32_t required = 0;
    std::optional<ProgrammeTargetState> target;
    std::optional<double> value;
    std::uint8_t reason = 0;  // why a run broke; 5 is no break the driver is told of
    std::uint8_t focus = 0;   // ProgrammeFocus

    bool operator==(const ProgrammeObjectiveState&) const = default;
};

struct ProgrammeStageState {
    std::string id;
    bool marked = false;  // the active stage
    std::uint8_t attempt = 1;
    std::vector<ProgrammeObjectiveState> objectives;

    bool operator==(const ProgrammeStageState&) const = default;
};

struct ProgrammeCurrentStage {
    std::uint32_t number = 0;
    std::uint32_t counter = 0;  // the stage's runs so far

    bool operator==(const ProgrammeCurrentStage&) const = default;
};

struct ProgrammeStageOutcome {
    std::uint8_t result = 0;  // 2 the programme is complete
    std::uint8_t verdict = 0;
    bool advancing = false;
    std::uint8_t perfect = 0;
    std::uint8_t total = 0;

    bool operator==(const ProgrammeStageOutcome&) const = default;
};

struct ProgrammeStageCompleteRecord {
    ProgrammeStageOutcome outcome;
    std::string id;

    bool operator==(const ProgrammeStageCompleteRecord&) const = default;
};

// A stage result the engine hands over once.
struct ProgrammeStageResult {
    std::uint32_t stage_number = 0;
    std::uint8_t stage_index = 0;
    std::string id;
    ProgrammeStageOutcome outcome;

    bool operator==(const ProgrammeStageResult&) const = default;
};

// The running programme as the engine publishes it on every tick.
struct ProgrammeRunSnapshot {
    std::string plan_id;
    std::vector<ProgrammeStageState> stages;
    std::optional<ProgrammeCurrentStage> current;
    std::uint8_t stage_index = 255;  // 255 none
    std::optional<ProgrammeStageCompleteRecord> complete;
    std::uint8_t phase = 0;  // 1 and 2 are the phases in which nothing is announced

    bool operator==(const ProgrammeRunSnapshot&) const = default;
};

// The programme family's part of the tick's context.
struct ProgrammeInputs {
    std::optional<ProgrammeRunSnapshot> run;
    std::optional<ProgrammeStageResult> pending_result;
};

}  // namespace zv::callouts
