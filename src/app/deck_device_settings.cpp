/*
 * Converts the deck device settings between their stored state, the view shown to the user
 * interface and the JSON on the wire. For reading, the state is turned into a view under the
 * service lock and the view into JSON after it. For an update, the request's overall shape is
 * checked first, then nested records are decoded through one chained field reader that keeps the
 * first error. Decoding yields a plain struct; nothing here applies it to the state.
 */
#include "app/deck_device_settings.hpp"

#include "core/try.hpp"

#include <array>
#include <utility>

namespace zv::app {

namespace {

// Indexed by the numeric value of SimControlError, so the order must follow the enumeration. An
// entry added or moved on one side only would give the errors after it the wrong code.
constexpr std::array<std::string_view, 25> kSimControlErrorCodes = {
    "permissionDenied",  "invalidRequest",      "invalidBinding",   "unknownAction",    "staleContext",
    "revisionConflict",  "unsupportedPlatform", "disconnected",     "unsupportedSimulator",
    "bindingRequired",   "featureUnavailable",  "busy",             "focusRequired",    "focusDenied",
    "pointerMoveFailed", "transportUnavailable", "storageUnavailable", "duplicateRequest", "noEffect",
    "partialDispatch",   "invalidProfile",      "profileNotFound",  "profileLimit",     "profileNameConflict",
    "activeProfile",
};

constexpr std::string_view kEffectsFields[] = {"dark",         "limiter",       "starter",      "reducedMotion",
                                               "starterColor", "limiterColorA", "limiterColorB"};
constexpr std::string_view kPolicyFields[] = {"enabled", "restorePrevious", "mappings"};
constexpr std::string_view kUpdateFields[] = {"revision", "effects", "contentSize", "devicePolicy"};
constexpr std::string_view kDevicePolicyFields[] = {"id", "policy"};
// Used only to list the accepted names in the error; read_content_size compares the names itself,
// so a new size has to be added in both places.
constexpr std::string_view kContentSizes[] = {"normal", "large"};

// Reads each field in turn into its target; the first failure is the result.
struct DeckFieldReader {
    // Held by reference: the record must outlive the reader.
    const core::Record& record;
    // Once set, every later read in the chain returns without touching its target, so this stays
    // the first failure in reading order.
    std::optional<core::JsonError> error;

    // Returns the reader itself, which is what allows calls to be chained as read("a", x)("b", y).
    template <class T>
    DeckFieldReader& operator()(std::string_view field, T& target) {
        return nested(field, target, [](const core::Json& v) { return core::read<T>(v); });
    }

    // A required field read by its own reader.
    template <class T, class Reader>
    DeckFieldReader& nested(std::string_view field, T& target, Reader read) {
        if (error) return *this;
        auto value = record.require(field);
        if (!value) return fail(std::move(value.error()));
        // The first dereference unwraps the result of require, the second reaches the JSON value
        // it points to.
        auto decoded = read(**value);
        if (!decoded) return fail(std::move(decoded.error()));
        target = std::move(*decoded);
        return *this;
    }

    // A field that may be absent or null.
    template <class T, class Reader>
    DeckFieldReader& optional(std::string_view field, std::optional<T>& target, Reader read) {
        if (error) return *this;
        const core::Json* value = record.find(field);
        // Leaves the target as it is, which in a fresh record means empty. An update that sends
        // null for a field therefore equals one that omits it.
        if (value == nullptr || value->is_null()) return *this;
        auto decoded = read(*value);
        if (!decoded) return fail(std::move(decoded.error()));
        target = std::move(*decoded);
        return *this;
    }

private:
    DeckFieldReader& fail(core::JsonError e) {
        error = std::move(e);
        return *this;
    }
};

// A record in object or array form, its fields read by `fill(reader, record)`.
template <class T, class Fill>
std::expected<T, core::JsonError> decode_deck_record(const core::Json& value, std::string_view name,
                                                std::span<const std::string_view> fields, Fill fill) {
    // A value of the wrong shape returns from here with the record's own error, before any field
    // is read.
    const core::Record record = ZV_TRY(core::Record::read(value, core::RecordShape{.name = name, .fields = fields}));
    T out;
    DeckFieldReader reader{record, std::nullopt};
    fill(reader, out);
    // The partly filled record is discarded on failure, so callers receive either a fully read T
    // or an error.
    if (reader.error) return std::unexpected(std::move(*reader.error));
    return out;
}

// "normal" or "large", also as an object holding that one key with null.
std::expected<bool, core::JsonError> read_content_size(const core::Json& value) {
    // The flag answers "is it large", so "large" gives true and "normal" false; any other name is
    // an error that lists the accepted ones.
    const auto name = ZV_TRY(core::read_unit_variant(value, "enum ContentSize"));
    if (name == "large") return true;
    if (name == "normal") return false;
    return std::unexpected(core::unknown_variant(name, kContentSizes));
}

std::expected<DevicePolicy, core::JsonError> read_device_policy(const core::Json& value) {
    // Both fields are required, and the policy goes through the same reader as everywhere else, so
    // an error inside it ends this record too.
    return decode_deck_record<DevicePolicy>(value, "DevicePolicy", kDevicePolicyFields,
                                       [](DeckFieldReader& read, DevicePolicy& out) {
                                           read("id", out.id).nested("policy", out.policy, deserialize_policy);
                                       });
}

}  // namespace

std::string_view sim_control_error_code(SimControlError error) {
    return kSimControlErrorCodes[static_cast<std::size_t>(error)];
}

core::Json sim_control_error_json(SimControlError error) { return core::Json(sim_control_error_code(error)); }

std::expected<DeckDeviceSettingsView, SimControlError> deck_device_settings_view(const DeckDeviceSettingsState& state,
                                                                                 core::MonotonicTime now) {
    // After a failed load the remaining state is not shown; the stored error is the whole answer.
    if (state.load_error) return std::unexpected(*state.load_error);
    DeckDeviceSettingsView view;
    // Revision 0 stands for settings that have not been initialized, so the flag is derived from
    // the revision and not stored separately.
    view.initialized = state.revision != 0;
    view.revision = state.revision;
    view.effects = state.effects;
    view.large_content = state.large_content;
    view.devices.reserve(state.devices.size());
    for (const DeckDevice& device : state.devices) {
        // A device with no entry in last_seen stays offline.
        bool online = false;
        if (const auto seen = state.last_seen.find(device.id); seen != state.last_seen.end()) {
            // The age is cut to whole seconds, so 4.9 s is compared as 4 s, and an age equal to
            // the window is already offline. `now` is fixed by the caller before the lock is
            // taken; a device seen after that moment has a negative age, or one cut to zero, and
            // is below a positive window.
            online = std::chrono::duration_cast<std::chrono::seconds>(now - seen->second) < kDeckDeviceOnlineWindow;
        }
        view.devices.push_back(DeckDeviceView{.id = device.id,
                                              .type = device.type,
                                              .name = device.name,
                                              .kind = device.kind,
                                              .online = online,
                                              .policy = device.policy});
    }
    return view;
}

// Adds the member to an object the caller is building, replacing an "effects" member already
// there. The keys must match kEffectsFields, by which deserialize_effects reads them.
void serialize_effects_field(core::Json& object, const Effects& effects) {
    core::Json value = core::Json::object();
    value["dark"] = effects.dark;
    value["limiter"] = effects.limiter;
    value["starter"] = effects.starter;
    value["reducedMotion"] = effects.reduced_motion;
    value["starterColor"] = effects.starter_color;
    value["limiterColorA"] = effects.limiter_color_a;
    value["limiterColorB"] = effects.limiter_color_b;
    object["effects"] = std::move(value);
}

void serialize_policy_field(core::Json& object, const Policy& policy) {
    // Starts as an object, so a policy without mappings is written as {} and not as null, and
    // deserialize_device_mappings can read it back.
    core::Json mappings = core::Json::object();
    for (const auto& [kind, profile] : policy.mappings) mappings[kind] = profile;
    core::Json value = core::Json::object();
    value["enabled"] = policy.enabled;
    value["restorePrevious"] = policy.restore_previous;
    value["mappings"] = std::move(mappings);
    object["policy"] = std::move(value);
}

core::Json deck_device_settings_view_value(const DeckDeviceSettingsView& view) {
    core::Json out = core::Json::object();
    out["initialized"] = view.initialized;
    out["schemaVersion"] = view.schema_version;
    out["revision"] = view.revision;
    serialize_effects_field(out, view.effects);
    // The inverse of read_content_size: the flag goes out as the name that function accepts.
    out["contentSize"] = view.large_content ? "large" : "normal";
    // Created as an array up front, so a view without devices is written with [] and not null. The
    // devices keep the order they have in the state.
    core::Json devices = core::Json::array();
    for (const DeckDeviceView& device : view.devices) {
        core::Json item = core::Json::object();
        item["id"] = device.id;
        item["type"] = device.type;
        item["name"] = device.name;
        item["kind"] = device.kind;
        item["online"] = device.online;
        serialize_policy_field(item, device.policy);
        devices.push_back(std::move(item));
    }
    out["devices"] = std::move(devices);
    return out;
}

std::string deck_device_settings_view_json(const DeckDeviceSettingsView& view) {
    return core::write_json(deck_device_settings_view_value(view));
}

// Walks the request and rejects arrays in any place but a member named "devices", whose elements
// must themselves be objects. This is needed because decode_deck_record also takes records in
// array form. {"effects":{"dark":true}} passes, {"effects":[true]} and {"devices":[1]} do not.
// Plain values pass at any depth, since their types are checked by the field readers. The
// recursion goes as deep as the request is nested.
bool is_settings_object_tree(const core::Json& value) {
    if (!value.is_object()) return false;
    for (const auto& [key, member] : value.items()) {
        if (member.is_object()) {
            if (!is_settings_object_tree(member)) return false;
        } else if (member.is_array()) {
            if (key != "devices") return false;
            for (const auto& element : member) {
                if (!is_settings_object_tree(element)) return false;
            }
        }
    }
    return true;
}

// All seven fields are required: effects are replaced as a whole, so a request cannot send just
// the one colour it wants changed.
std::expected<Effects, core::JsonError> deserialize_effects(const core::Json& value) {
    return decode_deck_record<Effects>(value, "Effects", kEffectsFields, [](DeckFieldReader& read, Effects& out) {
        read("dark", out.dark)("limiter", out.limiter)("starter", out.starter)("reducedMotion", out.reduced_motion)(
            "starterColor", out.starter_color)("limiterColorA", out.limiter_color_a)("limiterColorB",
                                                                                     out.limiter_color_b);
    });
}

// Reads the mappings last through their own reader, because their keys are data and not a fixed
// field list.
std::expected<Policy, core::JsonError> deserialize_policy(const core::Json& value) {
    return decode_deck_record<Policy>(value, "Policy", kPolicyFields, [](DeckFieldReader& read, Policy& out) {
        read("enabled", out.enabled)("restorePrevious", out.restore_previous)
            .nested("mappings", out.mappings, deserialize_device_mappings);
    });
}

// Any key is accepted as a device kind, and no check is made that the named profile exists. The
// first value that is not a string fails the whole map; an empty object gives an empty map.
std::expected<DeviceMappings, core::JsonError> deserialize_device_mappings(const core::Json& value) {
    if (!value.is_object()) return std::unexpected(core::invalid_type(value, "a map"));
    DeviceMappings mappings;
    for (const auto& [kind, profile] : value.items()) {
        mappings.emplace(kind, ZV_TRY(core::read<std::string>(profile)));
    }
    return mappings;
}

std::expected<DeckDeviceSettingsUpdate, core::JsonError> read_deck_device_settings_update(const core::Json& request) {
    // Must come before decoding, which would otherwise accept a request or a nested record written
    // as an array.
    if (!is_settings_object_tree(request)) {
        return std::unexpected(core::JsonError{core::JsonErrorKind::InvalidType, "expected settings objects", 0});
    }
    return decode_deck_record<DeckDeviceSettingsUpdate>(
        request, "Wire", kUpdateFields, [](DeckFieldReader& read, DeckDeviceSettingsUpdate& out) {
            // Only the revision is required. {"revision":4,"contentSize":"large"} gives revision 4
            // and large_content true, with effects and device_policy left empty.
            read("revision", out.revision)
                .optional("effects", out.effects, deserialize_effects)
                .optional("contentSize", out.large_content, read_content_size)
                .optional("devicePolicy", out.device_policy, read_device_policy);
        });
}

std::expected<core::Json, SimControlError> read_deck_device_settings(DeckDeviceSettingsService* service,
                                                                     core::MonotonicTime now) {
    // The pointer is borrowed for the call. Null means that no settings service is in place and
    // gets the same answer as a feature that is switched off.
    if (service == nullptr) return std::unexpected(SimControlError::feature_unavailable);
    std::expected<DeckDeviceSettingsView, SimControlError> view;
    {
        // The lock covers only the building of the view; the block ends before the JSON is made,
        // which keeps the time under the lock short.
        auto guard = service->lock.lock();
        // A poisoned lock means an earlier holder failed and may have left the state half-changed,
        // so it is not read.
        if (guard.poisoned()) return std::unexpected(SimControlError::storage_unavailable);
        view = deck_device_settings_view(service->state, now);
    }
    if (!view) return std::unexpected(view.error());
    return deck_device_settings_view_value(*view);
}

}  // namespace zv::app
