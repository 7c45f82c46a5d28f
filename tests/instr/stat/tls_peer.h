// Test support: a throw-away certificate authority made with the openssl tool, and an HTTPS
// receiver on 127.0.0.1 that presents a certificate it signed, records each request and
// answers 200. Requests() and Handshakes() may be called from any thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peers/http_peer.h"
#include "support/recorder.h"
#include "support/scratch.h"

namespace vqtest {

// ca.pem, and server.pem/server.key for 127.0.0.1, in dir; false when openssl failed.
inline bool MakeTestCA(const ScratchDir& dir) {
    const std::string d = dir.path();
    // With -nodes the private keys are written unencrypted, so neither openssl nor the server that
    // loads them later asks for a passphrase.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // A client that connects to an IP address compares it with the IP entries of this extension;
    // the common name alone would not satisfy it.
    WriteFile(d + "/ext.cnf", "subjectAltName=IP:127.0.0.1\n");
    // The order matters: the last command signs the request made by the second with the key and
    // certificate made by the first.
    const std::string cmds[] = {
        "openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d + "/ca.pem -days 1 -subj /CN=vq-test-ca",
        "openssl req" + ec + " -keyout " + d + "/server.key -out " + d + "/server.csr -subj /CN=127.0.0.1",
        "openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -out " +
            d + "/server.pem -days 1 -extfile " + d + "/ext.cnf",
    };
    for (const auto& c : cmds)
        if (std::system((c + " >/dev/null 2>&1").c_str()) != 0) return false;
    return true;
}

// One background thread accepts connections and serves them one after another, so a slow client
// holds up the next. The thread shares only the atomics and the recorder with callers.
class TlsPeer {
public:
    TlsPeer(const std::string& certFile, const std::string& keyFile) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(ctx_, certFile.c_str());
        SSL_CTX_use_PrivateKey_file(ctx_, keyFile.c_str(), SSL_FILETYPE_PEM);
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        // The address was bound with port 0, so the kernel chose the port, and it can only be
        // learned by asking the socket.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // The thread starts last, when the socket already listens and all members it uses are set.
        // A client may connect as soon as the constructor returns.
        thread_ = std::thread([this] { loop(); });
    }
    ~TlsPeer() {
        // The flag and the shutdown end a blocked accept. The join comes before the close and the
        // free because the thread may still be using the descriptor and the context; it also waits
        // for a connection in progress to finish.
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        SSL_CTX_free(ctx_);
    }
    TlsPeer(const TlsPeer&) = delete;
    TlsPeer& operator=(const TlsPeer&) = delete;

    int Port() const { return port_; }
    std::vector<HttpRequest> Requests() const { return requests_.All(); }
    // Connections whose handshake the client completed.
    int Handshakes() const { return handshakes_; }

private:
    void loop() {
        while (!stopping_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            serve(c);
            ::close(c);
        }
    }
    void serve(int c) {
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        // A client that rejects the certificate breaks off here, so it raises neither the
        // handshake count nor the request list.
        if (SSL_accept(ssl) == 1) {
            ++handshakes_;
            HttpRequest req;
            if (readRequest(ssl, req)) {
                // Recording comes before the answer, so a client that has received its 200 can
                // rely on the request being in Requests().
                requests_.Add(req);
                const std::string out = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
                SSL_write(ssl, out.data(), static_cast<int>(out.size()));
            }
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        // OpenSSL keeps its error queue per thread, and this thread serves every connection;
        // leftovers of a failed handshake would otherwise carry over to the next one.
        ERR_clear_error();
    }
    static bool readRequest(SSL* ssl, HttpRequest& req) {
        // The decrypted bytes go through a socket pair, so that the plain request reader parses them.
        std::string buf;
        char tmp[4096];
        for (;;) {
            size_t head = buf.find("\r\n\r\n");
            if (head != std::string::npos) {
                size_t cl = buf.find("Content-Length: ");
                // The 16 skips "Content-Length: " itself. With the blank line found at offset 100
                // and a length of 5, reading goes on until 109 bytes are there; without the header
                // the body counts as empty.
                size_t want = cl == std::string::npos ? 0 : std::stoul(buf.substr(cl + 16));
                if (buf.size() >= head + 4 + want) break;
            }
            int n = SSL_read(ssl, tmp, sizeof tmp);
            // A client that hangs up before its request is complete is neither recorded nor
            // answered.
            if (n <= 0) return false;
            buf.append(tmp, static_cast<size_t>(n));
        }
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
        bool ok = SendAll(sv[0], buf);
        ::shutdown(sv[0], SHUT_WR);
        ok = ok && ReadHttpRequest(sv[1], req);
        ::close(sv[0]);
        ::close(sv[1]);
        return ok;
    }

    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> handshakes_{0};
    std::thread thread_;
    Recorder<HttpRequest> requests_;
};

}  // namespace vqtest
