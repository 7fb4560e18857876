// Runs the tests' stand-in of the hosted backend by hand:
//
//   fake_backend [--port N] [--http] [--ca-dir DIR] [--reply METHOD PATH STATUS FILE]...
//
// It plays the hosted functions as the end-to-end suites do (a device sign-in
// that approves one account at once, the token check, the session and lap
// registrations, the corner generation functions, the presign function and
// the object store), prints its origin and the certificate authority's file,
// then one line per request, until interrupted. A --reply replaces the
// answer of one route. The authority is kept in DIR (by default
// ~/.cache/zarnel-fake-backend), so a build configured once with
// ZV_BACKEND_CA_FILE pointing at it trusts every later run.

#include "support/fake_backend.hpp"
#include "support/fake_generation_cloud.hpp"
#include "support/fake_hosted_account.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> g_stop{false};

// The account every sign-in approves.
constexpr const char* kAccount = "6f1c2a4e-93b7-4d21-8a55-0c3e9d7f1b26";

void on_signal(int) { g_stop.store(true); }

std::filesystem::path default_ca_folder() {
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && *cache != '\0') {
        return std::filesystem::path(cache) / "zarnel-fake-backend";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::filesystem::path(home) / ".cache" / "zarnel-fake-backend";
    }
    return std::filesystem::temp_directory_path() / "zarnel-fake-backend";
}

struct ScriptedRoute {
    std::string method;
    std::string path;
    zv::test::FakeReply reply;
};

int usage() {
    std::cerr << "usage: fake_backend [--port N] [--http] [--ca-dir DIR] [--reply METHOD PATH STATUS FILE]...\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    zv::test::FakeBackendOptions options;
    options.ca_folder = default_ca_folder();
    std::vector<ScriptedRoute> routes;
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        for (std::size_t i = 0; i < args.size(); ++i) {
            const auto value = [&]() -> const std::string& {
                if (i + 1 >= args.size()) throw std::invalid_argument(args[i] + " needs a value");
                return args[++i];
            };
            if (args[i] == "--port") {
                options.port = std::stoi(value());
            } else if (args[i] == "--http") {
                options.https = false;
            } else if (args[i] == "--ca-dir") {
                options.ca_folder = value();
            } else if (args[i] == "--reply") {
                ScriptedRoute route;
                route.method = value();
                route.path = value();
                route.reply.status = std::stoi(value());
                std::ifstream file(value(), std::ios::binary);
                if (!file) throw std::invalid_argument("cannot read the reply file " + args[i]);
                std::ostringstream body;
                body << file.rdbuf();
                route.reply.body = body.str();
                routes.push_back(std::move(route));
            } else {
                return usage();
            }
        }
    } catch (const std::exception& failure) {
        std::cerr << "fake_backend: " << failure.what() << "\n";
        return usage();
    }

    try {
        zv::test::FakeBackend backend(options);
        zv::test::route_device_sign_in(backend, kAccount, zv::test::account_token(kAccount));
        zv::test::CloudTables tables(backend);
        zv::test::FakeGenerationCloud generations(backend, kAccount, false);
        tables.take_generations_to(generations);
        for (auto& route : routes) backend.route(route.method, route.path, std::move(route.reply));
        std::cout << "origin: " << backend.origin() << "\n";
        if (!backend.ca_file().empty()) std::cout << "ca_file: " << backend.ca_file().string() << "\n";
        std::cout << std::flush;

        std::signal(SIGINT, on_signal);
        std::signal(SIGTERM, on_signal);
        std::size_t printed = 0;
        while (!g_stop.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const auto seen = backend.requests();
            for (; printed < seen.size(); ++printed) {
                const auto& request = seen[printed];
                std::cout << request.method << " " << request.path << (request.query.empty() ? "" : "?")
                          << request.query << " (" << request.body.size() << " bytes)\n";
            }
            std::cout << std::flush;
        }
    } catch (const std::exception& failure) {
        std::cerr << "fake_backend: " << failure.what() << "\n";
        return 1;
    }
    return 0;
}
