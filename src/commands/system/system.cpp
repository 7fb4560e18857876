/*
 * Inspects telemetry folders and hands folders or web addresses to the desktop. The two folder
 * commands are coroutines that push file system work onto the blocking executor and await it,
 * while opening an address runs directly in the caller. An address is parsed first, then checked
 * for credentials, scheme and policy, and only then rebuilt as text and opened. The policy is
 * plain data from build_external_url_policy, whose lower-case hosts match the lower-case hosts the
 * parser yields, so the comparisons can be exact.
 */
#include "commands/system/system.hpp"

#include "commands/system/web_url.hpp"
#include "core/async_impl.hpp"
#include "core/json.hpp"
#include "files/telemetry_folder.hpp"
#include "ibt/iracing_folder.hpp"
#include "lmu/config.hpp"
#include "platform/desktop_open.hpp"
#include "storage/recordings/file_settings.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

namespace zv::commands {

namespace {

namespace fs = std::filesystem;

bool same_ascii_case_insensitive(std::string_view a, std::string_view b) {
    // The sizes are compared first because this form of std::equal takes no end for b and would
    // read past a shorter one.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lx = (x >= 'A' && x <= 'Z') ? x - 'A' + 'a' : x;
               const auto ly = (y >= 'A' && y <= 'Z') ? y - 'A' + 'a' : y;
               return lx == ly;
           });
}

// Entries of the folder (not its subfolders) named with the extension; an
// unreadable folder counts none and unreadable entries are passed over.
std::uint32_t count_with_extension(const fs::path& folder, std::string_view extension) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    std::uint32_t count = 0;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        // extension() includes the dot, so ".IBT" is compared from its second character on; the
        // size test drops names without an extension and those ending in a bare dot.
        const std::string ext = it->path().extension().string();
        if (ext.size() > 1 && same_ascii_case_insensitive(std::string_view(ext).substr(1), extension)) ++count;
    }
    return count;
}

std::optional<fs::path> default_telemetry_dir(std::string_view sim) {
    if (sim == "iracing") return ibt::default_iracing_telemetry_dir();
    if (sim == "lmu") return lmu::default_lmu_telemetry_dir();
    return std::nullopt;
}

bool maker_host(std::string_view host, std::string_view domain) {
    if (domain.empty() || host.size() < domain.size()) return false;
    if (host.size() == domain.size()) return host == domain;
    return host.size() > domain.size() + 1 && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

bool permitted(const WebUrl& url, const ExternalUrlPolicy& policy) {
    // query and fragment count as present even when empty, so a page address ending in "?" or "#"
    // is no longer the single page. This limit applies to the page list only; the host rules below
    // ignore port, path and query.
    const bool single_page = url.effective_port() == 443 && !url.query && !url.fragment;
    for (const auto& page : policy.pages) {
        if (single_page && url.host == page.host && url.path == page.path) return true;
    }
    if (maker_host(url.host, policy.maker_domain)) return true;
    return std::find(policy.allowed_hosts.begin(), policy.allowed_hosts.end(), url.host) != policy.allowed_hosts.end();
}

std::string lower_text(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

core::async::Task<CommandReply> validate_telemetry_directory(core::async::Executor blocking, std::string path,
                                                             std::string sim) {
    struct Folder {
        bool exists = false;
        std::uint32_t files = 0;
        bool known_sim = true;
        bool is_default = false;
    };
    // The lambda borrows path and sim from this coroutine's frame, which stays alive because the
    // result is awaited here.
    const Folder folder = co_await core::async::run_blocking(blocking, [&path, &sim] {
        Folder f;
        std::error_code ec;
        const fs::path dir(path);
        f.exists = fs::is_directory(dir, ec) && !ec;
        if (f.exists) {
            if (sim == "iracing" || sim == "lmu") {
                f.files = count_with_extension(dir, sim == "iracing" ? "ibt" : lmu::kLmuTelemetryExtension);
            } else {
                // Reached for an existing folder only. A missing folder with an unknown simulator
                // therefore gets the ordinary reply: exists false, fileCount 0, isDefaultPath
                // false.
                f.known_sim = false;
            }
        }
        // Computed for a missing folder too, so the default path is recognised before the
        // simulator has created it. A trailing separator adds an empty last component, so "a/b/"
        // differs from "a/b".
        const auto default_dir = default_telemetry_dir(sim);
        // Component by component, as the paths are written.
        f.is_default = default_dir && std::equal(dir.begin(), dir.end(), default_dir->begin(), default_dir->end());
        return f;
    });
    if (!folder.known_sim) co_return std::unexpected("Unknown sim: " + sim);
    core::Json reply = core::Json::object();
    reply["exists"] = folder.exists;
    reply["fileCount"] = folder.files;
    reply["isDefaultPath"] = folder.is_default;
    co_return reply.dump();
}

core::async::Task<CommandReply> open_telemetry_directory(storage::LocalDatabase db, core::async::Executor blocking,
                                                         core::SimulatorKind sim) {
    std::optional<fs::path> folder;
    {
        // The lock lives only in this block: the settings are read under it, and it is released
        // before the slower folder check and desktop call.
        auto lock = co_await db.lock_async();
        if (sim == core::SimulatorKind::lmu) {
            auto settings = storage::load_lmu_settings(*lock);
            if (!settings) co_return std::unexpected(settings.error().text());
            folder = lmu::resolve_lmu_telemetry_dir(settings->telemetry_path);
        } else {
            auto settings = storage::load_ibt_settings(*lock);
            if (!settings) co_return std::unexpected(settings.error().text());
            folder = ibt::resolve_iracing_telemetry_dir(settings->telemetry_path);
        }
    }
    if (!folder) co_return std::unexpected(std::string(files::kTelemetryDirectoryUnavailable));
    const std::string text = folder->string();
    co_return co_await core::async::run_blocking(blocking, [&text]() -> CommandReply {
        // The folder must be local before and after its links are followed.
        auto canonical = files::check_telemetry_folder(text);
        if (!canonical) return std::unexpected(std::string(files::kTelemetryDirectoryUnavailable));
        // Opens the path that the check returned, not the configured text, so the folder opened is
        // the one that was checked.
        if (!platform::open_with_desktop(canonical->string())) {
            return std::unexpected(std::string("Failed to open telemetry directory"));
        }
        return std::string(kNullReply);
    });
}

ExternalUrlPolicy build_external_url_policy(std::string_view maker_domain, std::string_view issue_page) {
    ExternalUrlPolicy policy;
    // Parsed hosts arrive in lower case and are compared exactly, so a capital letter left here
    // would keep the domain from matching.
    policy.maker_domain = lower_text(maker_domain);
    policy.allowed_hosts = {"iracing.com", "www.iracing.com", "support.iracing.com", "store.steampowered.com"};
    policy.pages = {{"code.claude.com", "/docs/en/setup"}, {"platform.openai.com", "/docs/codex/cli"}};
    // "host/path" of the new-issue page; none when the build names none.
    if (const std::size_t slash = issue_page.find('/'); slash != std::string_view::npos && slash > 0) {
        // "Example.com/New" becomes the host "example.com" and the path "/New": the slash stays
        // with the path, as in parsed addresses, and the path keeps its case. The text must carry
        // no scheme, because the split is at the first slash.
        policy.pages.insert(policy.pages.begin(), ExternalUrlPolicy::Page{lower_text(issue_page.substr(0, slash)),
                                                                          std::string(issue_page.substr(slash))});
    }
    return policy;
}

CommandReply open_external_url(std::string_view text, const ExternalUrlPolicy& policy) {
    auto url = parse_web_url(text);
    if (!url) return std::unexpected(std::string("Invalid external URL"));
    if (url->username || url->password || url->host.empty()) {
        return std::unexpected(std::string("External URL contains unsupported credentials or host"));
    }
    if (url->scheme != "https" || !permitted(*url, policy)) {
        return std::unexpected(std::string("External URL is not allowed"));
    }
    // Passes on the address rebuilt from the checked parts instead of the caller's text; the two
    // can differ in letter case, a default port or a missing path.
    if (!platform::open_with_desktop(url->text())) return std::unexpected(std::string("Failed to open external URL"));
    return std::string(kNullReply);
}

}  // namespace zv::commands
