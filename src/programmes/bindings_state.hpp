#pragma once

// The shared programme bindings: the pair as saved, behind the one lock that
// the bindings commands and the button listener share, its save, and the
// bindings view that every bindings command answers with.

#include "core/json.hpp"
#include "programmes/bindings.hpp"
#include "programmes/button_listener.hpp"
#include "programmes/button_watch.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

namespace zv::programmes {

inline constexpr std::uint32_t kDetectionWindowMs = 10000;

class ProgrammeBindingsState {
public:
    // The pair stored at `path` when it reads and is valid, else both slots
    // empty; the file is left as it is either way.
    static std::shared_ptr<ProgrammeBindingsState> load(std::filesystem::path path);

    ProgrammeBindingsState(std::filesystem::path path, ProgramBindings bindings)
        : path_(std::move(path)), bindings_(std::move(bindings)) {}

    const std::filesystem::path& path() const { return path_; }
    // The lock over the pair; the listener holds it for a tick.
    std::mutex& mutex() { return mutex_; }
    // Read or replace only with mutex() held, and replace only with a pair
    // that is on disk.
    const ProgramBindings& bindings() const { return bindings_; }
    void replace_bindings(ProgramBindings bindings) { bindings_ = std::move(bindings); }

private:
    std::filesystem::path path_;
    std::mutex mutex_;
    ProgramBindings bindings_;
};

struct BindingSlotView {
    ControlBinding binding;
    bool shadowed_by_push_to_talk = false;
};

struct ProgramBindingsView {
    std::optional<BindingSlotView> repeat;
    std::optional<BindingSlotView> skip;
    ListenerView listener;
};

ProgramBindingsView build_bindings_view(const ProgramBindings& bindings, const ListenerView& listener,
                                        std::span<const ControlBinding> push_to_talk);
// The keys schemaVersion, holdMs, detectionWindowMs, repeat, skip, listening,
// detection and error, in this order.
core::Json bindings_view_json(const ProgramBindingsView& view);

// The view of the current pair; `listener` may be null.
core::Json current_bindings_view(ProgrammeBindingsState& state, ProgrammeButtonListener* listener);

// Sets or (with no binding) clears one slot: checks the binding, writes the
// file, and only once it is on disk hands the pair to the listener. Blocks on
// file I/O; a refusal leaves file, state and listener as they were.
std::expected<core::Json, BindingError> save_programme_binding(ProgrammeBindingsState& state,
                                                               ProgrammeButtonListener* listener,
                                                               ProgrammeButtonAction action,
                                                               std::optional<ControlBinding> binding);

// Starts a button detection for `action` on the listener: the view, or
// input_unavailable when no detection route can be registered (also without
// a listener). The caller emits "detecting" or "failed" after it.
std::expected<core::Json, BindingError> start_button_detection(ProgrammeBindingsState& state,
                                                               ProgrammeButtonListener* listener,
                                                               ProgrammeButtonAction action);

}  // namespace zv::programmes
