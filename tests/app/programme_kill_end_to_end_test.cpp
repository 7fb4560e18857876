// A preparation phase cut short by SIGKILL, through the real program: the
// iRacing stand-in plays a practice session, the phase runs on it, its first
// stint's result is stored and goes up to the stand-in backend, the second
// stint's first run is stored (and, in one case, sent with its answer held
// back), and the program is killed with the second run open. Started again on
// the same data folder, it holds the two closed runs and nothing of the open
// one, sends the one that waited, and sends nothing twice: a result whose
// answer was cut off goes again as the very same result.

#include "core/json.hpp"
#include "preparation_phase_drive.hpp"
#include "program_process.hpp"
#include "stand_in_account.hpp"
#include "storage/connection.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_generation_cloud.hpp"
#include "support/iracing_player/iracing_player.hpp"
#include "sync/uploads/engineer_report_upload.hpp"
#include "sync/uploads/program_result_upload.hpp"
#include "sync/uploads/session_upload.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zv::app {
namespace {

using namespace std::chrono_literals;
using core::Json;
using e2e::Program;

constexpr double kKillSessionHz = 30.0;
// Long enough laps that the second stint's runs stay open while a telemetry
// file is imported and a sync cycle runs, short enough to keep the suite quick.
constexpr double kKillLapSeconds = 3.0;
constexpr const char* kKillDriver = "7d2e9a41-5b3c-4f6d-9e8a-1c2b3d4e5f60";
const std::string kKillResultFunction(sync::kProgramResultUploadPath);
const std::string kKillSessionFunction(sync::kSessionUploadPath);

// How many sync rounds the log says have started.
std::size_t kill_rounds_started(const std::string& log) {
    constexpr std::string_view kStart = "[sync-loop] Starting sync iteration";
    std::size_t n = 0;
    for (auto at = log.find(kStart); at != std::string::npos; at = log.find(kStart, at + 1)) ++n;
    return n;
}

class ProgrammeKillEndToEnd : public e2e::LiveProgramTest {
protected:
    void SetUp() override {
        e2e::LiveProgramTest::SetUp();
        e2e::use_stand_in(env_, root_, backend_, "sb_publishable_e2e_programme_kill");
        e2e::route_preparation_phase(
            backend_, Json::array({e2e::preparation_laps_item("a", 1, 2), e2e::preparation_laps_item("b", 2, 50)}));
        // The cloud takes every session and every result it is sent, and says so by id.
        backend_.route_responder("POST", kKillSessionFunction, [](const test::RecordedRequest& seen) {
            const auto body = core::parse_strict(seen.body);
            if (!body || !body->contains("client_id")) return test::FakeReply(400, R"({"error":"invalid_request"})");
            const std::string id = body->at("client_id").get<std::string>();
            return test::FakeReply(201, R"([{"id":"cloud-)" + id + R"(","source_identity":true}])");
        });
        backend_.route("POST", std::string(sync::kEngineerReportUploadPath), test::FakeReply(201, "{}"));
        backend_.route_responder("POST", kKillResultFunction, [this](const test::RecordedRequest& seen) {
            const auto body = core::parse_strict(seen.body);
            if (!body || !body->contains("client_id")) return test::FakeReply(400, R"({"error":"invalid_request"})");
            if ((*body)["stint_index"] == 2 && (*body)["attempt"] == 1) {
                // Bounded, so that a failed test still lets the server stop.
                std::unique_lock lock(hold_mutex_);
                hold_changed_.wait_for(lock, 60s, [this] { return !holding_second_run_; });
            }
            const Json ack = Json::array({Json{{"id", body->at("client_id")}, {"preparation_linked", false}}});
            return test::FakeReply(200, ack.dump());
        });
    }

    std::int64_t count(const std::string& sql) const {
        auto db = storage::Connection::open(e2e::program_data(root_) / "zarnel.db", SQLITE_OPEN_READONLY);
        if (!db) return -1;
        (void)db->set_busy_timeout(5s);
        return db->query_value<std::int64_t>(sql).value_or(-1);
    }
    bool wait_for_count(const std::string& sql, std::int64_t wanted, std::chrono::seconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (count(sql) == wanted) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // The stored results as "stint/attempt outcome closeReason is_synced", in the order they opened.
    std::vector<std::string> stored_results() const {
        std::vector<std::string> rows;
        auto db = storage::Connection::open(e2e::program_data(root_) / "zarnel.db", SQLITE_OPEN_READONLY);
        EXPECT_TRUE(db);
        if (!db) return rows;
        (void)db->set_busy_timeout(5s);
        auto stmt = db->prepare("SELECT stint_index, attempt, outcome, COALESCE(close_reason, 'NULL'), is_synced, "
                                "COALESCE(sync_rejected, 'none') FROM program_results ORDER BY opened_at");
        while (stmt && stmt->step().value_or(false)) {
            rows.push_back(std::to_string(stmt->get<std::int64_t>(0).value_or(-1)) + "/" +
                           std::to_string(stmt->get<std::int64_t>(1).value_or(-1)) + " " +
                           stmt->get<std::string>(2).value_or("?") + " " + stmt->get<std::string>(3).value_or("?") +
                           " synced " + std::to_string(stmt->get<std::int64_t>(4).value_or(-1)) + " rejected " +
                           stmt->get<std::string>(5).value_or("?"));
        }
        return rows;
    }

    // How many times the backend received each result, by "stint/attempt/run" and by client id.
    std::map<std::string, int> uploads_by_run() const {
        std::map<std::string, int> seen;
        for (const auto& request : backend_.requests_to("POST", kKillResultFunction)) {
            const auto body = core::parse_strict(request.body);
            if (!body) continue;
            seen[std::to_string((*body)["stint_index"].get<int>()) + "/" +
                 std::to_string((*body)["attempt"].get<int>()) +
                 "/" + std::to_string((*body)["run"].get<int>())] += 1;
        }
        return seen;
    }
    std::map<std::string, int> uploads_by_id() const {
        std::map<std::string, int> seen;
        for (const auto& request : backend_.requests_to("POST", kKillResultFunction)) {
            if (const auto body = core::parse_strict(request.body)) seen[(*body)["client_id"].get<std::string>()] += 1;
        }
        return seen;
    }

    // What the backend was asked and the end of the program's log, for a failure's message.
    std::string diagnosis(Program& p) const {
        std::string text = "stored:";
        for (const auto& row : stored_results()) text += "\n  " + row;
        text += "\nrequests:";
        for (const auto& r : backend_.requests()) text += "\n  " + r.method + " " + r.path;
        const std::string log = p.err();
        return text + "\nlog:\n" + log.substr(log.size() > 12000 ? log.size() - 12000 : 0);
    }

    enum class KillPoint : std::uint8_t { stored, upload_in_flight };
    void kill_with_a_run_open(KillPoint point);
    void let_the_held_upload_go() {
        {
            std::lock_guard lock(hold_mutex_);
            holding_second_run_ = false;
        }
        hold_changed_.notify_all();
    }
    void TearDown() override {
        let_the_held_upload_go();
        e2e::LiveProgramTest::TearDown();
    }

    std::mutex hold_mutex_;
    std::condition_variable hold_changed_;
    bool holding_second_run_ = false;
    test::FakeBackend backend_;
    test::FakeGenerationCloud generations_{backend_, kKillDriver};
};

// The first stint's result stored and uploaded, the second stint's first run stored and,
// at `point`, either not yet sent or sent with its answer still on the way; then the kill,
// with the second run open.
void ProgrammeKillEndToEnd::kill_with_a_run_open(KillPoint point) {
    const std::string results_by_opening = "SELECT COUNT(*) FROM program_results";
    const auto started_at = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // The second stint asks for more laps than the test waits for.
    auto recording =
        test::live_recording_of(e2e::pit_twice_session(120, kKillLapSeconds, kKillSessionHz), kKillSessionHz);
    ASSERT_TRUE(recording) << recording.error();
    {
        Program p({"--headless"}, env_, e2e::stand_in_executable());
        p.started();
        ASSERT_TRUE(e2e::sign_in_as(p, backend_, kKillDriver, e2e::account_token(kKillDriver)));
        const Json on = p.call({{"id", "on"}, {"cmd", "set_live_enabled"}, {"args", {{"enabled", true}}}});
        ASSERT_FALSE(on.contains("err")) << on;
        auto player = test::IracingPlayer::start(std::move(*recording), test::PlayerOptions{.hz = kKillSessionHz});
        ASSERT_TRUE(player) << player.error();

        const Json activated =
            e2e::poll(p, e2e::preparation_phase_activation(), [](const Json& a) { return a.contains("ok"); }, 20s);
        ASSERT_TRUE(activated.contains("ok")) << activated;

        // The first stint closes at the pit entry; the second's first run opens at the next pit exit.
        const Json status{{"cmd", "program_status"}, {"args", Json::object()}};
        const Json running = e2e::poll(p, status, e2e::second_stint_run_beyond(1, 0), 60s);
        ASSERT_TRUE(e2e::second_stint_run_beyond(1, 0)(running)) << running;
        ASSERT_TRUE(wait_for_count(results_by_opening, 1, 20s)) << diagnosis(p);

        // The session's telemetry file, imported, gives the stored result its session; the
        // cycle the driver asks for sends the session and then the result.
        const std::filesystem::path file = e2e::write_preparation_session_file(root_, started_at, kKillSessionHz);
        ASSERT_FALSE(file.empty());
        const Json imported =
            p.call({{"id", "import"}, {"cmd", "process_ibt_file"}, {"args", {{"filePath", file.string()}}}}, 120s);
        ASSERT_TRUE(imported.contains("ok")) << imported;
        const Json sync = p.call({{"id", "sync"}, {"cmd", "trigger_sync"}, {"args", Json::object()}});
        ASSERT_TRUE(sync.contains("ok")) << sync;
        ASSERT_TRUE(wait_for_count("SELECT COUNT(*) FROM program_results WHERE is_synced = 1", 1, 60s)) << diagnosis(p);
        EXPECT_EQ(uploads_by_run(), (std::map<std::string, int>{{"1/1/1", 1}})) << diagnosis(p);

        // The driver runs the second stint again: its first run is stored, the second opens.
        const Json repeated = p.call({{"id", "repeat"}, {"cmd", "program_action"}, {"args", {{"action", "repeat"}}}});
        ASSERT_EQ(repeated["ok"], true) << repeated;
        const std::int64_t at_repeat =
            e2e::run_laps_driven(p.call({{"id", "at-repeat"}, {"cmd", "program_status"}, {"args", Json::object()}}));
        const Json again = e2e::poll(p, status, e2e::second_stint_run_beyond(2, at_repeat), 30s);
        ASSERT_TRUE(e2e::second_stint_run_beyond(2, at_repeat)(again)) << again;
        ASSERT_TRUE(wait_for_count(results_by_opening, 2, 20s)) << diagnosis(p);
        if (point == KillPoint::upload_in_flight) {
            const Json more = p.call({{"id", "sync-more"}, {"cmd", "trigger_sync"}, {"args", Json::object()}});
            ASSERT_TRUE(more.contains("ok")) << more;
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (backend_.requests_to("POST", kKillResultFunction).size() < 2 &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(50ms);
            }
            ASSERT_EQ(uploads_by_run(), (std::map<std::string, int>{{"1/1/1", 1}, {"2/1/2", 1}})) << diagnosis(p);
        }

        p.kill();
        (*player)->stop();
    }

    // What the kill leaves: the two closed runs, the second still waiting to go up, and
    // nothing of the run that was open.
    {
        auto db = storage::Connection::open(e2e::program_data(root_) / "zarnel.db", SQLITE_OPEN_READONLY);
        ASSERT_TRUE(db);
        EXPECT_EQ(db->query_value<std::string>("PRAGMA integrity_check").value_or(""), "ok");
    }
    EXPECT_EQ(stored_results(), (std::vector<std::string>{"1/1 perfect pitRoad synced 1 rejected none",
                                                          "2/1 interrupted repeat synced 0 rejected none"}));
    const bool in_flight = point == KillPoint::upload_in_flight;
    const std::map<std::string, int> sent_before_the_kill =
        in_flight ? std::map<std::string, int>{{"1/1/1", 1}, {"2/1/2", 1}} : std::map<std::string, int>{{"1/1/1", 1}};
    EXPECT_EQ(uploads_by_run(), sent_before_the_kill);
    let_the_held_upload_go();

    // Started again on the same folder, signed in from its stored credentials: the cycle
    // sends the waiting result, and a further cycle sends nothing.
    Program p({"--headless"}, env_, e2e::stand_in_executable());
    p.started();
    const Json auth = p.call({{"id", "auth"}, {"cmd", "check_auth"}, {"args", Json::object()}});
    ASSERT_EQ(auth["ok"], "authenticated") << auth;
    const Json sync = p.call({{"id", "sync"}, {"cmd", "trigger_sync"}, {"args", Json::object()}});
    ASSERT_TRUE(sync.contains("ok")) << sync;
    ASSERT_TRUE(wait_for_count("SELECT COUNT(*) FROM program_results WHERE is_synced = 1", 2, 60s)) << diagnosis(p);
    EXPECT_EQ(stored_results(), (std::vector<std::string>{"1/1 perfect pitRoad synced 1 rejected none",
                                                          "2/1 interrupted repeat synced 1 rejected none"}));
    // Each result went up once; the one whose answer the kill cut off went again, as the
    // same result, so that the cloud keeps it once.
    EXPECT_EQ(uploads_by_run(), (std::map<std::string, int>{{"1/1/1", 1}, {"2/1/2", in_flight ? 2 : 1}}))
        << diagnosis(p);
    const auto ids = uploads_by_id();
    EXPECT_EQ(ids.size(), 2u) << diagnosis(p);
    for (const auto& [id, times] : ids) {
        EXPECT_EQ(count("SELECT COUNT(*) FROM program_results WHERE id = '" + id + "'"), 1) << id;
    }
    std::vector<std::string> second_run_bodies;
    for (const auto& request : backend_.requests_to("POST", kKillResultFunction)) {
        if (core::parse_strict(request.body).value_or(Json())["stint_index"] == 2) {
            second_run_bodies.push_back(request.body);
        }
    }
    ASSERT_FALSE(second_run_bodies.empty());
    for (const std::string& body : second_run_bodies) EXPECT_EQ(body, second_run_bodies.front());

    // One more round, known to have ended once the round asked for after it has started.
    const std::size_t sessions_sent = backend_.requests_to("POST", kKillSessionFunction).size();
    const auto another_round = [this, &p](const std::string& id) {
        const std::size_t rounds = kill_rounds_started(p.err());
        const Json asked = p.call({{"id", id}, {"cmd", "trigger_sync"}, {"args", Json::object()}});
        EXPECT_TRUE(asked.contains("ok")) << asked;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (kill_rounds_started(p.err()) == rounds && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_GT(kill_rounds_started(p.err()), rounds) << diagnosis(p);
    };
    another_round("sync-again");
    another_round("sync-after");
    EXPECT_EQ(backend_.requests_to("POST", kKillResultFunction).size(), in_flight ? 3u : 2u) << diagnosis(p);
    EXPECT_EQ(backend_.requests_to("POST", kKillSessionFunction).size(), sessions_sent);

    p.close_input();
    EXPECT_EQ(p.exit_code(), 0);
}

TEST_F(ProgrammeKillEndToEnd, AKillWithARunOpenKeepsTheClosedRunsAndUploadsEachResultOnce) {
    kill_with_a_run_open(KillPoint::stored);
}

TEST_F(ProgrammeKillEndToEnd, AResultWhoseUploadAnswerAKillCutOffGoesAgainAsTheSameResult) {
    holding_second_run_ = true;
    kill_with_a_run_open(KillPoint::upload_in_flight);
}

}  // namespace
}  // namespace zv::app
