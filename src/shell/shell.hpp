#pragma once

// The desktop shell as the application uses it, one interface per area:
// windows, tray and menus, dialogs, the front-end bridge, lifecycle and the
// updater. `Shell` is all of them together; a caller takes the narrowest area
// it needs, so that another shell (a windowed one) takes the place of the
// headless one without touching the callers.

#include "core/main_window.hpp"
#include "shell/dialogs.hpp"
#include "shell/front_end.hpp"
#include "shell/lifecycle.hpp"
#include "shell/tray.hpp"
#include "shell/updates.hpp"
#include "shell/windows.hpp"

namespace zv::shell {

using core::kMainWindowLabel;

class Shell : public Windows, public Tray, public Dialogs, public FrontEnd, public Lifecycle, public Updates {
public:
    ~Shell() override = default;
};

}  // namespace zv::shell
