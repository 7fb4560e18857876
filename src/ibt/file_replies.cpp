/*
 * Builds the JSON for lists of file rows and for a processed file's details, leaving the layout of
 * a single row and of the laps to the storage and files helpers.
 */
#include "ibt/file_replies.hpp"

#include <cstdint>

#include "files/file_events.hpp"

namespace zv::ibt {

core::Json ibt_file_records_to_json(std::span<const storage::IbtFileRecord> records) {
    core::Json array = core::Json::array();
    for (const auto& record : records) array.push_back(storage::to_json(record));
    return array;
}

std::string serialize_ibt_file_records(std::span<const storage::IbtFileRecord> records) {
    return core::write_json(ibt_file_records_to_json(records));
}

core::Json processing_complete_detail(const IbtProcessingResult& result) {
    core::Json detail = core::Json::object();
    detail["sessionId"] = result.session_id;
    detail["trackName"] = result.session_facts.track_name;
    detail["carName"] = result.session_facts.car_name;
    // This counts the laps stored, while lapDetails is built from the laps detected, so neither
    // value is derived from the other.
    detail["lapsProcessed"] = static_cast<std::uint64_t>(result.laps_stored);
    detail["lapDetails"] = files::detected_laps_to_json(result.detected_laps);
    return detail;
}

}  // namespace zv::ibt
