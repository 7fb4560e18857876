/*
 * Sets up spdlog for the whole process and turns filter text into a level for each logger. One
 * mutex-guarded State holds the filter and a single distributing sink, to which `target` attaches
 * the loggers it makes. `init` swaps the filter and the outputs behind that sink and then
 * reconfigures the registered loggers, while `target` configures a new logger before registering
 * it, so loggers made before and after `init` end up alike. For a line with fields, `event` checks
 * the level first and only then renders the text.
 */
#include "core/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>

namespace zv::core::log {

namespace {

// Ignores ASCII letter case, so "WARN" and "warn" are the same level. Another spelling such as
// "warning" gives nullopt, and `parse_filter` then tries it as a target name if the item has no
// "=".
std::optional<Level> parse_level(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "trace") return Level::trace;
    if (lower == "debug") return Level::debug;
    if (lower == "info") return Level::info;
    if (lower == "warn") return Level::warn;
    if (lower == "error") return Level::error;
    if (lower == "off") return Level::off;
    return std::nullopt;
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == ':';
        if (!ok) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Matches whole path segments: "zarnel_divuved::sync" covers itself and
// "zarnel_divuved::sync::cycle", but not "zarnel_divuved::syncing", where the two characters after
// the prefix are "in" and not "::". The first test also proves the target is at least as long as
// the prefix, without which the second `substr` could throw.
bool target_covers(std::string_view prefix, std::string_view target) {
    if (target.substr(0, prefix.size()) != prefix) return false;
    return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

// `mutex` guards the filter and `initialised`, and keeps `init` and `target` from interleaving.
struct State {
    std::mutex mutex;
    Filter filter = Filter{{Directive{std::nullopt, Level::info}}};
    // Every logger writes to this one sink and it to the outputs. A logger's
    // own list of sinks is not safe to change while another thread logs
    // through it; the outputs are swapped under this sink's lock instead, so
    // `init` may run again while other threads log.
    std::shared_ptr<spdlog::sinks::dist_sink_mt> outputs = std::make_shared<spdlog::sinks::dist_sink_mt>();
    bool initialised = false;
};

// Built on the first call, so a logger asked for while other statics are still being constructed
// finds it ready.
State& state() {
    static State s;
    return s;
}

// Kept outside State as an atomic so that `outputs_generation` can read it without taking the
// mutex.
std::atomic<std::uint64_t> outputs_set_up{0};

// The outputs get their line format before any line reaches them.
void set_outputs(State& s, std::vector<spdlog::sink_ptr> sinks) {
    const spdlog::pattern_formatter format("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v", spdlog::pattern_time_type::utc);
    // A sink owns its formatter, so each one needs a clone of its own.
    for (const auto& sink : sinks) sink->set_formatter(format.clone());
    s.outputs->set_sinks(std::move(sinks));
}

void configure(spdlog::logger& logger, const State& s) {
    // The list is written only when it isn't already the shared sink alone. On a repeated `init`
    // the loggers from `target` therefore keep their list untouched while other threads log
    // through them, and only their level changes.
    if (logger.sinks().size() != 1 || logger.sinks().front() != s.outputs) logger.sinks() = {s.outputs};
    logger.set_level(to_spdlog(s.filter.level_for(logger.name())));
}

void append_value(std::string& out, const Field& f) {
    std::visit(
        [&out](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) {
                out += v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, std::string_view>) {
                // An empty string is quoted too, so that it shows as key="" and not as a missing
                // value. With quotes, a"b comes out as "a\"b".
                const bool quote = v.empty() || v.find_first_of(" \t\"=") != std::string_view::npos;
                if (!quote) {
                    out += v;
                    return;
                }
                out += '"';
                for (char c : v) {
                    if (c == '"' || c == '\\') out += '\\';
                    out += c;
                }
                out += '"';
            } else {
                char buf[64];
                auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
                // If the conversion fails, the range is empty and nothing follows the "=".
                out.append(buf, ec == std::errc{} ? end : buf);
            }
        },
        f.value);
}

}  // namespace

// The longest covering prefix wins wherever it stands in the list. With
// "zarnel_divuved::sync=debug,warn", the target "zarnel_divuved::sync::cycle" gets debug and
// "zarnel_divuved::storage" gets warn. Between equal targets, or between directives without one,
// the later wins; `>=` gives that order for targets.
Level Filter::level_for(std::string_view target) const {
    std::optional<Level> global;
    std::size_t best_len = 0;
    std::optional<Level> best;
    for (const auto& d : directives) {
        if (!d.target) {
            global = d.level;
        } else if (target_covers(*d.target, target) && (!best || d.target->size() >= best_len)) {
            best = d.level;
            best_len = d.target->size();
        }
    }
    if (best) return *best;
    // Targets no directive names keep the default level.
    return global.value_or(Level::info);
}

// Takes comma-separated items, with blanks allowed around items, names and levels. One bad item
// rejects the whole text, so a half-understood filter is never returned.
std::optional<Filter> parse_filter(std::string_view text) {
    Filter f;
    text = trim(text);
    if (text.empty()) return std::nullopt;
    while (true) {
        const auto comma = text.find(',');
        const auto item = trim(text.substr(0, comma));
        // Catches doubled and trailing commas: "info," leaves an empty text for the second round,
        // which ends here.
        if (item.empty()) return std::nullopt;
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            // Level names are tried first, so a bare "debug" sets the global level and can't name
            // a target.
            if (auto level = parse_level(item)) {
                f.directives.push_back({std::nullopt, *level});
            } else if (valid_target(item)) {
                // A bare target enables everything on it.
                f.directives.push_back({std::string(item), Level::trace});
            } else {
                return std::nullopt;
            }
        } else {
            const auto name = trim(item.substr(0, eq));
            const auto level = parse_level(trim(item.substr(eq + 1)));
            if (!valid_target(name) || !level) return std::nullopt;
            f.directives.push_back({std::string(name), *level});
        }
        if (comma == std::string_view::npos) break;
        text = text.substr(comma + 1);
    }
    return f;
}

Filter filter_from_env() {
    const char* raw = std::getenv(std::string(kFilterVariable).c_str());
    if (raw != nullptr) {
        if (auto f = parse_filter(raw)) return *f;
    }
    return Filter{{Directive{std::nullopt, Level::info}}};
}

Options options_from_env() {
    Options o;
    o.filter = filter_from_env();
    const char* no_colour = std::getenv("NO_COLOR");
    // An empty NO_COLOR counts as not set.
    o.colour = no_colour == nullptr || *no_colour == '\0';
    return o;
}

void init(Options options) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.filter = std::move(options.filter);
    std::vector<spdlog::sink_ptr> sinks;
    if (options.stderr_output) {
        auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(
            options.colour ? spdlog::color_mode::automatic : spdlog::color_mode::never);
        sinks.push_back(std::move(sink));
    }
    for (auto& extra : options.extra_sinks) sinks.push_back(std::move(extra));
    set_outputs(s, std::move(sinks));
    s.initialised = true;
    // Comes after the filter and outputs are in place, since `configure` reads both from the
    // state.
    spdlog::apply_all([&s](const std::shared_ptr<spdlog::logger>& l) { configure(*l, s); });
    // Counted last, with release order, so a thread that reads the new number through
    // `outputs_generation` also sees the set-up that came before it.
    outputs_set_up.fetch_add(1, std::memory_order_release);
}

std::uint64_t outputs_generation() { return outputs_set_up.load(std::memory_order_acquire); }

std::shared_ptr<spdlog::logger> target(std::string_view module_path) {
    std::string name(kRootTarget);
    if (!module_path.empty()) {
        name += "::";
        name += module_path;
    }
    auto& s = state();
    // Held from lookup to registration: two threads asking for the same new name would otherwise
    // both try to register it, and spdlog throws on a duplicate name.
    std::lock_guard lock(s.mutex);
    if (auto existing = spdlog::get(name)) return existing;
    // A logger wanted before `init` still needs somewhere to write, so stderr serves until `init`
    // replaces it.
    if (!s.initialised) {
        set_outputs(s, {std::make_shared<spdlog::sinks::stderr_color_sink_mt>()});
        s.initialised = true;
    }
    auto logger = std::make_shared<spdlog::logger>(name);
    configure(*logger, s);
    spdlog::register_logger(logger);
    return logger;
}

// Accepts "elapsed_ms" and "p95"; rejects "", "_ms", "ms_", "elapsed__ms" and "elapsedMs".
bool is_snake_case(std::string_view key) {
    if (key.empty() || !(key.front() >= 'a' && key.front() <= 'z')) return false;
    for (char c : key) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return key.back() != '_' && key.find("__") == std::string_view::npos;
}

std::string render(std::string_view message, std::initializer_list<Field> fields) {
    std::string out(message);
    for (const auto& f : fields) {
        out += ' ';
        out += f.key;
        out += '=';
        append_value(out, f);
    }
    return out;
}

void event(const std::shared_ptr<spdlog::logger>& logger, Level level, std::string_view message,
           std::initializer_list<Field> fields) {
    const auto lvl = to_spdlog(level);
    // Spares the cost of rendering the fields for a line the filter drops.
    if (!logger->should_log(lvl)) return;
    // The text goes in as an argument, not as the format string, so braces in a message or value
    // are printed as they are.
    logger->log(lvl, "{}", render(message, fields));
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::trace: return spdlog::level::trace;
        case Level::debug: return spdlog::level::debug;
        case Level::info: return spdlog::level::info;
        case Level::warn: return spdlog::level::warn;
        case Level::error: return spdlog::level::err;
        case Level::off: return spdlog::level::off;
    }
    return spdlog::level::info;
}

}  // namespace zv::core::log
