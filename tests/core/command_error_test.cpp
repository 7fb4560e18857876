/*
 * Pins the JSON text of a command error, including its key order and its handling of bad bytes.
 */
#include "core/command_error.hpp"

#include <gtest/gtest.h>

namespace zv::core {
namespace {

TEST(CommandErrorJson, KeysInOrderAndContextOnlyWhenPresent) {
    EXPECT_EQ(command_error_to_json(make_command_error("DATABASE_ERROR", "Disk \"full\"")),
              R"({"code":"DATABASE_ERROR","message":"Disk \"full\""})");
    // An explicit null context is present and gets written; only an omitted context leaves the key
    // out.
    EXPECT_EQ(command_error_to_json(make_command_error("X", "m", nullptr)),
              R"({"code":"X","message":"m","context":null})");
    nlohmann::ordered_json ctx = {{"b", 1}, {"a", "x"}};
    EXPECT_EQ(command_error_to_json(make_command_error("X", "m", ctx)),
              R"({"code":"X","message":"m","context":{"b":1,"a":"x"}})");
}

TEST(CommandErrorJson, InvalidUtf8StillGivesReadableJson) {
    // The lone 0xFF byte becomes U+FFFD, and the message stays intact.
    const auto text = command_error_to_json(make_command_error("\xff", "plain message"));
    EXPECT_EQ(text, "{\"code\":\"\xEF\xBF\xBD\",\"message\":\"plain message\"}");
}

}  // namespace
}  // namespace zv::core
