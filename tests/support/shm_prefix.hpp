#pragma once

// Gives the simulators' shared objects names of this test's own for the life of
// the object, so suites that run side by side never meet in one object.

#include <unistd.h>

#include <atomic>
#include <random>
#include <string>

#include "support/scoped_env.hpp"

namespace zv::test {

class ShmPrefix {
public:
    ShmPrefix() : prefix_(next()), env_("ZARNEL_SHM_PREFIX", prefix_) {}
    const std::string& prefix() const { return prefix_; }

private:
    // The process id alone is not enough: a run killed before its objects
    // went leaves them behind, and a later run may get the same id.
    static std::string next() {
        static std::atomic<unsigned> counter{0};
        static const std::string run = std::to_string(std::random_device{}());
        return "zvtest-" + std::to_string(::getpid()) + "-" + run + "-" + std::to_string(counter++) + "-";
    }
    std::string prefix_;
    ScopedEnv env_;
};

}  // namespace zv::test
