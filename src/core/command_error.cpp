#include "core/command_error.hpp"

#include "core/json.hpp"

namespace zv::core {

CommandError make_command_error(std::string code, std::string message) {
    return CommandError{std::move(code), std::move(message), std::nullopt};
}

CommandError make_command_error(std::string code, std::string message, nlohmann::ordered_json context) {
    return CommandError{std::move(code), std::move(message), std::move(context)};
}

std::string command_error_to_json(CommandError error) {
    try {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        out["code"] = std::move(error.code);
        out["message"] = error.message;
        if (error.context) out["context"] = std::move(*error.context);
        return write_json(out);
    } catch (const nlohmann::json::exception&) {
        return std::move(error.message);
    }
}

}  // namespace zv::core
