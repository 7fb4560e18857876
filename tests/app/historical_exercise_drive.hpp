#pragma once

// What the historical exercise suites share: a run of the real program signed
// in against the stand-in backend (the first run signs in, later ones find
// the sign-in kept) with the owner scope it reads for, the selection of the
// stand-in's cloud lap, and the exercise journal read beside the program.

#include "core/json.hpp"
#include "core/uuid.hpp"
#include "program_process.hpp"
#include "stand_in_account.hpp"
#include "storage/connection.hpp"
#include "storage/recordings/sample_blob.hpp"
#include "support/fake_backend.hpp"
#include "sync/sync_test_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zv::app::e2e {

struct SignedInRun {
    std::unique_ptr<Program> program;
    Json scope;
};

inline SignedInRun start_signed_in(const std::map<std::string, std::string>& env, test::FakeBackend& backend,
                                   bool& signed_in) {
    auto p = std::make_unique<Program>(std::vector<std::string>{"--headless"}, env, stand_in_executable());
    p->started();
    if (!signed_in) {
        signed_in = sign_in_as(*p, backend, sync::testing::kUserId, sync::testing::kLongLivedToken);
    } else {
        EXPECT_EQ(p->call({{"id", "auth"}, {"cmd", "check_auth"}, {"args", Json::object()}})["ok"], "authenticated");
    }
    const Json index = p->call({{"id", "scope"}, {"cmd", "get_divuved_analysis_index"}, {"args", Json::object()}});
    Json scope = index.value("ok", Json::object()).value("scope", Json());
    EXPECT_EQ(scope.value("ownerId", Json()), sync::testing::kUserId) << index;
    return {std::move(p), std::move(scope)};
}

// The selection of the stand-in's cloud lap, as the exercise's preparation takes it.
inline Json cloud_lap_selection(const Json& scope, const storage::CompressedTelemetryBlob& blob) {
    return Json{{"schemaVersion", 1},
                {"scope", scope},
                {"source", "cloud"},
                {"snapshotId", core::new_uuid_v4().to_string()},
                {"sessionId", sync::testing::kLapSession},
                {"lapId", sync::testing::kLapLap},
                {"sim", "iracing"},
                {"expectedCompressedSha256", blob.compressed_sha256}};
}

using ExerciseJournalRows = std::vector<std::pair<std::string, std::string>>;

// The journal's rows as (operation, state), in operation order.
inline ExerciseJournalRows exercise_journal(const std::filesystem::path& root) {
    const auto file = program_data(root) / "historical-exercise-private" / "intentions.sqlite";
    auto connection = storage::Connection::open(file, SQLITE_OPEN_READWRITE);
    EXPECT_TRUE(connection);
    ExerciseJournalRows rows;
    if (!connection) return rows;
    auto statement = connection->prepare("SELECT operation,state FROM intentions ORDER BY operation");
    while (statement && *statement->step()) {
        rows.emplace_back(*statement->get<std::string>(0), *statement->get<std::string>(1));
    }
    return rows;
}

}  // namespace zv::app::e2e
