/*
 * Decides whether a desktop window belongs to the wanted simulator and, if so, reports its client
 * area, scale and display mode. Both observing paths share one routine that reads the window, and
 * bracket it with foreground reads, because the desktop may change between the separate queries.
 * An answer has three outcomes: an observation, a refusal with a reason code, or a failure when
 * the desktop could not be asked. The overlay path also remembers its last decision under a mutex,
 * so that only changes are logged.
 */
#include "overlays/delivery/sim_window_observer.hpp"

#include <fmt/format.h>

#include <thread>

#include "core/log_fmt.hpp"
#include "platform/simulator_processes.hpp"

namespace zv::overlays {

namespace {

using core::log::logger;

constexpr double kBaseDpi = 96.0;
// A borderless game window may overhang its monitor by this much on each side.
constexpr std::int64_t kBorderlessOverhang = 16;

// A refusal is a successful answer that says no: the `expected` holds a value, so callers must
// also test which alternative it carries.
SimWindowAnswer refuse(ObserverNotes& notes, std::string_view code) {
    notes.reason = std::string(code);
    return SimWindowRefusal{code};
}

// Unlike a refusal, this fills the error side of the answer; the `error:` prefix keeps the two
// apart in the notes.
SimWindowAnswer fail(ObserverNotes& notes, OverlayFailure failure) {
    notes.reason = fmt::format("error:{}", overlay_failure_name(failure));
    return std::unexpected(failure);
}

OverlayFailure failure_of(devices::DesktopError error) {
    return error == devices::DesktopError::invalid_geometry ? OverlayFailure::InvalidGeometry
                                                             : OverlayFailure::ObserverUnavailable;
}

std::string window_text(std::optional<DesktopWindowId> window) {
    return window ? fmt::format("Some({:#x})", *window) : std::string("None");
}

}  // namespace

bool sim_executable_matches(SimulatorKind sim, std::string_view file_name) {
    return platform::simulator_of_executable(file_name) == sim;
}

std::optional<SimulatorKind> classify_sim_process(std::uint32_t pid) { return platform::simulator_process_kind(pid); }

// Works on edges rather than sizes, in 64 bits so that position plus width cannot overflow. With a
// caption, a client area that equals the monitor or reaches past any edge is
// `FullscreenUnverified`, and one that stays within it is `Windowed`. Without a caption, only a
// close cover of the whole monitor counts as borderless.
SimWindowMode classify_display_mode(const devices::DesktopRect& client, const MonitorBounds& monitor,
                                    bool has_caption) {
    const std::int64_t left = client.x;
    const std::int64_t top = client.y;
    const std::int64_t right = left + client.width;
    const std::int64_t bottom = top + client.height;
    if (has_caption) {
        const bool whole_monitor =
            left == monitor.left && top == monitor.top && right == monitor.right && bottom == monitor.bottom;
        const bool outside = left < monitor.left || top < monitor.top || right > monitor.right || bottom > monitor.bottom;
        return whole_monitor || outside ? SimWindowMode::FullscreenUnverified : SimWindowMode::Windowed;
    }
    const auto covers = [](std::int64_t low, std::int64_t edge, std::int64_t high) { return low <= edge && edge <= high; };
    // Each client edge must lie on the monitor's edge or up to 16 pixels outside it, never inside.
    // On a 1920x1080 monitor at 0,0, a client at -8,-8 sized 1936x1096 ends at 1928,1088 and
    // passes; one starting at x = 1 fails.
    const bool borderless = covers(left, monitor.left, left + kBorderlessOverhang) &&
                            covers(top, monitor.top, top + kBorderlessOverhang) &&
                            covers(monitor.right, right, monitor.right + kBorderlessOverhang) &&
                            covers(monitor.bottom, bottom, monitor.bottom + kBorderlessOverhang);
    return borderless ? SimWindowMode::BorderlessAssumed : SimWindowMode::FullscreenUnverified;
}

SimWindowObserver::SimWindowObserver(std::shared_ptr<devices::DesktopWindows> desktop)
    : desktop_(std::move(desktop)) {}

SimWindowAnswer SimWindowObserver::observe_sim_window(SimulatorKind sim, std::optional<DesktopWindowId> candidate,
                                                      std::optional<DesktopWindowId> foreground_at_start,
                                                      ObserverNotes& notes) {
    if (!desktop_) return fail(notes, OverlayFailure::ObserverUnavailable);
    if (!candidate) return refuse(notes, "not_visible_or_minimized");
    auto answer = read_sim_window(sim, *candidate, notes);
    if (!answer || !std::holds_alternative<SimWindowObservation>(*answer)) return answer;
    // The window was read through several queries, so the foreground is asked again: if it is no
    // longer the one the caller started from, the reading is dropped.
    auto now = desktop_->foreground();
    if (!now) return fail(notes, OverlayFailure::ObserverUnavailable);
    if (*now != foreground_at_start) return refuse(notes, "foreground_changed_during_observe");
    notes.reason = "accepted";
    return answer;
}

// Reads one window without regard to what is in front; callers check that themselves and must have
// made sure that `desktop_` is set. The cheap exclusions come first, then the process, and
// geometry is read only for a matching executable. The notes fill up on the way, so after an early
// return they tell how far it got.
SimWindowAnswer SimWindowObserver::read_sim_window(SimulatorKind sim, DesktopWindowId candidate, ObserverNotes& notes) {
    auto& desktop = *desktop_;
    auto state = desktop.state(candidate);
    if (!state) return fail(notes, failure_of(state.error()));
    // A window for which the desktop has no state is refused like a hidden one; only a failed
    // query is an error.
    if (!*state || !(*state)->visible || (*state)->minimized) return refuse(notes, "not_visible_or_minimized");
    if ((*state)->owned) return refuse(notes, "owned_window");
    if ((*state)->pid == 0) return refuse(notes, "no_process");

    // The process may have gone between the two questions: its image cannot be read then.
    auto image = platform::process_image_file_name((*state)->pid);
    if (!image) return fail(notes, OverlayFailure::ObserverUnavailable);
    notes.fileName = *image;
    if (!sim_executable_matches(sim, notes.fileName)) return refuse(notes, "process_mismatch");
    // Set only once the executable matches; the overlay path reports it as `accepted_as`.
    notes.stage = "sim";

    auto area = desktop.client_area(candidate);
    if (!area) return fail(notes, failure_of(area.error()));
    auto monitor = desktop.monitor_of(area->rect);
    if (!monitor || !*monitor) return fail(notes, OverlayFailure::ObserverUnavailable);
    auto dpi = desktop.dpi();
    // No fallback scale here, unlike the displays list: without a usable value the whole
    // observation fails.
    if (!dpi || !(*dpi > 0)) return fail(notes, OverlayFailure::ObserverUnavailable);

    const auto& m = (*monitor)->area;
    const MonitorBounds bounds{m.x, m.y, std::int64_t{m.x} + m.width, std::int64_t{m.y} + m.height};
    SimWindowObservation observation{(*monitor)->name, *dpi / kBaseDpi, area->rect.x, area->rect.y,
                                     area->rect.width, area->rect.height, candidate, sim,
                                     classify_display_mode(area->rect, bounds, area->has_caption)};
    return observation;
}

// Waits out the moment in a focus change when no window is in front. A window or an error returns
// at once; an empty foreground is asked again every 5 ms until `kFocusHandOver` has passed, and is
// then returned as empty. It blocks the calling thread meanwhile and needs `desktop_` to be set.
std::expected<std::optional<DesktopWindowId>, devices::DesktopError> SimWindowObserver::settled_foreground() {
    const auto until = std::chrono::steady_clock::now() + kFocusHandOver;
    for (;;) {
        auto front = desktop_->foreground();
        if (!front || *front || std::chrono::steady_clock::now() >= until) return front;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

SimWindowAnswer SimWindowObserver::observe_bound_sim_window(SimulatorKind sim, DesktopWindowId bound,
                                                            std::optional<DesktopWindowId> also_in_front) {
    ObserverNotes notes;
    if (!desktop_) return fail(notes, OverlayFailure::ObserverUnavailable);
    const auto front = settled_foreground();
    if (!front || !*front) return fail(notes, OverlayFailure::ObserverUnavailable);
    // An empty `also_in_front` equals no window, so then only the bound one counts.
    const auto ours = [&](DesktopWindowId window) { return window == bound || window == also_in_front; };
    if (!ours(**front)) return refuse(notes, "process_mismatch");
    // Reads the bound window even when the other accepted one is in front.
    auto answer = read_sim_window(sim, bound, notes);
    if (!answer || !std::holds_alternative<SimWindowObservation>(*answer)) return answer;
    // The front may pass between the game and the editor while the window
    // is read (the editor taking the focus as it shows): either may end in front.
    const auto now = settled_foreground();
    if (!now) return fail(notes, OverlayFailure::ObserverUnavailable);
    // Having no window in front is a refusal at this point, whereas before the reading it was a
    // failure.
    if (!*now || !ours(**now)) return refuse(notes, "foreground_changed_during_observe");
    notes.reason = "accepted";
    return answer;
}

// Observes whatever is in front as the candidate, then logs the outcome if it differs from the
// previous one.
SimWindowAnswer SimWindowObserver::observe_overlay_window(SimulatorKind sim) {
    ObserverNotes notes;
    std::optional<DesktopWindowId> foreground;
    SimWindowAnswer answer = std::unexpected(OverlayFailure::ObserverUnavailable);
    if (!desktop_) {
        answer = fail(notes, OverlayFailure::ObserverUnavailable);
    } else if (auto front = desktop_->foreground(); !front) {
        answer = fail(notes, OverlayFailure::ObserverUnavailable);
    } else {
        foreground = *front;
        // The same window serves as candidate and as starting foreground, so it is accepted only
        // if it is still in front after being read.
        answer = observe_sim_window(sim, foreground, foreground, notes);
    }

    Decision decision{sim, foreground, {}, {}, {}, std::nullopt};
    if (answer && std::holds_alternative<SimWindowObservation>(*answer)) {
        decision.reason = "accepted";
        decision.mode = std::get<SimWindowObservation>(*answer).displayMode;
        decision.accepted = notes.stage;
    } else {
        decision.reason = answer ? std::string(std::get<SimWindowRefusal>(*answer).code)
                                 : fmt::format("error:{}", overlay_failure_name(answer.error()));
        decision.accepted = "none";
    }
    // The file name is kept only when it is the simulator's; another program in front appears in
    // the log as `other`.
    decision.process = sim_executable_matches(sim, notes.fileName) ? notes.fileName : std::string("other");

    // Taken after the desktop queries, so the lock covers just comparing, logging and storing the
    // decision.
    std::lock_guard lock(mutex_);
    if (last_ != decision) {
        const std::string foreground_text = window_text(foreground);
        const std::string_view mode_text = decision.mode ? sim_window_mode_text(*decision.mode) : "none";
        core::log::event(logger<"overlays::controller_observer_windows">(), core::log::Level::info,
                         "overlay observer decision changed",
                         {{"sim", core::simulator_kind_text(sim)},
                          {"foreground", foreground_text},
                          {"stage_token", ""},
                          {"process", decision.process},
                          {"accepted_as", decision.accepted},
                          {"reason", decision.reason},
                          {"mode", mode_text}});
        // Needs a mode on both sides. A refused observation clears `last_mode_`, so windowed,
        // refused, borderless logs no mode change.
        if (last_mode_ && decision.mode && *last_mode_ != *decision.mode) {
            core::log::event(logger<"overlays::controller_observer_windows">(), core::log::Level::info,
                             "overlay observer display mode changed",
                             {{"from", sim_window_mode_text(*last_mode_)}, {"to", sim_window_mode_text(*decision.mode)}});
        }
    }
    // Stored last, because the log calls above still read `decision`; from here on its mode must
    // be taken from `last_`.
    last_ = std::move(decision);
    last_mode_ = last_->mode;
    return answer;
}

// A quick recheck that reads neither process nor geometry. Any failed query counts as not in
// front, and so does an empty foreground, which never equals a window.
bool SimWindowObserver::still_in_front(DesktopWindowId window) {
    if (!desktop_) return false;
    auto front = desktop_->foreground();
    if (!front || *front != window) return false;
    auto state = desktop_->state(window);
    return state && *state && (*state)->visible && !(*state)->minimized;
}

// Asks which simulator, if any, owns the front window, without a wanted one to compare with. Query
// failures and a missing process id give the same empty answer as an unrelated program.
std::optional<SimulatorKind> SimWindowObserver::foreground_simulator() {
    if (!desktop_) return std::nullopt;
    const auto front = desktop_->foreground();
    if (!front || !*front) return std::nullopt;
    const auto state = desktop_->state(**front);
    if (!state || !*state || (*state)->pid == 0) return std::nullopt;
    return classify_sim_process((*state)->pid);
}

}  // namespace zv::overlays
