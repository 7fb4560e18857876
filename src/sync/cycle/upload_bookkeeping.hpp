#pragma once

// What the upload phases remember between cycles of this process: holds,
// interruptions, adoption progress, what the cloud already accepted and the
// backoffs of refused pieces. Memory only: a restart begins afresh.

#include "core/async.hpp"
#include "core/clock.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace zv::sync {

// While the expiry lies ahead, sessions that started at or before the cutoff wait.
struct BackfillHold {
    core::MonotonicTime expiry;
    core::WallTime cutoff;

    friend bool operator==(const BackfillHold&, const BackfillHold&) = default;
};

// After a failed check of the unowned sessions against the cloud: the sign-in
// generation it ran for and the instant before which that generation is not
// checked again.
struct AdoptionRetry {
    std::uint64_t generation = 0;
    core::MonotonicTime not_before;
};

// A track layout: its id and configuration (absent is a value of its own).
using TrackLayoutKey = std::pair<std::int32_t, std::optional<std::string>>;

// An outline the backend is not ready to take: when to offer it again and
// the wait that led there.
struct OutlineBackoff {
    core::MonotonicTime retry_at;
    std::chrono::seconds wait{0};
};

// A session the cloud accepted without recording its source identity: the
// key that was sent and when.
struct SentProgrammeIdentity {
    std::string key;
    core::MonotonicTime at;
};

// A complete refresh of one account's race list, stored under that account
// epoch; it is served from the copy until the expiry.
struct RaceListFresh {
    std::string owner_user_id;
    std::string environment;
    core::MonotonicTime expiry;
    std::uint64_t epoch = 0;
};
// Every invalidation moves the generation, so a refresh that began before
// one cannot mark its result fresh.
struct RaceListMarker {
    std::optional<RaceListFresh> entry;
    std::uint64_t generation = 0;
};

struct UploadBookkeeping {
    explicit UploadBookkeeping(std::chrono::seconds cycle_deadline) : cycle_deadline(cycle_deadline) {}
    UploadBookkeeping(const UploadBookkeeping&) = delete;
    UploadBookkeeping& operator=(const UploadBookkeeping&) = delete;

    // The longest unpaused time one sync cycle may take.
    const std::chrono::seconds cycle_deadline{1800};
    const std::chrono::seconds programme_identity_window{1800};
    const std::chrono::milliseconds upload_spacing{200};

    core::async::Mutex<std::optional<BackfillHold>> backfill_hold;
    // Interrupted uploads in a row, per lap id.
    core::async::Mutex<std::unordered_map<std::string, std::uint32_t>> lap_interruptions;
    // Sessions adopted by cycles and not yet announced.
    std::atomic<std::uint32_t> adopted_sessions{0};
    // The sign-in generation whose unowned sessions the cloud last settled; the maximum before any.
    std::atomic<std::uint64_t> adoption_checked_generation{std::numeric_limits<std::uint64_t>::max()};
    core::async::Mutex<std::optional<AdoptionRetry>> adoption_retry;
    const std::chrono::milliseconds adoption_retry_delay{600'000};
    // Per session id, the digest of the last body the cloud accepted in this
    // process: an unchanged session is not sent again.
    core::async::Mutex<std::unordered_map<std::string, std::uint64_t>> session_record_memory;
    // Sessions whose source identity the cloud accepted without recording it.
    core::async::Mutex<std::unordered_map<std::string, SentProgrammeIdentity>> programme_identity_memory;
    // Per session, how often its children were refused for a missing parent
    // (saturating); from 3 on they wait for a restart.
    core::async::Mutex<std::unordered_map<std::string, std::uint32_t>> parent_missing_counts;
    // Set once the backend turned out to lack the canonical id columns of
    // races: from then on races are read with names only.
    std::atomic<bool> no_canonical_race_ids{false};
    // Whether the race list may be served from its copy without asking the cloud.
    std::mutex race_list_marker_mutex;
    RaceListMarker race_list_marker;
    // Outlines held back after a "not yet" answer.
    core::async::Mutex<std::map<TrackLayoutKey, OutlineBackoff>> track_outline_backoff;
};

// The backfill hold while its expiry lies strictly after `now`; an elapsed one is left in place.
std::optional<BackfillHold> active_backfill_hold(UploadBookkeeping& uploads, core::MonotonicTime now);

// Counts one more interrupted upload of the lap. From the third in a row the
// lap cools down: 60 s, doubling up to 300 s. None below three or when the
// table's lock is unusable.
std::optional<std::uint64_t> note_lap_interruption(UploadBookkeeping& uploads, std::string_view lap_id);
void clear_lap_interruptions(UploadBookkeeping& uploads, std::string_view lap_id);

}  // namespace zv::sync
