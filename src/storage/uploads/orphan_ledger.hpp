#pragma once

// The orphan-session inventory of one account: the ids of its uploaded
// sessions that the cloud no longer has, those the user dismissed, and when
// the check ran. Kept as one sealed setting per account, under a key made
// from a digest of the user id, so another account on the PC never reads it.

#include "storage/connection.hpp"
#include "storage/sealed.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::storage {

struct OrphanInventoryRecord {
    std::vector<std::string> ids;        // found missing in the cloud
    std::vector<std::string> dismissed;  // hidden from the orphan list by the user
    std::string checked_at;              // RFC 3339 time of the check

    friend bool operator==(const OrphanInventoryRecord&, const OrphanInventoryRecord&) = default;
};

// "orphan_sessions:v1:" and 16 lower-case hex digits: the first 8 bytes of
// SHA-256 of the user id.
std::string orphan_ledger_key(std::string_view user_id);

// Nothing when no inventory is stored, or when the stored text is not an
// inventory (the next save replaces it). A value that cannot be read or
// opened is the sealed store's error text.
std::expected<std::optional<OrphanInventoryRecord>, std::string> load_orphan_ledger(
    Connection& connection, std::string_view user_id, const MachineIdSource& machine_id = system_machine_id());

// Replaces the account's inventory whole.
std::expected<void, std::string> save_orphan_ledger(Connection& connection, std::string_view user_id,
                                                    const OrphanInventoryRecord& record,
                                                    const MachineIdSource& machine_id = system_machine_id());

// True when the inventory lists the session as missing, dismissed or not.
std::expected<bool, std::string> is_listed_orphan_session(Connection& connection, std::string_view user_id,
                                                          std::string_view session_id,
                                                          const MachineIdSource& machine_id = system_machine_id());

}  // namespace zv::storage
