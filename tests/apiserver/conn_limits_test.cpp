// What a hostile or careless client can hold of the HTTP layer: the head, idle and body
// time-outs, the per-peer connection limit and the descriptor reserve, with the time-outs
// shortened to milliseconds.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/wait.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own; gcc installs no header that declares it.
extern "C" void __sanitizer_purge_allocator();
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "http_harness.h"
#include "support.h"
#include "peers/peers.h"
#include "support/fake_clock.h"
#include "support/resident.h"

using namespace apitest;
namespace api = vq::apiserver;
using namespace std::chrono_literals;
using testing::HasSubstr;

namespace {

using Steady = std::chrono::steady_clock;

api::Handler okHandler() {
    return [](api::ResponseWriter& w, api::Request& r) {
        auto all = api::ReadAll(*r.body, 64 << 20);
        w.WriteHeader(all ? 200 : 400);
        (void)w.Write(all ? std::to_string(all->size()) : all.error().Message());
    };
}

std::chrono::milliseconds since(Steady::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t);
}

// Waits until the server closes c; the time it took, or -1 ms when it stayed open.
std::chrono::milliseconds timeUntilClosed(Conn& c, Steady::time_point from, int waitMs = 3000) {
    return c.peerClosed(waitMs) ? since(from) : std::chrono::milliseconds(-1);
}

// What the process holds for its own use: its resident size. The sanitizers keep shadow memory
// beside what the process touched (a byte for every eight under AddressSanitizer, more under
// ThreadSanitizer) that stays resident once written, and AddressSanitizer keeps freed blocks in
// its quarantine (to catch a use after the free) instead of giving them back, whatever its
// release interval: both are the sanitizer's own, so the quarantine is emptied and the shadow
// left out (x86-64 layouts). ThreadSanitizer's allocator gives memory back at once when its
// release interval is 0, as the sanitizer suite sets it.
size_t bytesInUse() {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_purge_allocator();
    return vqtest::ResidentBytesOutside("self", vqtest::SanitizerShadow());
#elif defined(__SANITIZE_THREAD__)
    return vqtest::ResidentBytesOutside("self", vqtest::SanitizerShadow());
#else
    std::ifstream f("/proc/self/statm");
    size_t pages = 0, resident = 0;
    f >> pages >> resident;
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
#endif
}

size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(ConnLimits, HeadMustArriveWithinTheHeadTimeout) {
    Harness h(okHandler(), nullptr, [](api::http::HTTPServerOptions& o) { o.headerTimeout = 300ms; }, "debug");
    // One byte at a time, never a whole head.
    Conn trickle(dialTCP(h.tcp));
    auto start = Steady::now();
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        trickle.send("GET / HTTP/1.1\r\n");
        while (!stop && since(start) < 3s) {
            if (!trickle.send("X")) break;
            std::this_thread::sleep_for(20ms);
        }
    });
    auto closedAfter = timeUntilClosed(trickle, start);
    stop = true;
    sender.join();
    EXPECT_GE(closedAfter, 290ms);
    EXPECT_LT(closedAfter, 1000ms);

    // A connection that sends nothing at all has the same time.
    Conn silent(dialUnix(h.socket));
    start = Steady::now();
    auto silentAfter = timeUntilClosed(silent, start);
    EXPECT_GE(silentAfter, 290ms);
    EXPECT_LT(silentAfter, 1000ms);
    EXPECT_THAT(vqtest::ReadFile(h.logFile), HasSubstr("http: connection timed out"));
    EXPECT_THAT(vqtest::ReadFile(h.logFile), HasSubstr("request head"));
    EXPECT_EQ(h.srv->ActiveConnections(), 0u);
}

TEST(ConnLimits, IdleKeepAliveConnectionIsClosedAfterTheIdleTimeout) {
    Harness h(okHandler(), nullptr,
              [](api::http::HTTPServerOptions& o) {
                  o.headerTimeout = 200ms;
                  o.idleTimeout = 400ms;
              },
              "debug");
    Conn c(dialTCP(h.tcp));
    ASSERT_TRUE(c.send(request("GET", "/a")));
    EXPECT_EQ(c.read().status, 200);
    // Within the idle time-out, and past the head time-out: the connection still serves.
    std::this_thread::sleep_for(250ms);
    ASSERT_TRUE(c.send(request("GET", "/b")));
    EXPECT_EQ(c.read().status, 200);
    auto start = Steady::now();
    auto closedAfter = timeUntilClosed(c, start);
    EXPECT_GE(closedAfter, 390ms);
    EXPECT_LT(closedAfter, 1100ms);
    EXPECT_THAT(vqtest::ReadFile(h.logFile), HasSubstr("next request"));
}

TEST(ConnLimits, BodyMayTakeLongAsItKeepsMovingButNotPauseLonger) {
    Harness h(okHandler(), nullptr, [](api::http::HTTPServerOptions& o) { o.bodyTimeout = 300ms; }, "debug");
    const std::string piece(1000, 'b');
    {
        // Five pieces with pauses of half the time-out: the whole takes twice the time-out.
        Conn c(dialTCP(h.tcp));
        ASSERT_TRUE(c.send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n"));
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(150ms);
            ASSERT_TRUE(c.send(piece));
        }
        auto r = c.read();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "5000");
    }
    {
        Conn c(dialTCP(h.tcp));
        ASSERT_TRUE(c.send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n" + piece));
        auto start = Steady::now();
        auto r = c.read();
        EXPECT_NE(r.status, 200);
        EXPECT_TRUE(r.closed || r.status == 0);
        EXPECT_GE(since(start), 290ms);
        EXPECT_LT(since(start), 1000ms);
        EXPECT_THAT(vqtest::ReadFile(h.logFile), HasSubstr("request body"));
    }
}

TEST(ConnLimits, UnfinishedHeadsGiveTheirMemoryBackAfterTheHeadTimeout) {
    constexpr int kClients = 200;
    Harness h(okHandler(), nullptr, [](api::http::HTTPServerOptions& o) { o.headerTimeout = 1500ms; });
    size_t before = bytesInUse();
    std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string((1 << 20) - 2000, 'p');
    std::vector<std::unique_ptr<Conn>> conns;
    for (int i = 0; i < kClients; ++i) {
        conns.push_back(std::make_unique<Conn>(dialTCP(h.tcp)));
        ASSERT_TRUE(conns.back()->send(head));
    }
    size_t peak = 0;
    auto start = Steady::now();
    // Generous: on a machine busy with other tests the 200 threads take their time to end.
    while (h.srv->ActiveConnections() > 0 && since(start) < 20s) {
        peak = std::max(peak, bytesInUse());
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(h.srv->ActiveConnections(), 0u);
    for (auto& c : conns) EXPECT_TRUE(c->peerClosed(500));
    // The connection threads end just after their connections.
    size_t after = bytesInUse();
    for (auto settle = Steady::now(); since(settle) < 2s && after >= before + (peak - before) / 4;
         std::this_thread::sleep_for(20ms))
        after = bytesInUse();
    std::cout << "[ figures  ] in use before " << before / 1024 << " KiB, holding " << kClients
              << " unfinished 1 MiB heads " << peak / 1024 << " KiB, after the head time-out " << after / 1024
              << " KiB; all closed " << since(start).count() << " ms after the last head byte\n";
    // The heads were held while they waited, and gone with their connections.
    EXPECT_GT(peak, before + kClients * (size_t{1} << 19));
    EXPECT_LT(after, before + (peak - before) / 4);
}

TEST(ConnLimits, PeerBeyondItsLimitIsClosedAtOnceOthersAreServed) {
    auto clock = std::make_shared<vqtest::FakeClock>();
    Harness h(okHandler(), nullptr, [&](api::http::HTTPServerOptions& o) {
        o.maxConnsPerPeer = 3;
        o.clock = clock;
        // Owners the kernel does not name: loopback clients are counted by their address.
        o.socketOwners = std::make_shared<FixedOwners>(std::map<std::string, uint32_t>{});
    });
    std::vector<std::unique_ptr<Conn>> held;
    for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<Conn>(dialTCPFrom("127.0.0.2", h.tcp)));
    ASSERT_TRUE(vqtest::WaitUntil([&] { return h.srv->ActiveConnections() == 3; }, 2s));

    for (int i = 0; i < 2; ++i) {
        Conn extra(dialTCPFrom("127.0.0.2", h.tcp));
        ASSERT_TRUE(extra.ok());
        auto start = Steady::now();
        EXPECT_TRUE(extra.peerClosed(1000));
        EXPECT_LT(since(start), 500ms);
    }
    // Another address, and the limited peer's own held connections, are served.
    EXPECT_EQ(roundTrip(dialTCP(h.tcp), request("GET", "/x")).status, 200);
    ASSERT_TRUE(held[0]->send(request("GET", "/x")));
    EXPECT_EQ(held[0]->read().status, 200);

    // Once one of its connections ends, the peer may open another.
    held.pop_back();
    ASSERT_TRUE(vqtest::WaitUntil([&] { return h.srv->ActiveConnections() == 2; }, 2s));
    EXPECT_EQ(roundTrip(dialTCPFrom("127.0.0.2", h.tcp), request("GET", "/x")).status, 200);

    // One warning a minute per peer.
    const std::string warning = "too many connections from one peer";
    EXPECT_EQ(countOf(vqtest::ReadFile(h.logFile), warning), 1u);
    EXPECT_THAT(vqtest::ReadFile(h.logFile), HasSubstr("127.0.0.2"));
    ASSERT_TRUE(vqtest::WaitUntil([&] { return h.srv->ActiveConnections() == 2; }, 2s));
    held.push_back(std::make_unique<Conn>(dialTCPFrom("127.0.0.2", h.tcp)));
    ASSERT_TRUE(vqtest::WaitUntil([&] { return h.srv->ActiveConnections() == 3; }, 2s));
    clock->Advance(61s);
    Conn late(dialTCPFrom("127.0.0.2", h.tcp));
    EXPECT_TRUE(late.peerClosed(1000));
    EXPECT_EQ(countOf(vqtest::ReadFile(h.logFile), warning), 2u);
}

TEST(ConnLimits, UnixPeersAreCountedByUidAndRootIsNotLimited) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another uid";
    Harness h(okHandler(), std::make_shared<api::connRegistry>(),
              [](api::http::HTTPServerOptions& o) { o.maxConnsPerPeer = 3; });
    ::chmod(h.dir.path().c_str(), 0755);
    // Root: more connections than the limit, every one served.
    std::vector<std::unique_ptr<Conn>> mine;
    for (int i = 0; i < 5; ++i) mine.push_back(std::make_unique<Conn>(dialUnix(h.socket)));
    for (auto& c : mine) {
        ASSERT_TRUE(c->send(request("GET", "/x")));
        EXPECT_EQ(c->read().status, 200);
    }

    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        int held[3];
        for (int& fd : held)
            if ((fd = dialUnix(h.socket)) < 0) ::_exit(11);
        // The fourth is closed by the server with nothing read.
        int extra = dialUnix(h.socket);
        if (extra < 0) ::_exit(12);
        timeval tv{1, 0};
        ::setsockopt(extra, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char c;
        ssize_t n = ::recv(extra, &c, 1, 0);
        if (n != 0 && !(n < 0 && errno == ECONNRESET)) ::_exit(13);
        // A held one still serves.
        std::string req = request("GET", "/x");
        if (::send(held[0], req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) ::_exit(14);
        char buf[64] = {0};
        if (::recv(held[0], buf, sizeof buf - 1, 0) <= 0 || std::strncmp(buf, "HTTP/1.1 200", 12) != 0) ::_exit(15);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's exit codes above";
    EXPECT_THAT(vqtest::ReadFile(h.logFile), HasSubstr("uid 65534"));
}

// Every local user shares the loopback addresses: a loopback client is counted by the uid that
// owns its socket, whichever 127.x.y.z it comes from, root not at all; a client whose owner
// the kernel does not name is counted by its address.
TEST(ConnLimits, LoopbackClientsAreCountedByTheUidOwningTheirSocket) {
    Harness h(okHandler(), nullptr, [&](api::http::HTTPServerOptions& o) {
        o.maxConnsPerPeer = 2;
        o.socketOwners = std::make_shared<FixedOwners>(
            std::map<std::string, uint32_t>{{"127.0.0.2", 1000}, {"127.0.0.3", 1000}, {"127.0.0.4", 0}});
    });
    auto refusedAtOnce = [&](const std::string& from) {
        Conn c(dialTCPFrom(from, h.tcp));
        return c.ok() && c.peerClosed(1000);
    };
    std::vector<std::unique_ptr<Conn>> held;
    held.push_back(std::make_unique<Conn>(dialTCPFrom("127.0.0.2", h.tcp)));
    held.push_back(std::make_unique<Conn>(dialTCPFrom("127.0.0.3", h.tcp)));
    ASSERT_TRUE(vqtest::WaitUntil([&] { return h.srv->ActiveConnections() == 2; }, 2s));
    EXPECT_TRUE(refusedAtOnce("127.0.0.2"));
    EXPECT_TRUE(refusedAtOnce("127.0.0.3"));
    EXPECT_THAT(vqtest::ReadFile(h.logFile), HasSubstr("\"peer\": \"uid 1000\""));

    // Root, beyond the limit, and a client of unknown owner up to its address's limit.
    for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<Conn>(dialTCPFrom("127.0.0.4", h.tcp)));
    for (int i = 0; i < 2; ++i) held.push_back(std::make_unique<Conn>(dialTCPFrom("127.0.0.5", h.tcp)));
    for (size_t i = 2; i < held.size(); ++i) {
        ASSERT_TRUE(held[i]->send(request("GET", "/x")));
        EXPECT_EQ(held[i]->read().status, 200) << i;
    }
    EXPECT_TRUE(refusedAtOnce("127.0.0.5"));
    EXPECT_THAT(vqtest::ReadFile(h.logFile), HasSubstr("\"peer\": \"127.0.0.5\""));
}

// However many limited peers there are, they stop at twice the descriptor reserve: the band
// above the reserve stays root's, on the unix socket as on loopback TCP.
TEST(ConnLimits, LimitedPeersLeaveRootABandAboveTheReserve) {
    std::atomic<size_t> left{15};
    Harness h(okHandler(), nullptr, [&](api::http::HTTPServerOptions& o) {
        o.reservedDescriptors = 10;
        o.descriptorsLeft = [&] { return left.load(); };
        o.socketOwners =
            std::make_shared<FixedOwners>(std::map<std::string, uint32_t>{{"127.0.0.2", 1000}, {"127.0.0.4", 0}});
    });
    auto served = [&](int fd) { return roundTrip(fd, request("GET", "/x")).status == 200; };
    EXPECT_FALSE(served(dialTCPFrom("127.0.0.2", h.tcp)));
    EXPECT_FALSE(served(dialTCPFrom("127.0.0.9", h.tcp))) << "a peer counted by its address is limited too";
    EXPECT_TRUE(served(dialTCPFrom("127.0.0.4", h.tcp)));
    EXPECT_TRUE(served(dialUnix(h.socket)));
    EXPECT_EQ(countOf(vqtest::ReadFile(h.logFile), "few descriptors are left"), 1u) << "once a minute";
    left = 20;
    EXPECT_TRUE(served(dialTCPFrom("127.0.0.2", h.tcp)));
}

// After the answer, the rest of a body the handler did not read is dropped to keep the
// connection, but only for as long as a head may take: a body that trickles in never holds it
// longer.
TEST(ConnLimits, AnUnreadBodyTricklingAfterTheAnswerIsCutAtTheHeadTimeout) {
    Harness h(
        [](api::ResponseWriter& w, api::Request&) { w.WriteHeader(200); },
        nullptr,
        [](api::http::HTTPServerOptions& o) {
            o.headerTimeout = 500ms;
            o.bodyTimeout = 10s;
        },
        "debug");
    Conn c(dialTCP(h.tcp));
    ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\nb"));
    EXPECT_EQ(c.read().status, 200);
    auto start = Steady::now();
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        while (!stop && since(start) < 5s) {
            if (!c.send("b")) break;
            std::this_thread::sleep_for(50ms);
        }
    });
    auto closedAfter = timeUntilClosed(c, start, 5000);
    stop = true;
    sender.join();
    EXPECT_GE(closedAfter, 450ms);
    EXPECT_LT(closedAfter, 2000ms);
    EXPECT_THAT(vqtest::ReadFile(h.logFile), HasSubstr("rest of the request body"));
}

// The kernel's answer for the socket asked about, as it gives one: the asked ends echoed, with
// the socket's state and owner as the test sets them. Counts the questions.
class CannedDiag : public api::http::SockDiag {
public:
    CannedDiag(uint8_t state, uint32_t uid) : state_(state), uid_(uid) {}
    std::optional<std::string> Ask(std::string_view request) override {
        ++asked;
        struct {
            nlmsghdr nlh;
            inet_diag_req_v2 req;
        } q{};
        if (request.size() != sizeof q) return std::nullopt;
        std::memcpy(&q, request.data(), sizeof q);
        struct {
            nlmsghdr nlh;
            inet_diag_msg m;
        } a{};
        a.nlh.nlmsg_len = sizeof a;
        a.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        a.nlh.nlmsg_seq = q.nlh.nlmsg_seq;
        a.m.idiag_family = q.req.sdiag_family;
        a.m.idiag_state = state_;
        a.m.id = q.req.id;
        a.m.idiag_uid = uid_;
        return std::string(reinterpret_cast<const char*>(&a), sizeof a);
    }
    std::atomic<int> asked{0};

private:
    const uint8_t state_;
    const uint32_t uid_;
};

// The kernel answers an exact lookup whatever the state asked for, and a closed socket's record
// (TIME_WAIT) carries uid 0: only an established socket names its owner, and a loopback client
// whose record names nobody is counted by its address, never taken for root.
TEST(ConnLimits, OnlyAnEstablishedSocketNamesItsOwner) {
    struct Case {
        const char* name;
        uint8_t state;
        uint32_t uid;
        std::optional<uint32_t> owner;
    } cases[] = {
        {"established, root", TCP_ESTABLISHED, 0, 0},
        {"established, a user", TCP_ESTABLISHED, 1000, 1000},
        {"time-wait", TCP_TIME_WAIT, 0, std::nullopt},
        {"fin-wait-2", TCP_FIN_WAIT2, 1000, std::nullopt},
        {"close", TCP_CLOSE, 0, std::nullopt},
        {"syn-recv", TCP_SYN_RECV, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto diag = std::make_shared<CannedDiag>(c.state, c.uid);
        auto owners = api::http::NewSocketOwners(diag);
        sockaddr_storage local{}, remote{};
        auto& l = reinterpret_cast<sockaddr_in&>(local);
        auto& r = reinterpret_cast<sockaddr_in&>(remote);
        l.sin_family = r.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &l.sin_addr);
        inet_pton(AF_INET, "127.0.0.2", &r.sin_addr);
        l.sin_port = htons(8000);
        r.sin_port = htons(40000);
        EXPECT_EQ(owners->PeerUid(local, remote), c.owner);

        // Served: a peer with no owner is held to its address's limit; root is not limited.
        Harness h(okHandler(), nullptr, [&](api::http::HTTPServerOptions& o) {
            o.maxConnsPerPeer = 2;
            o.socketOwners = owners;
        });
        std::vector<std::unique_ptr<Conn>> held;
        for (int i = 0; i < 2; ++i) held.push_back(std::make_unique<Conn>(dialTCPFrom("127.0.0.2", h.tcp)));
        ASSERT_TRUE(vqtest::WaitUntil([&] { return h.srv->ActiveConnections() == 2; }, 2s));
        Conn extra(dialTCPFrom("127.0.0.2", h.tcp));
        ASSERT_TRUE(extra.ok());
        const bool unlimited = c.owner == std::optional<uint32_t>(0);
        EXPECT_EQ(extra.peerClosed(500), !unlimited);
        EXPECT_TRUE(vqtest::WaitUntil([&] { return diag->asked.load() >= 4; }, 2s)) << "the kernel was not asked";
        const std::string refusedPeer = !c.owner ? "127.0.0.2" : unlimited ? "" : "uid 1000";
        if (!refusedPeer.empty()) {
            EXPECT_THAT(vqtest::ReadFile(h.logFile), HasSubstr("\"peer\": \"" + refusedPeer + "\""));
        }
    }
}

// The kernel names the owner of the client's end, on an IPv4 and a dual-stack listener alike.
TEST(ConnLimits, KernelNamesTheUidOwningALoopbackClientsSocket) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another uid";
    auto owners = api::http::KernelSocketOwners();
    for (const char* address : {"127.0.0.1:0", ":0"}) {
        SCOPED_TRACE(address);
        auto l = api::http::ListenTCP(address);
        ASSERT_TRUE(l) << l.error().Message();
        const std::string port = (*l)->Addr().substr((*l)->Addr().rfind(':') + 1);
        auto uidOfNext = [&] {
            auto c = (*l)->Accept();
            EXPECT_TRUE(c);
            if (!c) return std::optional<uint32_t>();
            sockaddr_storage local{};
            socklen_t len = sizeof local;
            ::getsockname(c->fd, reinterpret_cast<sockaddr*>(&local), &len);
            auto uid = owners->PeerUid(local, c->remote);
            ::close(c->fd);
            return uid;
        };
        int mine = dialTCP("127.0.0.1:" + port);
        EXPECT_EQ(uidOfNext(), std::optional<uint32_t>(0));
        ::close(mine);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t child = ::fork();
        if (child == 0) {
            ::close(ready[1]);
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
            int fd = dialTCPFrom("127.0.0.7", "127.0.0.1:" + port);
            char c = 0;
            // Holds the connection until the parent has asked.
            [[maybe_unused]] ssize_t n = ::read(ready[0], &c, 1);
            ::_exit(fd >= 0 ? 0 : 11);
        }
        EXPECT_EQ(uidOfNext(), std::optional<uint32_t>(65534));
        ::close(ready[1]);
        ::close(ready[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

TEST(ConnLimits, NothingIsAcceptedWhileTheDescriptorReserveIsShort) {
    std::atomic<size_t> left{10};
    Harness h(okHandler(), nullptr, [&](api::http::HTTPServerOptions& o) {
        o.reservedDescriptors = 64;
        o.descriptorsLeft = [&] { return left.load(); };
    });
    Conn waiting(dialTCP(h.tcp));  // the kernel's backlog takes it; the server does not
    ASSERT_TRUE(waiting.send(request("GET", "/x")));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(h.srv->ActiveConnections(), 0u);
    left = 64;
    auto r = waiting.read();
    EXPECT_EQ(r.status, 200);
}

TEST(ConnLimits, DescriptorsLeftCountsUpToTheProcessLimit) {
    pid_t child = ::fork();
    if (child == 0) {
        int probe = ::eventfd(0, 0);
        ::close(probe);
        rlimit rl{};
        ::getrlimit(RLIMIT_NOFILE, &rl);
        rl.rlim_cur = static_cast<rlim_t>(probe) + 100;
        if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(10);
        if (api::http::DescriptorsLeft() != 100) ::_exit(11);
        int last = -1;
        for (;;) {
            int fd = ::eventfd(0, 0);
            if (fd < 0) break;
            last = fd;
        }
        if (api::http::DescriptorsLeft() != 0) ::_exit(12);
        ::close(last);
        if (api::http::DescriptorsLeft() != 1) ::_exit(13);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

namespace {

// The server section's keys reach the connections of the API server.
TEST(ConnLimits, ServerSectionSettingsReachTheConnections) {
    vq::apiserver::ServerSettings s;
    s.Server.MaxConnectionsPerPeer = 2;
    s.Server.HeaderTimeout = 300ms;
    vq::apiserver::ServerDeps deps;
    deps.socketOwners = std::make_shared<FixedOwners>(std::map<std::string, uint32_t>{{"127.0.0.2", 1000}});
    apitest::RunningServer server(s, deps);
    Conn silent(dialTCP(server.tcp));
    auto start = Steady::now();
    std::vector<std::unique_ptr<Conn>> held;
    for (int i = 0; i < 2; ++i) held.push_back(std::make_unique<Conn>(dialTCPFrom("127.0.0.2", server.tcp)));
    std::this_thread::sleep_for(50ms);  // lets the server take the two before the third comes
    Conn third(dialTCPFrom("127.0.0.2", server.tcp));
    EXPECT_TRUE(third.peerClosed(1000));
    EXPECT_LT(since(start), 250ms) << "refused at once, not timed out";
    auto closedAfter = timeUntilClosed(silent, start);
    EXPECT_GE(closedAfter, 290ms);
    EXPECT_LT(closedAfter, 1000ms);
}

}  // namespace
