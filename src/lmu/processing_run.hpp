#pragma once

// Processing one registered Le Mans Ultimate file on request (the single-file
// command, each file of a batch, the analysis sweep): claim it against double
// processing, check that it is a telemetry file inside the telemetry folder,
// wait until the game has let go of it, move its row to "processing", run the
// processing job while its laps are reported as they are stored, and record
// and announce the outcome as "lmu:file-activity".

#include <expected>
#include <string>

#include "core/async.hpp"
#include "files/file_events.hpp"
#include "lmu/file_processing.hpp"
#include "lmu/processing_job.hpp"

namespace zv::lmu {

// The job's result, or one text: a plain sentence, the command-error JSON of
// a database failure, or the command-error JSON of a telemetry parse failure.
// With an empty `app` the same steps run and nothing is emitted.
core::async::Task<std::expected<LmuProcessResult, std::string>> run_lmu_file_processing(std::string file_id,
                                                                                       files::EventEmitter app,
                                                                                       LmuFileServices services);

}  // namespace zv::lmu
