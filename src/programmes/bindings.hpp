#pragma once

// The controller buttons bound to the two programme actions: the binding
// record and its rules, the conflicts that refuse a binding, and the
// "program-bindings.json" file that keeps the pair between runs.

#include "core/json.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zv::programmes {

// One bound control. Two bindings are the same control when both texts are
// equal byte for byte, which is why the rules below accept one spelling only.
struct ControlBinding {
    std::string device_stable_id;
    std::string control_id;

    bool operator==(const ControlBinding&) const = default;
};

// The slot a binding is set for.
enum class ProgrammeButtonAction : std::uint8_t { repeat, skip };

// Who owns a control among the input routes; the programme slots are 1 and 2.
enum class InputRouteAction : std::uint8_t { push_to_talk, repeat, skip };

std::string_view programme_button_action_text(ProgrammeButtonAction action);
// "repeat" or "skip"; any other value is refused.
std::expected<ProgrammeButtonAction, core::JsonError> read_programme_button_action(const core::Json& value);
std::string_view input_route_action_text(InputRouteAction action);

// The content of "program-bindings.json" (schema version 1).
struct ProgramBindings {
    std::optional<ControlBinding> repeat = std::nullopt;
    std::optional<ControlBinding> skip = std::nullopt;

    bool operator==(const ProgramBindings&) const = default;
    const std::optional<ControlBinding>& slot(ProgrammeButtonAction action) const {
        return action == ProgrammeButtonAction::repeat ? repeat : skip;
    }
    std::optional<ControlBinding>& slot(ProgrammeButtonAction action) {
        return action == ProgrammeButtonAction::repeat ? repeat : skip;
    }
};

// Why a binding command refuses; `owner` is set for control_already_bound only.
struct BindingError {
    enum class Code : std::uint8_t { control_already_bound, typing_key, invalid_binding, input_unavailable, storage };
    Code code = Code::storage;
    InputRouteAction owner = InputRouteAction::push_to_talk;

    bool operator==(const BindingError&) const = default;
};

// {"code"} with "action" for control_already_bound.
core::Json binding_error_json(const BindingError& error);

// How a binding classifies: not a control at all, a typing key, or a control
// a programme action may have.
enum class BindingClass : std::uint8_t { invalid = 0, refused_key = 1, acceptable = 2 };

// "raw:" and 64 lower-case hex digits; "key:<1..254>:<e0|e1|normal>" or
// "hid:<0..255>:9:<1..65535>:<0..65535>" of at most 128 bytes. Numbers are
// plain decimals without sign or leading zero, so one control has one text.
bool is_valid_control_binding(const ControlBinding& binding);
// A keyboard key that types text (letters, digits, punctuation, the keypad, enter).
bool is_typing_key(const ControlBinding& binding);
BindingClass classify_control_binding(const ControlBinding& binding);

// What refuses `candidate` for `slot`, in this order: not valid, a typing
// key, the push-to-talk control, the other slot's control. None: accepted.
std::optional<BindingError> check_binding_conflict(const ProgramBindings& current, ProgrammeButtonAction slot,
                                                   const ControlBinding& candidate,
                                                   std::span<const ControlBinding> push_to_talk);

// The outcome of check_binding_conflict as one code, as the listener and the
// bindings commands exchange it: the reserved (push-to-talk) control 0, the
// other programme slot 1 (repeat) or 2 (skip), a typing key 3, not a control
// 4, free 7.
enum class BindingCheck : std::uint8_t {
    reserved = 0,
    bound_to_repeat = 1,
    bound_to_skip = 2,
    refused_key = 3,
    invalid = 4,
    free = 7,
};
// Only the refusals check_binding_conflict gives have a code; any other
// refusal is taken for `invalid`, so it never reads as free.
BindingCheck binding_check_code(const std::optional<BindingError>& refusal);

// Every bound slot valid and not a typing key, and the two not the same control.
bool is_valid_program_bindings(const ProgramBindings& bindings);

// A binding as a request or file value: {"deviceStableId", "controlId"} or
// the array of the two texts; any other key or length is refused.
std::expected<ControlBinding, core::JsonError> control_binding_from_json(const core::Json& value);
core::Json control_binding_json(const ControlBinding& binding);

// ---- the bindings file ---------------------------------------------------------

inline constexpr std::string_view kProgramBindingsFileName = "program-bindings.json";
inline constexpr std::size_t kProgramBindingsFileLimit = 4096;

// {"schemaVersion":1,"repeat":…,"skip":…}, compact, keys in this order.
std::string program_bindings_text(const ProgramBindings& bindings);
// "schemaVersion" required and 1, no other key, a missing slot reads as null.
std::expected<ProgramBindings, core::JsonError> program_bindings_from_text(std::string_view text);

enum class BindingsFileProblem : std::uint8_t { missing, not_regular, too_large, unreadable, malformed, invalid };
std::string_view bindings_file_problem_text(BindingsFileProblem problem);

// The stored pair, read only from a regular file of at most 4096 bytes and
// kept only when valid; the file itself is never changed here.
std::expected<ProgramBindings, BindingsFileProblem> load_program_bindings(const std::filesystem::path& path);

// Writes the pair through a temporary sibling and a rename, creating missing
// folders; a text over 4096 bytes is never written. On failure the previous
// file is as it was.
std::expected<void, std::string> store_program_bindings(const std::filesystem::path& path,
                                                        const ProgramBindings& bindings);

}  // namespace zv::programmes
