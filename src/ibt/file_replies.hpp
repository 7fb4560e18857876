#pragma once

// The wire forms of .ibt files that the file commands and the batch runner
// hand to the front end: the file rows of the list commands and the details
// of a file's completion event.

#include <span>
#include <string>

#include "core/json.hpp"
#include "ibt/processing_job.hpp"
#include "storage/recordings/file_registry.hpp"

namespace zv::ibt {

// An array with one object per row, keys in the front end's order.
core::Json ibt_file_records_to_json(std::span<const storage::IbtFileRecord> records);
std::string serialize_ibt_file_records(std::span<const storage::IbtFileRecord> records);

// The further keys of the "processing_complete" file activity: sessionId,
// trackName, carName, lapsProcessed (laps stored) and lapDetails.
core::Json processing_complete_detail(const IbtProcessingResult& result);

}  // namespace zv::ibt
