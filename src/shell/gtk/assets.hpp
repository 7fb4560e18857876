#pragma once

// The front end's files compiled into the executable, and how the windowed
// shell answers a request for one of them.

#include <span>
#include <string_view>

namespace zv::shell::gtk {

struct Asset {
    std::string_view path;  // relative to frontend/, with '/' between folders
    std::string_view bytes;
};

// The files of frontend/.
std::span<const Asset> assets();

struct AssetAnswer {
    int status = 404;
    std::string_view content_type = "text/plain; charset=utf-8";
    std::string_view bytes = "Not found";
};

// The answer to the path of an application URL (after the host, with its
// leading '/'): the file itself, or 404 for anything that is not one of them.
AssetAnswer find_asset(std::span<const Asset> files, std::string_view path);

}  // namespace zv::shell::gtk
