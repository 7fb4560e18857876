#pragma once

// Repeated log lines held to a few a minute. Of each kind of line the first
// ones of a window (the budget) are written in full and the rest only
// counted; once the window has run out, one summary line says how many were
// left out. A source that floods the log (a hostile simulator image, a name
// that keeps failing) then writes a bounded number of lines a minute, and
// still the first line of each kind as it was.
//
// Not locked: the owner calls it from one thread or under its own lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"

namespace spdlog {
class logger;
}

namespace zv::core::log {

inline constexpr std::chrono::seconds kRepeatWindow{60};

class RepeatedLines {
public:
    // `budget`: the lines of one kind written in full per window, at least 1.
    explicit RepeatedLines(std::uint32_t budget = 1, std::chrono::nanoseconds window = kRepeatWindow);

    // Whether a line of `kind` at `now` is to be written; when not, it is counted.
    bool admit(std::string_view kind, MonotonicTime now);

    // Whether some kind has lines counted that no summary has named yet.
    bool counting() const { return counting_ != 0; }

    // Calls `summary(kind, count)` once for each kind whose window has run out
    // by `now` with lines counted; that kind's next line is written again.
    // Whether it called it at all.
    template <class Summary>
    bool take_due(MonotonicTime now, Summary&& summary) {
        if (counting_ == 0) return false;
        bool any = false;
        for (Entry& entry : entries_) {
            // A start later than `now` counts as a window still running.
            if (entry.counted == 0 || now - entry.opened < window_) continue;
            summary(std::string_view(entry.kind), entry.counted);
            close(entry);
            any = true;
        }
        return any;
    }

    // Forgets every kind, counts and all.
    void clear();

    std::chrono::nanoseconds window() const { return window_; }

private:
    struct Entry {
        std::string kind;
        MonotonicTime opened;
        bool open = true;
        std::uint32_t written = 0;
        std::uint64_t counted = 0;
    };
    void close(Entry& entry);

    std::uint32_t budget_;
    std::chrono::nanoseconds window_;
    std::vector<Entry> entries_;
    std::size_t counting_ = 0;
};

// Writes "repeated log lines suppressed" with the kind, the count and the
// window's length in seconds, at information level.
void log_suppressed(const std::shared_ptr<spdlog::logger>& logger, std::string_view kind, std::uint64_t count,
                    std::chrono::nanoseconds window);

}  // namespace zv::core::log
