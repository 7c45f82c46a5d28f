// The HTTP layer with handlers of the test's own: streamed bodies, the wire rules and the drain.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "apiserver/conns.h"
#include "http_harness.h"
#include "support.h"

using namespace apitest;
using apitest::Harness;
using apitest::Latch;
namespace api = vq::apiserver;
using namespace std::chrono_literals;

namespace {

// Answers with the byte count of the body, so a test can tell from the text alone that the whole
// body arrived ("hello" gives "5"). ReadAll is given a limit of 64 MiB; when it returns an error,
// the answer is a 400 with the error's text.
api::Handler echoLength() {
    return [](api::ResponseWriter& w, api::Request& r) {
        auto all = api::ReadAll(*r.body, 64 << 20);
        w.WriteHeader(all ? 200 : 400);
        (void)w.Write(all ? std::to_string(all->size()) : all.error().Message());
    };
}

}  // namespace

// The handler sets the latch as soon as a read yields bytes, and the client withholds the second
// half until then. A server that collected the whole body before calling the handler would leave
// both sides waiting, and the latch would time out after its default 5 s. Both body framings go
// through the same handler.
TEST(HTTPLayer, BodyReachesTheHandlerWhileItIsStillArriving) {
    Latch firstBytes;
    std::atomic<size_t> total{0};
    Harness h([&](api::ResponseWriter& w, api::Request& r) {
        char buf[4096];
        for (;;) {
            // An error and the end of the body both leave the loop. A body cut short therefore
            // still gets a 200, and only the byte total in the answer gives it away.
            auto n = r.body->Read(buf, sizeof buf);
            if (!n || *n == 0) break;
            total += *n;
            firstBytes.Set();
        }
        w.WriteHeader(200);
        (void)w.Write(std::to_string(total.load()));
    });
    for (bool chunked : {false, true}) {
        // The previous round's answer has been read by now, and its handler made its last changes
        // to the total and the latch before answering, so nothing else touches them during this
        // reset.
        total = 0;
        firstBytes.set = false;
        Conn c(dialTCP(h.tcp));
        // 3 MiB is 3,145,728 bytes, written as the chunk size 300000 in hex; both halves make the
        // expected total 6,291,456.
        const size_t half = 3 << 20;
        std::string part(half, 'x');
        if (chunked) {
            c.send("POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
            c.send(fmt::format("{:x}\r\n", half) + part + "\r\n");
        } else {
            c.send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(2 * half) + "\r\n\r\n");
            c.send(part);
        }
        // The second half is sent only once the handler has seen bytes of the first.
        ASSERT_TRUE(firstBytes.Wait()) << "the body was held back until complete (chunked=" << chunked << ")";
        // The zero-size chunk ends a chunked body. Without it the handler's next Read would wait
        // for more, and no answer would come.
        if (chunked) c.send(fmt::format("{:x}\r\n", half) + part + "\r\n0\r\n\r\n");
        else c.send(part);
        Resp r = c.read();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, std::to_string(2 * half));
    }
}

TEST(HTTPLayer, ExpectContinueIsAnsweredWhenTheHandlerReads) {
    Harness h([](api::ResponseWriter& w, api::Request& r) {
        if (r.routePath == "/ignore") {
            w.WriteHeader(201);
            return;
        }
        // ReadAll inside this handler is what brings out the 100 response; the branch above
        // returns without touching the body.
        echoLength()(w, r);
    });
    {
        Conn c(dialUnix(h.socket));
        // Only the header goes out here. The five body bytes follow once the 100 has been read, as
        // a client that waits for the go-ahead would send them.
        c.send("PUT /read HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
        Resp cont = c.read();
        ASSERT_EQ(cont.status, 100);
        c.send("hello");
        Resp r = c.read();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "5");
        EXPECT_FALSE(r.closed);
    }
    {
        // Nobody asked for the body: no go-ahead, and the connection closes after the answer,
        // because the client would otherwise still hold a body for it.
        Conn c(dialUnix(h.socket));
        c.send("PUT /ignore HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
        Resp r = c.read();
        EXPECT_EQ(r.status, 201);
        EXPECT_TRUE(r.closed);
        EXPECT_TRUE(c.peerClosed());
    }
    Conn c(dialUnix(h.socket));
    c.send("PUT /read HTTP/1.1\r\nHost: x\r\nExpect: something-else\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(c.read().status, 417);
}

TEST(HTTPLayer, MalformedRequestsGet400OrTheirStatusAndClose) {
    Harness h(echoLength());
    struct Case {
        std::string name, raw;
        int status;
    } cases[] = {
        {"garbage", "GARBAGE\r\n\r\n", 400},
        {"bad header line", "GET / HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n", 400},
        {"no host", "GET / HTTP/1.1\r\n\r\n", 400},
        {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"bad content length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400},
        {"header over 1 MiB", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n", 431},
    };
    // Each case needs a connection of its own, because the server closes it after the error
    // answer.
    for (const auto& c : cases) {
        Conn conn(dialTCP(h.tcp));
        conn.send(c.raw);
        Resp r = conn.read();
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_TRUE(r.closed) << c.name;
        EXPECT_TRUE(conn.peerClosed()) << c.name;
    }
    // Just under the limit is fine.
    Conn ok(dialTCP(h.tcp));
    // The rest of this header takes 36 bytes, line ends included, so the total is 1,048,476 + 36 =
    // 1,048,512, which is 64 below 1 MiB. The failing case above has the same 36 bytes on top of a
    // full 1 MiB value.
    ok.send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string((1 << 20) - 100, 'a') + "\r\n\r\n");
    EXPECT_EQ(ok.read().status, 200);
}

TEST(HTTPLayer, KeepAlivePipeliningAndUnreadBodies) {
    Harness h([](api::ResponseWriter& w, api::Request& r) {
        if (r.routePath == "/big") {
            std::string chunk(10000, 'z');
            w.WriteHeader(200);
            // 30 writes of 10,000 bytes make 300,000. The handler sets no Content-Length, and the
            // test expects the answer to come chunked.
            for (int i = 0; i < 30; ++i) (void)w.Write(chunk);
            return;
        }
        if (r.routePath == "/most") {  // all but the last 1,000 bytes
            char buf[4096];
            // The min keeps the last read from going past the mark: if every read filled the
            // buffer, 1,220 reads would take 4,997,120 bytes and the last one 1,880, leaving
            // exactly 1,000 unread.
            for (size_t left = 5000000 - 1000; left > 0;) {
                auto n = r.body->Read(buf, std::min(left, sizeof buf));
                if (!n || *n == 0) break;
                left -= *n;
            }
        }
        w.WriteHeader(200);
        (void)w.Write(r.routePath);
    });
    Conn c(dialTCP(h.tcp));
    // All five requests go out before any answer is read, so the answers must come back in request
    // order. The 1,000 unread bytes of the third must be skipped, or they would be parsed as the
    // start of the fourth.
    c.send(request("GET", "/one") + request("GET", "/two") + request("POST", "/unread", {}, std::string(1000, 'b')) +
           request("GET", "/big") + request("GET", "/three"));
    EXPECT_EQ(c.read().body, "/one");
    EXPECT_EQ(c.read().body, "/two");
    EXPECT_EQ(c.read().body, "/unread");
    Resp big = c.read();
    EXPECT_EQ(big.header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(big.body, std::string(300000, 'z'));
    Resp three = c.read();
    EXPECT_EQ(three.body, "/three");
    EXPECT_FALSE(three.closed);
    // HEAD: the length a GET would have, no body, and the connection goes on.
    c.send(request("HEAD", "/four") + request("GET", "/five"));
    // The 5 is the length of "/four". Had the server sent those bytes too, they would stand in
    // front of the status line of the answer to "/five".
    Resp head = c.read(true);
    EXPECT_EQ(head.header("Content-Length"), "5");
    EXPECT_EQ(c.read().body, "/five");

    // A large body the handler never reads is not drained: the connection closes.
    Conn d(dialTCP(h.tcp));
    // Only 100,000 of the announced 5,000,000 bytes are ever sent, so a server that insisted on
    // draining the rest would wait for bytes that never come.
    d.send("POST /skip HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n" + std::string(100000, 'q'));
    Resp r = d.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.closed);
    // What is left of a body the handler read most of is drained, and the connection goes on.
    Conn m(dialTCP(h.tcp));
    m.send("POST /most HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n" + std::string(5000000, 'q') +
           request("GET", "/after"));
    EXPECT_EQ(m.read().body, "/most");
    Resp after = m.read();
    EXPECT_EQ(after.body, "/after");
    EXPECT_FALSE(after.closed);

    // HTTP/1.0 without keep-alive ends after one answer.
    Conn e(dialTCP(h.tcp));
    // There is no Host header, which gets a 400 in HTTP/1.1 but is accepted here.
    e.send("GET /old HTTP/1.0\r\n\r\n");
    Resp old = e.read();
    EXPECT_EQ(old.body, "/old");
    EXPECT_TRUE(e.peerClosed());
}

TEST(HTTPLayer, RequestContextEndsWhenTheClientGoesAway) {
    Latch started, ended;
    std::atomic<bool> bodyErr{false};
    Harness h([&](api::ResponseWriter& w, api::Request& r) {
        if (r.routePath == "/upload") {
            auto all = api::ReadAll(*r.body, 1 << 20);
            // Stored before the latch is set, so the test sees the final value once its wait has
            // succeeded.
            bodyErr = !all && vq::core::Is(all.error(), vq::core::ErrUnexpectedEOF);
            if (r.ctx.Done()) ended.Set();
            return;
        }
        started.Set();
        // Sets the latch only if the context really ended; running out the 5 s does not count, and
        // the test itself gives up after 3 s.
        if (r.ctx.WaitFor(5s)) ended.Set();
        w.WriteHeader(200);
    });
    {
        Conn c(dialUnix(h.socket));
        c.send(request("GET", "/wait"));
        ASSERT_TRUE(started.Wait());
    }  // hang up while the handler works
    EXPECT_TRUE(ended.Wait(3s)) << "the handler's context did not end";

    ended.set = false;
    {
        Conn c(dialTCP(h.tcp));
        // Sends 7 of the 1,000 announced bytes, then closes at the end of the scope.
        c.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\npartial");
    }
    EXPECT_TRUE(ended.Wait(3s));
    EXPECT_TRUE(bodyErr) << "a cut body reads as unexpected EOF";
}

TEST(HTTPLayer, DrainLetsRunningRequestsFinishAndClosesIdleOnes) {
    Latch inHandler;
    Harness h([&](api::ResponseWriter& w, api::Request& r) {
        inHandler.Set();
        // Keeps the request running when Shutdown is called right after the latch.
        std::this_thread::sleep_for(700ms);
        w.WriteHeader(200);
        (void)w.Write("done");
    });
    Conn idle(dialUnix(h.socket));
    Conn busy(dialTCP(h.tcp));
    busy.send(request("GET", "/slow"));
    ASSERT_TRUE(inHandler.Wait());
    auto t0 = std::chrono::steady_clock::now();
    auto st = h.Shutdown(5s);
    EXPECT_TRUE(st) << st.error().Message();
    // The drain may take up to 5 s, so ending in under 4 s shows that it finished with the 700 ms
    // request and did not sit out its deadline on the idle connection.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
    Resp r = busy.read();
    EXPECT_EQ(r.body, "done");
    EXPECT_TRUE(r.closed) << "no keep-alive while stopping";
    EXPECT_TRUE(idle.peerClosed());
    EXPECT_EQ(dialUnix(h.socket), -1) << "the listener still accepts";
    // The joins make sure both Serve results are written before they are read below. The vector is
    // then cleared because the Harness destructor joins whatever is left in it, and joining a
    // thread twice throws.
    for (auto& t : h.threads) t.join();
    h.threads.clear();
    EXPECT_TRUE(vq::core::Is(h.unixEnd.error(), api::http::ErrServerClosed));
    EXPECT_TRUE(vq::core::Is(h.tcpEnd.error(), api::http::ErrServerClosed));
}

TEST(HTTPLayer, DrainDeadlineCutsStuckConnections) {
    Harness h(echoLength());
    Conn stuck(dialTCP(h.tcp));
    stuck.send("GET /never-finished HTTP/1.1\r\nHost: x\r\n");  // the header never ends
    EXPECT_TRUE(vqtest::WaitUntil([&] { return h.srv->ActiveConnections() != 0; }));
    // The connection is counted by now; the pause gives the server time to take in the partial
    // header as well.
    std::this_thread::sleep_for(50ms);
    auto st = h.Shutdown(300ms);
    ASSERT_FALSE(st);
    EXPECT_TRUE(vq::core::Is(st.error(), vq::core::ErrDeadlineExceeded));
    EXPECT_TRUE(stuck.peerClosed());
    // The count may reach zero a little after Shutdown returns, so it is polled. The result is
    // ignored because the next line checks the same condition.
    vqtest::WaitUntil([&] { return h.srv->ActiveConnections() == 0; });
    EXPECT_EQ(h.srv->ActiveConnections(), 0u);
}

TEST(HTTPLayer, UnixRemoteAddressIsTheRegistryKey) {
    auto registry = std::make_shared<api::connRegistry>();
    Harness h([registry](api::ResponseWriter& w, api::Request& r) {
        auto conn = registry->get(r.remoteAddr);
        w.WriteHeader(200);
        (void)w.Write(r.remoteAddr + (conn ? " registered" : " unknown"));
    }, registry);
    Conn a(dialUnix(h.socket)), b(dialUnix(h.socket));
    // Two requests on one connection, to compare the key between them; the second connection must
    // get a different one.
    a.send(request("GET", "/") + request("GET", "/"));
    std::string a1 = a.read().body, a2 = a.read().body;
    b.send(request("GET", "/"));
    std::string b1 = b.read().body;
    EXPECT_EQ(a1, a2) << "one keep-alive connection, one key";
    EXPECT_NE(a1, b1);
    EXPECT_NE(a1.find(" registered"), std::string::npos);
    // The first non-digit must be the space before the word: in "12 registered" both positions are
    // 2.
    EXPECT_EQ(a1.find_first_not_of("0123456789"), a1.find(' ')) << "the key is a decimal number: " << a1;
    Conn t(dialTCP(h.tcp));
    t.send(request("GET", "/"));
    std::string viaTCP = t.read().body;
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The TCP listener is not wrapped with the registry, hence "unknown" below.
    EXPECT_EQ(viaTCP.rfind("127.0.0.1:", 0), 0u) << viaTCP;
    EXPECT_NE(viaTCP.find(" unknown"), std::string::npos);
}
