// The share records: the operation's rules, the request and reply read
// strictly, and the body the backend is sent.

#include "workspace/share_records.hpp"

#include "core/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::workspace::share_test {
namespace {

constexpr const char* kOwner = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr const char* kOperation = "1a2b3c4d-5e6f-4a0b-9c1d-2e3f4a5b6c7d";
constexpr const char* kSession = "3a1e5c7d-2b4f-4a6e-8c0d-1f2e3d4c5b6a";

ShareOperation suggestion() {
    return ShareOperation{.kind = ShareKind::suggest, .team_ids = {"team-1"}, .visibility = ShareVisibility::drivers,
                          .is_reference = false, .notes = std::nullopt};
}

std::vector<std::string> teams(std::size_t count) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < count; ++i) ids.push_back("team-" + std::to_string(i));
    return ids;
}

TEST(ShareOperationRules, TeamsNotesAndSuggestions) {
    struct Case {
        const char* name;
        void (*change)(ShareOperation&);
        bool valid;
    };
    const std::vector<Case> cases{
        {"a suggestion to one team", [](ShareOperation&) {}, true},
        {"a suggestion to coaches only", [](ShareOperation& o) { o.visibility = ShareVisibility::coaches_only; }, false},
        {"a suggestion as a reference", [](ShareOperation& o) { o.is_reference = true; }, false},
        {"a suggestion to two teams", [](ShareOperation& o) { o.team_ids = teams(2); }, false},
        {"a share to coaches only", [](ShareOperation& o) {
             o.kind = ShareKind::share;
             o.visibility = ShareVisibility::coaches_only;
         }, true},
        {"32 teams", [](ShareOperation& o) { o.kind = ShareKind::share; o.team_ids = teams(32); }, true},
        {"33 teams", [](ShareOperation& o) { o.kind = ShareKind::share; o.team_ids = teams(33); }, false},
        {"no team", [](ShareOperation& o) { o.kind = ShareKind::share; o.team_ids.clear(); }, false},
        {"two equal teams", [](ShareOperation& o) { o.kind = ShareKind::share; o.team_ids = {"a", "b", "a"}; }, false},
        {"an empty team id", [](ShareOperation& o) { o.team_ids = {""}; }, false},
        {"a team id of 513 bytes", [](ShareOperation& o) { o.team_ids = {std::string(513, 't')}; }, false},
        {"a team id of 512 bytes", [](ShareOperation& o) { o.team_ids = {std::string(512, 't')}; }, true},
        {"notes of 2,048 bytes", [](ShareOperation& o) { o.notes = std::string(2048, 'n'); }, true},
        {"notes of 2,049 bytes", [](ShareOperation& o) { o.notes = std::string(2049, 'n'); }, false},
        {"empty notes", [](ShareOperation& o) { o.notes = ""; }, true},
        {"notes with a NUL", [](ShareOperation& o) { o.notes = std::string("a\0b", 3); }, false},
    };
    for (const Case& c : cases) {
        ShareOperation operation = suggestion();
        c.change(operation);
        EXPECT_EQ(is_valid_share_operation(operation), c.valid) << c.name;
    }
    ShareOperation reordered = suggestion();
    reordered.team_ids = {"a", "b"};
    ShareOperation other = reordered;
    other.team_ids = {"b", "a"};
    EXPECT_NE(reordered, other);
}

ShareActionRequest action() {
    return ShareActionRequest{.schema_version = 1,
                              .operation_id = *core::parse_uuid(kOperation),
                              .session_id = *core::parse_uuid(kSession),
                              .sim = core::SimulatorKind::lmu,
                              .expected_track_context = {.track_name = "Spa", .track_config = std::nullopt},
                              .operation = suggestion()};
}

TEST(ShareActionRequestRecord, TheBodyAndItsLimit) {
    ShareActionRequest request = action();
    request.operation.notes = "line\none \"two\"\x1f";
    EXPECT_EQ(write_share_action_request(request),
              std::string(R"({"schemaVersion":1,"operationId":")") + kOperation + R"(","sessionId":")" + kSession +
                  R"(","sim":"lmu","expectedTrackContext":{"trackName":"Spa","trackConfig":null},)"
                  R"("operation":{"kind":"suggest","teamIds":["team-1"],"visibility":"drivers","isReference":false,)"
                  R"("notes":"line\none \"two\"\u001f"}})");
    EXPECT_TRUE(is_valid_share_action(request));

    request = action();
    request.expected_track_context.track_name.clear();
    EXPECT_FALSE(is_valid_share_action(request));
    request = action();
    request.expected_track_context.track_config = "";
    EXPECT_TRUE(is_valid_share_action(request));
    request = action();
    request.schema_version = 2;
    EXPECT_FALSE(is_valid_share_action(request));

    // Every field within its limit, the whole text one byte over.
    request = action();
    request.operation.kind = ShareKind::share;
    request.operation.notes = std::string(2048, 'n');
    request.operation.team_ids = teams(11);
    for (auto& id : request.operation.team_ids) id.resize(512, 'x');
    const std::size_t base = write_share_action_request(request).size();
    ASSERT_LT(base, kMaxShareActionBytes);
    request.expected_track_context.track_config = std::string(kMaxShareActionBytes + 1 + 2 - base, 'c');  // for null, two quotes
    ASSERT_LE(request.expected_track_context.track_config->size(), kMaxShareTextBytes);
    EXPECT_EQ(write_share_action_request(request).size(), kMaxShareActionBytes + 1);
    EXPECT_FALSE(is_valid_share_action(request));
    request.expected_track_context.track_config->pop_back();
    EXPECT_TRUE(is_valid_share_action(request));
}

std::string reply_text() {
    return std::string(R"({"schemaVersion":1,"contract":"divuved-history-share-action-v1","ownerId":")") + kOwner +
           R"(","operationId":")" + kOperation + R"(","sessionId":")" + kSession +
           R"(","sim":"lmu","operation":{"kind":"suggest","teamIds":["team-1"],"visibility":"drivers",)"
           R"("isReference":false,"notes":null},"status":"pending","sourceCurrent":false})";
}

TEST(HistoricalShareReplyRecord, ReadStrictlyAndWrittenBack) {
    const auto reply = read_historical_share_reply(reply_text() + "\r\n");
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, ShareStatus::pending);
    EXPECT_EQ(reply->operation, suggestion());
    EXPECT_EQ(write_historical_share_reply(*reply), reply_text());

    const auto changed = [](std::string from, std::string to) {
        std::string text = reply_text();
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    for (const std::string& refused : {
             changed(R"(,"notes":null)", ""),
             changed(R"("sourceCurrent":false)", R"("sourceCurrent":false,"extra":1)"),
             changed(R"("status":"pending")", R"("status":"pending","status":"pending")"),
             changed(R"("status":"pending")", R"("status":"Pending")"),
             changed(R"("visibility":"drivers")", R"("visibility":"coaches")"),
             changed(kSession, "3A1E5C7D-2B4F-4A6E-8C0D-1F2E3D4C5B6A"),
             changed(R"("schemaVersion":1)", R"("schemaVersion":256)"),
             reply_text() + " x",
         }) {
        EXPECT_FALSE(read_historical_share_reply(refused)) << refused;
    }
}

TEST(HistoricalShareRequestRecord, ReadsTheCommandsArgumentAsObjectOrArray) {
    const std::string scope = std::string(R"({"ownerId":")") + kOwner +
                              R"(","environment":"production:abc","workspaceId":"0b7f4f0e-5c1a-4b8e-9d3a-2f6e8c1d4a90","accountEpoch":3})";
    const std::string operation =
        R"({"kind":"share","teamIds":["a","b"],"visibility":"team","isReference":true,"notes":"hi"})";
    const std::string object = R"({"schemaVersion":1,"scope":)" + scope + R"(,"requestId":"r","mode":"receipt",)" +
                               R"("operationId":"o","sessionId":"s","sim":"iracing",)" +
                               R"("expectedTrackContext":{"trackName":"Spa","trackConfig":null},"operation":)" +
                               operation + "}";
    const auto read = read_historical_share_request(*core::parse_strict(object));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->mode, ShareMode::receipt);
    EXPECT_EQ(read->operation.team_ids, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(read->operation.notes, "hi");
    const std::string array = R"([1,)" + scope + R"(,"r","retire","o","s","lmu",["Spa",null],)" +
                              R"(["suggest",["a"],"drivers",false,null]])";
    const auto positional = read_historical_share_request(*core::parse_strict(array));
    ASSERT_TRUE(positional) << positional.error().message;
    EXPECT_EQ(positional->mode, ShareMode::retire);
    EXPECT_EQ(positional->operation.kind, ShareKind::suggest);
    core::Json bad = *core::parse_strict(object);
    bad["mode"] = "delete";
    EXPECT_FALSE(read_historical_share_request(bad));
}

}  // namespace
}  // namespace zv::workspace::share_test
