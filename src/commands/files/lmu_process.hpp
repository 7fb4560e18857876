#pragma once

// Processing Le Mans Ultimate files on the user's request, outside the
// watcher's queue: one registered file, answered when it is done; or a batch
// of up to 500 registered files, chosen by id or by a list filter, run as a
// long operation that the front end follows by its id.

#include "commands/command_reply.hpp"
#include "commands/files/lmu_batch.hpp"
#include "core/async.hpp"
#include "core/json.hpp"
#include "lmu/processing_job.hpp"
#include "storage/connection.hpp"
#include "storage/recordings/file_list.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::commands {

inline constexpr std::size_t kMaxLmuBatchFiles = 500;
inline constexpr std::size_t kMaxLmuFileIdBytes = 128;
inline constexpr std::size_t kMaxLmuBatchSearchBytes = 100;

// The files of a batch: exactly one of the two must be given.
struct LmuBatchRequest {
    std::optional<std::vector<std::string>> file_ids;
    std::optional<storage::LmuFileFilter> filter;
};

// {"fileIds": [...], "filter": {...}}: both optional, null counts as absent,
// unknown members are ignored.
std::expected<LmuBatchRequest, core::JsonError> lmu_batch_request_from_json(const core::Json& value);

// {"sessionId","trackName","carName","lapsProcessed","lapDetails"}.
core::Json lmu_process_result_to_json(const lmu::LmuProcessResult& result);

// The ids in the order of their first occurrence, repeats dropped; refused
// above 500 ids (counted with repeats) or for an id of 0 or over 128 bytes.
std::expected<std::vector<std::string>, std::string> normalize_lmu_batch_ids(const std::vector<std::string>& ids);

// The batch list of a request, read under the caller's database lock: the
// normalised ids, or the ids of every row the filter matches in the list's
// order (refused for a filter that pages, mixes modes, searches too long a
// text, constrains nothing or matches over 500 files).
std::expected<std::vector<std::string>, std::string> resolve_lmu_batch(storage::Connection& connection,
                                                                       LmuBatchRequest request);

// Runs the file through the processing run; its result, or the run's error text.
core::async::Task<CommandReply> process_lmu_file(LmuBatchServices services, std::string file_id);

// Refused while nobody is signed in, or for a request that selects nothing,
// too much or too loosely; otherwise starts the batch and answers
// {"operationId","total","succeeded","failed","errors"} at once.
core::async::Task<CommandReply> process_lmu_files(LmuBatchServices services, LmuBatchRequest request);

}  // namespace zv::commands
