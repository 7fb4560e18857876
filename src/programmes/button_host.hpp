#pragma once

// What the programme's button listener reaches on the programmes' record:
// the running programme through the programme actions, and the front end
// for the bindings change notice; the push-to-talk control, which belongs to
// the voice, is handed in by the application.

#include "programmes/commands.hpp"
#include "programmes/program_buttons.hpp"

#include <functional>
#include <utility>
#include <vector>

namespace zv::programmes {

class RecordButtonHost final : public ProgrammeButtonHost {
public:
    using PushToTalkBindings = std::function<std::vector<ControlBinding>()>;

    RecordButtonHost(ProgrammeServices& services, PushToTalkBindings push_to_talk)
        : services_(services), push_to_talk_(std::move(push_to_talk)) {}

    bool held_button_programme_active() override;
    HeldButtonOutcome held_button_act(ProgrammeButtonAction action) override;
    // So that a control bound to the push-to-talk is recognised.
    std::vector<ControlBinding> push_to_talk_bindings() override;
    void emit_bindings_change(BindingsChangeReason reason) override;

private:
    ProgrammeServices& services_;
    PushToTalkBindings push_to_talk_;
};

}  // namespace zv::programmes
