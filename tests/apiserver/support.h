// Test support for the API server: a raw HTTP/1.1 client over unix and TCP sockets, a server
// running on a temporary socket and 127.0.0.1:<ephemeral>, and bearer tokens signed here.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apiserver/server.h"
#include "auth/base64url.h"
#include "core/clock.h"
#include "core/context.h"
#include "instr/log/log.h"
#include "models/am/sender_object.h"
#include "models/defaults.h"
#include "peers/peers.h"
#include "peers/socket_server.h"
#include "support/proc.h"
#include "support/recording_writer.h"
#include "support/scratch.h"
#include "support/wait_until.h"

namespace apitest {

struct Resp {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool closed = false;  // the server closed the connection after this answer
    std::string header(std::string_view name) const {
        for (auto& [k, v] : headers)
            if (vq::apiserver::EqualFold(k, name)) return v;
        return {};
    }
    std::vector<std::string> all(std::string_view name) const {
        std::vector<std::string> out;
        for (auto& [k, v] : headers)
            if (vq::apiserver::EqualFold(k, name)) out.push_back(v);
        return out;
    }
    bool has(std::string_view name) const { return !all(name).empty(); }
};

inline int dialUnix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::strncpy(un.sun_path, path.c_str(), sizeof un.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline int dialTCP(const std::string& hostPort) {
    size_t c = hostPort.rfind(':');
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(std::stoi(hostPort.substr(c + 1))));
    inet_pton(AF_INET, "127.0.0.1", &in.sin_addr);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A TCP connection to hostPort from the loopback address src.
inline int dialTCPFrom(const std::string& src, const std::string& hostPort) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, src.c_str(), &local.sin_addr);
    size_t c = hostPort.rfind(':');
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::stoi(hostPort.substr(c + 1))));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Owners of loopback clients' sockets by the client's address ("127.0.0.2"), as a test sets
// them; an address it was not told about has no known owner.
class FixedOwners : public vq::apiserver::http::SocketOwners {
public:
    explicit FixedOwners(std::map<std::string, uint32_t> byAddress) : byAddress_(std::move(byAddress)) {}
    std::optional<uint32_t> PeerUid(const sockaddr_storage&, const sockaddr_storage& remote) override {
        char host[INET6_ADDRSTRLEN] = {0};
        if (remote.ss_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(remote).sin_addr, host, sizeof host);
        auto it = byAddress_.find(host);
        if (it == byAddress_.end()) return std::nullopt;
        return it->second;
    }

private:
    const std::map<std::string, uint32_t> byAddress_;
};

// Reads responses from one connection, keeping bytes that belong to the next one.
class Conn {
public:
    explicit Conn(int fd) : fd_(fd) {}
    ~Conn() {
        if (fd_ >= 0) ::close(fd_);
    }
    Conn(const Conn&) = delete;
    int fd() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    bool send(std::string_view data) { return vqtest::SendAll(fd_, data); }

    // One response; status 0 when the connection ended first. HEAD answers have no body.
    Resp read(bool head = false) {
        Resp r;
        size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return r;
        std::string head_ = buf_.substr(0, end);
        buf_.erase(0, end + 4);
        size_t lineEnd = head_.find("\r\n");
        std::string status = head_.substr(0, lineEnd);
        r.status = std::stoi(status.substr(status.find(' ') + 1, 3));
        size_t pos = lineEnd == std::string::npos ? head_.size() : lineEnd + 2;
        while (pos < head_.size()) {
            size_t e = head_.find("\r\n", pos);
            if (e == std::string::npos) e = head_.size();
            std::string line = head_.substr(pos, e - pos);
            size_t colon = line.find(':');
            std::string v = line.substr(colon + 1);
            while (!v.empty() && v[0] == ' ') v.erase(0, 1);
            r.headers.emplace_back(line.substr(0, colon), v);
            pos = e + 2;
        }
        if (r.status == 100) return r;
        r.closed = vq::apiserver::EqualFold(r.header("Connection"), "close");
        if (head || r.status == 204 || r.status == 304) return r;
        if (r.has("Content-Length")) {
            size_t n = std::stoul(r.header("Content-Length"));
            while (buf_.size() < n)
                if (!fill()) break;
            r.body = buf_.substr(0, n);
            buf_.erase(0, std::min(n, buf_.size()));
        } else if (vq::apiserver::EqualFold(r.header("Transfer-Encoding"), "chunked")) {
            for (;;) {
                size_t le;
                while ((le = buf_.find("\r\n")) == std::string::npos)
                    if (!fill()) return r;
                size_t n = std::stoul(buf_.substr(0, le), nullptr, 16);
                while (buf_.size() < le + 2 + n + 2)
                    if (!fill()) return r;
                r.body += buf_.substr(le + 2, n);
                buf_.erase(0, le + 2 + n + 2);
                if (n == 0) break;
            }
        } else {
            while (fill()) {
            }
            r.body = buf_;
            buf_.clear();
        }
        return r;
    }

    // True when the server closed the connection (nothing more arrives).
    bool peerClosed(int timeoutMs = 2000) {
        timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char c;
        ssize_t n = ::recv(fd_, &c, 1, 0);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

private:
    bool fill() {
        char tmp[65536];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf_.append(tmp, static_cast<size_t>(n));
        return true;
    }
    int fd_;
    std::string buf_;
};

inline std::string request(const std::string& method, const std::string& target,
                           const std::vector<std::string>& headers = {}, const std::string& body = "") {
    std::string r = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
    for (auto& h : headers) r += h + "\r\n";
    if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r += "\r\n" + body;
    return r;
}

// The ways a request comes without a body: no length at all, and a length of 0. An empty
// chunked body is a body (a route reads it to find out what it holds), so it comes third.
struct BodilessRequest {
    const char* name;
    std::string raw;
    bool chunked;
};
inline std::vector<BodilessRequest> bodilessRequests(const std::string& method, const std::string& target) {
    return {{"no length", request(method, target), false},
            {"length 0", request(method, target, {"Content-Length: 0"}), false},
            {"empty chunked body", request(method, target, {"Transfer-Encoding: chunked"}) + "0\r\n\r\n", true}};
}

// One request on a fresh connection.
inline Resp roundTrip(int fd, const std::string& req) {
    Conn c(fd);
    if (!c.ok()) return {};
    c.send(req);
    return c.read(req.rfind("HEAD ", 0) == 0);
}

inline std::string hmacSign(const std::string& secret, const std::string& input) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
    return std::string(reinterpret_cast<char*>(mac), len);
}

// A compact token of the given header and payload JSON, signed with secret.
inline std::string token(const std::string& secret, const std::string& payload,
                         const std::string& header = R"({"alg":"HS256","typ":"JWT"})") {
    std::string input = vq::auth::EncodeBase64URL(header) + "." + vq::auth::EncodeBase64URL(payload);
    return input + "." + vq::auth::EncodeBase64URL(hmacSign(secret, input));
}

inline int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

using vqtest::RecordingWriter;

// A request as the HTTP layer would hand it over.
struct FakeRequest {
    vq::apiserver::Request r;
    vq::apiserver::StringBodyReader body;
    FakeRequest(std::string method, std::string target, std::string bodyText = "", std::string remote = "127.0.0.1:5555")
        : body(std::move(bodyText)) {
        r.method = std::move(method);
        r.requestURI = std::move(target);
        r.remoteAddr = std::move(remote);
        if (!vq::apiserver::ParseRequestTarget(r)) ADD_FAILURE() << "bad target " << r.requestURI;
        r.body = &body;
        r.contentLength = static_cast<int64_t>(body.Size());
    }
};

// The parts every API server needs that the test leaves unset: the real clock, file
// operations and user provider, and, for the routes the test does not call, an activity-monitor state and an
// account-defaults cache of its own with no database behind them.
inline vq::apiserver::ServerDeps CompleteDeps(vq::apiserver::ServerDeps d = {}) {
    if (!d.clock) d.clock = vq::core::SystemClock();
    if (!d.fileOps) d.fileOps = vq::helpers::SystemFileOps();
    if (!d.userProvider) d.userProvider = vq::users::NewUserProvider();
    if (!d.activityEnv) d.activityEnv = std::make_shared<vq::models::am::Env>();
    if (!d.accountDefaults) {
        auto none = std::make_shared<vq::models::WTCAccountDefaultSettings>(vq::db::Handles{});
        d.accountDefaults = [none]() -> vq::models::WTCAccountDefaultSettings& { return *none; };
    }
    return d;
}

inline const std::string kSecret = "0123456789abcdef0123456789abcdef-test-secret";
inline const std::string kFilterToken = "filter-token-s3cr3t";

// The server on a temporary unix socket and an ephemeral loopback port, logging to a file.
class RunningServer {
public:
    explicit RunningServer(vq::apiserver::ServerSettings s = {}, vq::apiserver::ServerDeps deps = {},
                           bool withSecret = true, std::string level = "info") {
        ::chmod(dir.path().c_str(), 0755);  // lets a test client of another uid reach the socket
        logFile = dir / "service.log";
        vq::instr::log::InitLogger(level, false, {logFile});
        if (s.Server.SocketAddress.empty()) s.Server.SocketAddress = dir / "api.sock";
        if (s.Server.Address.empty()) s.Server.Address = "127.0.0.1:0";
        if (s.Server.APIVersion.empty()) s.Server.APIVersion = "v1";
        if (s.Server.RspamdToken.empty()) s.Server.RspamdToken = kFilterToken;
        if (withSecret && s.Server.JWTSecretFile.empty()) {
            s.Server.JWTSecretFile = dir / "jwt.secret";
            vqtest::WriteFile(s.Server.JWTSecretFile, kSecret + "\n");
        }
        socket = s.Server.SocketAddress;
        auto srv = vq::apiserver::NewAPIHTTPServer(s, CompleteDeps(std::move(deps)));
        if (!srv) {
            ADD_FAILURE() << srv.error().Message();
            return;
        }
        server = *srv;
        auto [ctx, cancel] = vq::core::Context::WithCancel(vq::core::Context::Background());
        cancel_ = cancel;
        runner = std::thread([this, ctx = ctx] {
            result = server->Run(ctx);
            finished = true;
        });
        auto listening = [&] { return !server->TCPAddr().empty() && ::access(socket.c_str(), F_OK) == 0; };
        vqtest::WaitUntil([&] { return listening() || finished; });
        tcp = server->TCPAddr();
    }
    ~RunningServer() { Stop(); }

    void Stop() {
        if (!runner.joinable()) return;
        cancel_();
        runner.join();
    }
    std::string base() const { return "/quarantine/api/v1"; }
    vq::instr::log::Logger log() const { return vq::instr::log::Instance(); }
    std::string logText() const { return vqtest::ReadFile(logFile); }

    Resp overUnix(const std::string& req) { return roundTrip(dialUnix(socket), req); }
    Resp overTCP(const std::string& req) { return roundTrip(dialTCP(tcp), req); }

    vqtest::ScratchDir dir;
    std::string logFile;
    std::string socket;
    std::string tcp;
    std::shared_ptr<vq::apiserver::APIHTTPServer> server;
    std::thread runner;
    std::atomic<bool> finished{false};
    vq::core::Status result;

private:
    vq::core::CancelFunc cancel_;
};

// A loopback TCP port that is free right now, for a service to listen on.
inline int FreeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &in.sin_addr);
    socklen_t len = sizeof in;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len) == 0)
        port = ntohs(in.sin_port);
    ::close(fd);
    return port;
}

// The configuration file of the built service under test, written to dir/c.yaml: storage and
// log below dir, the API on dir/run/api.sock and 127.0.0.1 (any port), the filter's token.
struct ServiceConfig {
    std::string dir;
    std::string logLevel = "info";
    std::string address = "127.0.0.1:0";  // the TCP listener's
    std::string serverLines{};   // further lines of the server section, "  key: value\n" each
    std::string rspamdSocket{};  // dir/rspamd.sock when empty
    std::string braskNodeUrl = "http://127.0.0.1:9/upload";
    std::string eximBinary = "/bin/true";
    std::string moreSections{};  // whole sections after the others
    std::string root{};          // the storage root, dir/storage when empty

    std::string Write() const {
        const std::string storageRoot = root.empty() ? dir + "/storage" : root;
        const std::string path = dir + "/c.yaml";
        vqtest::WriteFile(path,
                          "logger:\n  level: " + logLevel + "\n  outputpaths: [" + dir + "/service.log]\n"
                          "storage:\n  rootdir: " + storageRoot + "\n  quarantineindexname: quarantine.db\n"
                          "  activitymonitorindexname: am.db\n"
                          "cleaner:\n  rootdir: " + storageRoot + "\n  ttlhours: 24\n  interval: 1h\n"
                          "server:\n  apiversion: v1\n  address: " + address + "\n  socketaddress: " + Socket() + "\n"
                          "  rspamdtoken: " + kFilterToken + "\n" + serverLines +
                          "stat:\n  rspamdctladdress: http://localhost\n  rspamdsocketaddress: " +
                          (rspamdSocket.empty() ? dir + "/rspamd.sock" : rspamdSocket) + "\n"
                          "brasknode:\n  url: " + braskNodeUrl + "\n  token: node-token\n"
                          "mta:\n  type: exim\n  timeout: 10s\n  exim:\n    binary: " + eximBinary + "\n" + moreSections);
        return path;
    }
    std::string Socket() const { return dir + "/run/api.sock"; }
};

// The built service's apiServer process on a written configuration; the constructor returns once
// "/health" answers on the unix socket (ok() tells whether it did within 20 s).
class ServiceProcess {
public:
    // env adds to or replaces the process's variables (TQ_PROCESSES_TO_RUN is "apiServer").
    explicit ServiceProcess(const ServiceConfig& cfg, std::map<std::string, std::optional<std::string>> env = {})
        : socket_(cfg.Socket()), proc_({VQ_BINARY, "run", "--config", cfg.Write()}, withProcesses(std::move(env))) {
        using namespace std::chrono_literals;
        ok_ = vqtest::WaitUntil([&] { return roundTrip(dialUnix(socket_), request("GET", "/health")).status == 200; },
                                20s);
    }
    bool ok() const { return ok_; }
    vqtest::Proc& proc() { return proc_; }
    // A request over the unix socket as root; target below the API base path unless it starts
    // with "/health".
    Resp Call(const std::string& method, const std::string& target, std::vector<std::string> headers = {},
              const std::string& body = "") {
        const std::string path = target.rfind("/health", 0) == 0 ? target : "/quarantine/api/v1" + target;
        return roundTrip(dialUnix(socket_), request(method, path, headers, body));
    }

private:
    static std::map<std::string, std::optional<std::string>> withProcesses(
        std::map<std::string, std::optional<std::string>> env) {
        env.emplace("TQ_PROCESSES_TO_RUN", "apiServer");
        return env;
    }

    std::string socket_;
    vqtest::Proc proc_;
    bool ok_ = false;
};

}  // namespace apitest
