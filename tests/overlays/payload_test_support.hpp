#pragma once

// A payload's JSON text as its writer appends it, for tests that compare it
// with hand-written text.

#include <string>

namespace zv::overlays::testing {

template <class Payload>
std::string json_of(const Payload& p, void (*write)(const Payload&, std::string&)) {
    std::string out;
    write(p, out);
    return out;
}

}  // namespace zv::overlays::testing
