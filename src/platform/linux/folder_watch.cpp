#include "platform/folder_watch.hpp"

#include "platform/local_socket.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace zv::platform {

namespace {

using os::UniqueFd;

std::string os_error_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

// Entries of the folder itself; the folder's own fate ends the watch.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE |
                                     IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// What one inotify record means for the consumer; none for records it does not care about.
std::optional<FolderEvent> translate(const inotify_event& record, const std::filesystem::path& folder) {
    const std::uint32_t mask = record.mask;
    if ((mask & IN_Q_OVERFLOW) != 0) return FolderEvent{FolderEventKind::overflow, {}, {}};
    if ((mask & IN_DELETE_SELF) != 0) return FolderEvent{FolderEventKind::error, {}, "the watched folder was deleted"};
    if ((mask & IN_MOVE_SELF) != 0) return FolderEvent{FolderEventKind::error, {}, "the watched folder was moved"};
    if ((mask & IN_UNMOUNT) != 0) {
        return FolderEvent{FolderEventKind::error, {}, "the file system of the watched folder was unmounted"};
    }
    if ((mask & IN_IGNORED) != 0) return FolderEvent{FolderEventKind::error, {}, "the system ended the watch"};
    // Sub-folders are not watched, and their own changes are not file events.
    if ((mask & IN_ISDIR) != 0 || record.len == 0) return std::nullopt;
    const std::filesystem::path path = folder / std::string(record.name, ::strnlen(record.name, record.len));
    if ((mask & (IN_CREATE | IN_MOVED_TO)) != 0) return FolderEvent{FolderEventKind::created, path, {}};
    if ((mask & (IN_MODIFY | IN_CLOSE_WRITE)) != 0) return FolderEvent{FolderEventKind::modified, path, {}};
    if ((mask & (IN_DELETE | IN_MOVED_FROM)) != 0) return FolderEvent{FolderEventKind::removed, path, {}};
    return std::nullopt;
}

class InotifyWatch final : public FolderWatch {
public:
    InotifyWatch(UniqueFd inotify, UniqueFd stop, FolderEventHandler handler)
        : inotify_(std::move(inotify)), stop_(std::move(stop)), handler_(std::move(handler)) {}

    ~InotifyWatch() override {
        if (!thread_.joinable()) return;
        const std::uint64_t one = 1;
        // An eventfd write of 1 cannot block or fail short here.
        (void)!::write(stop_.get(), &one, sizeof one);
        thread_.join();
    }

    std::expected<void, std::string> watch(const std::filesystem::path& folder) override {
        std::lock_guard lock(mutex_);
        if (thread_.joinable()) return std::unexpected(std::string("this watch already follows a folder"));
        if (::inotify_add_watch(inotify_.get(), folder.c_str(), kWatchMask) < 0) {
            return std::unexpected(os_error_text(errno));
        }
        folder_ = folder;
        thread_ = std::thread([this] { run(); });
        return {};
    }

private:
    void deliver(FolderEvent event) {
        try {
            handler_(std::move(event));
        } catch (...) {
            // The handler belongs to the consumer; a failure there must not end the watch thread.
        }
    }

    void end_with_error(std::string reason) {
        deliver(FolderEvent{FolderEventKind::error, {}, std::move(reason)});
        deliver(FolderEvent{FolderEventKind::closed, {}, {}});
    }

    void run() {
        // Room for many records at once; inotify records are aligned like the struct.
        alignas(inotify_event) char buffer[64 * 1024];
        pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        while (true) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                end_with_error(os_error_text(errno));
                return;
            }
            if ((fds[1].revents & POLLIN) != 0) return;
            if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (fds[0].revents & POLLIN) == 0) {
                end_with_error("the notification descriptor failed");
                return;
            }
            if ((fds[0].revents & POLLIN) == 0) continue;
            const ssize_t length = ::read(inotify_.get(), buffer, sizeof buffer);
            if (length < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                end_with_error(os_error_text(errno));
                return;
            }
            if (length == 0) {
                end_with_error("the notification descriptor was closed");
                return;
            }
            std::size_t offset = 0;
            while (offset + sizeof(inotify_event) <= static_cast<std::size_t>(length)) {
                const auto* record = reinterpret_cast<const inotify_event*>(buffer + offset);
                offset += sizeof(inotify_event) + record->len;
                auto event = translate(*record, folder_);
                if (!event) continue;
                if (event->kind == FolderEventKind::error) {
                    end_with_error(std::move(event->error));
                    return;
                }
                deliver(std::move(*event));
            }
        }
    }

    UniqueFd inotify_;
    UniqueFd stop_;
    FolderEventHandler handler_;
    std::mutex mutex_;
    std::filesystem::path folder_;
    std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<FolderWatch>, std::string> create_folder_watch(FolderEventHandler handler) {
    UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify) return std::unexpected(os_error_text(errno));
    UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop) return std::unexpected(os_error_text(errno));
    return std::make_unique<InotifyWatch>(std::move(inotify), std::move(stop), std::move(handler));
}

}  // namespace zv::platform
