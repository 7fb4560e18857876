#include "core/log_repeats.hpp"

#include <algorithm>

#include "core/log.hpp"

namespace zv::core::log {

namespace {

// Kinds are a fixed vocabulary of each caller; the bound only keeps a caller
// that builds kinds from what it reads from growing the table without end.
constexpr std::size_t kMaxKinds = 256;

}  // namespace

RepeatedLines::RepeatedLines(std::uint32_t budget, std::chrono::nanoseconds window)
    : budget_(std::max<std::uint32_t>(budget, 1)), window_(window) {}

bool RepeatedLines::admit(std::string_view kind, MonotonicTime now) {
    auto found = std::ranges::find(entries_, kind, &Entry::kind);
    if (found == entries_.end()) {
        if (entries_.size() >= kMaxKinds) {
            // The kind whose window opened first goes, with whatever it counted.
            auto oldest = std::ranges::min_element(entries_, {}, &Entry::opened);
            if (oldest->counted != 0) --counting_;
            entries_.erase(oldest);
        }
        entries_.push_back(Entry{std::string(kind), now, true, 1, 0});
        return true;
    }
    if (!found->open || now - found->opened >= window_) {
        // A window that ran out with nothing counted needs no summary.
        if (found->counted != 0) --counting_;
        *found = Entry{std::move(found->kind), now, true, 1, 0};
        return true;
    }
    if (found->written < budget_) {
        ++found->written;
        return true;
    }
    if (found->counted == 0) ++counting_;
    if (found->counted != UINT64_MAX) ++found->counted;
    return false;
}

void RepeatedLines::close(Entry& entry) {
    --counting_;
    entry.counted = 0;
    // The window is over: the next line of the kind opens a new one.
    entry.open = false;
}

void RepeatedLines::clear() {
    entries_.clear();
    counting_ = 0;
}

void log_suppressed(const std::shared_ptr<spdlog::logger>& logger, std::string_view kind, std::uint64_t count,
                    std::chrono::nanoseconds window) {
    event(logger, Level::info, "repeated log lines suppressed",
          {{"kind", kind},
           {"suppressed", count},
           {"window_s", static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(window).count())}});
}

}  // namespace zv::core::log
