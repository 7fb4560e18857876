// Runs the tests' stand-in of the maker's remote engineer server by hand:
//
//   fake_engineer_server [--port N] [--ca-dir DIR] [--account UUID | --deny] [--json]
//                        [--script CODE FILE]...
//
// It serves the OAuth endpoints, MCP at "/mcp" and the historical endpoints as
// the remote engineer suites do. A browser sent to its authorize page is
// redirected at once to the program's loopback callback: approved as the
// --account given, refused with --deny, or shown a sign-in page without
// either. --json answers MCP requests with JSON bodies instead of event
// streams; --script makes `execute_code` of exactly CODE return the JSON
// value in FILE. It prints its origin and the certificate authority's file,
// then one line per request (method, path, the MCP method), until
// interrupted. The authority is kept in DIR (by default
// ~/.cache/zarnel-fake-backend, shared with tools/fake_backend).

#include "core/json.hpp"
#include "support/fake_engineer_server.hpp"
#include "support/stand_in_runner.hpp"

#include <exception>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

int usage() {
    std::cerr << "usage: fake_engineer_server [--port N] [--ca-dir DIR] [--account UUID | --deny] [--json]\n"
                 "                            [--script CODE FILE]...\n";
    return 2;
}

// The JSON-RPC method of an MCP message, for the request log.
std::string mcp_method(const std::string& body) {
    const auto parsed = zv::core::parse_strict(body);
    if (!parsed || !parsed->is_object()) return "(not JSON-RPC)";
    const auto method = parsed->find("method");
    if (method != parsed->end() && method->is_string()) return method->get<std::string>();
    return "(response)";
}

}  // namespace

int main(int argc, char** argv) {
    zv::test::FakeEngineerServerOptions options;
    options.backend.ca_folder = zv::test::default_stand_in_ca_folder();
    std::optional<std::optional<std::string>> browser;
    bool json = false;
    std::vector<std::pair<std::string, zv::test::CodeScript>> scripts;
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        for (std::size_t i = 0; i < args.size(); ++i) {
            const auto value = [&]() -> const std::string& {
                if (i + 1 >= args.size()) throw std::invalid_argument(args[i] + " needs a value");
                return args[++i];
            };
            if (args[i] == "--port") {
                options.backend.port = std::stoi(value());
            } else if (args[i] == "--ca-dir") {
                options.backend.ca_folder = value();
            } else if (args[i] == "--account") {
                browser = std::optional<std::string>(value());
            } else if (args[i] == "--deny") {
                browser = std::optional<std::string>();
            } else if (args[i] == "--json") {
                json = true;
            } else if (args[i] == "--script") {
                std::string code = value();
                const std::string file_name = value();
                std::ifstream file(file_name, std::ios::binary);
                if (!file) throw std::invalid_argument("cannot read the result file " + file_name);
                std::ostringstream text;
                text << file.rdbuf();
                auto returned = zv::core::parse_strict(text.str());
                if (!returned) throw std::invalid_argument(file_name + " is not JSON: " + returned.error().message);
                scripts.emplace_back(std::move(code), zv::test::code_returns(std::move(*returned)));
            } else {
                return usage();
            }
        }
    } catch (const std::exception& failure) {
        std::cerr << "fake_engineer_server: " << failure.what() << "\n";
        return usage();
    }

    try {
        zv::test::FakeEngineerServer server(options);
        if (browser) server.set_browser_account(browser);
        if (json) server.set_reply_form(zv::test::McpReplyForm::json);
        for (auto& [code, script] : scripts) server.script_code(code, std::move(script));
        // Queries and bodies carry codes and tokens: only their shape is shown.
        zv::test::print_requests_until_interrupted(
            server.backend(), std::cout, [](const zv::test::RecordedRequest& request) {
                std::string line = request.method + " " + request.path;
                if (request.path == zv::test::FakeEngineerServer::kMcpPath && request.method == "POST") {
                    line += " " + mcp_method(request.body);
                }
                return line + " (" + std::to_string(request.body.size()) + " bytes)";
            });
    } catch (const std::exception& failure) {
        std::cerr << "fake_engineer_server: " << failure.what() << "\n";
        return 1;
    }
    return 0;
}
