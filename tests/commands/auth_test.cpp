// The account commands against a loopback stand-in of the backend: the
// device-code sign-in with the browser opened through a recording opener on
// PATH, the sealed credentials and their restore after a restart, the
// sign-out, and the state words of the start-up check, the session check and
// the token's expiry. No token or device code may reach a log line.

#include "commands/account/auth.hpp"

#include "core/clock.hpp"
#include "core/command_error.hpp"
#include "storage/account_scope.hpp"
#include "storage/account/credentials.hpp"
#include "storage/open.hpp"
#include "storage/account/session_ownership.hpp"
#include "support/log_capture.hpp"
#include "support/recorded_crash_scope.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_jwt.hpp"
#include "sync/account/auth.hpp"
#include "sync/account/sign_in.hpp"
#include "sync/sync_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zv::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sync::testing::ServiceHarness;
using test::FakeBackend;
using test::FakeReply;

// Serves as `device_page_url` in services(), so it is both the reference that a returned
// verification URL is compared with and the address shown when that URL is refused.
constexpr const char* kDevicePage = "https://app.zarnel.test/device";
constexpr const char* kCreatePath = "/functions/v1/device-code-create";
constexpr const char* kPollPath = "/functions/v1/device-code-poll";
constexpr const char* kValidatePath = "/functions/v1/desktop-validate-token";
// Distinctive enough to search for: poll() sends it, codes_reply() returns it, and the approval
// test looks for it in the captured log.
constexpr const char* kDeviceCode = "dc-7f3a9c-secret-device-code";
constexpr const char* kUser = "6f1c2a4e-93b7-4d21-8a55-0c3e9d7f1b26";

// Builds the expected error with the same serializer type the commands' errors use, so comparisons
// pin the code and message without repeating the JSON layout in each test.
std::string auth_error_json(std::string_view code, std::string_view message) {
    return core::command_error_to_json(core::make_command_error(std::string(code), std::string(message)));
}

// The two numbers are spliced in without quotes, so "-1" or "5.5" arrives as a JSON number and not
// as a string. The URL is not escaped either, so it must hold no double quote or backslash. The
// trailing `extra` member checks that unknown fields do not make the reply unreadable.
std::string codes_reply(std::string_view verification_url, std::string_view expires_in = "900",
                        std::string_view interval = "5") {
    return R"({"device_code":")" + std::string(kDeviceCode) + R"(","user_code":"WDJB-MJHT",)" +
           R"("verification_uri":"https://app.zarnel.test/device","verification_uri_complete":")" +
           std::string(verification_url) + R"(","expires_in":)" + std::string(expires_in) + R"(,"interval":)" +
           std::string(interval) + R"(,"extra":1})";
}

// Credentials are sealed and opened with this id. store(), stored(), services() and the sign-in
// options must all use the same one, and a second harness can open what the first sealed only
// because the value is constant.
storage::MachineIdSource auth_machine_id() {
    return [] { return std::expected<std::string, std::string>("machine-of-the-account-tests"); };
}

// For tests that call sync::complete_sign_in directly instead of going through an approved poll.
sync::SignInOptions auth_sign_in_options() {
    sync::SignInOptions options;
    options.machine_id = auth_machine_id();
    return options;
}

// An opener named like the desktop's, first on PATH, that writes each
// argument it got on a line of its own.
class RecordingOpener {
public:
    // Members are initialized before this body runs, so PATH already points at the folder when the
    // script is written into it. The script appends, so several starts would add up in one record.
    RecordingOpener() {
        const fs::path script = folder_.path() / "xdg-open";
        // The stream is a temporary and closes at the end of this statement, so the script is
        // complete before it can be started. `"$@"` and `printf '%s\n'` pass each argument through
        // unchanged, with no second expansion by the shell.
        std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << record_.string()
                              << "'; done\n";
        // Sets the execute bit; a plain new file would not be run from PATH.
        fs::permissions(script, fs::perms::owner_all);
    }
    // The arguments of the first start, once it wrote them (bounded wait).
    std::vector<std::string> arguments() const {
        // Waits at most 500 times 10 ms, about 5 seconds. If no record appears the result is an
        // empty vector, which fails the caller's comparison instead of hanging the test.
        for (int i = 0; i < 500 && !fs::exists(record_); ++i) std::this_thread::sleep_for(10ms);
        // The file exists from the first append on, possibly before the remaining arguments are
        // written, so the reader gives the script a little longer.
        std::this_thread::sleep_for(50ms);
        std::ifstream in(record_);
        std::vector<std::string> lines;
        // One line is one argument, so an argument that contained a newline would show up as two.
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Looks once and does not wait. A test that expects false has to allow time for a late start
    // first, and a start without arguments leaves no record.
    bool started() const { return fs::exists(record_); }

private:
    // Must stay the first member, because the initializers of the two below use its path.
    // Destruction runs in reverse, so `path_` goes before the folder that it names.
    test::TempDir folder_;
    fs::path record_ = folder_.path() / "opened.txt";
    // Puts the folder in front and keeps the old value behind it, so this opener wins the lookup
    // while other programs can still be found.
    test::ScopedEnv path_{"PATH", folder_.path().string() + ":" + std::string(std::getenv("PATH"))};
};

class AccountCommandsTest : public ::testing::Test {
protected:
    // Returns a fresh value on each call, so a test can change one field, such as the base URL or
    // the machine id, without touching later calls. The service inside is the harness's shared
    // one, so tokens, counters and the database carry over from call to call.
    AccountCommandServices services() {
        AccountCommandServices s;
        s.service = harness_.service;
        s.device_auth = {.base_url = backend_.origin(), .ca_file = backend_.ca_file().string()};
        s.device_page_url = kDevicePage;
        s.blocking = harness_.runtime.blocking_executor();
        s.machine_id = auth_machine_id();
        return s;
    }
    CommandReply poll() { return harness_.run(poll_device_auth(services(), kDeviceCode)); }
    // Takes a plain function pointer, which fits the commands whose only parameter is the
    // services. poll_device_auth also needs a device code and therefore has its own helper.
    CommandReply call(core::async::Task<CommandReply> (*body)(AccountCommandServices)) {
        return harness_.run(body(services()));
    }
    // Reads the sealed row, not the token in memory. A row that cannot be loaded is reported as a
    // test failure and then returned as nothing. The database lock is held until the return, so a
    // caller must not be holding it already.
    std::optional<storage::StoredCredentials> stored() {
        auto db = harness_.service->db.lock();
        auto loaded = storage::load_credentials(*db, auth_machine_id());
        EXPECT_TRUE(loaded);
        return loaded.value_or(std::nullopt);
    }
    // The argument goes inside parentheses, so it must be a scalar expression or a SELECT of one
    // column. The cast lets numbers and truth values be compared as strings, for example a count
    // of zero as "0".
    std::string text(const std::string& sql) {
        auto db = harness_.service->db.lock();
        return db->query_value<std::string>("SELECT CAST((" + sql + ") AS TEXT)").value_or("<none>");
    }
    // The token held in memory, which is checked apart from stored(): a command that fails halfway
    // could change one and leave the other.
    std::optional<std::string> token() const { return *harness_.service->backend.access_token.read(); }
    // Writes only the database row; the token in memory and the sign-in counters stay as they
    // were. The ASSERT inside leaves just this helper when it fails, so the calling test goes on.
    void store(const std::string& token) {
        auto db = harness_.service->db.lock();
        ASSERT_TRUE(storage::store_credentials(*db, token, kUser, auth_machine_id(), clock_));
    }

    // The harness keeps this clock's address and also takes the backend's origin and the folder's
    // path, so these three members have to be declared before it. The clock moves only when a test
    // moves it, which is why exact times can be expected.
    core::FakeClock clock_;
    FakeBackend backend_;
    test::TempDir folder_;
    // The database lives in a file in `folder_`, not in memory, so the restart test can open the
    // same data a second time.
    ServiceHarness harness_{backend_.origin(), "sb_publishable_test", &clock_, backend_.ca_file().string(),
                            sync::testing::migrated_database(folder_.path())};
    // Expires 30 days after the clock's starting time. The tests that use it advance the clock by
    // an hour at most, so it remains unexpired throughout them.
    std::string approved_ = test::jwt_expiring(kUser, clock_.wall_now(), 30 * 24h);
};

TEST(VerificationUrl, OnlyTheDevicePagesHostPortAndHttpsPass) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://app.zarnel.test/device", true},
        {"https://APP.Zarnel.test/device?code=WDJB-MJHT", true},
        {"https://app.zarnel.test:443/device", true},
        {"https://app.zarnel.test/device?who=a@b", true},
        {"https://app.zarnel.test/device#x@y", true},
        {"http://app.zarnel.test/device", false},
        {"https://app.zarnel.test:8443/device", false},
        {"https://user@app.zarnel.test/device", false},
        {"https://user:pw@app.zarnel.test/device", false},
        {"https://app.zarnel.test@evil.test/device", false},
        {"https://app.zarnel.test/device ", false},
        {" https://app.zarnel.test/device", false},
        {"https://app.zarnel.test\\device", false},
        {"https://app.zarnel.test/de\tvice", false},
        {"https://app.zarnel.test/de\xC2\x85vice", false},
        {"https://evil.test/device", false},
        {"https://app.zarnel.test.evil.test/device", false},
        {"javascript:alert(1)", false},
        {"/device", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_allowed_verification_url(c.url, kDevicePage), c.allowed) << c.url;
    }
    // A configured page without a host gives nothing to compare with, so even a good URL is
    // refused.
    EXPECT_FALSE(is_allowed_verification_url("https://app.zarnel.test/device", "/device"));
    // The port comes from the configured page and is not fixed at 443: 8443 passes here, while the
    // table above refuses it against a page without a port.
    EXPECT_TRUE(is_allowed_verification_url("https://app.zarnel.test:8443/d", "https://app.zarnel.test:8443/device"));
}

TEST_F(AccountCommandsTest, StartOpensAnAllowedPageAsOneArgumentAndAnswersTheCodes) {
    // Has to exist before the command runs, since the opener is looked up on PATH at that time.
    const RecordingOpener opener;
    // Text a shell would run: only an argument vector keeps it a plain argument.
    const std::string url = "https://app.zarnel.test/device?code=WDJB-MJHT&x=$(touch$IFS'pwned');";
    // The URL passes the host check, so it does reach the opener. `$IFS` stands in for the blank
    // in the shell text because a real space would be refused.
    backend_.route("POST", kCreatePath, FakeReply{200, codes_reply(url)});
    clock_.set_wall(core::WallTime(std::chrono::milliseconds(1'767'225'600'250)));  // 2026-01-01T00:00:00.25Z

    const CommandReply reply = call(start_device_auth);
    ASSERT_TRUE(reply) << reply.error();
    // The expiry is the clock's time plus `expires_in`: 00:00:00.250 plus 900 seconds gives
    // 00:15:00.250. The comparison is on the whole string, so the field names and their order are
    // pinned as well.
    EXPECT_EQ(*reply, R"({"deviceCode":"dc-7f3a9c-secret-device-code","userCode":"WDJB-MJHT",)"
                      R"("verificationUriComplete":")" + url +
                          R"(","expiresAt":"2026-01-01T00:15:00.250+00:00","interval":5,"autoOpened":true})");
    // Comparing the whole vector shows that the URL arrived in one piece and that no other
    // argument came with it. The call waits for the script, so it also has to come before the
    // check for the `pwned` file.
    EXPECT_EQ(opener.arguments(), std::vector<std::string>{url});
    EXPECT_FALSE(fs::exists("pwned"));

    const auto seen = backend_.requests_to("POST", kCreatePath);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("User-Agent"), "ZarnelDivuved/1.5.11");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    // The harness was given a publishable key, yet the device-code request must carry neither that
    // key nor a token: it is sent before anyone is signed in.
    EXPECT_FALSE(seen[0].header("apikey"));
    EXPECT_FALSE(seen[0].header("Authorization"));
    EXPECT_FALSE(seen[0].header("x-client-version"));
    EXPECT_EQ(seen[0].body, "");
}

TEST_F(AccountCommandsTest, StartShowsTheDevicePageInPlaceOfARefusedUrlAndOpensNothing) {
    const RecordingOpener opener;
    test::LogCapture log;
    const test::RecordedCrashScope crash_scope;
    // This URL fails twice, by its scheme and by its host. The lifetime of 0 is a separate edge
    // case: it is accepted and means that the codes expire at the current time.
    backend_.route("POST", kCreatePath, FakeReply{200, codes_reply("http://evil.test/device", "0")});
    const CommandReply reply = call(start_device_auth);
    ASSERT_TRUE(reply) << reply.error();
    const auto json = core::parse_strict(*reply);
    ASSERT_TRUE(json);
    // A refused URL does not fail the command. The user still gets the codes and a page to enter
    // them on, only without the browser being opened.
    EXPECT_EQ((*json)["verificationUriComplete"], kDevicePage);
    EXPECT_EQ((*json)["autoOpened"], false);
    EXPECT_EQ((*json)["expiresAt"], "2025-01-01T00:00:00+00:00");  // expires_in 0: now
    EXPECT_TRUE(log.contains("Refusing to surface verification URL with disallowed scheme/host: http://evil.test/device"));
    // The crash-report text leaves out the URL itself, which appears in the local log line alone.
    EXPECT_EQ(crash_scope.calls(),
              std::vector<std::string>{"warning Device-auth verification URL rejected by host allowlist"});
    // A missing start can only be observed after some time; checking at once would also pass if
    // the opener were still on its way.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(opener.started());
}

TEST_F(AccountCommandsTest, StartFailuresAreCommandErrors) {
    struct Case {
        const char* what;
        FakeReply reply;
        std::string code;
        std::string message_start;
    };
    const std::string parse = "Server error: Failed to parse response: ";
    // Each 200 reply fails for one reason. "no interval" lacks a required field; "-1" and "5.5"
    // are valid JSON numbers but not whole, non-negative ones; "too large" is a good record
    // followed by 100,000 spaces, so only its size can make it fail. For the 500 the reply body
    // becomes part of the message.
    const Case cases[] = {
        {"500", FakeReply{500, "backend down", "text/plain"}, "INTERNAL_ERROR",
         "Server error: Failed to create device code: backend down"},
        {"not JSON", FakeReply{200, "<html>", "text/html"}, "INTERNAL_ERROR", parse},
        {"no interval", FakeReply{200, R"({"device_code":"d","user_code":"u","verification_uri":"v",)"
                                       R"("verification_uri_complete":"w","expires_in":900})"},
         "INTERNAL_ERROR", parse},
        {"negative expiry", FakeReply{200, codes_reply(kDevicePage, "-1")}, "INTERNAL_ERROR", parse},
        {"fractional interval", FakeReply{200, codes_reply(kDevicePage, "900", "5.5")}, "INTERNAL_ERROR", parse},
        {"too large", FakeReply{200, codes_reply(kDevicePage) + std::string(100'000, ' ')}, "INTERNAL_ERROR", parse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        backend_.route("POST", kCreatePath, c.reply);
        const CommandReply reply = call(start_device_auth);
        ASSERT_FALSE(reply);
        const auto json = core::parse_strict(reply.error());
        ASSERT_TRUE(json) << reply.error();
        EXPECT_EQ((*json)["code"], c.code);
        // Only the start is compared, because the rest of a parse error is the parser's own
        // wording.
        EXPECT_TRUE((*json)["message"].get<std::string>().starts_with(c.message_start)) << reply.error();
    }
}

TEST_F(AccountCommandsTest, WithoutABackendSignInSaysSoAndSendsNothing) {
    // Only the device sign-in address is emptied. The service itself still knows the fake backend,
    // so the empty request list below shows that the commands did not fall back to it.
    AccountCommandServices unconfigured = services();
    unconfigured.device_auth.base_url.clear();
    const std::string expected = auth_error_json("SYNC_FAILED", "API error: Supabase not configured");
    const CommandReply start = harness_.run(start_device_auth(unconfigured));
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error(), expected);
    const CommandReply polled = harness_.run(poll_device_auth(unconfigured, kDeviceCode));
    ASSERT_FALSE(polled);
    EXPECT_EQ(polled.error(), expected);
    EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(AccountCommandsTest, PollAnswersEachBackendWordAndStoresNothingUntilApproved) {
    struct Case {
        const char* what;
        FakeReply reply;
        CommandReply expected;
    };
    const std::string parse_error = "Server error: Failed to parse error: ";
    const std::string parse_token = "Server error: Failed to parse token: ";
    // "false" means not approved yet, so the caller polls again; it covers both
    // `authorization_pending` and `slow_down`. The final words become SESSION_EXPIRED with fixed
    // texts. An unknown word becomes INTERNAL_ERROR and shows `error_description` if there is one,
    // otherwise the word itself. Words match by exact case, and the 429 entry shows that an error
    // record is read under other statuses than 400 too.
    const Case cases[] = {
        {"pending", FakeReply{400, R"({"error":"authorization_pending"})"}, CommandReply("false")},
        {"slow down", FakeReply{400, R"({"error":"slow_down","interval":10})"}, CommandReply("false")},
        {"denied", FakeReply{400, R"({"error":"access_denied"})"},
         std::unexpected(auth_error_json("SESSION_EXPIRED", "Access denied - user denied authorization"))},
        {"expired", FakeReply{400, R"({"error":"expired_token"})"},
         std::unexpected(auth_error_json("SESSION_EXPIRED", "Expired token - device code has expired"))},
        {"invalid grant", FakeReply{400, R"({"error":"invalid_grant"})"},
         std::unexpected(auth_error_json("SESSION_EXPIRED", "Invalid grant - device code is invalid"))},
        {"other error", FakeReply{400, R"({"error":"weird"})"},
         std::unexpected(auth_error_json("INTERNAL_ERROR", "Server error: weird"))},
        {"other error with description", FakeReply{429, R"({"error":"weird","error_description":"Too many"})"},
         std::unexpected(auth_error_json("INTERNAL_ERROR", "Server error: Too many"))},
        {"case differs", FakeReply{400, R"({"error":"Authorization_Pending"})"},
         std::unexpected(auth_error_json("INTERNAL_ERROR", "Server error: Authorization_Pending"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        backend_.route("POST", kPollPath, c.reply);
        EXPECT_EQ(poll(), c.expected);
    }
    // Replies that are not the records: the parse errors, whatever the body or its type.
    const std::pair<FakeReply, std::string> unreadable[] = {
        {FakeReply{400, "<html>bad gateway</html>", "text/html"}, parse_error},
        {FakeReply{400, R"({"error_description":"x"})"}, parse_error},
        {FakeReply{200, R"({"access_token":"t","token_type":"bearer"})"}, parse_token},
        {FakeReply{200, "approved", "text/plain"}, parse_token},
        {FakeReply{200, R"({"access_token":")" + std::string(100'000, 'a') + R"(","token_type":"b","user_id":"u"})"},
         parse_token},
    };
    // The status picks the record that is expected: the 400 replies must parse as an error and the
    // 200 replies as a token. A missing `error`, a missing `user_id` and an oversized token are
    // refused just like text that is not JSON.
    for (const auto& [reply, start] : unreadable) {
        // Cut to 40 characters, since one of the bodies holds a token of 100,000.
        SCOPED_TRACE(reply.body.substr(0, 40));
        backend_.route("POST", kPollPath, reply);
        const CommandReply answer = poll();
        ASSERT_FALSE(answer);
        const auto json = core::parse_strict(answer.error());
        ASSERT_TRUE(json) << answer.error();
        EXPECT_EQ((*json)["code"], "INTERNAL_ERROR");
        EXPECT_TRUE((*json)["message"].get<std::string>().starts_with(start)) << answer.error();
    }
    const auto sent = backend_.requests_to("POST", kPollPath);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].body, R"({"device_code":"dc-7f3a9c-secret-device-code"})");
    EXPECT_FALSE(sent[0].header("apikey"));
    // Checked after all the polls above, so none of them may have left a row, a token in memory or
    // a raised sign-in counter.
    EXPECT_FALSE(stored());
    EXPECT_FALSE(token());
    EXPECT_EQ(harness_.service->backend.sign_in_generation.load(), 0u);
}

TEST_F(AccountCommandsTest, PollsThatNeverGetApprovalEndWithTheBackendsExpiry) {
    // The replies are given out one per request, in this order. This `slow_down` has no
    // `interval`, unlike the one in the table test, and is still read.
    backend_.route_sequence("POST", kPollPath,
                            {FakeReply{400, R"({"error":"authorization_pending"})"},
                             FakeReply{400, R"({"error":"slow_down"})"},
                             FakeReply{400, R"({"error":"expired_token","error_description":"gone"})"}});
    EXPECT_EQ(poll(), CommandReply("false"));
    EXPECT_EQ(poll(), CommandReply("false"));
    // For a known word the backend's description, here "gone", is not shown; the fixed text is
    // used.
    EXPECT_EQ(poll(), CommandReply(std::unexpected(
                          auth_error_json("SESSION_EXPIRED", "Expired token - device code has expired"))));
    // A refusal is still an answer, so three of them leave the backend counted as online. Three
    // requests without an answer, in the next test, do not.
    EXPECT_TRUE(harness_.service->backend.connectivity->is_online());
}

TEST_F(AccountCommandsTest, NoAnswerIsANetworkErrorCountedAgainstConnectivity) {
    backend_.route("POST", kPollPath, FakeReply{200, "", "application/json"});
    auto s = services();
    // Port 1 on loopback is expected to have no listener, so the connection fails and the route
    // set above is not reached.
    s.device_auth.base_url = "https://127.0.0.1:1";
    // The third failure in a row is enough to turn the shared connectivity state offline, which is
    // checked after the loop.
    for (int i = 0; i < 3; ++i) {
        const CommandReply reply = harness_.run(poll_device_auth(s, kDeviceCode));
        ASSERT_FALSE(reply);
        EXPECT_TRUE(reply.error().find(R"("code":"NETWORK_ERROR","message":"Network error: )") != std::string::npos)
            << reply.error();
    }
    EXPECT_FALSE(harness_.service->backend.connectivity->is_online());
    // Being offline by now does not change the kind of error that the start command reports.
    const CommandReply start = harness_.run(start_device_auth(s));
    ASSERT_FALSE(start);
    EXPECT_TRUE(start.error().find("NETWORK_ERROR") != std::string::npos);
}

TEST_F(AccountCommandsTest, ApprovalSealsTheTokenSignsInAndARestartRestoresIt) {
    test::LogCapture log;
    // The reply carries a `refresh_token` that the result does not show anywhere: the stored
    // record below has just the access token and the user.
    backend_.route("POST", kPollPath,
                   FakeReply{200, R"({"access_token":")" + approved_ + R"(","token_type":"bearer","user_id":")" +
                                      kUser + R"(","refresh_token":"ignored"})"});
    // Remembered instead of assumed, because setting up the harness may already have moved it. The
    // check below is for exactly one step.
    const std::uint64_t epoch = harness_.service->backend.account_epoch.load();
    EXPECT_EQ(poll(), CommandReply("true"));

    EXPECT_EQ(stored(), (storage::StoredCredentials{approved_, std::string(kUser)}));
    // Compares in hex because a token may contain `_`, which LIKE would treat as a wildcard; hex
    // digits have no such meaning. The result "0" says that the token's bytes do not occur in the
    // sealed column.
    EXPECT_EQ(text("SELECT hex(access_token_encrypted) LIKE '%' || hex('" + approved_ + "') || '%' FROM credentials"),
              "0");  // never in clear
    EXPECT_EQ(text("SELECT created_at FROM credentials"), "2025-01-01T00:00:00+00:00");
    EXPECT_EQ(token(), approved_);
    EXPECT_TRUE(harness_.service->state->signed_in());
    EXPECT_EQ(harness_.service->backend.sign_in_generation.load(), 1u);
    EXPECT_EQ(harness_.service->backend.account_epoch.load(), epoch + 1);
    // The cooldown is kept on the monotonic clock, so a change of the wall time does not stretch
    // or cut it. Exact equality holds because the fake clock has not moved since the poll.
    EXPECT_EQ(*harness_.service->backend.auth_cooldown_until.lock(), clock_.monotonic_now() + 60s);
    EXPECT_TRUE(log.contains("[auth-cooldown] Set 60s post-login cooldown"));
    EXPECT_TRUE(log.contains("Device authorization successful"));

    // A later approval replaces the token and keeps the first sign-in's time.
    clock_.advance(1h);
    // Expires 20 days after the advanced time, so it differs from the first token and a
    // replacement can be told from a leftover.
    const std::string second = test::jwt_expiring(kUser, clock_.wall_now(), 20 * 24h);
    backend_.route("POST", kPollPath,
                   FakeReply{200, R"({"access_token":")" + second + R"(","token_type":"bearer","user_id":")" + kUser +
                                      R"("})"});
    EXPECT_EQ(poll(), CommandReply("true"));
    EXPECT_EQ(stored()->access_token, second);
    // The clock moved by one hour between the approvals, so only `updated_at` may show 01:00.
    EXPECT_EQ(text("SELECT created_at || ' ' || updated_at FROM credentials"),
              "2025-01-01T00:00:00+00:00 2025-01-01T01:00:00+00:00");
    EXPECT_EQ(harness_.service->backend.sign_in_generation.load(), 2u);
    // The capture began before the first poll, so these three checks cover both approvals.
    EXPECT_FALSE(log.contains(approved_));
    EXPECT_FALSE(log.contains(second));
    EXPECT_FALSE(log.contains(kDeviceCode));

    // The next run of the program, on the same database file.
    auto reopened = storage::open_database(folder_.path() / storage::kDatabaseFileName, storage::OpenAttempt::first());
    ASSERT_TRUE(reopened);
    // A separate service with its own memory but the same clock, backend and database file. Any
    // token found in it can only have come from the stored row.
    ServiceHarness next(backend_.origin(), "sb_publishable_test", &clock_, backend_.ca_file().string(),
                        storage::LocalDatabase(std::move(*reopened)));
    backend_.route("POST", kValidatePath, FakeReply{200, R"({"valid":true})"});
    auto s = services();
    // The service and its blocking executor have to be switched together; otherwise the command
    // would use the new service but run its blocking work on the old harness.
    s.service = next.service;
    s.blocking = next.runtime.blocking_executor();
    // Besides giving its verdict, the start-up check puts the stored token back into memory and
    // marks the state as signed in, as the next two lines verify.
    EXPECT_EQ(next.run(check_auth(s)), CommandReply(R"("authenticated")"));
    EXPECT_EQ(*next.service->backend.access_token.read(), second);
    EXPECT_TRUE(next.service->state->signed_in());
}

TEST_F(AccountCommandsTest, ApprovalOnAMachineWithoutAKeyIsADatabaseErrorAndChangesNothing) {
    test::LogCapture log;
    backend_.route("POST", kPollPath,
                   FakeReply{200, R"({"access_token":")" + approved_ + R"(","token_type":"bearer","user_id":")" +
                                      kUser + R"("})"});
    auto s = services();
    // Without a machine id no key can be derived, although the backend has already approved the
    // sign-in.
    s.machine_id = [] { return std::expected<std::string, std::string>(std::unexpect, "no machine id"); };
    const CommandReply reply = harness_.run(poll_device_auth(s, kDeviceCode));
    EXPECT_EQ(reply, CommandReply(std::unexpected(auth_error_json("DATABASE_ERROR", "Failed to get machine ID: no machine id"))))
        << (reply ? *reply : reply.error());
    EXPECT_TRUE(log.contains("Cannot derive encryption key: Failed to get machine ID: no machine id - credentials will not be stored"));
    // The failure to seal must come before any change: had the token been put in memory first, the
    // program would be signed in with a credential that is gone after a restart. So the table, the
    // token, the counter and the cooldown are each checked.
    EXPECT_EQ(text("SELECT COUNT(*) FROM credentials"), "0");
    EXPECT_FALSE(token());
    EXPECT_EQ(harness_.service->backend.sign_in_generation.load(), 0u);
    EXPECT_FALSE(harness_.service->backend.auth_cooldown_until.lock()->has_value());
}

TEST_F(AccountCommandsTest, LogoutDeletesTheCredentialsAndSignsOut) {
    const test::RecordedCrashScope crash_scope;
    store(approved_);
    // The row and the sign-in are set up separately: store() fills the table, and this call fills
    // the memory and records the user.
    harness_.run(sync::complete_sign_in(harness_.service, approved_, std::string(kUser),
                                        auth_sign_in_options()));
    // One failure is recorded on purpose, so that the count of zero after the sign-out proves a
    // reset and not just an untouched counter.
    harness_.service->backend.connectivity->record_request_failure();
    const std::uint64_t generation = harness_.service->backend.sign_in_generation.load();
    const std::uint64_t epoch = harness_.service->backend.account_epoch.load();

    EXPECT_EQ(call(logout), CommandReply("null"));
    EXPECT_FALSE(stored());
    EXPECT_FALSE(token());
    EXPECT_FALSE(harness_.service->state->user_id());
    EXPECT_FALSE(harness_.service->state->signed_in());
    EXPECT_FALSE(*harness_.service->state->signed_in_flag().read());
    // Both counters move by one, which makes work that was pinned under the old sign-in
    // recognizable as stale.
    EXPECT_EQ(harness_.service->backend.sign_in_generation.load(), generation + 1);
    EXPECT_EQ(harness_.service->backend.account_epoch.load(), epoch + 1);
    EXPECT_EQ(harness_.service->backend.connectivity->consecutive_failures(), 0u);
    // Later crash reports name the user while signed in and nobody after.
    EXPECT_EQ(crash_scope.calls(), (std::vector<std::string>{std::string("user ") + kUser, "no user"}));
    {
        // The block ends the lock before the next logout, which needs the database itself.
        auto db = harness_.service->db.lock();
        EXPECT_EQ(storage::active_account_scope(*db).value_or(storage::AccountScope{}), std::nullopt);
        // The fallback text keeps a failed read from passing as the expected value.
        EXPECT_EQ(storage::read_encrypted_setting(*db, storage::kActiveAccountKey, auth_machine_id())
                      .value_or(std::optional<std::string>("read failed")),
                  std::optional<std::string>(""));
    }
    // Signed out already: the same again.
    EXPECT_EQ(call(logout), CommandReply("null"));
    // A repeated sign-out succeeds and still moves the generation, so it is not skipped as a step
    // without effect.
    EXPECT_EQ(harness_.service->backend.sign_in_generation.load(), generation + 2);
    // With no token held the state is "expired" rather than a word of its own, and it asks for a
    // new sign-in.
    EXPECT_EQ(call(get_token_state), CommandReply(R"({"state":"expired","needsReauth":true})"));
    EXPECT_EQ(call(confirm_session), CommandReply(R"("signedOut")"));
}

TEST_F(AccountCommandsTest, AnUnusableCredentialsTableKeepsTheSignInAndIsADatabaseWord) {
    harness_.run(sync::complete_sign_in(harness_.service, approved_, std::string(kUser), auth_sign_in_options()));
    const std::uint64_t generation = harness_.service->backend.sign_in_generation.load();
    // Makes the deletion of the credentials fail while the rest of the database still works.
    harness_.exec("DROP TABLE credentials");

    const CommandReply refused = call(logout);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with(R"({"code":"DATABASE_ERROR","message":")")) << refused.error();
    // The row has to be deleted before memory is cleared. If memory went first, the user would
    // look signed out while a row left behind could sign them in again at the next start.
    EXPECT_EQ(token(), approved_);
    EXPECT_TRUE(harness_.service->state->signed_in());
    EXPECT_EQ(harness_.service->backend.sign_in_generation.load(), generation);
    // The start-up check reports the same trouble as a word in a successful reply, whereas logout
    // answers with an error.
    EXPECT_EQ(call(check_auth), CommandReply(R"("db_error")"));
}

TEST_F(AccountCommandsTest, ASignOutWithTheDatabaseBusyIsRecordedWhenItFreesUnlessASignInCameFirst) {
    for (const bool signed_in_meanwhile : {false, true}) {
        SCOPED_TRACE(signed_in_meanwhile ? "signed in meanwhile" : "no sign-in");
        {
            auto db = harness_.service->db.lock();
            // A known account name is written first, so each round can tell whether the late
            // record replaced it.
            ASSERT_TRUE(storage::write_encrypted_setting(*db, storage::kActiveAccountKey, "someone", auth_machine_id()));
        }
        // Held in an optional so that the lock can be released in the middle of the round with
        // reset().
        std::optional<storage::LocalDatabase::Lock> busy(harness_.service->db.lock());
        // The generation passed here is the one at the time of the sign-out. The task compares it
        // later to find out whether somebody has signed in since.
        auto later = harness_.start(sync::record_sign_out_later(
            harness_.service, harness_.service->backend.sign_in_generation.load(), auth_machine_id()));
        std::this_thread::sleep_for(20ms);
        // Still unfinished after 20 ms, which shows that the task waits for the lock instead of
        // giving up on a busy database.
        EXPECT_NE(later.wait_for(0s), std::future_status::ready);
        // Stands for a sign-in. It has to happen before the lock is released, or the task could
        // record the sign-out first.
        if (signed_in_meanwhile) ++harness_.service->backend.sign_in_generation;
        busy.reset();
        ASSERT_EQ(later.wait_for(10s), std::future_status::ready);
        auto db = harness_.service->db.lock();
        // Without a sign-in the account name is cleared; with one, "someone" stays, because a late
        // sign-out must not erase the newer account.
        EXPECT_EQ(storage::read_encrypted_setting(*db, storage::kActiveAccountKey, auth_machine_id())
                      .value_or(std::optional<std::string>("read failed")),
                  std::optional<std::string>(signed_in_meanwhile ? "someone" : ""));
    }
}

TEST_F(AccountCommandsTest, LogoutStopsARunningCycle) {
    harness_.sign_in(approved_, kUser);
    // No real cycle runs here. The flag is raised by hand to make logout see one, and it is put
    // back by hand at the end for the same reason.
    harness_.service->sync_in_progress().store(true);
    EXPECT_EQ(call(logout), CommandReply("null"));
    EXPECT_TRUE(harness_.service->state->control().cancelled());
    harness_.service->sync_in_progress().store(false);
}

TEST_F(AccountCommandsTest, EachCompletedSignInSwitchesAgainAndWorkPinnedBeforeASignOutStaysStale) {
    const sync::SignInOptions options = auth_sign_in_options();
    harness_.run(sync::complete_sign_in(harness_.service, approved_, std::string(kUser), options));
    // Pins the state after the first sign-in, when the generation is 1.
    const sync::AccountPins pinned{.backend = &harness_.service->backend,
                                   .sign_in_generation = harness_.service->backend.sign_in_generation.load(),
                                   .account_epoch = harness_.service->backend.account_epoch.load()};
    clock_.advance(30s);
    harness_.run(sync::complete_sign_in(harness_.service, approved_, std::string(kUser), options));
    // The same user with the same token still counts as a new sign-in, so the generation goes from
    // 1 to 2.
    EXPECT_EQ(harness_.service->backend.sign_in_generation.load(), 2u);
    // The second sign-in came 30 seconds into the first cooldown and starts a full one again,
    // which ends 90 seconds after the first sign-in.
    EXPECT_EQ(*harness_.service->backend.auth_cooldown_until.lock(), clock_.monotonic_now() + 60s);

    EXPECT_EQ(call(logout), CommandReply("null"));
    harness_.run(sync::complete_sign_in(harness_.service, approved_, std::string(kUser), options));
    // Account and token equal the pinned ones once more, but the sign-out and the third sign-in
    // have raised the generation to 4. Work pinned at 1 must therefore get no token, even though
    // the current one looks right.
    const auto read = harness_.run(sync::read_access_token(harness_.service->backend, pinned));
    EXPECT_FALSE(read);
}

TEST_F(AccountCommandsTest, CheckAuthJudgesTheStoredToken) {
    const auto now = clock_.wall_now();
    struct Case {
        const char* what;
        std::optional<std::string> stored;
        // `verdicts` are the replies in order, `asks` is the number of validation requests
        // expected, and `kept` tells whether the row survives the check.
        std::vector<FakeReply> verdicts;
        std::string word;
        std::size_t asks;
        bool kept;
    };
    const FakeReply accepted{200, R"({"valid":true})"};
    const FakeReply rejected{401, R"({"error":"unauthorized"})"};
    const FakeReply gateway{502, "bad gateway", "text/plain"};
    const std::string valid = test::jwt_expiring(kUser, now, 30 * 24h);
    const std::string expired = test::jwt_expiring(kUser, now, -1h);
    // Legacy and malformed tokens are dropped without asking the backend. A single 401 is final
    // and reads as "expired" or "revoked" depending on the token's own expiry. A locally expired
    // token is asked about twice if the first answer is no rejection. A 502 is no verdict on the
    // token, so the credentials are kept and the user continues offline.
    const Case cases[] = {
        {"nothing stored", std::nullopt, {}, "no_credentials", 0, false},
        {"legacy", std::string("znc_0123456789abcdef"), {}, "legacy_token", 0, false},
        {"not a token", std::string("not-a-jwt"), {}, "invalid", 0, false},
        {"expired and rejected", expired, {rejected}, "expired", 1, false},
        {"expired but accepted", expired, {accepted, accepted}, "authenticated", 2, true},
        {"expired, no network", expired, {gateway, gateway}, "authenticated_offline", 2, true},
        {"valid and rejected", valid, {rejected}, "revoked", 1, false},
        {"valid and accepted", valid, {accepted}, "authenticated", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        harness_.exec("DELETE FROM credentials");
        // Clears the record so that `asks` counts this case alone.
        backend_.forget_requests();
        if (c.stored) store(*c.stored);
        // Cases that should ask nothing still get a reply, so an unexpected request shows up as a
        // wrong count and not as a missing route.
        backend_.route_sequence("POST", kValidatePath,
                                c.verdicts.empty() ? std::vector<FakeReply>{gateway} : c.verdicts);
        test::LogCapture log;
        EXPECT_EQ(call(check_auth), CommandReply("\"" + c.word + "\""));
        EXPECT_EQ(backend_.requests_to("POST", kValidatePath).size(), c.asks);
        EXPECT_EQ(stored().has_value(), c.kept);
        // Only a kept credential is expected in memory; for the dropped ones just the row is
        // checked.
        if (c.kept) {
            EXPECT_EQ(token(), c.stored);
        }
        if (c.stored) {
            EXPECT_FALSE(log.contains(*c.stored));
        }
    }
}

TEST_F(AccountCommandsTest, ConfirmSessionAsksOnlyOutsideTheCooldownAndSignsOutOnlyTheRejectedToken) {
    // Completing the sign-in starts the 60 second cooldown that the first check depends on. The
    // row stored next is there so that its deletion can be seen at the end.
    harness_.run(sync::complete_sign_in(harness_.service, approved_, std::string(kUser),
                                        auth_sign_in_options()));
    store(approved_);
    EXPECT_EQ(call(confirm_session), CommandReply(R"("cooldown")"));
    EXPECT_TRUE(backend_.requests_to("POST", kValidatePath).empty());

    // One second past the cooldown, so the following calls do reach the backend.
    clock_.advance(61s);
    backend_.route("POST", kValidatePath, FakeReply{200, R"({"valid":true})"});
    EXPECT_EQ(call(confirm_session), CommandReply(R"("valid")"));
    // A 503 says nothing about the token, so the answer is "unknown" and the sign-in stays.
    backend_.route("POST", kValidatePath, FakeReply{503, "down", "text/plain"});
    EXPECT_EQ(call(confirm_session), CommandReply(R"("unknown")"));

    // Another account signs in while the rejection travels: nothing is cleared.
    backend_.route("POST", kValidatePath, FakeReply{401, R"({"error":"unauthorized"})"});
    // Holds the reply back, which leaves room to change the account between the request and its
    // answer.
    backend_.hold();
    // Counted before the start: the request may arrive before the count is read.
    const std::size_t asked_before = backend_.requests().size();
    auto pending = harness_.start(confirm_session(services()));
    // The request has to be on its way with the old token before the new sign-in; otherwise the
    // rejection would concern the new one.
    ASSERT_TRUE(backend_.await_requests(asked_before + 1));
    const std::string other = test::jwt_expiring(kUser, clock_.wall_now(), 10 * 24h);
    harness_.sign_in(other, kUser);
    backend_.release();
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    // The 401 belongs to the token that was sent, not to the one now in use. Clearing on it would
    // sign out an account that the backend did not reject.
    EXPECT_EQ(pending.get(), CommandReply(R"("valid")"));
    EXPECT_EQ(token(), other);

    // The token in use is rejected: signed out locally.
    store(other);
    // The 401 route is still in place, and this time the rejected token is the current one, so the
    // memory, the row and the signed-in state all go.
    EXPECT_EQ(call(confirm_session), CommandReply(R"("revoked")"));
    EXPECT_FALSE(token());
    EXPECT_FALSE(stored());
    EXPECT_FALSE(harness_.service->state->signed_in());
}

TEST_F(AccountCommandsTest, TokenStateReadsTheLocalClockAlone) {
    const auto now = clock_.wall_now();
    // The lifetimes are relative to a clock that stands still: 30 days is valid, 3 hours is
    // already "expiring_soon", and one second past the expiry is expired. Only the last two states
    // ask for a new sign-in, so a token near its end stays usable.
    const std::pair<std::string, std::string> cases[] = {
        {test::jwt_expiring(kUser, now, 30 * 24h), R"({"state":"valid","needsReauth":false})"},
        {test::jwt_expiring(kUser, now, 3h), R"({"state":"expiring_soon","needsReauth":false})"},
        {test::jwt_expiring(kUser, now, -1s), R"({"state":"expired","needsReauth":true})"},
        {"opaque", R"({"state":"invalid","needsReauth":true})"},
    };
    for (const auto& [held, expected] : cases) {
        harness_.sign_in(held, kUser);
        EXPECT_EQ(call(get_token_state), CommandReply(expected)) << held;
    }
    // Covers all the rounds above: the state is worked out without a single request, so it is also
    // available offline.
    EXPECT_TRUE(backend_.requests().empty());
}

}  // namespace
}  // namespace zv::commands
