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
#include "support/stand_in_runner.hpp"

#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The account every sign-in approves.
constexpr const char* kAccount = "6f1c2a4e-93b7-4d21-8a55-0c3e9d7f1b26";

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
    options.ca_folder = zv::test::default_stand_in_ca_folder();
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
        zv::test::print_requests_until_interrupted(backend, std::cout, [](const zv::test::RecordedRequest& request) {
            return request.method + " " + request.path + (request.query.empty() ? "" : "?") + request.query + " (" +
                   std::to_string(request.body.size()) + " bytes)";
        });
    } catch (const std::exception& failure) {
        std::cerr << "fake_backend: " << failure.what() << "\n";
        return 1;
    }
    return 0;
}
