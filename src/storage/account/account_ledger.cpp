/*
 * Gives a database its starting ledger state in one pass that can be repeated until it completes.
 * It reads the seed, the last user id and the ledger, writes a ledger entry if one is due, and
 * stores the seed record last. That record makes later runs return at once, so an earlier failure
 * leaves the pass open to run again.
 */
#include "storage/account/account_ledger.hpp"

#include "core/json.hpp"
#include "core/log_fmt.hpp"
#include "storage/account/session_ownership.hpp"

#include <optional>

namespace zv::storage {

namespace {

void seed_failed(std::string_view why) {
    core::log::target("storage")->warn("[ownership] could not seed the account ledger: {}", why);
}

}  // namespace

void seed_account_ledger(Connection& connection, const MachineIdSource& machine_id) {
    auto seed = read_encrypted_setting(connection, kAccountSeedKey, machine_id);
    if (!seed) return seed_failed(seed.error());
    if (*seed) return;

    std::optional<std::string> user;
    {
        // The outer optional is empty when there is no row, the inner one when user_id is NULL;
        // both leave the user unset.
        auto found = connection.query_optional<std::optional<std::string>>("SELECT user_id FROM credentials WHERE id = 1");
        if (!found) return seed_failed(found.error().text());
        if (*found) user = **found;
    }
    auto ledger = read_encrypted_setting(connection, kAccountLedgerKey, machine_id);
    if (!ledger) return seed_failed(ledger.error());

    // Becomes true only when this run writes the ledger entry; an existing ledger or an unknown
    // user leaves it false.
    bool confirmed = false;
    if (!*ledger && user) {
        const std::string fingerprint = account_fingerprint(AccountScope{*user, "production"});
        core::Json entries = core::Json::array();
        entries.push_back(fingerprint);
        if (auto written = write_encrypted_setting(connection, kAccountLedgerKey, core::write_json(entries), machine_id);
            !written) {
            return seed_failed(written.error());
        }
        core::log::target("storage::sessions")
            ->info("[ownership] seeded the account ledger with the last signed-in account {}", fingerprint);
        confirmed = true;
    }

    // For an empty table this is 0, so an unconfirmed seed then covers rowids from 1 up.
    auto rowid = max_session_rowid(connection);
    if (!rowid) return seed_failed(rowid.error().text());
    core::Json record = core::Json::object();
    record["confirmed"] = confirmed;
    record["legacy_max_rowid"] = *rowid;
    if (auto written = write_encrypted_setting(connection, kAccountSeedKey, core::write_json(record), machine_id);
        !written) {
        seed_failed(written.error());
    }
}

}  // namespace zv::storage
