#pragma once

// The deck device settings as the two settings commands see them: the view
// both answer with and its JSON, and the readers of the update request (its
// shape check, the `Effects`, `Policy` and mappings records). The simulator
// controls own the settings themselves, their store and their rules; this
// release has no such service, so the commands refuse before they reach it.

#include "core/clock.hpp"
#include "core/fifo_mutex.hpp"
#include "core/json.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zv::app {

// Refusal codes of the simulator control commands, in their numbered order.
enum class SimControlError : std::uint8_t {
    permission_denied,
    invalid_request,
    invalid_binding,
    unknown_action,
    stale_context,
    revision_conflict,
    unsupported_platform,
    disconnected,
    unsupported_simulator,
    binding_required,
    feature_unavailable,
    busy,
    focus_required,
    focus_denied,
    pointer_move_failed,
    transport_unavailable,
    storage_unavailable,
    duplicate_request,
    no_effect,
    partial_dispatch,
    invalid_profile,
    profile_not_found,
    profile_limit,
    profile_name_conflict,
    active_profile,
};

std::string_view sim_control_error_code(SimControlError error);
// The code as the JSON string the front end receives.
core::Json sim_control_error_json(SimControlError error);

struct Effects {
    bool dark = false;
    bool limiter = false;
    bool starter = false;
    bool reduced_motion = false;
    std::string starter_color;
    std::string limiter_color_a;
    std::string limiter_color_b;
    bool operator==(const Effects&) const = default;
};

// Session kind to profile name, kept in byte order of the keys.
using DeviceMappings = std::map<std::string, std::string>;

struct Policy {
    bool enabled = false;
    bool restore_previous = false;
    DeviceMappings mappings;
    bool operator==(const Policy&) const = default;
};

struct DeckDevice {
    std::string id;
    std::uint8_t type = 0;
    std::string name;
    std::string kind;
    Policy policy;
};

// What the deck device settings service holds under its lock.
struct DeckDeviceSettingsState {
    // Set when the stored settings could not be loaded; answered as it stands.
    std::optional<SimControlError> load_error;
    Effects effects;
    bool large_content = false;
    std::uint64_t revision = 0;  // 0 until first saved
    std::vector<DeckDevice> devices;
    // When each device was last reported, by device id.
    std::unordered_map<std::string, core::MonotonicTime> last_seen;
};

struct DeckDeviceSettingsService {
    core::FifoMutex lock;
    DeckDeviceSettingsState state;  // only under `lock`
};

struct DeckDeviceView {
    std::string id;
    std::uint8_t type = 0;
    std::string name;
    std::string kind;
    bool online = false;
    Policy policy;
};

struct DeckDeviceSettingsView {
    bool initialized = false;
    std::uint8_t schema_version = 1;
    std::uint64_t revision = 0;
    Effects effects;
    bool large_content = false;
    std::vector<DeckDeviceView> devices;
};

// A device counts as online while fewer than 6 whole seconds have passed since it was last reported.
inline constexpr std::chrono::seconds kDeckDeviceOnlineWindow{6};

// Copies only, so the caller can release the lock before writing JSON.
std::expected<DeckDeviceSettingsView, SimControlError> deck_device_settings_view(const DeckDeviceSettingsState& state,
                                                                                 core::MonotonicTime now);
core::Json deck_device_settings_view_value(const DeckDeviceSettingsView& view);
std::string deck_device_settings_view_json(const DeckDeviceSettingsView& view);

// Add the member "effects" or "policy" to `object`.
void serialize_effects_field(core::Json& object, const Effects& effects);
void serialize_policy_field(core::Json& object, const Policy& policy);

// True for an object whose members are scalars or objects that pass in turn;
// an array only under the key "devices", holding objects that pass.
bool is_settings_object_tree(const core::Json& value);

// Object form (every field, no other key) or the array of the values in order.
std::expected<Effects, core::JsonError> deserialize_effects(const core::Json& value);
std::expected<Policy, core::JsonError> deserialize_policy(const core::Json& value);
// An object of text values.
std::expected<DeviceMappings, core::JsonError> deserialize_device_mappings(const core::Json& value);

struct DevicePolicy {
    std::string id;
    Policy policy;
};

// The update request: the revision the caller last saw and what it changes.
struct DeckDeviceSettingsUpdate {
    std::uint64_t revision = 0;
    std::optional<Effects> effects;
    std::optional<bool> large_content;
    std::optional<DevicePolicy> device_policy;
};

// The shape check first ("expected settings objects"), then the record.
std::expected<DeckDeviceSettingsUpdate, core::JsonError> read_deck_device_settings_update(const core::Json& request);

// The read of the settings once the feature is switched on: without a
// service "featureUnavailable", a poisoned lock "storageUnavailable", a
// recorded load failure as itself; otherwise the view.
std::expected<core::Json, SimControlError> read_deck_device_settings(DeckDeviceSettingsService* service,
                                                                     core::MonotonicTime now);

}  // namespace zv::app
