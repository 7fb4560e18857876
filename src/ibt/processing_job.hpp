#pragma once

// The one road by which an .ibt file reaches the database: the analysis step,
// then the storing half. Every session of the file is prepared off the
// database lock, the whole file is checked for replay conflicts in a
// transaction that is always rolled back, and each session is stored in its
// own transaction, the file row becoming ready with the last one. A session's
// corners and stint reports follow it and may fail without losing it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/clock.hpp"
#include "ibt/analysis_step.hpp"
#include "files/processing_error.hpp"
#include "files/file_events.hpp"
#include "storage/local_database.hpp"
#include "files/session_facts.hpp"

namespace zv::ibt {

struct IbtProcessingContext {
    storage::LocalDatabase database;
    IbtAnalysisContext analysis;
};

struct IbtProcessingRequest {
    std::filesystem::path path;
    std::optional<std::string> file_id;  // the ibt_files row, when the file is registered
    files::LapNoticeSender* laps = nullptr;     // one notice per stored lap, when given
};

struct IbtProcessingResult {
    files::SessionFacts session_facts;
    std::string session_id;  // the first session stored
    std::size_t laps_stored = 0;
    std::size_t sample_count = 0;  // samples of the valid laps
    std::vector<files::DetectedLap> detected_laps;
    std::filesystem::path path;
};

core::async::Task<std::expected<IbtProcessingResult, files::ProcessingError>> run_ibt_processing_job(
    IbtProcessingContext context, IbtProcessingRequest request);

}  // namespace zv::ibt
