/*
 * Runs the SQLite-backed store of imported saves in a temporary folder, through its public
 * functions and through direct SQL that damages rows. A save is prepared once, then marked as
 * dispatched or uncertain, and each load checks the row again before returning it. Preparing takes
 * the store and locks it itself, while loading and recording work on a connection the caller has
 * already locked. That difference decides which helper may be called while a lock is held.
 */
#include "workspace/imported_save_store.hpp"
#include "workspace/private_stores.hpp"

#include "core/gzip.hpp"
#include "core/hash.hpp"
#include "support/read_budgets.hpp"
#include "support/temp_dir.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zv::workspace {
namespace {

namespace fs = std::filesystem;
using Failure = ImportedSaveStoreFailure;
using telemetry::ReadBudget;

using test::open_read_budget;

// Dereferences the parse result without a check, so it is meant for well-formed literals only.
core::Uuid id_of(std::string_view text) { return *core::parse_uuid(text); }

const JournalScope kScope{.owner_id = id_of("6f1c2d3e-4a5b-4c6d-8e7f-901234567890"),
                          .environment = "production:abc",
                          .workspace_id = id_of("1b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0")};

// Replaces the last byte of a fixed id: 1 ends in 01 and 32 ends in 20, in hex. Numbers from 0 to
// 255 give distinct ids; 256 would repeat 0.
core::Uuid operation_number(int n) {
    core::Uuid id = id_of("0a1b2c3d-4e5f-4061-8728-394a5b6c7d00");
    id.bytes[15] = static_cast<std::uint8_t>(n);
    return id;
}

// std::to_string writes six decimals, so 0 becomes 0.000000. Different speeds give different text
// and so different digests, and each document has two samples.
std::string save_document(double speed) {
    return R"([{"speed":)" + std::to_string(speed) + R"(,"brake":0,"lapDistPct":0},{"speed":1,"brake":1,"lapDistPct":1}])";
}

// The span points into the string and copies nothing, so the string must outlive every use of it.
std::span<const std::uint8_t> document_bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Gives each test its own folder and an opened store. The helpers fill in the fixed request
// fields, so a test names only the operation, the document or the scope it cares about.
class ImportedSaveStoreTest : public ::testing::Test {
protected:
    void SetUp() override { reopen(); }

    // A fresh start of the program: the opener runs again on the same folder.
    void reopen() {
        // The old store is destroyed before the opener runs, so two connections to the same folder
        // never exist together here.
        store_.reset();
        auto opened = open_imported_save_store(dir_.path());
        ASSERT_TRUE(opened) << opened.error().detail;
        store_ = std::make_unique<ImportedSaveStore>(std::move(*opened));
    }

    // The request refers to the bytes of `document`. Passing a temporary is fine as long as the
    // request is used within the same expression.
    ImportedSavePrepareRequest request(int operation, const std::string& document,
                                       const JournalScope& scope = kScope) const {
        return ImportedSavePrepareRequest{.scope = scope,
                                          .operation_id = operation_number(operation),
                                          .anchor_session_id = id_of("9e8d7c6b-5a49-4837-a261-504f3e2d1c0b"),
                                          .filename = "lap.json",
                                          .track_name = "Spa",
                                          .track_config = std::nullopt,
                                          .expected_car = "GT3",
                                          .document = document_bytes(document)};
    }

    std::expected<StoredImportedSave, Failure> prepare(int operation, const std::string& document) {
        return store_prepared_imported_save(*store_, request(operation, document), open_read_budget());
    }

    std::expected<StoredImportedSave, Failure> load(int operation, const JournalScope& scope = kScope) {
        // The lock guard is a temporary that lives until the return expression is done, so the
        // store is held for the whole load and free again when the helper returns.
        return load_imported_save(*store_->lock(), scope, operation_number(operation), open_read_budget());
    }

    // `dispatched` false asks for the uncertain state, and the tests then pass 0 as the time,
    // which must not replace a stored one.
    std::expected<StoredImportedSave, Failure> record(int operation, bool dispatched, std::int64_t ms) {
        return record_imported_save_dispatch(*store_->lock(), kScope, operation_number(operation), dispatched, ms,
                                             open_read_budget());
    }

    // Goes around the store's own functions to create states they would not write. A failing
    // statement ends only this helper, not the calling test.
    void alter(const std::string& sql) {
        auto done = store_->lock()->execute_batch(sql);
        ASSERT_TRUE(done) << done.error().text();
    }

    // Members are destroyed in reverse order, so the folder has to be declared before the store:
    // the store is then gone before its folder is.
    test::TempDir dir_;
    std::unique_ptr<ImportedSaveStore> store_;
};

TEST_F(ImportedSaveStoreTest, PrepareStoresOnceAndRefusesOtherContent) {
    const std::string document = save_document(0);
    const auto stored = prepare(1, document);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->state, ImportedSaveState::prepared);
    EXPECT_FALSE(stored->first_dispatch_ms);
    EXPECT_EQ(stored->sample_count, 2U);
    EXPECT_EQ(stored->decoded_sha256, core::sha256_hex(document));
    EXPECT_EQ(stored->compressed_sha256, core::sha256_hex(stored->original_gzip));
    // The second argument caps the decompressed size at 1 MiB, far more than this small document
    // needs.
    EXPECT_EQ(core::gzip_decompress(stored->original_gzip, 1 << 20).value(), stored->original_json);

    // Repeating a prepare with the same content succeeds and returns the stored row, so a caller
    // may retry it. The same operation id with another document or another scope is refused
    // instead.
    const auto again = prepare(1, document);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->original_gzip, stored->original_gzip);
    EXPECT_EQ(prepare(1, save_document(2)).error(), Failure::content_mismatch);
    JournalScope other = kScope;
    other.environment = "staging";
    EXPECT_EQ(store_prepared_imported_save(*store_, request(1, document, other), open_read_budget()).error(),
              Failure::other_scope);
    EXPECT_EQ(load(1, other).error(), Failure::other_scope);
    EXPECT_EQ(load(2).error(), Failure::not_found);

    EXPECT_EQ(prepare(3, "[]").error(), Failure::invalid_request);
    auto bad_name = request(3, document);
    bad_name.filename.clear();
    EXPECT_EQ(store_prepared_imported_save(*store_, bad_name, open_read_budget()).error(), Failure::invalid_request);
    // One row after all the attempts shows that neither the repeat nor a refused request added
    // anything.
    EXPECT_EQ(store_->lock()->query_value<std::int64_t>("SELECT count(*) FROM imported_saves"), 1);
}

TEST_F(ImportedSaveStoreTest, DispatchKeepsTheFirstTimeAndARestartMakesItUncertain) {
    ASSERT_TRUE(prepare(1, save_document(0)));
    // A save that was never dispatched cannot become uncertain; the load that follows checks that
    // the refusal left the state alone.
    EXPECT_EQ(record(1, false, 0).error(), Failure::wrong_state);
    EXPECT_EQ(load(1)->state, ImportedSaveState::prepared);

    const auto dispatched = record(1, true, 1'000);
    ASSERT_TRUE(dispatched);
    EXPECT_EQ(dispatched->state, ImportedSaveState::dispatched);
    EXPECT_EQ(dispatched->first_dispatch_ms, 1'000);
    // The first time stays: a second dispatch at 2'000 still reports 1'000.
    EXPECT_EQ(record(1, true, 2'000)->first_dispatch_ms, 1'000);
    const auto uncertain = record(1, false, 0);
    ASSERT_TRUE(uncertain);
    EXPECT_EQ(uncertain->state, ImportedSaveState::uncertain);
    EXPECT_EQ(uncertain->first_dispatch_ms, 1'000);
    // Moves the row from uncertain back to dispatched. Without this step the state would already
    // be uncertain, and the restart below would prove nothing.
    ASSERT_TRUE(record(1, true, 3'000));
    EXPECT_EQ(record(2, true, 1'000).error(), Failure::not_found);

    // After a restart nobody can tell whether a dispatched save arrived, so opening the store
    // turns that state into uncertain.
    reopen();
    EXPECT_EQ(load(1)->state, ImportedSaveState::uncertain);
    // A repeated prepare of the same content returns the row in whatever state.
    EXPECT_EQ(prepare(1, save_document(0))->state, ImportedSaveState::uncertain);
}

TEST_F(ImportedSaveStoreTest, DamagedRowsAreRefusedAndLeftAsTheyAre) {
    // A valid gzip of a different document. Stored with its own matching compressed digest, it can
    // be found out only by comparing what it unpacks to.
    const std::vector<std::uint8_t> other_gzip = core::gzip_compress(save_document(5)).value();
    struct Case {
        const char* name;
        std::string sql;
        Failure failure;
    };
    // Each statement breaks one thing about the row. The SQLite printf call yields 9000 letters,
    // which is refused for its size as full and not as a mismatch. The time on a prepared row
    // violates a table constraint, so constraint checks are switched off around that update.
    const std::vector<Case> cases{
        {"altered digest", "UPDATE imported_saves SET decoded_sha256='" + std::string(64, '0') + "'",
         Failure::content_mismatch},
        {"gzip of another document",
         "UPDATE imported_saves SET original_gzip=x'" + core::to_hex(other_gzip) + "', compressed_sha256='" +
             core::sha256_hex(other_gzip) + "'",
         Failure::content_mismatch},
        {"short digest", "UPDATE imported_saves SET context_sha256='abc'", Failure::content_mismatch},
        {"wrong count", "UPDATE imported_saves SET sample_count=3", Failure::content_mismatch},
        {"oversized context", "UPDATE imported_saves SET context_json=printf('%.9000c','x')", Failure::full},
        {"prepared with a time",
         "PRAGMA ignore_check_constraints=ON; UPDATE imported_saves SET first_dispatch_ms=5; "
         "PRAGMA ignore_check_constraints=OFF",
         Failure::content_mismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case from a new, intact row, since the damage from the case before is still
        // stored.
        alter("DELETE FROM imported_saves");
        ASSERT_TRUE(prepare(1, save_document(0)));
        alter(c.sql);
        EXPECT_EQ(load(1).error(), c.failure);
        // A repeated prepare must not repair or overwrite a damaged row; it reports the same
        // failure as the load.
        EXPECT_EQ(prepare(1, save_document(0)).error(), c.failure);
    }

    // A context in another form than the canonical one, with its own digest.
    alter("DELETE FROM imported_saves");
    const auto stored = prepare(1, save_document(0));
    ASSERT_TRUE(stored);
    std::string spaced = write_imported_save_context(stored->context).value();
    // The blank keeps the meaning, and the digest is recomputed to match. Only writing the context
    // again and comparing the text can reveal the difference.
    spaced.insert(spaced.find(':') + 1, " ");
    alter("UPDATE imported_saves SET context_json='" + spaced + "', context_sha256='" + core::sha256_hex(spaced) + "'");
    EXPECT_EQ(load(1).error(), Failure::content_mismatch);
}

TEST_F(ImportedSaveStoreTest, AForeignOrFullStoreIsRefused) {
    // Operations 0 to 31 fill the 32 places. The next one is refused although its content is
    // valid.
    for (int n = 0; n < 32; ++n) ASSERT_TRUE(prepare(n, save_document(n))) << n;
    EXPECT_EQ(prepare(32, save_document(32)).error(), Failure::full);
    EXPECT_EQ(imported_save_failure_kind(Failure::full), telemetry::HostFailureKind::too_large);

    struct Case {
        const char* name;
        const char* damage;
        const char* repair;
    };
    // Every damage has a repair that restores the earlier value, so the next case fails for its
    // own reason only.
    for (const Case& c : {Case{"application id", "PRAGMA application_id=1", "PRAGMA application_id=1515080013"},
                          Case{"user version", "PRAGMA user_version=2", "PRAGMA user_version=1"},
                          Case{"extra index", "CREATE INDEX extra ON imported_saves(state)", "DROP INDEX extra"}}) {
        SCOPED_TRACE(c.name);
        alter(c.damage);
        EXPECT_EQ(validate_imported_save_store(*store_->lock()).error(), Failure::incompatible_store);
        // Loading checks the store itself before the row, so an intact row is refused too when the
        // store around it does not match.
        EXPECT_EQ(load(1).error(), Failure::incompatible_store);
        EXPECT_EQ(imported_save_failure_kind(load(1).error()), telemetry::HostFailureKind::invalid_data);
        alter(c.repair);
    }
    // Row 1 loads again after the last repair, which shows that the refusals changed nothing in
    // it.
    EXPECT_TRUE(load(1));
}

TEST_F(ImportedSaveStoreTest, ASecondStepWhileOneRunsIsBusyAtOnce) {
    {
        // The lock is held by the same thread that calls prepare, so a call that waited for it
        // would never return. Both calls must answer busy immediately.
        const auto held = store_->lock();
        EXPECT_EQ(prepare(1, save_document(0)).error(), Failure::busy);
        EXPECT_EQ(take_imported_save_store(*store_, open_read_budget()).error(), Failure::busy);
    }
    // A step that ended abnormally while holding the store leaves it busy for good.
    try {
        const auto held = store_->lock();
        // Unwinding destroys the guard, so the lock is no longer held when prepare runs below. The
        // busy answer comes from the store remembering that a step ended by an exception.
        throw std::runtime_error("step failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(prepare(1, save_document(0)).error(), Failure::busy);
}

TEST_F(ImportedSaveStoreTest, AnEndedBudgetStopsAPrepareWithoutARow) {
    ReadBudget cancelled = open_read_budget();
    cancelled.cancel.cancel();
    EXPECT_EQ(store_prepared_imported_save(*store_, request(1, save_document(0)), cancelled).error(),
              Failure::cancelled);
    // Loads with a fresh budget, so not_found speaks about the row and not about the cancelled
    // budget.
    EXPECT_EQ(load(1).error(), Failure::not_found);
}

TEST(ImportedSaveStoreFiles, LinksAndFoldersAreUnsafe) {
    test::TempDir dir;
    const fs::path file = dir.write("payloads.sqlite", "x");
    // The content is a single letter and no database, yet the check passes: it looks at the kind
    // of file, not at what is inside.
    EXPECT_TRUE(check_imported_save_file(file));
    // The link leads to the file that has just passed, so the refusal is about the link itself and
    // not its target.
    fs::create_symlink(file, dir / "payloads.sqlite-journal");
    EXPECT_EQ(check_imported_save_file(dir / "payloads.sqlite-journal").error(), Failure::unsafe_file);
    fs::create_directory(dir / "payloads.sqlite-wal");
    EXPECT_EQ(check_imported_save_file(dir / "payloads.sqlite-wal").error(), Failure::unsafe_file);
    // An absent path gets the same failure as a link or a folder, not a separate not-found answer.
    EXPECT_EQ(check_imported_save_file(dir / "missing").error(), Failure::unsafe_file);
}

}  // namespace
}  // namespace zv::workspace
