#pragma once

// The process-wide set-up of the HTTP library, done once for every client in
// the program (the crash reporter, the track-map fetch, the backend client).

namespace zv::platform {

// Sets the library up on the first call; whether that succeeded, on every call.
bool http_library_ready();

}  // namespace zv::platform
