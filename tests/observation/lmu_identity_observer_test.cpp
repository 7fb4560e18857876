/*
 * Runs the observer that learns the loaded car and track from the game's local web service,
 * against a separate process that plays the game. A test offers a producer binding through the
 * link, and the observer fills the shared identity slot only when that binding, the listening
 * process and the service's answers agree. Session rules come through the same link. Changes are
 * made by sending control commands to the game process, then polling the slot and the log. The
 * last tests check the rule derivation and the JSON comparison without a process.
 */
#include "observation/lmu_identity_observer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_facts.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/lmu_web_service.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace zv::observation {
namespace {

using live::lmu::LmuIdentityStamp;
using live::lmu::LmuSessionRules;
using live::lmu::ProducerBinding;
using namespace std::chrono_literals;

// The numbers the game process takes for its car and track; the same numbers must come back in the
// identity stamp.
constexpr std::size_t kCar = 1;
constexpr std::size_t kTrack = 2;
constexpr std::size_t kOtherCar = 3;

// The observer against the stand-in of the game's web service, run as a
// process of its own: the game process of the bindings.
class LmuIdentityObserver : public ::testing::Test {
protected:
    void start_game(std::vector<std::string> extra = {}) {
        // Port 0 lets the system choose a free port, which is then read back from the started
        // process.
        std::vector<std::string> arguments{"--port", "0", "--car", std::to_string(kCar), "--track",
                                           std::to_string(kTrack)};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        game_ = std::make_unique<test::LmuWebServiceProcess>(ZV_LMU_WEB_SERVICE, arguments);
        ASSERT_TRUE(game_->started());
        // The variable must be set before the observer starts, since it tells the observer which
        // port to use. The member keeps it set for the rest of the test.
        port_.emplace(std::string(kLmuServicePortVariable).c_str(), std::to_string(game_->port()));
        link_ = start_identity_observer(runtime_, clock_);
        ASSERT_TRUE(link_);
    }

    // Describes the running game process. Only the last number varies between calls: raising
    // `revision` makes a new binding for the same process, the way a test begins a new epoch. If
    // the process cannot be queried, the creation time is 0.
    ProducerBinding binding(std::uint64_t revision = 0) const {
        const auto pid = static_cast<std::uint32_t>(game_->pid());
        const auto facts = platform::process_facts(pid);
        return ProducerBinding{std::string(live::lmu::kAuthenticatedBuild), facts ? facts->creation_time : 0, pid,
                               {7, 1, revision}};
    }

    // Offers `offered` as the source does with every frame until the identity
    // slot satisfies `want`.
    bool await_identity(const ProducerBinding& offered, const std::function<bool(const LmuIdentityStamp*)>& want) {
        // Each poll offers the binding again before reading, so the observer keeps being fed while
        // the test waits. `want` gets a null pointer when the slot is empty.
        return test::eventually(
            [&] {
                link_->sender.offer(offered);
                return link_->identity->read([&](const LmuIdentityStamp* stamp) { return want(stamp); });
            },
            10s);
    }

    bool await_selection(const ProducerBinding& offered, std::size_t car) {
        return await_identity(offered, [&](const LmuIdentityStamp* stamp) {
            return stamp != nullptr && stamp->binding == offered && stamp->car == car && stamp->track == kTrack;
        });
    }

    bool await_empty(const ProducerBinding& offered) {
        // Succeeds at the first empty reading, so it does not show that the slot stays empty. A
        // test that needs this lets some observer periods pass first.
        return await_identity(offered, [](const LmuIdentityStamp* stamp) { return stamp == nullptr; });
    }

    // Members are destroyed in reverse order: the link first, then the clock handle and the
    // runtime, then the port variable and the game process. The log capture goes last and so still
    // records what they write.
    test::LogCapture log_{"info"};
    std::unique_ptr<test::LmuWebServiceProcess> game_;
    std::optional<test::ScopedEnv> port_;
    core::async::Runtime runtime_{{.workers = 1, .blocking_threads = 4}};
    std::shared_ptr<core::Clock> clock_ = std::make_shared<core::SystemClock>();
    std::optional<live::lmu::IdentityLink> link_;
};

TEST_F(LmuIdentityObserver, LoadedSelectionFillsTheIdentityAndTheRules) {
    ASSERT_NO_FATAL_FAILURE(start_game());
    const ProducerBinding bound = binding();
    ASSERT_TRUE(await_selection(bound, kCar));
    // The rules are polled apart from the identity, since a filled identity does not mean that
    // they have been read. {1, 0} stands for limits policed and not in the menus, as the log line
    // says.
    EXPECT_TRUE(test::eventually(
        [&] {
            return lookup_session_rules(&*link_, &bound, clock_->monotonic_now()) == LmuSessionRules{1, 0};
        },
        10s));
    EXPECT_TRUE(log_.await("LMU session rules read from the local service limits_policed=1 game_in_menus=0"));
    EXPECT_FALSE(log_.contains("could not be established"));
}

TEST_F(LmuIdentityObserver, AnotherCarUnderTheSameBindingKeepsTheIdentityEmptyUntilANewBinding) {
    ASSERT_NO_FATAL_FAILURE(start_game());
    const ProducerBinding first = binding();
    ASSERT_TRUE(await_selection(first, kCar));

    ASSERT_TRUE(game_->control("car " + std::to_string(kOtherCar)));
    // The car changed while the binding did not, so neither car can be trusted for this binding
    // and the slot is emptied.
    ASSERT_TRUE(await_empty(first));
    EXPECT_TRUE(log_.await("reason=changed_without_new_epoch"));
    // The game goes back to the first car: the epoch stays poisoned.
    ASSERT_TRUE(game_->control("car " + std::to_string(kCar)));
    // Three periods give the observer time to put the first car back if it were going to; only
    // then does an empty slot mean anything.
    std::this_thread::sleep_for(3 * kObserverPeriod);
    EXPECT_TRUE(await_empty(first));

    ASSERT_TRUE(game_->control("car " + std::to_string(kOtherCar)));
    // The new revision opens a new epoch, in which the other car is accepted at once.
    EXPECT_TRUE(await_selection(binding(1), kOtherCar));
}

TEST_F(LmuIdentityObserver, LosingTheListenerOrTheProcessEmptiesTheIdentity) {
    ASSERT_NO_FATAL_FAILURE(start_game());
    const ProducerBinding bound = binding();
    ASSERT_TRUE(await_selection(bound, kCar));

    // The service closes while the game runs on, then comes back: same binding, same epoch.
    ASSERT_TRUE(game_->control("serve off"));
    // Unlike a changed car, a lost listener does not spoil the epoch: the same binding is filled
    // again when the service returns.
    ASSERT_TRUE(await_empty(bound));
    EXPECT_TRUE(log_.await("reason=process_lease_invalid"));
    ASSERT_TRUE(game_->control("serve on"));
    ASSERT_TRUE(await_selection(bound, kCar));

    // Someone else listens on the same port on another address.
    {
        test::FakeBackendOptions elsewhere = test::plain_http_options();
        // The port is the game's but the address is not. A second process on that port is enough
        // to empty the slot, although the game keeps serving; closing it at the end of the block
        // brings the identity back.
        elsewhere.address = "127.0.0.2";
        elsewhere.port = game_->port();
        test::FakeBackend squatter(elsewhere);
        ASSERT_TRUE(await_empty(bound));
    }
    ASSERT_TRUE(await_selection(bound, kCar));

    game_->kill();
    EXPECT_TRUE(await_empty(bound));
}

TEST_F(LmuIdentityObserver, RefusedObservationsLeaveTheIdentityEmpty) {
    ASSERT_NO_FATAL_FAILURE(start_game());
    struct Case {
        const char* control;
        const char* undo;
        const char* reason;
    };
    // Each row has the command that spoils the answers, the one that undoes it, and the reason
    // expected in the log. For the delay, three answers of 400 ms make 1200 ms.
    const Case cases[] = {
        {"padding 70000", "padding 0", "service_unreadable"},  // over the navigation cap
        {"delay 400", "delay 0", "observe_timed_out"},        // three answers past the 900 ms budget
        {"unstable on", "unstable off", "unstable_between_reads"},
        {"flicker on", "flicker off", "unstable_between_reads"},  // the track finishes loading between the reads
        {"loading on", "loading off", "selection_not_loaded"},
        {"no-car", "car 1", "service_answer_unusable"},
    };
    std::uint64_t revision = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        // A new binding for each case: one refusal is logged per binding.
        const ProducerBinding bound = binding(++revision);
        // Each case begins with a filled slot, so the emptiness checked below is caused by its
        // command. This also waits until the previous undo has taken effect.
        ASSERT_TRUE(await_selection(bound, kCar));
        const std::string reason = std::string("reason=") + c.reason;
        // Two cases share one reason, so the test looks for a rise in the count, not for the mere
        // presence of the text.
        const std::size_t logged = log_.count(reason);
        ASSERT_TRUE(game_->control(c.control));
        EXPECT_TRUE(await_empty(bound));
        EXPECT_TRUE(test::eventually([&] { return log_.count(reason) > logged; }, 10s));
        ASSERT_TRUE(game_->control(c.undo));
    }
}

TEST_F(LmuIdentityObserver, BindingsItCannotTrustAreNotBound) {
    ASSERT_NO_FATAL_FAILURE(start_game());
    // Three bindings, each wrong in one field: the build marker, the process id, the creation
    // time. The last one covers a process id taken over by another process.
    ProducerBinding foreign = binding();
    foreign.build_marker = "unverified-build";
    ProducerBinding no_process = binding(1);
    no_process.process_id = 0;
    ProducerBinding restarted = binding(2);  // same process id, another creation time
    restarted.process_creation_time += 1;
    for (const ProducerBinding& bound : {foreign, no_process, restarted}) {
        link_->sender.offer(bound);
        // The slot starts empty, so the check would pass at once; two periods give the observer
        // the chance to fill it wrongly.
        std::this_thread::sleep_for(2 * kObserverPeriod);
        EXPECT_TRUE(await_empty(bound));
    }
    EXPECT_TRUE(log_.await("reason=producer_not_bound"));
    // The refusals leave no trace: a correct binding to the same game is accepted afterwards.
    EXPECT_TRUE(await_selection(binding(3), kCar));
}

TEST_F(LmuIdentityObserver, AGameListeningOnAnotherAddressIsNotBound) {
    ASSERT_NO_FATAL_FAILURE(start_game({"--address", "127.0.0.2"}));
    const ProducerBinding bound = binding();
    link_->sender.offer(bound);
    // Waiting for the refusal first makes the empty slot its result, not just the starting state.
    EXPECT_TRUE(log_.await("reason=producer_not_bound"));
    EXPECT_TRUE(await_empty(bound));
}

TEST_F(LmuIdentityObserver, EndsWhenTheSourceDropsItsLink) {
    ASSERT_NO_FATAL_FAILURE(start_game());
    ASSERT_TRUE(await_selection(binding(), kCar));
    // A weak pointer, so that the test does not keep the slot alive itself. It expires once the
    // link and the observer have both let go, which shows that the observer ended.
    const std::weak_ptr<live::lmu::LmuIdentitySlot> slot = link_->identity;
    link_.reset();
    EXPECT_TRUE(test::eventually([&] { return slot.expired(); }, 5s));
}

TEST(SessionRulesFromAnswers, FollowTheSettingAndTheGarage) {
    using platform::HttpGetAnswer;
    // The value is pasted in as raw JSON, so a case can pass a number or, with its own quotes, a
    // string.
    const auto sessions = [](const char* value) {
        return HttpGetAnswer{200, std::string(R"({"SESSSET_cut_rules":{"currentValue":)") + value + "}}"};
    };
    const HttpGetAnswer in_garage{200, R"({"vehicle":"x"})"};
    struct Case {
        const char* name;
        std::optional<HttpGetAnswer> sessions;
        std::optional<HttpGetAnswer> garage;
        LmuSessionRules want;
    };
    // The first number is 1 for policed, 0 for not policed, 2 for undecided; the second is 0 in
    // the garage, 1 in the menus, 2 undecided. Each comes from its own answer, so one failure
    // leaves the other intact. A whole number of 1 or more means policed, while 0.5 and -1 stay
    // undecided. A missing answer is a failed request, a missing body an unreadable one; a 404
    // means the menus even without a body.
    const std::vector<Case> cases = {
        {"policed, in the garage", sessions("1"), in_garage, {1, 0}},
        {"a larger whole number", sessions("3"), in_garage, {1, 0}},
        {"not policed", sessions("0"), in_garage, {0, 0}},
        {"a fraction", sessions("0.5"), in_garage, {2, 0}},
        {"negative", sessions("-1"), in_garage, {2, 0}},
        {"not a number", sessions(R"("1")"), in_garage, {2, 0}},
        {"no setting", HttpGetAnswer{200, "{}"}, in_garage, {2, 0}},
        {"not JSON", HttpGetAnswer{200, "{"}, in_garage, {2, 0}},
        {"refused status", HttpGetAnswer{500, std::nullopt}, in_garage, {2, 0}},
        {"body over the cap", HttpGetAnswer{200, std::nullopt}, in_garage, {2, 0}},
        {"sessions failed", std::nullopt, in_garage, {2, 0}},
        {"garage 404 is the menus", sessions("1"), HttpGetAnswer{404, std::nullopt}, {1, 1}},
        {"blank garage is the menus", sessions("1"), HttpGetAnswer{200, " \t\r\n"}, {1, 1}},
        {"empty garage is the menus", sessions("1"), HttpGetAnswer{200, ""}, {1, 1}},
        {"garage refused", sessions("1"), HttpGetAnswer{503, std::nullopt}, {1, 2}},
        {"garage body unreadable", sessions("1"), HttpGetAnswer{200, std::nullopt}, {1, 2}},
        {"garage failed", sessions("1"), std::nullopt, {1, 2}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(derive_session_rules(c.sessions, c.garage), c.want) << c.name;
    }
}

TEST(SameJson, NumbersOfAnotherKindDifferAndKeyOrderDoesNot) {
    const auto parse = [](const char* text) { return core::parse_strict(text).value(); };
    EXPECT_TRUE(same_json(parse(R"({"a":1,"b":[true,null]})"), parse(R"({"b":[true,null],"a":1})")));
    // Equal values are not enough: a whole number and a fraction of the same value count as
    // different answers.
    EXPECT_FALSE(same_json(parse("1"), parse("1.0")));
    EXPECT_FALSE(same_json(parse("-1"), parse("-1.0")));
    EXPECT_FALSE(same_json(parse(R"({"a":1})"), parse(R"({"a":1,"b":1})")));
    EXPECT_FALSE(same_json(parse("[1,2]"), parse("[2,1]")));
}

}  // namespace
}  // namespace zv::observation
