#include "workspace/intentions_journal.hpp"

#include "workspace/private_stores.hpp"
#include "core/hash.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace zv::workspace {
namespace {

namespace fs = std::filesystem;
using telemetry::HostFailureKind;

core::Uuid wire_id(std::string_view text) { return *core::parse_uuid(text); }

ExerciseWireRequest valid_exercise() {
    return ExerciseWireRequest{
        .schema_version = 1,
        .action = ExerciseAction::create,
        .operation_id = wire_id("0a1b2c3d-4e5f-4061-8728-394a5b6c7d8e"),
        .session_id = wire_id("9e8d7c6b-5a49-4837-a261-504f3e2d1c0b"),
        .lap_id = wire_id("6f1c2d3e-4a5b-4c6d-8e7f-901234567890"),
        .sim = core::SimulatorKind::iracing,
        .expected_metadata_revision = "2024-02-29T12:34:56.123456Z",
        .compressed_sha256 = std::string(64, 'a'),
        .decoded_sha256 = std::string(64, '0'),
        .zone_index = 3,
        .expected_zone = {.start_dist_pct = 0.25, .end_dist_pct = 0.5},
        .name = "Turn 1 braking",
        .duration = 600,
        .tolerance = 0.05,
    };
}

TEST(ExerciseWire, ValidationRules) {
    struct Case {
        const char* name;
        std::function<void(ExerciseWireRequest&)> change;
        bool valid;
    };
    const std::vector<Case> cases{
        {"as built", [](ExerciseWireRequest&) {}, true},
        {"session is the lap", [](ExerciseWireRequest& r) { r.lap_id = r.session_id; }, false},
        {"nil operation", [](ExerciseWireRequest& r) { r.operation_id = core::Uuid{}; }, false},
        {"upper-case digest", [](ExerciseWireRequest& r) { r.decoded_sha256 = std::string(64, 'A'); }, false},
        {"63-digit digest", [](ExerciseWireRequest& r) { r.compressed_sha256.pop_back(); }, false},
        {"three fraction digits", [](ExerciseWireRequest& r) { r.expected_metadata_revision = "2024-02-29T12:34:56.123Z"; }, false},
        {"February 30", [](ExerciseWireRequest& r) { r.expected_metadata_revision = "2024-02-30T12:34:56.123456Z"; }, false},
        {"zone 511", [](ExerciseWireRequest& r) { r.zone_index = 511; }, true},
        {"zone 512", [](ExerciseWireRequest& r) { r.zone_index = 512; }, false},
        {"whole lap, start -0", [](ExerciseWireRequest& r) { r.expected_zone = {-0.0, 1.0}; }, true},
        {"empty zone", [](ExerciseWireRequest& r) { r.expected_zone = {0.5, 0.5}; }, false},
        {"120 characters", [](ExerciseWireRequest& r) {
             r.name.clear();
             for (int i = 0; i < 120; ++i) r.name += "\xC3\xA9";
         }, true},
        {"121 characters", [](ExerciseWireRequest& r) { r.name = std::string(121, 'x'); }, false},
        {"leading space", [](ExerciseWireRequest& r) { r.name = " Turn"; }, false},
        {"tab inside", [](ExerciseWireRequest& r) { r.name = "Turn\t1"; }, false},
        {"empty name", [](ExerciseWireRequest& r) { r.name.clear(); }, false},
        {"zero duration", [](ExerciseWireRequest& r) { r.duration = 0; }, false},
        {"tolerance 0.02", [](ExerciseWireRequest& r) { r.tolerance = 0.02; }, true},
        {"tolerance 0.3", [](ExerciseWireRequest& r) { r.tolerance = 0.3; }, true},
        {"tolerance 0.019", [](ExerciseWireRequest& r) { r.tolerance = 0.019; }, false},
        {"tolerance 0.31", [](ExerciseWireRequest& r) { r.tolerance = 0.31; }, false},
        {"schema 2", [](ExerciseWireRequest& r) { r.schema_version = 2; }, false},
    };
    for (const Case& c : cases) {
        ExerciseWireRequest request = valid_exercise();
        c.change(request);
        EXPECT_EQ(validate_exercise_wire_request(request), c.valid) << c.name;
    }
}

TEST(ExerciseWire, StrictReadingOfItsOwnText) {
    const ExerciseWireRequest request = valid_exercise();
    const std::string text = exercise_wire_to_json(request);
    EXPECT_EQ(text.substr(0, 40), R"({"schemaVersion":1,"action":"create","op)");
    EXPECT_NE(text.find(R"("expectedZone":{"startDistPct":0.25,"endDistPct":0.5})"), std::string::npos);
    EXPECT_NE(text.find(R"("duration":600.0,"tolerance":0.05})"), std::string::npos);
    const auto read = exercise_wire_from_json(text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(exercise_wire_to_json(*read), text);

    const auto edited = [&](std::string_view from, std::string_view to) {
        std::string copy = text;
        copy.replace(copy.find(from), from.size(), to);
        return copy;
    };
    for (const std::string& bad :
         {edited(R"("tolerance":0.05})", R"("tolerance":0.05,"extra":1})"), edited(R"(,"tolerance":0.05)", ""),
          edited("0a1b2c3d-4e5f", "0A1B2C3D-4E5F"), edited(R"("zoneIndex":3)", R"("zoneIndex":3.0)"),
          edited(R"("zoneIndex":3)", R"("zoneIndex":-1)"), edited(R"("sim":"iracing")", R"("sim":"iRacing")"),
          edited(R"("schemaVersion":1)", R"("schemaVersion":1,"schemaVersion":1)")}) {
        EXPECT_FALSE(exercise_wire_from_json(bad)) << bad;
    }
}

class IntentionsJournalTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(open_intentions_journal_at_startup(dir_.path())); }

    fs::path folder() const { return dir_ / kIntentionsFolder; }

    // An entry as the exercise preparation writes it.
    void add(const ExerciseWireRequest& request, std::string_view state, const core::OwnerScope& scope) {
        auto journal = open_intentions_journal(folder());
        ASSERT_TRUE(journal);
        const std::string wire = exercise_wire_to_json(request);
        ASSERT_TRUE(journal->execute("INSERT INTO intentions VALUES(?1,?2,?3,?4,?5,?6,?7)",
                                     scope.owner_id->to_string(), scope.environment, scope.workspace_id.to_string(),
                                     request.operation_id.to_string(), wire, core::sha256_hex(wire), state));
    }
    void add(const ExerciseWireRequest& request, std::string_view state) { add(request, state, scope_); }

    void run(const std::string& sql) {
        auto journal = open_intentions_journal(folder());
        ASSERT_TRUE(journal);
        ASSERT_TRUE(journal->execute_batch(sql));
    }

    test::TempDir dir_;
    core::OwnerScope scope_{.environment = "production:abc",
                            .workspace_id = wire_id("1b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0"),
                            .account_epoch = 4,
                            .owner_id = wire_id("7d444840-9dc0-41d2-912d-4b1f7c1b6a3e")};
};

TEST_F(IntentionsJournalTest, EntriesMoveBetweenPreparedAndDispatchedAndEnd) {
    const ExerciseWireRequest request = valid_exercise();
    add(request, "prepared");
    auto read = read_intention(folder(), scope_, request.operation_id);
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->dispatched);
    EXPECT_EQ(exercise_wire_to_json(read->request), exercise_wire_to_json(request));

    ASSERT_TRUE(set_intention_state(folder(), scope_, request.operation_id, true));
    EXPECT_TRUE(read_intention(folder(), scope_, request.operation_id)->dispatched);
    EXPECT_EQ(discard_prepared_intention(folder(), scope_, request.operation_id).error(), HostFailureKind::denied);
    EXPECT_TRUE(read_intention(folder(), scope_, request.operation_id));
    ASSERT_TRUE(delete_intention(folder(), scope_, request.operation_id));
    EXPECT_EQ(read_intention(folder(), scope_, request.operation_id).error(), HostFailureKind::invalid_data);
    EXPECT_EQ(delete_intention(folder(), scope_, request.operation_id).error(), HostFailureKind::invalid_data);
    EXPECT_EQ(set_intention_state(folder(), scope_, request.operation_id, true).error(), HostFailureKind::invalid_data);

    add(request, "prepared");
    ASSERT_TRUE(discard_prepared_intention(folder(), scope_, request.operation_id));

    core::OwnerScope signed_out = scope_;
    signed_out.owner_id.reset();
    EXPECT_EQ(read_intention(folder(), signed_out, request.operation_id).error(), HostFailureKind::denied);
    EXPECT_EQ(set_intention_state(folder(), signed_out, request.operation_id, true).error(), HostFailureKind::denied);
    EXPECT_EQ(delete_intention(folder(), signed_out, request.operation_id).error(), HostFailureKind::denied);
    EXPECT_EQ(find_dispatched_intention(folder(), signed_out, request.session_id, request.lap_id, 3).error(),
              HostFailureKind::denied);
}

TEST_F(IntentionsJournalTest, AnEntryThatDoesNotProveIsInvalid) {
    const ExerciseWireRequest request = valid_exercise();
    add(request, "dispatched");
    run("UPDATE intentions SET wire=replace(wire,'Turn 1','Turn 2')");
    EXPECT_EQ(read_intention(folder(), scope_, request.operation_id).error(), HostFailureKind::invalid_data);

    // Well formed and hashed, but filed under another operation.
    run("DELETE FROM intentions");
    add(request, "dispatched");
    run("UPDATE intentions SET operation='3f0e2d1c-0b9a-4877-a665-544332211000'");
    EXPECT_EQ(read_intention(folder(), scope_, wire_id("3f0e2d1c-0b9a-4877-a665-544332211000")).error(),
              HostFailureKind::invalid_data);
}

TEST_F(IntentionsJournalTest, FindsTheOneDispatchedRequestOfALapAndZone) {
    ExerciseWireRequest first = valid_exercise();
    add(first, "dispatched");
    ExerciseWireRequest prepared = valid_exercise();
    prepared.operation_id = wire_id("2b2b2b2b-2b2b-4b2b-8b2b-2b2b2b2b2b2b");
    add(prepared, "prepared");
    ExerciseWireRequest other_zone = valid_exercise();
    other_zone.operation_id = wire_id("3c3c3c3c-3c3c-4c3c-8c3c-3c3c3c3c3c3c");
    other_zone.zone_index = 4;
    add(other_zone, "dispatched");

    auto found = find_dispatched_intention(folder(), scope_, first.session_id, first.lap_id, 3);
    ASSERT_TRUE(found);
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->operation_id, first.operation_id);
    EXPECT_FALSE(*find_dispatched_intention(folder(), scope_, first.session_id, first.lap_id, 7));

    ExerciseWireRequest twin = valid_exercise();
    twin.operation_id = wire_id("4d4d4d4d-4d4d-4d4d-8d4d-4d4d4d4d4d4d");
    add(twin, "dispatched");
    EXPECT_EQ(find_dispatched_intention(folder(), scope_, first.session_id, first.lap_id, 3).error(),
              HostFailureKind::busy);
}

TEST_F(IntentionsJournalTest, AForeignOrOversizedJournalIsUnavailable) {
    const ExerciseWireRequest request = valid_exercise();
    add(request, "prepared");
    run("CREATE INDEX extra ON intentions(state)");
    EXPECT_EQ(read_intention(folder(), scope_, request.operation_id).error(), HostFailureKind::unavailable);
    run("DROP INDEX extra");
    ASSERT_TRUE(read_intention(folder(), scope_, request.operation_id));

    {
        std::ofstream wal(folder() / "intentions.sqlite-wal", std::ios::binary);
        wal << std::string(kIntentionsJournalMaxBytes + 1, '\0');
    }
    EXPECT_EQ(read_intention(folder(), scope_, request.operation_id).error(), HostFailureKind::unavailable);
    EXPECT_EQ(delete_intention(folder(), scope_, request.operation_id).error(), HostFailureKind::unavailable);
    fs::remove(folder() / "intentions.sqlite-wal");

    // A link anywhere above the journal.
    const fs::path linked = dir_ / "linked";
    fs::create_directory_symlink(folder(), linked);
    EXPECT_FALSE(path_free_of_reparse_links(linked / kIntentionsDatabase));
    EXPECT_EQ(read_intention(linked, scope_, request.operation_id).error(), HostFailureKind::unavailable);
    EXPECT_TRUE(path_free_of_reparse_links(folder() / "not-there" / "x"));
}

TEST(IntentionsJournalSchema, AnotherColumnOrderIsUnavailable) {
    test::TempDir dir;
    std::string reordered(kIntentionsTableSql);
    reordered.replace(reordered.find("owner TEXT NOT NULL,environment TEXT NOT NULL"),
                      std::string_view("owner TEXT NOT NULL,environment TEXT NOT NULL").size(),
                      "environment TEXT NOT NULL,owner TEXT NOT NULL");
    auto journal = open_intentions_journal(dir.path());
    ASSERT_TRUE(journal);
    ASSERT_TRUE(journal->execute_batch("PRAGMA application_id=1515079000; PRAGMA user_version=1; " + reordered));
    EXPECT_EQ(check_intentions_schema(*journal).error(), HostFailureKind::unavailable);
}

}  // namespace
}  // namespace zv::workspace
