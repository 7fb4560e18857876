#pragma once

// The one programme state the programme commands share: the programme the
// driver activated (what the live kernel runs is read through its slot) and
// the cache of suggested preparation phases with its dismissals. One lock
// guards it; the replay probe stays outside it, since activation asks it
// before taking any lock.

#include "core/clock.hpp"
#include "core/json.hpp"
#include "programme_model/plan.hpp"
#include "programme_model/view.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zv::programmes {

// After it the front end reads the programme status again; the payload is {"reason": text}.
inline constexpr std::string_view kProgrammeChangedEvent = "divuved-program-changed";

struct ProgrammeAccount {
    std::string user_id;
    std::string environment;
    friend bool operator==(const ProgrammeAccount&, const ProgrammeAccount&) = default;
};

// The car and track a preparation phase was activated for.
struct PreparedFor {
    std::string car;
    std::string track;
    core::Json combo;  // {"sim", "carId", "trackId", "layoutId"}
};

struct ActiveProgramme {
    programme_model::PlanOrigin origin{};
    std::string title;
    programme_model::PracticeType practice_type = programme_model::PracticeType::fp1;
    programme_model::ProgramPlan plan;
    std::optional<ProgrammeAccount> account;
    // Where the programme was started: simulator, car and track as the live session named them.
    std::string sim;
    std::optional<std::string> car_name;
    std::optional<std::string> track_name;
    std::optional<std::string> session_scope;
    std::optional<PreparedFor> prepare;
    programme_model::PlanSync plan_sync{};
};

// What a suggestion lookup is for; equal only when every part is.
struct SuggestionKey {
    std::string user_id;
    std::string live_session_key;
    std::string sim;
    std::string car;
    std::string track;
    std::optional<std::string> track_config{};
    std::optional<std::uint32_t> iracing_track_id{};
    std::optional<std::uint32_t> iracing_car_id{};
    // The Le Mans Ultimate car, track and layout of the canonical keys.
    std::optional<std::string> lmu_car{};
    std::optional<std::string> lmu_track{};
    std::optional<std::string> lmu_layout{};
    std::uint64_t generation = 0;
    friend bool operator==(const SuggestionKey&, const SuggestionKey&) = default;
};

inline bool suggestion_key_equals(const SuggestionKey& a, const SuggestionKey& b) { return a == b; }

struct SuggestedPhase {
    std::string id;
    std::string name;
    std::optional<std::string> session_type{};
};

struct ProgrammeSuggestion {
    std::string race_event_id;
    std::string race_title;
    std::optional<SuggestedPhase> phase{};
    std::optional<programme_model::ProgramPlan> plan{};
    std::vector<programme_model::PlanWarning> warnings{};
    core::Json phases = core::Json::array();  // the race programme's phases, as written for the front end
};

// {raceEventId, raceTitle, phase, plan, warnings, phases}
core::Json programme_suggestion_json(const ProgrammeSuggestion& suggestion);

struct SuggestionPending {
    bool retry = false;
};
struct SuggestionAnswered {
    std::vector<ProgrammeSuggestion> candidates;
};
struct SuggestionFailed {
    core::MonotonicTime at{};
};
using SuggestionEntry = std::variant<SuggestionPending, SuggestionAnswered, SuggestionFailed>;

inline constexpr std::size_t kSuggestionCacheLimit = 32;
inline constexpr auto kSuggestionRetryAfter = std::chrono::seconds(60);
inline constexpr auto kSuggestionFailingReportEvery = std::chrono::seconds(600);

struct SuggestionState {
    // Few entries (at most 32), so a list searched by key.
    std::vector<std::pair<SuggestionKey, SuggestionEntry>> cache;
    std::uint64_t generation = 0;
    // (live session key, race event id); kept until the process ends.
    std::set<std::pair<std::string, std::string>> dismissed;
    std::optional<std::string> last_failure;
    std::optional<core::MonotonicTime> last_failing_report;

    SuggestionEntry* find(const SuggestionKey& key);
};

struct ProgrammeControllerState {
    std::optional<ActiveProgramme> active;
    SuggestionState suggestions;
};

class ProgrammeController {
public:
    // Whether the live data comes from a replay.
    using ReplayProbe = std::function<bool()>;

    explicit ProgrammeController(ReplayProbe replay_probe) : replay_probe_(std::move(replay_probe)) {}

    bool live_data_is_replay() const { return replay_probe_ && replay_probe_(); }

    class Guard {
    public:
        ProgrammeControllerState* operator->() const { return state_; }
        ProgrammeControllerState& operator*() const { return *state_; }

    private:
        friend class ProgrammeController;
        Guard(std::mutex& mutex, ProgrammeControllerState& state) : lock_(mutex), state_(&state) {}
        std::unique_lock<std::mutex> lock_;
        ProgrammeControllerState* state_;
    };

    // A holder that failed leaves nothing half-done behind the lock: every
    // change is made on the state in one step, so the next holder uses it.
    Guard lock() { return Guard(mutex_, state_); }

private:
    ReplayProbe replay_probe_;
    std::mutex mutex_;
    ProgrammeControllerState state_;
};

inline ProgrammeController::Guard lock_programme_controller(ProgrammeController& controller) {
    return controller.lock();
}

}  // namespace zv::programmes
