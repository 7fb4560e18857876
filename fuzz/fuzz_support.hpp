#pragma once

// What every fuzz target needs: silence and a hard stop on a broken promise.

#include "core/log.hpp"

namespace zv::fuzz {

// Logging off once per process: the readers log what they refuse, which
// would bury the fuzzer's own output and slow every run.
inline void quiet_logs() {
    static const bool done = [] {
        core::log::Options quiet;
        quiet.filter = *core::log::parse_filter("off");
        core::log::init(std::move(quiet));
        return true;
    }();
    (void)done;
}

// A property of the reader that did not hold: stop, so that libFuzzer keeps
// the input.
inline void require(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace zv::fuzz
