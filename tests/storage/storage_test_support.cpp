#include "storage_test_support.hpp"

#include "core/log.hpp"

#include <sqlite3.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace zv::storage::testing {

Connection plain_connection(const std::filesystem::path& path) {
    auto c = Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!c) throw std::runtime_error("cannot open fixture: " + c.error().text());
    // Fixtures need no durability; skipping the syncs keeps the suite quick.
    if (auto fk = c->execute_batch("PRAGMA foreign_keys=ON; PRAGMA synchronous=OFF"); !fk) {
        throw std::runtime_error(fk.error().text());
    }
    return std::move(*c);
}

std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::int64_t user_version(Connection& connection) {
    auto v = connection.query_value<std::int64_t>("PRAGMA user_version");
    if (!v) throw std::runtime_error(v.error().text());
    return *v;
}

void set_user_version(Connection& connection, int version) {
    if (auto set = connection.execute_batch("PRAGMA user_version = " + std::to_string(version)); !set) {
        throw std::runtime_error(set.error().text());
    }
}

LogCapture::LogCapture() : out_(std::make_shared<std::ostringstream>()) {
    core::log::Options options;
    options.stderr_output = false;
    options.extra_sinks.push_back(std::make_shared<spdlog::sinks::ostream_sink_mt>(*out_, true));
    core::log::init(std::move(options));
}

LogCapture::~LogCapture() {
    core::log::Options options;
    options.stderr_output = false;
    core::log::init(std::move(options));
}

std::string LogCapture::text() const { return out_->str(); }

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

}  // namespace zv::storage::testing
