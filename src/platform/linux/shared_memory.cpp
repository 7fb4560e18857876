/*
 * Shares memory objects and counting semaphores between processes under common names, through
 * POSIX shm_open and sem_open. Creating first removes an old object of the name, while opening
 * takes only what exists. An object can be mapped whole, or parts of it copied out through a
 * descriptor without mapping it. Errors come back as values with an errno code and a flag for a
 * missing name, so that callers can tell absence from other failures. A lock file in the user's
 * runtime folder is taken here as well.
 */
#include "platform/shared_memory.hpp"

#include "core/try.hpp"
#include "platform/known_folders.hpp"
#include "platform/linux/lock_file.hpp"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <utility>

namespace zv::platform {

namespace {

SharedObjectError object_error(std::string_view what, const std::string& name) {
    // errno is copied before anything else, because building the strings below may change it. The
    // first member is true for ENOENT alone: nothing has that name.
    const int code = errno;
    return SharedObjectError{code == ENOENT, code, std::string(what) + " " + name + ": " + std::strerror(code)};
}

// Maps `length` bytes of `fd`; an empty object maps to nothing, since mmap
// refuses a length of 0.
std::expected<void*, SharedObjectError> map_object(int fd, std::size_t length, bool writable,
                                                   const std::string& name) {
    if (length == 0) return nullptr;
    const int protection = writable ? PROT_READ | PROT_WRITE : PROT_READ;
    void* address = ::mmap(nullptr, length, protection, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) return std::unexpected(object_error("map", name));
    return address;
}

std::expected<std::size_t, SharedObjectError> size_of(int fd, const std::string& name) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return std::unexpected(object_error("stat", name));
    // fstat succeeded, so errno says nothing here and the error is put together by hand. The check
    // also keeps a negative value from turning into a huge size in the cast.
    if (status.st_size < 0) {
        return std::unexpected(SharedObjectError{false, EOVERFLOW, "stat " + name + ": negative size"});
    }
    return static_cast<std::size_t>(status.st_size);
}

// The same size as `size_of`, for the checks on every read: a seek to the end
// is a plain system call, where glibc's fstat goes through fstatat with an
// empty path, which the kernel looks up as a name first. Nothing here reads
// at the file offset (copies use pread), so moving it changes nothing.
std::expected<std::size_t, SharedObjectError> end_of(int fd, const std::string& name) {
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) return std::unexpected(object_error("stat", name));
    return static_cast<std::size_t>(end);
}

// Opens an existing object that another local user may have planted under the
// name: without waiting (a FIFO would block the open until someone writes it)
// and without following a link, then only a regular file of ours or root's.
std::expected<os::UniqueFd, SharedObjectError> open_existing(const std::string& name, bool writable) {
    const int flags = (writable ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
    os::UniqueFd fd(::shm_open(name.c_str(), flags, 0));
    if (!fd) return std::unexpected(object_error("open", name));
    struct stat status {};
    // The checks run on the descriptor, not on the name, so what was checked is what gets used
    // even if the name passes to another object meanwhile.
    if (::fstat(fd.get(), &status) != 0) return std::unexpected(object_error("stat", name));
    if (!S_ISREG(status.st_mode)) {
        return std::unexpected(SharedObjectError{false, ENODEV, "open " + name + ": not a shared-memory object"});
    }
    if (status.st_uid != ::geteuid() && status.st_uid != 0) {
        return std::unexpected(SharedObjectError{false, EACCES, "open " + name + ": owned by another user"});
    }
    return fd;
}

// Copies out of the object leave its access time alone: the kernel otherwise
// checks the time, the inode and the mount on every copy to decide whether to
// write it. Allowed only to the object's owner (or a process that may act as
// any); refused, the reads are the same and the check stays.
void leave_access_time(int fd) {
    // F_SETFL replaces the settable flags as a whole, so the present ones are read first and
    // O_NOATIME is added to them.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) static_cast<void>(::fcntl(fd, F_SETFL, flags | O_NOATIME));
}

std::expected<void, SharedObjectError> set_size(int fd, std::size_t size, const std::string& name) {
    if (size > static_cast<std::size_t>(std::numeric_limits<off_t>::max())) {
        return std::unexpected(SharedObjectError{false, EFBIG, "resize " + name + ": size too large"});
    }
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return std::unexpected(object_error("resize", name));
    return {};
}

}  // namespace

// With the prefix variable set to "t-", the name "data" becomes "/t-data"; unset, it becomes
// "/data". Processes that share an object must run with the same prefix, or they look for
// different names.
std::string shared_object_name(std::string_view bare_name) {
    const char* prefix = std::getenv(kSharedNamePrefixVariable);
    std::string name = "/";
    if (prefix) name += prefix;
    name += bare_name;
    return name;
}

std::expected<SharedMemory, SharedObjectError> SharedMemory::open(std::string_view bare_name, Access access) {
    std::string name = shared_object_name(bare_name);
    const bool writable = access == Access::read_write;
    auto fd = ZV_TRY(open_existing(name, writable));
    auto length = ZV_TRY(size_of(fd.get(), name));
    auto address = ZV_TRY(map_object(fd.get(), length, writable, name));
    return SharedMemory(std::move(fd), std::move(name), address, length, writable);
}

std::expected<SharedMemory, SharedObjectError> SharedMemory::create(std::string_view bare_name, std::size_t size) {
    // An unlink takes away only the name: processes that still hold the old object go on with it
    // and do not see the new one. O_EXCL below makes the call fail if someone else creates the
    // name in between.
    ZV_TRY(unlink_shared_memory(bare_name));
    std::string name = shared_object_name(bare_name);
    os::UniqueFd fd(::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(object_error("create", name));
    // The object owns the descriptor from here on, so a failed resize closes it on return and only
    // the name is left to remove. Until the resize is done, an opener finds size 0 and maps
    // nothing.
    SharedMemory memory(std::move(fd), std::move(name), nullptr, 0, true);
    if (auto sized = memory.resize(size); !sized) {
        ::shm_unlink(memory.name_.c_str());
        return std::unexpected(sized.error());
    }
    return memory;
}

// The source is left with a null address and length 0, so its destructor unmaps nothing and the
// mapping keeps one owner.
SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : fd_(std::move(other.fd_)),
      name_(std::move(other.name_)),
      address_(std::exchange(other.address_, nullptr)),
      length_(std::exchange(other.length_, 0)),
      writable_(other.writable_) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
    // The old mapping goes first, while address_ and length_ still describe it. Without the self
    // check, a self-move would unmap the object's own memory.
    if (this != &other) {
        unmap();
        fd_ = std::move(other.fd_);
        name_ = std::move(other.name_);
        address_ = std::exchange(other.address_, nullptr);
        length_ = std::exchange(other.length_, 0);
        writable_ = other.writable_;
    }
    return *this;
}

SharedMemory::~SharedMemory() { unmap(); }

void SharedMemory::unmap() noexcept {
    if (address_ != nullptr) ::munmap(address_, length_);
    address_ = nullptr;
    length_ = 0;
}

// Asks the kernel, so the answer can differ from length_ once another process has resized the
// object; only length_ bytes are mapped.
std::expected<std::size_t, SharedObjectError> SharedMemory::current_size() const {
    return size_of(fd_.get(), name_);
}

std::expected<void, SharedObjectError> SharedMemory::resize(std::size_t size) {
    if (!writable_) {
        return std::unexpected(SharedObjectError{false, EBADF, "resize " + name_ + ": mapped read-only"});
    }
    // The size is set before the old mapping is dropped, so a refused size leaves the mapping as
    // it was. If the new mapping then fails, address_ is null and length_ 0 although the object
    // has its new size. Pointers into the old mapping are invalid after unmap, even for an
    // unchanged size.
    if (auto sized = set_size(fd_.get(), size, name_); !sized) return sized;
    unmap();
    auto address = ZV_TRY(map_object(fd_.get(), size, true, name_));
    address_ = address;
    length_ = size;
    return {};
}

std::expected<SharedObjectReader, SharedObjectError> SharedObjectReader::open(std::string_view bare_name) {
    std::string name = shared_object_name(bare_name);
    auto fd = ZV_TRY(open_existing(name, false));
    leave_access_time(fd.get());
    auto length = ZV_TRY(size_of(fd.get(), name));
    return SharedObjectReader(std::move(fd), std::move(name), length);
}

std::expected<std::size_t, SharedObjectError> SharedObjectReader::current_size() const {
    return end_of(fd_.get(), name_);
}

// Copies rather than maps, so an object that shrinks gives an error where touching a mapping could
// raise SIGBUS. For 100 bytes at offset 4096, a first pread of 60 is followed by one for 40 at
// 4156. After an error, `out` may already hold part of the data.
std::expected<void, SharedObjectError> SharedObjectReader::read(std::size_t offset, std::span<std::byte> out) const {
    std::size_t done = 0;
    while (done < out.size()) {
        if (offset + done > static_cast<std::size_t>(std::numeric_limits<off_t>::max())) {
            return std::unexpected(SharedObjectError{false, EOVERFLOW, "read " + name_ + ": offset too large"});
        }
        const ssize_t got =
            ::pread(fd_.get(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(object_error("read", name_));
        }
        // pread gives 0 at the end of the object; without this return the loop would never finish.
        if (got == 0) {
            return std::unexpected(SharedObjectError{false, ENXIO, "read " + name_ + ": the object has shrunk"});
        }
        done += static_cast<std::size_t>(got);
    }
    return {};
}

std::expected<void, SharedObjectError> unlink_shared_memory(std::string_view bare_name) {
    const std::string name = shared_object_name(bare_name);
    // A name that does not exist counts as removed, so creating an object for the first time
    // passes through here without an error.
    if (::shm_unlink(name.c_str()) != 0 && errno != ENOENT) return std::unexpected(object_error("unlink", name));
    return {};
}

std::expected<NamedSemaphore, SharedObjectError> NamedSemaphore::open(std::string_view bare_name) {
    std::string name = shared_object_name(bare_name);
    sem_t* handle = ::sem_open(name.c_str(), 0);
    if (handle == SEM_FAILED) return std::unexpected(object_error("open", name));
    return NamedSemaphore(handle, std::move(name));
}

std::expected<NamedSemaphore, SharedObjectError> NamedSemaphore::create(std::string_view bare_name,
                                                                        unsigned initial) {
    // sem_open ignores the initial value for a semaphore that exists, so a leftover would keep its
    // old count. Removing it first makes the count start at `initial`.
    ZV_TRY(unlink_named_semaphore(bare_name));
    std::string name = shared_object_name(bare_name);
    sem_t* handle = ::sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, initial);
    if (handle == SEM_FAILED) return std::unexpected(object_error("create", name));
    return NamedSemaphore(handle, std::move(name));
}

NamedSemaphore::NamedSemaphore(NamedSemaphore&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), name_(std::move(other.name_)) {}

NamedSemaphore& NamedSemaphore::operator=(NamedSemaphore&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, nullptr);
        name_ = std::move(other.name_);
    }
    return *this;
}

NamedSemaphore::~NamedSemaphore() { close(); }

// Ends only this process's use; the semaphore and its count stay under the name until
// unlink_named_semaphore.
void NamedSemaphore::close() noexcept {
    if (handle_ != nullptr) ::sem_close(static_cast<sem_t*>(handle_));
    handle_ = nullptr;
}

std::expected<NamedSemaphore::Wait, SharedObjectError> NamedSemaphore::wait_for(std::chrono::microseconds timeout) {
    auto* semaphore = static_cast<sem_t*>(handle_);
    if (timeout <= std::chrono::microseconds{0}) {
        // Only tries: a timed wait on a deadline already passed still enters
        // the kernel and puts the thread to sleep and back, a wake-up for nothing.
        while (::sem_trywait(semaphore) != 0) {
            if (errno == EAGAIN) return Wait::timed_out;
            if (errno != EINTR) return std::unexpected(object_error("wait on", name_));
        }
        return Wait::signalled;
    }
    // One absolute deadline on the monotonic clock, so that a retried
    // interruption or a wall-clock step neither lengthens nor ends the wait.
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    const auto wait = std::max(timeout, std::chrono::microseconds{0});
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
    deadline.tv_sec += static_cast<time_t>(seconds.count());
    deadline.tv_nsec += static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(wait - seconds).count());
    // Both parts are under one second, so a single carry is enough: 10.7 s plus 1.5 s gives 11 s
    // and 1,200,000,000 ns, which becomes 12 s and 200,000,000 ns. sem_clockwait refuses a
    // nanosecond part of a full second or more with EINVAL.
    if (deadline.tv_nsec >= 1'000'000'000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1'000'000'000L;
    }
    while (::sem_clockwait(semaphore, CLOCK_MONOTONIC, &deadline) != 0) {
        if (errno == ETIMEDOUT) return Wait::timed_out;
        if (errno != EINTR) return std::unexpected(object_error("wait on", name_));
    }
    return Wait::signalled;
}

// Adds one to the count, which lets one waiter through or is kept for a later wait_for.
std::expected<void, SharedObjectError> NamedSemaphore::post() {
    if (::sem_post(static_cast<sem_t*>(handle_)) != 0) return std::unexpected(object_error("post", name_));
    return {};
}

std::expected<void, SharedObjectError> unlink_named_semaphore(std::string_view bare_name) {
    const std::string name = shared_object_name(bare_name);
    if (::sem_unlink(name.c_str()) != 0 && errno != ENOENT) return std::unexpected(object_error("unlink", name));
    return {};
}

// Processes that compete for this lock must arrive at the same folder, as locks on different files
// do not exclude each other.
std::filesystem::path LiveReaderLock::path(const std::filesystem::path& fallback_dir) {
    return user_runtime_dir().value_or(fallback_dir) / "ZarnelDivuved.LiveReader.v1.lock";
}

std::expected<LiveReaderLock, ReaderLockError> LiveReaderLock::try_take(const std::filesystem::path& fallback_dir) {
    auto fd = linux_impl::lock_file_now(path(fallback_dir));
    if (!fd) return std::unexpected(ReaderLockError{fd.error().held_elsewhere, std::move(fd.error().text)});
    return LiveReaderLock(std::move(*fd));
}

}  // namespace zv::platform
