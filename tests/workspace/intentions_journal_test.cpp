/*
 * Takes exercise requests from their field rules, through their JSON text, to the journal rows
 * that keep them. The fixtures first create a journal with open_intentions_journal_at_startup() in
 * a fresh temp folder, and the calls under test then work on the folder inside it. Rows arrive
 * through prepare_intention() or by plain SQL in add(), which can build states that preparation
 * would not make. The failure kinds carry the meaning: denied for a missing owner or for
 * discarding a dispatched row, invalid_data for an absent or unproven row, busy for ambiguity or a
 * full table, unavailable for unexpected files or schema.
 */
#include "workspace/intentions_journal.hpp"

#include "workspace/private_stores.hpp"
#include "core/hash.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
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

// The parse result is dereferenced unchecked, so the text must be a well-formed UUID literal.
core::Uuid wire_id(std::string_view text) { return *core::parse_uuid(text); }

// The baseline that the tests alter, so it has to pass validation itself. Its session and lap ids
// differ, both digests have 64 lower-case hex digits, and the revision has six fraction digits and
// a real leap day, 29 February 2024.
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
             // These two bytes are one UTF-8 character, so the name has 120 characters in 240
             // bytes and still passes. The next case fails with 121 characters in only 121 bytes,
             // which shows that characters are counted, not bytes.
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
        // A new copy for each case keeps one change from leaking into the next.
        ExerciseWireRequest request = valid_exercise();
        c.change(request);
        EXPECT_EQ(validate_exercise_wire_request(request), c.valid) << c.name;
    }
}

// Pins the written form first, then shows that the reader turns down small departures from it. The
// exact bytes matter because a journal row stores a digest of this text.
TEST(ExerciseWire, StrictReadingOfItsOwnText) {
    const ExerciseWireRequest request = valid_exercise();
    const std::string text = exercise_wire_to_json(request);
    // The first 40 characters end just inside the third key, so this fixes the key order at the
    // start: schemaVersion, action, then a key beginning with op.
    EXPECT_EQ(text.substr(0, 40), R"({"schemaVersion":1,"action":"create","op)");
    EXPECT_NE(text.find(R"("expectedZone":{"startDistPct":0.25,"endDistPct":0.5})"), std::string::npos);
    // A whole-number duration is written as 600.0, and the closing brace in the pattern shows that
    // tolerance is the last key.
    EXPECT_NE(text.find(R"("duration":600.0,"tolerance":0.05})"), std::string::npos);
    const auto read = exercise_wire_from_json(text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(exercise_wire_to_json(*read), text);

    // Replaces the first occurrence of from in a copy. The pattern has to occur in the text:
    // otherwise find() gives npos and replace() throws std::out_of_range.
    const auto edited = [&](std::string_view from, std::string_view to) {
        std::string copy = text;
        copy.replace(copy.find(from), from.size(), to);
        return copy;
    };
    // Each text departs from the good one in one respect: an added key, a missing key, upper-case
    // hex in an id, 3.0 or -1 as the zone index, another letter case in the simulator name, or a
    // repeated key. The repeated schemaVersion has the value 1 both times, so it is the repetition
    // itself that is refused.
    for (const std::string& bad :
         {edited(R"("tolerance":0.05})", R"("tolerance":0.05,"extra":1})"), edited(R"(,"tolerance":0.05)", ""),
          edited("0a1b2c3d-4e5f", "0A1B2C3D-4E5F"), edited(R"("zoneIndex":3)", R"("zoneIndex":3.0)"),
          edited(R"("zoneIndex":3)", R"("zoneIndex":-1)"), edited(R"("sim":"iracing")", R"("sim":"iRacing")"),
          edited(R"("schemaVersion":1)", R"("schemaVersion":1,"schemaVersion":1)")}) {
        EXPECT_FALSE(exercise_wire_from_json(bad)) << bad;
    }
}

// Operation id and action change together here and the requests still match, whereas a tolerance
// of 0.06 instead of 0.05 is enough to separate them.
TEST(ExerciseWire, SameExerciseIgnoresOnlyTheActionAndOperation) {
    const ExerciseWireRequest request = valid_exercise();
    ExerciseWireRequest renewed = request;
    renewed.operation_id = wire_id("5e5e5e5e-5e5e-4e5e-8e5e-5e5e5e5e5e5e");
    renewed.action = ExerciseAction::status;
    EXPECT_TRUE(is_same_exercise(request, renewed));
    ExerciseWireRequest other = request;
    other.tolerance = 0.06;
    EXPECT_FALSE(is_same_exercise(request, other));
    ExerciseWireRequest not_a_number = request;
    // NaN is unequal to itself, so a request that holds one does not match even when both
    // arguments are the same object.
    not_a_number.duration = std::nan("");
    EXPECT_FALSE(is_same_exercise(not_a_number, not_a_number));

    // The parsed-value reading is the text reading.
    const auto value = core::parse_strict(exercise_wire_to_json(request));
    ASSERT_TRUE(value);
    const auto read = exercise_wire_from_value(*value);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(exercise_wire_to_json(*read), exercise_wire_to_json(request));
    // The parsed value is const, so the extra key goes into a copy. It sits in the nested zone
    // object, which shows that unknown keys are refused below the top level too.
    core::Json extra = *value;
    extra["expectedZone"]["width"] = 0.25;
    EXPECT_FALSE(exercise_wire_from_value(extra));
}

// Gives each test its own temp folder with an empty journal, and a scope that has an owner. A
// fatal failure in SetUp() keeps the test body from running, so the tests may count on the journal
// being there.
class IntentionsJournalTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(open_intentions_journal_at_startup(dir_.path())); }

    // The start-up call takes the data folder, while the calls that read and change entries take
    // this folder inside it.
    fs::path folder() const { return dir_ / kIntentionsFolder; }

    // An entry as the exercise preparation writes it.
    void add(const ExerciseWireRequest& request, std::string_view state, const core::OwnerScope& scope) {
        // Writes straight to the table, so it can store a dispatched row, or a second one for the
        // same zone, without going through prepare_intention(). The values are bound by position:
        // owner, environment, workspace, operation, wire, digest, state. The scope must have an
        // owner, because owner_id is dereferenced unchecked.
        auto journal = open_intentions_journal(folder());
        ASSERT_TRUE(journal);
        // One string is both stored and hashed, so the digest fits the row until a test changes
        // either of them.
        const std::string wire = exercise_wire_to_json(request);
        ASSERT_TRUE(journal->execute("INSERT INTO intentions VALUES(?1,?2,?3,?4,?5,?6,?7)",
                                     scope.owner_id->to_string(), scope.environment, scope.workspace_id.to_string(),
                                     request.operation_id.to_string(), wire, core::sha256_hex(wire), state));
    }
    void add(const ExerciseWireRequest& request, std::string_view state) { add(request, state, scope_); }

    // Goes through open_intentions_journal(), which does not refuse a changed schema; that is how
    // a test can add an index and drop it again later. A failed ASSERT leaves only this helper,
    // and the calling test carries on.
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

// Follows one operation id through its life: prepared, dispatched, deleted, then prepared again
// and discarded. Discarding works only on the prepared entry, while delete_intention() also
// removes a dispatched one.
TEST_F(IntentionsJournalTest, EntriesMoveBetweenPreparedAndDispatchedAndEnd) {
    const ExerciseWireRequest request = valid_exercise();
    add(request, "prepared");
    auto read = read_intention(folder(), scope_, request.operation_id);
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->dispatched);
    EXPECT_EQ(exercise_wire_to_json(read->request), exercise_wire_to_json(request));

    ASSERT_TRUE(set_intention_state(folder(), scope_, request.operation_id, true));
    EXPECT_TRUE(read_intention(folder(), scope_, request.operation_id)->dispatched);
    // Once dispatched, the entry can't be discarded, and the read that follows shows that the
    // refusal left the row in place.
    EXPECT_EQ(discard_prepared_intention(folder(), scope_, request.operation_id).error(), HostFailureKind::denied);
    EXPECT_TRUE(read_intention(folder(), scope_, request.operation_id));
    ASSERT_TRUE(delete_intention(folder(), scope_, request.operation_id));
    // An absent row is reported as invalid_data by reading, deleting and setting the state alike,
    // so this kind does not by itself mean that a row was damaged.
    EXPECT_EQ(read_intention(folder(), scope_, request.operation_id).error(), HostFailureKind::invalid_data);
    EXPECT_EQ(delete_intention(folder(), scope_, request.operation_id).error(), HostFailureKind::invalid_data);
    EXPECT_EQ(set_intention_state(folder(), scope_, request.operation_id, true).error(), HostFailureKind::invalid_data);

    // The same operation id can be stored again, because the deletion removed its row.
    add(request, "prepared");
    ASSERT_TRUE(discard_prepared_intention(folder(), scope_, request.operation_id));

    // The row was discarded just above, yet the answers are denied and not invalid_data: a missing
    // owner decides the result before the absence of the row does.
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
    // The new name is as valid as the old one, but the digest column still belongs to the old
    // text. The mismatch alone makes the entry invalid.
    run("UPDATE intentions SET wire=replace(wire,'Turn 1','Turn 2')");
    EXPECT_EQ(read_intention(folder(), scope_, request.operation_id).error(), HostFailureKind::invalid_data);

    // Well formed and hashed, but filed under another operation.
    run("DELETE FROM intentions");
    add(request, "dispatched");
    run("UPDATE intentions SET operation='3f0e2d1c-0b9a-4877-a665-544332211000'");
    // The lookup has to use the new id. The old one would also give invalid_data, but merely
    // because no row has it any more, and that would not test the disagreement between the column
    // and the wire text.
    EXPECT_EQ(read_intention(folder(), scope_, wire_id("3f0e2d1c-0b9a-4877-a665-544332211000")).error(),
              HostFailureKind::invalid_data);
}

// Three rows share a session and lap: a dispatched and a prepared one for zone 3, and a dispatched
// one for zone 4. Only the first may be found for zone 3, so both the state and the zone have to
// count.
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
    // There are two layers to check: the outer result says whether the search worked, the inner
    // one whether it found a request. Zone 7 below succeeds with an empty inner value.
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->operation_id, first.operation_id);
    EXPECT_FALSE(*find_dispatched_intention(folder(), scope_, first.session_id, first.lap_id, 7));

    ExerciseWireRequest twin = valid_exercise();
    twin.operation_id = wire_id("4d4d4d4d-4d4d-4d4d-8d4d-4d4d4d4d4d4d");
    add(twin, "dispatched");
    // With two dispatched rows for the same lap and zone, the search answers busy and does not
    // pick one of them.
    EXPECT_EQ(find_dispatched_intention(folder(), scope_, first.session_id, first.lap_id, 3).error(),
              HostFailureKind::busy);
}

TEST_F(IntentionsJournalTest, AForeignOrOversizedJournalIsUnavailable) {
    const ExerciseWireRequest request = valid_exercise();
    add(request, "prepared");
    run("CREATE INDEX extra ON intentions(state)");
    // The extra index leaves the rows untouched, but the schema no longer matches, so reading
    // refuses the whole journal. The read after the drop shows that the same entry is good again.
    EXPECT_EQ(read_intention(folder(), scope_, request.operation_id).error(), HostFailureKind::unavailable);
    run("DROP INDEX extra");
    ASSERT_TRUE(read_intention(folder(), scope_, request.operation_id));

    {
        // The main file stays small; a side file one byte over the limit is enough to make the
        // journal unavailable.
        std::ofstream wal(folder() / "intentions.sqlite-wal", std::ios::binary);
        wal << std::string(kIntentionsJournalMaxBytes + 1, '\0');
    }
    EXPECT_EQ(read_intention(folder(), scope_, request.operation_id).error(), HostFailureKind::unavailable);
    EXPECT_EQ(delete_intention(folder(), scope_, request.operation_id).error(), HostFailureKind::unavailable);
    // Must go before the link check, or the oversized file could cause the refusal expected there.
    fs::remove(folder() / "intentions.sqlite-wal");

    // A link anywhere above the journal.
    const fs::path linked = dir_ / "linked";
    // The link leads to the very folder that was just read without trouble, so the link itself is
    // the reason for the refusal.
    fs::create_directory_symlink(folder(), linked);
    EXPECT_FALSE(path_free_of_reparse_links(linked / kIntentionsDatabase));
    EXPECT_EQ(read_intention(linked, scope_, request.operation_id).error(), HostFailureKind::unavailable);
    // Path parts that do not exist count as free of links, so a path can be checked before
    // anything is created there.
    EXPECT_TRUE(path_free_of_reparse_links(folder() / "not-there" / "x"));
}

TEST_F(IntentionsJournalTest, AFolderInPlaceOfTheJournalIsUnavailableAndLeftAsItIs) {
    const ExerciseWireRequest request = valid_exercise();
    fs::remove(folder() / kIntentionsDatabase);
    fs::create_directory(folder() / kIntentionsDatabase);
    // The file inside makes the folder non-empty and gives the last check something to look for:
    // the refused calls must neither delete nor replace what they found.
    std::ofstream(folder() / kIntentionsDatabase / "kept") << "x";
    EXPECT_EQ(read_intention(folder(), scope_, request.operation_id).error(), HostFailureKind::unavailable);
    EXPECT_EQ(set_intention_state(folder(), scope_, request.operation_id, true).error(),
              HostFailureKind::unavailable);
    EXPECT_EQ(delete_intention(folder(), scope_, request.operation_id).error(), HostFailureKind::unavailable);
    EXPECT_TRUE(fs::is_directory(folder() / kIntentionsDatabase));
    EXPECT_TRUE(fs::exists(folder() / kIntentionsDatabase / "kept"));
}

// Builds its journal by hand, without the start-up call, which would already have created the
// expected table.
TEST(IntentionsJournalSchema, AnotherColumnOrderIsUnavailable) {
    test::TempDir dir;
    std::string reordered(kIntentionsTableSql);
    // Swaps the first two columns and leaves the rest of the statement as it is. Column order
    // matters because rows are inserted by position.
    reordered.replace(reordered.find("owner TEXT NOT NULL,environment TEXT NOT NULL"),
                      std::string_view("owner TEXT NOT NULL,environment TEXT NOT NULL").size(),
                      "environment TEXT NOT NULL,owner TEXT NOT NULL");
    auto journal = open_intentions_journal(dir.path());
    ASSERT_TRUE(journal);
    // 1515079000 is 0x5A4E4558, the application id a new journal carries. With that and the
    // version right, the column order is the one thing left to refuse.
    ASSERT_TRUE(journal->execute_batch("PRAGMA application_id=1515079000; PRAGMA user_version=1; " + reordered));
    EXPECT_EQ(check_intentions_schema(*journal).error(), HostFailureKind::unavailable);
}

}  // namespace
}  // namespace zv::workspace

namespace zv::workspace {
namespace {

// Inherits the journal, scope and helpers of the base fixture, so these tests also start from an
// empty table.
class IntentionsPreparationTest : public IntentionsJournalTest {
protected:
    // Changes nothing but the operation id, so the result still counts as the same exercise under
    // is_same_exercise().
    ExerciseWireRequest renewed(const ExerciseWireRequest& request, std::string_view operation) {
        ExerciseWireRequest copy = request;
        copy.operation_id = wire_id(operation);
        return copy;
    }
    // Counts the rows of all scopes together, and dereferences the query result unchecked, so it
    // needs a readable journal.
    std::int64_t rows() {
        auto journal = open_intentions_journal(folder());
        return *journal->query_value<std::int64_t>("SELECT count(*) FROM intentions");
    }
};

TEST_F(IntentionsPreparationTest, AnExerciseIsKeptOnceAndADispatchedZoneWins) {
    const ExerciseWireRequest request = valid_exercise();
    auto first = prepare_intention(folder(), scope_, request);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->dispatched);
    EXPECT_TRUE(read_intention(folder(), scope_, request.operation_id));

    // The same exercise under a new operation id is the kept one.
    auto again = prepare_intention(folder(), scope_, renewed(request, "5e5e5e5e-5e5e-4e5e-8e5e-5e5e5e5e5e5e"));
    ASSERT_TRUE(again);
    // The answer carries the kept operation id, not the one passed in, so a caller has to go on
    // with the returned request.
    EXPECT_EQ(again->request.operation_id, request.operation_id);
    EXPECT_EQ(rows(), 1);

    // Another tolerance is another exercise on the same lap and zone.
    ExerciseWireRequest tighter = renewed(request, "6f6f6f6f-6f6f-4f6f-8f6f-6f6f6f6f6f6f");
    tighter.tolerance = 0.03;
    ASSERT_TRUE(prepare_intention(folder(), scope_, tighter));
    EXPECT_EQ(rows(), 2);

    // Once one of them is dispatched, any preparation for that zone answers it.
    ASSERT_TRUE(set_intention_state(folder(), scope_, tighter.operation_id, true));
    ExerciseWireRequest looser = renewed(request, "7a7a7a7a-7a7a-4a7a-8a7a-7a7a7a7a7a7a");
    looser.tolerance = 0.2;
    // Tolerance 0.2 equals neither the kept 0.05 nor the dispatched 0.03, so this answer can't
    // come from matching exercises; it comes from the dispatched row on the same lap and zone.
    auto dispatched = prepare_intention(folder(), scope_, looser);
    ASSERT_TRUE(dispatched);
    EXPECT_TRUE(dispatched->dispatched);
    EXPECT_EQ(dispatched->request.operation_id, tighter.operation_id);
    EXPECT_EQ(rows(), 2);
}

// One row for the fixture's owner and 31 for another owner make 32. The first owner is then
// refused with a single row of its own, so the limit applies to the whole table.
TEST_F(IntentionsPreparationTest, TheJournalHoldsThirtyTwoRowsOfAnyScope) {
    const ExerciseWireRequest request = valid_exercise();
    ASSERT_TRUE(prepare_intention(folder(), scope_, request));
    core::OwnerScope other = scope_;
    other.owner_id = wire_id("8b8b8b8b-8b8b-4b8b-8b8b-8b8b8b8b8b8b");
    for (int i = 0; i < 31; ++i) {
        ExerciseWireRequest zone = valid_exercise();
        zone.operation_id = core::new_uuid_v4();
        // Zones 10 to 40 are all different, so no preparation is answered with an earlier row and
        // each adds one. They also stay clear of zones 3 and 7, which are used outside the loop.
        zone.zone_index = static_cast<std::uint32_t>(i + 10);
        ASSERT_TRUE(prepare_intention(folder(), other, zone)) << i;
    }
    ExerciseWireRequest full = renewed(request, "9c9c9c9c-9c9c-4c9c-8c9c-9c9c9c9c9c9c");
    full.zone_index = 7;
    EXPECT_EQ(prepare_intention(folder(), scope_, full).error(), HostFailureKind::busy);
    // The kept exercise is still answered.
    auto kept = prepare_intention(folder(), scope_, renewed(request, "5e5e5e5e-5e5e-4e5e-8e5e-5e5e5e5e5e5e"));
    // A full table refuses new rows only; an exercise that is already kept needs none, so it is
    // still answered.
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->request.operation_id, request.operation_id);
    EXPECT_EQ(rows(), 32);
}

// Goes through the refusals in turn, with rows() confirming that the table still holds just the
// two rows added by hand.
TEST_F(IntentionsPreparationTest, RefusalsChangeNothing) {
    const ExerciseWireRequest request = valid_exercise();
    ExerciseWireRequest other_zone = renewed(request, "5e5e5e5e-5e5e-4e5e-8e5e-5e5e5e5e5e5e");
    other_zone.zone_index = 9;

    // A row of the scope that does not prove refuses every preparation in it.
    add(request, "prepared");
    // The digest is well formed but belongs to other text. The request prepared next is valid and
    // for another zone, and is refused all the same.
    run("UPDATE intentions SET digest='" + std::string(64, 'f') + "'");
    EXPECT_EQ(prepare_intention(folder(), scope_, other_zone).error(), HostFailureKind::invalid_data);
    // Puts the right digest back; otherwise invalid_data would hide the busy answer expected
    // below.
    run("UPDATE intentions SET digest='" + core::sha256_hex(exercise_wire_to_json(request)) + "'");
    // Two dispatched rows for one lap and zone.
    add(renewed(request, "6f6f6f6f-6f6f-4f6f-8f6f-6f6f6f6f6f6f"), "dispatched");
    run("UPDATE intentions SET state='dispatched'");
    EXPECT_EQ(prepare_intention(folder(), scope_, renewed(request, "7a7a7a7a-7a7a-4a7a-8a7a-7a7a7a7a7a7a")).error(),
              HostFailureKind::busy);
    EXPECT_EQ(rows(), 2);

    core::OwnerScope signed_out = scope_;
    signed_out.owner_id.reset();
    EXPECT_EQ(prepare_intention(folder(), signed_out, other_zone).error(), HostFailureKind::denied);

    ExerciseWireRequest oversized = other_zone;
    // The name also breaks the 120-character rule, but the answer is too_large, so the size is
    // what gets reported.
    oversized.name = std::string(9000, 'x');
    EXPECT_EQ(prepare_intention(folder(), scope_, oversized).error(), HostFailureKind::too_large);
    EXPECT_EQ(rows(), 2);
}

TEST_F(IntentionsPreparationTest, AFolderInPlaceOfAJournalFileIsUnavailable) {
    const ExerciseWireRequest request = valid_exercise();
    ASSERT_TRUE(prepare_intention(folder(), scope_, request));
    // Each side name is tried alone: the empty folder is removed at the end of a round, before the
    // next one is made.
    for (const std::string_view side : {"-journal", "-wal"}) {
        const fs::path in_place = folder() / (std::string(kIntentionsDatabase) + std::string(side));
        fs::create_directory(in_place);
        EXPECT_EQ(read_intention(folder(), scope_, request.operation_id).error(), HostFailureKind::unavailable) << side;
        EXPECT_EQ(prepare_intention(folder(), scope_, request).error(), HostFailureKind::unavailable) << side;
        fs::remove(in_place);
    }
    // The journal itself a folder: unavailable, at start-up too, and nothing is made in its place.
    test::TempDir other;
    // This temp folder never had a journal. prepare_intention() gets the inner folder and the
    // start-up call the outer one, and neither may replace the folder that has the journal's name.
    const fs::path journal_folder = other / kIntentionsFolder;
    fs::create_directories(journal_folder / kIntentionsDatabase);
    EXPECT_EQ(prepare_intention(journal_folder, scope_, request).error(), HostFailureKind::unavailable);
    EXPECT_FALSE(open_intentions_journal_at_startup(other.path()));
    EXPECT_TRUE(fs::is_directory(journal_folder / kIntentionsDatabase));
}

}  // namespace
}  // namespace zv::workspace
