#include "shell/protocol.hpp"

#include <gtest/gtest.h>

namespace zv::shell {
namespace {

TEST(ShellProtocol, ReadsRequestsWithDefaults) {
    auto minimal = parse_request(R"({"id":1,"cmd":"get_status"})");
    ASSERT_TRUE(minimal) << minimal.error().text;
    EXPECT_EQ(minimal->id, Json(1));
    EXPECT_EQ(minimal->command, "get_status");
    EXPECT_EQ(minimal->args, Json::object());
    EXPECT_EQ(minimal->window, "main");

    auto full = parse_request(R"({"id":"a-7","cmd":"x","args":{"k":[1,2]},"window":"divuved-overlay-editor"})");
    ASSERT_TRUE(full) << full.error().text;
    EXPECT_EQ(full->id, Json("a-7"));
    EXPECT_EQ(full->args["k"], Json::parse("[1,2]"));
    EXPECT_EQ(full->window, "divuved-overlay-editor");

    // Integer ids at both ends of 64 bits come back exactly as written.
    for (const char* id : {"18446744073709551615", "-9223372036854775808", "0"}) {
        auto r = parse_request(std::string(R"({"cmd":"x","id":)") + id + "}");
        ASSERT_TRUE(r) << id << ": " << r.error().text;
        EXPECT_EQ(answer_line(r->id, Answer{true, nullptr}), std::string(R"({"id":)") + id + R"(,"ok":null})" "\n");
    }
}

TEST(ShellProtocol, MalformedRequestsCarryTheirIdWhenItCanBeRead) {
    struct Case {
        const char* line;
        Json id;
    };
    const Case cases[] = {
        {"not json", nullptr},
        {R"({"id":1,"cmd":"x")", nullptr},                  // cut short
        {R"({"id":1,"id":2,"cmd":"x"})", nullptr},          // duplicate key
        {R"([1,"x"])", nullptr},                             // not an object
        {R"({"cmd":"x"})", nullptr},                         // no id
        {R"({"id":true,"cmd":"x"})", nullptr},               // id of the wrong type
        {R"({"id":99999999999999999999999,"cmd":"x"})", nullptr},  // id past 64 bits: would come back rounded
        {R"({"id":18446744073709551616,"cmd":"x"})", nullptr},
        {R"({"id":1.5,"cmd":"x"})", nullptr},                // a fraction
        {R"({"id":1e3,"cmd":"x"})", nullptr},
        {R"({"id":5})", 5},                                  // no command
        {R"({"id":5,"cmd":7})", 5},                          // command not a string
        {R"({"id":"q","cmd":"x","args":[1]})", "q"},         // arguments not an object
        {R"({"id":"q","cmd":"x","window":3})", "q"},         // label not a string
        {R"({"id":"q","cmd":"x","extra":0})", "q"},          // unknown field
        {"{\"id\":9,\"cmd\":\"\xff\"}", nullptr},            // not UTF-8
    };
    for (const auto& c : cases) {
        auto r = parse_request(c.line);
        ASSERT_FALSE(r) << c.line;
        EXPECT_EQ(r.error().id, c.id) << c.line;
        EXPECT_TRUE(r.error().text.starts_with("invalid request: ")) << r.error().text;
    }
}

TEST(ShellProtocol, WritesOneLinePerAnswerAndEvent) {
    EXPECT_EQ(answer_line(Json(3), Answer{true, Json("a\nb")}), "{\"id\":3,\"ok\":\"a\\nb\"}\n");
    EXPECT_EQ(answer_line("x", Answer{false, Json("permissionDenied")}), "{\"id\":\"x\",\"err\":\"permissionDenied\"}\n");
    EXPECT_EQ(answer_line(nullptr, Answer{true, nullptr}), "{\"id\":null,\"ok\":null}\n");
    EXPECT_EQ(event_line("divuved:window-shown", nullptr), "{\"event\":\"divuved:window-shown\",\"payload\":null}\n");
}

// The lines are written from the values without a line object around them;
// they must read exactly as that object's JSON would.
TEST(ShellProtocol, LinesAreTheJsonOfTheLineObject) {
    const Json nested = Json::parse(R"({"z":1,"a":[0.1,-2.5e-7,1e21,"\u00e9\t\"",{"k":null,"b":true}],"m":{}})");
    for (const Json& value : {nested, Json(18446744073709551615ULL), Json(-3), Json::array()}) {
        for (const bool ok : {true, false}) {
            Json line = Json::object();
            line["id"] = "a\"b";
            line[ok ? "ok" : "err"] = value;
            EXPECT_EQ(answer_line("a\"b", Answer{ok, value}), core::write_json(line) + "\n") << value.dump();
        }
        Json event = Json::object();
        event["event"] = "e\x01";
        event["payload"] = value;
        EXPECT_EQ(event_line("e\x01", value), core::write_json(event) + "\n") << value.dump();
    }
}

}  // namespace
}  // namespace zv::shell
