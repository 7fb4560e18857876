#pragma once

// A practice session of a few short laps, stored through the batch store the
// way processing stores a file, for suites that read stored laps back.

#include "storage/recordings/batch_store.hpp"
#include "storage/connection.hpp"
#include "storage/recordings/session_identity_journal.hpp"
#include "telemetry/processed.hpp"

#include <string>
#include <vector>

namespace zv::test {

struct StoredPractice {
    std::string session_id;
    std::vector<std::string> lap_ids;  // sorted by id
};

// A processed practice session of `laps` valid iRacing laps of five samples
// each (lap n: number n, time 100,000 + n ms, official time the same,
// sim-clean) at `track`, started at `start` and ended 50 minutes later.
telemetry::ProcessedSession practice_session(int laps, const std::string& track, core::WallTime start);

// practice_session started at 2025-04-02 09:00 UTC, stored; throws when the
// store refuses it. The journal keeps the session identities apart from the
// process-wide one.
StoredPractice store_practice_session(storage::Connection& connection, int laps, const std::string& track,
                                      const storage::SessionIdentityJournal& journal);

}  // namespace zv::test
