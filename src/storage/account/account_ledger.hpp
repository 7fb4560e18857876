#pragma once

// The first state of the account ledger: which account used this database
// last before accounts were tracked, and the highest session row number at
// that moment, so that older sessions can be attributed later. Written once
// per database, right after it opens; it never fails the open.

#include "storage/connection.hpp"
#include "storage/sealed.hpp"

#include <string_view>

namespace zv::storage {

inline constexpr std::string_view kAccountLedgerKey = "account_ledger:v1";
inline constexpr std::string_view kAccountSeedKey = "account_seed:v1";

// Runs once per database (until "account_seed:v1" exists); every failure is
// logged and leaves the rest for the next open.
void seed_account_ledger(Connection& connection, const MachineIdSource& machine_id = system_machine_id());

}  // namespace zv::storage
