/*
 * Stores and reads back one inventory of orphan sessions per user id, as JSON text in an encrypted
 * setting. Saving and loading derive the setting's key from the user id in the same way, so both
 * must be given the same id. Loaded text passes a strict parse and a check of its three fields
 * before it becomes a record. Looking up a single session loads the whole inventory each time;
 * nothing is cached here.
 */
#include "storage/uploads/orphan_ledger.hpp"

#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/try.hpp"
#include "storage/internal/json_object_text.hpp"

#include <algorithm>
#include <array>
#include <span>

namespace zv::storage {

namespace {

constexpr std::string_view kOrphanLedgerPrefix = "orphan_sessions:v1:";

// These names must match the ones save_orphan_ledger writes and parse_inventory reads.
constexpr std::array<std::string_view, 3> kInventoryFields{"ids", "dismissed", "checked_at"};

// All or nothing: one item that is not a string discards the whole list, so a partly read
// inventory is never returned. An empty array gives an empty list, which is not the same as
// nullopt.
std::optional<std::vector<std::string>> string_list(const core::Record& record, std::string_view field) {
    auto items = record.get<std::span<const core::Json>>(field);
    if (!items) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(items->size());
    for (const core::Json& item : *items) {
        auto text = core::read<std::string>(item);
        if (!text) return std::nullopt;
        out.push_back(std::move(*text));
    }
    return out;
}

// Anything that is not an inventory of this form reads as none.
std::optional<OrphanInventoryRecord> parse_inventory(std::string_view text) {
    auto json = core::parse_strict(text);
    if (!json) return std::nullopt;
    const core::RecordShape shape{.name = "OrphanInventoryRecord", .fields = kInventoryFields, .ignore_unknown = true};
    auto record = core::Record::read(*json, shape);
    if (!record) return std::nullopt;
    auto ids = string_list(*record, "ids");
    auto dismissed = string_list(*record, "dismissed");
    auto checked_at = record->get<std::string>("checked_at");
    if (!ids || !dismissed || !checked_at) return std::nullopt;
    return OrphanInventoryRecord{std::move(*ids), std::move(*dismissed), std::move(*checked_at)};
}

}  // namespace

std::string orphan_ledger_key(std::string_view user_id) {
    const auto digest = core::sha256(user_id);
    // Eight digest bytes become 16 hex digits, so the key has 35 characters for any user id.
    // Changing the prefix or the digest length would leave stored inventories unfound.
    return std::string(kOrphanLedgerPrefix) + core::to_hex(std::span<const std::uint8_t>(digest.data(), 8));
}

std::expected<std::optional<OrphanInventoryRecord>, std::string> load_orphan_ledger(
    Connection& connection, std::string_view user_id, const MachineIdSource& machine_id) {
    auto stored = ZV_TRY(read_encrypted_setting(connection, orphan_ledger_key(user_id), machine_id));
    // A failed read has already returned its error above, so an empty result means no setting or
    // content that is no inventory.
    if (!stored) return std::optional<OrphanInventoryRecord>{};
    return parse_inventory(*stored);
}

std::expected<void, std::string> save_orphan_ledger(Connection& connection, std::string_view user_id,
                                                    const OrphanInventoryRecord& record,
                                                    const MachineIdSource& machine_id) {
    // Nothing is merged with the stored inventory: to change one list, the caller must pass the
    // other list and the time along with it.
    const std::string text = JsonObjectText()
                                 .texts("ids", record.ids)
                                 .texts("dismissed", record.dismissed)
                                 .text("checked_at", record.checked_at)
                                 .finish();
    return write_encrypted_setting(connection, orphan_ledger_key(user_id), text, machine_id);
}

std::expected<bool, std::string> is_listed_orphan_session(Connection& connection, std::string_view user_id,
                                                          std::string_view session_id,
                                                          const MachineIdSource& machine_id) {
    auto inventory = ZV_TRY(load_orphan_ledger(connection, user_id, machine_id));
    if (!inventory) return false;
    const auto& ids = inventory->ids;
    // Only ids decides: with ids {a, b} and dismissed {b}, both a and b give true, and c gives
    // false.
    return std::find(ids.begin(), ids.end(), session_id) != ids.end();
}

}  // namespace zv::storage
