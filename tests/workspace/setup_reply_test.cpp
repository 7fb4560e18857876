// The backend's reply to a historical setup request: the echo of the
// request and the account, the revision rule, the scan of the data, the
// shape of each operation's data and the stored records of writes.

#include "workspace/setup_reply.hpp"

#include "workspace/setup_request_rules.hpp"
#include "support/setup_requests.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::workspace {
namespace {

using core::Json;

using namespace test::setup;

constexpr const char* kOwner = "5d6e7f80-91a2-4b3c-8d4e-5f6a7b8c9d0e";

// The defaults describe a reply that matches the request, so a case overrides just the argument it
// is about. The shared helper must be called by its qualified name: the unqualified call would
// pick this function again, with the owner taken for the operation, and never return.
std::string reply_text(const std::string& operation, const std::string& value,
                       const std::string& revision = kRevision, const std::string& owner = kOwner,
                       const std::string& contract = std::string(kSetupReplyContract)) {
    return test::setup::reply_text(owner, operation, value, revision, contract);
}

// The owner here is the id that replies carry by default. The session id serves as workspace id
// merely because it is a well-formed UUID.
core::OwnerScope owner_scope() {
    return core::OwnerScope{.environment = "production",
                            .workspace_id = *core::parse_uuid(kSession),
                            .account_epoch = 1,
                            .owner_id = core::parse_uuid(kOwner)};
}

// Read (none when it does not) and checked against the request of `operation`.
std::optional<bool> verdict(const std::string& operation, const std::string& reply) {
    const auto request = read_setup_wire_request(*core::parse_strict(request_text(operation)));
    // ASSERT_TRUE returns without a value and so cannot be used in a function that returns one.
    // The message is evaluated on failure alone, when error() may be read.
    EXPECT_TRUE(request) << request.error().message;
    const auto read = read_historical_setup_reply(reply);
    // None and false are kept apart: a malformed reply, such as one with an unknown or repeated
    // key, gives none, while a well-formed reply that does not fit the request gives false.
    if (!read) return std::nullopt;
    return check_setup_reply(*read, *request, owner_scope());
}

const std::string kRetire = retire();
const std::string kAbandon = abandon();

// An array of plain ones is enough, because the candidates check limits the number of items and
// accepts items that are not objects.
std::string items(std::size_t count) { return Json(std::vector<int>(count, 1)).dump(); }

// Result and kind are pasted in as raw JSON, so text needs its own quotes; that is what lets a
// case pass the number 11 as a kind.
std::string record(const std::string& state, const std::string& result, bool source_current,
                   const std::string& request = request_text(retire()), const std::string& kind = "\"retire\"") {
    return operation_record(state, result, source_current, request, kind);
}

TEST(SetupReply, TheReplyMustEchoTheRequestAndTheAccount) {
    const std::string access = R"({"full":true,"hasOwnedSetup":false})";
    std::string upper_owner = kOwner;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF.
    for (char& c : upper_owner) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The text stops just before the last value, so that appending true} or false} yields two
    // operations that differ in that flag alone.
    const std::string preview = std::string(R"({"kind":"previewAssociation","target":{"setupId":")") + kUsage +
                                R"(","versionId":")" + kOperation + R"(","sessionId":")" + kSession +
                                R"(","validFromLapId":null,"validToLapId":null},"acknowledgeUnknownCar":)";
    std::string duplicate = reply_text(kAccess, access);
    // Position 1 is right after the opening brace, so the key now stands twice at the top level.
    // The nested variant repeats a key inside the value, and both must be refused by the reader.
    duplicate.insert(1, R"("schemaVersion":1,)");
    std::string nested_duplicate = reply_text(kAccess, R"({"full":true,"full":true,"hasOwnedSetup":false})");
    EXPECT_EQ(verdict(kAccess, reply_text(kAccess, access)), true);
    EXPECT_EQ(verdict(kAccess, reply_text(kAccess, access, kRevision, kOwner, "divuved-historical-setup-v2")), false);
    // The owner is compared as text, so the same UUID in capitals does not match.
    EXPECT_EQ(verdict(kAccess, reply_text(kAccess, access, kRevision, upper_owner)), false);
    EXPECT_EQ(verdict(kAccess, reply_text(kCandidates, access)), false);
    // The value {} is accepted for a preview, as the next line shows, so this failure comes from
    // the echoed flag alone.
    EXPECT_EQ(verdict(preview + "true}", reply_text(preview + "false}", "{}")), false);
    EXPECT_EQ(verdict(preview + "true}", reply_text(preview + "true}", "{}")), true);
    EXPECT_EQ(verdict(kAccess, duplicate), std::nullopt);
    EXPECT_EQ(verdict(kAccess, nested_duplicate), std::nullopt);
    EXPECT_EQ(verdict(kAccess, reply_text(kAccess, access).insert(1, R"("extra":0,)")), std::nullopt);
    EXPECT_EQ(verdict(kAccess, reply_text(kAccess, access, R"({"revision":"3","overflow":false,"x":1})")),
              std::nullopt);
    std::string other_track = reply_text(kAccess, access);
    // The four characters replaced are GP with its quotes. The reply stays well formed, so the
    // answer is false and not none.
    other_track.replace(other_track.find("\"GP\""), 4, "null");
    EXPECT_EQ(verdict(kAccess, other_track), false);
}

TEST(SetupReply, TheRevisionRecord) {
    const std::string access = R"({"full":true,"hasOwnedSetup":true})";
    // Exactly one of two forms passes: a decimal string without leading zeros and no overflow, or
    // null together with overflow. Thus "0" passes, "012" does not, and "12" with overflow
    // contradicts itself. A number in place of the string already fails in the reader.
    const std::vector<std::pair<std::string, std::optional<bool>>> cases{
        {R"({"revision":null,"overflow":false})", false}, {R"({"revision":"0","overflow":false})", true},
        {R"({"revision":"012","overflow":false})", false}, {R"({"revision":"12","overflow":true})", false},
        {R"({"revision":null,"overflow":true})", true},    {R"({"revision":12,"overflow":false})", std::nullopt},
    };
    for (const auto& [revision, expected] : cases) {
        SCOPED_TRACE(revision);
        EXPECT_EQ(verdict(kAccess, reply_text(kAccess, access, revision)), expected);
    }
}

TEST(SetupReply, TheScanRefusesStorageTokensAndOtherUsers) {
    const std::string owner = std::string("\"") + kOwner + "\"";
    // Forbidden keys are found at any depth shown here, inside arrays and objects alike. Spelling
    // decides: Access_Token is refused while accessToken passes. A userId, ownerId or actorUserId
    // has to hold the owner's own id, so even null is refused under userId, whereas userid is not
    // treated as such a key. A string containing a NUL character is refused too.
    const std::vector<std::pair<std::string, bool>> cases{
        {R"({"accessToken":"t"})", true},
        {R"({"a":[{"b":{"Access_Token":"t"}}]})", false},
        {R"([[{"URL":"https://x"}]])", false},
        {R"({"deep":{"raw_snapshot_object_key":"k"}})", false},
        {R"({"userId":null})", false},
        {R"({"userid":"someone"})", true},
        {R"({"ownerId":)" + owner + "}", true},
        {R"({"x":{"actorUserId":"6d6e7f80-91a2-4b3c-8d4e-5f6a7b8c9d0e"}})", false},
        {R"({"note":"a\u0000b"})", false},
    };
    for (const auto& [value, passes] : cases) {
        SCOPED_TRACE(value);
        // The scan is called directly, so neither the echo check nor the shape check can decide
        // the outcome.
        EXPECT_EQ(scan_setup_value(*core::parse_strict(value), kOwner), passes);
    }
}

TEST(SetupReply, EachOperationsDataHasItsShape) {
    const std::string measured = std::string(R"({"kind":"measuredComparison","usageIdA":")") + kUsage +
                                 R"(","usageIdB":")" + kOperation + R"(","operationId":")" + kOperation +
                                 R"(","expectedRevision":"5"})";
    // The version is pasted in as raw JSON, which keeps 1 and 1.0 distinct: the second is a number
    // with a fraction part and does not pass as an integer.
    const auto comparison = [](const std::string& version, const std::string& digest) {
        return std::string(R"({"evaluationId":")") + kUsage + R"(","inputDigest":")" + digest +
               R"(","analysisVersion":)" + version + R"(,"policyVersion":1,"status":"comparable",)"
               R"("evidenceStrength":"weak"})";
    };
    // 64 lower-case hex digits are the written form of a SHA-256 digest; the same length in
    // capitals is refused.
    const std::string digest(64, 'a');
    struct Case {
        const char* name;
        std::string operation;
        std::string value;
        bool passes;
    };
    // A receipt may answer null when no record exists, but an abandon must bring one. An abandoned
    // record passes with a null result and a source that is not current. A stored record must
    // describe a write, so one of a receipt fails, and its kind must equal the kind inside its
    // request. For an abandon the stored request must also be the one being abandoned: changing
    // its revision from "5" to "6" is enough to fail.
    const std::vector<Case> cases{
        {"50 candidates", kCandidates, R"({"items":)" + items(50) + R"(,"hasMore":true})", true},
        {"51 candidates", kCandidates, R"({"items":)" + items(51) + R"(,"hasMore":true})", false},
        {"a third key", kCandidates, R"({"items":[],"hasMore":false,"more":1})", false},
        {"access as text", kAccess, R"({"full":true,"hasOwnedSetup":"yes"})", false},
        {"a comparison", measured, comparison("1", digest), true},
        {"version 1.0", measured, comparison("1.0", digest), false},
        {"capital digest", measured, comparison("1", std::string(64, 'A')), false},
        {"a retired usage", kRetire, R"({"retired":true})", true},
        {"a retire answered by a text", kRetire, R"("done")", false},
        {"no receipt yet", kReceipt, "null", true},
        {"a receipt", kReceipt, record("completed", "{}", true), true},
        {"an abandon needs its record", kAbandon, "null", false},
        {"an abandoned record", kAbandon, record("abandoned", "null", false), true},
        {"abandoned yet current", kAbandon, record("abandoned", "null", true), false},
        {"completed with the wrong shape", kReceipt, record("completed", "[]", true), false},
        {"a record of a receipt", kReceipt, record("completed", "null", true, request_text(kReceipt), "\"receipt\""),
         false},
        {"another kind", kReceipt, record("completed", "{}", true, request_text(kRetire), "\"reject\""), false},
        {"a kind that is not text", kReceipt, record("completed", "{}", true, request_text(kRetire), "11"), false},
        {"an abandon of another write", kAbandon,
         record("abandoned", "null", false, request_text(kRetire).replace(request_text(kRetire).find("\"5\""), 3, "\"6\"")),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same operation goes into the request and the echo, so a false verdict can come from
        // the data alone.
        EXPECT_EQ(verdict(c.operation, reply_text(c.operation, c.value)), c.passes);
    }
}

TEST(SetupReply, TheFrontEndGetsTheCheckedReplyWithTheValuesKeysSorted) {
    const auto reply = read_historical_setup_reply(
        reply_text(kCandidates, R"({"items":[{"z":1,"a":{"y":2,"b":3}}],"hasMore":false})"));
    ASSERT_TRUE(reply);
    // Sorting applies to the value alone: hasMore moves before items, and a before z. The envelope
    // keeps its fixed order, as revision standing before overflow shows.
    EXPECT_EQ(core::write_json(setup_reply_json(*reply)),
              std::string(R"({"schemaVersion":1,"contract":"divuved-historical-setup-v1","ownerId":")") + kOwner +
                  R"(","sessionId":")" + kSession + R"(","sim":"iracing","trackContext":)" + kSpaGp +
                  R"(,"operation":{"kind":"candidates"},"data":{"revision":{"revision":"3","overflow":false},)"
                  R"("value":{"hasMore":false,"items":[{"a":{"b":3,"y":2},"z":1}]}}})");
}

TEST(SetupReply, FailureBodies) {
    // The outcome word becomes a flag: notApplied gives false and uncertain gives true. Member
    // order does not matter.
    EXPECT_EQ(read_setup_failure(R"({"code":"conflict","outcome":"notApplied"})"),
              (SetupFailure{.code = "conflict", .uncertain = false}));
    EXPECT_EQ(read_setup_failure(R"({"outcome":"uncertain","code":"feedbackRequired"})"),
              (SetupFailure{.code = "feedbackRequired", .uncertain = true}));
    // In turn: an extra key, a missing outcome, an unknown code, an unknown outcome, a repeated
    // key and a body that is not JSON. All of them give no value, so a caller has to handle a
    // failure without a code.
    for (const char* body : {R"({"code":"conflict","outcome":"notApplied","x":1})", R"({"code":"conflict"})",
                             R"({"code":"nope","outcome":"notApplied"})", R"({"code":"busy","outcome":"maybe"})",
                             R"({"code":"busy","code":"busy","outcome":"uncertain"})", "<html>"}) {
        EXPECT_FALSE(read_setup_failure(body)) << body;
    }
}

}  // namespace
}  // namespace zv::workspace
