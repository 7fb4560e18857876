/*
 * Shapes errors into what the front end receives: a parse error as an object or its text, the
 * detail of a failure event, and a database error as a command error. The text form is built from
 * the object form, so both carry the same keys.
 */
#include "files/replies.hpp"

#include "files/file_timestamps.hpp"

#include <utility>

namespace zv::files {

core::Json parse_error_command_object(const telemetry::TelemetryParseError& error) {
    // Built once and written under two keys, so "context" and "i18nParams" cannot differ.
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
    // A caller may therefore receive plain text instead of JSON.
    if (!text) return telemetry::parse_error_message(error);
    return std::move(*text);
}

core::Json processing_failed_detail(const ProcessingError& error) {
    core::Json detail = core::Json::object();
    detail["error"] = error_message(error);
    if (const auto parse = telemetry::as_parse_error(error)) {
        detail["errorCode"] = std::string(telemetry::parse_error_code(*parse));
        detail["i18nKey"] = std::string(telemetry::parse_error_i18n_key(*parse));
        detail["i18nParams"] = parse_error_context(*parse);
    } else {
        // Explicit nulls keep the same four keys present for every kind of error.
        detail["errorCode"] = nullptr;
        detail["i18nKey"] = nullptr;
        detail["i18nParams"] = nullptr;
    }
    return detail;
}

core::CommandError database_command_error(storage::DatabaseError error) {
    return core::make_command_error("DATABASE_ERROR", error.text());
}

}  // namespace zv::files
