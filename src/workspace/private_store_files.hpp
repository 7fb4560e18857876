#pragma once

// Where the two private SQLite stores of the analysis side live in the
// application data folder and how large they may grow, and the connection
// a store is used through; the stores' units and the workspace identity
// share these without including each other.

#include "core/async.hpp"
#include "storage/connection.hpp"
#include "storage/stores/imported_save_rows.hpp"
#include "storage/stores/intentions_rows.hpp"

#include <cstdint>
#include <string_view>

namespace zv::workspace {

inline constexpr std::string_view kImportedSaveFolder = "imported-save-private";
inline constexpr std::string_view kImportedSaveDatabase = "payloads.sqlite";
inline constexpr std::string_view kIntentionsFolder = "historical-exercise-private";
inline constexpr std::string_view kIntentionsDatabase = "intentions.sqlite";

// The creating statements and application ids of the two stores.
using storage::kImportedSaveApplicationId;
using storage::kImportedSavesTableSql;
using storage::kIntentionsApplicationId;
using storage::kIntentionsTableSql;

// The largest database or side file ("-journal", "-wal", "-shm") of each store.
inline constexpr std::uint64_t kImportedSaveStoreMaxBytes = 167'772'160;
inline constexpr std::uint64_t kIntentionsJournalMaxBytes = 2'097'152;
// What the imported lap save store may hold when it opens.
inline constexpr std::int64_t kImportedSaveMaxRows = 32;
inline constexpr std::int64_t kImportedSaveMaxPayloadBytes = 134'217'728;
// The most rows the intentions journal holds, all accounts together.
inline constexpr std::int64_t kIntentionsJournalMaxRows = 32;

// A store's connection, used by one caller at a time.
using PrivateStore = core::async::Mutex<storage::Connection>;

}  // namespace zv::workspace
