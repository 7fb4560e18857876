/*
 * Checks the binding rules and their JSON forms on values alone, without files or a listener. A
 * candidate is judged by itself first, for spelling and then for being a typing key; only after
 * that is it compared with push-to-talk, and last with the other slot. The first check that fails
 * gives the error. The later tests cover the pair as a whole, its file text, the view sent out and
 * the names of the programme actions, mostly as tables of input and expected result.
 */
#include "programmes/action.hpp"
#include "programmes/bindings.hpp"
#include "programmes/bindings_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::programmes {
namespace {

using core::Json;

const std::string kDeviceA = "raw:" + std::string(64, 'a');
// Sixteen digits and 48 more make the 64 that an id needs, and every hex digit occurs at least
// once.
const std::string kDeviceB = "raw:0123456789abcdef" + std::string(48, 'f');

ControlBinding control(std::string control_id, const std::string& device = kDeviceA) {
    return ControlBinding{device, std::move(control_id)};
}

TEST(ProgrammeBindingRules, ValidityAndTypingKeys) {
    struct Case {
        ControlBinding binding;
        bool valid;
        // Has a meaning only when valid is true; in the other rows it is just filled in.
        bool typing;
    };
    // The last part of a key's name matters as much as its number: 28 is a typing key as normal
    // and as e0, but not as e1. The hid rows stand on both sides of the limits: 255 and 65535 are
    // accepted, 256 and 65536 are not. Numbers must be in their shortest form, since two spellings
    // of one control would compare as different and get past the conflict check.
    const std::vector<Case> cases = {
        {control("key:59:normal"), true, false},   // F1
        {control("key:1:normal"), true, false},    // Escape
        {control("key:29:normal"), true, false},   // Ctrl
        {control("key:42:normal"), true, false},   // Shift
        {control("key:71:e0"), true, false},       // Home, not the keypad 7
        {control("key:28:e1"), true, false},
        {control("hid:3:9:1:0"), true, false},
        {control("hid:255:9:65535:65535", kDeviceB), true, false},
        {control("key:30:normal"), true, true},    // A
        {control("key:2:normal"), true, true},     // 1
        {control("key:28:normal"), true, true},    // Enter
        {control("key:28:e0"), true, true},        // keypad Enter
        {control("key:53:e0"), true, true},        // keypad /
        {control("key:57:normal"), true, true},    // Space
        {control("key:83:normal"), true, true},    // keypad .
        {control("key:86:normal"), true, true},
        {control("key:0:normal"), false, false},
        {control("hid:3:9:1:" + std::string(119, '0')), false, false},  // 129 bytes, the index padded with zeros
        {control("key:255:normal"), false, false},
        {control("key:59:e2"), false, false},
        {control("key:059:normal"), false, false},  // one control, one spelling
        {control("key:+59:normal"), false, false},
        {control("key:59:normal:"), false, false},
        {control("hid:3:8:1:0"), false, false},     // not the button page
        {control("hid:3:9:0:0"), false, false},
        {control("hid:256:9:1:0"), false, false},
        {control("hid:3:9:65536:0"), false, false},
        {control("hid:3:9:1"), false, false},
        {control("key:59:normal", "raw:" + std::string(63, 'a')), false, false},
        {control("key:59:normal", "raw:" + std::string(64, 'A')), false, false},
        {control("key:59:normal", "RAW:" + std::string(64, 'a')), false, false},
        {control("key:59:normal", "raw:" + std::string(64, 'g')), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.binding.device_stable_id + " " + c.binding.control_id);
        EXPECT_EQ(is_valid_control_binding(c.binding), c.valid);
        // is_typing_key is asked only about valid bindings, so these tests promise nothing about
        // its answer for others.
        if (c.valid) {
            EXPECT_EQ(is_typing_key(c.binding), c.typing);
        }
        // The class joins both answers, with invalid taking precedence over the typing key.
        EXPECT_EQ(classify_control_binding(c.binding), !c.valid   ? BindingClass::invalid
                                                       : c.typing ? BindingClass::refused_key
                                                                  : BindingClass::acceptable);
    }
}

TEST(ProgrammeBindingRules, ConflictsAreCheckedInOrder) {
    using Code = BindingError::Code;
    const ControlBinding f1 = control("key:59:normal");
    const ControlBinding f2 = control("key:60:normal");
    const ControlBinding button = control("hid:3:9:1:0", kDeviceB);
    const ProgramBindings current{.repeat = f1, .skip = f2};
    // The overlaps are deliberate. F2 is both the skip binding and a push-to-talk control, and key
    // 30 is both a typing key and a push-to-talk control, so the error returned shows which check
    // came first.
    const std::vector<ControlBinding> push_to_talk{f2, control("key:30:normal")};
    const auto repeat = ProgrammeButtonAction::repeat;
    const auto skip = ProgrammeButtonAction::skip;

    struct Case {
        ProgrammeButtonAction slot;
        ControlBinding candidate;
        std::optional<BindingError> expected;
        // The short form of the same refusal, where the action inside the error decides between
        // reserved, bound_to_repeat and bound_to_skip.
        BindingCheck code;
    };
    // F2 on repeat is reported as push-to-talk's although skip holds it too, and key 30 as a
    // typing key although push-to-talk holds it. F1 on repeat is free because a slot does not
    // conflict with itself, but the same control on skip is refused.
    const std::vector<Case> cases = {
        {repeat, button, std::nullopt, BindingCheck::free},
        {repeat, f1, std::nullopt, BindingCheck::free},  // the slot's own control again
        {repeat, f2, BindingError{Code::control_already_bound, InputRouteAction::push_to_talk}, BindingCheck::reserved},
        {skip, f1, BindingError{Code::control_already_bound, InputRouteAction::repeat}, BindingCheck::bound_to_repeat},
        {repeat, control("key:30:normal"), BindingError{Code::typing_key}, BindingCheck::refused_key},
        {repeat, control("key:0:normal"), BindingError{Code::invalid_binding}, BindingCheck::invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.candidate.control_id);
        const auto refusal = check_binding_conflict(current, c.slot, c.candidate, push_to_talk);
        EXPECT_EQ(refusal, c.expected);
        EXPECT_EQ(binding_check_code(refusal), c.code);
    }
    // Without push-to-talk the other slot is what refuses.
    EXPECT_EQ(check_binding_conflict(current, repeat, f2, {}),
              (BindingError{Code::control_already_bound, InputRouteAction::skip}));
    // With the list empty, the same candidate that read as reserved above now reads as bound to
    // skip.
    EXPECT_EQ(binding_check_code(check_binding_conflict(current, repeat, f2, {})), BindingCheck::bound_to_skip);
    // Refusals that are not about the binding never read as free.
    EXPECT_EQ(binding_check_code(BindingError{Code::storage}), BindingCheck::invalid);
    // The action key is written only when the error names one; the typing key error below has the
    // code alone.
    EXPECT_EQ(binding_error_json(BindingError{Code::control_already_bound, InputRouteAction::skip}).dump(),
              R"({"code":"controlAlreadyBound","action":"skip"})");
    EXPECT_EQ(binding_error_json(BindingError{Code::typing_key}).dump(), R"({"code":"typingKey"})");
}

TEST(ProgrammeBindingRules, PairValidity) {
    const ControlBinding f1 = control("key:59:normal");
    // Unset slots break no rule, so an empty pair is valid. A set slot must pass the same checks
    // as a new candidate, and the two must differ.
    EXPECT_TRUE(is_valid_program_bindings({}));
    EXPECT_TRUE(is_valid_program_bindings({.repeat = f1, .skip = control("key:60:normal")}));
    EXPECT_FALSE(is_valid_program_bindings({.repeat = f1, .skip = f1}));
    EXPECT_FALSE(is_valid_program_bindings({.repeat = control("key:30:normal")}));
    EXPECT_FALSE(is_valid_program_bindings({.skip = control("hid:3:9:0:0")}));
}

TEST(ProgrammeBindingRules, BindingFromJson) {
    const std::string device = "\"" + kDeviceA + "\"";
    // A binding reads from an object with its keys in either order, or from an array of exactly
    // two texts, device first. A missing or extra part refuses both forms, and so does a number
    // where text is expected.
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"deviceStableId":)" + device + R"(,"controlId":"key:59:normal"})", true},
        {R"({"controlId":"key:59:normal","deviceStableId":)" + device + "}", true},
        {"[" + device + R"(,"key:59:normal"])", true},
        {"[" + device + "]", false},
        {"[" + device + R"(,"key:59:normal","x"])", false},
        {R"({"deviceStableId":)" + device + R"(,"controlId":"key:59:normal","x":1})", false},
        {R"({"deviceStableId":)" + device + "}", false},
        {R"({"deviceStableId":)" + device + R"(,"controlId":59})", false},
        {R"("key:59:normal")", false},
    };
    for (const auto& [text, reads] : cases) {
        SCOPED_TRACE(text);
        auto value = core::parse_strict(text);
        // Every text here is sound JSON, so a row marked false is refused by
        // control_binding_from_json and not by the parser.
        ASSERT_TRUE(value);
        auto binding = control_binding_from_json(*value);
        ASSERT_EQ(binding.has_value(), reads) << (binding ? "" : binding.error().message);
        if (reads) {
            EXPECT_EQ(*binding, control("key:59:normal"));
        }
    }
}

TEST(ProgrammeBindingRules, FileTextKeepsItsKeyOrderAndReadsBack) {
    // Leaving repeat unset shows that an empty slot is written as null and keeps its place before
    // skip.
    const ProgramBindings bindings{.repeat = std::nullopt, .skip = control("hid:3:9:1:0")};
    const std::string text = program_bindings_text(bindings);
    EXPECT_EQ(text, R"({"schemaVersion":1,"repeat":null,"skip":{"deviceStableId":")" + kDeviceA +
                        R"(","controlId":"hid:3:9:1:0"}})");
    auto back = program_bindings_from_text(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, bindings);
    // A missing slot reads as null; the version is required and must be 1.
    EXPECT_EQ(program_bindings_from_text(R"({"schemaVersion":1})").value(), ProgramBindings{});
    EXPECT_FALSE(program_bindings_from_text(R"({"repeat":null})"));
    EXPECT_FALSE(program_bindings_from_text(R"({"schemaVersion":2})"));
    // 1.0 equals 1 as a number, but it is written as a fraction, and the version has to be an
    // integer.
    EXPECT_FALSE(program_bindings_from_text(R"({"schemaVersion":1.0})"));
}

TEST(ProgrammeBindingsView, JsonShape) {
    const ControlBinding f1 = control("key:59:normal");
    const ControlBinding pressed = control("key:60:normal");
    ListenerView listener;
    listener.listening = true;
    // The record is shown as it stands. Its error says repeat holds the control, although repeat
    // is F1 and the pressed control is another, so building the view does not judge the detection
    // again.
    listener.detection = DetectionRecord{ProgrammeButtonAction::skip, DetectionState::rejected, pressed,
                                         BindingError{BindingError::Code::control_already_bound,
                                                      InputRouteAction::repeat}};
    // Separate from the error inside the detection; the view carries both, each in its own place.
    listener.error = BindingError{BindingError::Code::input_unavailable};
    const std::vector<ControlBinding> push_to_talk{f1};

    // F1 is in the push-to-talk list, so the repeat slot comes out shadowed. The control inside
    // the detection has no shadowedBy key, as only the slots carry one.
    const auto view = build_bindings_view({.repeat = f1}, listener, push_to_talk);
    // The opening shared by every binding in the expected text, left unfinished so that each use
    // adds its own control and closing brace.
    const std::string b = "{\"deviceStableId\":\"" + kDeviceA + "\",\"controlId\":";
    EXPECT_EQ(core::write_json(bindings_view_json(view)),
              R"({"schemaVersion":1,"holdMs":1000,"detectionWindowMs":10000,"repeat":)" + b +
                  R"("key:59:normal","shadowedBy":"pushToTalk"},"skip":null,"listening":true,)"
                  R"("detection":{"action":"skip","state":"rejected","control":)" + b +
                  R"("key:60:normal"},"error":{"code":"controlAlreadyBound","action":"repeat"}},)"
                  R"("error":{"code":"inputUnavailable"}})");

    // Nothing listening and nothing detected: the quiet form of the view.
    const auto quiet = build_bindings_view({.skip = pressed}, ListenerView{}, push_to_talk);
    // The list still holds F1, but skip is bound to another control, so shadowedBy is written as
    // null.
    EXPECT_EQ(core::write_json(bindings_view_json(quiet)),
              R"({"schemaVersion":1,"holdMs":1000,"detectionWindowMs":10000,"repeat":null,"skip":)" + b +
                  R"("key:60:normal","shadowedBy":null},"listening":false,"detection":null,"error":null})");
}

TEST(ProgrammeAction, ReadsNamesAndTheSingleKeyForm) {
    // An action is a bare name or an object with that name as its only key and null as its value.
    // Two keys, none, or a value such as {} are refused, and so is a name in the wrong case.
    const std::vector<std::pair<std::string, std::optional<ProgrammeAction>>> cases = {
        {R"("repeat")", ProgrammeAction::repeat},
        {R"("skip")", ProgrammeAction::skip},
        {R"("resume")", ProgrammeAction::resume},
        {R"("deactivate")", ProgrammeAction::deactivate},
        {R"({"skip":null})", ProgrammeAction::skip},
        {R"({"skip":null,"repeat":null})", std::nullopt},
        {R"({"skip":{}})", std::nullopt},
        {R"({})", std::nullopt},
        {R"("Skip")", std::nullopt},
        {"1", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        // The text has to parse before it gets here, so the refusals in the table come from
        // reading the action.
        auto action = read_programme_action(core::parse_strict(text).value());
        ASSERT_EQ(action.has_value(), expected.has_value());
        if (expected) {
            EXPECT_EQ(*action, *expected);
        }
    }
    // An unknown name has an error kind of its own, and its message lists the accepted names in a
    // fixed order.
    auto stop = read_programme_action(Json("stop"));
    ASSERT_FALSE(stop);
    EXPECT_EQ(stop.error().kind, core::JsonErrorKind::UnknownVariant);
    EXPECT_EQ(stop.error().message,
              "unknown variant `stop`, expected one of `repeat`, `skip`, `resume`, `deactivate`");
}

}  // namespace
}  // namespace zv::programmes
