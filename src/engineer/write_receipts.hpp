#pragma once

// The writes a remote engineer function reports having made during one tool
// call (the `writeReceipts` of a tool result's evidence), read strictly: a
// receipt that does not read refuses the whole list.

#include "core/json.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::engineer {

enum class RemoteWriteFunction : std::uint8_t {
    save_coaching_report,        // "saveCoachingReport"
    create_car_setup,            // "createCarSetup"
    add_setup_version,           // "addSetupVersion"
    remix_setup,                 // "remixSetup"
    build_setup_from_interview,  // "buildSetupFromInterview"
    create_exercise_from_zone,   // "createExerciseFromZone"
};

enum class WriteReceiptState : std::uint8_t { saved, created, recovered };

struct WriteReceipt {
    RemoteWriteFunction function = RemoteWriteFunction::save_coaching_report;
    WriteReceiptState state = WriteReceiptState::saved;
    std::string operation_key;
    std::optional<std::string> report_id;
    std::optional<std::string> setup_id;
    std::optional<std::string> version_id;
    std::optional<std::string> exercise_id;

    friend bool operator==(const WriteReceipt&, const WriteReceipt&) = default;
};

// An array of receipts, each an object with the seven keys (`function`,
// `state` and `operationKey` required, the four ids missing or null for
// absent) or the array of its values (six or seven). `function` and `state`
// are their texts, or an object whose only key is the text and whose value
// is null. Texts are taken as they are.
std::expected<std::vector<WriteReceipt>, core::JsonError> read_write_receipts(const core::Json& value);

}  // namespace zv::engineer
