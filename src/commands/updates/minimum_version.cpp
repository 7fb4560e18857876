#include "commands/updates/minimum_version.hpp"

#include "commands/updates/release_manifest.hpp"
#include "commands/updates/updater_trail.hpp"
#include "core/async_impl.hpp"
#include "core/log_fmt.hpp"
#include "sync/backend/http_client.hpp"

#include <utility>

namespace zv::commands {

namespace {

const auto& updater_log() { return core::log::logger<"commands::system">(); }

}  // namespace

std::optional<MinimumVersion> read_minimum_version(std::string_view body, std::string_view current_version) {
    auto manifest = core::parse_strict(body);
    if (!manifest) {
        updater_log()->debug("[updater] Min-version: manifest JSON parse error: {}", manifest.error().message);
        return std::nullopt;
    }
    if (!manifest->is_object()) return std::nullopt;
    const auto it = manifest->find("minimumVersion");
    if (it == manifest->end() || !it->is_string()) return std::nullopt;
    const std::string minimum = it->get<std::string>();
    if (minimum.empty() || minimum == "0.0.0") return std::nullopt;
    auto parsed_minimum = parse_semantic_version(minimum);
    if (!parsed_minimum) {
        updater_log()->warn("[updater] Min-version: unparseable minimumVersion '{}': {}", minimum,
                            parsed_minimum.error());
        return std::nullopt;
    }
    auto running = parse_semantic_version(current_version);
    if (!running) {
        updater_log()->warn("[updater] Min-version: could not parse current version '{}': {}", current_version,
                            running.error());
        return std::nullopt;
    }
    return MinimumVersion{.below = compare_versions(*running, *parsed_minimum) == std::strong_ordering::less,
                          .minimum = minimum};
}

std::optional<MinimumVersion> fetch_minimum_version(const MinimumVersionSettings& settings,
                                                    std::chrono::milliseconds request_timeout) {
    if (settings.endpoint.empty()) {
        updater_log()->debug("[updater] Min-version check skipped: no endpoint configured");
        return std::nullopt;
    }
    auto manifest = manifest_client(settings.endpoint, settings.ca_file, request_timeout);
    if (!manifest) {
        updater_log()->debug("[updater] Min-version check skipped: {}", manifest.error());
        return std::nullopt;
    }
    sync::HttpRequest request;
    request.url = manifest->url;
    auto reply = manifest->client->perform(request);
    if (!reply) {
        updater_log()->debug("[updater] Min-version: manifest fetch error: {}", reply.error().text);
        return std::nullopt;
    }
    // The status is not examined: a server that fails its release answer may
    // still name the minimum in its body.
    auto body = sync::response_body(*reply);
    if (!body) {
        updater_log()->debug("[updater] Min-version: manifest fetch error: {}", body.error());
        return std::nullopt;
    }
    return read_minimum_version(*body, settings.current_version);
}

core::Json boot_gate_json(const BootGate& gate) {
    core::Json json = core::Json::object();
    json["blocked"] = gate.blocked;
    json["minVersion"] = gate.min_version;
    return json;
}

core::async::Task<BootGate> check_boot_version_gate(MinimumVersionSettings settings, core::async::Executor blocking,
                                                    BootGateLimits limits) {
    auto fetch = [settings = std::move(settings), request = limits.request] {
        return fetch_minimum_version(settings, request);
    };
    const auto answer = co_await core::async::blocking_within(std::move(blocking), limits.answer, std::move(fetch));
    if (!answer) {
        updater_log()->debug("[updater] Boot version gate timed out; proceeding (fail-open)");
        co_return BootGate{};
    }
    if (!*answer) co_return BootGate{};
    co_return BootGate{.blocked = (*answer)->below, .min_version = (*answer)->minimum};
}

core::async::Task<void> check_for_minimum_version_now(MinimumVersionSettings settings, core::async::Executor blocking,
                                                      core::EventEmitter emit) {
    const std::string running = settings.current_version;
    auto fetch = [settings = std::move(settings)] {
        return fetch_minimum_version(settings, kProactiveMinimumRequestLimit);
    };
    const std::optional<MinimumVersion> found = co_await core::async::run_blocking(std::move(blocking), std::move(fetch));
    if (!found || !found->below) co_return;
    updater_log()->info("[updater] Proactive mandatory: running {} is below minimum {}", running, found->minimum);
    updater_breadcrumb(UpdaterTrailLevel::warning,
                       "update_mandatory_proactive: current=" + running + " minimum=" + found->minimum);
    if (emit) emit("app:update-mandatory", core::Json{{"minVersion", found->minimum}});
}

}  // namespace zv::commands
