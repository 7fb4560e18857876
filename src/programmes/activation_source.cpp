/*
 * Turns the JSON that names a programme source into a typed preset or preparation value, or into
 * the first error met. read_activate_source reads the tag and hands the same object to the reader
 * for that variant. Each variant reader first refuses names outside its member table and then
 * reads its members one by one, with ZV_TRY passing a nested reader's error straight up. Nothing
 * is kept between calls, and the tables also serve as the lists of accepted names in the errors.
 */
#include "programmes/activation_source.hpp"

#include "core/try.hpp"

#include <array>
#include <span>
#include <string_view>

namespace zv::programmes {

namespace {

using core::Json;
using core::JsonError;

constexpr std::array<std::string_view, 2> kActivationSourceKinds{"preset", "preparation"};
// "kind" is left out of this table and the next because the variant readers pass it as the skipped
// name; a new member must be added here as well as read below, or it is refused as unknown.
constexpr std::array<std::string_view, 3> kActivationPresetMembers{"lang", "sessionType", "overrides"};
constexpr std::array<std::string_view, 3> kActivationPreparationMembers{"raceEventId", "phaseId", "acknowledgeUnverified"};
constexpr std::array<std::string_view, 2> kActivationOverridesMembers{"stints", "onMiss"};
constexpr std::array<std::string_view, 3> kActivationStintOverrideMembers{"index", "enabled", "params"};

// Stops at the first member that is neither in `names` nor the skipped one. Only names are
// checked, so a missing member or a wrong type is left to the reader that follows.
std::expected<void, JsonError> activation_only_members(const Json& object, std::span<const std::string_view> names,
                                            std::string_view skipped = {}) {
    for (const auto& [key, value] : object.items()) {
        if (key == skipped) continue;
        bool known = false;
        for (const std::string_view name : names) known = known || key == name;
        if (!known) return std::unexpected(core::unknown_field(key, names));
    }
    return {};
}

// Gives a pointer because std::expected cannot hold a reference. It points at the argument itself,
// so it is good only while that value lives.
std::expected<const Json*, JsonError> activation_object_of(const Json& value, std::string_view what) {
    if (!value.is_object()) return std::unexpected(core::invalid_type(value, what));
    return &value;
}

// An optional member: absent and null are both none.
const Json* activation_present(const Json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

// Unlike activation_present, a null here does not count as absent: it goes to core::read like any
// other value.
std::expected<std::string, JsonError> activation_required_text(const Json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end()) return std::unexpected(core::missing_field(key));
    return core::read<std::string>(*found);
}

std::expected<Language, JsonError> read_activation_language(const Json& value) {
    const std::string_view text = ZV_TRY(core::read_string(value));
    if (text == "en") return Language::en;
    if (text == "es") return Language::es;
    constexpr std::array<std::string_view, 2> names{"en", "es"};
    return std::unexpected(core::unknown_variant(text, names));
}

std::expected<programme_model::OnMiss, JsonError> read_activation_on_miss(const Json& value) {
    const std::string_view text = ZV_TRY(core::read_string(value));
    if (text == "retry") return programme_model::OnMiss::retry;
    if (text == "advance") return programme_model::OnMiss::advance;
    constexpr std::array<std::string_view, 2> names{"retry", "advance"};
    return std::unexpected(core::unknown_variant(text, names));
}

std::expected<StintOverride, JsonError> read_activation_stint_override(const Json& value) {
    const Json& object = *ZV_TRY(activation_object_of(value, "a stint override object"));
    ZV_TRY(activation_only_members(object, kActivationStintOverrideMembers));
    StintOverride out;
    const auto index = object.find("index");
    if (index == object.end()) return std::unexpected(core::missing_field("index"));
    out.index = ZV_TRY(core::read<std::uint8_t>(*index));
    // Without "enabled" the field keeps the default of StintOverride. A null is not taken as
    // absent here, while a null "params" below is.
    if (const auto enabled = object.find("enabled"); enabled != object.end()) {
        out.enabled = ZV_TRY(core::read_bool(*enabled));
    }
    // Passed on as it is; what the parameters contain is not looked at here.
    if (const Json* params = activation_present(object, "params")) out.params = *params;
    return out;
}

std::expected<PresetOverrides, JsonError> read_activation_overrides(const Json& value) {
    const Json& object = *ZV_TRY(activation_object_of(value, "a preset overrides object"));
    ZV_TRY(activation_only_members(object, kActivationOverridesMembers));
    PresetOverrides out;
    if (const auto stints = object.find("stints"); stints != object.end()) {
        // Entries keep their order, and one bad entry fails the whole read. Two entries with the
        // same "index" are both kept, as nothing here compares them.
        for (const Json& entry : ZV_TRY(core::read_array(*stints))) {
            out.stints.push_back(ZV_TRY(read_activation_stint_override(entry)));
        }
    }
    if (const Json* on_miss = activation_present(object, "onMiss")) out.on_miss = ZV_TRY(read_activation_on_miss(*on_miss));
    return out;
}

std::expected<PresetSource, JsonError> read_activation_preset(const Json& object) {
    // Runs before any member is read, so a preset carrying "phaseId" is refused for that name even
    // when "lang" is missing too.
    ZV_TRY(activation_only_members(object, kActivationPresetMembers, "kind"));
    PresetSource out;
    const auto lang = object.find("lang");
    if (lang == object.end()) return std::unexpected(core::missing_field("lang"));
    out.language = ZV_TRY(read_activation_language(*lang));
    if (const Json* type = activation_present(object, "sessionType")) {
        const std::string_view text = ZV_TRY(core::read_string(*type));
        out.session_type = programme_model::parse_practice_type(text);
        // A text the parser does not know must be an error: an empty session_type would otherwise
        // look the same as a request that left the member out.
        if (!out.session_type) return std::unexpected(core::invalid_value(*type, "fp1 to fp10 or quali"));
    }
    // An empty object still sets `overrides`, with no stints in it; only an absent or null member
    // leaves it unset.
    if (const Json* overrides = activation_present(object, "overrides")) out.overrides = ZV_TRY(read_activation_overrides(*overrides));
    return out;
}

std::expected<PreparationSource, JsonError> read_activation_preparation(const Json& object) {
    ZV_TRY(activation_only_members(object, kActivationPreparationMembers, "kind"));
    PreparationSource out;
    out.race_event_id = ZV_TRY(activation_required_text(object, "raceEventId"));
    out.phase_id = ZV_TRY(activation_required_text(object, "phaseId"));
    // The acknowledgement has to be given explicitly: left out, it stays false.
    if (const auto acknowledged = object.find("acknowledgeUnverified"); acknowledged != object.end()) {
        out.acknowledge_unverified = ZV_TRY(core::read_bool(*acknowledged));
    }
    return out;
}

}  // namespace

std::expected<ProgramActivateSource, JsonError> read_activate_source(const Json& value) {
    const Json& object = *ZV_TRY(activation_object_of(value, "a programme source object"));
    const auto kind = object.find("kind");
    if (kind == object.end()) return std::unexpected(core::missing_field("kind"));
    // The tag is settled first because it decides which member table applies to the rest of the
    // object.
    const std::string_view tag = ZV_TRY(core::read_string(*kind));
    if (tag == "preset") return ZV_TRY(read_activation_preset(object));
    if (tag == "preparation") return ZV_TRY(read_activation_preparation(object));
    return std::unexpected(core::unknown_variant(tag, kActivationSourceKinds));
}

}  // namespace zv::programmes
