// The simulators' named shared memory and semaphores, and the live reader lock.

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/shared_memory.hpp"
#include "support/child_process.hpp"
#include "support/planted_shm.hpp"
#include "support/scoped_env.hpp"
#include "support/shm_prefix.hpp"
#include "support/temp_dir.hpp"

namespace zv::platform {
namespace {

using namespace std::chrono_literals;

// Shared by the fixture's tests, so what one leaves behind under this name the next would find.
constexpr std::string_view kName = "ZvSharedMemoryTest";

class SharedMemoryTest : public ::testing::Test {
protected:
    // The names are unlinked while prefix_ is still in place, since members are destroyed only
    // after this body has run. Unlinking a name that is already gone succeeds, so tests need not
    // create both objects.
    ~SharedMemoryTest() override {
        (void)unlink_shared_memory(kName);
        (void)unlink_named_semaphore(kName);
    }
    test::ShmPrefix prefix_;
};

TEST(SharedObjectNameTest, PrefixGoesAfterTheLeadingSlash) {
    struct Case {
        std::optional<std::string> prefix;
        std::string expected;
    };
    // An unset prefix and an empty one give the same name. The slash has to stay in front, as
    // POSIX shared memory names begin with one.
    for (const Case& c : {Case{std::nullopt, "/IRSDKMemMapFileName"}, Case{"", "/IRSDKMemMapFileName"},
                          Case{"run7-", "/run7-IRSDKMemMapFileName"}}) {
        test::ScopedEnv env(kSharedNamePrefixVariable, c.prefix);
        EXPECT_EQ(shared_object_name(kIracingMemoryName), c.expected);
    }
}

TEST_F(SharedMemoryTest, ReaderSeesTheWritersBytesAndCannotWrite) {
    auto writer = SharedMemory::create(kName, 64);
    ASSERT_TRUE(writer) << writer.error().text;
    ASSERT_EQ(writer->writable_bytes().size(), 64u);
    std::memcpy(writer->writable_bytes().data(), "tick", 4);

    auto reader = SharedMemory::open(kName);
    ASSERT_TRUE(reader) << reader.error().text;
    EXPECT_EQ(reader->size(), 64u);
    // The reader has all 64 bytes to read, but its writable view is empty, so code that goes
    // through the view has nothing to write to.
    EXPECT_TRUE(reader->writable_bytes().empty());
    EXPECT_EQ(std::memcmp(reader->bytes().data(), "tick", 4), 0);
    // Byte 63 was never written: a new object starts out filled with zeros.
    EXPECT_EQ(reader->bytes()[63], std::byte{0});

    // Later writes show through the reader's mapping.
    writer->writable_bytes()[10] = std::byte{42};
    EXPECT_EQ(reader->bytes()[10], std::byte{42});
    EXPECT_FALSE(reader->resize(128));
}

TEST_F(SharedMemoryTest, AbsentObjectsAreNotFound) {
    auto memory = SharedMemory::open(kName);
    ASSERT_FALSE(memory);
    EXPECT_TRUE(memory.error().not_found);
    EXPECT_EQ(memory.error().os_error, ENOENT);
    // The error names the full object name, prefix and slash included, not just the short name
    // that was passed in.
    EXPECT_NE(memory.error().text.find(shared_object_name(kName)), std::string::npos);

    auto semaphore = NamedSemaphore::open(kName);
    ASSERT_FALSE(semaphore);
    EXPECT_TRUE(semaphore.error().not_found);

    // Unlinking is about the name being gone afterwards, so an absent object counts as success.
    EXPECT_TRUE(unlink_shared_memory(kName));
    EXPECT_TRUE(unlink_named_semaphore(kName));
}

TEST_F(SharedMemoryTest, ReaderMapsTheSizeAtOpenAndSeesLaterResizes) {
    // mmap refuses a length of zero, so an empty object has to open without a mapping and show no
    // bytes.
    auto empty = SharedMemory::create(kName, 0);
    ASSERT_TRUE(empty);
    auto empty_reader = SharedMemory::open(kName);
    ASSERT_TRUE(empty_reader) << empty_reader.error().text;
    EXPECT_TRUE(empty_reader->bytes().empty());

    ASSERT_TRUE(empty->resize(4096));
    EXPECT_EQ(empty->writable_bytes().size(), 4096u);
    // size() stays what it was when the reader opened, while current_size() asks the object anew.
    // The old reader therefore learns of the 4096 bytes but has to open again to see them.
    EXPECT_EQ(empty_reader->size(), 0u);
    EXPECT_EQ(empty_reader->current_size(), 4096u);
    auto reader = SharedMemory::open(kName);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->size(), 4096u);
}

TEST_F(SharedMemoryTest, CreatingAgainLeavesOldReadersTheirBytes) {
    auto first = SharedMemory::create(kName, 16);
    ASSERT_TRUE(first);
    first->writable_bytes()[0] = std::byte{1};
    auto old_reader = SharedMemory::open(kName);
    ASSERT_TRUE(old_reader);

    // Creating under a taken name makes a new object instead of resizing the old one. Cutting the
    // old one down to 8 bytes would change it under the reader that still maps it.
    auto second = SharedMemory::create(kName, 8);
    ASSERT_TRUE(second) << second.error().text;
    auto new_reader = SharedMemory::open(kName);
    ASSERT_TRUE(new_reader);
    EXPECT_EQ(new_reader->size(), 8u);
    EXPECT_EQ(new_reader->bytes()[0], std::byte{0});
    // The old object lives on, whole, for whoever still maps it.
    EXPECT_EQ(old_reader->current_size(), 16u);
    EXPECT_EQ(old_reader->bytes()[15], std::byte{0});
    EXPECT_EQ(old_reader->bytes()[0], std::byte{1});
}

TEST_F(SharedMemoryTest, ACopyingReaderGetsAnErrorForBytesPastAShrunkenEnd) {
    auto writer = SharedMemory::create(kName, 64);
    ASSERT_TRUE(writer);
    // Fills bytes 60 to 63, the last four, so that a small shrink cuts through the middle of them.
    std::memcpy(writer->writable_bytes().data() + 60, "tick", 4);
    auto reader = SharedObjectReader::open(kName);
    ASSERT_TRUE(reader) << reader.error().text;
    EXPECT_EQ(reader->size(), 64u);
    std::array<std::byte, 4> out{};
    ASSERT_TRUE(reader->read(60, out));
    EXPECT_EQ(std::memcmp(out.data(), "tick", 4), 0);

    // Bytes 60 and 61 remain. Reading four from 60 runs two past the new end and fails with ENXIO,
    // while reading two still works. Through a mapping, touching a page wholly past the end would
    // raise SIGBUS instead of giving an error.
    ASSERT_TRUE(writer->resize(62));
    EXPECT_EQ(reader->size(), 64u);
    EXPECT_EQ(reader->current_size(), 62u);
    const auto short_copy = reader->read(60, out);
    ASSERT_FALSE(short_copy);
    EXPECT_EQ(short_copy.error().os_error, ENXIO);
    EXPECT_TRUE(reader->read(60, std::span(out).first(2)));
}

TEST_F(SharedMemoryTest, ReadWriteOpenOfAnExistingObjectWritesThrough) {
    auto owner = SharedMemory::create(kName, 8);
    ASSERT_TRUE(owner);
    auto other = SharedMemory::open(kName, SharedMemory::Access::read_write);
    ASSERT_TRUE(other) << other.error().text;
    ASSERT_EQ(other->writable_bytes().size(), 8u);
    other->writable_bytes()[4] = std::byte{1};
    // Both mappings show the same object, so a write through one is seen through the other without
    // a further call.
    EXPECT_EQ(owner->bytes()[4], std::byte{1});
}

TEST_F(SharedMemoryTest, OnlyARegularObjectOfOursOrRootsOpens) {
    struct Case {
        test::Planted planted;
        int error;
    };
    // Each way of opening an existing object, giving its refusal.
    struct Opener {
        const char* name;
        int folder_error;  // a folder opened for writing is refused by the C library as an invalid name
        // An empty result means that the object opened, which is the failure in this test.
        std::function<std::optional<SharedObjectError>()> open;
    };
    const auto refusal = [](const auto& opened) {
        return opened ? std::nullopt : std::optional<SharedObjectError>(opened.error());
    };
    const std::vector<Opener> openers = {
        {"mapped read-only", ENODEV, [&] { return refusal(SharedMemory::open(kName)); }},
        {"mapped read-write", EINVAL,
         [&] { return refusal(SharedMemory::open(kName, SharedMemory::Access::read_write)); }},
        {"copied from", ENODEV, [&] { return refusal(SharedObjectReader::open(kName)); }},
    };
    // Three ways of opening meet four planted kinds. Only the folder's error depends on the way it
    // is opened; the other kinds give the same error for all three.
    for (const Opener& opener : openers) {
        for (const Case& c : {Case{test::Planted::fifo, ENODEV}, Case{test::Planted::folder, opener.folder_error},
                              Case{test::Planted::link, ELOOP}, Case{test::Planted::foreign_object, EACCES}}) {
            SCOPED_TRACE(std::string(opener.name) + " " + test::planted_name(c.planted));
            // Only the foreign object may fail to be planted, and that case is then skipped. For
            // the other kinds a failed planting fails the test.
            if (!test::plant(c.planted, kName)) {
                EXPECT_EQ(c.planted, test::Planted::foreign_object) << "could not plant";
                continue;
            }
            // Opening a FIFO for reading can wait forever for a writer, so the open runs under a
            // guard. The outer optional tells whether it came back at all, the inner one whether
            // it was refused.
            const auto refused = test::unless_hung(kName, opener.open);
            // Removed before the assertions, so a failing one does not leave the planted object
            // under the name.
            test::unplant(kName);
            ASSERT_TRUE(refused.has_value()) << "the open waited on the planted name";
            ASSERT_TRUE(refused->has_value()) << "opened";
            EXPECT_FALSE((*refused)->not_found);
            EXPECT_EQ((*refused)->os_error, c.error) << (*refused)->text;
        }
    }
}

TEST_F(SharedMemoryTest, SemaphoreWaitsTimeOutOrTakeOnePost) {
    auto writer = NamedSemaphore::create(kName);
    ASSERT_TRUE(writer) << writer.error().text;
    auto reader = NamedSemaphore::open(kName);
    ASSERT_TRUE(reader) << reader.error().text;

    // A wait of zero only looks: with nothing posted it comes back as timed out.
    EXPECT_EQ(reader->wait_for(0us), NamedSemaphore::Wait::timed_out);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(reader->wait_for(20ms), NamedSemaphore::Wait::timed_out);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

    ASSERT_TRUE(writer->post());
    EXPECT_EQ(reader->wait_for(0us), NamedSemaphore::Wait::signalled);
    // One post lets one wait through. The wait before this one has used it up.
    EXPECT_EQ(reader->wait_for(0us), NamedSemaphore::Wait::timed_out);
}

TEST_F(SharedMemoryTest, AnotherProcessWritesAndSignals) {
    auto memory = SharedMemory::create(kName, 4);
    ASSERT_TRUE(memory);
    auto semaphore = NamedSemaphore::create(kName);
    ASSERT_TRUE(semaphore);

    // The child opens both by name, as a simulator's bridge would.
    test::Child child([](test::Child&) {
        // The exit code tells the failures apart: 1 for an object that did not open or has the
        // wrong size, 2 for a failed post. The byte is written before the post, so whoever is
        // woken finds it there.
        auto shared = SharedMemory::open(kName, SharedMemory::Access::read_write);
        auto signal = NamedSemaphore::open(kName);
        if (!shared || !signal || shared->size() != 4) return 1;
        shared->writable_bytes()[3] = std::byte{7};
        return signal->post() ? 0 : 2;
    });
    EXPECT_EQ(semaphore->wait_for(10s), NamedSemaphore::Wait::signalled);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(memory->bytes()[3], std::byte{7});
}

TEST(LiveReaderLockTest, OneHolderAtATimeInTheRuntimeFolder) {
    test::TempDir runtime;
    test::TempDir fallback;
    {
        test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
        EXPECT_EQ(LiveReaderLock::path(fallback.path()), runtime / "ZarnelDivuved.LiveReader.v1.lock");
        {
            auto held = LiveReaderLock::try_take(fallback.path());
            ASSERT_TRUE(held) << held.error().text;
            // The second attempt comes from the same process and must be refused too, so the lock
            // has to hold between two takers in one process and not only between processes.
            auto second = LiveReaderLock::try_take(fallback.path());
            ASSERT_FALSE(second);
            EXPECT_TRUE(second.error().held_elsewhere);
        }
        // The first holder went out of scope with the inner block, which freed the lock. This one
        // is a temporary and lets go at once.
        EXPECT_TRUE(LiveReaderLock::try_take(fallback.path()));
    }
    test::ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
    // With no runtime folder set, the same file name is used in the fallback folder.
    EXPECT_EQ(LiveReaderLock::path(fallback.path()), fallback / "ZarnelDivuved.LiveReader.v1.lock");
    auto missing_folder = LiveReaderLock::try_take(fallback / "missing");
    ASSERT_FALSE(missing_folder);
    // A folder that does not exist is a failure of its own. Reporting it as held elsewhere would
    // make a caller believe in another reader.
    EXPECT_FALSE(missing_folder.error().held_elsewhere);
}

}  // namespace
}  // namespace zv::platform
