/*
 * Answers a request path from the table of compiled-in files, with a content type chosen by the
 * path's ending.
 */
#include "shell/gtk/assets.hpp"

#include <array>
#include <utility>

namespace zv::shell::gtk {

namespace {

std::string_view content_type_of(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTypes{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".txt", "text/plain; charset=utf-8"},
    }};
    // Endings match by case: `a.PNG` falls through to the byte stream type.
    for (const auto& [ending, type] : kTypes) {
        if (path.ends_with(ending)) return type;
    }
    return "application/octet-stream";
}

}  // namespace

AssetAnswer find_asset(std::span<const Asset> files, std::string_view path) {
    if (path.starts_with('/')) path.remove_prefix(1);
    // Both `/` and an empty path give the start page; the type is then taken from `index.html`, so
    // it is HTML.
    if (path.empty()) path = "index.html";
    // Only the names in the table answer: a path is never joined onto a folder.
    for (const auto& asset : files) {
        if (asset.path == path) return AssetAnswer{200, content_type_of(path), asset.bytes};
    }
    // The defaults of AssetAnswer make this the 404.
    return {};
}

}  // namespace zv::shell::gtk
