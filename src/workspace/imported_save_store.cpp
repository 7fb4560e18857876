/*
 * Stores imported saves in a SQLite table and hands a row back once its stored context, digests
 * and both document forms agree. A read goes from the row's lengths to its columns to
 * prove_save_row, so oversized or damaged rows are refused before a caller sees them. The two
 * writing steps validate the store first, then open an immediate transaction, read the row again
 * inside it, change it and commit. A new or updated row is then loaded afresh, so the caller gets
 * what was stored and not what was meant to be. The same read budget is passed through all stages
 * and can end the work between them.
 */
#include "workspace/imported_save_store.hpp"

#include "core/gzip.hpp"
#include "core/owner_scope.hpp"
#include "core/try.hpp"
#include "os/file.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace zv::workspace {

namespace {

using telemetry::HostFailureKind;
using telemetry::LapReadFailure;
using telemetry::ReadBudget;
using Failure = ImportedSaveStoreFailure;

// Applied to the written JSON when a save is prepared and to the stored length when it is read, so
// both sides must use the same limit.
constexpr std::size_t kContextMaxBytes = 8'192;
// Counts bytes, not characters, so a name in a multi-byte encoding reaches the limit with fewer
// characters.
constexpr std::size_t kFilenameMaxBytes = 4'096;
// Also bounds the track configuration and the car, not just the track name.
constexpr std::size_t kTrackTextMaxBytes = 512;
// SHA-256 gives 32 bytes, two hex digits each, so 64 characters; the three digests of a row add 3
// * 64 = 192 bytes to its payload.
constexpr std::size_t kDigestHexLength = 64;
// The three digest columns of a new row.
constexpr std::int64_t kRowDigestBytes = 3 * static_cast<std::int64_t>(kDigestHexLength);

std::unexpected<Failure> refuse(Failure failure) { return std::unexpected(failure); }
std::unexpected<Failure> sqlite_refusal(const storage::DatabaseError& error) {
    return std::unexpected(map_sqlite_failure(error));
}

// Turns the shared budget check into this store's failures: a cancelled read stays cancelled, and
// any other budget refusal is reported as deadline.
std::expected<void, Failure> check_store_budget(const ReadBudget& budget) {
    if (auto checked = telemetry::check_read_budget(budget); !checked) {
        return refuse(checked.error() == LapReadFailure::cancelled ? Failure::cancelled : Failure::deadline);
    }
    return {};
}

// A decode failure while storing or reading a save.
Failure decode_refusal(LapReadFailure failure, Failure otherwise) {
    // Budget and size failures mean the same wherever they occur. For the rest the caller supplies
    // the meaning: invalid_request for a document just received, content_mismatch for a stored
    // row, storage when hashing bytes made here.
    switch (failure) {
        case LapReadFailure::cancelled: return Failure::cancelled;
        case LapReadFailure::deadline: return Failure::deadline;
        case LapReadFailure::too_large: return Failure::full;
        default: return otherwise;
    }
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Both limits are inclusive and count bytes. With min 1 an empty text is refused, with min 0 it
// passes; an embedded NUL is refused at any length.
bool is_bounded_store_text(std::string_view text, std::size_t min, std::size_t max) {
    return text.size() >= min && text.size() <= max && !has_nul(text);
}
// An absent text and an empty one are both accepted, unlike the track name and filename, which
// need at least one byte.
bool is_optional_store_text(const std::optional<std::string>& text) {
    return !text || is_bounded_store_text(*text, 0, kTrackTextMaxBytes);
}

// Owner, environment and workspace are part of the key, so a lookup under another scope finds no
// row even when the operation id is stored. read_imported_save_row tells those two cases apart.
storage::ImportedSaveKey save_key(const JournalScope& scope, const core::Uuid& operation) {
    return storage::ImportedSaveKey{scope.owner_id.to_string(), scope.environment, scope.workspace_id.to_string(),
                                    operation.to_string()};
}

// The span borrows the text's memory, so the text must outlive it.
std::span<const std::uint8_t> text_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Compares against the words imported_save_state_text writes, so reading and writing cannot drift
// apart. A new state must be added to this list as well, or its rows are refused as
// content_mismatch.
std::optional<ImportedSaveState> imported_save_state_of(std::string_view text) {
    for (const ImportedSaveState state :
         {ImportedSaveState::prepared, ImportedSaveState::dispatched, ImportedSaveState::uncertain}) {
        if (imported_save_state_text(state) == text) return state;
    }
    return std::nullopt;
}

using SaveRowLengths = storage::ImportedSaveLengths;

// Both ends are inclusive. The value stays signed, so a negative length fails the lower bound
// instead of turning into a huge unsigned number.
bool within(std::int64_t value, std::int64_t min, std::size_t max) {
    return value >= min && value <= static_cast<std::int64_t>(max);
}

// An empty optional means no row under this key, which the caller must keep apart from a failed
// query.
std::expected<std::optional<SaveRowLengths>, Failure> read_save_row_lengths(storage::Connection& connection,
                                                                            const JournalScope& scope,
                                                                            const core::Uuid& operation) {
    auto lengths = storage::read_imported_save_lengths(connection, save_key(scope, operation));
    if (!lengths) return sqlite_refusal(lengths.error());
    return std::move(*lengths);
}

using SaveRowColumns = storage::ImportedSaveColumns;

std::expected<SaveRowColumns, Failure> read_save_row_columns(storage::Connection& connection,
                                                             const JournalScope& scope, const core::Uuid& operation) {
    auto columns = storage::read_imported_save_columns(connection, save_key(scope, operation));
    if (!columns) return sqlite_refusal(columns.error());
    // The caller has already seen this row's lengths, so finding no row now is a storage failure
    // and not an ordinary "not found".
    if (!*columns) return refuse(Failure::storage);
    return std::move(**columns);
}

// The proof of a row read back: its context in canonical form and digest,
// both stored forms of the document decoding to the same samples, and a
// state that agrees with its dispatch time.
std::expected<StoredImportedSave, Failure> prove_save_row(SaveRowColumns row, const JournalScope& scope,
                                                          const core::Uuid& operation, const ReadBudget& budget) {
    // The context repeats the scope and operation id of the row's key. Comparing them catches a
    // context that is valid in itself but belongs to another row.
    auto context = parse_imported_save_context(row.context_json);
    if (!context || !is_valid_imported_save_context(*context) || journal_scopes_differ(*context, scope) ||
        context->operation_id != operation) {
        return refuse(Failure::content_mismatch);
    }
    // Writing the parsed context again must give the stored bytes exactly. A text that parses to
    // the same context but is spelled differently is refused, so a change to the writer's output
    // makes rows stored earlier fail here.
    const auto rewritten = write_imported_save_context(*context);
    if (!rewritten || *rewritten != row.context_json) return refuse(Failure::content_mismatch);
    auto context_sha256 = telemetry::sha256_hex_within_budget(text_bytes(row.context_json), budget);
    if (!context_sha256) return refuse(decode_refusal(context_sha256.error(), Failure::content_mismatch));
    if (*context_sha256 != row.context_sha256) return refuse(Failure::content_mismatch);

    // The flag is true for the plain JSON and false for the gzip form. Both are decoded in full,
    // since a digest alone would not show that the two columns hold the same document.
    auto plain = decode_garage61_samples(row.original_json, true, budget);
    if (!plain) return refuse(decode_refusal(plain.error(), Failure::content_mismatch));
    auto gzip = decode_garage61_samples(row.original_gzip, false, budget);
    if (!gzip) return refuse(decode_refusal(gzip.error(), Failure::content_mismatch));
    // Ties the columns together: each form to its own digest, both sample counts to the stored
    // count, and the unpacked gzip to the plain JSON byte for byte. Changing one column alone
    // breaks at least one of these.
    if (plain->decoded_sha256 != row.decoded_sha256 || gzip->compressed_sha256 != row.compressed_sha256 ||
        row.sample_count != plain->sample_count || row.sample_count != gzip->sample_count ||
        gzip->decoded != row.original_json) {
        return refuse(Failure::content_mismatch);
    }

    const auto state = imported_save_state_of(row.state);
    if (!state) return refuse(Failure::content_mismatch);
    // A prepared row must have no dispatch time at all, not even 0. A dispatched or uncertain row
    // needs a non-zero one: "dispatched" with 1000 passes, while "dispatched" with 0 or null is
    // refused.
    const bool timed = row.first_dispatch_ms.has_value() && *row.first_dispatch_ms != 0;
    if ((*state == ImportedSaveState::prepared) ? row.first_dispatch_ms.has_value() : !timed) {
        return refuse(Failure::content_mismatch);
    }
    // Decoding can use up the budget, so it is checked once more before the result is handed out.
    ZV_TRY(check_store_budget(budget));
    return StoredImportedSave{.first_dispatch_ms = row.first_dispatch_ms,
                              .context = std::move(*context),
                              .original_json = std::move(row.original_json),
                              .original_gzip = std::move(row.original_gzip),
                              .decoded_sha256 = std::move(row.decoded_sha256),
                              .compressed_sha256 = std::move(row.compressed_sha256),
                              .sample_count = plain->sample_count,
                              .state = *state};
}

// The gzip member of a document, written in budgeted steps and never past
// the store's limit.
std::expected<std::vector<std::uint8_t>, Failure> gzip_for_store(std::span<const std::uint8_t> document,
                                                                 const ReadBudget& budget) {
    // The budget is checked before each chunk, so cancelling takes effect partway through a large
    // document. The last chunk holds what is left: a document of two and a half steps takes three
    // writes.
    core::GzipWriter writer;
    for (std::size_t at = 0; at < document.size(); at += kImportedStepBytes) {
        ZV_TRY(check_store_budget(budget));
        if (!writer.write(document.subspan(at, std::min(kImportedStepBytes, document.size() - at)))) {
            return refuse(Failure::storage);
        }
    }
    auto finished = writer.finish();
    if (!finished) return refuse(Failure::storage);
    // The compressed size is known after finish, so the limit is tested on the complete member.
    // read_imported_save_row applies the same limit, and a larger member stored here could not be
    // read back.
    if (finished->size() > kImportedSamplesMaxGzipBytes) return refuse(Failure::full);
    return std::move(*finished);
}

// Rolls back unless committed; a failed rollback leaves SQLite to undo the
// transaction when the connection is next used.
class SaveTransaction {
public:
    // Immediate mode takes SQLite's write lock at the start. What is read inside the transaction
    // therefore cannot be changed by another connection before the write, and a competing writer
    // shows up here as busy.
    static std::expected<SaveTransaction, Failure> begin(storage::Connection& connection) {
        auto transaction = storage::Transaction::begin(connection, storage::Transaction::Mode::immediate);
        if (!transaction) return sqlite_refusal(transaction.error());
        return SaveTransaction(std::move(*transaction));
    }
    // The budget is checked before the commit, not after it. A step that has run out of time
    // returns with the transaction uncommitted, and the change is undone.
    std::expected<void, Failure> commit(const ReadBudget& budget) {
        if (auto in_time = check_store_budget(budget); !in_time) return in_time;
        if (auto committed = transaction_.commit(); !committed) return sqlite_refusal(committed.error());
        return {};
    }

private:
    explicit SaveTransaction(storage::Transaction transaction) : transaction_(std::move(transaction)) {}
    storage::Transaction transaction_;
};

}  // namespace

// Several store failures share one reported word, so the result cannot be mapped back:
// content_mismatch and wrong_state both become content_changed, for example. The switch has no
// default label, so a compiler can warn when a new failure is left out.
HostFailureKind imported_save_failure_kind(ImportedSaveStoreFailure failure) {
    switch (failure) {
        case Failure::invalid_request:
        case Failure::incompatible_store: return HostFailureKind::invalid_data;
        case Failure::unsafe_file:
        case Failure::storage: return HostFailureKind::unavailable;
        case Failure::busy: return HostFailureKind::busy;
        case Failure::full: return HostFailureKind::too_large;
        case Failure::other_scope: return HostFailureKind::scope_changed;
        case Failure::content_mismatch:
        case Failure::wrong_state: return HostFailureKind::content_changed;
        case Failure::cancelled: return HostFailureKind::cancelled;
        case Failure::deadline: return HostFailureKind::deadline;
        case Failure::not_found: return HostFailureKind::denied;
    }
    return HostFailureKind::unavailable;
}

// Busy and locked are kept apart from storage because another holder of the lock may release it,
// so the same call can succeed later.
ImportedSaveStoreFailure map_sqlite_failure(const storage::DatabaseError& error) {
    if (error.is_sqlite_kind(storage::SqliteErrorKind::DatabaseBusy) ||
        error.is_sqlite_kind(storage::SqliteErrorKind::DatabaseLocked)) {
        return Failure::busy;
    }
    if (error.is_sqlite_kind(storage::SqliteErrorKind::DiskFull)) return Failure::full;
    return Failure::storage;
}

// These words are written to the state column and matched again on reading. Changing one makes
// rows stored with the old word fail their proof.
std::string_view imported_save_state_text(ImportedSaveState state) {
    switch (state) {
        case ImportedSaveState::prepared: return "prepared";
        case ImportedSaveState::dispatched: return "dispatched";
        case ImportedSaveState::uncertain: return "uncertain";
    }
    return "prepared";
}

// Checks the id by writing it out and parsing that text under the RFC 4122 rules, so an id
// accepted here can also be read back from its stored text.
bool is_canonical_uuid(const core::Uuid& id) { return core::parse_rfc4122_uuid(id.to_string()).has_value(); }

bool is_valid_journal_scope(const JournalScope& scope) {
    return is_canonical_uuid(scope.owner_id) && is_canonical_uuid(scope.workspace_id) &&
           core::is_valid_scope_environment(scope.environment);
}

// Used both on a request before it is stored and on a context read back. Tightening a limit here
// therefore also refuses rows already stored under the looser one.
bool is_valid_imported_save_context(const ImportedSaveContext& context) {
    return is_valid_journal_scope(context.scope) && is_canonical_uuid(context.operation_id) &&
           is_canonical_uuid(context.anchor_session_id) &&
           is_bounded_store_text(context.filename, 1, kFilenameMaxBytes) &&
           is_bounded_store_text(context.expected_track_context.track_name, 1, kTrackTextMaxBytes) &&
           is_optional_store_text(context.expected_track_context.track_config) &&
           is_optional_store_text(context.expected_car);
}

bool journal_scopes_differ(const ImportedSaveContext& context, const JournalScope& scope) {
    return !(context.scope == scope);
}

std::expected<void, ImportedSaveStoreFailure> check_imported_save_file(const std::filesystem::path& file) {
    const auto status = os::link_status(file);
    // A status that cannot be read counts as unsafe_file, the same as a folder or a link. The kind
    // is tested before the size, so a link is refused whatever its size.
    if (!status || status->kind == os::FileKind::folder || status->kind == os::FileKind::link) {
        return refuse(Failure::unsafe_file);
    }
    if (status->size > kImportedSaveStoreMaxBytes) return refuse(Failure::full);
    return {};
}

// Returns SQLite's own answer, which is "ok" for a sound database and a description of the problem
// otherwise. Judging the text is left to the caller.
std::expected<std::string, ImportedSaveStoreFailure> read_quick_check(storage::Connection& connection) {
    auto check = storage::read_store_quick_check(connection);
    if (!check) return sqlite_refusal(check.error());
    return std::move(*check);
}

// Runs from cheap to costly: two header numbers, then the schema, then quick_check, which has to
// read through the database. A file of another kind is turned away before that work starts.
std::expected<void, ImportedSaveStoreFailure> validate_imported_save_store(storage::Connection& connection) {
    auto application_id = storage::read_store_application_id(connection);
    if (!application_id) return sqlite_refusal(application_id.error());
    auto user_version = storage::read_store_user_version(connection);
    if (!user_version) return sqlite_refusal(user_version.error());
    if (*application_id != kImportedSaveApplicationId || *user_version != 1) return refuse(Failure::incompatible_store);
    // The callback cannot return a failure of its own, so it sets a flag and stops the listing.
    // The flag is looked at after the listing's own errors.
    int rows = 0;
    bool foreign = false;
    auto listed = storage::read_store_schema_objects(connection, [&](const storage::StoreSchemaObject& object) {
        const auto& [type, name, sql] = object;
        // The table's SQL is compared as text, so even a change of spacing in
        // kImportedSavesTableSql makes existing stores incompatible. A null type, name or sql
        // counts as foreign.
        if (!type || !name || !sql || *type != "table" || *name != "imported_saves" || *sql != kImportedSavesTableSql) {
            foreign = true;
            return false;
        }
        ++rows;
        return true;
    });
    if (!listed) return sqlite_refusal(listed.error());
    if (foreign) return refuse(Failure::incompatible_store);
    // Catches a schema with no objects, where the callback never ran and so never set the flag.
    if (rows != 1) return refuse(Failure::incompatible_store);
    auto check = ZV_TRY(read_quick_check(connection));
    if (check != "ok") return refuse(Failure::content_mismatch);
    return {};
}

std::expected<ImportedSaveTotals, ImportedSaveStoreFailure> check_imported_save_totals(
    storage::Connection& connection) {
    // A count that does not read fails as the store does.
    auto totals = storage::read_imported_save_totals(connection);
    if (!totals) return sqlite_refusal(totals.error());
    if (!*totals) return refuse(Failure::storage);
    const std::int64_t* rows = &(*totals)->rows;
    const std::int64_t* bytes = &(*totals)->payload_bytes;
    // Totals exactly at the limits pass, so a full store can still be read and its saves
    // dispatched. Refusing one more row is left to store_prepared_imported_save.
    if (*rows > kImportedSaveMaxRows || *bytes > kImportedSaveMaxPayloadBytes) return refuse(Failure::full);
    return ImportedSaveTotals{*rows, *bytes};
}

std::expected<std::optional<StoredImportedSave>, ImportedSaveStoreFailure> read_imported_save_row(
    storage::Connection& connection, const JournalScope& scope, const core::Uuid& operation, const ReadBudget& budget) {
    ZV_TRY(check_store_budget(budget));
    auto lengths = ZV_TRY(read_save_row_lengths(connection, scope, operation));
    if (!lengths) {
        // With no row under this scope, the operation id is looked up across the whole table. A
        // hit gives other_scope and no hit gives an empty optional, so a prepare cannot reuse an
        // id that another scope holds.
        auto elsewhere = storage::imported_save_operation_exists(connection, operation.to_string());
        if (!elsewhere) return sqlite_refusal(elsewhere.error());
        if (*elsewhere) return refuse(Failure::other_scope);
        return std::optional<StoredImportedSave>{};
    }
    // Sizes before anything large is fetched.
    if (!within(lengths->context, 1, kContextMaxBytes) ||
        !within(lengths->original, 1, kImportedSamplesMaxPlainBytes) ||
        !within(lengths->gzip, 1, kImportedSamplesMaxGzipBytes)) {
        return refuse(Failure::full);
    }
    // Tested before the columns are fetched, so digest or state columns of unexpected size are not
    // loaded.
    if (!lengths->digests_and_state_fit) return refuse(Failure::content_mismatch);
    auto columns = ZV_TRY(read_save_row_columns(connection, scope, operation));
    auto proved = ZV_TRY(prove_save_row(std::move(columns), scope, operation, budget));
    return std::optional<StoredImportedSave>(std::move(proved));
}

std::expected<StoredImportedSave, ImportedSaveStoreFailure> load_imported_save(storage::Connection& connection,
                                                                               const JournalScope& scope,
                                                                               const core::Uuid& operation,
                                                                               const ReadBudget& budget) {
    // Request checks come first because they need no database access. The store is validated again
    // on each load, so a file altered between two commands is noticed.
    ZV_TRY(check_store_budget(budget));
    if (!is_valid_journal_scope(scope) || !is_canonical_uuid(operation)) return refuse(Failure::invalid_request);
    ZV_TRY(validate_imported_save_store(connection));
    // The totals themselves are not used; the call is made for its refusal when the store is over
    // its limits.
    ZV_TRY(check_imported_save_totals(connection));
    auto row = ZV_TRY(read_imported_save_row(connection, scope, operation, budget));
    if (!row) return refuse(Failure::not_found);
    return std::move(*row);
}

std::expected<ImportedSaveStore::Guard, ImportedSaveStoreFailure> take_imported_save_store(ImportedSaveStore& store,
                                                                                          const ReadBudget& budget) {
    // A poisoned guard is reported as busy, like a held one. When the budget check below fails,
    // the guard is destroyed on return and the store is released.
    auto guard = store.try_lock();
    if (!guard || guard->poisoned()) return refuse(Failure::busy);
    ZV_TRY(check_store_budget(budget));
    return std::move(*guard);
}

std::expected<StoredImportedSave, ImportedSaveStoreFailure> store_prepared_imported_save(
    ImportedSaveStore& store, const ImportedSavePrepareRequest& request, const ReadBudget& budget) {
    // The guard lives until the function returns, so no other step can use the store's connection
    // between the checks, the insert and the final load.
    auto connection = ZV_TRY(take_imported_save_store(store, budget));
    const ImportedSaveContext context{
        .scope = request.scope,
        .operation_id = request.operation_id,
        .anchor_session_id = request.anchor_session_id,
        .filename = request.filename,
        .expected_track_context = {.track_name = request.track_name, .track_config = request.track_config},
        .expected_car = request.expected_car,
    };
    // The context's own check covers every field of the request.
    if (!is_valid_imported_save_context(context)) return refuse(Failure::invalid_request);
    ZV_TRY(validate_imported_save_store(*connection));

    // Decoding proves the document is valid and gives the digest and sample count for the row.
    // Together with compression and hashing it runs before the transaction, so the write lock is
    // not held during that work.
    auto decoded = decode_garage61_samples(request.document, true, budget);
    if (!decoded) return refuse(decode_refusal(decoded.error(), Failure::invalid_request));
    auto gzip = ZV_TRY(gzip_for_store(request.document, budget));
    auto compressed_sha256 = telemetry::sha256_hex_within_budget(gzip, budget);
    if (!compressed_sha256) return refuse(decode_refusal(compressed_sha256.error(), Failure::storage));
    auto context_json = write_imported_save_context(context);
    if (!context_json) return refuse(Failure::invalid_request);
    // The fields can each be within bounds while their JSON is not: a filename of 4,096 quote
    // marks takes 8,192 bytes once escaped, which leaves no room for the rest.
    if (context_json->size() > kContextMaxBytes) return refuse(Failure::full);
    auto context_sha256 = telemetry::sha256_hex_within_budget(text_bytes(*context_json), budget);
    if (!context_sha256) return refuse(decode_refusal(context_sha256.error(), Failure::storage));

    ZV_TRY(check_store_budget(budget));
    auto transaction = ZV_TRY(SaveTransaction::begin(*connection));
    // This read comes before the room checks, so preparing the same save again succeeds even when
    // the store has no space left.
    auto existing = ZV_TRY(read_imported_save_row(*connection, request.scope, request.operation_id, budget));
    if (existing) {
        const StoredImportedSave& stored = *existing;
        // A repeat must match in context, document and gzip bytes. The last part requires the
        // compressor to give identical output for identical input; if its output changed,
        // repeating a prepare stored earlier would be refused.
        if (!imported_save_contexts_equal(stored.context, context) ||
            !std::ranges::equal(stored.original_json, request.document) || stored.original_gzip != gzip) {
            return refuse(Failure::content_mismatch);
        }
        ZV_TRY(transaction.commit(budget));
        return std::move(*existing);
    }
    auto totals = ZV_TRY(check_imported_save_totals(*connection));
    // Uses >= where the totals check uses >, because this step adds a row: with the maximum
    // already stored the totals still pass, but another row does not fit.
    if (totals.rows >= kImportedSaveMaxRows) return refuse(Failure::full);
    // Clamped so the remaining room is never negative.
    const std::int64_t room = std::max<std::int64_t>(kImportedSaveMaxPayloadBytes - totals.payload_bytes, 0);
    // A gzip of 1,000 bytes, a document of 5,000 and a context of 300 need 6,300 + 192 = 6,492
    // bytes of room. A payload equal to the room still fits.
    const auto payload = static_cast<std::int64_t>(gzip.size() + request.document.size() + context_json->size()) +
                         kRowDigestBytes;
    if (room < payload) return refuse(Failure::full);
    const storage::NewImportedSave row{.context_json = *context_json,
                                       .context_sha256 = *context_sha256,
                                       .original_json = request.document,
                                       .original_gzip = gzip,
                                       .decoded_sha256 = decoded->decoded_sha256,
                                       .compressed_sha256 = *compressed_sha256,
                                       .sample_count = static_cast<std::int64_t>(decoded->sample_count)};
    auto inserted = storage::insert_prepared_imported_save(*connection, save_key(request.scope, request.operation_id), row);
    if (!inserted) return sqlite_refusal(inserted.error());
    ZV_TRY(transaction.commit(budget));
    // Runs the full proof on the row just written. A failure here, such as a deadline, does not
    // undo the commit; preparing the same content again then finds the stored row.
    return load_imported_save(*connection, request.scope, request.operation_id, budget);
}

std::expected<StoredImportedSave, ImportedSaveStoreFailure> record_imported_save_dispatch(
    storage::Connection& connection, const JournalScope& scope, const core::Uuid& operation, bool dispatched,
    std::int64_t dispatch_ms, const ReadBudget& budget) {
    // Loaded for its checks alone, and the row is dropped. This refuses a bad request, store or
    // row before the write lock is taken.
    ZV_TRY(load_imported_save(connection, scope, operation, budget));
    auto transaction = ZV_TRY(SaveTransaction::begin(connection));
    // Read again under the write lock, since another connection could have changed or deleted the
    // row after the load above. The decisions below rest on this copy.
    auto row = ZV_TRY(read_imported_save_row(connection, scope, operation, budget));
    if (!row) return refuse(Failure::not_found);
    // A prepared row has no dispatch time, so there is no dispatch whose outcome could be unknown.
    if (!dispatched && row->state == ImportedSaveState::prepared) return refuse(Failure::wrong_state);
    // A row first dispatched at 1000 keeps 1000 when it is dispatched again at 2000 or becomes
    // uncertain. For a prepared row dispatch_ms is stored, and it must not be 0, because
    // prove_save_row refuses a dispatched row with that time.
    const std::int64_t first_dispatch_ms = row->first_dispatch_ms.value_or(dispatch_ms);
    auto updated = storage::set_imported_save_state(
        connection, save_key(scope, operation),
        imported_save_state_text(dispatched ? ImportedSaveState::dispatched : ImportedSaveState::uncertain),
        first_dispatch_ms);
    if (!updated) return sqlite_refusal(updated.error());
    ZV_TRY(transaction.commit(budget));
    return load_imported_save(connection, scope, operation, budget);
}

}  // namespace zv::workspace
