#include "helpers/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <vector>
#include <cstring>
#include <string>
#include <thread>

#include "peers/http_peer.h"
#include "support/result_text.h"

namespace helpers = vq::helpers;
using testing::HasSubstr;
using vq::core::Context;
using vqtest::Msg;

namespace {

// Takes one request on 127.0.0.1, keeps it, and answers with the given reply.
class oneShotPeer {
public:
    // The socket listens before the constructor returns, so a client may connect at once: the
    // backlog holds it until the thread reaches accept4.
    explicit oneShotPeer(std::string reply) : reply_(std::move(reply)) {
        fd_ = vqtest::ListenLoopbackTcp(4, port_);
        thread_ = std::thread([this] {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            // Stays false when the client breaks off before the request is whole; no reply is sent
            // then.
            got_ = vqtest::ReadHttpRequest(c, req_);
            // MSG_NOSIGNAL keeps a client that has already hung up from killing the test process
            // with SIGPIPE.
            if (got_) (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            ::close(c);
        });
    }
    // The shutdown wakes a thread still blocked in accept4 when no client ever came. The
    // descriptor is closed only after the join, so the thread cannot use a number that has been
    // handed out again.
    ~oneShotPeer() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/in"; }
    // The request, once the peer has answered.
    const vqtest::HttpRequest& request() {
        // The join is what makes the plain fields readable here. It blocks until a client has
        // connected and been dealt with, so call this after Do.
        if (thread_.joinable()) thread_.join();
        return req_;
    }
    bool got() {
        if (thread_.joinable()) thread_.join();
        return got_;
    }

private:
    std::string reply_;
    int fd_ = -1, port_ = 0;
    std::thread thread_;
    vqtest::HttpRequest req_;
    bool got_ = false;
};

// Gives its text at most `piece` bytes a call; fails once `failAt` bytes were given.
class pieces : public vq::core::Reader {
public:
    pieces(std::string text, size_t piece, size_t failAt = std::string::npos)
        : text_(std::move(text)), piece_(piece), failAt_(failAt) {}
    vq::core::Result<size_t> Read(char* buf, size_t n) override {
        // Checked before a piece is given, so the last good piece may run past the limit. With
        // pieces of 4096 and a limit of 100000, 24 full reads give 98304 bytes, the 25th reaches
        // 102400 and the 26th fails.
        if (pos_ >= failAt_) return vq::core::Fail("disk went away");
        size_t k = std::min({n, piece_, text_.size() - pos_});
        std::memcpy(buf, text_.data() + pos_, k);
        pos_ += k;
        return k;
    }

private:
    std::string text_;
    size_t piece_, failAt_, pos_ = 0;
};

// Content-Length matches the two bytes of "ok", and Connection: close fits a peer that hangs up
// after one reply.
const std::string kCreated = "HTTP/1.1 201 Created\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok";

}  // namespace

TEST(HTTPClient, BodyReaderIsSentWholeUnderItsDeclaredLength) {
    oneShotPeer peer(kCreated);
    std::string text;
    // Numbered lines make every stretch of the body different, so a lost, repeated or swapped
    // piece shows in the final comparison.
    for (int i = 0; text.size() < 300000; ++i) text += "line " + std::to_string(i) + "\n";
    // At 777 bytes a call, the 300000 or more bytes take at least 387 reads.
    pieces body(text, 777);
    auto req = helpers::NewRequest(Context::Background(), "POST", peer.url());
    ASSERT_TRUE(req) << Msg(req);
    req->SetHeader("Content-Type", "application/octet-stream");
    req->SetBodyReader(&body, text.size());
    auto resp = helpers::DefaultHTTPClient()->Do(*req);
    ASSERT_TRUE(resp) << Msg(resp);
    EXPECT_EQ(resp->statusCode, 201);
    EXPECT_EQ(resp->body, "ok");
    EXPECT_FALSE(resp->bodyErr);
    ASSERT_TRUE(peer.got());
    EXPECT_EQ(peer.request().headers.at("content-length"), std::to_string(text.size()));
    EXPECT_EQ(peer.request().headers.at("content-type"), "application/octet-stream");
    EXPECT_EQ(peer.request().body, text);
}

TEST(HTTPClient, FailingBodyReaderEndsTheRequestWithItsError) {
    oneShotPeer peer(kCreated);
    std::string text(200000, 'x');
    pieces body(text, 4096, 100000);
    auto req = helpers::NewRequest(Context::Background(), "POST", peer.url());
    ASSERT_TRUE(req) << Msg(req);
    req->namedErrors = true;  // names the request in libcurl's own failures only
    req->SetBodyReader(&body, text.size());
    auto resp = helpers::DefaultHTTPClient()->Do(*req);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Message(), "failed to read the request body: disk went away");
    // The connection ended short of the declared 200000 bytes, so the peer never had a whole
    // request.
    EXPECT_FALSE(peer.got());
}

TEST(HTTPClient, LibcurlFailureIsNamedOnlyWhenAsked) {
    int port = 0;
    // Listening and closing again yields a port that was just free, so the connection is refused.
    int fd = vqtest::ListenLoopbackTcp(1, port);
    ::close(fd);  // nothing listens there any more
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/in";
    for (bool named : {false, true}) {
        auto req = helpers::NewRequest(Context::Background(), "POST", url);
        ASSERT_TRUE(req) << Msg(req);
        req->namedErrors = named;
        req->SetBody("x");
        auto resp = helpers::DefaultHTTPClient()->Do(*req);
        ASSERT_FALSE(resp);
        if (named)
            EXPECT_THAT(resp.error().Message(), testing::StartsWith("POST \"" + url + "\": "));
        else
            EXPECT_THAT(resp.error().Message(), testing::Not(HasSubstr(url)));
        // Without its first letter the word matches both "Connect" and "connect".
        EXPECT_THAT(resp.error().Message(), HasSubstr("onnect"));
    }
}

// Answers every request on a connection and keeps it open; counts the connections.
class keepAlivePeer {
public:
    keepAlivePeer() {
        fd_ = vqtest::ListenLoopbackTcp(4, port_);
        thread_ = std::thread([this] {
            std::vector<std::thread> conns;
            for (;;) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) break;
                ++accepted_;
                conns.emplace_back([c] {
                    // The explicit zero length lets the client see the reply's end while the
                    // connection stays open, without which nothing could be reused.
                    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
                    for (vqtest::HttpRequest req; vqtest::ReadHttpRequest(c, req); req = {})
                        (void)::send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
                    ::close(c);
                });
            }
            // Each connection thread runs until its client hangs up, so destroying this peer waits
            // for the clients to let go.
            for (auto& t : conns) t.join();
        });
    }
    ~keepAlivePeer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/in"; }
    int accepted() const { return accepted_; }

private:
    int fd_ = -1, port_ = 0;
    // Atomic because the test reads it while the accept loop still runs. It is raised before the
    // connection is served, so a client holding a reply is already counted.
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

TEST(HTTPClient, OnlyTheReusingClientKeepsItsConnection) {
    struct Case {
        const char* name;
        std::shared_ptr<helpers::HTTPClient> client;
        int connections;
    } cases[] = {
        {"default", helpers::DefaultHTTPClient(), 3},
        {"reusing", helpers::NewReusingHTTPClient(), 1},
    };
    for (auto& c : cases) {
        auto peer = std::make_unique<keepAlivePeer>();
        for (int i = 0; i < 3; ++i) {
            auto req = helpers::NewRequest(Context::Background(), "POST", peer->url());
            ASSERT_TRUE(req) << Msg(req);
            const std::string body = "event " + std::to_string(i);  // outlives Do
            req->SetBody(body);
            auto resp = c.client->Do(*req);
            ASSERT_TRUE(resp) << c.name << ": " << Msg(resp);
            EXPECT_EQ(resp->statusCode, 200) << c.name;
        }
        EXPECT_EQ(peer->accepted(), c.connections) << c.name;
        // The kept connection must not hold the peer up: the client is let go first.
        c.client.reset();
        peer.reset();
    }
}

// No peer runs here: each case must fail in NewRequest, before any Do. Only the start of the
// message is compared, which leaves the parser's own reason after the bad URL open.
TEST(HTTPClient, RequestsThatCannotBeSentAreRefusedWhenBuilt) {
    struct Case {
        std::string method, url, error;
    } cases[] = {
        {"POST", "http://[bad", "parse \"http://[bad\": "},
        {"POST", "ftp://example.org/x", "unsupported protocol scheme \"ftp\""},
        {"PO ST", "http://example.org/x", "invalid method \"PO ST\""},
        {"", "http://example.org/x", "invalid method \"\""},
    };
    for (const auto& c : cases) {
        auto req = helpers::NewRequest(Context::Background(), c.method, c.url);
        ASSERT_FALSE(req) << c.url;
        EXPECT_THAT(req.error().Message(), testing::StartsWith(c.error)) << c.url;
    }
}
