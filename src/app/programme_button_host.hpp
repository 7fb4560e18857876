#pragma once

// What the programme's button listener reaches of the rest of the
// application: the running programme through the programme actions, and the
// front end for the bindings change notice.

#include "programmes/program_buttons.hpp"

#include <vector>

namespace zv::app {

struct Services;

class AppButtonHost final : public programmes::ProgrammeButtonHost {
public:
    explicit AppButtonHost(Services& services) : services_(services) {}

    bool held_button_programme_active() override;
    programmes::HeldButtonOutcome held_button_act(programmes::ProgrammeButtonAction action) override;
    // The voice's push-to-talk control, so that a control bound there is recognised.
    std::vector<programmes::ControlBinding> push_to_talk_bindings() override;
    void emit_bindings_change(programmes::BindingsChangeReason reason) override;

private:
    Services& services_;
};

}  // namespace zv::app
