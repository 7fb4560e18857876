#pragma once

// The IPC entries of the deck device settings. The feature is switched off in
// this release: both commands answer "permissionDenied" to any window but the
// main window and "featureUnavailable" to the main window; the update decodes
// its request before either.

#include "app/command_row.hpp"
#include "app/deck_device_settings.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"

#include <expected>
#include <string_view>
#include <vector>

namespace zv::app {

struct Services;

inline constexpr bool kDeckDeviceSettingsFeature = false;

// The reading command's answer for a caller, with the feature as given.
std::expected<core::Json, SimControlError> get_deck_device_settings_answer(const Services& services,
                                                                           std::string_view window_label,
                                                                           bool feature_available,
                                                                           core::MonotonicTime now);

// Their rows, for the command table.
std::vector<CommandRow> deck_device_command_rows();

}  // namespace zv::app
