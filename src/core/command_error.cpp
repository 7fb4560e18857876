/*
 * Builds command errors, with or without a context, and turns them into an ordered JSON object
 * whose insertion order fixes the key order of the text; the text form is written from that
 * object.
 */
#include "core/command_error.hpp"

#include "core/json.hpp"

namespace zv::core {

CommandError make_command_error(std::string code, std::string message) {
    return CommandError{std::move(code), std::move(message), std::nullopt};
}

CommandError make_command_error(std::string code, std::string message, nlohmann::ordered_json context) {
    return CommandError{std::move(code), std::move(message), std::move(context)};
}

nlohmann::ordered_json command_error_to_value(CommandError error) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["code"] = std::move(error.code);
    out["message"] = std::move(error.message);
    if (error.context) out["context"] = std::move(*error.context);
    return out;
}

std::string command_error_to_json(CommandError error) {
    // Copied first: the move below consumes the error, and the fallback still needs its text.
    std::string message = error.message;
    try {
        return write_json(command_error_to_value(std::move(error)));
    } catch (const nlohmann::json::exception&) {
        return message;
    }
}

}  // namespace zv::core
