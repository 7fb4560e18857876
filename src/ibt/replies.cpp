/*
 * Turns .ibt file records, parse errors, job results and database errors into the JSON and error
 * values given as replies. parse_error_command_json and processing_failed_detail use the same
 * code, i18n key and context for a parse error, so both kinds of reply describe it alike.
 */
#include "ibt/replies.hpp"

#include "ibt/file_timestamps.hpp"

#include <cstdint>
#include <utility>

namespace zv::ibt {

// Keeps the order of the records; an empty span gives [] and not null.
core::Json ibt_file_records_to_json(std::span<const storage::IbtFileRecord> records) {
    core::Json array = core::Json::array();
    for (const auto& record : records) array.push_back(storage::to_json(record));
    return array;
}

std::string serialize_ibt_file_records(std::span<const storage::IbtFileRecord> records) {
    return core::write_json(ibt_file_records_to_json(records));
}

core::Json parse_error_command_object(const telemetry::TelemetryParseError& error) {
    // Built once and used twice below, so the context and the translation parameters cannot
    // differ.
    const core::Json context = parse_error_context(error);
    core::Json out = core::Json::object();
    out["code"] = std::string(telemetry::parse_error_code(error));
    out["message"] = telemetry::parse_error_message(error);
    out["context"] = context;
    out["i18nKey"] = std::string(telemetry::parse_error_i18n_key(error));
    out["i18nParams"] = context;
    return out;
}

std::string parse_error_command_json(const telemetry::TelemetryParseError& error) {
    // Texts that came from a file are written with replacement characters, so
    // only a float that is not finite could stop the writer.
    auto text = core::write_json_finite(parse_error_command_object(error));
    // The fallback is the bare message and not JSON, so a caller still gets a readable text when
    // the writer refuses a number.
    if (!text) return telemetry::parse_error_message(error);
    // The move is needed to avoid a copy, since *text is not a local variable that would be moved
    // by itself.
    return std::move(*text);
}

core::Json processing_complete_detail(const IbtProcessingResult& result) {
    core::Json detail = core::Json::object();
    detail["sessionId"] = result.session_id;
    detail["trackName"] = result.session_facts.track_name;
    detail["carName"] = result.session_facts.car_name;
    detail["lapsProcessed"] = static_cast<std::uint64_t>(result.laps_stored);
    detail["lapDetails"] = detected_laps_to_json(result.detected_laps);
    return detail;
}

// The keys are the same for every error: one that is no parse error has null in the three parse
// fields, so a reader need not test whether they exist.
core::Json processing_failed_detail(const IbtProcessingError& error) {
    core::Json detail = core::Json::object();
    detail["error"] = error_message(error);
    if (const auto parse = telemetry::as_parse_error(error)) {
        detail["errorCode"] = std::string(telemetry::parse_error_code(*parse));
        detail["i18nKey"] = std::string(telemetry::parse_error_i18n_key(*parse));
        detail["i18nParams"] = parse_error_context(*parse);
    } else {
        detail["errorCode"] = nullptr;
        detail["i18nKey"] = nullptr;
        detail["i18nParams"] = nullptr;
    }
    return detail;
}

// All database errors share one code; only the text tells them apart.
core::CommandError database_command_error(storage::DatabaseError error) {
    return core::make_command_error("DATABASE_ERROR", error.text());
}

}  // namespace zv::ibt
