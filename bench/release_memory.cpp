// Release memory benchmark: four stored e-mails of 20 MiB each released by one BatchRelease
// call (four workers, so all four are in flight together), through an in-process stub MTA,
// with the Brask node upload on to a loopback receiver that reads and drops every body, and
// the ham report to the in-memory rspamd client. Prints the peak resident memory of the
// release above the resident memory before it.
//
//   cmake --build build --target bench_release_memory && build/bench/bench_release_memory
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "brask/protocol/container.h"
#include "brask/protocol/io.h"
#include "brask/protocol/stream.h"
#include "controllers/email_controller.h"
#include "core/context.h"
#include "core/waitgroup.h"
#include "db/db.h"
#include "instr/log/log.h"
#include "peers/http_peer.h"
#include "rspamd/client.h"

namespace protocol = vq::brask::protocol;
namespace ctl = vq::controllers;

namespace {

constexpr size_t kMessages = 4;
constexpr size_t kMessageSize = 20u << 20;

void die(const std::string& what, const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", what.c_str(), why.c_str());
    std::exit(1);
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long statusKiB(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string name;
    for (std::string line; std::getline(f, line);) {
        if (line.rfind(field, 0) == 0 && line.size() > std::strlen(field) && line[std::strlen(field)] == ':')
            return std::strtol(line.c_str() + std::strlen(field) + 1, nullptr, 10);
    }
    die("status", std::string("no field ") + field);
    return 0;
}

// Resets VmHWM to the current resident size (Linux 4.0 and later); false where not allowed.
bool resetPeak() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
    f.flush();
    return static_cast<bool>(f);
}

// Takes every message at once and keeps none of it.
class stubMTA : public vq::mta::Client {
public:
    vq::core::Status SendEmail(std::string_view m, const std::string&, const std::vector<std::string>&) override {
        bytes += m.size();
        return vq::core::Ok();
    }
    std::atomic<size_t> bytes{0};
};

// An HTTP receiver on 127.0.0.1 that reads each request's body in small pieces, keeps none of
// it, and answers 201: its own memory stays out of the figure.
class nodeStub {
public:
    nodeStub() {
        fd_ = vqtest::ListenLoopbackTcp(16, port_);
        thread_ = std::thread([this] { loop(); });
    }
    ~nodeStub() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/upload"; }
    size_t bytes() const { return bytes_; }

private:
    void loop() {
        std::vector<std::thread> workers;
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            workers.emplace_back([this, c] { serve(c); });
        }
        for (auto& t : workers) t.join();
    }
    void serve(int c) {
        std::string head;
        char tmp[65536];
        size_t end;
        while ((end = head.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
            if (n <= 0) return (void)::close(c);
            head.append(tmp, static_cast<size_t>(n));
        }
        size_t cl = head.find("Content-Length: ");
        size_t want = cl < end ? std::strtoul(head.c_str() + cl + 16, nullptr, 10) : 0;
        size_t got = head.size() - end - 4;
        while (got < want) {
            ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
            if (n <= 0) return (void)::close(c);
            got += static_cast<size_t>(n);
        }
        bytes_ += got;
        const char* resp = "HTTP/1.1 201 Created\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
        [[maybe_unused]] ssize_t n = ::send(c, resp, std::strlen(resp), MSG_NOSIGNAL);
        ::close(c);
    }
    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> bytes_{0};
    std::thread thread_;
};

// A Brask stream of one large message made while it is read, so that saving it never holds
// the message and the set-up leaves no peak of its own.
class generatedStream : public protocol::Reader {
public:
    explicit generatedStream(int i) {
        protocol::Stream s;
        s.ProtocolVersion = 2;
        s.SetContainerValue(protocol::CType::RspamdUID, "alice");
        s.SetContainerValue(protocol::CType::SMTPMailFrom, "sender@example.org");
        s.SetContainerValue(protocol::CType::EmailSubject, "Scan " + std::to_string(i));
        s.SetContainerValue(protocol::CType::RemoteClientIP, "192.0.2.7");
        s.MultipleValuesContainers[protocol::CType::SMTPRecipients] = {"bob@example.net"};
        protocol::StringWriter w(head_);
        if (!s.Write(w)) die("stream", "write failed");
        head_.resize(head_.size() - protocol::kContainerHeaderSize);  // the empty message container
        if (!protocol::WriteContainer(w, protocol::CType::EmailMessage, kMessageSize)) die("stream", "write failed");
        bodyStart_ = head_.size();
        head_ += "From: sender@example.org\r\nTo: bob@example.net\r\nSubject: Scan " + std::to_string(i) + "\r\n\r\n";
        left_ = kMessageSize - (head_.size() - bodyStart_);
    }
    vq::core::Result<size_t> Read(char* buf, size_t n) override {
        if (pos_ < head_.size()) {
            size_t k = std::min(n, head_.size() - pos_);
            std::memcpy(buf, head_.data() + pos_, k);
            pos_ += k;
            return k;
        }
        if (left_ == 0) return vq::core::Fail(vq::core::ErrEOF);
        static constexpr std::string_view kLine = "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do.\r\n";
        size_t k = std::min(n, left_);
        for (size_t i = 0; i < k; ++i) buf[i] = kLine[(sent_ + i) % kLine.size()];
        sent_ += k;
        left_ -= k;
        return k;
    }

private:
    std::string head_;
    size_t bodyStart_ = 0;
    size_t pos_ = 0, sent_ = 0, left_ = 0;
};

}  // namespace

int main() {
    std::string dir =
        (std::filesystem::temp_directory_path() / ("vq-bench-release-memory-" + std::to_string(::getpid()))).string();
    std::string root = dir + "/storage";
    std::filesystem::create_directories(root);
    vq::instr::log::InitLogger("warn", false, {dir + "/bench.log"});

    auto [ctx, cancel] = vq::core::Context::WithCancel(vq::core::Context::Background());
    vq::core::WaitGroup wg, runners;
    if (auto st = vq::db::Init(ctx, wg, root, "quarantine.db", "", "am.db", "", 8, 4, &runners); !st)
        die("db", st.error().Message());

    nodeStub node;
    auto mta = std::make_shared<stubMTA>();
    ctl::ControllerDeps deps;
    deps.rspamdClient = std::make_shared<vq::rspamd::MemoryClient>();
    auto made = ctl::NewDefaultEmailController(node.url(), "bench-token", root, mta, deps);
    if (!made) die("controller", made.error().Message());
    auto& c = **made;

    for (size_t i = 0; i < kMessages; ++i) {
        generatedStream body(static_cast<int>(i));
        if (auto st = c.Save(vq::core::Context::Background(), body); !st) die("save", st.error().Message());
    }
    vq::models::repo::email::SearchParams p;
    p.Limit = kMessages;
    p.ForceLimit = true;
    auto found = vq::models::repo::email::NewRepo(root)->SearchLight(&p);
    if (!found) die("search", found.error().Message());
    std::vector<std::string> ids;
    for (const auto& e : found->Items) ids.push_back(e.EmailID);
    if (ids.size() != kMessages) die("search", "not every message was stored");

    bool reset = resetPeak();
    long base = statusKiB("VmRSS");
    auto r = c.BatchRelease("root", ids);
    long peak = statusKiB("VmHWM");
    if (!r) die("release", r.error().Message());
    size_t failed = 0;
    for (const auto& res : *r)
        if (res.Err) ++failed, std::fprintf(stderr, "%s: %s\n", res.EmailId.c_str(), res.Err->Message().c_str());

    std::printf("BatchRelease of %zu e-mails of %zu MiB, %zu workers, Brask node upload on\n", kMessages,
                kMessageSize >> 20, std::min(kMessages, ctl::kMaxReleaseWorkers));
    std::printf("resident before the release  %8.1f MiB\n", base / 1024.0);
    std::printf("peak during the release      %8.1f MiB%s\n", peak / 1024.0,
                reset ? "" : "  (peak not reset: includes the set-up)");
    std::printf("peak above the start         %8.1f MiB  (%.2f message sizes per e-mail)\n", (peak - base) / 1024.0,
                (peak - base) * 1024.0 / static_cast<double>(kMessageSize) / kMessages);
    std::printf("handed to the MTA %zu MiB, uploaded %zu MiB, %zu failed\n", mta->bytes.load() >> 20,
                node.bytes() >> 20, failed);

    cancel();
    wg.Wait();
    std::filesystem::remove_all(dir);
    return failed ? 1 : 0;
}
