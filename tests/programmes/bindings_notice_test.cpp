/*
 * Sends reasons through a front end whose emit function records the event name and the payload
 * text, then compares the whole list, so order, number and repeats all count. The reasons share
 * one event name and differ only in the payload. The value 9, cast from a plain number, goes out
 * as saved, so an unexpected value still sends a notice. A front end without an emit function is
 * passed over quietly.
 */
#include "programmes/bindings_notice.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::programmes {
namespace {

TEST(BindingsChangeNotice, SendsEachReasonInOrderToEveryWindow) {
    std::vector<std::pair<std::string, std::string>> sent;
    // The event name and payload are turned into strings of their own, so the record does not
    // depend on the arguments after the call.
    ProgrammeFrontEnd front_end{.data_folder = nullptr, .emit = [&sent](std::string_view event, const core::Json& payload) {
        sent.emplace_back(std::string(event), core::write_json(payload));
    }};
    for (const auto reason : {BindingsChangeReason::detecting, BindingsChangeReason::detected, BindingsChangeReason::saved,
                              BindingsChangeReason::input_lost, static_cast<BindingsChangeReason>(9)}) {
        emit_bindings_changed(front_end, reason);
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"divuved-program-bindings-changed", R"({"reason":"detecting"})"},
        {"divuved-program-bindings-changed", R"({"reason":"detected"})"},
        {"divuved-program-bindings-changed", R"({"reason":"saved"})"},
        {"divuved-program-bindings-changed", R"({"reason":"inputLost"})"},
        {"divuved-program-bindings-changed", R"({"reason":"saved"})"},
    };
    EXPECT_EQ(sent, expected);

    // Without a desktop side there is no one to tell.
    emit_bindings_changed(ProgrammeFrontEnd{}, BindingsChangeReason::failed);
}

}  // namespace
}  // namespace zv::programmes
