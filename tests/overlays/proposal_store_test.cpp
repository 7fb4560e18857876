// The engineer's overlay proposals from the checks to the driver's decision:
// the catalogue's ranges, the store's lifecycle and its limit, the accept
// with its claim, and the commands of the main window.

#include "overlays/proposals/proposal_commands.hpp"

#include "core/async_impl.hpp"
#include "overlays/proposals/proposal_catalog.hpp"
#include "overlays/proposals/proposal_command_rows.hpp"
#include "readout/scene/scene_validation.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cmath>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/command_row_call.hpp"
#include "support/scratch_dir.hpp"

namespace zv::overlays {
namespace {

using namespace std::chrono_literals;
using core::Json;

// Runs a command's coroutine on the shared runtime and blocks the test's thread for the answer.
// Ten seconds without one record a failure, but get still waits for the end; an exception thrown
// in the task comes out of get.
template <class T>
T proposal_run(core::async::Task<T> task) {
    auto future = asio::co_spawn(core::async::Runtime::shared().executor(), std::move(task), asio::use_future);
    if (future.wait_for(10s) != std::future_status::ready) ADD_FAILURE() << "the command did not end";
    return future.get();
}

// Test requests go through the real reader. One that cannot be read fails with its text and
// reason, and a default runtime request lets the test carry on; a caller that then asks for a
// SceneRequest gets an exception from std::get.
ProposalRequest proposal_of(const Json& value) {
    auto read = parse_proposal_request(value);
    EXPECT_TRUE(read) << value.dump() << ": " << (read ? "" : read.error());
    return read ? std::move(*read) : ProposalRequest(RuntimeRequest{});
}

// Settings maps dotted catalogue paths to values, such as "columns.irating" to true.
Json edit_settings(std::string_view scene, readout::WidgetKind kind, Json settings) {
    return Json{{"type", "editWidget"}, {"sceneId", scene}, {"kind", readout::widget_kind_name(kind)}, {"settings", std::move(settings)}};
}

Json scene_request(std::uint64_t base, Json actions) {
    return Json{{"kind", "scene"}, {"baseRevision", base}, {"actions", std::move(actions)}};
}

// Each entry is the whole issue as JSON, including its detail where it has one, and not the bare
// code.
std::vector<std::string> issue_codes(const ProposalIssues& issues) {
    std::vector<std::string> codes;
    for (const auto& issue : issues) codes.push_back(proposal_issue_json(issue).dump());
    return codes;
}

// The neutral surroundings for a check: in the garage, LMU supported, and a single display "d1" of
// 1920 by 1080 at scale 1, on which the expected pixel positions depend.
ProposalContext garage_context(const readout::SceneSettings& document) {
    return ProposalContext{.displays = {PlacementDisplay{.id = "d1", .sims = {}, .scale_factor = 1, .width = 1920,
                                                         .height = 1080, .primary = true}},
                           .document = document, .car_location = CarLocation::Garage, .lmu_supported = true};
}

const ProposalSituation kInGarage{.displays = {}, .car_location = CarLocation::Garage};

// Boils a check down to one word, "planned" or the name of its first issue, so that tests can
// compare plain strings. The name is looked up by the enum's value, so the name table must keep
// the order of the enum.
std::string first_code(const std::expected<ProposalPlan, ProposalIssues>& checked) {
    if (checked) return "planned";
    return std::string(proposal_issue_code_names[static_cast<std::size_t>(checked.error().at(0).code)]);
}

// Every setting of the catalogue takes each of its values and refuses one
// step outside them; numbers count as equal within 1e-9 only.
TEST(ProposalChecks, EveryCatalogueSettingWithinAndOutsideItsRange) {
    // Each check starts from these unchanged built-in scenes at revision 0, so no answer depends
    // on a value tried before it.
    const readout::SceneSettings document = readout::builtin_scenes();
    for (readout::WidgetKind kind : offered_widget_kinds) {
        for (const CatalogSetting& setting : catalog_settings(kind)) {
            // A setting tied to LMU has to be tried in an LMU scene; in an iRacing scene it would
            // be refused as notApplicable before its value matters.
            const std::string scene = setting.sim == SimulatorKind::lmu ? "lmu-practice" : "iracing-practice";
            auto check = [&](const Json& value) {
                Json settings{{setting.path, value}};
                // The offset applies only with a reference target, so the same edit switches the
                // source. Without that the answer would be notApplicable.
                if (setting.path == "target.offsetPct") settings["target.source"] = "reference";
                const auto request = proposal_of(scene_request(0, Json::array({edit_settings(scene, kind, settings)})));
                return first_code(overlay_proposal_check(std::get<SceneRequest>(request), garage_context(document)));
            };
            const std::string where = std::string(readout::widget_kind_name(kind)) + " " + std::string(setting.path);
            if (setting.type == CatalogSettingType::Toggle) {
                const std::string on = check(true);
                const std::string off = check(false);
                // One of the two is the current value: that one changes nothing.
                EXPECT_TRUE((on == "planned" && off == "empty") || (on == "empty" && off == "planned")) << where << " " << on << off;
                // A number is no substitute for a boolean, not even 1 for true.
                EXPECT_EQ(check(1), "invalidValue") << where;
                continue;
            }
            // The option that equals the current value answers "empty". At least one option must
            // be "planned", or a setting whose edits have no effect would pass the loop.
            bool some_change = false;
            for (const Json& option : setting.options) {
                const std::string answer = check(option);
                EXPECT_TRUE(answer == "planned" || answer == "empty") << where << " " << option.dump() << " " << answer;
                some_change = some_change || answer == "planned";
                if (option.is_number()) {
                    // Both sides of the 1e-9 tolerance: for the option 0.5, 0.500001 is refused
                    // while 0.500000000001 gets the same answer as 0.5 itself.
                    EXPECT_EQ(check(option.get<double>() + 1e-6), "invalidValue") << where << " " << option.dump();
                    EXPECT_EQ(check(option.get<double>() + 1e-12), answer) << where;
                } else {
                    // An added letter turns a valid word into an unknown one, so text has to match
                    // in full.
                    EXPECT_EQ(check(option.get<std::string>() + "s"), "invalidValue") << where;
                }
            }
            EXPECT_TRUE(some_change) << where;
        }
    }
}

TEST(ProposalChecks, RequestRulesOpacityAndSimulators) {
    const readout::SceneSettings document = readout::builtin_scenes();
    // The context is built anew for each call, so a changed car location does not carry over to
    // the next check.
    auto check = [&](const Json& request, CarLocation location = CarLocation::Garage) {
        auto context = garage_context(document);
        context.car_location = location;
        return overlay_proposal_check(std::get<SceneRequest>(proposal_of(request)), context);
    };
    // Starts from a bare editWidget action and lays the given fields over it, so each case below
    // names just what it tests.
    auto edit = [](std::string_view scene, readout::WidgetKind kind, Json fields) {
        Json action{{"type", "editWidget"}, {"sceneId", scene}, {"kind", readout::widget_kind_name(kind)}};
        for (auto& [k, v] : fields.items()) action[k] = v;
        return action;
    };
    // Fuel is not an offered kind, but hiding it is allowed, which makes this a usable filler
    // action for the rules about the whole request.
    const Json hide_fuel = edit("iracing-practice", readout::WidgetKind::Fuel, {{"enabled", false}});
    EXPECT_EQ(first_code(check(scene_request(0, Json::array({hide_fuel})), CarLocation::OnTrack)), "onTrack");
    // The order of the checks shows in which issue comes first. Revision 5 is wrong for a document
    // at 0, yet an empty list and, below, too many actions are reported ahead of the conflict.
    EXPECT_EQ(first_code(check(scene_request(5, Json::array()))), "empty") << "before the revision";
    Json forty = Json::array();
    // Despite the name, the list first holds 41 actions, one over the limit; removing one leaves
    // the 40 that are allowed.
    for (int i = 0; i < 41; ++i) forty.push_back(hide_fuel);
    EXPECT_EQ(first_code(check(scene_request(5, forty))), "tooManyActions");
    forty.erase(forty.size() - 1);
    // The same hide forty times may be refused for another reason, so the test rules out the limit
    // alone.
    EXPECT_NE(first_code(check(scene_request(0, forty))), "tooManyActions");
    EXPECT_EQ(issue_codes(check(scene_request(5, Json::array({hide_fuel}))).error()),
              (std::vector<std::string>{R"({"code":"conflict","detail":"current revision 0"})"}));
    Json noted = scene_request(0, Json::array({edit("iracing-practice", readout::WidgetKind::Relative, {{"opacity", 0.8}})}));
    // The two bytes added are one character in UTF-8. This note has 400 characters in 401 bytes
    // and passes, so the limit counts characters; the next one has 401 characters and is refused.
    noted["note"] = std::string(399, 'a') + "\xC3\xA9";
    EXPECT_EQ(first_code(check(noted)), "planned") << "400 characters";
    noted["note"] = std::string(400, 'a') + "\xC3\xA9";
    EXPECT_EQ(first_code(check(noted)), "noteTooLong");
    Json display = scene_request(0, Json::array({hide_fuel}));
    // The context knows "d1" and no other display.
    display["targetDisplayId"] = "d2";
    EXPECT_EQ(first_code(check(display)), "unknownDisplay");

    // Both bounds are inclusive. NaN needs its own case because it compares false with either
    // bound, so a test for "below or above" would let it through.
    for (const auto& [opacity, within] : std::vector<std::pair<double, bool>>{
             {0.6, true}, {1.0, true}, {0.59, false}, {1.01, false}, {std::nan(""), false}}) {
        const std::string code = first_code(check(scene_request(0, Json::array({edit("iracing-practice", readout::WidgetKind::Relative, {{"opacity", opacity}})}))));
        // Demands invalidOpacity exactly for the values outside. A value within may still get
        // another answer, for example "empty" when it equals the current opacity.
        EXPECT_EQ(code == "invalidOpacity", !within) << opacity << " " << code;
    }
    // Hiding is allowed for every kind; anything else only for offered kinds.
    EXPECT_NE(first_code(check(scene_request(0, Json::array({hide_fuel})))), "notOffered");
    EXPECT_EQ(first_code(check(scene_request(0, Json::array({edit("iracing-practice", readout::WidgetKind::Fuel, {{"opacity", 0.8}})})))), "notOffered");
    // An empty settings object can be read, but it changes nothing.
    EXPECT_EQ(first_code(check(scene_request(0, Json::array({edit("iracing-practice", readout::WidgetKind::Relative, {{"settings", Json::object()}})})))), "empty");
    EXPECT_EQ(first_code(check(scene_request(0, Json::array({edit("iracing-practice", readout::WidgetKind::Trailing, {{"textSize", "l"}})})))), "notApplicable");
    // The catalogue ties columns.irating to iRacing, so an LMU scene cannot take it; the wheel
    // lock line below is the same rule the other way round.
    EXPECT_EQ(first_code(check(scene_request(0, Json::array({edit_settings("lmu-practice", readout::WidgetKind::Relative, {{"columns.irating", true}})})))), "notApplicable");
    EXPECT_EQ(first_code(check(scene_request(0, Json::array({edit_settings("iracing-practice", readout::WidgetKind::Trailing, {{"lines.wheelLock.show", true}})})))), "notApplicable");
    // The source is not set to reference here, so the offset has nothing to apply to.
    EXPECT_EQ(first_code(check(scene_request(0, Json::array({edit_settings("iracing-practice", readout::WidgetKind::Pace, {{"target.offsetPct", 0.5}})})))), "notApplicable");
    EXPECT_EQ(first_code(check(scene_request(0, Json::array({edit_settings("iracing-practice", readout::WidgetKind::Pace, {{"columns", true}})})))), "unknownSetting");

    // Scene actions: the ones the engineer may not use, a taken id, and later actions seeing earlier ones.
    EXPECT_EQ(first_code(check(scene_request(0, Json::array({Json{{"type", "clearWidgets"}, {"id", "iracing-practice"}}})))), "invalid");
    // The built-in scenes already have an iracing-race.
    EXPECT_EQ(first_code(check(scene_request(0, Json::array({Json{{"type", "create"}, {"id", "iracing-race"}, {"sim", "iracing"}, {"name", "R"}}})))), "duplicateId");
    // The second action names a scene that exists only through the first, so the check has to
    // apply each action before it looks at the next. Without the create, the same kind of
    // placement further down answers notFound.
    const auto planned = check(scene_request(0, Json::array({Json{{"type", "create"}, {"id", "mine"}, {"sim", "iracing"}, {"name", "Mine"}},
                                                            Json{{"type", "placeWidget"}, {"sceneId", "mine"}, {"kind", "pace"}, {"anchor", "topLeft"}}})));
    ASSERT_TRUE(planned) << issue_codes(planned.error()).at(0);
    // Two actions touch the scene, but its id is listed once.
    EXPECT_EQ(planned->scene_ids, (std::vector<std::string>{"mine"}));
    // The preview is one revision above the document, whatever the number of actions: 0 becomes 1
    // for these two.
    EXPECT_EQ(planned->preview.revision, 1u);
    EXPECT_EQ(planned->actions.size(), 2u);
    // A placeWidget leaves the check as the store's own SetWidget action, with the position worked
    // out and the widget enabled.
    const auto& placed = std::get<readout::scene_action::SetWidget>(planned->actions[1]).widget;
    EXPECT_TRUE(placed.enabled);
    // The rect holds fractions of the display, so multiplying by the width of 1920 gives pixels:
    // topLeft starts 40 pixels from the left edge.
    EXPECT_NEAR(placed.rect.x * 1920, 40, 1e-6);
    EXPECT_TRUE(std::get<readout::scene_action::SetWidget>(planned->actions[1]).widget.enabled);
    const auto deleted = check(scene_request(0, Json::array({Json{{"type", "delete"}, {"id", "iracing-qualify"}}})));
    ASSERT_TRUE(deleted);
    // Deleting a scene marks the whole plan as destructive.
    EXPECT_TRUE(deleted->destructive);
    EXPECT_EQ(first_code(check(scene_request(0, Json::array({Json{{"type", "placeWidget"}, {"sceneId", "mine"}, {"kind", "pace"}, {"anchor", "top"}}})))), "notFound");
    EXPECT_EQ(first_code(check(scene_request(0, Json::array({Json{{"type", "placeWidget"}, {"sceneId", "iracing-practice"}, {"kind", "trailing"}, {"anchor", "top"}, {"size", "m"}}})))), "invalid");
}

// Gives each test a scene repository in a scratch directory and a host on a clock the test moves
// by hand. Every status the host reports is kept in events_ with the proposal's id, so tests can
// check both the order and the absence of reports.
class ProposalStoreTest : public test::ScratchDirTest {
protected:
    void SetUp() override {
        test::ScratchDirTest::SetUp();
        // The repository gets a clock of its own; advancing clock_ moves the proposals' time and
        // not the store's.
        scenes_ = readout::SceneRepository::load(dir_, [] { return true; }, std::make_shared<core::FakeClock>());
        host_ = std::make_shared<ProposalHost>(scenes_, clock_);
        host_->set_listener([this](const std::string& id, ProposalStatus status) {
            events_.emplace_back(id, std::string(proposal_status_names[static_cast<std::size_t>(status)]));
        });
    }

    std::uint64_t revision() const { return (*scenes_->scene_document_snapshot())->revision; }

    // Submits under a fixed scope named "scope", which is what withdraw_scope matches later. The
    // result is handed back as it is, so refusals can be examined.
    std::expected<ProposalView, ProposalIssues> submit(const Json& request, std::string conversation = "c1",
                                                       CarLocation location = CarLocation::Garage) {
        return host_->submit_overlay_proposal(proposal_of(request), ProposalOrigin{conversation, "t1", "scope"}, {},
                                              location);
    }
    // For proposals that have to be taken. A refusal fails with its first issue, and an empty view
    // lets the test go on.
    ProposalView submitted(const Json& request, std::string conversation = "c1") {
        auto view = submit(request, std::move(conversation));
        EXPECT_TRUE(view) << (view ? "" : issue_codes(view.error()).at(0));
        return view ? *view : ProposalView{};
    }

    static Json hide() { return Json{{"kind", "runtime"}, {"action", "hide"}}; }
    // Uses the revision at the time of the call, so the request does not conflict even after
    // earlier commits.
    Json opacity_change(double opacity) const {
        return scene_request(revision(), Json::array({Json{{"type", "editWidget"}, {"sceneId", "iracing-practice"},
                                                           {"kind", "relative"}, {"opacity", opacity}}}));
    }

    std::shared_ptr<core::FakeClock> clock_ = std::make_shared<core::FakeClock>();
    std::shared_ptr<readout::SceneRepository> scenes_;
    std::shared_ptr<ProposalHost> host_;
    std::vector<std::pair<std::string, std::string>> events_;
};

TEST_F(ProposalStoreTest, RuntimeChecksAtSubmit) {
    // Arming is refused at submit while the overlays are switched off, as they are in the built-in
    // scenes; hiding needs no such switch.
    EXPECT_EQ(issue_codes(submit(Json{{"kind", "runtime"}, {"action", "arm"}}).error()),
              (std::vector<std::string>{R"({"code":"overlaysOff"})"}));
    EXPECT_TRUE(submit(hide()));
    EXPECT_EQ(issue_codes(submit(hide(), "c1", CarLocation::OnTrack).error()),
              (std::vector<std::string>{R"({"code":"onTrack","detail":"onTrack"})"}));
    const ProposalView view = submitted(hide());
    // The prefix "op_" takes 3 characters, which leaves 32 for the rest of the id.
    EXPECT_EQ(view.id.size(), 35u);
    EXPECT_EQ(view.id.substr(0, 3), "op_");
    const Json json = proposal_view_json(view);
    EXPECT_EQ(json["kind"], "runtime");
    EXPECT_EQ(json["runtimeAction"], "hide");
    // Members without a value are left out of the view, whereas the detail below writes "before"
    // as null.
    EXPECT_FALSE(json.contains("baseRevision") || json.contains("note") || json.contains("observedRuntime"));
    const auto detail = host_->read_proposal_detail(view.id, CarLocation::Garage);
    ASSERT_TRUE(detail);
    EXPECT_EQ(proposal_detail_json(*detail)["before"], Json(nullptr));
    EXPECT_EQ(proposal_detail_json(*detail)["currentRevision"], 0);
}

TEST_F(ProposalStoreTest, ExpirySupersedeAndStaleness) {
    // One scene proposal and one runtime proposal in c1 and a scene proposal in c2, so it shows
    // which of them a newer scene proposal in c1 replaces.
    const ProposalView first = submitted(opacity_change(0.8));
    const ProposalView runtime = submitted(hide());
    const ProposalView other = submitted(opacity_change(0.8), "c2");
    // A refused proposal supersedes nothing.
    EXPECT_FALSE(submit(opacity_change(0.2)));
    // Drops the reports so far, so that the comparison below covers this one submit.
    events_.clear();
    const ProposalView second = submitted(opacity_change(0.7));
    // The old proposal is reported as superseded before the new one as pending. Only the same
    // conversation's scene proposal gives way.
    EXPECT_EQ(events_, (std::vector<std::pair<std::string, std::string>>{{first.id, "superseded"}, {second.id, "pending"}}));
    EXPECT_EQ(host_->list_conversation_proposals("c1").at(1).state, ProposalStatus::Pending) << "runtime untouched";
    EXPECT_EQ(host_->list_conversation_proposals("c2").at(0).state, ProposalStatus::Pending);

    // The scenes move on: pending scene proposals go stale on the next read, a claimed one does not.
    ASSERT_TRUE(host_->claim_proposal(other.id));
    // Moves the scenes from revision 0 to 1 and so takes away the base on which the waiting scene
    // proposals were built.
    ASSERT_TRUE(scenes_->commit_scene_actions(0, std::vector<readout::SceneAction>{readout::scene_action::SetEnabled{true}}));
    events_.clear();
    const auto views = host_->list_conversation_proposals("c1");
    // Views come in the order of submission: first, runtime, second.
    EXPECT_EQ(views.at(2).state, ProposalStatus::Stale);
    EXPECT_EQ(proposal_issues_json(views.at(2).issues).dump(), R"([{"code":"conflict"}])");
    EXPECT_EQ(host_->list_conversation_proposals("c2").at(0).state, ProposalStatus::Pending);
    // The claim had kept this proposal pending. Once released it goes stale on the next read too,
    // which is why a single pending proposal is left below.
    host_->release_proposal_claim(other.id);

    // 59 minutes and then one more: the proposal still waits just before the hour and has expired
    // at exactly 60 minutes.
    clock_->advance(59min);
    EXPECT_EQ(host_->pending_proposals().size(), 1u) << "the runtime proposal waits";
    events_.clear();
    clock_->advance(1min);
    EXPECT_TRUE(host_->pending_proposals().empty());
    // The superseded and stale proposals are just as old but report nothing, since they already
    // have a final status.
    EXPECT_EQ(events_, (std::vector<std::pair<std::string, std::string>>{{runtime.id, "expired"}}));
    // No overlay service is passed: a proposal that is no longer pending is answered before one
    // would be needed.
    EXPECT_EQ(accept_refusal_json(accept_overlay_proposal_task(*host_, nullptr, kInGarage, runtime.id).error()).dump(),
              R"({"code":"notPending","state":"expired"})");
}

TEST_F(ProposalStoreTest, WithdrawingLeavesClaimedAndDecidedOnesAlone) {
    const ProposalView a = submitted(hide());
    const ProposalView b = submitted(hide());
    // Submitted directly because the submit helper fixes the scope, and this one needs a different
    // scope.
    const ProposalView c = host_->submit_overlay_proposal(proposal_of(hide()), ProposalOrigin{"c1", "t1", "other"}, {},
                                                          CarLocation::Garage).value();
    ASSERT_TRUE(host_->claim_proposal(b.id));
    events_.clear();
    host_->withdraw_scope("scope");
    // Three are pending but one is reported: b is held by a claim and c belongs to another scope.
    EXPECT_EQ(events_, (std::vector<std::pair<std::string, std::string>>{{a.id, "withdrawn"}}));
    host_->release_proposal_claim(b.id);
    // With its claim gone, b can be withdrawn. The second call, for a, has no effect, so the count
    // goes from one to two and not three.
    host_->withdraw_proposal(b.id);
    host_->withdraw_proposal(a.id);
    EXPECT_EQ(events_.size(), 2u) << "a final status never changes";
    EXPECT_EQ(host_->pending_proposals().at(0).id, c.id);
}

// 64 pending proposals fit; the 65th pushes out the oldest, and its card
// is told to go as for a discard.
TEST_F(ProposalStoreTest, SixtyFourAndSixtyFivePending) {
    std::vector<std::string> ids;
    // Runtime proposals do not supersede one another, so one conversation can fill the store.
    for (int i = 0; i < 64; ++i) ids.push_back(submitted(hide()).id);
    EXPECT_EQ(host_->pending_proposals().size(), 64u);
    // A decided one goes first.
    ASSERT_TRUE(host_->discard_proposal(ids[5]));
    events_.clear();
    ids.push_back(submitted(hide()).id);
    EXPECT_EQ(host_->pending_proposals().size(), 64u);
    // The discarded proposal makes room without a report, since its decision was already told.
    // What arrives is the pending report of the new one.
    EXPECT_EQ(events_.size(), 1u) << "only the new one";
    EXPECT_FALSE(host_->read_proposal_detail(ids[5], CarLocation::Garage));

    // Claims the oldest proposal, so the next submit has to pass over it and push out ids[1].
    ASSERT_TRUE(host_->claim_proposal(ids[0]));
    events_.clear();
    const ProposalView last = submitted(hide());
    EXPECT_EQ(events_, (std::vector<std::pair<std::string, std::string>>{{ids[1], "discarded"}, {last.id, "pending"}}));
    EXPECT_TRUE(host_->read_proposal_detail(ids[0], CarLocation::Garage)) << "the claimed one stays";
    // The proposal pushed out is gone altogether and cannot be read any more, unlike a discarded
    // one that is still kept.
    EXPECT_FALSE(host_->read_proposal_detail(ids[1], CarLocation::Garage));
    // The claimed proposal still counts as pending, so the number stays at the limit.
    EXPECT_EQ(host_->pending_proposals().size(), 64u);
}

TEST_F(ProposalStoreTest, AcceptedSceneProposalIsCommittedToTheStore) {
    const ProposalView view = submitted(opacity_change(0.8));
    // Accepting a scene proposal needs the scene repository alone, so no overlay service is given.
    auto accepted = accept_overlay_proposal_task(*host_, nullptr, kInGarage, view.id);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->state, ProposalStatus::Applied);
    EXPECT_EQ(revision(), 1u);
    // Indexes by the kind's enum value, which relies on a built-in scene holding its widgets in
    // the order of the enum.
    const auto& relative = (*scenes_->scene_document_snapshot())->scenes.at(0).widgets.at(static_cast<std::size_t>(readout::WidgetKind::Relative));
    EXPECT_EQ(relative.opacity, 0.8);
    // Reloaded from the file: the change was written, not only planned.
    auto reloaded = readout::SceneRepository::load(dir_, [] { return true; }, std::make_shared<core::FakeClock>());
    EXPECT_EQ((*reloaded->scene_document_snapshot())->revision, 1u);
    const auto detail = host_->read_proposal_detail(view.id, CarLocation::Garage);
    // After the commit the detail still shows both sides of the change, revision 0 before and 1
    // after.
    EXPECT_EQ(detail->after->revision, 1u);
    EXPECT_EQ(detail->before->revision, 0u);
    EXPECT_EQ(accept_refusal_json(accept_overlay_proposal_task(*host_, nullptr, kInGarage, view.id).error()).dump(),
              R"({"code":"notPending","state":"applied"})");

    // On track the accept is refused and the proposal waits.
    const ProposalView later = submitted(opacity_change(0.9));
    // A refusal by the checks is not a decision: the proposal stays pending and its claim is given
    // back, as the accept in the garage at the end proves.
    auto refused = accept_overlay_proposal_task(*host_, nullptr, {.displays = {}, .car_location = CarLocation::OnTrack}, later.id);
    EXPECT_EQ(accept_refusal_json(refused.error()).dump(),
              R"({"code":"refused","issues":[{"code":"onTrack","detail":"onTrack"}]})");
    EXPECT_TRUE(accept_overlay_proposal_task(*host_, nullptr, kInGarage, later.id));
}

TEST_F(ProposalStoreTest, TwoAcceptsOfOneProposalAtOnce) {
    const ProposalView view = submitted(opacity_change(0.8));
    // The claim taken by hand plays the part of an accept that is still running. A claim is not a
    // status, so the answer is notPending although the state it reports is still pending.
    ASSERT_TRUE(host_->claim_proposal(view.id));
    EXPECT_EQ(accept_refusal_json(accept_overlay_proposal_task(*host_, nullptr, kInGarage, view.id).error()).dump(),
              R"({"code":"notPending","state":"pending"})");
    const auto discard = host_->discard_proposal(view.id);
    ASSERT_FALSE(discard) << "a discard during an accept is refused";
    // "found" tells a proposal that cannot be decided now from an id that is unknown.
    EXPECT_TRUE(discard.error().found);
    EXPECT_EQ(discard.error().state, ProposalStatus::Pending);
    host_->release_proposal_claim(view.id);

    // Either thread may win the claim, so the checks below treat both results alike.
    auto first = std::async(std::launch::async, [&] { return accept_overlay_proposal_task(*host_, nullptr, kInGarage, view.id); });
    auto second = std::async(std::launch::async, [&] { return accept_overlay_proposal_task(*host_, nullptr, kInGarage, view.id); });
    auto a = first.get();
    auto b = second.get();
    ASSERT_NE(a.has_value(), b.has_value()) << "exactly one decides";
    const auto& loser = a ? b.error() : a.error();
    EXPECT_EQ(loser.answer, AcceptAnswer::NotPending);
    // What the loser sees depends on timing: pending while the winner still holds its claim,
    // applied once the winner is done.
    EXPECT_TRUE(loser.state == ProposalStatus::Pending || loser.state == ProposalStatus::Applied);
    EXPECT_EQ(revision(), 1u) << "written once";
}

TEST_F(ProposalStoreTest, ClaimIsReleasedWhenTheAcceptThrows) {
    const ProposalView view = submitted(opacity_change(0.8));
    // The listener throws after the store has already taken the change, so the accept fails with
    // the scenes one revision further on.
    scenes_->set_listener([](std::uint64_t) { throw std::runtime_error("listener failed"); });
    EXPECT_THROW(accept_overlay_proposal_task(*host_, nullptr, kInGarage, view.id), std::runtime_error);
    // Taken off again so that later commits do not throw.
    scenes_->set_listener(nullptr);
    // A claimed proposal would still be listed as pending after the scenes moved on, so the empty
    // list proves that the claim was released.
    EXPECT_EQ(host_->pending_proposals().size(), 0u) << "the scenes moved on: it reads stale, not stuck claimed";
    const auto stale = host_->list_conversation_proposals("c1").at(0);
    EXPECT_EQ(stale.state, ProposalStatus::Stale);

    // The command answers the throw as unavailable, and the proposal can be decided later.
    const ProposalView again = submitted(opacity_change(0.9));
    scenes_->set_listener([](std::uint64_t) { throw std::runtime_error("listener failed"); });
    auto reply = proposal_run(accept_overlay_proposal(host_, nullptr, "main", again.id, [] { return kInGarage; }));
    scenes_->set_listener(nullptr);
    EXPECT_EQ(reply.error().dump(), R"({"code":"unavailable"})");
    EXPECT_EQ(host_->list_conversation_proposals("c1").back().state, ProposalStatus::Stale) << "released, then staled";
}

// Runs the accepts of runtime proposals against a real overlay service. TearDown opens the gate
// before it stops the service, because a controller thread still waiting there could not end.
class RuntimeProposalTest : public ProposalStoreTest {
protected:
    void SetUp() override {
        ProposalStoreTest::SetUp();
        // Replaces the host with one on the system clock, which moves by itself while an accept
        // waits for the overlays. This host has no listener, so events_ stays empty in these
        // tests.
        host_ = std::make_shared<ProposalHost>(scenes_, std::make_shared<core::SystemClock>());
        // Switches the overlays on, without which an arm is refused as overlaysOff.
        ASSERT_TRUE(scenes_->commit_scene_actions(0, std::vector<readout::SceneAction>{readout::scene_action::SetEnabled{true}}));
    }
    void TearDown() override {
        open_gate();
        if (service_) service_->stop(500ms);
        ProposalStoreTest::TearDown();
    }
    // The controller's thread waits at a gate until the test opens it: until
    // then nothing it is asked shows in its status.
    void start_stalled() {
        // The thread holds its own share of the gate and does not reach into the fixture for it.
        auto gate = gate_;
        OverlayServiceParts parts;
        parts.controller.start_thread = [gate](std::function<void()> body) -> std::expected<std::thread, std::string> {
            return std::thread([gate, body = std::move(body)] {
                gate->wait();
                body();
            });
        };
        service_ = *OverlayService::start(std::move(parts));
    }
    // Setting a promise twice throws, so the flag lets both a test and TearDown call this.
    void open_gate() {
        if (!opened_) gate_promise_.set_value();
        opened_ = true;
    }
    std::promise<void> gate_promise_;
    // Built from gate_promise_, which therefore has to be declared above it.
    std::shared_ptr<std::shared_future<void>> gate_ = std::make_shared<std::shared_future<void>>(gate_promise_.get_future().share());
    bool opened_ = false;
    std::shared_ptr<OverlayService> service_;
};

TEST_F(RuntimeProposalTest, ArmIsAppliedOnceTheOverlaysShowIt) {
    service_ = *OverlayService::start({});
    const ProposalView view = submitted(Json{{"kind", "runtime"}, {"action", "arm"}});
    auto accepted = accept_overlay_proposal_task(*host_, service_.get(), kInGarage, view.id);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->state, ProposalStatus::Applied);
    // The applied view carries the overlay state that was seen, and it must show the arming
    // itself, not just that it was asked for.
    ASSERT_TRUE(accepted->observed_runtime);
    EXPECT_TRUE(accepted->observed_runtime->armed);
    EXPECT_TRUE(proposal_view_json(*accepted).contains("observedRuntime"));
}

TEST_F(RuntimeProposalTest, ArmNeverShownIsNotReportedApplied) {
    start_stalled();
    const ProposalView view = submitted(Json{{"kind", "runtime"}, {"action", "arm"}});
    // The gate stays shut throughout, so this call returns when the accept's own deadline runs
    // out. The answer is a view with the status failed and not a refusal: the proposal is decided.
    auto answered = accept_overlay_proposal_task(*host_, service_.get(), kInGarage, view.id);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->state, ProposalStatus::Failed);
    EXPECT_EQ(proposal_issues_json(answered->issues).dump(), R"([{"code":"unavailable","detail":"deadline"}])");
    ASSERT_TRUE(answered->observed_runtime);
    EXPECT_FALSE(answered->observed_runtime->armed);
}

TEST_F(RuntimeProposalTest, ClaimIsReleasedWhenTheServiceStopsDuringTheAccept) {
    start_stalled();
    const ProposalView view = submitted(Json{{"kind", "runtime"}, {"action", "arm"}});
    auto accept = std::async(std::launch::async, [&] { return accept_overlay_proposal_task(*host_, service_.get(), kInGarage, view.id); });
    // Gives the accept time to claim the proposal and start waiting; there is no signal the test
    // could wait for instead.
    std::this_thread::sleep_for(300ms);
    // Stopping first, then the thread may run and end.
    auto stopper = std::async(std::launch::async, [&] { service_->stop(2000ms); });
    while (!service_->stopping()) std::this_thread::sleep_for(1ms);
    // Opened only after the service reports that it is stopping; earlier, the controller could
    // carry out the arm and the accept would succeed.
    open_gate();
    stopper.get();
    auto answered = accept.get();
    ASSERT_FALSE(answered);
    // Unlike the missed deadline, a stopping service gives an error and leaves the proposal
    // undecided, so the discard below can still take it.
    EXPECT_EQ(answered.error().answer, AcceptAnswer::Unavailable);
    auto discarded = host_->discard_proposal(view.id);
    ASSERT_TRUE(discarded) << "claimable again";
    EXPECT_EQ(discarded->state, ProposalStatus::Discarded);
}

TEST_F(ProposalStoreTest, CommandsAnswerOnlyTheMainWindow) {
    const ProposalView view = submitted(hide());
    // Two hours are past the expiry, so the first read that reaches the host would report this
    // proposal as expired.
    clock_->advance(2h);
    const auto situation = [] { return kInGarage; };
    const std::string denied = R"({"code":"permissionDenied"})";
    // Another window, the right name in the wrong case and an empty name: the match has to be
    // exact.
    for (const std::string window : {"divuved-overlay-editor", "Main", ""}) {
        EXPECT_EQ(proposal_run(get_pending_overlay_proposals(host_, window)).error().dump(), denied);
        EXPECT_EQ(proposal_run(get_overlay_proposals(host_, window, "c1")).error().dump(), denied);
        EXPECT_EQ(proposal_run(get_overlay_proposal(host_, window, view.id, situation)).error().dump(), denied);
        EXPECT_EQ(proposal_run(accept_overlay_proposal(host_, nullptr, window, view.id, situation)).error().dump(), denied);
        EXPECT_EQ(proposal_run(discard_overlay_proposal(host_, window, view.id)).error().dump(), denied);
    }
    // The one report is the pending of the submit, so the denied calls ended before they touched
    // the host.
    EXPECT_TRUE(events_.size() == 1u) << "not even the expiry ran";
    // The first permitted read expires the proposal, which empties the pending list while the
    // conversation still shows it.
    EXPECT_EQ(proposal_run(get_pending_overlay_proposals(host_, "main"))->dump(), "[]");
    EXPECT_EQ((*proposal_run(get_overlay_proposals(host_, "main", "c1")))[0]["state"], "expired");
    EXPECT_EQ(proposal_run(get_overlay_proposal(host_, "main", "op_none", situation)).error().dump(), R"({"code":"notFound"})");

    const ProposalView fresh = submitted(hide());
    const auto discarded = proposal_run(discard_overlay_proposal(host_, "main", fresh.id));
    ASSERT_TRUE(discarded);
    EXPECT_EQ((*discarded)["state"], "discarded");
    // A view without issues has an empty list here, not a missing member.
    EXPECT_EQ((*discarded)["issues"], Json::array());
    EXPECT_EQ(proposal_run(discard_overlay_proposal(host_, "main", fresh.id)).error().dump(),
              R"({"code":"notPending","state":"discarded"})");
    EXPECT_EQ(proposal_run(discard_overlay_proposal(host_, "main", "op_none")).error().dump(), R"({"code":"notFound"})");
    const auto detail = proposal_run(get_overlay_proposal(host_, "main", fresh.id, situation));
    ASSERT_TRUE(detail);
    // The car's place comes from the situation callback passed to the command, not from the one
    // given at submit.
    EXPECT_EQ((*detail)["driving"], "garage");
    EXPECT_EQ((*detail)["after"], Json(nullptr));
}

}  // namespace
// Through their rows: the host is a slot refused while empty, and the car's
// place is the front end's, unknown without one.
TEST_F(ProposalStoreTest, TheRowsTakeTheHostFromItsSlotAndTheCarsPlaceFromTheFrontEnd) {
    OverlayServices services;
    // Calls a command by its name with JSON arguments, through the same table of rows the services
    // are served by.
    const auto call = [&services](std::string_view command, const Json& args) {
        return test::call_row(overlay_proposal_command_rows(), services, command, args.dump());
    };
    const ProposalView view = submitted(hide());
    const Json by_id{{"id", view.id}};
    // Asked before a host is placed, so the refusal has to name the host as what is absent.
    const auto refused = call("get_overlay_proposal", by_id);
    ASSERT_FALSE(refused.ok);
    EXPECT_NE(refused.code().find("host"), std::string::npos) << refused.code();

    services.proposals.place(host_);
    EXPECT_EQ(call("get_overlay_proposal", by_id).value["driving"], "unknown");
    // Placed after the earlier calls, and the next call already sees it, so the rows look into the
    // slots at each call.
    services.front_end.place(std::make_shared<OverlayFrontEnd>(OverlayFrontEnd{
        .live_frame = {}, .car_location = [] { return CarLocation::PitStall; }, .monitor_names = {}}));
    EXPECT_EQ(call("get_overlay_proposal", by_id).value["driving"], "pitStall");
    EXPECT_EQ(call("get_overlay_proposals", Json{{"conversationId", "c1"}}).value.at(0)["id"], view.id);
    EXPECT_EQ(call("discard_overlay_proposal", by_id).value["state"], "discarded");
}

}  // namespace zv::overlays
