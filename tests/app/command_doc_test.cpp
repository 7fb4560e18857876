// The descriptions the command rows carry for docs/ipc.md: how their texts
// read, and that each row's declared arguments are the ones its entry asks
// for, so that the reference cannot describe arguments the code does not take.

#include "app/command_doc.hpp"
#include "app/command_table.hpp"
#include "app/app_state.hpp"
#include "dispatch_call.hpp"
#include "fake_shell.hpp"
#include "storage/open.hpp"
#include "support/temp_dir.hpp"
#include "support/test_database.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <future>

namespace zv::app {
namespace {

using namespace std::chrono_literals;

TEST(CommandDoc, ArgumentsReadAsNameTypeAndOptionalMark) {
    using A = CommandArgument;
    struct Case {
        std::string_view args;
        std::vector<A> read;
    };
    const Case cases[] = {
        {"", {}},
        {"fileId: string", {A{"fileId", "string", true}}},
        {"filter?: FileFilter, limit: u32", {A{"filter", "FileFilter", false}, A{"limit", "u32", true}}},
        // A shape's own commas and optional marks stay inside its type.
        {"request: {fileIds?: string[], filter?: FileFilter}",
         {A{"request", "{fileIds?: string[], filter?: FileFilter}", true}}},
    };
    for (const auto& c : cases) EXPECT_EQ(command_arguments({.args = c.args}), c.read) << c.args;
    for (std::string_view bad : {"fileId", "fileId:", ": string", "a: x,, b: y"}) {
        EXPECT_FALSE(command_arguments({.args = bad})) << bad;
    }
    EXPECT_EQ(command_events({.events = "ibt:progress, ibt:file-activity"}),
              (std::vector<std::string_view>{"ibt:progress", "ibt:file-activity"}));
}

TEST(CommandDoc, TypeNamesAreCapitalisedIdentifiersOutsideQuotes) {
    EXPECT_EQ(named_types("LapReadReply {schemaVersion}; rejects with \"permissionDenied\" or {rejected: "
                          "ObjectiveReason}, UUID texts, LapReadReply[]"),
              (std::vector<std::string>{"LapReadReply", "ObjectiveReason"}));
    EXPECT_EQ(named_types("request: LapReadRequest, options?: HistoryDetailOptions {inventoryOffset}"),
              (std::vector<std::string>{"LapReadRequest", "HistoryDetailOptions"}));
}

// The reference defines every type a row names, and every type a definition
// names, so that a caller can build each request and read each answer; and
// it defines nothing that nothing names.
TEST(CommandDoc, EveryTypeNamedIsDefinedAndEveryDefinitionIsNamed) {
    std::map<std::string, bool, std::less<>> defined;  // name -> named somewhere
    for (const IpcType& type : ipc_types()) {
        std::string_view names = type.names;
        while (!names.empty()) {
            const auto comma = names.find(", ");
            EXPECT_TRUE(defined.emplace(std::string(names.substr(0, comma)), false).second) << names;
            names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 2);
        }
    }
    const auto check = [&defined](std::string_view text, std::string_view where) {
        for (const std::string& name : named_types(text)) {
            const auto it = defined.find(name);
            if (it == defined.end()) {
                ADD_FAILURE() << where << " names " << name << ", which the reference does not define";
            } else {
                it->second = true;
            }
        }
    };
    for (const CommandRow& row : command_table().rows()) {
        check(row.doc.args, row.name);
        check(row.doc.answer, row.name);
    }
    for (const IpcType& type : ipc_types()) check(type.shape, type.names);
    for (const auto& [name, named] : defined) EXPECT_TRUE(named) << name << " is defined but named nowhere";
}

// Every row that declares a required argument is refused, when called
// without arguments, for the first one it declares; the state the commands
// need is present, so nothing else is refused first and no body runs.
TEST(CommandDocArguments, DeclaredArgumentsAreTheOnesTheEntriesDecode) {
    test::TempDir dir;
    auto db = test::open_fresh_database(dir.path());
    ASSERT_TRUE(db) << db.error().text();
    testing::FakeShell app;
    app.add_window("main");
    app.services.app.place(std::make_shared<AppState>(*db));
    app.services.voice.host.place(std::make_shared<voice::VoiceCommandState>());

    std::size_t checked = 0;
    for (const CommandRow& row : command_table().rows()) {
        const auto args = command_arguments(row.doc);
        ASSERT_TRUE(args) << row.name << ": " << args.error();
        if (args->empty() || !args->front().required) continue;
        std::promise<shell::Answer> answered;
        Invocation inv;
        inv.command = std::string(row.name);
        inv.window_label = "main";
        inv.app = &app;
        inv.responder = shell::Responder([&](shell::Answer a) { answered.set_value(std::move(a)); }, "dropped");
        ASSERT_TRUE(dispatch_command(app, std::move(inv)));
        auto future = answered.get_future();
        ASSERT_EQ(future.wait_for(10s), std::future_status::ready) << row.name;
        const shell::Answer answer = future.get();
        EXPECT_FALSE(answer.ok) << row.name;
        EXPECT_EQ(answer.value, invalid_argument(row.name, args->front().name, "missing required key")) << row.name;
        ++checked;
    }
    EXPECT_GT(checked, 0u);
}

}  // namespace
}  // namespace zv::app
