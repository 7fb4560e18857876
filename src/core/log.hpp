#pragma once

// Declarations of the logging set-up, without spdlog's headers: most files
// only pass a logger along. Files that write log lines include
// core/log_fmt.hpp, which brings the formatting entry points.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace spdlog {
class logger;
namespace sinks {
class sink;
}
namespace level {
enum level_enum : int;
}
}  // namespace spdlog

namespace zv::core::log {

// Root of every log target; module loggers are "zarnel_divuved::<module path>".
inline constexpr std::string_view kRootTarget = "zarnel_divuved";
// Environment variable that carries the log filter directives.
inline constexpr std::string_view kFilterVariable = "ZARNEL_LOG";

enum class Level { trace, debug, info, warn, error, off };

struct Directive {
    std::optional<std::string> target;  // absent: applies to every target
    Level level = Level::info;
};

// A filter is a list of directives, "info" or "zarnel_divuved::sync=debug,warn".
// The most specific target prefix (on "::" boundaries) wins.
struct Filter {
    std::vector<Directive> directives;
    Level level_for(std::string_view target) const;
};

// Parses a filter text; nullopt when any directive fails, so that callers fall back whole.
std::optional<Filter> parse_filter(std::string_view text);
// The filter from the environment, or plain "info" when absent or invalid.
Filter filter_from_env();

struct Options {
    Filter filter = Filter{{Directive{std::nullopt, Level::info}}};
    bool colour = true;                       // false when NO_COLOR is set non-empty
    std::vector<std::shared_ptr<spdlog::sinks::sink>> extra_sinks;  // daily file, recent lines, crash reports
    bool stderr_output = true;
};

// Options read from the environment: filter variable and NO_COLOR.
Options options_from_env();

// Installs the process-wide sinks and filter. Loggers made before or after share them.
void init(Options options);

// How many times `init` has set the outputs up. What a repeat guard kept of
// the lines it let through belongs to the outputs of its time: new outputs
// have seen none of them, so a guard starts over when this moves.
std::uint64_t outputs_generation();

// The logger for a module path below the root ("sync::cycle"), or the root for "".
std::shared_ptr<spdlog::logger> target(std::string_view module_path);

// A module path as a template argument: logger<"storage::migrations">().
template <std::size_t N>
struct TargetName {
    char text[N];
    consteval TargetName(const char (&path)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = path[i];
    }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// The logger of a fixed module path, for files that log under one target. It
// is one template for every file, so files built together in one unity unit
// cannot clash the way same-named helpers in their anonymous namespaces would.
// A file writes `using core::log::logger;` and logs with
// `logger<"storage">()->warn(...)`. Loggers are never dropped, so each path
// is looked up once, not on every line written.
template <TargetName Path>
const std::shared_ptr<spdlog::logger>& logger() {
    static const std::shared_ptr<spdlog::logger> log = target(Path.view());
    return log;
}

// One structured field; keys are snake_case ("elapsed_ms").
struct Field {
    std::string_view key;
    std::variant<std::int64_t, std::uint64_t, double, bool, std::string_view> value;

    Field(std::string_view k, std::int64_t v) : key(k), value(v) {}
    Field(std::string_view k, int v) : key(k), value(static_cast<std::int64_t>(v)) {}
    Field(std::string_view k, std::uint64_t v) : key(k), value(v) {}
    Field(std::string_view k, double v) : key(k), value(v) {}
    Field(std::string_view k, bool v) : key(k), value(v) {}
    Field(std::string_view k, std::string_view v) : key(k), value(v) {}
    Field(std::string_view k, const char* v) : key(k), value(std::string_view(v)) {}
    Field(std::string_view k, const std::string& v) : key(k), value(std::string_view(v)) {}
};

bool is_snake_case(std::string_view key);

// Message followed by " key=value" pairs; strings are quoted when they hold blanks or quotes.
std::string render(std::string_view message, std::initializer_list<Field> fields);

// Logs one event with fields, e.g.
//   log::event(log::target("sync::cycle"), log::Level::info, "[sync] cycle done", {{"elapsed_ms", 12}});
void event(const std::shared_ptr<spdlog::logger>& logger, Level level, std::string_view message,
           std::initializer_list<Field> fields = {});

spdlog::level::level_enum to_spdlog(Level level);

}  // namespace zv::core::log
