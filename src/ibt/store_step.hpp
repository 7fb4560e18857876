#pragma once

// What the .ibt job's storing half adds to the store step both simulators
// share: a file stores several sessions, so a replay conflict in any of them
// refuses the whole file before the first is stored.

#include <expected>
#include <vector>

#include "core/async.hpp"
#include "files/processing_error.hpp"
#include "storage/local_database.hpp"
#include "storage/recordings/session_preparation.hpp"

namespace zv::ibt {

// A dry run of every batch's replay checks under one lock hold, in a
// transaction that is always rolled back; the first conflict found, if any.
// `batches` must outlive the task.
core::async::Task<std::expected<void, files::ProcessingError>> check_replay_conflicts(
    storage::LocalDatabase database, const std::vector<storage::PreparedSession>& batches);

}  // namespace zv::ibt
