#pragma once

// Gives the simulators' shared objects names of this test's own for the life of
// the object, so suites that run side by side never meet in one object.

#include <unistd.h>

#include <atomic>
#include <string>

#include "support/scoped_env.hpp"

namespace zv::test {

class ShmPrefix {
public:
    ShmPrefix() : prefix_(next()), env_("ZARNEL_SHM_PREFIX", prefix_) {}
    const std::string& prefix() const { return prefix_; }

private:
    static std::string next() {
        static std::atomic<unsigned> counter{0};
        return "zvtest-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-";
    }
    std::string prefix_;
    ScopedEnv env_;
};

}  // namespace zv::test
