// Folder change notifications on real files: creation, modification and
// removal (also by moving in and out) reach the handler with their paths;
// sub-folders stay silent; a folder that cannot be watched is refused; the
// loss of the folder is an error followed by the end of the stream; a watch
// destroyed by its owner reports nothing more.

#include "platform/folder_watch.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace zv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A temporary folder with a unique name, removed with its contents at the end of the scope. If it
// cannot be created, path() stays empty.
class Folder {
public:
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "zv-folder-watch-XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs the writable buffer, and the name is read
        // back from there.
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~Folder() {
        // The error_code overload keeps the destructor from throwing when the removal fails.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Collects events from the watch thread; waits are bounded in real time.
class Recorder {
public:
    // The handler captures this Recorder, so it must outlive the watch. The tests declare it
    // before the watch, which makes it the later one to be destroyed.
    FolderEventHandler handler() {
        return [this](FolderEvent event) {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
            changed_.notify_all();
        };
    }

    // Waits until an event of `kind` for `path` has arrived.
    bool wait_for(FolderEventKind kind, const fs::path& path = {}) {
        // Searches everything recorded so far, so an event that came before the call counts as
        // well. It gives up after 5 seconds with false. The default empty path matches events that
        // carry none, such as closed.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] {
            for (const auto& e : events_) {
                if (e.kind == kind && e.path == path) return true;
            }
            return false;
        });
    }

    // Returns a copy, so a test can walk the list while the watch thread still adds to it.
    std::vector<FolderEvent> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<FolderEvent> events_;
};

// The temporary stream closes at the end of the statement, so the content is in the file when this
// returns.
void write_file(const fs::path& path, std::string_view content) { std::ofstream(path, std::ios::binary) << content; }

TEST(FolderWatchTest, ReportsCreationModificationAndRemovalOfFilesWithTheirPaths) {
    Folder folder;
    Folder elsewhere;
    Recorder recorder;
    auto watch = create_folder_watch(recorder.handler());
    ASSERT_TRUE(watch) << watch.error();
    ASSERT_TRUE((*watch)->watch(folder.path()));

    const fs::path written = folder.path() / "session.ibt";
    write_file(written, "one");
    EXPECT_TRUE(recorder.wait_for(FolderEventKind::created, written));
    EXPECT_TRUE(recorder.wait_for(FolderEventKind::modified, written));

    // Renaming across the folder's border is how a file arrives or leaves in one step: moving in
    // must be reported as created and moving out as removed, each with its path inside the watched
    // folder. Both folders lie under the same temporary directory, since a rename cannot cross
    // file systems.
    const fs::path outside = elsewhere.path() / "moved.IBT";
    const fs::path moved_in = folder.path() / "moved.IBT";
    write_file(outside, "two");
    fs::rename(outside, moved_in);
    EXPECT_TRUE(recorder.wait_for(FolderEventKind::created, moved_in));

    fs::remove(written);
    EXPECT_TRUE(recorder.wait_for(FolderEventKind::removed, written));
    fs::rename(moved_in, outside);
    EXPECT_TRUE(recorder.wait_for(FolderEventKind::removed, moved_in));

    // Sub-folders and what happens inside them are not file events here.
    fs::create_directory(folder.path() / "sub.ibt");
    write_file(folder.path() / "sub.ibt" / "inner.ibt", "x");
    // The marker stands in for a sleep. It is written last, so once its event has arrived, an
    // event for the sub-folder would already be in the list.
    const fs::path marker = folder.path() / "marker.txt";
    write_file(marker, "m");
    ASSERT_TRUE(recorder.wait_for(FolderEventKind::created, marker));
    for (const auto& event : recorder.events()) {
        EXPECT_NE(event.path.filename(), "sub.ibt");
        EXPECT_NE(event.path.filename(), "inner.ibt");
        EXPECT_NE(event.kind, FolderEventKind::error);
    }
}

TEST(FolderWatchTest, RefusesWhatCannotBeWatched) {
    Folder folder;
    const fs::path file = folder.path() / "plain.ibt";
    write_file(file, "x");
    struct Case {
        const char* name;
        fs::path target;
    };
    // A watch can be created without a folder; the refusal comes from watch(), and its text must
    // carry the system's error.
    for (const Case& c : {Case{"missing folder", folder.path() / "absent"}, Case{"a file", file}}) {
        Recorder recorder;
        auto watch = create_folder_watch(recorder.handler());
        ASSERT_TRUE(watch) << watch.error();
        auto started = (*watch)->watch(c.target);
        ASSERT_FALSE(started) << c.name;
        EXPECT_NE(started.error().find("os error"), std::string::npos) << started.error();
    }

    Recorder recorder;
    auto watch = create_folder_watch(recorder.handler());
    ASSERT_TRUE(watch);
    ASSERT_TRUE((*watch)->watch(folder.path()));
    // The second call is refused even though it names the same valid folder.
    EXPECT_FALSE((*watch)->watch(folder.path())) << "one folder per watch";
}

TEST(FolderWatchTest, LosingTheFolderIsAnErrorAndTheEndOfTheStream) {
    Folder parent;
    const fs::path folder = parent.path() / "telemetry";
    fs::create_directory(folder);
    Recorder recorder;
    auto watch = create_folder_watch(recorder.handler());
    ASSERT_TRUE(watch);
    ASSERT_TRUE((*watch)->watch(folder));

    // remove() works here because the folder is empty.
    fs::remove(folder);
    ASSERT_TRUE(recorder.wait_for(FolderEventKind::closed));
    const auto events = recorder.events();
    ASSERT_GE(events.size(), 2U);
    // The error has to come directly before closed, and closed has to be last. Other events may
    // precede them, so positions are counted from the end.
    EXPECT_EQ(events[events.size() - 2].kind, FolderEventKind::error);
    EXPECT_FALSE(events[events.size() - 2].error.empty());
    EXPECT_EQ(events.back().kind, FolderEventKind::closed);
}

// The file event first proves that the watch was running; otherwise the later silence would mean
// nothing.
TEST(FolderWatchTest, AWatchDestroyedByItsOwnerReportsNothingMore) {
    Folder folder;
    Recorder recorder;
    {
        auto watch = create_folder_watch(recorder.handler());
        ASSERT_TRUE(watch);
        ASSERT_TRUE((*watch)->watch(folder.path()));
        const fs::path file = folder.path() / "a.ibt";
        write_file(file, "x");
        ASSERT_TRUE(recorder.wait_for(FolderEventKind::created, file));
    }
    // The watch is gone here, and its destructor must have finished with the handler before
    // returning, so this count is final.
    const auto before = recorder.events().size();
    write_file(folder.path() / "b.ibt", "x");
    fs::remove_all(folder.path());
    EXPECT_EQ(recorder.events().size(), before);
    // Unlike the loss of the folder, destruction by the owner sends no closed event.
    for (const auto& event : recorder.events()) EXPECT_NE(event.kind, FolderEventKind::closed);
}

}  // namespace
}  // namespace zv::platform
