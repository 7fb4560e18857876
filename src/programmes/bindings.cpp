/*
 * Decides which controls may be bound to the two programme actions and keeps the accepted pair in
 * a file. A binding is first checked for its spelling, then for being a typing key, and only then
 * compared with the push-to-talk controls and the other slot. The JSON readers check form alone,
 * so a pair read from text still has to pass is_valid_program_bindings, as load_program_bindings
 * makes sure. Storing does not check the pair, which leaves that to the caller. The functions
 * share no state; the file is the only thing that lasts between calls.
 */
#include "programmes/bindings.hpp"

#include "core/atomic_file.hpp"
#include "core/try.hpp"
#include "devices/input_routes.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>
#include <vector>

namespace zv::programmes {

namespace {

constexpr std::string_view kRawDevicePrefix = "raw:";
// Longer than any spelling accepted below: the longest, "hid:255:9:65535:65535", has 21 bytes. The
// limit only keeps oversized texts from being split at all.
constexpr std::size_t kControlIdLimit = 128;
constexpr std::uint32_t kHidButtonPage = 9;

// read_programme_button_action picks from this by position, so the order matters.
constexpr std::array<std::string_view, 2> kButtonActionNames{"repeat", "skip"};
constexpr std::array<std::string_view, 2> kBindingFields{"deviceStableId", "controlId"};
constexpr std::array<std::string_view, 3> kFileFields{"schemaVersion", "repeat", "skip"};

// Empty parts are kept, so a stray colon changes the count and the callers' size checks refuse it:
// "key:30:normal:" gives four parts, the last one empty. The parts are views into `text` and must
// not outlive it.
std::vector<std::string_view> split_colons(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto colon = text.find(':');
        parts.push_back(text.substr(0, colon));
        if (colon == std::string_view::npos) return parts;
        text.remove_prefix(colon + 1);
    }
}

// A plain decimal within [min, max]: digits only, no leading zero.
std::optional<std::uint32_t> decimal(std::string_view text, std::uint32_t min, std::uint32_t max) {
    // Five digits at most means the value cannot exceed 99999, so the conversion below cannot
    // overflow. "0" passes this line, "07" does not.
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops quietly at the first character that is no digit, so the end is compared
    // too: "12a" would otherwise read as 12. "65536" gets this far and falls to the range check.
    if (ec != std::errc{} || end != text.data() + text.size() || value < min || value > max) return std::nullopt;
    return value;
}

struct KeyControl {
    std::uint32_t scan_code;
    // A view into the control id that was parsed, valid only as long as that text.
    std::string_view extension;
};

// "key:30:normal" gives scan code 30 with "normal"; "key:255:e0" gives none, since 254 is the
// highest code taken.
std::optional<KeyControl> key_control(std::string_view control_id) {
    const auto parts = split_colons(control_id);
    if (parts.size() != 3 || parts[0] != "key") return std::nullopt;
    const auto scan = decimal(parts[1], 1, 254);
    if (!scan || (parts[2] != "e0" && parts[2] != "e1" && parts[2] != "normal")) return std::nullopt;
    return KeyControl{*scan, parts[2]};
}

// The page is read with the same lower and upper bound, so only "9" passes. "hid:0:9:1:0" is
// accepted, while "hid:0:9:0:0" fails because the fourth part starts at 1.
bool is_hid_button(std::string_view control_id) {
    const auto parts = split_colons(control_id);
    return parts.size() == 5 && parts[0] == "hid" && decimal(parts[1], 0, 255) &&
           decimal(parts[2], kHidButtonPage, kHidButtonPage) && decimal(parts[3], 1, 65535) &&
           decimal(parts[4], 0, 65535);
}

bool is_raw_device(std::string_view id) { return devices::has_digest_suffix(id, kRawDevicePrefix); }

// Applies to codes without an extension. The gaps are deliberate parts of the rule: 1, 29, 42, 54,
// 56 and 58 to 70, for instance, are not typing codes and stay bindable.
bool typing_scan_code(std::uint32_t code) {
    return (code >= 2 && code <= 28) || (code >= 30 && code <= 41) || (code >= 43 && code <= 53) || code == 55 ||
           code == 57 || (code >= 71 && code <= 83) || code == 86;
}

bool usable(const ControlBinding& binding) {
    return classify_control_binding(binding) == BindingClass::acceptable;
}

core::Json optional_binding_json(const std::optional<ControlBinding>& binding) {
    return binding ? control_binding_json(*binding) : core::Json(nullptr);
}

// There are two layers in the result: an absent or null slot is a success holding no binding,
// while a value of the wrong form is an error.
std::expected<std::optional<ControlBinding>, core::JsonError> optional_binding(const core::Json* value) {
    if (value == nullptr || value->is_null()) return std::optional<ControlBinding>{};
    return std::optional<ControlBinding>(ZV_TRY(control_binding_from_json(*value)));
}

}  // namespace

std::string_view programme_button_action_text(ProgrammeButtonAction action) {
    return action == ProgrammeButtonAction::repeat ? "repeat" : "skip";
}

std::expected<ProgrammeButtonAction, core::JsonError> read_programme_button_action(const core::Json& value) {
    const std::string_view name = ZV_TRY(core::read_string(value));
    if (name == kButtonActionNames[0]) return ProgrammeButtonAction::repeat;
    if (name == kButtonActionNames[1]) return ProgrammeButtonAction::skip;
    return std::unexpected(core::unknown_variant(name, kButtonActionNames));
}

std::string_view input_route_action_text(InputRouteAction action) {
    switch (action) {
        case InputRouteAction::push_to_talk: return "pushToTalk";
        case InputRouteAction::repeat: return "repeat";
        case InputRouteAction::skip: return "skip";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so compilers can
    // warn when a new action lacks a case.
    return "pushToTalk";
}

core::Json binding_error_json(const BindingError& error) {
    core::Json json = core::Json::object();
    switch (error.code) {
        case BindingError::Code::control_already_bound:
            json["code"] = "controlAlreadyBound";
            json["action"] = input_route_action_text(error.owner);
            break;
        case BindingError::Code::typing_key: json["code"] = "typingKey"; break;
        case BindingError::Code::invalid_binding: json["code"] = "invalidBinding"; break;
        case BindingError::Code::input_unavailable: json["code"] = "inputUnavailable"; break;
        case BindingError::Code::storage: json["code"] = "storage"; break;
    }
    return json;
}

bool is_valid_control_binding(const ControlBinding& binding) {
    // The length is tested before either parser splits the text.
    if (!is_raw_device(binding.device_stable_id) || binding.control_id.size() > kControlIdLimit) return false;
    return key_control(binding.control_id).has_value() || is_hid_button(binding.control_id);
}

// The extension is part of the key's identity: "key:71:normal" is a typing key, "key:71:e0" is
// not. An "e1" key never counts. A malformed id and a HID button both give false, so false alone
// does not mean the control may be bound.
bool is_typing_key(const ControlBinding& binding) {
    const auto key = key_control(binding.control_id);
    if (!key) return false;
    if (key->extension == "normal") return typing_scan_code(key->scan_code);
    return key->extension == "e0" && (key->scan_code == 28 || key->scan_code == 53);
}

BindingClass classify_control_binding(const ControlBinding& binding) {
    // Validity comes first because is_typing_key answers false for a malformed id, which would
    // then pass as acceptable.
    if (!is_valid_control_binding(binding)) return BindingClass::invalid;
    return is_typing_key(binding) ? BindingClass::refused_key : BindingClass::acceptable;
}

std::optional<BindingError> check_binding_conflict(const ProgramBindings& current, ProgrammeButtonAction slot,
                                                   const ControlBinding& candidate,
                                                   std::span<const ControlBinding> push_to_talk) {
    using Code = BindingError::Code;
    switch (classify_control_binding(candidate)) {
        case BindingClass::invalid: return BindingError{Code::invalid_binding};
        case BindingClass::refused_key: return BindingError{Code::typing_key};
        case BindingClass::acceptable: break;
    }
    // Equality covers the device as well as the control, so the same key on another keyboard does
    // not conflict.
    if (std::ranges::find(push_to_talk, candidate) != push_to_talk.end()) {
        return BindingError{Code::control_already_bound, InputRouteAction::push_to_talk};
    }
    // Only the opposite slot is compared, so setting a slot to the control it already has is
    // accepted. An empty opposite slot never equals a candidate.
    const auto other = slot == ProgrammeButtonAction::repeat ? ProgrammeButtonAction::skip
                                                             : ProgrammeButtonAction::repeat;
    if (current.slot(other) == candidate) {
        return BindingError{Code::control_already_bound,
                            other == ProgrammeButtonAction::repeat ? InputRouteAction::repeat : InputRouteAction::skip};
    }
    return std::nullopt;
}

// Refusing to bind the control of the skip slot to repeat, for example, comes back as
// bound_to_skip, code 2. Cases that break, and an owner outside the list, all end at the final
// return.
BindingCheck binding_check_code(const std::optional<BindingError>& refusal) {
    if (!refusal) return BindingCheck::free;
    switch (refusal->code) {
        case BindingError::Code::control_already_bound:
            switch (refusal->owner) {
                case InputRouteAction::push_to_talk: return BindingCheck::reserved;
                case InputRouteAction::repeat: return BindingCheck::bound_to_repeat;
                case InputRouteAction::skip: return BindingCheck::bound_to_skip;
            }
            break;
        case BindingError::Code::typing_key: return BindingCheck::refused_key;
        case BindingError::Code::invalid_binding:
        case BindingError::Code::input_unavailable:
        case BindingError::Code::storage: break;
    }
    return BindingCheck::invalid;
}

bool is_valid_program_bindings(const ProgramBindings& bindings) {
    if (bindings.repeat && !usable(*bindings.repeat)) return false;
    if (bindings.skip && !usable(*bindings.skip)) return false;
    // Two empty slots compare equal, so the test for a bound repeat is what lets an empty pair
    // count as valid.
    return !(bindings.repeat && bindings.repeat == bindings.skip);
}

// Checks the form of the record only. A control id such as "abc" is read without error and must
// still be classified before use.
std::expected<ControlBinding, core::JsonError> control_binding_from_json(const core::Json& value) {
    static constexpr core::RecordShape kShape{.name = "ControlBinding", .fields = kBindingFields};
    const auto record = ZV_TRY(core::Record::read(value, kShape));
    auto device = ZV_TRY(record.get<std::string>("deviceStableId"));
    auto control = ZV_TRY(record.get<std::string>("controlId"));
    return ControlBinding{std::move(device), std::move(control)};
}

core::Json control_binding_json(const ControlBinding& binding) {
    core::Json json = core::Json::object();
    json["deviceStableId"] = binding.device_stable_id;
    json["controlId"] = binding.control_id;
    return json;
}

// An empty slot is written as null, which optional_binding reads back as no binding, so a pair
// survives writing and reading.
std::string program_bindings_text(const ProgramBindings& bindings) {
    core::Json json = core::Json::object();
    json["schemaVersion"] = 1;
    json["repeat"] = optional_binding_json(bindings.repeat);
    json["skip"] = optional_binding_json(bindings.skip);
    return core::write_json(json);
}

std::expected<ProgramBindings, core::JsonError> program_bindings_from_text(std::string_view text) {
    const core::Json json = ZV_TRY(core::parse_strict(text, {.max_bytes = kProgramBindingsFileLimit}));
    // The file is an object; the array form a binding may take is not offered here.
    static constexpr core::RecordShape kShape{.name = "ProgramBindings", .fields = kFileFields, .allow_array = false};
    const auto record = ZV_TRY(core::Record::read(json, kShape));
    const auto version = ZV_TRY(record.get<std::uint32_t>("schemaVersion"));
    // Tested before the slots are read, so a file of another version is refused for its version
    // and not for what its slots hold.
    if (version != 1) return std::unexpected(core::invalid_value(*record.find("schemaVersion"), "schema version 1"));
    auto repeat = ZV_TRY(optional_binding(record.find("repeat")));
    auto skip = ZV_TRY(optional_binding(record.find("skip")));
    return ProgramBindings{std::move(repeat), std::move(skip)};
}

std::string_view bindings_file_problem_text(BindingsFileProblem problem) {
    switch (problem) {
        case BindingsFileProblem::missing: return "missing";
        case BindingsFileProblem::not_regular: return "not a regular file";
        case BindingsFileProblem::too_large: return "too large";
        case BindingsFileProblem::unreadable: return "unreadable";
        case BindingsFileProblem::malformed: return "malformed";
        case BindingsFileProblem::invalid: return "invalid bindings";
    }
    return "unreadable";
}

// The problem tells how far the file got: not read, read but not parsed, or parsed but against the
// binding rules. One unusable slot drops the whole pair, including a good binding in the other
// slot.
std::expected<ProgramBindings, BindingsFileProblem> load_program_bindings(const std::filesystem::path& path) {
    auto text = core::read_file_limited(path, kProgramBindingsFileLimit, {.regular_only = true});
    if (!text) {
        switch (text.error().kind) {
            case core::ReadFileErrorKind::not_found: return std::unexpected(BindingsFileProblem::missing);
            case core::ReadFileErrorKind::not_regular: return std::unexpected(BindingsFileProblem::not_regular);
            case core::ReadFileErrorKind::too_large: return std::unexpected(BindingsFileProblem::too_large);
            // An input or output error leaves the switch and is reported as unreadable below.
            case core::ReadFileErrorKind::io: break;
        }
        return std::unexpected(BindingsFileProblem::unreadable);
    }
    auto bindings = program_bindings_from_text(*text);
    if (!bindings) return std::unexpected(BindingsFileProblem::malformed);
    if (!is_valid_program_bindings(*bindings)) return std::unexpected(BindingsFileProblem::invalid);
    return std::move(*bindings);
}

std::expected<void, std::string> store_program_bindings(const std::filesystem::path& path,
                                                        const ProgramBindings& bindings) {
    const std::string text = program_bindings_text(bindings);
    // Loading refuses anything over the same limit, so a larger file could be written but never
    // read back. The test comes before any folder is made, so this refusal leaves the disk
    // untouched.
    if (text.size() > kProgramBindingsFileLimit) {
        return std::unexpected("the bindings take " + std::to_string(text.size()) + " bytes, more than " +
                               std::to_string(kProgramBindingsFileLimit));
    }
    std::error_code ec;
    // A bare file name has no parent and leaves `ec` clear. Folders that already exist are no
    // error, and folders made here stay even if the write then fails.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected("cannot create " + path.parent_path().string() + ": " + ec.message());
    return core::write_file_atomic(path, text, core::kPrivateFileMode);
}

}  // namespace zv::programmes
