#pragma once

// The line protocol of the headless shell, on standard streams and on the
// local socket. One JSON object per line each way:
//   in:  {"id": <string, or integer within 64 bits>, "cmd": "<command>", "args": {...}, "window": "<label>"}
//   out: {"id": ..., "ok": <result>} | {"id": ..., "err": <rejection>} | {"event": "<name>", "payload": ...}

#include "shell/shell.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace zv::shell {

// Longest request line read; a longer one is answered with an error and skipped.
inline constexpr std::size_t kMaxRequestLine = std::size_t{16} << 20;

struct Request {
    Json id;
    std::string command;
    Json args = Json::object();
    std::string window{kMainWindowLabel};
    bool window_named = false;  // the request named its window itself
};

struct RequestError {
    Json id;  // null when no id could be read
    std::string text;
};

std::expected<Request, RequestError> parse_request(std::string_view line);

// The rejections of an orderly quit: for a request read after the quit began
// (or queued behind it), and for a command that was still running when the
// shell ended.
inline constexpr std::string_view kQuittingNotRun = "Quitting: the command was not run";
inline constexpr std::string_view kQuittingUnfinished = "Quitting: the command did not finish";

// Each line ends with "\n"; the JSON itself never holds a line break.
std::string answer_line(const Json& id, const Answer& answer);
std::string event_line(std::string_view event, const Json& payload);

}  // namespace zv::shell
