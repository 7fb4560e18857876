/*
 * Reads a JSON array of write receipts into structs and stops at the first element that fails.
 * Each element goes through the shared record reader, which is given the field list and the
 * shortest array length. The function and state texts are then looked up in tables whose positions
 * are cast directly to the enums.
 */
#include "engineer/write_receipts.hpp"

#include "core/try.hpp"

#include <array>
#include <span>

namespace zv::engineer {

namespace {

// For a receipt in array form, this order says which position holds which field, so reordering the
// names changes what such arrays mean.
constexpr std::array<std::string_view, 7> kWriteReceiptFields = {
    "function", "state", "operationKey", "reportId", "setupId", "versionId", "exerciseId"};
// Six elements suffice for seven fields, so an array may leave off its last value, exerciseId.
constexpr core::RecordShape kWriteReceiptShape{
    .name = "WriteReceipt", .fields = kWriteReceiptFields, .min_elements = 6};
// Must stay in the order of RemoteWriteFunction, since the position found here becomes the enum
// value: "remixSetup" is at 3, which is remix_setup.
constexpr std::array<std::string_view, 6> kRemoteWriteFunctions = {
    "saveCoachingReport", "createCarSetup", "addSetupVersion", "remixSetup", "buildSetupFromInterview",
    "createExerciseFromZone"};
// Tied to the order of WriteReceiptState in the same way.
constexpr std::array<std::string_view, 3> kWriteReceiptStates = {"saved", "created", "recovered"};

// The position of the value's text among `names`: a string, or an object
// whose only key is the text with a null value.
std::expected<std::size_t, core::JsonError> read_unit_variant(const core::Json& value,
                                                              std::span<const std::string_view> names) {
    std::string_view text;
    if (value.is_string()) {
        // A reference is taken because the view outlives this statement; a copied string would be
        // gone by the time of the comparison.
        text = value.get_ref<const std::string&>();
    } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        // The size check above guarantees that begin() is the sole member.
        text = value.begin().key();
    } else {
        return std::unexpected(core::invalid_type(value, "a unit variant"));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == text) return i;
    }
    return std::unexpected(core::unknown_variant(text, names));
}

// Fields are read in sequence and the first failure returns, so a receipt with both a bad function
// and a bad state reports the function.
std::expected<WriteReceipt, core::JsonError> read_write_receipt(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, kWriteReceiptShape));
    WriteReceipt receipt;
    const auto function = ZV_TRY(read_unit_variant(*ZV_TRY(record.require("function")), kRemoteWriteFunctions));
    receipt.function = static_cast<RemoteWriteFunction>(function);
    const auto state = ZV_TRY(read_unit_variant(*ZV_TRY(record.require("state")), kWriteReceiptStates));
    receipt.state = static_cast<WriteReceiptState>(state);
    receipt.operation_key = ZV_TRY(record.get<std::string>("operationKey"));
    receipt.report_id = ZV_TRY(record.get_optional<std::string>("reportId"));
    receipt.setup_id = ZV_TRY(record.get_optional<std::string>("setupId"));
    receipt.version_id = ZV_TRY(record.get_optional<std::string>("versionId"));
    receipt.exercise_id = ZV_TRY(record.get_optional<std::string>("exerciseId"));
    return receipt;
}

}  // namespace

std::expected<std::vector<WriteReceipt>, core::JsonError> read_write_receipts(const core::Json& value) {
    if (!value.is_array()) return std::unexpected(core::invalid_type(value, "a sequence"));
    std::vector<WriteReceipt> receipts;
    receipts.reserve(value.size());
    for (const auto& element : value) {
        // Checked ahead of the record reader, so that a scalar or null element gets an error
        // naming the struct.
        if (!element.is_object() && !element.is_array()) {
            return std::unexpected(core::invalid_type(element, "struct WriteReceipt"));
        }
        // A failure here returns from the whole function and drops the receipts already read. An
        // empty array gives an empty list.
        receipts.push_back(ZV_TRY(read_write_receipt(element)));
    }
    return receipts;
}

}  // namespace zv::engineer
