/*
 * Answers the two deck device settings commands and supplies their table rows. Each handler gives
 * spawn_command_task a decoder for the arguments and a coroutine for the reply. The window is
 * checked before the feature, so a window other than the main one is told nothing about the
 * feature's availability. With the feature constant false, the reading command ends before it
 * looks up the settings service, and the update ends after decoding.
 */
#include "app/deck_device_commands.hpp"

#include "app/services.hpp"
#include "app/command.hpp"
#include "shell/shell.hpp"

#include <chrono>
#include <cstdint>
#include <utility>
#include <variant>

namespace zv::app {

namespace {

constexpr CommandOwner kDeckDeviceCommandOwner = CommandOwner::sim_controls;

Reply deck_refusal(SimControlError error) { return std::unexpected(sim_control_error_json(error)); }

// The refusals of this release, after the arguments were decoded.
Reply deck_switched_off(std::string_view window_label) {
    if (window_label != shell::kMainWindowLabel) return deck_refusal(SimControlError::permission_denied);
    return deck_refusal(SimControlError::feature_unavailable);
}

// Stands in for a decoder where there is nothing to decode: it cannot fail, and the monostate it
// yields is ignored.
std::expected<std::monostate, Json> no_deck_arguments(const Invocation&) { return std::monostate{}; }

// A failure here is the JSON the call is rejected with, and the coroutine that checks the window
// is then not reached.
std::expected<DeckDeviceSettingsUpdate, Json> update_request(const Invocation& inv) {
    return request_arg<read_deck_device_settings_update>(inv);
}

void get_deck_device_settings(Services& services, Invocation&& inv) {
    spawn_command_task(std::move(inv), no_deck_arguments,
                       [&services](std::monostate, Invocation& call) -> core::async::Task<Reply> {
                           // The time is taken inside the task, when the answer is made, so a wait
                           // before the task runs does not make the devices' online state older.
                           auto answer = get_deck_device_settings_answer(services, call.window_label,
                                                                         kDeckDeviceSettingsFeature,
                                                                         std::chrono::steady_clock::now());
                           if (!answer) co_return deck_refusal(answer.error());
                           co_return std::move(*answer);
                       });
}

// The decoded update is dropped and the services are not used, so a valid request changes nothing.
void update_deck_device_settings(Services&, Invocation&& inv) {
    spawn_command_task(std::move(inv), update_request,
                       [](DeckDeviceSettingsUpdate, Invocation& call) -> core::async::Task<Reply> {
                           co_return deck_switched_off(call.window_label);
                       });
}

}  // namespace

// Takes the feature flag as a parameter, so the path beyond the feature check can be exercised
// with true while the command itself passes the constant.
std::expected<core::Json, SimControlError> get_deck_device_settings_answer(const Services& services,
                                                                           std::string_view window_label,
                                                                           bool feature_available,
                                                                           core::MonotonicTime now) {
    if (window_label != shell::kMainWindowLabel) return std::unexpected(SimControlError::permission_denied);
    if (!feature_available) return std::unexpected(SimControlError::feature_unavailable);
    // The local handle is kept until the read returns. It may be empty, in which case
    // read_deck_device_settings answers feature_unavailable.
    const auto service = services.deck_device_settings.get();
    return read_deck_device_settings(service.get(), now);
}

// The rows' answer texts describe the behaviour with the feature switched off; they need changing
// together with kDeckDeviceSettingsFeature.
std::vector<CommandRow> deck_device_command_rows() {
    return {
        {"get_deck_device_settings", kDeckDeviceCommandOwner, ExecutionClass::task, get_deck_device_settings,
         {.summary = "The deck device settings view; the deck device feature is not part of this build.",
          .answer = "rejects with \"permissionDenied\" for a window other than \"main\", otherwise "
                    "\"featureUnavailable\""}},
        {"update_deck_device_settings", kDeckDeviceCommandOwner, ExecutionClass::task, update_deck_device_settings,
         {.summary = "Changes the deck device settings; the feature is not part of this build (the request is "
                     "still checked).",
          .args = "request: DeckDeviceSettingsUpdate",
          .answer = "rejects with an argument error for a bad request, \"permissionDenied\" for a window other "
                    "than \"main\", otherwise \"featureUnavailable\""}},
    };
}

}  // namespace zv::app
