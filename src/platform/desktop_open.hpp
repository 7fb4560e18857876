#pragma once

// Hands a folder or a web address to the desktop's default handler (the file
// manager, the browser). The target goes to the handler as one argument of
// its own, never through a shell; callers check what they hand over first.

#include <expected>
#include <string>
#include <string_view>

namespace zv::platform {

// Returns once the handler runs; it is reaped in the background and a failure
// it reports later is only logged (the handler may wait for the program it
// starts). Fails with a display text when it cannot be started; a target
// that the handler could read as an option (a leading "-") or that holds a
// control character is refused without starting it.
std::expected<void, std::string> open_with_desktop(std::string_view target);

}  // namespace zv::platform
