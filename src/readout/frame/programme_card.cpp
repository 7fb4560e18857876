/*
 * Tests a programme view against fixed rules and decides from the outcome whether its card may be
 * shown. Control runs from the whole view down through its stages to single objectives. A check
 * returns nothing or the first broken rule, and its caller hands that straight up, so one pass
 * yields at most one violation. Paths grow on the way down, so the violation names the exact
 * member. The only state kept between calls is a process-wide, locked list of recent violation
 * texts, which keeps a repeated one out of the log.
 */
#include "readout/frame/programme_card.hpp"

#include "core/async.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "readout/lock.hpp"

#include <algorithm>
#include <cmath>
#include <deque>

namespace zv::readout {

namespace {

using Found = std::optional<ContractViolation>;

// The size bounds here are inclusive: 20 laps pass, 21 fail.
constexpr std::size_t kMaxRunLaps = 20;
constexpr std::size_t kMaxStages = 6;
constexpr std::size_t kMaxObjectives = 8;
constexpr std::size_t kMaxConditions = 2;
constexpr std::size_t kMaxIdChars = 64;
constexpr std::size_t kMaxLabelChars = 96;
// Up to this value a double holds every whole number exactly; beyond it 2^53 and 2^53 + 1 become
// the same double.
constexpr std::uint64_t kMaxSafeInteger = 9'007'199'254'740'991;  // 2^53 - 1
constexpr std::size_t kRememberedViolations = 16;

Found violation(std::string path, std::string_view message) { return ContractViolation{std::move(path), std::string(message)}; }

// Nested calls build the full path, for example "program.stages[0].objectives[1]", to which the
// checks append a member name such as ".label".
std::string at(const std::string& path, std::size_t index) { return path + '[' + std::to_string(index) + ']'; }

// Empty, or only white space and byte-order marks; U+0085 counts as visible.
bool blank(std::string_view text) {
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    constexpr std::string_view kNextLine = "\xC2\x85";
    while (!text.empty()) {
        if (text.starts_with(kByteOrderMark)) {
            text.remove_prefix(kByteOrderMark.size());
        } else if (const std::size_t n = core::white_space_at_start(text); n > 0 && !text.starts_with(kNextLine)) {
            text.remove_prefix(n);
        } else {
            return false;
        }
    }
    return true;
}

// The limit counts code points, not bytes: an id of 64 two-byte characters passes although it
// takes 128 bytes.
Found text_rule(const std::string& path, std::string_view text, std::size_t limit) {
    if (blank(text)) return violation(path, "must not be empty");
    if (core::code_point_count(text) > limit) {
        return violation(path, "longer than " + std::to_string(limit) + " characters");
    }
    return std::nullopt;
}

// The upper bound comes before the lower one, and both have the same type, so swapped arguments
// would still compile. Seven stages against 6 and 1 give "more than 6 entries".
Found count_rule(const std::string& path, std::size_t size, std::size_t most, std::size_t least) {
    if (size > most) return violation(path, "more than " + std::to_string(most) + " entries");
    if (size < least) return violation(path, "fewer than " + std::to_string(least) + " entries");
    return std::nullopt;
}

// An absent value passes; whether it has to be present is for the caller to test.
Found finite_rule(const std::string& path, std::optional<double> value) {
    if (value && !std::isfinite(*value)) return violation(path, "expected a finite number");
    return std::nullopt;
}

Found check_run_laps(const RunLaps& laps) {
    const std::string path = "program.runLaps.laps";
    if (laps.laps.size() > kMaxRunLaps) return violation(path, "more than 20 entries");
    for (std::size_t i = 0; i < laps.laps.size(); ++i) {
        // A lap without a time is accepted, a time of zero is not.
        if (laps.laps[i].ms && *laps.laps[i].ms == 0) return violation(at(path, i) + ".ms", "a positive lap time");
    }
    // The finiteness test is needed beside the sign test, because positive infinity is also
    // greater than 0.
    if (laps.window_mean_s && !(std::isfinite(*laps.window_mean_s) && *laps.window_mean_s > 0)) {
        return violation("program.runLaps.windowMeanS", "a positive finite mean");
    }
    return std::nullopt;
}

// Kind, role, state and measure depend on each other, so they are tested as pairs, and a mismatch
// in either direction fails. A manual objective must be a note in the manual state without a
// measure; an objective of another kind can be neither a note nor in that state.
Found check_objective(const std::string& path, const StageObjective& objective) {
    const bool manual_kind = objective.kind == ObjectiveKind::manual;
    if ((objective.role == ObjectiveRole::note) != manual_kind) {
        return violation(path + ".role", "a note exactly when the kind is manual");
    }
    if (const auto& measure = objective.measure) {
        if (auto v = finite_rule(path + ".measure.target", measure->target)) return v;
        if (auto v = finite_rule(path + ".measure.targetHigh", measure->target_high)) return v;
        if (auto v = finite_rule(path + ".measure.value", measure->value)) return v;
        if (measure->target_high.has_value() != (measure->comparator == MeasureComparator::within)) {
            return violation(path + ".measure.targetHigh", "present exactly when the comparator is within");
        }
    }
    if ((objective.state == ObjectiveState::manual) != manual_kind) {
        return violation(path + ".state", "manual exactly when the kind is manual");
    }
    const bool unmeasured = objective.state == ObjectiveState::unmeasurable || objective.state == ObjectiveState::manual;
    // Equality is the failure here: a measure that is present in an unmeasured state, or missing
    // in a measured one.
    if (objective.measure.has_value() == unmeasured) {
        return violation(path + ".measure", "absent exactly for manual and unmeasurable");
    }
    if (objective.broken_by.has_value() != (objective.state == ObjectiveState::broken)) {
        return violation(path + ".brokenBy", "present exactly when the state is broken");
    }
    if (objective.ticked && objective.role != ObjectiveRole::note) {
        return violation(path + ".ticked", "only a note is ticked");
    }
    if (auto v = text_rule(path + ".id", objective.id, kMaxIdChars)) return v;
    return text_rule(path + ".label", objective.label, kMaxLabelChars);
}

Found check_stage(const std::string& path, const ProgrammeStage& stage) {
    const std::string objectives = path + ".objectives";
    if (auto v = count_rule(objectives, stage.objectives.size(), kMaxObjectives, 1)) return v;
    for (std::size_t j = 0; j < stage.objectives.size(); ++j) {
        if (auto v = check_objective(at(objectives, j), stage.objectives[j])) return v;
    }
    const auto with_role = [&](ObjectiveRole role) {
        return std::count_if(stage.objectives.begin(), stage.objectives.end(),
                             [role](const StageObjective& o) { return o.role == role; });
    };
    // The count must be exactly one, so both a missing and a second primary fail. Notes have no
    // limit of their own, only their share of the 8 objectives.
    if (with_role(ObjectiveRole::primary) != 1) return violation(objectives, "a stint has exactly one primary objective");
    if (static_cast<std::size_t>(with_role(ObjectiveRole::condition)) > kMaxConditions) {
        return violation(objectives, "at most 2 conditions");
    }
    if (stage.attempt < 1) return violation(path + ".attempt", "attempts count from 1");
    if (stage.carried && stage.state != StageState::done) return violation(path + ".carried", "only on a done stage");
    if (auto v = text_rule(path + ".id", stage.id, kMaxIdChars)) return v;
    return text_rule(path + ".label", stage.label, kMaxLabelChars);
}

Found check_qualifying(const QualifyingRun& run) {
    const std::string path = "program.run.qualifying";
    if (run.attempts < 1 || run.attempts > 10 || run.attempt > run.attempts) {
        return violation(path + ".attempt", "attempt must be within the qualifying attempt limit");
    }
    if (run.delta_ms.has_value() != (run.delta_availability != QualifyingDeltaAvailability::unavailable)) {
        return violation(path + ".deltaMs", "present exactly with a measured lap delta");
    }
    if (run.delta_ms) {
        // The magnitude is taken in unsigned arithmetic, since negating the most negative signed
        // value would overflow. For -250 the cast gives 2^64 - 250, and subtracting that from 0
        // wraps round to 250.
        const std::uint64_t magnitude = *run.delta_ms < 0 ? 0 - static_cast<std::uint64_t>(*run.delta_ms)
                                                          : static_cast<std::uint64_t>(*run.delta_ms);
        // While the run is calibrating, a delta of any size is refused.
        if (magnitude > kMaxSafeInteger || run.calibrating) {
            return violation(path + ".deltaMs", "a safe measured delta requires a frozen ideal");
        }
    }
    return std::nullopt;
}

// The last distinct violations logged, process-wide.
core::async::Mutex<std::deque<std::string>>& logged_violations() {
    // Built on the first call and shared by all threads from then on; the deque is reached through
    // the mutex's lock.
    static core::async::Mutex<std::deque<std::string>> logged;
    return logged;
}

}  // namespace

// The order decides which violation is reported when several rules are broken: a bad stage hides a
// bad title, for instance.
std::optional<ContractViolation> check_programme_view(const ProgrammeView& view) {
    if (view.run_laps) {
        if (auto v = check_run_laps(*view.run_laps)) return v;
    }
    if (auto v = count_rule("program.stages", view.stages.size(), kMaxStages, 1)) return v;
    for (std::size_t i = 0; i < view.stages.size(); ++i) {
        if (auto v = check_stage(at("program.stages", i), view.stages[i])) return v;
    }
    // With three stages the indexes 0 to 2 pass. The stage count was tested above, so the list is
    // not empty here.
    if (view.stage_index >= view.stages.size()) return violation("program.stageIndex", "outside the stages");
    if (view.suspended_reason.has_value() != (view.status == ProgrammeRunState::suspended)) {
        return violation("program.suspendedReason", "present exactly when the status is suspended");
    }
    if (auto v = text_rule("program.title", view.title, kMaxLabelChars)) return v;
    if (view.plan.offline_fetched_at_ms && *view.plan.offline_fetched_at_ms > kMaxSafeInteger) {
        return violation("program.plan.fetchedAtMs", "outside 0..9007199254740991");
    }
    if (const auto& verdict = view.verdict) {
        if (verdict->total < 1 || verdict->met > verdict->total) {
            return violation("program.verdict", "met must be within 0..total, total ≥ 1");
        }
        if (verdict->highlight_id) {
            if (auto v = text_rule("program.verdict.highlightId", *verdict->highlight_id, kMaxIdChars)) return v;
        }
    }
    if (view.run && view.run->qualifying) {
        if (auto v = check_qualifying(*view.run->qualifying)) return v;
    }
    if (const auto& hold = view.hold) {
        // This has to come before the range test: comparisons with NaN are false, so NaN would
        // pass as being within 0..1.
        if (!std::isfinite(hold->progress)) return violation("program.hold.progress", "expected a finite number");
        if (hold->progress < 0 || hold->progress > 1) return violation("program.hold.progress", "outside 0..1");
    }
    return std::nullopt;
}

bool programme_card_may_show(const ProgrammeView& view) {
    const auto found = check_programme_view(view);
    if (!found) return true;
    const std::string text = found->display();
    {
        // One lock spans the search and the insertion, so two threads with the same new text
        // cannot both log it. The block ends before the logging call, which therefore runs without
        // the lock.
        auto logged = lock_named(logged_violations(), "programme card violations");
        if (std::find(logged->begin(), logged->end(), text) != logged->end()) return false;
        // The oldest text makes room for the 17th. A repeat does not move its text to the back, so
        // even a violation that keeps recurring is dropped after 16 newer ones, and is then logged
        // again.
        if (logged->size() == kRememberedViolations) logged->pop_front();
        logged->push_back(text);
    }
    core::log::event(core::log::logger<"overlays::runtime::live">(), core::log::Level::error,
                     "the session programme view failed its contract; the card is hidden", {{"error", text}});
    return false;
}

}  // namespace zv::readout
