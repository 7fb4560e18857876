#pragma once

// The session identity journal: what live observation saw of each session
// (the simulator's own car, track and layout ids next to the names it showed,
// and when), kept in process memory behind one lock. Storing a telemetry file
// reads it to give the stored session the simulator's own ids. It lives here,
// below the live and file modules, so that all of them can reach it.

#include "core/clock.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::storage {

struct SessionIdentityEntry {
    std::string sim;
    std::optional<std::string> car_id;
    std::optional<std::string> track_id;
    std::optional<std::string> layout_id;
    std::optional<std::string> car_name;
    std::optional<std::string> track_name;
    core::WallTime observed_from;
    core::WallTime observed_until;
};

class SessionIdentityJournal {
public:
    void record(SessionIdentityEntry entry) {
        const std::lock_guard hold(mutex_);
        entries_.push_back(std::move(entry));
    }

    // Runs `visit` on the entries, in recording order, while holding the
    // journal's lock; `visit` must not take the database lock or run SQL.
    template <class F>
    decltype(auto) read(F&& visit) const {
        const std::lock_guard hold(mutex_);
        return std::forward<F>(visit)(std::as_const(entries_));
    }

private:
    mutable std::mutex mutex_;
    std::vector<SessionIdentityEntry> entries_;
};

// The process-wide journal, created on first use.
SessionIdentityJournal& session_identity_journal();

// Letters and digits of any script, lower-cased; everything else dropped.
// Bytes that are not valid UTF-8 are dropped too.
std::string normalize_identity_name(std::string_view text);

// True when neither normalised name is empty and one contains the other.
bool names_match_loosely(std::string_view a, std::string_view b);

}  // namespace zv::storage
