// The update check against a stand-in of the release server: the manifest
// read, the quick check with its cache and time limit, the full check that
// announces its answer, the version order, and the manifest's minimum
// version as the boot gate and the full check read it.

#include "commands/updates/minimum_version.hpp"
#include "commands/updates/update_check.hpp"
#include "updater_trail_recorder.hpp"

#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/log_capture.hpp"
#include "sync/sync_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace zv::commands {
namespace {

using namespace std::chrono_literals;

// Checks version order, the reading of release manifests, the quick and full update checks and the
// minimum-version gate. The readers get manifest text directly, while UpdateCheckTest serves it
// from a fake backend and runs the checks on the harness. All its services share state_, whose
// cache carries an answer from one check to the next and whose full_check makes overlapping full
// checks take turns. Tests swap the route's reply between calls, hold and release the server to
// fix the timing, and count requests to tell a cached answer from a fresh one.
constexpr const char* kManifestPath = "/divuved/latest.json";

// The download is filed under its target, so a manifest built for windows-x86_64 can name a
// greater version and still hold nothing for a linux-x86_64 build. The default target matches the
// one services() asks for.
std::string manifest(std::string_view version, std::string_view target = "linux-x86_64") {
    core::Json download = {{"url", "https://example.invalid/setup.bin"}, {"signature", "c2lnbmF0dXJl"}};
    core::Json body = {{"version", version}, {"notes", "Faster laps"}, {"pub_date", "2026-12-01T10:00:00Z"}};
    body["platforms"] = core::Json::object();
    body["platforms"][std::string(target)] = std::move(download);
    return body.dump();
}

// EXPECT_TRUE records a failure but carries on, so value_or keeps an unreadable text from being
// dereferenced.
SemanticVersion version(std::string_view text) {
    auto v = parse_semantic_version(text);
    EXPECT_TRUE(v) << text;
    return v.value_or(SemanticVersion{});
}

TEST(SemanticVersionOrder, NumbersThenPreReleaseThenBuild) {
    // Numeric parts compare as numbers, so beta.2 is below beta.11 and 1.5.9 below 1.5.11. A
    // number ranks below a word (alpha.1 before alpha.beta), and a pre-release ranks below its
    // release. Semantic Versioning gives build metadata no rank, but here it decides between
    // otherwise equal versions: 1.0.0 is less than 1.0.0+build.1.
    const std::vector<std::string_view> ascending = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                                     "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                                                     "1.0.0", "1.0.0+build.1", "1.5.9", "1.5.11", "2.0.0"};
    for (std::size_t i = 1; i < ascending.size(); ++i) {
        EXPECT_EQ(compare_versions(version(ascending[i - 1]), version(ascending[i])), std::strong_ordering::less)
            << ascending[i - 1] << " < " << ascending[i];
    }
    // Refused are a missing part, leading zeros in the numbers or in a numeric pre-release part,
    // an empty pre-release or build, a letter in place of a number, and leading space.
    for (const std::string_view bad : {"1.5", "01.5.11", "1.5.11-", "1.5.11-01", "1.5.x", " 1.5.11", "1.5.11+"}) {
        EXPECT_FALSE(parse_semantic_version(bad)) << bad;
    }
}

TEST(ReleaseManifest, OffersOnlyAGreaterVersionWithTheBuildsDownload) {
    const SemanticVersion current = version("1.5.11");
    // The result has two layers: the outer one fails when the manifest cannot be used, and the
    // inner one is empty when the manifest is fine but offers nothing greater. Both have to be
    // checked before the release is read.
    auto newer = read_release_manifest(manifest("1.6.0"), current, "linux-x86_64");
    ASSERT_TRUE(newer) << newer.error();
    ASSERT_TRUE(*newer);
    EXPECT_EQ((*newer)->version, "1.6.0");
    EXPECT_EQ((*newer)->notes, "Faster laps");
    // 1.5.11-rc.1 is a pre-release of the running version and so ranks below it.
    for (const std::string_view same_or_older : {"1.5.11", "1.5.10", "1.5.11-rc.1"}) {
        auto none = read_release_manifest(manifest(same_or_older), current, "linux-x86_64");
        ASSERT_TRUE(none) << none.error();
        EXPECT_FALSE(*none) << same_or_older;
    }
    // The url and signature may also stand at the top level without a platforms table, and the
    // notes may be left out.
    auto top_level = read_release_manifest(R"({"version":"2.0.0","url":"https://x.invalid/a","signature":"s"})",
                                           current, "linux-x86_64");
    ASSERT_TRUE(top_level && *top_level);
    EXPECT_FALSE((*top_level)->notes);

    // A greater version that cannot be installed, for want of this target or of a signature, is an
    // error and not "no update". So is a repeated version key, where many JSON parsers would
    // silently keep one of the two values.
    for (const std::string& body :
         {manifest("1.6.0", "windows-x86_64"), std::string(R"({"version":"1.6.0","url":"https://x.invalid/a"})"),
          std::string(R"({"notes":"no version"})"), std::string(R"({"version":"1.6"})"), std::string("[]"),
          std::string(R"({"version":"1.6.0","version":"1.7.0"})")}) {
        EXPECT_FALSE(read_release_manifest(body, current, "linux-x86_64")) << body;
    }
}

TEST(ReleaseManifest, TheEndpointMustBeAPlainHttpsAddress) {
    // The endpoint is judged when the check is built, before any request is made, so a bad setting
    // shows up without a network.
    for (const std::string endpoint : {"", "http://updates.example/latest.json", "https://user@updates.example/x",
                                       "https://updates.example\\@evil/x", "updates.example/latest.json"}) {
        EXPECT_FALSE(manifest_release_check(ReleaseManifestSettings{.endpoint = endpoint, .current_version = "1.5.11"}))
            << endpoint;
    }
    // Without a readable running version nothing could be compared, so this fails even though the
    // endpoint is good.
    EXPECT_FALSE(manifest_release_check(
        ReleaseManifestSettings{.endpoint = "https://updates.example/x", .current_version = "one"}));
}

TEST(MinimumVersion, TheManifestsMinimumAgainstTheRunningVersion) {
    struct Case {
        std::string_view body;
        std::optional<bool> below;  // none: no minimum
    };
    const Case cases[] = {
        {R"({"minimumVersion":"1.5.12-beta.1"})", true},  // a pre-release of the next patch is still above
        {R"({"minimumVersion":"2.0.0","version":"2.0.0"})", true},
        {R"({"minimumVersion":"1.5.11"})", false},  // equal is not below
        {R"({"minimumVersion":"1.5.9"})", false},   // numeric order: 9 < 11
        {R"({"minimumVersion":"0.0.0"})", std::nullopt},
        {R"({"minimumVersion":""})", std::nullopt},
        {R"({"minimumVersion":2})", std::nullopt},
        {R"({"minimumVersion":null})", std::nullopt},
        {R"({"version":"1.6.0"})", std::nullopt},
        {R"({"minimumVersion":"1.6"})", std::nullopt},
        {R"(["minimumVersion","9.0.0"])", std::nullopt},
        {"<html>busy</html>", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        // The answer has three forms: no minimum, a minimum the running version meets, and one it
        // is below. A missing, empty, malformed or non-text value and 0.0.0 all give the first, so
        // a damaged manifest cannot lock anyone out.
        const auto found = read_minimum_version(c.body, "1.5.11");
        // Stops on a mismatch, so below is read only where both sides hold a value.
        ASSERT_EQ(found.has_value(), c.below.has_value()) << c.body;
        if (found) EXPECT_EQ(found->below, *c.below) << c.body;
    }
    EXPECT_FALSE(read_minimum_version(R"({"minimumVersion":"v2"})", "1.5.11"));
    // The minimum is readable here, but the running version is not, so there is still no answer.
    EXPECT_FALSE(read_minimum_version(R"({"minimumVersion":"2.0.0"})", "one"));
    const auto kept = read_minimum_version(R"({"minimumVersion":"1.5.12-beta.1"})", "1.5.11");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->minimum, "1.5.12-beta.1") << "the minimum as the manifest writes it";
}

class UpdateCheckTest : public ::testing::Test {
protected:
    // The updater is made by a function and not handed over ready, so a bad endpoint surfaces when
    // a check calls it and becomes that check's error. The endpoint is captured by value because
    // the parameter is gone by then.
    UpdateCheckServices services(std::string endpoint) {
        return UpdateCheckServices{
            .state = state_,
            .current_version = "1.5.11",
            .build_updater =
                [this, endpoint] {
                    return manifest_release_check(ReleaseManifestSettings{.endpoint = endpoint,
                                                                          .ca_file = backend_.ca_file().string(),
                                                                          .current_version = "1.5.11",
                                                                          .target = "linux-x86_64"});
                },
            .blocking = harness_.runtime.blocking_executor(),
            .emit = recorded_events(),
        };
    }
    UpdateCheckServices services() { return services(backend_.origin() + kManifestPath); }

    // Locks because checks started with harness_.start can emit while the test thread is reading
    // events_.
    core::EventEmitter recorded_events() {
        return [this](std::string_view event, const core::Json& payload) {
            std::lock_guard lock(events_mutex_);
            events_.emplace_back(std::string(event), payload);
        };
    }
    MinimumVersionSettings minimum(std::string endpoint) {
        return MinimumVersionSettings{
            .endpoint = std::move(endpoint), .ca_file = backend_.ca_file().string(), .current_version = "1.5.11"};
    }
    MinimumVersionSettings minimum() { return minimum(backend_.origin() + kManifestPath); }
    // The limits are a parameter so that a late answer can be tested without waiting out the
    // normal ones.
    BootGate boot_gate(MinimumVersionSettings settings, BootGateLimits limits = {}) {
        return harness_.run(check_boot_version_gate(std::move(settings), harness_.runtime.blocking_executor(), limits));
    }
    // Copies the matching payloads under the lock, so a test can poll this while a check is still
    // running.
    std::vector<core::Json> mandatory_events() {
        std::lock_guard lock(events_mutex_);
        std::vector<core::Json> payloads;
        for (const auto& [event, payload] : events_) {
            if (event == "app:update-mandatory") payloads.push_back(payload);
        }
        return payloads;
    }

    // An unchanged count between two checks shows that the second was answered without the server.
    std::size_t manifest_requests() const { return backend_.requests_to("GET", kManifestPath).size(); }

    test::FakeBackend backend_;
    sync::testing::ServiceHarness harness_;
    std::shared_ptr<UpdaterState> state_ = std::make_shared<UpdaterState>();
    std::mutex events_mutex_;
    std::vector<std::pair<std::string, core::Json>> events_;
};

TEST_F(UpdateCheckTest, TheQuickCheckAsksOnceThenAnswersFromTheCache) {
    EXPECT_FALSE(cached_update_check(*state_)) << "nothing before the first check";
    backend_.route("GET", kManifestPath, test::FakeReply(200, manifest("1.6.0")));
    const UpdateCheckResult first = harness_.run(check_for_update(services()));
    EXPECT_EQ(update_check_result_json(first),
              core::Json::parse(R"({"available":true,"currentVersion":"1.5.11","newVersion":"1.6.0","error":null,)"
                                R"("notes":"Faster laps"})"));
    // Offers a still greater version, so a second request would show up as 1.7.0 in the result and
    // not just in the count.
    backend_.route("GET", kManifestPath, test::FakeReply(200, manifest("1.7.0")));
    EXPECT_EQ(harness_.run(check_for_update(services())), first);
    EXPECT_EQ(manifest_requests(), 1u);
    EXPECT_EQ(cached_update_check(*state_), first);
    std::lock_guard lock(events_mutex_);
    EXPECT_TRUE(events_.empty()) << "the quick check announces nothing";
}

TEST_F(UpdateCheckTest, ATimedOutQuickCheckCachesTimeoutUntilAFullCheckReplacesIt) {
    test::LogCapture log;
    // The held server cannot answer within the 200 ms set below, so the quick limit is certain to
    // end the check.
    backend_.hold();
    auto slow = services();
    slow.quick_limit = 200ms;
    const UpdateCheckResult timed_out = harness_.run(check_for_update(slow));
    backend_.release();
    EXPECT_EQ(update_check_result_json(timed_out),
              core::Json::parse(R"({"available":false,"currentVersion":"1.5.11","newVersion":null,)"
                                R"("error":"Timeout","notes":null})"));
    EXPECT_TRUE(log.contains("Update check timed out"));
    // The server is free again and the limit is the normal one, yet the timeout comes back,
    // because failures are cached like any other answer.
    EXPECT_EQ(harness_.run(check_for_update(services())), timed_out);
    EXPECT_EQ(cached_update_check(*state_), timed_out);

    // A 204 means there is no newer release. The full check asks despite the cached timeout and
    // then overwrites it.
    backend_.route("GET", kManifestPath, test::FakeReply(204, ""));
    const UpdateCheckResult full = harness_.run(run_update_check(services()));
    // Being up to date leaves every field but the current version at its default: not available,
    // no new version and no error.
    EXPECT_EQ(full, (UpdateCheckResult{.current_version = "1.5.11"}));
    EXPECT_EQ(cached_update_check(*state_), full);
    EXPECT_TRUE(log.contains("Update check: 1.5.11 is latest"));
    std::lock_guard lock(events_mutex_);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].first, "app:update-check-result");
    EXPECT_EQ(events_[0].second, update_check_result_json(full));
}

TEST_F(UpdateCheckTest, FailuresBecomeTheResultsError) {
    backend_.route("GET", kManifestPath, test::FakeReply(500, "{}"));
    const UpdateCheckResult failed = harness_.run(run_update_check(services()));
    ASSERT_TRUE(failed.error);
    // A failed request is prefixed with "Check failed:", while an updater that could not be built
    // gives "Updater unavailable:" below.
    EXPECT_EQ(*failed.error, "Check failed: the update server answered HTTP 500");
    EXPECT_FALSE(failed.available);

    *state_->cache.lock() = std::nullopt;
    // The cache was emptied just above; otherwise this quick check would answer with the stored
    // HTTP 500 failure and never try the empty endpoint.
    const UpdateCheckResult unavailable = harness_.run(check_for_update(services("")));
    EXPECT_EQ(unavailable.error, "Updater unavailable: no update endpoint is configured");
    EXPECT_EQ(cached_update_check(*state_), unavailable) << "a failed quick check is cached too";
}

TEST_F(UpdateCheckTest, FullChecksLeaveCrashReportBreadcrumbsQuickChecksNone) {
    // Set up before the first check so that it hears all of them.
    testing::UpdaterTrailRecorder trail;
    using L = UpdaterTrailLevel;
    backend_.route("GET", kManifestPath, test::FakeReply(204, ""));
    harness_.run(run_update_check(services()));
    backend_.route("GET", kManifestPath, test::FakeReply(200, manifest("1.6.0")));
    harness_.run(run_update_check(services()));
    backend_.route("GET", kManifestPath, test::FakeReply(500, "{}"));
    harness_.run(run_update_check(services()));
    harness_.run(run_update_check(services("")));
    *state_->cache.lock() = std::nullopt;
    // With the cache emptied this check really runs and fails, yet leaves nothing behind: five
    // checks were made and four breadcrumbs are expected. Answers are recorded at info level,
    // failures at warning.
    harness_.run(check_for_update(services("")));
    EXPECT_EQ(trail.breadcrumbs(), (std::vector<testing::UpdaterTrailRecorder::Entry>{
                          {L::info, "update_check_ok: 1.5.11 is latest"},
                          {L::info, "update_check_ok: 1.5.11 -> 1.6.0 available"},
                          {L::warning, "update_check_failed: the update server answered HTTP 500"},
                          {L::warning, "updater unavailable: no update endpoint is configured"},
                      }));
}

TEST_F(UpdateCheckTest, ACallerDuringAFullCheckGetsItsAnswerWithoutAskingAgain) {
    backend_.route("GET", kManifestPath, test::FakeReply(200, manifest("1.6.0")));
    backend_.hold();
    auto first = harness_.start(run_update_check(services()));
    // Once its request has arrived, the first check is certainly under way, so the second cannot
    // get ahead of it.
    ASSERT_TRUE(test::eventually([&] { return manifest_requests() == 1; }));
    auto second = harness_.start(run_update_check(services()));
    // The second caller is queued behind the first check before it answers.
    ASSERT_TRUE(test::eventually([&] { return state_->full_check.waiting() == 1; }));
    // Released only now that the second caller is queued. Earlier, the first check could finish
    // before the second began, and the second would rightly ask the server again.
    backend_.release();
    ASSERT_EQ(first.wait_for(sync::testing::kBoundedWait), std::future_status::ready);
    ASSERT_EQ(second.wait_for(sync::testing::kBoundedWait), std::future_status::ready);
    const UpdateCheckResult a = first.get();
    EXPECT_TRUE(a.available);
    // The waiting caller takes over the finished answer, which is why the request count stays at
    // 1.
    EXPECT_EQ(second.get(), a);
    EXPECT_EQ(manifest_requests(), 1u);
}

TEST_F(UpdateCheckTest, AFullCheckStagesANewerReleaseOnceAndAsksNobodyWhileItIsStaged) {
    backend_.route("GET", kManifestPath, test::FakeReply(200, manifest("1.6.0")));
    std::vector<std::string> downloads;
    bool staged = false;
    auto check = services();
    // Both hooks refer to locals of this test, so changing staged below steers the checks that
    // follow, even though check itself is reused.
    check.release_staged = [&staged] { return staged; };
    check.start_download = [&downloads](OfferedRelease release) { downloads.push_back(release.version); };
    const UpdateCheckResult found = harness_.run(run_update_check(check));
    EXPECT_EQ(downloads, std::vector<std::string>{"1.6.0"});

    // The server still offers 1.6.0, so without the staged test this check would send a second
    // request and download the same release again.
    staged = true;
    EXPECT_EQ(harness_.run(run_update_check(check)), found);
    EXPECT_EQ(manifest_requests(), 1u);
    EXPECT_EQ(downloads.size(), 1u);

    // With nothing staged the server is asked again, and its 204 replaces the earlier offer.
    staged = false;
    backend_.route("GET", kManifestPath, test::FakeReply(204, ""));
    (void)harness_.run(run_update_check(check));
    EXPECT_EQ(downloads.size(), 1u) << "no newer release, no download";
}

TEST_F(UpdateCheckTest, TheBootGateReadsTheMinimumWhateverTheStatus) {
    // A server failing its release answer may still name the minimum.
    backend_.route("GET", kManifestPath, test::FakeReply(500, R"({"minimumVersion":"1.6.0"})"));
    // The body is read in spite of status 500, and 1.5.11 is below 1.6.0, so the gate closes and
    // names the minimum.
    EXPECT_EQ(boot_gate_json(boot_gate(minimum())), core::Json::parse(R"({"blocked":true,"minVersion":"1.6.0"})"));
    backend_.route("GET", kManifestPath, test::FakeReply(200, manifest("1.6.0")));
    EXPECT_EQ(boot_gate(minimum()), BootGate{}) << "no minimum in the manifest";
    backend_.route("GET", kManifestPath, test::FakeReply(200, R"({"minimumVersion":"1.5.11"})"));
    // Equal to the minimum is enough to pass. The gate still reports the version it read, unlike
    // the default gate returned when no minimum is given.
    EXPECT_EQ(boot_gate(minimum()), (BootGate{.blocked = false, .min_version = "1.5.11"}));

    test::LogCapture log;
    // Taken as a baseline, since the calls above have already been counted. Neither an empty nor a
    // plain http endpoint may add to it, and both leave the gate open.
    const std::size_t asked = manifest_requests();
    EXPECT_EQ(boot_gate(minimum("")), BootGate{});
    EXPECT_EQ(boot_gate(minimum("http://127.0.0.1:1/divuved/latest.json")), BootGate{});
    EXPECT_EQ(manifest_requests(), asked);
    EXPECT_TRUE(log.contains("[updater] Min-version check skipped: no endpoint configured"));
}

TEST_F(UpdateCheckTest, TheBootGateFailsOpenWhenTheManifestIsLateOrUnreachable) {
    test::LogCapture log;
    // 9.0.0 is above the running version, so this manifest would block if it were read in time. An
    // open gate therefore shows that the time limit decided.
    backend_.route("GET", kManifestPath, test::FakeReply(200, R"({"minimumVersion":"9.0.0"})"));
    backend_.hold();
    // The request may take 30 s but the gate waits just 200 ms, so it is the gate's own limit that
    // ends the wait.
    const BootGate late = boot_gate(minimum(), BootGateLimits{.answer = 200ms, .request = 30'000ms});
    backend_.release();
    EXPECT_EQ(late, BootGate{});
    EXPECT_TRUE(log.contains("[updater] Boot version gate timed out; proceeding (fail-open)"));

    // Nobody listens there: the fetch fails before the gate's limit.
    EXPECT_EQ(boot_gate(minimum("https://127.0.0.1:1/divuved/latest.json")), BootGate{});
    EXPECT_TRUE(log.contains("[updater] Min-version: manifest fetch error: "));
}

TEST_F(UpdateCheckTest, AFullCheckTellsTheFrontEndWhenTheRunningVersionIsBelowTheMinimum) {
    testing::UpdaterTrailRecorder trail;
    // One manifest carries both the release and the minimum, as both are fetched from the same
    // path.
    core::Json body = core::Json::parse(manifest("1.6.0"));
    body["minimumVersion"] = "1.6.0";
    backend_.route("GET", kManifestPath, test::FakeReply(200, body.dump()));
    std::atomic<int> started{0};
    auto check = services();
    check.start_minimum_check = [this, &started] {
        ++started;
        // Starts the minimum check without waiting for it, so the full check's answer is not held
        // up. That is why the test polls for the event below.
        harness_.start(check_for_minimum_version_now(minimum(), harness_.runtime.blocking_executor(),
                                                     recorded_events()));
    };
    (void)harness_.run(run_update_check(check));
    // The full check can return before the minimum check has emitted anything.
    ASSERT_TRUE(test::eventually([&] { return !mandatory_events().empty(); }));
    EXPECT_EQ(mandatory_events(), std::vector<core::Json>{core::Json::parse(R"({"minVersion":"1.6.0"})")});
    EXPECT_EQ(trail.breadcrumbs("update_mandatory"),
              (std::vector<testing::UpdaterTrailRecorder::Entry>{
                  {UpdaterTrailLevel::warning, "update_mandatory_proactive: current=1.5.11 minimum=1.6.0"}}));

    // A failed check asked the server too; a build without an updater asks nobody.
    backend_.route("GET", kManifestPath, test::FakeReply(500, "{}"));
    (void)harness_.run(run_update_check(check));
    // Two so far: the successful check and the one answered with HTTP 500. The build without an
    // endpoint, run next, must leave the count alone.
    EXPECT_EQ(started.load(), 2);
    auto without = services("");
    without.start_minimum_check = check.start_minimum_check;
    (void)harness_.run(run_update_check(without));
    EXPECT_EQ(started.load(), 2);

    // At the minimum: nothing to tell.
    backend_.route("GET", kManifestPath, test::FakeReply(200, R"({"minimumVersion":"1.5.11"})"));
    // Compared with a count taken beforehand, because the earlier mandatory event is still in the
    // list. This check is run to its end, so no polling is needed.
    const std::size_t told = mandatory_events().size();
    harness_.run(check_for_minimum_version_now(minimum(), harness_.runtime.blocking_executor(), recorded_events()));
    EXPECT_EQ(mandatory_events().size(), told);
}

}  // namespace
}  // namespace zv::commands
