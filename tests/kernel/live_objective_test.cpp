// The live objective: its request readers, and the get, set and clear work
// over a kernel fed by replayed laps and a scripted live status.

#include "kernel/programme/live_objective.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "kernel_replay_fixture.hpp"

namespace zv::kernel {
namespace {

using namespace std::chrono_literals;
using core::Json;
using testing::replay_frames;
using testing::replay_kernel;
using testing::replay_retained;

// Holds everything the objective work reads from outside: clock, kernel, live status and account
// epoch. A test changes one of these members and calls `run` again, which stands for the world
// moving on between two requests.
struct LiveObjectiveFixture : ::testing::Test {
    core::FakeClock clock;
    std::unique_ptr<AnalysisKernel> kernel = std::make_unique<AnalysisKernel>(replay_kernel());
    // The epoch is read through the fixture when the callback is called, so assigning
    // `account_epoch` later changes what the host sees.
    ObjectiveHost host{[this] { return account_epoch; }};
    AnalysisHostState host_state;
    // Optional, so that a test can take the live status away altogether. That is a different case
    // from a status whose telemetry has expired.
    std::optional<live::LiveStatusDto> status = testing::replay_live_status(900);
    std::uint64_t account_epoch = 3;
    std::vector<RetainedWindowView> laps;

    void SetUp() override {
        // The replay runs 20 frames a lap, so 20 × 5 frames cover five laps and the extra one
        // takes the car over the line to close the fifth. The replay can be local, as the tests
        // read the recorded laps from the kernel.
        test::FrameReplay replay;
        // Five closed laps of a known car and track, so that laps compare.
        replay_frames(kernel->state(), replay, 20 * 5 + 1, [](live::LiveFrame& frame) {
            live::SessionIdentityDto identity;
            identity.car = live::IdentityPart::known("car");
            identity.variant = live::IdentityPart::known("variant");
            identity.track = live::IdentityPart::known("track");
            identity.layout = live::IdentityPart::known("layout");
            frame.identity = identity;
        });
        for (const auto& window : replay_retained(kernel->state())) {
            // A window that yields no view is left out, so the count is checked afterwards and not
            // assumed.
            if (auto view = snapshot_retained_window(window)) laps.push_back(std::move(*view));
        }
        // A fatal failure in `SetUp` keeps the test body from running. `set_request` indexes
        // `laps[1]` and the verdict tests count on five laps, so they must not start with fewer.
        ASSERT_GE(laps.size(), 5u);
    }

    // Runs one operation against the current state of the fixture. Passing a budget replaces the
    // default, which is how the busy answers are tested.
    std::expected<Json, ObjectiveFailure> run(const ObjectiveOperation& operation,
                                              std::optional<telemetry::ReadBudget> budget = std::nullopt) {
        if (!budget) {
            budget.emplace();
            budget->clock = &clock;
            // Two seconds on the fake clock, which none of these tests moves, so a slow machine
            // cannot turn an answer into a busy one.
            budget->deadline = clock.monotonic_now() + 2s;
        }
        // The callbacks read the fixture's members when they are called, and the kernel is
        // borrowed from the fixture. The inputs are rebuilt for each run while `host` and
        // `host_state` persist between runs and carry the objective and its revision.
        const ObjectiveInputs inputs{[this] { return status; }, kernel.get(), [this] { return account_epoch; },
                                     &host_state};
        return run_live_objective_work(host, inputs, operation, *budget);
    }

    // A set that freezes the second retained lap (the first began mid-lap).
    ObjectiveSetRequest set_request(std::uint64_t revision = 0) const {
        ObjectiveSetRequest request;
        // Matches the epoch the fixture starts with. A test that changes `account_epoch` has to
        // set this too if the request is to be accepted.
        request.expected_account_epoch = 3;
        // Has to equal the host's current revision. Each accepted set raises it by one, so a
        // second request in the same test passes 1, a third 2.
        request.expected_objective_revision = revision;
        request.reference = laps[1].reference;
        // The digest goes with the reference: both have to name the same lap, or the reference
        // counts as missing.
        request.input_digest = laps[1].digest;
        // The stretch stays clear of both ends of the lap, because the replay's laps cannot be
        // timed right up to the line.
        request.start_fraction = 0.2;
        request.end_fraction = 0.8;
        request.max_delta_seconds = 1.0;
        request.required_observations = 2;
        request.population = ObjectivePopulation::observed_complete;
        return request;
    }
};

TEST_F(LiveObjectiveFixture, GetReportsMissingInactiveOrNoLiveSnapshot) {
    // Having no objective is an answer and not a failure: the call succeeds with the reason
    // `missing`, a null model and revision 0, while the live source counts as active.
    const auto missing = run(GetLiveObjective{});
    ASSERT_TRUE(missing) << objective_failure_json(missing.error());
    EXPECT_EQ((*missing)["reason"], "missing");
    EXPECT_EQ((*missing)["model"], nullptr);
    EXPECT_EQ((*missing)["objectiveRevision"], 0);
    EXPECT_EQ((*missing)["accountEpoch"], 3);
    EXPECT_EQ((*missing)["active"], true);
    std::vector<std::string> keys;
    for (const auto& [key, value] : missing->items()) keys.push_back(key);
    // Comparing vectors checks the order of the keys as well as their names, so adding or moving a
    // field in the answer fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "sim", "generation", "contextRevision", "snapshotRevision",
                                              "accountEpoch", "objectiveRevision", "active", "reason", "model"}));

    // Expired telemetry still gives a full answer, marked as not active. With no status at all,
    // further down, the same request fails instead.
    status->freshness->telemetry.expired = true;
    const auto stale = run(GetLiveObjective{});
    ASSERT_TRUE(stale);
    EXPECT_EQ((*stale)["active"], false);
    EXPECT_EQ((*stale)["reason"], "inactive");

    status.reset();
    EXPECT_EQ(objective_failure_json(run(GetLiveObjective{}).error()), Json("inactive"));
}

TEST_F(LiveObjectiveFixture, SetFreezesTheReferenceAndJudgesTheLaterLaps) {
    const auto set = run(set_request());
    ASSERT_TRUE(set) << objective_failure_json(set.error());
    EXPECT_EQ((*set)["objectiveRevision"], 1);
    // The revision is also kept in the host state, outside the answer, and the two have to move
    // together.
    EXPECT_EQ(host_state.revision.load(), 1u);
    EXPECT_EQ((*set)["reason"], "none");
    const Json& model = (*set)["model"];
    EXPECT_EQ(model["policy"], "frozen-spatial-delta-observational-v1");
    EXPECT_EQ(model["verdictScope"], "observationalFrozenReferenceLastEligibleWindow");
    EXPECT_EQ(model["frozenReferenceDigest"], laps[1].digest);
    // The reference lap is not judged against itself. With five laps that leaves four
    // observations. The first began before the reference and is not eligible, so three are.
    EXPECT_EQ(model["observations"].size(), laps.size() - 1);
    EXPECT_EQ(model["observations"][0]["reason"], "beforeFrozenReference");
    EXPECT_EQ(model["eligibleObservations"], laps.size() - 2) << model.dump();
    // Three laps are eligible, but the verdict looks at the last `required_observations` of them,
    // here 2, so this counts matches inside that window.
    EXPECT_EQ(model["matchingObservations"], 2);
    EXPECT_EQ(model["state"], "criterionMetObservation");
    EXPECT_EQ(model["observations"][0]["deltaSeconds"]["unit"], "seconds");

    // The get right after answers the same.
    const auto get = run(GetLiveObjective{});
    ASSERT_TRUE(get);
    // Reading judges the laps again and gives an identical answer, which also shows that a get
    // does not raise the revision.
    EXPECT_EQ(*get, *set);

    // A delta no lap can keep: the window fails.
    ObjectiveSetRequest strict = set_request(1);
    // A limit of -0.5 asks for laps half a second faster than the reference. The replay's laps all
    // run at the same pace, so none can match.
    strict.max_delta_seconds = -0.5;
    // Five observations are more than the three eligible laps. The set is still accepted and
    // reported as collecting, with no verdict yet.
    strict.required_observations = 5;
    const auto collecting = run(strict);
    ASSERT_TRUE(collecting) << objective_failure_json(collecting.error());
    EXPECT_EQ((*collecting)["model"]["state"], "collecting");
    EXPECT_EQ((*collecting)["model"]["reason"], "insufficientObservations");
    // The collecting objective was stored too and took the revision to 2, so the next set has to
    // name that.
    strict.expected_objective_revision = 2;
    // A window of three is filled by the three eligible laps, so the same limit now gives a
    // verdict, with no match.
    strict.required_observations = 3;
    const auto failed = run(strict);
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["model"]["state"], "criterionNotMetObservation");
    EXPECT_EQ((*failed)["model"]["matchingObservations"], 0);
}

TEST_F(LiveObjectiveFixture, BadSetRequestsAreRefusedAndLeaveTheStoreAlone) {
    // Each row changes one thing in a request that is otherwise valid, so the answer can be put
    // down to that change. A plain function pointer is enough because the lambdas capture nothing.
    struct Case {
        const char* name;
        void (*change)(ObjectiveSetRequest&);
        Json answer;
    };
    // Refusals come in two forms: a bare text, or an object with the cause under `rejected`.
    // Window size and delta limit use the second, while a malformed digest or stretch uses the
    // first.
    const Json rejected_config = Json{{"rejected", "invalidConfiguration"}};
    // A malformed digest is refused for its form, while a well-formed one that belongs to no lap
    // gets as far as the search and ends as a missing reference. The row for that swaps the last
    // digit between 0 and 1, so the digest changes and stays in form.
    const Case cases[] = {
        {"upper-case digest", [](ObjectiveSetRequest& r) { r.input_digest[0] = 'A'; }, "invalidConfiguration"},
        {"short digest", [](ObjectiveSetRequest& r) { r.input_digest.pop_back(); }, "invalidConfiguration"},
        {"empty stretch", [](ObjectiveSetRequest& r) { r.end_fraction = r.start_fraction; }, "invalidConfiguration"},
        {"past the line", [](ObjectiveSetRequest& r) { r.end_fraction = 1.0000001; }, "invalidConfiguration"},
        {"NaN fraction", [](ObjectiveSetRequest& r) { r.start_fraction = std::nan(""); }, "invalidConfiguration"},
        {"window of 4", [](ObjectiveSetRequest& r) { r.required_observations = 4; }, rejected_config},
        {"delta 60.5", [](ObjectiveSetRequest& r) { r.max_delta_seconds = 60.5; }, rejected_config},
        {"infinite delta",
         [](ObjectiveSetRequest& r) { r.max_delta_seconds = std::numeric_limits<double>::infinity(); },
         rejected_config},
        {"other kind", [](ObjectiveSetRequest& r) { r.reference.reset(); }, "referenceMissing"},
        {"other digest", [](ObjectiveSetRequest& r) { r.input_digest.back() = r.input_digest.back() == '0' ? '1' : '0'; }, "referenceMissing"},
        {"other lap ordinal", [](ObjectiveSetRequest& r) { r.reference->lap_ordinal = 99; }, "referenceMissing"},
        {"stale revision", [](ObjectiveSetRequest& r) { r.expected_objective_revision = 7; }, "revisionChanged"},
        {"account epoch 0", [](ObjectiveSetRequest& r) { r.expected_account_epoch = 0; }, "scopeChanged"},
        {"officially valid only", [](ObjectiveSetRequest& r) { r.population = ObjectivePopulation::officially_valid; },
         Json{{"rejected", "officialValidityUnknown"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built afresh for each row, so changes do not pile up.
        ObjectiveSetRequest request = set_request();
        c.change(request);
        const auto refused = run(request);
        ASSERT_FALSE(refused);
        EXPECT_EQ(objective_failure_json(refused.error()), c.answer);
    }
    // None of the refusals above may raise the revision, or a client whose request was refused
    // would find its next one out of date.
    EXPECT_EQ((*run(GetLiveObjective{}))["objectiveRevision"], 0);
    // The whole lap is a valid stretch; the replay's laps cannot time it to the line.
    ObjectiveSetRequest whole = set_request();
    whole.start_fraction = 0.0;
    // Both ends, 0.0 and 1.0, pass the check on the stretch, as the different answer shows: the
    // request is refused for a segment that cannot be timed, not for its configuration.
    whole.end_fraction = 1.0;
    EXPECT_EQ(objective_failure_json(run(whole).error()), Json({{"rejected", "segmentUnavailable"}}));
    // The limit includes both ends: 60 and -60 are stored, while 60.5 is refused in the table
    // above.
    for (const double edge : {60.0, -60.0}) {
        // The revision is read again for each edge, because storing the first raises it from 0 to
        // 1.
        ObjectiveSetRequest request = set_request((*run(GetLiveObjective{}))["objectiveRevision"].get<std::uint64_t>());
        request.max_delta_seconds = edge;
        const auto stored = run(request);
        EXPECT_TRUE(stored) << edge << " " << objective_failure_json(stored.error());
    }
}

TEST_F(LiveObjectiveFixture, ClearCountsEvenOnAnEmptyHostAndChecksItsRevision) {
    // The first number is the expected account epoch, the second the expected objective revision.
    // Nothing is stored yet, and the clear still takes the revision from 0 to 1.
    const auto cleared = run(ObjectiveClearRequest{3, 0});
    ASSERT_TRUE(cleared);
    EXPECT_EQ((*cleared)["objectiveRevision"], 1);
    // Sending the same clear twice fails the second time, because the first already raised the
    // revision it expected.
    EXPECT_EQ(objective_failure_json(run(ObjectiveClearRequest{3, 0}).error()), Json("revisionChanged"));
    // The revision is right this time and the epoch is not, so the answer names the changed scope.
    EXPECT_EQ(objective_failure_json(run(ObjectiveClearRequest{2, 1}).error()), Json("scopeChanged"));
    ASSERT_TRUE(run(set_request(1)));
    // The set before took the revision to 2, and removing what it stored makes it 3.
    const auto removed = run(ObjectiveClearRequest{3, 2});
    ASSERT_TRUE(removed);
    EXPECT_EQ((*removed)["reason"], "missing");
    EXPECT_EQ((*removed)["objectiveRevision"], 3);
}

TEST_F(LiveObjectiveFixture, AnotherContextOrEpochDropsTheObjectiveOnce) {
    ASSERT_TRUE(run(set_request()));
    // A new context makes the stored objective meaningless. The next read drops it and raises the
    // revision from 1 to 2, so a request still based on the old revision is refused.
    status->context_revision = 2;
    const auto moved = run(GetLiveObjective{});
    ASSERT_TRUE(moved);
    EXPECT_EQ((*moved)["reason"], "missing");
    EXPECT_EQ((*moved)["objectiveRevision"], 2);
    // With nothing left to drop, a second read in the same context leaves the revision alone.
    EXPECT_EQ((*run(GetLiveObjective{}))["objectiveRevision"], 2);
    // The old context's lap can no longer be named.
    EXPECT_EQ(objective_failure_json(run(set_request(2)).error()), Json("referenceMissing"));

    status->context_revision = 1;
    // Back in the first context the lap can be named again. Revision 2 is still the right one to
    // expect, since the failed set changed nothing and there was no objective to drop.
    ASSERT_TRUE(run(set_request(2)));
    // A change of account drops the objective just as a change of context does: the set above made
    // the revision 3 and the drop makes it 4.
    account_epoch = 4;
    const auto signed_out = run(GetLiveObjective{});
    ASSERT_TRUE(signed_out);
    EXPECT_EQ((*signed_out)["reason"], "missing");
    EXPECT_EQ((*signed_out)["objectiveRevision"], 4);

    // With live observation off, reads do not keep raising the revision.
    status->state = live::LiveState{live::LiveStateKind::disabled, {}};
    EXPECT_EQ((*run(GetLiveObjective{}))["objectiveRevision"], 4);
    EXPECT_EQ((*run(GetLiveObjective{}))["objectiveRevision"], 4);
    // Clearing still works while live observation is disabled, provided the request names the new
    // epoch and the current revision.
    EXPECT_TRUE(run(ObjectiveClearRequest{4, 4}));
}

TEST_F(LiveObjectiveFixture, AnEndedBudgetIsBusy) {
    telemetry::ReadBudget cancelled;
    cancelled.deadline = clock.monotonic_now() + 2s;
    cancelled.clock = &clock;
    // The deadline is still two seconds away, so the cancellation alone has to end the work.
    cancelled.cancel.cancel();
    EXPECT_EQ(objective_failure_json(run(GetLiveObjective{}, cancelled).error()), Json("busy"));
    telemetry::ReadBudget ended;
    ended.clock = &clock;
    // A deadline equal to the current time already counts as passed.
    ended.deadline = clock.monotonic_now();
    EXPECT_EQ(objective_failure_json(run(set_request(), ended).error()), Json("busy"));
}

TEST(LiveObjectiveRequests, ReadStrictlyInObjectOrArrayForm) {
    // The fields naming a lap and a segment are left out here. They are optional and read as
    // empty, while each of the others is required.
    const Json live_ref = {{"kind", "live"}, {"sim", "lmu"}, {"generation", 3}, {"contextRevision", 9},
                           {"snapshotRevision", 120}};
    const auto reference = read_live_evidence_ref(live_ref);
    ASSERT_TRUE(reference);
    EXPECT_EQ(reference->generation, 3u);
    EXPECT_FALSE(reference->lap_ordinal);
    EXPECT_FALSE(reference->segment_id);
    Json without = live_ref;
    without.erase("snapshotRevision");
    const auto missing = read_live_evidence_ref(without);
    ASSERT_FALSE(missing);
    // The message has to name the missing field, since that is what tells the sender what to add.
    EXPECT_NE(missing.error().message.find("snapshotRevision"), std::string::npos);

    const std::string digest(64, 'a');
    const Json set = {{"expectedAccountEpoch", 1}, {"expectedObjectiveRevision", 0}, {"reference", live_ref},
                      {"inputDigest", digest}, {"startFraction", 0.1}, {"endFraction", 0.5},
                      {"maxDeltaSeconds", 0.3}, {"requiredObservations", 3}, {"population", "observedComplete"},
                      {"compatibilityPolicy", "sameVerifiedSourceContext"}};
    const auto object_form = read_objective_set_request(set);
    ASSERT_TRUE(object_form) << object_form.error().message;
    EXPECT_EQ(object_form->compatibility, ObjectiveCompatibility::same_verified_source_context);
    Json array = Json::array();
    // The array form has no keys, so each value is read by its position. The values are copied in
    // the order in which `set` lists its fields, and that order has to match the reader's.
    for (const auto& [key, value] : set.items()) array.push_back(value);
    ASSERT_TRUE(read_objective_set_request(array));
    EXPECT_EQ(read_objective_set_request(array)->reference, object_form->reference);

    Json cloud = set;
    // A reference of another kind is well formed, so reading succeeds, but it leaves no live
    // reference behind. The work then answers `referenceMissing`, as the "other kind" row above
    // shows.
    cloud["reference"] = Json{{"kind", "cloud"}, {"sessionId", "s"}, {"lapId", nullptr}, {"segmentId", nullptr},
                              {"contentDigest", nullptr}};
    ASSERT_TRUE(read_objective_set_request(cloud));
    EXPECT_FALSE(read_objective_set_request(cloud)->reference);

    for (const char* key : {"population", "inputDigest"}) {
        Json broken = set;
        broken.erase(key);
        EXPECT_FALSE(read_objective_set_request(broken)) << key;
    }
    Json extra = set;
    // An unknown key refuses the whole request and is not skipped, so a misspelt optional field
    // cannot pass unnoticed.
    extra["note"] = 1;
    EXPECT_FALSE(read_objective_set_request(extra));
    Json odd = set;
    odd["population"] = "everyLap";
    EXPECT_FALSE(read_objective_set_request(odd));

    // The policy alone also reads as the object of its one text with null.
    const std::vector<std::pair<Json, std::string>> policies = {
        {Json::parse(R"({"canonicalExact":null})"), ""},
        {Json::parse(R"({"canonicalExact":null,"sameVerifiedSourceContext":null})"),
         "invalid type: map, expected a string"},
        {Json::parse(R"({"canonicalExact":{}})"), "invalid type: map, expected a string"},
        {Json("CanonicalExact"),
         "unknown variant `CanonicalExact`, expected `canonicalExact` or `sameVerifiedSourceContext`"},
    };
    // An empty message in the table means that the policy has to be accepted. Otherwise the full
    // text is compared, so rewording an error in the reader fails here.
    for (const auto& [policy, message] : policies) {
        Json request = set;
        request["compatibilityPolicy"] = policy;
        const auto read = read_objective_set_request(request);
        if (message.empty()) {
            ASSERT_TRUE(read) << read.error().message;
            EXPECT_EQ(read->compatibility, ObjectiveCompatibility::canonical_exact);
        } else {
            ASSERT_FALSE(read) << policy.dump();
            EXPECT_EQ(read.error().message, message);
        }
    }
    EXPECT_TRUE(read_objective_clear_request(Json{{"expectedAccountEpoch", 1}, {"expectedObjectiveRevision", 0}}));
    // The revision has no default: a clear that leaves it out is refused rather than applied to
    // whatever is stored.
    EXPECT_FALSE(read_objective_clear_request(Json{{"expectedAccountEpoch", 1}}));
}

}  // namespace
}  // namespace zv::kernel
