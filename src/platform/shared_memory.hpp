#pragma once

// The simulators' named shared memory and update signals, and the lock that
// keeps live reading to one process of ours.
//
// The simulators publish their live state in named kernel objects. Here those
// objects are POSIX shared memory and named semaphores under fixed names, so
// that a bridge running beside the game, or one of our test simulators, can
// provide them. Every function takes the bare object name ("LMU_Data") and
// applies the naming rule itself, so no caller can miss the prefix.

#include "os/unique_fd.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace zv::platform {

// Environment variable whose value goes between the leading "/" and the bare
// name of every simulator object, so that tests can run side by side.
inline constexpr const char* kSharedNamePrefixVariable = "ZARNEL_SHM_PREFIX";

// The bare names of the objects the simulators provide.
inline constexpr std::string_view kIracingMemoryName = "IRSDKMemMapFileName";
// Signalled by the simulator each time it has written a new data row.
inline constexpr std::string_view kIracingDataEventName = "IRSDKDataValidEvent";
inline constexpr std::string_view kLmuDataName = "LMU_Data";
inline constexpr std::string_view kLmuLockDataName = "LMU_SharedMemoryLockData";
inline constexpr std::string_view kLmuHoldEventName = "LMU_Data_HoldEvent";
inline constexpr std::string_view kLmuDataEventName = "LMU_Data_DataEvent";
inline constexpr std::string_view kLmuLockEventName = "LMU_SharedMemoryLockEvent";

// The system name of a simulator object: "/" + prefix + bare name.
std::string shared_object_name(std::string_view bare_name);

struct SharedObjectError {
    bool not_found = false;  // no object of that name: the simulator is not running
    int os_error = 0;        // the system's positive error number; 0 when there is none
    std::string text;        // for logs: what failed, on which name, and why
};

// A named shared-memory object mapped whole into this process. Moved, never
// copied; unmapped and closed with the object.
class SharedMemory {
public:
    enum class Access { read_only, read_write };

    // Opens an existing object and maps all of it; its length is the object's
    // size when opened. An object of size 0 opens with an empty view. Anything
    // but a regular object owned by this user or root is refused unopened or
    // unmapped (os_error ENODEV or EACCES): other local users can plant names.
    static std::expected<SharedMemory, SharedObjectError> open(std::string_view bare_name,
                                                               Access access = Access::read_only);
    // Writer side: a fresh owner-only object of `size` zero bytes, mapped
    // read-write. An object left under the name is unlinked first, so readers
    // still mapping it keep their old bytes instead of faulting on a shrink.
    static std::expected<SharedMemory, SharedObjectError> create(std::string_view bare_name, std::size_t size);

    SharedMemory(SharedMemory&& other) noexcept;
    SharedMemory& operator=(SharedMemory&& other) noexcept;
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;
    ~SharedMemory();

    std::span<const std::byte> bytes() const { return {static_cast<const std::byte*>(address_), length_}; }
    // Empty for a read-only mapping.
    std::span<std::byte> writable_bytes() {
        return writable_ ? std::span<std::byte>{static_cast<std::byte*>(address_), length_} : std::span<std::byte>{};
    }
    std::size_t size() const { return length_; }

    // The object's size now. Another process may have resized it since it was
    // mapped; bytes past a shrunken end must not be touched.
    std::expected<std::size_t, SharedObjectError> current_size() const;

    // Writer side: sets the object's size and maps it again (new zero bytes
    // when it grows). Readers that still map the old length fault on bytes
    // past a shrunken end, so a writer changing its layout under live readers
    // should prefer a fresh object.
    std::expected<void, SharedObjectError> resize(std::size_t size);

private:
    SharedMemory(os::UniqueFd fd, std::string name, void* address, std::size_t length, bool writable)
        : fd_(std::move(fd)), name_(std::move(name)), address_(address), length_(length), writable_(writable) {}
    void unmap() noexcept;

    os::UniqueFd fd_;
    std::string name_;
    void* address_ = nullptr;
    std::size_t length_ = 0;
    bool writable_ = false;
};

// A named shared-memory object read by copying out of it, never mapped, so
// that an object shrunk by its writer mid-read gives an error instead of a
// fault. Opened as SharedMemory::open opens, with the same refusals.
class SharedObjectReader {
public:
    static std::expected<SharedObjectReader, SharedObjectError> open(std::string_view bare_name);

    // The object's size when opened.
    std::size_t size() const { return size_; }
    // The object's size now: its writer may have resized it since.
    std::expected<std::size_t, SharedObjectError> current_size() const;
    // Copies `out.size()` bytes from `offset`; an error (os_error ENXIO when
    // the object now ends before them) leaves `out` partly written.
    std::expected<void, SharedObjectError> read(std::size_t offset, std::span<std::byte> out) const;

private:
    SharedObjectReader(os::UniqueFd fd, std::string name, std::size_t size)
        : fd_(std::move(fd)), name_(std::move(name)), size_(size) {}

    os::UniqueFd fd_;
    std::string name_;
    std::size_t size_ = 0;
};

// Writer side: removes the object's name; an absent name is no error. Processes
// that have it mapped keep their mapping.
std::expected<void, SharedObjectError> unlink_shared_memory(std::string_view bare_name);

// A named counting semaphore standing in for a simulator's named event: the
// simulator posts, the reader waits with a time-out.
class NamedSemaphore {
public:
    enum class Wait { signalled, timed_out };

    // Opens an existing semaphore.
    static std::expected<NamedSemaphore, SharedObjectError> open(std::string_view bare_name);
    // Writer side: a fresh owner-only semaphore at `initial`; one left under
    // the name is unlinked first.
    static std::expected<NamedSemaphore, SharedObjectError> create(std::string_view bare_name,
                                                                   unsigned initial = 0);

    NamedSemaphore(NamedSemaphore&& other) noexcept;
    NamedSemaphore& operator=(NamedSemaphore&& other) noexcept;
    NamedSemaphore(const NamedSemaphore&) = delete;
    NamedSemaphore& operator=(const NamedSemaphore&) = delete;
    ~NamedSemaphore();

    // Takes one count, waiting at most `timeout` on the monotonic clock (0
    // only tries). Interruptions by signals do not end the wait early.
    std::expected<Wait, SharedObjectError> wait_for(std::chrono::microseconds timeout);
    std::expected<void, SharedObjectError> post();

private:
    NamedSemaphore(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
    void close() noexcept;

    void* handle_ = nullptr;  // sem_t*, kept opaque to keep system headers out
    std::string name_;
};

// Writer side: removes the semaphore's name; an absent name is no error.
std::expected<void, SharedObjectError> unlink_named_semaphore(std::string_view bare_name);

// One live reader per user: a lock file in the runtime folder (or the given
// fallback folder when there is none), taken without waiting and held until
// the object or the process ends, however the process ends.
struct ReaderLockError {
    bool held_elsewhere = false;  // another process holds the lock
    std::string text;
};

class LiveReaderLock {
public:
    static std::filesystem::path path(const std::filesystem::path& fallback_dir);
    static std::expected<LiveReaderLock, ReaderLockError> try_take(const std::filesystem::path& fallback_dir);

private:
    explicit LiveReaderLock(os::UniqueFd fd) : fd_(std::move(fd)) {}
    os::UniqueFd fd_;
};

}  // namespace zv::platform
