/*
 * Loads and saves the programme button bindings in real temporary folders and checks the file, the
 * state in memory and the listener together. A save first judges the candidate, then replaces the
 * file, then hands the new pair to the listener under the state lock, and announces the change
 * once the lock is released. RecordingListener observes that order from inside its callbacks. The
 * failure tests stop a save at the judging or the writing step and check that nothing after that
 * step took place.
 */
#include "programmes/bindings.hpp"
#include "programmes/bindings_state.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace zv::programmes {
namespace {

namespace fs = std::filesystem;
using Code = BindingError::Code;

// A valid device id is raw: followed by 64 lowercase hex digits; the same id in capitals is
// refused further down.
const std::string kDevice = "raw:" + std::string(64, 'c');
const ControlBinding kF1{kDevice, "key:59:normal"};
const ControlBinding kF2{kDevice, "key:60:normal"};
const ControlBinding kButton{kDevice, "hid:3:9:1:0"};

// Reads in binary so that comparisons see the exact bytes. A file that cannot be opened gives an
// empty string, the same as an empty file.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Records what the save asks of the listener, and whether the state lock was
// held at that moment.
class RecordingListener final : public ProgrammeButtonListener {
public:
    explicit RecordingListener(ProgrammeBindingsState& state) : state_(state) {}

    std::vector<ControlBinding> push_to_talk_controls() override { return push_to_talk; }
    ListenerView view() override { return shown; }
    // Reads the file back during the call, so applied_on_disk is true only if the new pair was
    // written before the listener heard of it. Text that does not load counts as an empty pair.
    // Both flags describe the latest call only, while applied keeps every pair in order.
    void apply_bindings(const ProgramBindings& bindings) override {
        applied.push_back(bindings);
        applied_on_disk = program_bindings_from_text(slurp(state_.path())).value_or(ProgramBindings{}) == bindings;
        applied_under_lock = !lock_is_free();
        // Stands in for cancelling a detection. A view built after this call shows none, whereas
        // one taken before it would still carry the old record, which is how the test tells the
        // two orders apart.
        shown.detection.reset();
    }
    void bindings_changed() override {
        ++changes;
        changed_under_lock = !lock_is_free();
    }
    // The save says nothing of a programme.
    void programme_changed() override { ADD_FAILURE() << "a save is no programme change"; }
    // The save never starts a detection.
    std::expected<void, BindingError> start_detection(ProgrammeButtonAction) override {
        return std::unexpected(BindingError{BindingError::Code::input_unavailable});
    }

    std::vector<ControlBinding> push_to_talk;
    ListenerView shown;
    std::vector<ProgramBindings> applied;
    bool applied_on_disk = false;
    bool applied_under_lock = false;
    // Starts as true, unlike the two flags above, because the tests expect false: a save that
    // never called bindings_changed would then fail the check instead of passing by default.
    bool changed_under_lock = true;
    int changes = 0;

private:
    bool lock_is_free() {
        if (!state_.mutex().try_lock()) return false;
        state_.mutex().unlock();
        return true;
    }
    // Not owned: the state has to outlive the listener, so each test creates the state first.
    ProgrammeBindingsState& state_;
};

// Each case builds one path in a folder of its own and loads it twice: directly, to see the exact
// problem, and through the state, which turns a problem into an empty pair. The bytes are compared
// afterwards, because starting empty must not overwrite a file that someone may still want to
// repair.
TEST(ProgrammeBindingsFile, BadFilesStartEmptyAndStayAsTheyWere) {
    const std::string valid = program_bindings_text({.repeat = kF1});
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        // No value means that the file loads and gives repeat = kF1.
        std::optional<BindingsFileProblem> problem;
    };
    // The inner function copies contents, since it runs long after the call that made it has
    // returned.
    const auto text = [](std::string contents) {
        return [contents](const fs::path& p) { std::ofstream(p, std::ios::binary) << contents; };
    };
    // Malformed covers text with the wrong shape, version or keys; invalid covers well-formed text
    // whose bindings break a rule, such as one control in both slots. The text over the limit is
    // valid JSON padded with spaces to exactly one byte more than the limit, so its size alone is
    // what refuses it.
    const std::vector<Case> cases = {
        {"valid", text(valid), std::nullopt},
        {"missing", [](const fs::path&) {}, BindingsFileProblem::missing},
        {"truncated", text(valid.substr(0, valid.size() / 2)), BindingsFileProblem::malformed},
        {"not JSON", text("repeat=F1"), BindingsFileProblem::malformed},
        {"empty", text(""), BindingsFileProblem::malformed},
        {"array", text("[]"), BindingsFileProblem::malformed},
        {"array of the fields", text("[1,null,null]"), BindingsFileProblem::malformed},
        {"other version", text(R"({"schemaVersion":2,"repeat":null,"skip":null})"), BindingsFileProblem::malformed},
        {"unknown key", text(R"({"schemaVersion":1,"hold":1})"), BindingsFileProblem::malformed},
        {"duplicate key", text(R"({"schemaVersion":1,"skip":null,"skip":null})"), BindingsFileProblem::malformed},
        {"bad device", text(R"({"schemaVersion":1,"repeat":{"deviceStableId":"kbd","controlId":"key:59:normal"}})"),
         BindingsFileProblem::invalid},
        {"same control twice", text(program_bindings_text({.repeat = kF1, .skip = kF1})),
         BindingsFileProblem::invalid},
        {"over the limit", text(valid + std::string(kProgramBindingsFileLimit + 1 - valid.size(), ' ')),
         BindingsFileProblem::too_large},
        {"link",
         [&valid](const fs::path& p) {
             // The link's target holds a valid text, so the refusal can only come from the path
             // being a link.
             std::ofstream(p.string() + ".real", std::ios::binary) << valid;
             fs::create_symlink(p.string() + ".real", p);
         },
         BindingsFileProblem::not_regular},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }, BindingsFileProblem::not_regular},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempDir dir;
        const fs::path path = dir / kProgramBindingsFileName;
        c.make(path);
        // is_regular_file follows links, so for the link case this reads the target. The missing
        // file and the folder have no bytes to compare and are left out by the same test below.
        const std::string before = fs::is_regular_file(path) ? slurp(path) : "";

        auto loaded = load_program_bindings(path);
        if (c.problem) {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error(), *c.problem);
        } else {
            ASSERT_TRUE(loaded);
            EXPECT_EQ(*loaded, ProgramBindings{.repeat = kF1});
        }
        // The state does not pass the problem on: whatever load_program_bindings refused shows up
        // here as an empty pair.
        const auto state = ProgrammeBindingsState::load(path);
        EXPECT_EQ(state->bindings(), loaded.value_or(ProgramBindings{}));
        if (fs::is_regular_file(path)) {
            EXPECT_EQ(slurp(path), before);
        }
    }
}

class ProgrammeBindingSave : public ::testing::Test {
protected:
    // The nested folder does not exist when a test starts, so the first save has to create it.
    fs::path path() const { return dir_ / "nested" / kProgramBindingsFileName; }

    test::TempDir dir_;
};

TEST_F(ProgrammeBindingSave, WritesTheFileThenAppliesThePair) {
    auto state = ProgrammeBindingsState::load(path());
    RecordingListener listener(*state);
    listener.shown.listening = true;
    // A detection is put in place beforehand; without it, the null in the view below would prove
    // nothing.
    listener.shown.detection = DetectionRecord{};

    // The returned view is built from the state after the save, so it can be checked for the new
    // binding at once.
    auto view = save_programme_binding(*state, &listener, ProgrammeButtonAction::repeat, kF1);
    ASSERT_TRUE(view) << binding_error_json(view.error()).dump();
    EXPECT_EQ(slurp(path()), program_bindings_text({.repeat = kF1}));
    ASSERT_EQ(listener.applied.size(), 1u);
    EXPECT_EQ(listener.applied[0], ProgramBindings{.repeat = kF1});
    EXPECT_TRUE(listener.applied_on_disk);
    EXPECT_TRUE(listener.applied_under_lock);
    EXPECT_EQ(listener.changes, 1);
    // The change is announced outside the lock, so a receiver that asks for the bindings in
    // response does not meet a lock still held by the save.
    EXPECT_FALSE(listener.changed_under_lock);
    EXPECT_EQ((*view)["repeat"]["controlId"], "key:59:normal");
    EXPECT_TRUE((*view)["listening"].get<bool>());
    // The running detection was cancelled by the save.
    EXPECT_TRUE((*view)["detection"].is_null());

    // Clearing the other way round keeps the slot that was set.
    ASSERT_TRUE(save_programme_binding(*state, &listener, ProgrammeButtonAction::skip, kButton));
    // No control means clear this slot. The file went from repeat = F1, to both slots set, to skip
    // alone, so each save has to carry over the slot it was not asked to change.
    auto cleared = save_programme_binding(*state, &listener, ProgrammeButtonAction::repeat, std::nullopt);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(slurp(path()), program_bindings_text({.skip = kButton}));
    EXPECT_TRUE((*cleared)["repeat"].is_null());
    EXPECT_EQ((*cleared)["skip"]["controlId"], "hid:3:9:1:0");
    // A fresh start reads what was saved.
    EXPECT_EQ(ProgrammeBindingsState::load(path())->bindings(), ProgramBindings{.skip = kButton});
}

TEST_F(ProgrammeBindingSave, RefusalsChangeNothing) {
    auto state = ProgrammeBindingsState::load(path());
    RecordingListener listener(*state);
    // One save that works sets the baseline: skip holds F2, with one applied pair and one change.
    // Both counts must still be 1 after the four refusals.
    ASSERT_TRUE(save_programme_binding(*state, &listener, ProgrammeButtonAction::skip, kF2));
    const std::string saved = slurp(path());
    // Set only after the first save, so the button is taken by push-to-talk and by neither slot.
    listener.push_to_talk = {kButton};

    struct Case {
        ControlBinding candidate;
        BindingError error;
    };
    // All four are tried on repeat, which is empty, so none is refused for what that slot holds.
    // The error names the action that owns the control where there is one; a typing key or a bad
    // device id has no owner to name.
    const std::vector<Case> cases = {
        {kF2, {Code::control_already_bound, InputRouteAction::skip}},
        {kButton, {Code::control_already_bound, InputRouteAction::push_to_talk}},
        {ControlBinding{kDevice, "key:16:normal"}, {Code::typing_key}},
        {ControlBinding{"raw:" + std::string(64, 'C'), "key:59:normal"}, {Code::invalid_binding}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.candidate.control_id);
        auto refused = save_programme_binding(*state, &listener, ProgrammeButtonAction::repeat, c.candidate);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
    }
    EXPECT_EQ(slurp(path()), saved);
    EXPECT_EQ(state->bindings(), ProgramBindings{.skip = kF2});
    EXPECT_EQ(listener.applied.size(), 1u);
    EXPECT_EQ(listener.changes, 1);
}

TEST_F(ProgrammeBindingSave, StorageFailureKeepsFileAndState) {
    // The bindings file's name is taken by a folder holding a file: the final
    // move cannot replace it.
    fs::create_directories(path() / "keep");
    // The state is built directly with a pair, because loading from this path would find a folder
    // and start empty. Keeping F2 afterwards shows that memory is changed only once the file has
    // been written.
    auto state = std::make_shared<ProgrammeBindingsState>(path(), ProgramBindings{.skip = kF2});
    RecordingListener listener(*state);
    auto refused = save_programme_binding(*state, &listener, ProgrammeButtonAction::repeat, kF1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), BindingError{Code::storage});
    EXPECT_TRUE(fs::is_directory(path() / "keep"));
    EXPECT_EQ(state->bindings(), ProgramBindings{.skip = kF2});
    EXPECT_TRUE(listener.applied.empty());
    EXPECT_EQ(listener.changes, 0);
    // No temporary file is left beside it.
    for (const auto& entry : fs::directory_iterator(path().parent_path())) EXPECT_EQ(entry.path(), path());

    // A text over the file limit is never written, whatever it holds.
    const fs::path plain_path = dir_ / kProgramBindingsFileName;
    std::ofstream(plain_path) << "previous";
    // Storing is called directly here, so the save's own check of the candidate cannot be what
    // refuses the long id. The earlier text must survive, which means the size is checked before
    // the file is touched.
    EXPECT_FALSE(store_program_bindings(plain_path, {.repeat = ControlBinding{std::string(5000, 'x'), "y"}}));
    EXPECT_EQ(slurp(plain_path), "previous");

    // A folder that cannot be created is a storage failure too.
    std::ofstream(dir_ / "plain") << "x";
    // The parent of this path is a plain file, so no folder can be made there. The save also runs
    // without a listener, and still reports the failure.
    ProgrammeBindingsState blocked(dir_ / "plain" / kProgramBindingsFileName, {});
    EXPECT_EQ(save_programme_binding(blocked, nullptr, ProgrammeButtonAction::repeat, kF1).error(),
              BindingError{Code::storage});
}

TEST_F(ProgrammeBindingSave, ReplacesALinkInsteadOfWritingThroughIt) {
    const fs::path elsewhere = dir_ / "elsewhere.json";
    std::ofstream(elsewhere) << "not ours";
    fs::create_directories(path().parent_path());
    fs::create_symlink(elsewhere, path());
    // The path is a link, so the state starts empty, yet the save that follows is allowed.
    auto state = ProgrammeBindingsState::load(path());
    ASSERT_TRUE(save_programme_binding(*state, nullptr, ProgrammeButtonAction::repeat, kF1));
    // The save puts a new file in place of the link. Opening the path and writing to it would have
    // followed the link and overwritten the other file.
    EXPECT_FALSE(fs::is_symlink(path()));
    EXPECT_EQ(slurp(path()), program_bindings_text({.repeat = kF1}));
    EXPECT_EQ(slurp(elsewhere), "not ours");
}

TEST_F(ProgrammeBindingSave, WithoutAListenerTheViewIsQuietAndShadowingFollowsPushToTalk) {
    auto state = ProgrammeBindingsState::load(path());
    // Comparing the whole text fixes the key order as well, and shows that empty slots, detection
    // and error are written as null and not left out.
    EXPECT_EQ(core::write_json(current_bindings_view(*state, nullptr)),
              R"({"schemaVersion":1,"holdMs":1000,"detectionWindowMs":10000,"repeat":null,"skip":null,)"
              R"("listening":false,"detection":null,"error":null})");
    ASSERT_TRUE(save_programme_binding(*state, nullptr, ProgrammeButtonAction::repeat, kF1));

    // Push-to-talk takes the control over later: the stored binding shows shadowed.
    RecordingListener listener(*state);
    // Saving F1 worked because nothing held it at the time. Shadowing is worked out from the
    // listener's current push-to-talk controls each time a view is built, so it appears without a
    // new save, and the binding itself stays.
    listener.push_to_talk = {kF1};
    const auto view = current_bindings_view(*state, &listener);
    EXPECT_EQ(view["repeat"]["shadowedBy"], "pushToTalk");
    EXPECT_EQ(view["repeat"]["controlId"], "key:59:normal");
}

}  // namespace
}  // namespace zv::programmes
