// Historical exercises through the real program, signed in against the
// stand-in backend whose cloud lap proves the exercise: the program killed
// while the lap is read, and killed again once the preparation is kept. After
// each restart the journal holds what the preparation committed and nothing
// else (one row, never a second), the nonce of a killed run is gone, and a
// dispatched exercise is only ever answered for its status, never prepared
// for another execution. Nothing reaches the exercise service.

#include "core/json.hpp"
#include "core/uuid.hpp"
#include "historical_exercise_drive.hpp"
#include "program_process.hpp"
#include "stand_in_account.hpp"
#include "storage/connection.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "sync/reads/analysis_lap_fetch.hpp"
#include "sync/cloud_lap_reply_parts.hpp"
#include "sync/sync_test_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zv::app {
namespace {

using namespace std::chrono_literals;
using core::Json;
using e2e::Program;

constexpr const char* kRevision = "2026-03-04T05:06:07.123456Z";

class HistoricalExerciseEndToEnd : public e2e::ProgramTest {
protected:
    void SetUp() override {
        e2e::ProgramTest::SetUp();
        e2e::use_stand_in(env_, root_, backend_, "sb_publishable_e2e_exercise");
        sync::testing::LapReplyParts parts(blob_);
        parts.metadata["metadataRevision"] = kRevision;
        backend_.route("POST", std::string(sync::kAnalysisLapPath), parts.reply());
    }

    // A run of the program; the first signs in, later ones find the sign-in kept.
    std::unique_ptr<Program> start() {
        auto run = e2e::start_signed_in(env_, backend_, signed_in_);
        scope_ = std::move(run.scope);
        return std::move(run.program);
    }

    Json prepare_call(const std::string& command, double tolerance = 0.05) {
        const Json selection = e2e::cloud_lap_selection(scope_, blob_);
        const Json request{{"schemaVersion", 1},
                           {"scope", scope_},
                           {"requestId", core::new_uuid_v4().to_string()},
                           {"selection", selection},
                           {"expectedDecodedSha256", blob_.decoded_sha256},
                           {"zoneIndex", 3},
                           {"expectedZone", {{"startDistPct", 0.25}, {"endDistPct", 0.5}}},
                           {"name", "Turn 1 braking"},
                           {"duration", 120},
                           {"tolerance", tolerance}};
        return {{"id", command + "-" + std::to_string(++calls_)}, {"cmd", command}, {"args", {{"request", request}}}};
    }
    Json prepare(Program& p, double tolerance = 0.05) {
        return p.call(prepare_call("prepare_divuved_historical_exercise", tolerance));
    }

    std::vector<std::pair<std::string, std::string>> journal() const { return e2e::exercise_journal(root_); }
    // The execution step's mark, made beside the program while it is not running.
    void mark_dispatched(const std::string& operation) const {
        const auto file = e2e::program_data(root_) / "historical-exercise-private" / "intentions.sqlite";
        auto connection = storage::Connection::open(file, SQLITE_OPEN_READWRITE);
        ASSERT_TRUE(connection);
        ASSERT_EQ(*connection->execute("UPDATE intentions SET state='dispatched' WHERE operation=?1", operation), 1);
    }
    std::size_t lap_reads() const { return backend_.requests_to("POST", std::string(sync::kAnalysisLapPath)).size(); }
    std::size_t exercise_dispatches() const {
        return backend_.requests_to("POST", "/api/v1/historical-exercise").size() +
               backend_.requests_to("POST", "/api/v1/historical-exercise/status").size();
    }

    test::FakeBackend backend_;
    storage::CompressedTelemetryBlob blob_ = sync::testing::cloud_lap_blob();
    bool signed_in_ = false;
    Json scope_;
    int calls_ = 0;
};

TEST_F(HistoricalExerciseEndToEnd, KilledAtEachStepThePreparationIsKeptOnceAndADispatchedOneOnlyAnsweredForStatus) {
    // Killed while the lap is read: nothing was kept.
    {
        auto p = start();
        const std::size_t before = lap_reads();
        backend_.hold();
        p->send(core::write_json(prepare_call("prepare_divuved_historical_exercise")) + "\n");
        ASSERT_TRUE(test::eventually([&] { return lap_reads() == before + 1; }));
        p->kill();
        backend_.release();
    }
    EXPECT_TRUE(journal().empty());

    // Killed once the preparation is kept: the row stays, its nonce goes with the run.
    std::string operation;
    Json first_nonce;
    {
        auto p = start();
        const Json prepared = prepare(*p);
        ASSERT_TRUE(prepared.contains("ok")) << prepared;
        EXPECT_EQ(prepared["ok"]["mode"], "create");
        EXPECT_EQ(prepared["ok"]["wire"]["expectedMetadataRevision"], kRevision);
        operation = prepared["ok"]["operationId"];
        first_nonce = prepared["ok"]["nonce"];
        p->kill();
    }
    using Rows = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(journal(), (Rows{{operation, "prepared"}}));

    {
        auto p = start();
        const Json again = prepare(*p);
        ASSERT_TRUE(again.contains("ok")) << again;
        EXPECT_EQ(again["ok"]["operationId"], operation);
        EXPECT_EQ(again["ok"]["mode"], "create");
        EXPECT_NE(again["ok"]["nonce"], first_nonce);
        EXPECT_EQ(journal(), (Rows{{operation, "prepared"}}));
        // Nothing is dispatched yet: the pending lookup finds none.
        EXPECT_EQ(p->call(prepare_call("get_divuved_historical_exercise_pending"))["ok"], nullptr);
        p->kill();
    }

    // Dispatched (as the execution marks it) before the next start: every
    // preparation for that lap and zone answers it for its status only.
    mark_dispatched(operation);
    auto p = start();
    for (const double tolerance : {0.05, 0.2}) {
        const Json status = prepare(*p, tolerance);
        ASSERT_TRUE(status.contains("ok")) << status;
        EXPECT_EQ(status["ok"]["operationId"], operation);
        EXPECT_EQ(status["ok"]["mode"], "status");
        EXPECT_EQ(status["ok"]["nonce"], nullptr);
    }
    const Json pending = p->call(prepare_call("get_divuved_historical_exercise_pending", 0.2));
    ASSERT_TRUE(pending.contains("ok")) << pending;
    EXPECT_EQ(pending["ok"]["operationId"], operation);
    // Not reported completed to this run: it stays.
    const Json ack = p->call({{"id", "ack"},
                              {"cmd", "ack_divuved_historical_exercise"},
                              {"args",
                               {{"request",
                                 {{"schemaVersion", 1},
                                  {"scope", scope_},
                                  {"requestId", core::new_uuid_v4().to_string()},
                                  {"operationId", operation}}}}}});
    EXPECT_EQ(ack["err"], (Json{{"error", "denied"}, {"outcome", "notApplied"}})) << ack;
    EXPECT_EQ(journal(), (Rows{{operation, "dispatched"}}));
    EXPECT_EQ(exercise_dispatches(), 0U);
    p->close_input();
    EXPECT_EQ(p->exit_code(), 0);
}

}  // namespace
}  // namespace zv::app
