#pragma once

// The executable an end-to-end suite starts: the one this build made, or the
// one the environment variable `variable` names. scripts/test names the
// release build's executables, so that the end-to-end tier runs what ships.

#include <cstdlib>

namespace zv::test {

inline const char* program_under_test(const char* variable, const char* built) {
    const char* named = std::getenv(variable);
    return named != nullptr && *named != '\0' ? named : built;
}

}  // namespace zv::test
