// The owner scope inside a history page cursor: both JSON forms, and the
// key and value faults that must end the request.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "history/cursor_scope.hpp"
#include "core/uuid.hpp"

namespace zv::history {
namespace {

constexpr std::string_view kOwner = "0b9f2c1e-6a43-4d8e-9a51-3c2d7e8f9a10";
constexpr std::string_view kWorkspace = "5d1c0a7b-2e3f-4a5b-8c6d-7e8f9a0b1c2d";

TEST(CursorScopeTest, ObjectAndArrayFormsReadAlike) {
    // The members go in the order environment, workspace, epoch, owner. parse_uuid yields an
    // optional: the workspace is required and so is dereferenced, while the owner stays optional
    // because a signed-out scope has none.
    const core::OwnerScope signed_in{"prod:eu", *core::parse_uuid(kWorkspace), 4, core::parse_uuid(kOwner)};
    // The keys stand in a different order from the array's values, so the reader has to go by name
    // here and by position there.
    const std::string object = R"({"accountEpoch":4,"workspaceId":")" + std::string(kWorkspace) +
                               R"(","environment":"prod:eu","ownerId":")" + std::string(kOwner) + "\"}";
    const std::string array = "[\"" + std::string(kOwner) + R"(","prod:eu",")" + std::string(kWorkspace) + "\",4]";
    EXPECT_EQ(read_cursor_scope(object), signed_in);
    EXPECT_EQ(read_cursor_scope(array), signed_in);

    core::OwnerScope signed_out = signed_in;
    signed_out.owner_id.reset();
    // A null in the first slot must read as an empty owner, not as a fault.
    EXPECT_EQ(read_cursor_scope(R"([null,"prod:eu",")" + std::string(kWorkspace) + "\",4]"), signed_out);
}

TEST(CursorScopeTest, FaultyScopesAreRefused) {
    const std::string workspace(kWorkspace);
    // Each text breaks one rule and is otherwise well formed, so a wrongly accepted text points at
    // that rule. A null ownerId is valid but an absent one is not, and 4.0 is refused although it
    // equals the epoch 4.
    const std::string refused[] = {
        R"({"environment":"prod","workspaceId":")" + workspace + R"(","accountEpoch":4})",               // missing ownerId
        R"({"ownerId":null,"environment":"prod","workspaceId":")" + workspace + R"(","accountEpoch":4,"x":1})",
        R"({"ownerId":null,"ownerId":null,"environment":"prod","workspaceId":")" + workspace + R"(","accountEpoch":4})",
        R"([null,"prod",")" + workspace + "\"]",                                                         // three values
        R"([null,"prod",")" + workspace + "\",4,5]",
        R"([null,"prod",null,4])",                                                                       // no workspace
        R"([null,"prod","not-a-uuid",4])",
        R"(["{)" + workspace + R"(}","prod",")" + workspace + "\",4]",                                   // braced UUID
        R"([null,"prod",")" + workspace + "\",-1]",
        R"([null,"prod",")" + workspace + "\",4.0]",
        "[null,\"prod\",\"" + workspace + "\",4] trailing",
    };
    for (const std::string& text : refused) {
        EXPECT_FALSE(read_cursor_scope(text).has_value()) << text;
    }
}

}  // namespace
}  // namespace zv::history
