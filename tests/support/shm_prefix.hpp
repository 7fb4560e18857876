#pragma once

// Gives the simulators' shared objects names of this test's own for the life of
// the object, so suites that run side by side never meet in one object, and
// removes every object under those names when it ends.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/scoped_env.hpp"

namespace zv::test {

// Where the system keeps the shared-memory objects and, as "sem." + name, the
// named semaphores.
inline const std::filesystem::path kSharedObjectFolder = "/dev/shm";

class ShmPrefix {
public:
    ShmPrefix() : prefix_(next()), env_("ZARNEL_SHM_PREFIX", prefix_) {}
    // A player killed before its own clean-up (or one that never had any)
    // leaves its objects behind: they go here, declared before the player so
    // that it is gone by then.
    ~ShmPrefix() { remove_objects(prefix_); }
    ShmPrefix(const ShmPrefix&) = delete;
    ShmPrefix& operator=(const ShmPrefix&) = delete;
    const std::string& prefix() const { return prefix_; }

    // The objects and semaphores in the folder whose names start with `prefix`.
    static std::vector<std::string> objects_under(std::string_view prefix) {
        std::vector<std::string> found;
        std::error_code error;
        for (std::filesystem::directory_iterator it(kSharedObjectFolder, error), end; !error && it != end;
             it.increment(error)) {
            std::string file = it->path().filename();
            std::string_view name = file;
            if (name.starts_with("sem.")) name.remove_prefix(4);
            if (name.starts_with(prefix)) found.push_back(std::move(file));
        }
        return found;
    }

private:
    static void remove_objects(std::string_view prefix) {
        for (const std::string& file : objects_under(prefix)) {
            std::error_code ignored;
            std::filesystem::remove_all(kSharedObjectFolder / file, ignored);
        }
    }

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
