/*
 * Decides at sign-in which ownerless sessions the account may take, and records the facts the next
 * sign-in needs for the same choice. The login first enters the account's fingerprint in the
 * ledger, then tests whether the database shows traces of more than one account. From that answer,
 * the last active account and the seed record it derives a rowid threshold, and sessions above it
 * are adopted. The active account record is read before the adoption and overwritten after it, so
 * the order of these steps must be kept.
 */
#include "storage/account/login_ownership.hpp"

#include "core/json.hpp"
#include "core/log_fmt.hpp"
#include "storage/account/account_ledger.hpp"
#include "storage/session_data_revision.hpp"
#include "storage/account/session_ownership.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace zv::storage {

namespace {

// Whether a session or corner snapshot is owned by a different account. A row with the same owner
// but a NULL environment does not count, since comparing NULL with <> gives NULL, not true; a
// different owner counts whatever its environment.
constexpr std::string_view kForeignData =
    "SELECT EXISTS(SELECT 1 FROM sessions WHERE owner_user_id IS NOT NULL AND (owner_user_id <> ?1 OR "
    "owner_environment <> ?2)) OR EXISTS(SELECT 1 FROM corner_snapshots WHERE owner_user_id IS NOT NULL AND "
    "(owner_user_id <> ?1 OR environment <> ?2))";
// The bound is exclusive: with ?3 = 40, row 41 is the first one that can be adopted. The owner
// test keeps sessions that already belong to someone unchanged.
constexpr std::string_view kAdoptAbove =
    "UPDATE sessions SET owner_user_id = ?1, owner_environment = ?2 WHERE owner_user_id IS NULL AND rowid > ?3";

constexpr std::array<std::string_view, 2> kActiveAccountFields{"entry", "max_rowid"};
constexpr std::array<std::string_view, 2> kAccountSeedFields{"legacy_max_rowid", "confirmed"};

struct ActiveAccountRecord {
    std::string entry;
    std::int64_t max_rowid = 0;
};

struct AccountSeedRecord {
    std::int64_t legacy_max_rowid = 0;
    bool confirmed = false;
};

// The JSON object of a sealed record, or none when the text is not one.
template <class Body>
auto read_login_record(const std::optional<std::string>& text, std::span<const std::string_view> fields,
                       std::string_view name, Body body) -> decltype(body(std::declval<const core::Record&>())) {
    // The body must return an optional, since the same return type carries the nullopt for absent
    // text, text that does not parse and a wrong shape. Unknown keys are tolerated, so a record
    // with additional fields still reads.
    if (!text) return std::nullopt;
    auto json = core::parse_strict(*text);
    if (!json) return std::nullopt;
    const core::RecordShape shape{.name = name, .fields = fields, .allow_array = false, .ignore_unknown = true};
    auto record = core::Record::read(*json, shape);
    if (!record) return std::nullopt;
    return body(*record);
}

std::optional<ActiveAccountRecord> parse_active_account(const std::optional<std::string>& text) {
    return read_login_record(text, kActiveAccountFields, "ActiveAccount",
                             [](const core::Record& r) -> std::optional<ActiveAccountRecord> {
                                 auto entry = r.get<std::string>("entry");
                                 auto max_rowid = r.get<std::int64_t>("max_rowid");
                                 // A record missing either value is dropped whole, so the
                                 // threshold is not computed from half a record.
                                 if (!entry || !max_rowid) return std::nullopt;
                                 return ActiveAccountRecord{std::move(*entry), *max_rowid};
                             });
}

std::optional<AccountSeedRecord> parse_account_seed(const std::optional<std::string>& text) {
    return read_login_record(text, kAccountSeedFields, "AccountSeed",
                             [](const core::Record& r) -> std::optional<AccountSeedRecord> {
                                 auto legacy = r.get<std::int64_t>("legacy_max_rowid");
                                 auto confirmed = r.get<bool>("confirmed");
                                 // Both values are required here too; without them the login
                                 // behaves as if no seed record existed.
                                 if (!legacy || !confirmed) return std::nullopt;
                                 return AccountSeedRecord{*legacy, *confirmed};
                             });
}

// The fingerprints on record; a list that is not an array of texts becomes the marker alone.
std::vector<std::string> ledger_entries(const std::optional<std::string>& text) {
    // No stored ledger is a clean start: the login adds its own fingerprint and the list has one
    // entry. An unreadable one starts with the marker, so the same step gives two entries and the
    // login counts as ambiguous.
    if (!text) return {};
    if (auto json = core::parse_strict(*text)) {
        if (auto list = core::read_text_list(*json)) return std::move(*list);
    }
    core::log::target("storage::sessions")
        ->warn("[ownership] the account ledger is unreadable; treating it as ambiguous, nothing is auto-adopted");
    return {std::string(kUnreadableLedgerMarker)};
}

// The row id above which unowned sessions become the account's; none adopts nothing.
std::optional<std::int64_t> adoption_threshold(bool ambiguous, std::string_view fingerprint,
                                               const std::optional<ActiveAccountRecord>& active,
                                               const std::optional<AccountSeedRecord>& seed,
                                               std::int64_t current_max) {
    // With several accounts, only the account that was active last can claim rows: if its record
    // says max_rowid 40, it gets the unowned rows from 41 up. Another account, or a missing
    // record, gets none.
    if (ambiguous) {
        if (active && active->entry == fingerprint) return active->max_rowid;
        return std::nullopt;
    }
    // With a single account and no seed, the threshold is the current highest rowid, so no row
    // counted in it is adopted. A confirmed seed gives -1, which also takes in the sessions from
    // before the seed; an unconfirmed one with legacy_max_rowid 25 leaves rows 1 to 25 unowned.
    if (!seed) return current_max;
    return seed->confirmed ? -1 : seed->legacy_max_rowid;
}

}  // namespace

std::expected<LoginOwnership, std::string> record_login_ownership(Connection& connection, const AccountScope& account,
                                                                  const MachineIdSource& machine_id) {
    using Failure = std::unexpected<std::string>;
    auto stored_ledger = read_encrypted_setting(connection, kAccountLedgerKey, machine_id);
    if (!stored_ledger) return Failure(std::move(stored_ledger.error()));
    std::vector<std::string> ledger = ledger_entries(*stored_ledger);

    const std::string fingerprint = account_fingerprint(account);
    // A known account leaves the ledger as stored. A new one is saved before any adoption, so a
    // failure later on cannot lose the fact that it signed in. The marker is written back with the
    // rest and keeps later logins ambiguous.
    if (std::ranges::find(ledger, fingerprint) == ledger.end()) {
        ledger.push_back(fingerprint);
        core::Json entries = core::Json::array();
        for (const std::string& entry : ledger) entries.push_back(entry);
        auto written = write_encrypted_setting(connection, kAccountLedgerKey, core::write_json(entries), machine_id);
        if (!written) return Failure(std::move(written.error()));
    }

    auto foreign = connection.query_value<bool>(kForeignData, account.owner, account.environment);
    if (!foreign) return Failure(foreign.error().text());
    // The ledger holds at least this fingerprint by now, so a size other than 1 means another
    // entry. The data check catches foreign owners that the ledger does not list.
    const bool ambiguous = *foreign || ledger.size() != 1;

    auto active_text = read_encrypted_setting(connection, kActiveAccountKey, machine_id);
    if (!active_text) return Failure(std::move(active_text.error()));
    auto seed_text = read_encrypted_setting(connection, kAccountSeedKey, machine_id);
    if (!seed_text) return Failure(std::move(seed_text.error()));
    // Taken before the update because it serves as the threshold when there is no seed record.
    auto current_max = max_session_rowid(connection);
    if (!current_max) return Failure(current_max.error().text());

    std::uint32_t adopted = 0;
    if (const auto threshold = adoption_threshold(ambiguous, fingerprint, parse_active_account(*active_text),
                                                  parse_account_seed(*seed_text), *current_max)) {
        auto changed = connection.execute(kAdoptAbove, account.owner, account.environment, *threshold);
        if (!changed) return Failure(changed.error().text());
        // The row count is narrowed to the 32-bit field by clamping, so an out-of-range value
        // sticks at a limit instead of wrapping.
        adopted = static_cast<std::uint32_t>(std::clamp<std::int64_t>(*changed, 0, std::numeric_limits<std::uint32_t>::max()));
    }

    // Read afresh after the adoption, this becomes the threshold for the account's next ambiguous
    // login: rows up to here that are still unowned are not picked up by that login.
    auto max_now = max_session_rowid(connection);
    if (!max_now) return Failure(max_now.error().text());
    if (auto saved = save_active_account(connection, fingerprint, *max_now, machine_id); !saved) {
        return Failure(std::move(saved.error()));
    }
    auto unassigned = unowned_session_count(connection);
    if (!unassigned) return Failure(unassigned.error().text());

    core::log::target("storage::sessions")
        ->info("[ownership] login of account {}: {} unowned session(s) adopted, {} left unassigned", fingerprint,
               adopted, *unassigned);
    // The revision moves only when session rows really changed owner.
    if (adopted != 0) ++session_data_revision();
    return LoginOwnership{.adopted = adopted, .unassigned = *unassigned};
}

}  // namespace zv::storage
