/*
 * Checks what the platform layer tells about processes, TCP listeners and HTTP answers, using real
 * ones made by the test. Child processes are started and ended to see how facts and watches follow
 * them, and sockets are opened on loopback addresses to be found again in the listener table. HTTP
 * requests go to a local fake server, or to a port where nobody listens any more. Process ends and
 * the machine's socket table are not under the test's control, so those tests poll or retry within
 * a bound.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "platform/http_get.hpp"
#include "platform/process_facts.hpp"
#include "platform/tcp_listeners.hpp"
#include "support/child_process.hpp"
#include "support/fake_backend.hpp"

namespace zv::platform {
namespace {

// Stands in for the row limit where a test is not about the limit.
constexpr std::size_t kNoLimit = 1'000'000;

std::uint32_t self() { return static_cast<std::uint32_t>(::getpid()); }

// A listening IPv4 socket of this process; port 0 lets the system choose.
class Listener {
public:
    // A failed bind or listen returns early and leaves port_ at 0. Tests that depend on the socket
    // can check for that, as a constructor has no result to give.
    Listener(const char* address, std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &where.sin_addr);
        const int yes = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(fd_, 4) != 0) return;
        // Asks for the address really bound, since with port 0 only the system knows which port it
        // chose.
        socklen_t size = sizeof where;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&where), &size);
        port_ = ntohs(where.sin_port);
    }
    ~Listener() { ::close(fd_); }
    // A copy would close the same descriptor a second time, by when the number might belong to
    // something else.
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

TEST(ProcessFacts, TellARunningProcessFromAnEndedOneAndFromANewerOne) {
    const auto mine = process_facts(self());
    ASSERT_TRUE(mine);
    EXPECT_TRUE(mine->running);
    EXPECT_EQ(process_facts(self())->creation_time, mine->creation_time);

    // Created well after this process: another creation time.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    test::Child child([](test::Child& c) {
        c.signal_ready();
        return 0;
    });
    ASSERT_TRUE(child.await_ready());
    // Ended but not yet collected: known, not running.
    const auto pid = static_cast<std::uint32_t>(child.pid());
    bool ended = false;
    // The facts must be there on each round, even after the child has exited, because an
    // uncollected process still holds its id. Polling ends after about 5 s: 500 rounds of 10 ms.
    for (int i = 0; i < 500 && !ended; ++i) {
        const auto facts = process_facts(pid);
        ASSERT_TRUE(facts);
        EXPECT_GT(facts->creation_time, mine->creation_time);
        ended = !facts->running;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended);
    child.wait();
    // wait() has collected the child, so its id no longer names a process.
    EXPECT_FALSE(process_facts(pid));
    EXPECT_FALSE(process_facts(0));
}

TEST(ProcessWatch, HoldsTheProcessItWasOpenedOnUntilItEnds) {
    const auto mine = process_facts(self());
    ASSERT_TRUE(mine);
    // The id alone could have passed to another process, so a watch is opened with the creation
    // time as well, as read from process_facts.
    const auto watch = ProcessWatch::open(self(), mine->creation_time);
    ASSERT_TRUE(watch);
    EXPECT_TRUE(watch->running());
    // Another creation time is another process under the same id.
    EXPECT_FALSE(ProcessWatch::open(self(), mine->creation_time + 1));
    EXPECT_FALSE(ProcessWatch::open(0, 0));

    test::Child child([](test::Child& c) {
        c.signal_ready();
        // The child stays alive until release(), so the check that it is running cannot race with
        // its exit.
        c.wait_for_release();
        return 0;
    });
    ASSERT_TRUE(child.await_ready());
    const auto pid = static_cast<std::uint32_t>(child.pid());
    const auto theirs = process_facts(pid);
    ASSERT_TRUE(theirs);
    const auto child_watch = ProcessWatch::open(pid, theirs->creation_time);
    ASSERT_TRUE(child_watch);
    EXPECT_TRUE(child_watch->running());
    child.release();
    // Ended, collected or not, and its id free for another: no longer running.
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
        ended = !child_watch->running();
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended);
    child.wait();
    // The same watch is asked again after the collection. It must go on saying no, although the id
    // may by now be given out anew.
    EXPECT_FALSE(child_watch->running());
}

TEST(TcpListeners, ListThisProcessAsOwnerOfEachAddressOnAPort) {
    const Listener loopback("127.0.0.1", 0);
    ASSERT_NE(loopback.port(), 0);
    auto table = ipv4_tcp_listeners(loopback.port(), kNoLimit);
    ASSERT_TRUE(table);
    ASSERT_EQ(table->size(), 1u);
    EXPECT_EQ(table->front().address, (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
    EXPECT_EQ(table->front().port, loopback.port());
    EXPECT_EQ(table->front().owner_pid, self());

    // Another address on the same port is another row.
    const Listener other("127.0.0.2", loopback.port());
    // Two sockets can share a port when they are bound to different addresses. A failed bind would
    // leave port 0 and be caught here.
    ASSERT_EQ(other.port(), loopback.port());
    table = ipv4_tcp_listeners(loopback.port(), kNoLimit);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->size(), 2u);
}

TEST(TcpListeners, ASocketSharedWithAForkedChildBelongsToItsMakerUnlessTheChildIsNamed) {
    const Listener listener("127.0.0.1", 0);
    // A plain fork: the child keeps every descriptor, the listener with them.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must never return into the test code, so it only sleeps until it is killed.
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    const auto table = ipv4_tcp_listeners(listener.port(), kNoLimit);
    // The first id is above the highest that Linux gives out, so it names no process. The search
    // has to pass over it and go on to the child.
    const std::uint32_t likely[] = {12345678, static_cast<std::uint32_t>(child)};
    const auto named = ipv4_tcp_listeners(listener.port(), kNoLimit, likely);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Both tables are read while the child lives, but judged only after it is killed and
    // collected. A failing assertion returns at once and would otherwise leave the child behind.
    ASSERT_TRUE(table);
    // Two processes hold the socket, yet it is one row with one owner: the maker by default, the
    // child when it is named as likely.
    ASSERT_EQ(table->size(), 1u);
    EXPECT_EQ(table->front().owner_pid, self());
    ASSERT_TRUE(named);
    ASSERT_EQ(named->size(), 1u);
    EXPECT_EQ(named->front().owner_pid, likely[1]);
}

TEST(TcpListeners, TheWholeTableCountsTowardsTheLimit) {
    const Listener listener("127.0.0.1", 0);
    // Other processes open and close sockets meanwhile: judge only reads between
    // which the table held its size.
    for (int attempt = 0; attempt < 50; ++attempt) {
        const auto total = ipv4_tcp_listeners(std::nullopt, kNoLimit);
        ASSERT_TRUE(total);
        // At least one row is also needed for the subtraction below, which is unsigned and would
        // wrap round from 0.
        ASSERT_GE(total->size(), 1u);
        const auto within = ipv4_tcp_listeners(listener.port(), total->size());
        // The port narrows the result but not the count. With 5 listeners on the machine a limit
        // of 5 passes and 4 is refused, even though few of them are on this port.
        const auto over = ipv4_tcp_listeners(listener.port(), total->size() - 1);
        const auto again = ipv4_tcp_listeners(std::nullopt, kNoLimit);
        // The same listeners, not only as many: one closed and another opened
        // between the reads leaves the size and moves the count in between.
        const auto places = [](const std::vector<TcpListener>& rows) {
            std::vector<std::pair<std::array<std::uint8_t, 4>, std::uint16_t>> out;
            for (const auto& row : rows) out.emplace_back(row.address, row.port);
            // Sorted so that the same listeners in another order still compare equal.
            std::sort(out.begin(), out.end());
            return out;
        };
        if (!again || places(*again) != places(*total)) continue;
        EXPECT_TRUE(within);
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error(), ListenerTableError::too_many_rows);
        return;
    }
    FAIL() << "the machine's TCP table never held still across four reads";
}

TEST(HttpGet, KeepsOnlyASuccessfulBodyWithinTheCap) {
    test::FakeBackend server(test::plain_http_options());
    // The cap is 16 bytes: this body fills it exactly, and the next is one byte too long.
    server.route("GET", "/exact", test::FakeReply(200, std::string(16, 'x'), "text/plain"));
    server.route("GET", "/over", test::FakeReply(200, std::string(17, 'x'), "text/plain"));
    server.route("GET", "/refused", test::FakeReply(503, "busy", "text/plain"));
    const auto client = HttpGetClient::create(std::chrono::milliseconds(200), std::chrono::milliseconds(600));
    ASSERT_TRUE(client);
    const auto get = [&](const char* path) {
        return client->get(server.origin() + path, std::chrono::seconds(5), 16);
    };

    const auto exact = get("/exact");
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->status, 200);
    EXPECT_EQ(exact->body, std::string(16, 'x'));
    const auto over = get("/over");  // declared size above the cap
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, 200);
    // A body over the cap is left out whole, not cut to 16 bytes, and the status is still told.
    EXPECT_FALSE(over->body);
    const auto refused = get("/refused");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    // "busy" is well within the cap, so the body is missing because of the status and not the
    // size.
    EXPECT_FALSE(refused->body);
    const auto missing = get("/missing");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
}

TEST(HttpGet, TellsATimeOutFromNoAnswer) {
    test::FakeBackend server(test::plain_http_options());
    server.route("GET", "/slow", test::FakeReply(200, "{}"));
    // The client's own time-out is longer than any run of the suite, and the
    // server holds its answer: only the request's shorter limit ends the wait.
    const auto client = HttpGetClient::create(std::chrono::milliseconds(200), std::chrono::hours(1));
    ASSERT_TRUE(client);

    server.hold();
    const auto held = client->get(server.origin() + "/slow", std::chrono::milliseconds(150), 64);
    // Released before the assertions, so a failing one does not return with the server still
    // holding its answer.
    server.release();
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error(), HttpGetFailure::timed_out);
    // The server answers again by now, so only the limit of zero can cause this time-out.
    EXPECT_EQ(client->get(server.origin() + "/slow", std::chrono::milliseconds(0), 64).error(),
              HttpGetFailure::timed_out);

    std::uint16_t port = 0;
    {
        // Opened and closed just to learn a port on which nobody listens. Connecting to it is
        // refused at once, which must be told apart from a time-out.
        const Listener gone("127.0.0.1", 0);
        port = gone.port();
    }
    const auto refused = client->get("http://127.0.0.1:" + std::to_string(port) + "/", std::chrono::seconds(1), 64);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), HttpGetFailure::transport);
}

}  // namespace
}  // namespace zv::platform
