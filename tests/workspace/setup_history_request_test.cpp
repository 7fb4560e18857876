/*
 * Checks how a setup request and its operation variant are turned into JSON, comparing most
 * results as written text so that member names, their order and explicit nulls are all fixed. A
 * helper builds a complete request around an operation, and the tests vary the request, run
 * through the operation kinds, nest one request in another and overwrite an existing entry. No
 * validation takes place here: the serializer writes whatever values it is handed.
 */
#include "workspace/setup_history_request.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace zv::workspace {
namespace {

using core::Json;
namespace op = setup_operation;

// Supplies the four members that surround the operation. The operation is taken by value and moved
// in, so callers can pass a temporary of any alternative.
SetupWireRequest request_with(SetupOperation operation) {
    return SetupWireRequest{.schema_version = 1,
                            .session_id = "1e2d3c4b-5a69-4788-9766-554433221100",
                            .sim = core::SimulatorKind::iracing,
                            .expected_track_context = {.track_name = "Spa", .track_config = "GP"},
                            .operation = std::move(operation)};
}

TEST(SetupHistoryRequest, TheFiveMembersAsTheirJsonValues) {
    SetupWireRequest request = request_with(op::Sessions{.offset = 40});
    request.sim = core::SimulatorKind::lmu;
    // An absent configuration must be written as null; leaving the key out would change the text
    // compared below.
    request.expected_track_context.track_config.reset();
    EXPECT_EQ(core::write_json(setup_history_request_to_value(request)),
              R"({"schemaVersion":1,"sessionId":"1e2d3c4b-5a69-4788-9766-554433221100","sim":"lmu",)"
              R"("expectedTrackContext":{"trackName":"Spa","trackConfig":null},)"
              R"("operation":{"kind":"sessions","offset":40}})");
    request.session_id = "other";
    EXPECT_NE(setup_history_request_to_value(request), setup_history_request_to_value(request_with(op::Sessions{40})));
}

TEST(SetupHistoryRequest, EachOperationWithItsTagAndMembers) {
    // One lap bound is set and the other absent, so the preview and commit cases show both forms
    // of an optional member.
    const op::AssociationTarget target{.setup_id = "s", .version_id = "v", .session_id = "x",
                                       .valid_from_lap_id = "l1", .valid_to_lap_id = std::nullopt};
    // The operations are filled by position, so the values follow the declared order of the struct
    // members. Distinct letters make a swap visible: in Retire, "u", "o" and "r" must come out as
    // usageId, operationId and expectedRevision. The doubled braces there fill an inner aggregate
    // that holds the three strings.
    const struct {
        SetupOperation operation;
        const char* value;
    } cases[] = {
        {op::Access{}, R"({"kind":"access"})"},
        {op::ExperimentBySession{}, R"({"kind":"experimentBySession"})"},
        {op::Candidates{}, R"({"kind":"candidates"})"},
        {op::Session{"t"}, R"({"kind":"session","targetSessionId":"t"})"},
        {op::SetupDetail{"s"}, R"({"kind":"setupDetail","setupId":"s"})"},
        {op::Versions{"s"}, R"({"kind":"versions","setupId":"s"})"},
        {op::ExperimentBySetup{"s", std::nullopt}, R"({"kind":"experimentBySetup","setupId":"s","versionId":null})"},
        {op::ActiveUsageEvaluation{"s", "u"}, R"({"kind":"activeUsageEvaluation","setupId":"s","usageId":"u"})"},
        {op::ComparisonSessionData{"t", "u"},
         R"({"kind":"comparisonSessionData","targetSessionId":"t","usageId":"u"})"},
        {op::PreviewAssociation{target, true},
         R"({"kind":"previewAssociation","target":{"setupId":"s","versionId":"v","sessionId":"x",)"
         R"("validFromLapId":"l1","validToLapId":null},"acknowledgeUnknownCar":true})"},
        {op::CommitAssociation{target, std::nullopt, {"c1", "c2"}, true, false, "o", "r"},
         R"({"kind":"commitAssociation","target":{"setupId":"s","versionId":"v","sessionId":"x",)"
         R"("validFromLapId":"l1","validToLapId":null},"expectedRangeProofSha256":null,)"
         R"("expectedConflictIds":["c1","c2"],"replaceConflicts":true,"acknowledgeUnknownCar":false,)"
         R"("operationId":"o","expectedRevision":"r"})"},
        {op::Retire{{"u", "o", "r"}}, R"({"kind":"retire","usageId":"u","operationId":"o","expectedRevision":"r"})"},
        {op::Reject{{"u", "o", "r"}}, R"({"kind":"reject","usageId":"u","operationId":"o","expectedRevision":"r"})"},
        {op::PatchSubjective{"s", "u", std::nullopt, Json{{"grip", Json::array({1, "low"})}}, "o", "r"},
         R"({"kind":"patchSubjective","setupId":"s","usageId":"u","expectedEvaluationId":null,)"
         R"("patch":{"grip":[1,"low"]},"operationId":"o","expectedRevision":"r"})"},
        {op::MeasuredComparison{"a", "b", "o", "r"},
         R"({"kind":"measuredComparison","usageIdA":"a","usageIdB":"b","operationId":"o","expectedRevision":"r"})"},
        {op::Receipt{"o"}, R"({"kind":"receipt","operationId":"o"})"},
    };
    // The left side is a std::string, so the comparison with the const char* is by content and not
    // by address.
    for (const auto& c : cases) EXPECT_EQ(core::write_json(setup_operation_to_value(c.operation)), c.value);
}

TEST(SetupHistoryRequest, AnAbandonNestsTheWholeEarlierRequest) {
    // A receipt is enough to show the nesting, because the serializer does not ask whether the
    // inner operation may be abandoned; validate_setup_wire_request refuses this combination.
    const SetupWireRequest earlier = request_with(op::Receipt{"o"});
    // A request holds an operation, which may hold a request again, and a type cannot contain
    // itself by value. The shared pointer breaks that cycle.
    const Json value = setup_history_request_to_value(
        request_with(op::Abandon{std::make_shared<const SetupWireRequest>(earlier)}));
    const Json& operation = value.at("operation");
    EXPECT_EQ(operation.at("kind"), "abandon");
    // Two members, the tag and the original request: nothing from the inner request is copied up
    // beside them.
    EXPECT_EQ(operation.size(), 2U);
    EXPECT_EQ(operation.at("originalRequest"), setup_history_request_to_value(earlier));
    EXPECT_EQ(operation.at("originalRequest").size(), 5U);
    EXPECT_EQ(operation.at("originalRequest").at("operation").at("kind"), "receipt");
}

TEST(SetupHistoryRequest, TheOperationEntryReplacesAnEarlierOne) {
    // The old entry has a member the new one also has, and the new one brings setupId. The result
    // must be the new object whole, not a merge, with the unrelated member left as it was.
    Json object{{"operation", Json{{"kind", "access"}}}, {"other", 1}};
    serialize_setup_operation_entry(object, op::Versions{"s"});
    EXPECT_EQ(core::write_json(object), R"({"operation":{"kind":"versions","setupId":"s"},"other":1})");
}

}  // namespace
}  // namespace zv::workspace
