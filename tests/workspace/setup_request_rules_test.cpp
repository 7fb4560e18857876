// The historical setup request: what its readers refuse, the compact body
// they write, and the check every request passes before it is sent.

#include "workspace/setup_request_rules.hpp"

#include "support/setup_requests.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::workspace {
namespace {

using core::Json;
namespace op = setup_operation;

using namespace test::setup;

// The parse result is dereferenced unchecked, so the text must be valid strict JSON. Repeated keys
// are therefore tested through read_setup_operation_text, which takes the text itself.
std::expected<SetupWireRequest, core::JsonError> read_request(const std::string& text) {
    return read_setup_wire_request(*core::parse_strict(text));
}

// Read and checked: none when it does not read, else whether it passes.
std::optional<bool> verdict(const std::string& operation) {
    // The wrapper adds a session and track that pass, which leaves the operation to decide the
    // verdict.
    const auto request = read_request(request_text(operation));
    if (!request) return std::nullopt;
    return validate_setup_wire_request(*request);
}

// The patch is pasted in as raw JSON between members that pass, so a case can give it any shape,
// even a value of the wrong type.
std::string patch(const std::string& patch_value) {
    return std::string(R"({"kind":"patchSubjective","setupId":")") + kSetup + R"(","usageId":")" + kUsage +
           R"(","expectedEvaluationId":null,"patch":)" + patch_value + R"(,"operationId":")" + kOperation +
           R"(","expectedRevision":"7"})";
}

// The ids are numbered from 1 in the first eight hex digits. With repeat_last the final number is
// count - 1 - 1 + 1 less one, that is count - 2 in effect: ids_json(3, true) yields 1, 2, 1, so
// the duplicate is not next to its twin. At least three ids are needed for a repeat.
std::string ids_json(std::size_t count, bool repeat_last = false) {
    std::string out = "[";
    for (std::size_t i = 0; i < count; ++i) {
        // A UUID takes 36 characters, and the last byte holds the terminating zero.
        char id[37];
        std::snprintf(id, sizeof id, "%08zx-0000-4000-8000-000000000000", repeat_last && i + 1 == count ? i - 1 : i + 1);
        out += (i ? ",\"" : "\"") + std::string(id) + "\"";
    }
    return out + "]";
}

// Both arguments are raw JSON. The first lap is fixed to null, so giving a last lap makes a range
// with an end but no start, which the check refuses.
std::string commit(const std::string& conflicts, const std::string& to_lap = "null") {
    return std::string(R"({"kind":"commitAssociation","target":{"setupId":")") + kSetup + R"(","versionId":")" +
           kUsage + R"(","sessionId":")" + kSession + R"(","validFromLapId":null,"validToLapId":)" + to_lap +
           R"(},"expectedRangeProofSha256":null,"expectedConflictIds":)" + conflicts +
           R"(,"replaceConflicts":false,"acknowledgeUnknownCar":true,"operationId":")" + kOperation +
           R"(","expectedRevision":"12"})";
}

// Going through the JSON writer adds the quotes and any escapes, so the text can be pasted into a
// request whatever it contains.
std::string quoted(const std::string& text) { return Json(text).dump(); }

TEST(SetupRequestRules, OperationsReadAndPassTheirCheckOrNot) {
    const std::string id = std::string("\"") + kSetup + "\"";
    struct Case {
        std::string operation;
        // A wrong type or a missing or unknown member stops the reader, while a well-typed value
        // outside its range or format reads and then fails the check.
        std::optional<bool> verdict;  // none: refused by the reader
    };
    // The largest offset is 2^53 - 1, the top of the range in which a double holds integers
    // exactly; one more reads but fails. Revisions are plain decimals of at most 512 digits: "1"
    // and 511 zeros pass, one more zero does not, nor do a sign, a fraction, an exponent or a
    // leading zero. Ids must be lower-case UUIDs, and the two altered ones break the version digit
    // (0) and the variant digit (c). At most 100 conflict ids are allowed, without duplicates.
    const std::vector<Case> cases{
        {R"({"kind":"access"})", true},
        {R"({"kind":"access","extra":1})", std::nullopt},
        {R"({"kind":"unknown"})", std::nullopt},
        {R"({"setupId":"x"})", std::nullopt},
        {R"({"setupId":)" + id + R"(,"kind":"experimentBySetup"})", std::nullopt},
        {R"({"setupId":)" + id + R"(,"kind":"experimentBySetup","versionId":null})", true},
        {R"({"kind":"setupDetail","setupId":7})", std::nullopt},
        {R"({"kind":"sessions","offset":9007199254740991})", true},
        {R"({"kind":"sessions","offset":9007199254740992})", false},
        {R"({"kind":"sessions","offset":-1})", std::nullopt},
        {R"({"kind":"sessions","offset":1.5})", std::nullopt},
        {retire("0"), true},
        {retire("1" + std::string(511, '0')), true},
        {retire("1" + std::string(512, '0')), false},
        {retire("01"), false},
        {retire(""), false},
        {retire("+1"), false},
        {retire("1.0"), false},
        {retire("1e3"), false},
        {R"({"kind":"setupDetail","setupId":"2A3B4C5D-6E7F-4A8B-9C0D-1E2F3A4B5C6D"})", false},
        {R"({"kind":"setupDetail","setupId":"2a3b4c5d-6e7f-0a8b-9c0d-1e2f3a4b5c6d"})", false},
        {R"({"kind":"setupDetail","setupId":"2a3b4c5d-6e7f-4a8b-cc0d-1e2f3a4b5c6d"})", false},
        {commit(ids_json(100)), true},
        {commit(ids_json(101)), false},
        {commit(ids_json(3, true)), false},
        {commit("[]", quoted(kUsage)), false},
        {R"({"kind":"measuredComparison","usageIdA":")" + std::string(kUsage) + R"(","usageIdB":")" + kUsage +
             R"(","operationId":")" + kOperation + R"(","expectedRevision":"3"})",
         false},
        {patch("{}"), false},
        {patch(R"({"note":null})"), true},
        {patch(R"({"reasonTags":[]})"), true},
        {patch(R"({"reasonTags":null})"), false},
        {patch(R"({"reasonTags":)" + Json(std::vector<std::string>(12, "grip")).dump() + "}"), true},
        {patch(R"({"reasonTags":)" + Json(std::vector<std::string>(13, "grip")).dump() + "}"), false},
        {patch(R"({"reasonTags":[)" + quoted(std::string(128, 't')) + "]}"), true},
        {patch(R"({"reasonTags":[)" + quoted(std::string(129, 't')) + "]}"), false},
        {patch(R"({"reasonTags":[""]})"), false},
        {patch(R"({"note":)" + quoted(std::string(1000, 'n')) + "}"), true},
        {patch(R"({"note":)" + quoted(std::string(1001, 'n')) + "}"), false},
        {patch(R"({"note":)" + quoted([] { std::string s; for (int i = 0; i < 1000; ++i) s += "\xF0\x9F\x8F\x81"; return s; }()) + "}"), true},
        {patch(R"({"note":"a\u0000b"})"), false},
        {patch(R"({"approval":"thumb_up","relativeVerdict":"better","baselineUsageId":null})"), true},
        {patch(R"({"approval":"meh"})"), false},
        {patch(R"({"mood":"good"})"), false},
        {patch(R"({"note":7})"), false},
    };
    // An empty patch is refused, but a null note or an empty tag list is a change and passes. Up
    // to 12 tags of 1 to 128 characters are taken, and equal tags are allowed. The note limit of
    // 1000 counts characters, not bytes: 1000 flag emoji take 4000 bytes in UTF-8 and still pass.
    for (const Case& c : cases) {
        // Some operations are thousands of characters long, so the trace shows just their
        // beginning.
        SCOPED_TRACE(c.operation.substr(0, 200));
        EXPECT_EQ(verdict(c.operation), c.verdict);
    }
}

TEST(SetupRequestRules, AnAbandonCarriesOneWriteOfTheSameSessionAndTrack) {
    // The surrounding request stays the same throughout, so each refusal below comes from the
    // original request placed inside it.
    const auto abandon_of = [](const std::string& original) { return verdict(abandon(original)); };
    EXPECT_EQ(abandon_of(request_text(retire("5"))), true);
    EXPECT_EQ(abandon_of(request_text(R"({"kind":"access"})")), false);
    EXPECT_EQ(abandon_of(request_text(std::string(R"({"kind":"receipt","operationId":")") + kOperation + "\"}")), false);
    // An abandon cannot itself be abandoned, which keeps the nesting one level deep.
    EXPECT_EQ(abandon_of(request_text(abandon(request_text(retire("5"))))), false);
    // The setup id stands in as a session id: it is a well-formed UUID, so the refusal comes from
    // the two sessions being different.
    EXPECT_EQ(abandon_of(request_text(retire("5"), kSetup)), false);
    EXPECT_EQ(abandon_of(request_text(retire("5"), kSession, R"({"trackName":"Spa","trackConfig":null})")), false);
    std::string lmu = request_text(retire("5"));
    // The replacement is made before the text is wrapped, so the inner request names lmu while the
    // outer one still names iracing.
    lmu.replace(lmu.find("iracing"), 7, "lmu");
    EXPECT_EQ(abandon_of(lmu), false);
    // The nested request has to pass the full check as well: its revision has a leading zero.
    EXPECT_EQ(abandon_of(request_text(retire("05"))), false);
    // The original request is read as strictly as any.
    EXPECT_EQ(abandon_of(request_text(retire("5")).insert(1, R"("x":1,)")), std::nullopt);
}

TEST(SetupRequestRules, TheBodyIsCompactInDeclaredOrderAndBounded) {
    // The members arrive out of order at three levels, and the written body must put them in
    // declared order regardless.
    auto request = read_request(R"({"operation":{"offset":3,"kind":"sessions"},"sim":"lmu","schemaVersion":1,)"
                                R"("expectedTrackContext":{"trackConfig":null,"trackName":"Spa"},"sessionId":")" +
                                std::string(kSession) + "\"}");
    ASSERT_TRUE(request) << request.error().message;
    EXPECT_EQ(setup_wire_request_text(*request),
              std::string(R"({"schemaVersion":1,"sessionId":")") + kSession +
                  R"(","sim":"lmu","expectedTrackContext":{"trackName":"Spa","trackConfig":null},)"
                  R"("operation":{"kind":"sessions","offset":3}})");
    EXPECT_TRUE(validate_setup_wire_request(*request));

    // Control characters take six bytes each once escaped: the largest patch
    // with the longest track name comes near the limit, the configuration
    // makes up the rest.
    auto big = *read_request(request_text(patch(R"({"note":""})")));
    // The reference points into the variant held by big, so it stays valid as long as the
    // operation is not replaced by another alternative.
    auto& subjective = std::get<op::PatchSubjective>(big.operation).patch;
    subjective["note"] = std::string(1000, '\x01');
    subjective["reasonTags"] = Json(std::vector<std::string>(12, std::string(128, '\x01')));
    big.expected_track_context = {.track_name = std::string(512, 't'), .track_config = ""};
    // The configuration is an empty string and not null here, so each character added later
    // lengthens the body by exactly one byte.
    const std::size_t base = setup_wire_request_text(big).size();
    ASSERT_LT(base, kMaxSetupRequestBytes);
    // This bound keeps the filler below 512 bytes. Even after one more byte is added, the
    // configuration is within its own limit, so the refusal at the end can come from the body size
    // alone.
    ASSERT_GT(base + 512, kMaxSetupRequestBytes);
    big.expected_track_context.track_config = std::string(kMaxSetupRequestBytes - base, 'c');
    ASSERT_EQ(setup_wire_request_text(big).size(), kMaxSetupRequestBytes);
    EXPECT_TRUE(validate_setup_wire_request(big));
    big.expected_track_context.track_config->push_back('c');
    EXPECT_FALSE(validate_setup_wire_request(big));

    auto track = *read_request(request_text(R"({"kind":"access"})"));
    // The body is small here, so the limit met is that of the field: 512 passes and 513 does not.
    track.expected_track_context.track_config = std::string(512, 'c');
    EXPECT_TRUE(validate_setup_wire_request(track));
    track.expected_track_context.track_config = std::string(513, 'c');
    EXPECT_FALSE(validate_setup_wire_request(track));
    track.expected_track_context = {.track_name = "", .track_config = std::nullopt};
    EXPECT_FALSE(validate_setup_wire_request(track));
}

TEST(SetupRequestRules, RepeatedKeysAndOperationIds) {
    EXPECT_FALSE(read_setup_operation_text(R"({"kind":"access","kind":"access"})"));
    const auto receipt = read_setup_operation_text(std::string(R"({"operationId":")") + kOperation +
                                                   R"(","kind":"receipt"})");
    ASSERT_TRUE(receipt);
    // A receipt yields the id of the write it asks about, although it changes nothing itself.
    EXPECT_EQ(write_operation_id(*receipt), kOperation);
    EXPECT_FALSE(setup_operation_may_change(*receipt));
    const auto abandon = read_request(request_text(R"({"kind":"abandon","originalRequest":)" +
                                                   request_text(retire("5")) + "}"));
    ASSERT_TRUE(abandon);
    // The id is taken from the nested retire, as an abandon has none of its own. It may change
    // data yet does not count as a write, so code that asks one question must not rely on the
    // answer to the other.
    EXPECT_EQ(write_operation_id(abandon->operation), kOperation);
    EXPECT_TRUE(setup_operation_may_change(abandon->operation));
    EXPECT_FALSE(is_setup_write(abandon->operation));
    EXPECT_EQ(write_operation_id(read_request(request_text(R"({"kind":"candidates"})"))->operation), std::nullopt);
}

}  // namespace
}  // namespace zv::workspace
