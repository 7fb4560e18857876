// The program signs in with a device code against the stand-in backend, as a
// driver does: the codes, the browser opened on the web app's device page
// (through a recording opener on PATH, handed the URL as one argument), the
// polls until the approval, and then the watcher processes a new recording
// on its own and the sync loop uploads it. The sealed token survives a
// restart (the start-up check restores it) and the sign-out removes it; no
// token or device code reaches the log. A second driver signing in on the
// same program is an account switch: a cloud read the first driver started
// ends with the account-changed answer, and the scope the program reads from
// then on is the second driver's.

#include "core/json.hpp"
#include "program_process.hpp"
#include "storage/connection.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_generation_cloud.hpp"
#include "support/ibt_writer.hpp"
#include "support/iracing_player/lap_recording.hpp"
#include "support/test_jwt.hpp"
#include "sync/uploads/session_upload.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;
using e2e::Program;

constexpr const char* kDriver = "0b7e4f2a-1c3d-4e5f-8a9b-2c3d4e5f6a7b";
constexpr const char* kSignInDeviceCode = "e2e-device-code-9f8e7d";
constexpr const char* kWebApp = "https://app.zarnel.test";
constexpr const char* kSecondDriver = "5c6d7e8f-9a0b-4c1d-8e2f-3a4b5c6d7e8f";
constexpr const char* kReferenceAnchor = "3a1e5c7d-2b4f-4a6e-8c0d-1f2e3d4c5b6a";
constexpr const char* kImportedReferencePath = "/functions/v1/desktop-imported-reference";

class SignInEndToEnd : public e2e::ProgramTest {
protected:
    void SetUp() override {
        e2e::ProgramTest::SetUp();
        for (const char* folder : {"bin", "tmp", "home/Documents/iRacing/telemetry"}) {
            fs::create_directories(root_ / folder);
        }
        // The desktop's opener, first on PATH: it only writes down its arguments.
        const fs::path opener = root_ / "bin" / "xdg-open";
        std::ofstream(opener) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '"
                              << (root_ / "opened.txt").string() << "'; done\n";
        fs::permissions(opener, fs::perms::owner_all);
        env_["PATH"] = (root_ / "bin").string() + ":" + std::getenv("PATH");
        env_["HOME"] = (root_ / "home").string();
        env_["XDG_DOCUMENTS_DIR"] = (root_ / "home" / "Documents").string();
        env_["TMPDIR"] = (root_ / "tmp").string();
        env_["ZV_STAND_IN_ORIGIN"] = backend_.origin();
        env_["ZV_STAND_IN_KEY"] = "sb_publishable_e2e_sign_in";
        env_["ZV_STAND_IN_CA_FILE"] = backend_.ca_file().string();
        env_["ZV_STAND_IN_WEB_APP"] = kWebApp;

        backend_.route("POST", "/functions/v1/device-code-create",
                       test::FakeReply{200, R"({"device_code":")" + std::string(kSignInDeviceCode) +
                                                R"(","user_code":"QWER-TYUI","verification_uri":"https://app.zarnel.test/device",)"
                                                R"("verification_uri_complete":"https://app.zarnel.test/device?code=QWER-TYUI",)"
                                                R"("expires_in":600,"interval":5})"});
        backend_.route_sequence(
            "POST", "/functions/v1/device-code-poll",
            {test::FakeReply{400, R"({"error":"authorization_pending"})"}, test::FakeReply{400, R"({"error":"slow_down"})"},
             test::FakeReply{200, R"({"access_token":")" + token_ + R"(","token_type":"bearer","user_id":")" + kDriver +
                                      R"("})"}});
        backend_.route("POST", "/functions/v1/desktop-validate-token", test::FakeReply{200, R"({"valid":true})"});
        backend_.route_responder("POST", std::string(sync::kSessionUploadPath), [](const test::RecordedRequest& seen) {
            const auto body = core::parse_strict(seen.body);
            if (!body || !body->contains("client_id")) return test::FakeReply(400, R"({"error":"invalid_request"})");
            const std::string id = body->at("client_id").get<std::string>();
            return test::FakeReply(201, R"([{"id":"cloud-)" + id + R"(","source_identity":true}])");
        });
    }

    std::unique_ptr<Program> start() {
        auto p = std::make_unique<Program>(std::vector<std::string>{"--headless"}, env_, zv::app::e2e::stand_in_executable());
        p->started();
        return p;
    }
    Json call(Program& p, const std::string& cmd, Json args = Json::object()) {
        return p.call({{"id", cmd + std::to_string(++calls_)}, {"cmd", cmd}, {"args", std::move(args)}});
    }
    std::vector<std::string> opened() const {
        std::ifstream in(root_ / "opened.txt");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    fs::path database_file() const { return root_ / "data" / "com.zarnel.vodeviv" / "zarnel.db"; }
    std::int64_t count(const std::string& sql) const {
        auto db = storage::Connection::open(database_file(), SQLITE_OPEN_READONLY);
        if (!db) return -1;
        (void)db->set_busy_timeout(5s);
        return db->query_value<std::int64_t>(sql).value_or(-1);
    }

    // The device sign-in of `driver` with `token`, from the codes to the approval.
    void sign_in_as(Program& p, const std::string& driver, const std::string& token) {
        backend_.route("POST", "/functions/v1/device-code-poll",
                       test::FakeReply{200, R"({"access_token":")" + token + R"(","token_type":"bearer","user_id":")" +
                                                driver + R"("})"});
        ASSERT_TRUE(call(p, "start_device_auth").contains("ok"));
        ASSERT_EQ(call(p, "poll_device_auth", {{"deviceCode", kSignInDeviceCode}})["ok"], true);
    }
    // The account scope the program reads for now, as the analysis index shows it.
    Json current_scope(Program& p) {
        const Json index = call(p, "get_divuved_analysis_index");
        EXPECT_TRUE(index.contains("ok")) << index;
        return index["ok"]["scope"];
    }
    // One page of the imported reference laps of `owner` at Spa.
    static Json reference_page(const std::string& owner) {
        const Json lap{{"lapId", "lap-1"},       {"ownerId", owner},         {"name", "Spa"},
                       {"track", "Spa"},         {"car", "GT3"},             {"series", nullptr},
                       {"garage61LapId", nullptr}, {"storedLapTime", 138.5}, {"lapTimeEvidence", "legacyDeclaredSecondsUnknown"},
                       {"lapLengthMeters", nullptr}, {"iracingTrackId", nullptr}, {"sampleCount", 10},
                       {"sizeBytes", 100},       {"createdAt", "2024-05-01T10:00:00.000000Z"},
                       {"lapRevision", "2024-05-01T10:00:00.000000Z"}, {"carMismatch", false}};
        return Json{{"schemaVersion", 1},       {"contract", "divuved-imported-reference-list-v1"},
                    {"callerId", owner},        {"anchorSessionId", kReferenceAnchor},
                    {"sim", "iracing"},         {"trackName", "Spa"},
                    {"trackConfig", nullptr},   {"anchorRevision", "2024-05-01T09:00:00.000000Z"},
                    {"laps", Json::array({lap})}, {"nextCursor", nullptr}};
    }
    static Json reference_request(const Json& scope, const std::string& request_id) {
        return Json{{"request",
                     {{"schemaVersion", 1},
                      {"scope", scope},
                      {"requestId", request_id},
                      {"anchorSessionId", kReferenceAnchor},
                      {"sim", "iracing"},
                      {"expectedTrackContext", {{"trackName", "Spa"}, {"trackConfig", nullptr}}},
                      {"operation", {{"kind", "list"}, {"cursor", nullptr}}}}}};
    }

    test::FakeBackend backend_;
    test::FakeGenerationCloud generations_{backend_, kDriver};
    std::string token_ = test::jwt_with_payload(R"({"sub":")" + std::string(kDriver) + R"(","exp":4102444800})");
    int calls_ = 0;
};

TEST_F(SignInEndToEnd, ADeviceSignInLetsTheWatcherProcessAndUploadANewRecording) {
    {
        auto p = start();
        EXPECT_EQ(call(*p, "check_auth")["ok"], "no_credentials");
        Json settings = call(*p, "get_ibt_settings")["ok"];
        settings["autoProcessNewFiles"] = true;
        settings["hasSeenFileList"] = true;
        EXPECT_EQ(call(*p, "set_ibt_settings", {{"settings", settings}})["ok"], nullptr);

        const Json codes = call(*p, "start_device_auth");
        ASSERT_TRUE(codes.contains("ok")) << codes;
        EXPECT_EQ(codes["ok"]["deviceCode"], kSignInDeviceCode);
        EXPECT_EQ(codes["ok"]["userCode"], "QWER-TYUI");
        EXPECT_EQ(codes["ok"]["verificationUriComplete"], "https://app.zarnel.test/device?code=QWER-TYUI");
        EXPECT_EQ(codes["ok"]["interval"], 5);
        EXPECT_EQ(codes["ok"]["autoOpened"], true);
        for (int i = 0; i < 500 && opened().empty(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(opened(), std::vector<std::string>{"https://app.zarnel.test/device?code=QWER-TYUI"});

        // The front end polls at the interval until the approval.
        const Json device = {{"deviceCode", kSignInDeviceCode}};
        EXPECT_EQ(call(*p, "poll_device_auth", device)["ok"], false);
        EXPECT_EQ(call(*p, "poll_device_auth", device)["ok"], false);
        EXPECT_EQ(call(*p, "poll_device_auth", device)["ok"], true);
        EXPECT_EQ(call(*p, "get_token_state")["ok"], Json::parse(R"({"state":"valid","needsReauth":false})"));
        EXPECT_EQ(call(*p, "confirm_session")["ok"], "cooldown");

        // Signed in: a recording that arrives is processed and uploaded without a request.
        // Written aside and moved in whole, stamped clearly after the first run's
        // install time (recordings from before it are never processed on their own).
        const fs::path written = root_ / "after-sign-in.ibt";
        ASSERT_TRUE(test::write_lap_recording(test::lap_recording_writer(std::string(test::kPracticeSessionInfo)),
                                              written, test::driven_laps({.laps = 4, .lap_seconds = 60.0})));
        fs::last_write_time(written, fs::file_time_type::clock::now() + 2s);
        fs::rename(written, root_ / "home" / "Documents" / "iRacing" / "telemetry" / "after-sign-in.ibt");
        const auto deadline = std::chrono::steady_clock::now() + 180s;
        while (std::chrono::steady_clock::now() < deadline &&
               count("SELECT COUNT(*) FROM laps WHERE is_synced = 1") < 3) {
            p->drain_events(200ms);
        }
        EXPECT_EQ(count("SELECT COUNT(*) FROM laps WHERE is_synced = 1"), 3) << p->err().substr(0, 20000);
        EXPECT_EQ(backend_.requests_to("POST", std::string(sync::kSessionUploadPath)).size(), 1u);
        EXPECT_EQ(generations_.registrations().size(), 3u);
        for (const auto& seen : backend_.requests_to("POST", std::string(sync::kSessionUploadPath))) {
            EXPECT_EQ(seen.header("Authorization"), "Bearer " + token_);
        }
        p->close_input();
        EXPECT_EQ(p->exit_code(), 0) << p->err().substr(p->err().size() > 8000 ? p->err().size() - 8000 : 0);
        EXPECT_EQ(p->err().find(token_), std::string::npos);
        EXPECT_EQ(p->err().find(kSignInDeviceCode), std::string::npos);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM credentials"), 1);

    // The next run: the start-up check restores the sign-in, the sign-out removes it.
    {
        auto p = start();
        EXPECT_EQ(call(*p, "check_auth")["ok"], "authenticated");
        EXPECT_EQ(call(*p, "get_token_state")["ok"]["state"], "valid");
        EXPECT_EQ(call(*p, "logout")["ok"], nullptr);
        EXPECT_EQ(call(*p, "get_token_state")["ok"], Json::parse(R"({"state":"expired","needsReauth":true})"));
        p->close_input();
        EXPECT_EQ(p->exit_code(), 0);
        EXPECT_EQ(p->err().find(token_), std::string::npos);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM credentials"), 0);
    auto p = start();
    EXPECT_EQ(call(*p, "check_auth")["ok"], "no_credentials");
}

TEST_F(SignInEndToEnd, AnAccountSwitchEndsTheFirstDriversCloudReadAndMovesTheScope) {
    auto p = start();
    sign_in_as(*p, kDriver, token_);
    const Json first_scope = current_scope(*p);
    ASSERT_EQ(first_scope["ownerId"], kDriver) << first_scope;

    // The backend is slow to answer the first driver's read; its answer never arrives first.
    test::FakeReply slow(200, core::write_json(reference_page(kDriver)));
    slow.delay = 60s;
    backend_.route("POST", kImportedReferencePath, slow);
    const Json slow_read = {{"id", "slow-read"},
                            {"cmd", "get_divuved_imported_reference"},
                            {"args", reference_request(first_scope, "1f2e3d4c-5b6a-4978-8a1b-2c3d4e5f6a7b")}};
    p->send(core::write_json(slow_read) + "\n");
    for (int i = 0; i < 2000 && backend_.requests_to("POST", kImportedReferencePath).empty(); ++i) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(backend_.requests_to("POST", kImportedReferencePath).size(), 1u);

    const std::string second_token =
        test::jwt_with_payload(R"({"sub":")" + std::string(kSecondDriver) + R"(","exp":4102444800})");
    sign_in_as(*p, kSecondDriver, second_token);
    EXPECT_EQ(p->answer_to("slow-read", 20s)["err"], "scopeChanged");

    // From here on the program reads for the second driver, under a later epoch.
    const Json second_scope = current_scope(*p);
    EXPECT_EQ(second_scope["ownerId"], kSecondDriver);
    EXPECT_EQ(second_scope["workspaceId"], first_scope["workspaceId"]);
    EXPECT_GT(second_scope["accountEpoch"].get<std::uint64_t>(), first_scope["accountEpoch"].get<std::uint64_t>());

    backend_.route("POST", kImportedReferencePath, test::FakeReply(200, core::write_json(reference_page(kSecondDriver))));
    const Json stale = call(*p, "get_divuved_imported_reference",
                            reference_request(first_scope, "2a3b4c5d-6e7f-4a8b-9c0d-1e2f3a4b5c6d"));
    EXPECT_EQ(stale["err"], "scopeChanged") << stale;
    const Json fresh = call(*p, "get_divuved_imported_reference",
                            reference_request(second_scope, "3b4c5d6e-7f8a-4b9c-8d1e-2f3a4b5c6d7e"));
    ASSERT_TRUE(fresh.contains("ok")) << fresh;
    EXPECT_EQ(fresh["ok"]["callerId"], kSecondDriver);
    const auto reads = backend_.requests_to("POST", kImportedReferencePath);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].header("Authorization"), "Bearer " + token_);
    EXPECT_EQ(reads[1].header("Authorization"), "Bearer " + second_token);
    p->close_input();
    EXPECT_EQ(p->exit_code(), 0);
}

}  // namespace
}  // namespace zv::app
