#include "support/stand_in_runner.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

namespace zv::test {

namespace {

// Never reset, so a later call in the same process prints the origin and returns without printing
// requests.
std::atomic<bool> g_interrupted{false};

void on_signal(int) { g_interrupted.store(true); }

}  // namespace

std::filesystem::path default_stand_in_ca_folder() {
    // An empty variable counts as unset; otherwise the path would be relative to the working
    // directory.
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && *cache != '\0') {
        return std::filesystem::path(cache) / "zarnel-fake-backend";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::filesystem::path(home) / ".cache" / "zarnel-fake-backend";
    }
    return std::filesystem::temp_directory_path() / "zarnel-fake-backend";
}

void print_requests_until_interrupted(const FakeBackend& backend, std::ostream& out,
                                      const std::function<std::string(const RecordedRequest&)>& describe) {
    out << "origin: " << backend.origin() << "\n";
    if (!backend.ca_file().empty()) out << "ca_file: " << backend.ca_file().string() << "\n";
    out << std::flush;
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::size_t printed = 0;
    while (!g_interrupted.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Relies on the list only growing: `printed` carries over between passes, so each request
        // is printed once. A signal during the sleep still leaves this last pass to run.
        const auto seen = backend.requests();
        for (; printed < seen.size(); ++printed) out << describe(seen[printed]) << "\n";
        out << std::flush;
    }
}

}  // namespace zv::test
