#include "commands/updates/release_manifest.hpp"

#include "commands/system/web_url.hpp"
#include "core/json.hpp"
#include "core/try.hpp"
#include "sync/backend/http_client.hpp"

#include <algorithm>
#include <charconv>

namespace zv::commands {

namespace {

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_character(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::expected<std::uint64_t, std::string> version_number(std::string_view text) {
    if (!all_digits(text) || (text.size() > 1 && text.front() == '0')) {
        return std::unexpected("bad version number '" + std::string(text) + "'");
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::unexpected("bad version number '" + std::string(text) + "'");
    }
    return value;
}

std::expected<std::vector<std::string>, std::string> identifiers(std::string_view text, bool numbers_strict) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty() || !std::all_of(part.begin(), part.end(), identifier_character)) {
            return std::unexpected(std::string("bad version identifier"));
        }
        if (numbers_strict && all_digits(part) && part.size() > 1 && part.front() == '0') {
            return std::unexpected(std::string("bad version identifier"));
        }
        out.emplace_back(part);
        if (dot == std::string_view::npos) return out;
        start = dot + 1;
    }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    const bool na = all_digits(a);
    const bool nb = all_digits(b);
    if (na && nb) {
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifier_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (const auto order = compare_identifier(a[i], b[i]); order != 0) return order;
    }
    return a.size() <=> b.size();
}

const core::Json* member(const core::Json& object, std::string_view key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const core::Json& object, std::string_view key) {
    const core::Json* value = member(object, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

}  // namespace

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
    SemanticVersion version;
    std::string_view core_part = text;
    if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
        auto build = ZV_TRY(identifiers(text.substr(plus + 1), false));
        version.build = std::move(build);
        core_part = text.substr(0, plus);
    }
    if (const std::size_t dash = core_part.find('-'); dash != std::string_view::npos) {
        auto pre = ZV_TRY(identifiers(core_part.substr(dash + 1), true));
        version.pre = std::move(pre);
        core_part = core_part.substr(0, dash);
    }
    const std::size_t first = core_part.find('.');
    const std::size_t second = first == std::string_view::npos ? first : core_part.find('.', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) {
        return std::unexpected(std::string("a version has three numbers"));
    }
    version.major = ZV_TRY(version_number(core_part.substr(0, first)));
    version.minor = ZV_TRY(version_number(core_part.substr(first + 1, second - first - 1)));
    version.patch = ZV_TRY(version_number(core_part.substr(second + 1)));
    return version;
}

std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
    if (const auto o = a.major <=> b.major; o != 0) return o;
    if (const auto o = a.minor <=> b.minor; o != 0) return o;
    if (const auto o = a.patch <=> b.patch; o != 0) return o;
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (const auto o = compare_identifier_lists(a.pre, b.pre); o != 0) return o;
    return compare_identifier_lists(a.build, b.build);
}

std::expected<std::optional<OfferedRelease>, std::string> read_release_manifest(std::string_view body,
                                                                                const SemanticVersion& current,
                                                                                std::string_view target) {
    auto manifest = core::parse_strict(body);
    if (!manifest) return std::unexpected("the release manifest is not JSON: " + manifest.error().message);
    if (!manifest->is_object()) return std::unexpected(std::string("the release manifest is not an object"));
    const auto version_text = text_member(*manifest, "version");
    if (!version_text) return std::unexpected(std::string("the release manifest has no version"));
    auto version = parse_semantic_version(*version_text);
    if (!version) return std::unexpected("the release manifest's version is unreadable: " + version.error());
    // No downgrades: only a greater version is offered.
    if (compare_versions(*version, current) != std::strong_ordering::greater) return std::optional<OfferedRelease>{};

    const core::Json* download = &*manifest;
    if (const core::Json* platforms = member(*manifest, "platforms")) {
        download = platforms->is_object() ? member(*platforms, target) : nullptr;
        if (download == nullptr || !download->is_object()) {
            return std::unexpected("the release has no download for " + std::string(target));
        }
    }
    const auto url = text_member(*download, "url");
    const auto signature = text_member(*download, "signature");
    if (!url || url->empty()) return std::unexpected("the release has no download URL for " + std::string(target));
    if (!signature || signature->empty()) {
        return std::unexpected("the release has no signature for " + std::string(target));
    }
    return std::optional<OfferedRelease>(OfferedRelease{.version = *version_text,
                                                        .notes = text_member(*manifest, "notes"),
                                                        .url = *url,
                                                        .signature = *signature});
}

std::expected<ManifestClient, std::string> manifest_client(std::string_view endpoint, const std::string& ca_file,
                                                           std::chrono::milliseconds timeout) {
    auto url = parse_web_url(endpoint);
    if (!url || url->scheme != "https" || url->username || url->password) {
        return std::unexpected(std::string("the update endpoint is not a plain https address"));
    }
    sync::HttpClientSettings http;
    http.ca_file = ca_file;
    http.total_timeout = timeout;
    http.max_body_bytes = std::size_t{1} << 20;
    // The minimum-version check reads the body whatever the status.
    http.max_error_body_bytes = http.max_body_bytes;
    // The client runs each exchange on the calling thread (perform); it needs no pool of its own.
    return ManifestClient{.url = url->text(),
                          .client = std::make_shared<const sync::HttpClient>(sync::build_default_headers(),
                                                                             std::move(http), core::async::Executor{})};
}

std::expected<ReleaseCheck, std::string> manifest_release_check(ReleaseManifestSettings settings) {
    if (settings.endpoint.empty()) return std::unexpected(std::string("no update endpoint is configured"));
    auto manifest = ZV_TRY(manifest_client(settings.endpoint, settings.ca_file, settings.timeout));
    auto current = parse_semantic_version(settings.current_version);
    if (!current) return std::unexpected("the running version is unreadable: " + current.error());
    return ReleaseCheck([client = std::move(manifest.client), url = std::move(manifest.url),
                         current = std::move(*current),
                         target = std::move(settings.target)]() -> std::expected<std::optional<OfferedRelease>, std::string> {
        sync::HttpRequest request;
        request.url = url;
        auto reply = client->perform(request);
        if (!reply) return std::unexpected(reply.error().text);
        if (reply->status == 204) return std::optional<OfferedRelease>{};
        if (reply->status < 200 || reply->status > 299) {
            return std::unexpected("the update server answered HTTP " + std::to_string(reply->status));
        }
        auto body = sync::response_body(*reply);
        if (!body) return std::unexpected(std::string(body.error()));
        return read_release_manifest(*body, current, target);
    });
}

}  // namespace zv::commands
