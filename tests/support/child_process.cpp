#include "support/child_process.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace zv::test {

Child::Child(std::function<int(Child&)> body) {
    if (::pipe(ready_) != 0 || ::pipe(release_) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Keep only our own pipe ends: descriptors inherited from the parent
        // (another child's release pipe above all) must not outlive their use.
        const unsigned keep_low = static_cast<unsigned>(std::min(ready_[1], release_[0]));
        const unsigned keep_high = static_cast<unsigned>(std::max(ready_[1], release_[0]));
        ::close_range(3, keep_low - 1, 0);
        ::close_range(keep_low + 1, keep_high - 1, 0);
        ::close_range(keep_high + 1, ~0U, 0);
        const int code = body(*this);
        ::_exit(code);
    }
    ::close(ready_[1]);
    ::close(release_[0]);
}

Child::~Child() {
    release();
    if (!waited_ && pid_ > 0) wait();
    if (ready_[0] >= 0) ::close(ready_[0]);
}

void Child::signal_ready() {
    const char byte = 1;
    (void)!::write(ready_[1], &byte, 1);
}

void Child::wait_for_release() {
    char byte = 0;
    (void)!::read(release_[0], &byte, 1);
}

bool Child::await_ready() {
    char byte = 0;
    return ::read(ready_[0], &byte, 1) == 1;
}

void Child::release() {
    if (release_[1] >= 0) {
        ::close(release_[1]);
        release_[1] = -1;
    }
}

int Child::wait() {
    if (waited_) return status_;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
}

FileHolder::FileHolder(const std::filesystem::path& path, int flags)
    : child_([path, flags](Child& self) {
          const int fd = ::open(path.c_str(), flags);
          ::prctl(PR_SET_NAME, "zv-holder");
          if (fd < 0) return 1;
          self.signal_ready();
          self.wait_for_release();
          return 0;
      }) {
    opened_ = child_.await_ready();
}

void FileHolder::let_go() {
    child_.release();
    child_.wait();
}

}  // namespace zv::test
