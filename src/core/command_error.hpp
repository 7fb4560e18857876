#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zv::core {

// The error of an IPC command: an upper snake case code, the user's text, and an
// optional JSON context (absent and null are different: a present null is written).
struct CommandError {
    std::string code;
    std::string message;
    std::optional<nlohmann::ordered_json> context;

    bool operator==(const CommandError&) const = default;
};

CommandError make_command_error(std::string code, std::string message);
CommandError make_command_error(std::string code, std::string message, nlohmann::ordered_json context);

// The error as one JSON object: "code", "message" and, only when present, "context".
nlohmann::ordered_json command_error_to_value(CommandError error);

// Compact JSON of one object with "code", "message" and, only when present, "context",
// in that order. If the text cannot be produced the message alone is returned.
std::string command_error_to_json(CommandError error);

}  // namespace zv::core
