// The scene store's file layer: the bounded read with its refusals, the
// whole-file write, siblings that are never replaced, named copies and their
// pruning, and a full disk under the write.

#include "readout/scene/scene_store_file.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scene_fixtures.hpp"
#include "support/scratch_dir.hpp"

namespace zv::readout {
namespace {

namespace fs = std::filesystem;

using scene_fixtures::put;
using scene_fixtures::read_all;

std::size_t files_starting(const fs::path& dir, std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir)) n += entry.path().filename().string().starts_with(prefix);
    return n;
}

class SceneStoreFileTest : public test::ScratchDirTest {
protected:
    fs::path store() const { return dir_ / "overlay-scenes.json"; }
};

TEST_F(SceneStoreFileTest, SiblingNamesAndDigest) {
    EXPECT_EQ(short_text_digest("abc"), "ba7816bf8f01");
    auto backup = tagged_sibling_path(store(), "v3.bak");
    ASSERT_TRUE(backup);
    EXPECT_EQ(backup->filename(), "overlay-scenes.v3.bak.json");
    EXPECT_EQ(tagged_sibling_path("overlay-scenes.json", "v3.bak").error(), SceneStoreError::Io);
    EXPECT_EQ(tagged_sibling_path(dir_ / std::string("bad\xff.json"), "v3.bak").error(), SceneStoreError::Io);
    EXPECT_EQ(file_name_text(*backup), "overlay-scenes.v3.bak.json");
    EXPECT_EQ(parent_dir_text(*backup), dir_.string());
    EXPECT_EQ(file_name_text(dir_ / std::string("a\xff")), "a\xEF\xBF\xBD");
    EXPECT_EQ(file_name_text(""), "");
}

TEST_F(SceneStoreFileTest, ReadIsBoundedAndRefusesWhatIsNoFile) {
    EXPECT_EQ(read_scene_store_text(store()).value(), std::nullopt);

    put(store(), std::string(kSceneStoreMaxBytes, ' '));
    EXPECT_EQ(read_scene_store_text(store()).value()->size(), kSceneStoreMaxBytes);
    put(store(), std::string(kSceneStoreMaxBytes + 1, ' '));
    EXPECT_EQ(read_scene_store_text(store()).error(), SceneStoreError::Invalid);

    fs::remove(store());
    put(dir_ / "elsewhere.json", "{}");
    fs::create_symlink(dir_ / "elsewhere.json", store());
    EXPECT_EQ(read_scene_store_text(store()).error(), SceneStoreError::Invalid);
    fs::remove(store());
    fs::create_directory(store());
    EXPECT_EQ(read_scene_store_text(store()).error(), SceneStoreError::Invalid);
}

TEST_F(SceneStoreFileTest, WriteReplacesWholeAndRefusesOversizedText) {
    const fs::path nested = dir_ / "a" / "b" / "overlay-scenes.json";
    ASSERT_TRUE(write_scene_store_text(nested, "first"));
    ASSERT_TRUE(write_scene_store_text(nested, "second"));
    EXPECT_EQ(read_all(nested), "second");
    EXPECT_TRUE(write_scene_store_text(nested, std::string(kSceneStoreMaxBytes, 'x')));
    EXPECT_EQ(write_scene_store_text(nested, std::string(kSceneStoreMaxBytes + 1, 'y')).error(),
              SceneStoreError::Invalid);
    EXPECT_EQ(read_all(nested), std::string(kSceneStoreMaxBytes, 'x'));
    EXPECT_EQ(files_starting(nested.parent_path(), ".tmp"), 0u);
}

TEST_F(SceneStoreFileTest, EnsureNeverReplacesOtherContent) {
    const fs::path copy = dir_ / "deep" / "copy.json";
    ASSERT_TRUE(ensure_file_text(copy, "kept"));
    EXPECT_EQ(read_all(copy), "kept");
    EXPECT_TRUE(ensure_file_text(copy, "kept")) << "an identical file is success";
    EXPECT_EQ(ensure_file_text(copy, "other").error(), SceneStoreError::Io);
    EXPECT_EQ(ensure_file_text(copy, "kep").error(), SceneStoreError::Io) << "a prefix is not the text";
    EXPECT_EQ(ensure_file_text(copy, "kept and more").error(), SceneStoreError::Io);
    EXPECT_EQ(read_all(copy), "kept");

    // A huge file in place of a small copy is refused without being read whole.
    put(dir_ / "huge.json", std::string(8u << 20, 'h'));
    EXPECT_EQ(ensure_file_text(dir_ / "huge.json", "h").error(), SceneStoreError::Io);

    fs::create_symlink(copy, dir_ / "link.json");
    EXPECT_EQ(ensure_file_text(dir_ / "link.json", "kept").error(), SceneStoreError::Io) << "links are not followed";
    fs::create_directory(dir_ / "folder.json");
    EXPECT_EQ(ensure_file_text(dir_ / "folder.json", "").error(), SceneStoreError::Io);
    EXPECT_EQ(files_starting(dir_ / "deep", ".tmp"), 0u);
}

TEST_F(SceneStoreFileTest, NamedCopiesKeepTheEightNewestOfTheirTag) {
    using namespace std::chrono_literals;
    const auto base = fs::file_time_type::clock::now() - 1h;
    for (int i = 0; i < 10; ++i) {
        const std::string text = "doc " + std::to_string(i);
        ASSERT_TRUE(keep_named_copy(store(), "before-delete", text));
        // Distinct ages that do not depend on the file system's time resolution.
        fs::last_write_time(*tagged_sibling_path(store(), "before-delete-" + short_text_digest(text)),
                            base + std::chrono::seconds(i));
    }
    ASSERT_TRUE(keep_named_copy(store(), "before-recommended", "other tag"));
    EXPECT_EQ(files_starting(dir_, "overlay-scenes.before-delete-"), kNamedCopiesKept);
    EXPECT_EQ(files_starting(dir_, "overlay-scenes.before-recommended-"), 1u);
    const auto copy_of = [&](int i) {
        return *tagged_sibling_path(store(), "before-delete-" + short_text_digest("doc " + std::to_string(i)));
    };
    // Each keep pruned while its own copy was the newest: the two oldest went.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(fs::exists(copy_of(i)), i >= 2) << i;

    // Keeping an identical text again makes its copy the newest, so the oldest other goes.
    ASSERT_TRUE(keep_named_copy(store(), "before-delete", "doc 2"));
    EXPECT_GT(fs::last_write_time(copy_of(2)), base + 9s);
    ASSERT_TRUE(keep_named_copy(store(), "before-delete", "doc 10"));
    EXPECT_TRUE(fs::exists(copy_of(2)));
    EXPECT_FALSE(fs::exists(copy_of(3)));
    EXPECT_EQ(files_starting(dir_, "overlay-scenes.before-delete-"), kNamedCopiesKept);

    // A copy name already taken by other content fails the keep.
    put(*tagged_sibling_path(store(), "before-delete-" + short_text_digest("doc 11")), "planted");
    EXPECT_EQ(keep_named_copy(store(), "before-delete", "doc 11").error(), SceneStoreError::Io);
}

// A small file system that fills up under the write: the old text stays whole
// and no temporary file is left behind.
// What a killed write of the store left goes when the store opens again;
// nothing else in the folder does, whatever its name looks like.
TEST_F(SceneStoreFileTest, OnlyTheStoresOwnStrayTemporaryFilesAreRemoved) {
    put(store(), "{}");
    const std::string own = std::string(kSceneStoreTempPrefix);
    for (const auto* tail : {"AbC123", "zz09ZZ"}) put(dir_ / (own + tail), "stray");
    const std::vector<std::string> kept_names = {
        own + "AbC12",      // not the six random characters
        own + "AbC1234",
        own + "AbC-12",
        ".tmpAbC123",       // another writer's temporary name
        "overlay-scenes.before-delete-0123456789ab.json",
    };
    for (const auto& name : kept_names) put(dir_ / name, "kept");
    fs::create_directory(dir_ / (own + "Folder"));
    put(dir_ / "outside", "target");
    fs::create_symlink(dir_ / "outside", dir_ / (own + "Link12"));

    remove_stale_scene_temp_files(store());

    for (const auto* tail : {"AbC123", "zz09ZZ"}) EXPECT_FALSE(fs::exists(dir_ / (own + tail))) << tail;
    for (const auto& name : kept_names) EXPECT_EQ(read_all(dir_ / name), "kept") << name;
    EXPECT_TRUE(fs::is_directory(dir_ / (own + "Folder")));
    EXPECT_TRUE(fs::is_symlink(dir_ / (own + "Link12")));
    EXPECT_EQ(read_all(dir_ / "outside"), "target");
    EXPECT_EQ(read_all(store()), "{}");
}

TEST_F(SceneStoreFileTest, FullDiskLeavesTheLastTextWhole) {
    const fs::path mount_point = dir_ / "small";
    const scene_fixtures::SmallDisk disk(mount_point, 256 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted here";

    const fs::path path = mount_point / "overlay-scenes.json";
    const std::string committed(100 * 1024, 'a');
    ASSERT_TRUE(write_scene_store_text(path, committed));
    EXPECT_EQ(write_scene_store_text(path, std::string(200 * 1024, 'b')).error(), SceneStoreError::Io);
    EXPECT_EQ(read_all(path), committed);
    EXPECT_EQ(files_starting(mount_point, ".tmp"), 0u);
    EXPECT_EQ(ensure_file_text(mount_point / "copy.json", std::string(200 * 1024, 'c')).error(),
              SceneStoreError::Io);
    EXPECT_FALSE(fs::exists(mount_point / "copy.json"));
    EXPECT_EQ(files_starting(mount_point, ".tmp"), 0u);
}

}  // namespace
}  // namespace zv::readout
