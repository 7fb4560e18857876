#pragma once

// Commands that reach the operating system: checking a telemetry folder the
// user typed or picked, opening the configured telemetry folder in the file
// manager, and opening a small set of permitted web pages in the browser.
// Failures are plain texts.

#include "commands/command_reply.hpp"
#include "core/async.hpp"
#include "core/simulator_kind.hpp"
#include "storage/local_database.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::commands {

// {exists, fileCount, isDefaultPath} of a folder for "iracing" or "lmu";
// the listing runs on `blocking`. Fails with "Unknown sim: {sim}" for an
// existing folder and any other simulator text.
core::async::Task<CommandReply> validate_telemetry_directory(core::async::Executor blocking, std::string path,
                                                             std::string sim);

// Opens the simulator's telemetry folder (configured, else its default)
// once it passed the local-folder rules, before and after links are resolved.
core::async::Task<CommandReply> open_telemetry_directory(storage::LocalDatabase db, core::async::Executor blocking,
                                                         core::SimulatorKind sim);

// Which web pages may be opened.
struct ExternalUrlPolicy {
    // The maker's domain: it and every subdomain, on any port and with any query.
    std::string maker_domain;
    // Further hosts allowed as a whole, compared exactly.
    std::vector<std::string> allowed_hosts;
    struct Page {
        std::string host;
        std::string path;
    };
    // Single pages on the https port, without query or fragment: the
    // project's new-issue page and the two documentation pages.
    std::vector<Page> pages;
};

// The policy of this build's settings.
ExternalUrlPolicy build_external_url_policy(std::string_view maker_domain, std::string_view issue_page);

// Null once the address passed every check and was handed to the browser;
// otherwise its refusal text. Nothing is opened after a failed check.
CommandReply open_external_url(std::string_view url, const ExternalUrlPolicy& policy);

}  // namespace zv::commands
