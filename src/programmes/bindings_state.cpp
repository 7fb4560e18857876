/*
 * Serves the commands that show, save and detect programme button bindings, joining the stored
 * pair with what the button listener reports. The pair and its file are guarded by the state's
 * mutex. Each command asks for the push-to-talk controls before it takes that mutex, then works on
 * the pair and builds its JSON view under it. A save runs in a fixed order: check, write to disk,
 * replace the pair in memory, apply it to the listener, and announce the change once the mutex is
 * released.
 */
#include "programmes/bindings_state.hpp"

#include "core/log.hpp"
#include "core/try.hpp"

#include <algorithm>
#include <vector>

namespace zv::programmes {

namespace {

using core::Json;
using core::log::logger;

std::string_view detection_state_text(DetectionState state) {
    switch (state) {
        case DetectionState::listening: return "listening";
        case DetectionState::detected: return "detected";
        case DetectionState::rejected: return "rejected";
        case DetectionState::expired: return "expired";
        case DetectionState::failed: return "failed";
    }
    return "failed";
}

// A stored binding that matches a push-to-talk control is still shown, only marked as shadowed.
// The mark is worked out for each view and is not part of the stored pair.
std::optional<BindingSlotView> slot_view(const std::optional<ControlBinding>& binding,
                                         std::span<const ControlBinding> push_to_talk) {
    if (!binding) return std::nullopt;
    return BindingSlotView{*binding, std::ranges::find(push_to_talk, *binding) != push_to_talk.end()};
}

Json slot_json(const std::optional<BindingSlotView>& slot) {
    if (!slot) return nullptr;
    Json json = control_binding_json(slot->binding);
    json["shadowedBy"] = slot->shadowed_by_push_to_talk ? Json("pushToTalk") : Json(nullptr);
    return json;
}

Json error_json(const std::optional<BindingError>& error) { return error ? binding_error_json(*error) : Json(nullptr); }

// A record gives all four keys, with null for a control or error it does not have, so a reader
// need not test for missing keys.
Json detection_json(const std::optional<DetectionRecord>& detection) {
    if (!detection) return nullptr;
    Json json = Json::object();
    json["action"] = programme_button_action_text(detection->action);
    json["state"] = detection_state_text(detection->state);
    json["control"] = detection->control ? control_binding_json(*detection->control) : Json(nullptr);
    json["error"] = error_json(detection->error);
    return json;
}

// No listener means no push-to-talk controls, so without one a save cannot be refused for clashing
// with push-to-talk.
std::vector<ControlBinding> push_to_talk_of(ProgrammeButtonListener* listener) {
    return listener != nullptr ? listener->push_to_talk_controls() : std::vector<ControlBinding>{};
}

ListenerView listener_view(ProgrammeButtonListener* listener) {
    return listener != nullptr ? listener->view() : ListenerView{};
}

}  // namespace

std::shared_ptr<ProgrammeBindingsState> ProgrammeBindingsState::load(std::filesystem::path path) {
    auto stored = load_program_bindings(path);
    // A missing file is the usual first run; anything else means the driver's
    // bindings were dropped, which is worth a line although nothing is changed.
    if (!stored && stored.error() != BindingsFileProblem::missing) {
        core::log::event(logger<"program::bindings">(), core::log::Level::warn,
                         "[programme] the stored button bindings were not used",
                         {{"why", bindings_file_problem_text(stored.error())}});
    }
    // When the file is missing or was refused, the state starts with both slots empty. The refused
    // file stays on disk until a later save replaces it.
    return std::make_shared<ProgrammeBindingsState>(std::move(path), stored.value_or(ProgramBindings{}));
}

ProgramBindingsView build_bindings_view(const ProgramBindings& bindings, const ListenerView& listener,
                                        std::span<const ControlBinding> push_to_talk) {
    return ProgramBindingsView{slot_view(bindings.repeat, push_to_talk), slot_view(bindings.skip, push_to_talk),
                               listener};
}

Json bindings_view_json(const ProgramBindingsView& view) {
    Json json = Json::object();
    json["schemaVersion"] = 1;
    json["holdMs"] = kHoldMs;
    json["detectionWindowMs"] = kDetectionWindowMs;
    json["repeat"] = slot_json(view.repeat);
    json["skip"] = slot_json(view.skip);
    json["listening"] = view.listener.listening;
    json["detection"] = detection_json(view.listener.detection);
    json["error"] = error_json(view.listener.error);
    return json;
}

// The listener's view is taken with the mutex held, so no save can replace the pair between
// reading it and describing the listener.
Json current_bindings_view(ProgrammeBindingsState& state, ProgrammeButtonListener* listener) {
    const auto push_to_talk = push_to_talk_of(listener);
    std::lock_guard lock(state.mutex());
    return bindings_view_json(build_bindings_view(state.bindings(), listener_view(listener), push_to_talk));
}

// An empty `binding` clears the slot and skips the conflict check. The listener may be null: the
// pair is then saved without being applied or announced. On success the result is the new view.
std::expected<Json, BindingError> save_programme_binding(ProgrammeBindingsState& state,
                                                         ProgrammeButtonListener* listener,
                                                         ProgrammeButtonAction action,
                                                         std::optional<ControlBinding> binding) {
    const auto push_to_talk = push_to_talk_of(listener);
    Json view;
    {
        // Held from the check until the pair is applied, so the listener never
        // sees a pair that is not on disk.
        std::lock_guard lock(state.mutex());
        if (binding) {
            if (auto refusal = check_binding_conflict(state.bindings(), action, *binding, push_to_talk)) {
                return std::unexpected(*refusal);
            }
        }
        // Works on a copy, so each failure below leaves the pair in memory as it was.
        ProgramBindings next = state.bindings();
        next.slot(action) = std::move(binding);
        // Looks at both slots together, beyond the candidate checked above. A pair that fails
        // would be refused at the next load, so it is reported as a storage error and not written.
        if (!is_valid_program_bindings(next)) return std::unexpected(BindingError{BindingError::Code::storage});
        // The write comes before the replacement: if it fails, memory and listener keep the old
        // pair. The reason goes to the log, while the caller gets only the storage code.
        if (auto stored = store_program_bindings(state.path(), next); !stored) {
            core::log::event(logger<"program::bindings">(), core::log::Level::warn,
                             "[programme] the button bindings could not be saved", {{"error", stored.error()}});
            return std::unexpected(BindingError{BindingError::Code::storage});
        }
        state.replace_bindings(std::move(next));
        if (listener != nullptr) listener->apply_bindings(state.bindings());
        // Built before the mutex is released, so the answer shows this save and not a later one.
        view = bindings_view_json(build_bindings_view(state.bindings(), listener_view(listener), push_to_talk));
    }
    // Called with the mutex released, and only after a successful save; the refusals above return
    // before reaching it.
    if (listener != nullptr) listener->bindings_changed();
    return view;
}

std::expected<Json, BindingError> start_button_detection(ProgrammeBindingsState& state,
                                                         ProgrammeButtonListener* listener,
                                                         ProgrammeButtonAction action) {
    const auto push_to_talk = push_to_talk_of(listener);
    std::lock_guard lock(state.mutex());
    // Detection needs a listener, unlike saving, which works without one.
    if (listener == nullptr) return std::unexpected(BindingError{BindingError::Code::input_unavailable});
    // A refusal by the listener goes to the caller unchanged. The view is taken after this call,
    // so it shows the listener as it stands once detection was started; the stored pair is not
    // touched.
    ZV_TRY(listener->start_detection(action));
    return bindings_view_json(build_bindings_view(state.bindings(), listener->view(), push_to_talk));
}

}  // namespace zv::programmes
