// The scene repository over real files: what a start finds and does, the
// notice it leaves, commits with their named copies, stamps and hooks, and
// the document that survives every failure byte for byte.

#include "readout/scene/scene_repository.hpp"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/atomic_file.hpp"
#include "readout/scene/scene_store_file.hpp"
#include "scene_fixtures.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/scratch_dir.hpp"

namespace zv::readout {
namespace {

namespace fs = std::filesystem;
namespace sa = scene_action;
using core::Json;
using scene_fixtures::document_tree;
using scene_fixtures::older_schema_tree;
using scene_fixtures::tree_text;

using scene_fixtures::names_in;
using scene_fixtures::put;
using scene_fixtures::read_all;

// Runs SceneRepository against real files in a scratch folder and compares three things after each
// step: the bytes on disk, the snapshot in memory and the notice. A load decides what
// overlay-scenes.json is worth, leaves backups or set-aside copies next to it, and serves a
// document or an error. A commit takes the revision the caller expects and a list of actions,
// saves the result, publishes it and calls the hooks. Other tests break this path with a full
// disk, a killed writer and throwing hooks, then load the folder again to see what a restart would
// find.
std::uint64_t load_text_revision(const fs::path& folder) {
    return core::parse_strict(read_all(folder / "overlay-scenes.json"))->at("revision").get<std::uint64_t>();
}

class SceneRepositoryTest : public test::ScratchDirTest {
protected:
    fs::path store() const { return dir_ / "overlay-scenes.json"; }

    // The capability is handed over as a callback that reads lmu_available_, so a test can switch
    // it after loading. The callback refers to the fixture, so the repository must not be used
    // after it.
    std::shared_ptr<SceneRepository> load() {
        return SceneRepository::load(dir_, [this] { return lmu_available_; }, clock_);
    }

    // Uses the revision of the current snapshot, so a single-threaded test gets no conflict by
    // accident. Without a snapshot it passes 0, and the commit then returns the store's own error.
    // Tests about conflicts call commit_scene_actions directly.
    std::expected<SceneSettings, SceneStoreError> commit(SceneRepository& repo, std::vector<SceneAction> actions) {
        auto snapshot = repo.scene_document_snapshot();
        const std::uint64_t revision = snapshot ? (*snapshot)->revision : 0;
        return repo.commit_scene_actions(revision, actions);
    }

    bool lmu_available_ = true;
    std::shared_ptr<core::FakeClock> clock_ = std::make_shared<core::FakeClock>();
};

TEST_F(SceneRepositoryTest, NoFileServesTheBuiltinScenesAndWritesNothing) {
    auto repo = load();
    auto snapshot = repo->scene_document_snapshot();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(serialize_scene_document(**snapshot), serialize_scene_document(builtin_scenes()));
    EXPECT_TRUE(repo->notice().is_null());
    // The built-in scenes live in memory until the first commit; loading alone must not create the
    // store file.
    EXPECT_TRUE(names_in(dir_).empty());
    ASSERT_TRUE(repo->publication_copy());
}

TEST_F(SceneRepositoryTest, EveryOlderSchemaIsUpgradedWithItsBackup) {
    // The loop goes one past the older schemas: a schema 19 text with a retired key is also backed
    // up and rewritten.
    for (std::uint64_t version = 1; version <= 19; ++version) {
        // Each version starts in an empty folder, so neither the store nor a backup from the round
        // before can affect the result.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        Json tree = version == 19 ? document_tree(builtin_scenes()) : older_schema_tree(version);
        if (version == 19) tree["scenes"][0]["widgets"][6]["settings"]["rowsEachSide"] = 2;  // a retired key
        const std::string text = tree_text(tree);
        put(store(), text);
        auto repo = load();
        const std::string backup = "overlay-scenes.v" + std::to_string(version) + ".bak.json";
        EXPECT_EQ(read_all(dir_ / backup), text) << version;
        const Json notice = repo->notice();
        // The notice has the same kind for every source version; which version it was shows only
        // in the name of the backup file.
        EXPECT_EQ(notice, (Json{{"kind", "migratedFromV1"}, {"backupFile", backup}, {"folder", dir_.string()}}));
        auto snapshot = repo->scene_document_snapshot();
        ASSERT_TRUE(snapshot) << version;
        // The file must hold exactly the text of the document being served, or a restart would
        // show something else.
        EXPECT_EQ(read_all(store()), serialize_scene_document(**snapshot)) << version;
        // The written document is current: the next start reads it as it is.
        auto again = load();
        EXPECT_TRUE(again->notice().is_null()) << version;
        EXPECT_EQ(serialize_scene_document(**again->scene_document_snapshot()), read_all(store()));
    }
}

TEST_F(SceneRepositoryTest, ABackupNameTakenByOtherTextGetsTheDigest) {
    const std::string text = tree_text(older_schema_tree(3));
    put(store(), text);
    put(dir_ / "overlay-scenes.v3.bak.json", "an older backup");
    auto repo = load();
    // The digest is taken from the text being backed up, so the second name depends on the content
    // and not on a counter or the time.
    const std::string digest_name = "overlay-scenes.v3.bak-" + short_text_digest(text) + ".json";
    EXPECT_EQ(read_all(dir_ / "overlay-scenes.v3.bak.json"), "an older backup") << "a backup is never overwritten";
    EXPECT_EQ(read_all(dir_ / digest_name), text);
    EXPECT_EQ(repo->notice()["backupFile"], digest_name);
}

TEST_F(SceneRepositoryTest, UnusableFilesAreSetAsideAndTheBuiltinScenesServe) {
    const std::string current = serialize_scene_document(builtin_scenes());
    std::string deep(1000, '[');
    deep += std::string(1000, ']');
    Json unknown_kind = document_tree(builtin_scenes());
    unknown_kind["scenes"][0]["widgets"][3]["kind"] = "radar";
    Json off_display = document_tree(builtin_scenes());
    // This text parses and has the right fields; its placement alone makes it invalid, so it tests
    // validation and not reading.
    off_display["scenes"][4]["widgets"][3]["rect"]["x"] = -3.0;
    const std::pair<std::string, const char*> cases[] = {
        {"not json at all", "unreadable"},
        {current.substr(0, current.size() - 7), "unreadable"},
        {deep, "unreadable"},
        {"{\"enabled\":true," + current.substr(1), "invalid"},
        {tree_text(unknown_kind), "invalid"},
        {tree_text(off_display), "invalid"},
        {R"({"schemaVersion":0})", "invalid"},
    };
    for (const auto& [text, reason] : cases) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        put(store(), text);
        auto repo = load();
        // The name is derived from the content, so a later start with the same file arrives at the
        // same name and finds its copy already there.
        const std::string preserved = "overlay-scenes.unreadable-" + short_text_digest(text) + ".json";
        EXPECT_EQ(repo->notice(), (Json{{"kind", "recoveredDefaults"},
                                        {"reason", reason},
                                        {"preservedFile", preserved},
                                        {"folder", dir_.string()},
                                        {"replaced", false}}))
            << text.substr(0, 40);
        EXPECT_EQ(read_all(dir_ / preserved), text);
        EXPECT_EQ(read_all(store()), text) << "the store file stays until the first commit";
        EXPECT_EQ(serialize_scene_document(**repo->scene_document_snapshot()), current);

        // A second start finds the copy identical and leaves it alone.
        (void)load();
        // Two names are the store file and one copy; a third would mean that each start adds
        // another copy.
        EXPECT_EQ(names_in(dir_).size(), 2u);

        // A failed commit writes nothing, so the notice must still say that the unusable file has
        // not been replaced.
        EXPECT_EQ(commit(*repo, {sa::Rename{"nowhere", "x"}}).error(), SceneStoreError::NotFound);
        EXPECT_FALSE(repo->notice()["replaced"].get<bool>());
        ASSERT_TRUE(commit(*repo, {sa::SetEnabled{true}}));
        // The first commit that succeeds overwrites the unusable store file, and from then on the
        // set-aside copy is what holds the old text.
        EXPECT_TRUE(repo->notice()["replaced"].get<bool>());
        EXPECT_EQ(read_all(dir_ / preserved), text);
    }
}

TEST_F(SceneRepositoryTest, FilesThatCannotBeUsedLeaveTheStoreUnavailable) {
    struct Case {
        const char* what;
        void (*make)(const fs::path& store);
        SceneStoreError error;
        Json notice_reason;
    };
    const Case cases[] = {
        {"a folder", [](const fs::path& s) { fs::create_directory(s); }, SceneStoreError::Invalid, "invalidFile"},
        {"a link",
         [](const fs::path& s) {
             // The link leads to a perfectly valid document, so the refusal can only come from the
             // store being a link.
             put(s.parent_path() / "real.json", serialize_scene_document(builtin_scenes()));
             fs::create_symlink(s.parent_path() / "real.json", s);
         },
         SceneStoreError::Invalid, "invalidFile"},
        {"too large", [](const fs::path& s) { put(s, std::string(kSceneStoreMaxBytes + 1, ' ')); },
         SceneStoreError::Invalid, "invalidFile"},
        {"a dangling link", [](const fs::path& s) { fs::create_symlink(s.parent_path() / "gone.json", s); },
         SceneStoreError::Invalid, "invalidFile"},
    };
    for (const Case& c : cases) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        c.make(store());
        const auto before = names_in(dir_);
        auto repo = load();
        EXPECT_EQ(repo->scene_document_snapshot().error(), c.error) << c.what;
        // With no snapshot the helper passes revision 0, and the commit has to report why the
        // store is unavailable, not a revision conflict.
        EXPECT_EQ(commit(*repo, {sa::SetEnabled{true}}).error(), c.error) << c.what;
        EXPECT_EQ(repo->notice(), (Json{{"kind", "lockedUnusable"}, {"reason", c.notice_reason}, {"folder", dir_.string()}}))
            << c.what;
        EXPECT_EQ(names_in(dir_), before) << c.what << ": nothing written, nothing followed";
    }

    // A file of exactly the limit is read (and, not being JSON, set aside).
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // One byte more is refused as invalidFile above; at exactly the limit the spaces are read and
    // fail later, as text that is not JSON.
    put(store(), std::string(kSceneStoreMaxBytes, ' '));
    EXPECT_EQ(load()->notice()["kind"], "recoveredDefaults");
}

TEST_F(SceneRepositoryTest, NewerSchemasAreShownReadOnlyOrLocked) {
    test::LogCapture log;
    Json newer = document_tree(builtin_scenes());
    newer["schemaVersion"] = 20;
    newer["scenes"][0]["widgets"].push_back(Json{{"kind", "hologram"}});
    const std::string text = tree_text(newer);
    put(store(), text);
    auto repo = load();
    ASSERT_TRUE(repo->scene_document_snapshot());
    // The unknown widget is left out of what is shown, so the scene has 24 widgets and not 25.
    EXPECT_EQ((*repo->scene_document_snapshot())->scenes[0].widgets.size(), 24u);
    EXPECT_EQ(repo->notice(), (Json{{"kind", "lockedNewerSchema"}, {"folder", dir_.string()}}));
    // The document can be shown but not saved, since writing the reduced form would lose what the
    // newer schema added.
    EXPECT_EQ(commit(*repo, {sa::SetEnabled{true}}).error(), SceneStoreError::UnsupportedSchema);

    newer["scenes"][0]["newField"] = true;
    put(store(), tree_text(newer));
    auto locked = load();
    // An unknown key in a scene cannot be reduced, so there is no snapshot, yet the notice is the
    // same as for the readable case.
    EXPECT_EQ(locked->scene_document_snapshot().error(), SceneStoreError::UnsupportedSchema);
    EXPECT_EQ(locked->notice(), (Json{{"kind", "lockedNewerSchema"}, {"folder", dir_.string()}}));
    EXPECT_EQ(read_all(store()), tree_text(newer)) << "a newer file is never touched";
    // A further direct call gives the message one more chance to repeat, which the count below
    // must not show.
    log_newer_schema_lock(true);
    // Once per process: this test may not be the first to log it.
    EXPECT_LE(log.count("overlay scene store locked by a newer schema"), 1u);
}

// Run in a fresh process by the test below, so that no earlier test has logged the lock yet.
TEST(SceneStoreLockMessage, DISABLED_LoggedOncePerProcess) {
    // The DISABLED_ prefix keeps GoogleTest from running this in a normal pass. The parent test
    // names it and passes the folder in the environment; without that variable it is skipped.
    const char* folder = std::getenv("ZV_SCENE_LOCK_FOLDER");
    if (folder == nullptr) GTEST_SKIP() << "started by SceneRepositoryTest.TheLockMessageIsLoggedOncePerProcess";
    test::LogCapture log;
    auto shown = SceneRepository::load(folder, [] { return true; }, std::make_shared<core::FakeClock>());
    auto again = SceneRepository::load(folder, [] { return true; }, std::make_shared<core::FakeClock>());
    log_newer_schema_lock(false);
    EXPECT_EQ(log.count("overlay scene store locked by a newer schema"), 1u) << log.text();
    // The first load shows the document and logs shown=true. The later direct call passes false,
    // which must not appear as a second message.
    EXPECT_TRUE(log.contains("schema_supported=19 shown=true")) << log.text();
}

TEST_F(SceneRepositoryTest, TheLockMessageIsLoggedOncePerProcess) {
    Json newer = document_tree(builtin_scenes());
    newer["schemaVersion"] = 21;
    put(store(), tree_text(newer));
    // The child process loads the same folder, so the newer file has to be in place before it
    // starts.
    test::Child child("SceneStoreLockMessage.DISABLED_LoggedOncePerProcess", {"ZV_SCENE_LOCK_FOLDER=" + dir_.string()});
    EXPECT_EQ(child.wait(), 0);
}

TEST_F(SceneRepositoryTest, CommitsStampWriteAndTellTheirHooksInOrder) {
    auto repo = load();
    // The three hooks append to one list, so comparing it checks both which of them ran and in
    // what order.
    std::vector<std::string> calls;
    repo->set_revoker([&](const SceneSettings& before, const SceneSettings& after) {
        calls.push_back("revoke " + std::to_string(before.revision) + "->" + std::to_string(after.revision));
    });
    repo->set_listener([&](std::uint64_t revision) { calls.push_back("listen " + std::to_string(revision)); });
    repo->set_withdrawal([&] { calls.push_back("withdraw"); });

    auto committed = commit(*repo, {sa::Rename{"iracing-race", "Sprint"}});
    ASSERT_TRUE(committed);
    EXPECT_EQ(committed->revision, 1u);
    // The expected stamp comes from the clock the repository was given, cut to whole milliseconds,
    // so the comparison can be exact.
    const auto now_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_->wall_now().time_since_epoch()).count());
    EXPECT_EQ(committed->scenes[2].updated_at_ms, now_ms);
    EXPECT_EQ(committed->scenes[1].updated_at_ms, 0u) << "unchanged scenes keep their time";
    // The stamps are in the file, so a restart keeps them.
    EXPECT_EQ(read_all(store()), serialize_scene_document(*committed));
    EXPECT_EQ(load()->scene_document_snapshot().value()->scenes[2].updated_at_ms, now_ms);
    // Withdrawal comes first, then the revoker with the old and new documents, and the listener
    // last, when the new revision is already in place.
    EXPECT_EQ(calls, (std::vector<std::string>{"withdraw", "revoke 0->1", "listen 1"}));
    EXPECT_EQ(serialize_scene_document(**repo->scene_document_snapshot()), serialize_scene_document(*committed));

    // A change of the revision alone withdraws nothing: the content is the same.
    calls.clear();
    ASSERT_TRUE(commit(*repo, {sa::Assign{"iracing-race", SceneSessionKind::Qualify, false}}));
    // The commit still succeeds and raises the revision from 1 to 2, so the revoker and the
    // listener run although no scene differs.
    EXPECT_EQ(calls, (std::vector<std::string>{"revoke 1->2", "listen 2"}));

    calls.clear();
    const std::string file = read_all(store());
    // The store is at revision 2, so 0 is out of date. A deletion is used because it would leave a
    // named copy, and the folder listing below shows that the revision is checked before any copy
    // is made.
    EXPECT_EQ(repo->commit_scene_actions(0, std::vector<SceneAction>{sa::Delete{"lmu-race"}}).error(),
              SceneStoreError::RevisionConflict);
    // An empty list of actions is refused outright and does not count as a commit that changes
    // nothing.
    EXPECT_EQ(commit(*repo, {}).error(), SceneStoreError::Invalid);
    EXPECT_EQ(read_all(store()), file);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"overlay-scenes.json"}) << "not even a named copy";
}

// Readers never wait for a commit and never see a document that is not whole;
// two commits racing with one expected revision end as one success and one conflict.
TEST_F(SceneRepositoryTest, ReadersAndRacingCommits) {
    auto repo = load();
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            // Each reader remembers the last revision it saw, so a snapshot that steps back to an
            // older document counts as bad, as does a missing or invalid one.
            std::uint64_t last = 0;
            while (!stop.load()) {
                auto snapshot = repo->scene_document_snapshot();
                if (!snapshot || (*snapshot)->revision < last ||
                    validate_scene_document(**snapshot) != SceneValidationStatus::Valid) {
                    ++bad;
                }
                if (snapshot) last = (*snapshot)->revision;
            }
        });
    }
    int applied = 0;
    int conflicts = 0;
    // The loop counter doubles as the expected revision. This works because exactly one of the two
    // commits in a round succeeds and raises the store's revision by one.
    for (std::uint64_t revision = 0; revision < 10; ++revision) {
        std::vector<std::thread> writers;
        std::atomic<int> ok{0};
        std::atomic<int> conflict{0};
        for (int w = 0; w < 2; ++w) {
            // The index is captured by value because the loop changes it while the thread runs.
            // The other captures are references, which hold because the writers are joined before
            // the round ends.
            writers.emplace_back([&, w] {
                auto done = repo->commit_scene_actions(
                    revision, std::vector<SceneAction>{sa::Rename{"lmu-race", "Race " + std::to_string(w)}});
                if (done) {
                    ++ok;
                } else if (done.error() == SceneStoreError::RevisionConflict) {
                    // Any other error is counted in neither total, so it would show up below as
                    // fewer than 10 commits or conflicts.
                    ++conflict;
                }
            });
        }
        for (auto& t : writers) t.join();
        applied += ok;
        conflicts += conflict;
    }
    // The readers are stopped and joined before the checks. A thread destroyed while still
    // joinable ends the process, so no ASSERT, which returns early, may stand between starting and
    // joining them.
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    // Ten rounds of two writers make 20 attempts, which must split evenly into 10 commits and 10
    // conflicts.
    EXPECT_EQ(applied, 10);
    EXPECT_EQ(conflicts, 10);
    EXPECT_EQ(read_all(store()), serialize_scene_document(**repo->scene_document_snapshot()));
}

TEST_F(SceneRepositoryTest, LeMansUltimateScenesNeedTheCapability) {
    auto repo = load();
    // The capability is switched off after loading, so these refusals show that it is asked for at
    // commit time.
    lmu_available_ = false;
    EXPECT_EQ(commit(*repo, {sa::Rename{"lmu-race", "X"}}).error(), SceneStoreError::LmuUnsupported);
    EXPECT_EQ(commit(*repo, {sa::Create{"new", SimulatorKind::lmu, "X"}}).error(), SceneStoreError::LmuUnsupported);
    // The source scene is an iRacing one; the simulator of the new scene is what makes this
    // duplicate need the capability.
    EXPECT_EQ(commit(*repo, {sa::Duplicate{"iracing-race", "new", SimulatorKind::lmu, "X"}}).error(),
              SceneStoreError::LmuUnsupported);
    EXPECT_TRUE(commit(*repo, {sa::SetEnabled{true}, sa::Rename{"iracing-race", "X"}}));
    // An id that matches no scene is reported as not found, even while the capability is missing.
    EXPECT_TRUE(commit(*repo, {sa::Rename{"nowhere", "X"}}).error() == SceneStoreError::NotFound);
}

TEST_F(SceneRepositoryTest, NamedCopiesBeforeDeletionsAndReplacedLayouts) {
    auto repo = load();
    std::vector<SceneAction> create;
    for (int i = 0; i < 10; ++i) create.push_back(sa::Create{"x" + std::to_string(i), SimulatorKind::iracing, "X"});
    ASSERT_TRUE(commit(*repo, create));
    std::vector<std::string> copies;
    for (int i = 0; i < 10; ++i) {
        // The text before the deletion is both the content of the copy and the source of the
        // digest in its name, so it has to be read before the commit.
        const std::string before = read_all(store());
        ASSERT_TRUE(commit(*repo, {sa::Delete{"x" + std::to_string(i)}}));
        copies.push_back("overlay-scenes.before-delete-" + short_text_digest(before) + ".json");
        EXPECT_EQ(read_all(dir_ / copies.back()), before);
        // Distinct ages whatever the file system's time resolution.
        fs::last_write_time(dir_ / copies.back(), fs::file_time_type::clock::now() - std::chrono::hours(1) +
                                                      std::chrono::seconds(i));
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < copies.size(); ++i) kept += fs::exists(dir_ / copies[i]);
    // Ten deletions leave the eight newest copies. The ages rise by a second with i, so copies 0
    // and 1 are the ones removed.
    EXPECT_EQ(kept, 8u);
    EXPECT_FALSE(fs::exists(dir_ / copies[0]));

    // Delete and a confirmed recommended layout in one commit: only the deletion's copy.
    const std::string before = read_all(store());
    // Clearing the widgets first makes the recommended layout a real replacement; without a
    // difference there would be no copy to expect in any case.
    ASSERT_TRUE(commit(*repo, {sa::ClearWidgets{"iracing-race"}}));
    // Both possible copy names carry the digest of this one text and differ only in before-delete
    // or before-recommended.
    const std::string cleared = read_all(store());
    ASSERT_TRUE(commit(*repo, {sa::Delete{"lmu-race"}, sa::ApplyRecommended{"iracing-race", SceneSessionKind::Race, true}}));
    EXPECT_TRUE(fs::exists(dir_ / ("overlay-scenes.before-delete-" + short_text_digest(cleared) + ".json")));
    EXPECT_FALSE(fs::exists(dir_ / ("overlay-scenes.before-recommended-" + short_text_digest(cleared) + ".json")));
    (void)before;

    ASSERT_TRUE(commit(*repo, {sa::ClearWidgets{"iracing-qualify"}}));
    const std::string qualify_cleared = read_all(store());
    ASSERT_TRUE(commit(*repo, {sa::ApplyRecommended{"iracing-qualify", SceneSessionKind::Qualify, true}}));
    EXPECT_EQ(read_all(dir_ / ("overlay-scenes.before-recommended-" + short_text_digest(qualify_cleared) + ".json")),
              qualify_cleared);
    // Confirmed, but nothing differed: no copy.
    const std::string same = read_all(store());
    ASSERT_TRUE(commit(*repo, {sa::ApplyRecommended{"iracing-qualify", SceneSessionKind::Qualify, true}}));
    EXPECT_FALSE(fs::exists(dir_ / ("overlay-scenes.before-recommended-" + short_text_digest(same) + ".json")));

    // A copy name taken by other content fails the commit; the store is unchanged.
    const std::string now = read_all(store());
    // The file is put at the very name the next deletion will work out from the current text. That
    // name already holds the digest, so the commit fails instead of overwriting the file.
    put(dir_ / ("overlay-scenes.before-delete-" + short_text_digest(now) + ".json"), "planted");
    EXPECT_EQ(commit(*repo, {sa::Delete{"lmu-qualify"}}).error(), SceneStoreError::Io);
    EXPECT_EQ(read_all(store()), now);
    EXPECT_EQ(serialize_scene_document(**repo->scene_document_snapshot()), now);
}

// A data folder on a small file system that fills up during a commit: the
// file and the store keep the last committed document, and later commits work.
TEST_F(SceneRepositoryTest, AFullDiskKeepsFileAndMemoryAsCommitted) {
    // The disk is measured from the built-in document's size, so the test keeps its proportions
    // when the layout grows.
    const std::size_t size = serialize_scene_document(builtin_scenes()).size();
    const fs::path folder = dir_ / "data";
    // The disk is declared before the repository and so is unmounted after it is gone, and before
    // the fixture clears the scratch folder.
    const scene_fixtures::SmallDisk disk(folder, 3 * size + 4096);
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted here";

    auto repo = SceneRepository::load(folder, [] { return true; }, clock_);
    ASSERT_TRUE(repo->commit_scene_actions(0, std::vector<SceneAction>{sa::SetEnabled{true}}));
    const std::string committed = read_all(folder / "overlay-scenes.json");
    std::vector<SceneAction> grow;
    // Fourteen more scenes take the document from 6 to 20. The larger text has to be written
    // beside the committed file, which stays until the rename, and that is more than the disk
    // holds.
    for (int i = 0; i < 14; ++i) grow.push_back(sa::Create{"big" + std::to_string(i), SimulatorKind::lmu, "Big"});
    EXPECT_EQ(repo->commit_scene_actions(1, grow).error(), SceneStoreError::Io);
    EXPECT_EQ(read_all(folder / "overlay-scenes.json"), committed);
    EXPECT_EQ(serialize_scene_document(**repo->scene_document_snapshot()), committed);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"overlay-scenes.json"}) << "no temporary file left";
    // The expected revision is 1 again, because the failed commit did not raise it. A temporary
    // file left behind could also take the space this one needs.
    EXPECT_TRUE(repo->commit_scene_actions(1, std::vector<SceneAction>{sa::SetEnabled{false}}));
    EXPECT_EQ(load_text_revision(folder), 2u);
}

// An upgrade whose document cannot be written yet serves from memory, and the
// file keeps its old text, so the next start upgrades it again.
TEST_F(SceneRepositoryTest, AnUpgradeThatCannotBeWrittenServesFromMemory) {
    const std::string old_text = tree_text(older_schema_tree(12));
    const fs::path folder = dir_ / "data";
    // Room for the old file and its backup, not for the upgraded text beside them.
    const scene_fixtures::SmallDisk disk(folder, 2 * old_text.size() + 8192);
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted here";
    put(folder / "overlay-scenes.json", old_text);
    // put does not report a failed write, so reading the file back makes sure that the old text
    // fitted before the upgrade is judged.
    ASSERT_EQ(read_all(folder / "overlay-scenes.json"), old_text);

    test::LogCapture log;
    auto repo = SceneRepository::load(folder, [] { return true; }, clock_);
    EXPECT_TRUE(log.contains("migrated overlay scenes could not be written yet")) << log.text();
    // The backup is made but the store keeps the schema 12 text, so nothing is lost if the program
    // ends here.
    EXPECT_EQ(read_all(folder / "overlay-scenes.json"), old_text);
    EXPECT_EQ(read_all(folder / "overlay-scenes.v12.bak.json"), old_text);
    EXPECT_EQ(repo->notice()["kind"], "migratedFromV1");
    ASSERT_TRUE(repo->scene_document_snapshot());
    // The schema 12 fixture has 23 widgets per scene, so 24 shows that the upgraded document is
    // served and not the old one.
    EXPECT_EQ((*repo->scene_document_snapshot())->scenes[0].widgets.size(), 24u);
}

// A writer killed between its temporary file and the rename leaves the last
// committed document whole; the store's next opening removes the stray file
// and carries on.
TEST_F(SceneRepositoryTest, KilledBetweenTheTemporaryFileAndTheRename) {
    auto repo = load();
    ASSERT_TRUE(commit(*repo, {sa::Rename{"iracing-race", "Committed"}}));
    const std::string committed = read_all(store());
    const fs::path path = store();
    // The lambda runs in the child process and copies the path. It calls the file replacement
    // itself so that it can stop between writing the temporary file and renaming it.
    test::Child child([path](test::Child& self) {
        SceneSettings next = builtin_scenes();
        next.enabled = true;
        const std::string text = serialize_scene_document(next);
        // The temporary file gets the store's own prefix, which is how the next load recognises it
        // as a leftover of the store.
        core::ReplaceOptions options{.temp_prefix = kSceneStoreTempPrefix};
        // This stands in for the rename: it reports that the temporary file is there and then
        // waits. The parent kills the child instead of releasing it, so the return is not reached.
        options.rename = [&self](const fs::path&, const fs::path&) -> std::expected<void, std::error_code> {
            self.signal_ready();
            self.wait_for_release();
            return {};
        };
        return core::replace_file_atomic(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                                         options)
                   ? 0
                   : 1;
    });
    // Killing the child before it reports ready could hit it before the temporary file exists, and
    // the test would then prove nothing.
    ASSERT_TRUE(child.await_ready());
    // SIGKILL cannot be caught, so no cleanup code in the child can remove the temporary file.
    ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
    // A death by signal is reported as 128 plus the signal number, here 128 + 9 = 137.
    EXPECT_EQ(child.wait(), 128 + SIGKILL);

    EXPECT_EQ(read_all(store()), committed);
    const auto strays = [this] {
        const auto names = names_in(dir_);
        return std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.contains(".tmp"); });
    };
    // One stray must be there before reopening, or the zero after it would pass without any file
    // having been removed.
    EXPECT_EQ(strays(), 1);
    auto reopened = load();
    EXPECT_EQ(strays(), 0);
    EXPECT_TRUE(reopened->notice().is_null());
    EXPECT_EQ(serialize_scene_document(**reopened->scene_document_snapshot()), committed);
    ASSERT_TRUE(commit(*reopened, {sa::SetEnabled{true}}));
    EXPECT_TRUE(load()->scene_document_snapshot().value()->enabled);
}

TEST_F(SceneRepositoryTest, APoisonedPublicationLockIsRecoveredAndPublished) {
    test::LogCapture log;
    // The published document is first tested alone, without a repository or a file, so that only
    // the publication lock is involved.
    PublishedScenes published(std::make_shared<const SceneSettings>(builtin_scenes()));
    SceneSettings changed = builtin_scenes();
    changed.enabled = true;
    // A withdrawal that throws under the lock poisons it.
    EXPECT_THROW(published.publish(changed, [] { throw std::runtime_error("withdrawal failed"); }), std::runtime_error);
    EXPECT_TRUE(published.snapshot().value()->enabled) << "replaced before the withdrawal";
    EXPECT_TRUE(log.contains("a thread panicked while holding this lock")) << log.text();
    changed.revision = 5;
    published.publish(changed, {});
    // The lock stays usable after the failure: a later publish with an empty withdrawal goes
    // through and readers see revision 5.
    EXPECT_EQ(published.snapshot().value()->revision, 5u);
    EXPECT_TRUE(published.publication_copy()->enabled);

    // Through a commit: readers, the file and the next start agree on the saved
    // document; the store lock the failure unwound through refuses later commits.
    auto repo = load();
    repo->set_withdrawal([] { throw std::runtime_error("withdrawal failed"); });
    // The exception leaves the commit after the file was written and the document replaced, so the
    // caller sees a failure although the change is saved.
    EXPECT_THROW((void)commit(*repo, {sa::SetEnabled{true}}), std::runtime_error);
    EXPECT_TRUE(repo->scene_document_snapshot().value()->enabled);
    EXPECT_EQ(read_all(store()), serialize_scene_document(**repo->scene_document_snapshot()));
    // The two locks differ after a failure: the publication lock recovers, while the store lock
    // turns down further commits with Io for the life of this repository.
    EXPECT_EQ(commit(*repo, {sa::SetEnabled{false}}).error(), SceneStoreError::Io);
    // A fresh load has its own locks, so it reads the saved document normally.
    EXPECT_TRUE(load()->scene_document_snapshot().value()->enabled);
}

TEST_F(SceneRepositoryTest, AThrowingListenerLeavesTheCommitDone) {
    auto repo = load();
    // The listener runs last, after the document is saved and published, so an exception from it
    // cannot undo the commit.
    repo->set_listener([](std::uint64_t) { throw std::runtime_error("window gone"); });
    EXPECT_THROW((void)commit(*repo, {sa::SetEnabled{true}}), std::runtime_error);
    // Loading again reads the file, which shows that the change reached the disk although the call
    // threw.
    EXPECT_TRUE(load()->scene_document_snapshot().value()->enabled);
    // An empty function removes the listener, so the next commit depends on the state of the store
    // alone.
    repo->set_listener({});
    EXPECT_TRUE(commit(*repo, {sa::SetEnabled{false}})) << "the store lock was released before the listener";
}

}  // namespace
}  // namespace zv::readout
