/*
 * Runs helper processes for tests and keeps them in step with the parent over two pipes: the child
 * writes a byte when ready, and the parent lets it go by closing its release end. The child is
 * either a plain fork running a function or a new start of this program, which learns its pipe
 * ends from two environment variables. The parent calls await_ready, release and wait in that
 * order; the destructor does the last two if they were left out.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace zv::test {

namespace {

constexpr const char* kReadyVariable = "ZV_TEST_CHILD_READY_FD";
constexpr const char* kReleaseVariable = "ZV_TEST_CHILD_RELEASE_FD";

// Closes every descriptor from 3 up but `a` and `b`.
void keep_only(int a, int b) {
    // The three ranges run around the kept descriptors: for 5 and 8 they are 3 to 4, 6 to 7 and 9
    // up. For neighbours such as 5 and 6 the middle range is 6 to 5, which close_range refuses
    // without closing anything.
    const unsigned low = static_cast<unsigned>(std::min(a, b));
    const unsigned high = static_cast<unsigned>(std::max(a, b));
    ::close_range(3, low - 1, 0);
    ::close_range(low + 1, high - 1, 0);
    ::close_range(high + 1, ~0U, 0);
}

int descriptor_from(const char* variable) {
    const char* value = std::getenv(variable);
    if (value == nullptr) throw std::runtime_error(std::string("not started as a test child: no ") + variable);
    return std::atoi(value);
}

void send_byte(int fd) {
    const char byte = 1;
    (void)!::write(fd, &byte, 1);
}

void await_byte(int fd) {
    // The read also returns at end of file, which is how release() and the parent's death both end
    // the wait.
    char byte = 0;
    (void)!::read(fd, &byte, 1);
}

}  // namespace

Child::Child(std::function<int(Child&)> body) {
    if (::pipe(ready_) != 0 || ::pipe(release_) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Keep only our own pipe ends: descriptors inherited from the parent
        // (another child's release pipe above all) must not outlive their use.
        keep_only(ready_[1], release_[0]);
        const int code = body(*this);
        ::_exit(code);
    }
    ::close(ready_[1]);
    ::close(release_[0]);
}

Child::Child(std::string_view test, const std::vector<std::string>& environment) {
    if (::pipe(ready_) != 0 || ::pipe(release_) != 0) throw std::runtime_error("pipe failed");
    // Everything the child needs is made before the fork: between fork and
    // exec it may only make calls that take no lock.
    std::vector<std::string> arguments{"/proc/self/exe", "--gtest_filter=" + std::string(test),
                                       "--gtest_also_run_disabled_tests"};
    // These come ahead of the inherited entries, so a lookup that takes the first match finds them
    // when a name occurs twice.
    std::vector<std::string> variables = environment;
    variables.push_back(std::string(kReadyVariable) + "=" + std::to_string(ready_[1]));
    variables.push_back(std::string(kReleaseVariable) + "=" + std::to_string(release_[0]));
    for (char** entry = environ; *entry != nullptr; ++entry) variables.emplace_back(*entry);
    std::vector<char*> argv;
    // The pointers reach into the strings, so the vector must not change from here until execve.
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    // The child's own test report would only muddle the parent's.
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (quiet < 0) throw std::runtime_error("cannot open /dev/null");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(quiet, STDOUT_FILENO);
        keep_only(ready_[1], release_[0]);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(quiet);
    ::close(ready_[1]);
    ::close(release_[0]);
}

Child::~Child() {
    // Must precede wait(), or a child still blocked on the release pipe would hang both processes.
    release();
    if (!waited_ && pid_ > 0) wait();
    if (ready_[0] >= 0) ::close(ready_[0]);
}

void Child::signal_ready() { send_byte(ready_[1]); }

void Child::wait_for_release() { await_byte(release_[0]); }

bool Child::await_ready(std::chrono::seconds limit) {
    pollfd ready{.fd = ready_[0], .events = POLLIN, .revents = 0};
    int polled = 0;
    do {
        polled = ::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(limit).count()));
    } while (polled < 0 && errno == EINTR);
    if (polled <= 0) {
        ::kill(pid_, SIGKILL);
        return false;
    }
    char byte = 0;
    // poll also wakes when the child has ended and its pipe end is closed; read then gives 0 and
    // the result is false.
    return ::read(ready_[0], &byte, 1) == 1;
}

void Child::release() {
    if (release_[1] >= 0) {
        ::close(release_[1]);
        // Makes a second call do nothing; the old number may by then belong to another open file.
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

ParentLink ParentLink::from_environment() {
    ParentLink link;
    link.ready_ = descriptor_from(kReadyVariable);
    link.release_ = descriptor_from(kReleaseVariable);
    return link;
}

void ParentLink::signal_ready() const { send_byte(ready_); }

void ParentLink::wait_for_release() const { await_byte(release_); }

FileHolder::FileHolder(const std::filesystem::path& path, int flags)
    : child_([path, flags](Child& self) {
          const int fd = ::open(path.c_str(), flags);
          ::prctl(PR_SET_NAME, "zv-holder");
          // Ending without the ready byte closes the pipe, so await_ready() gives false and
          // opened() reports the failure.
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
