// Release memory benchmark: four stored e-mails of 20 MiB each released by one BatchRelease
// call (four workers, so all four are in flight together), through an in-process stub MTA,
// with the Brask node upload on to a loopback receiver that reads and drops every body, and
// the ham report to the in-memory rspamd client. Prints the peak resident memory of the
// release above the resident memory before it.
//
//   cmake --build build --target bench_release_memory && build/bench/bench_release_memory
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "brask/protocol/container.h"
#include "core/io.h"
#include "brask/protocol/stream.h"
#include "controllers/email_controller.h"
#include "core/context.h"
#include "core/waitgroup.h"
#include "db/db.h"
#include "instr/log/log.h"
#include "release_stubs.h"
#include "rspamd/client.h"

namespace protocol = vq::brask::protocol;
namespace ctl = vq::controllers;
using release_bench::die;

namespace {

constexpr size_t kMessages = 4;
constexpr size_t kMessageSize = 20u << 20;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long statusKiB(const char* field) {
    std::ifstream f("/proc/self/status");
    size_t len = std::strlen(field);
    for (std::string line; std::getline(f, line);)
        if (line.compare(0, len, field) == 0 && line.size() > len && line[len] == ':')
            return std::strtol(line.c_str() + len + 1, nullptr, 10);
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

// A Brask stream of one large message made while it is read, so that saving it never holds
// the message and the set-up leaves no peak of its own.
class generatedStream : public vq::core::Reader {
public:
    explicit generatedStream(int i) {
        protocol::Stream s;
        s.ProtocolVersion = 2;
        s.SetContainerValue(protocol::CType::RspamdUID, "alice");
        s.SetContainerValue(protocol::CType::SMTPMailFrom, "sender@example.org");
        s.SetContainerValue(protocol::CType::EmailSubject, "Scan " + std::to_string(i));
        s.SetContainerValue(protocol::CType::RemoteClientIP, "192.0.2.7");
        s.MultipleValuesContainers[protocol::CType::SMTPRecipients] = {"bob@example.net"};
        vq::core::StringWriter w(head_);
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
    release_bench::Quarantine q;
    const std::string& root = q.root;
    auto& c = *q.controller;
    auto& node = q.node;
    auto& mta = q.mta;

    for (size_t i = 0; i < kMessages; ++i) {
        generatedStream body(static_cast<int>(i));
        if (auto st = c.Save(vq::core::Context::Background(), body); !st) die("save", st.error().Message());
    }
    vq::models::repo::email::SearchParams p;
    p.Limit = kMessages;
    p.ForceLimit = true;
    auto found = vq::models::repo::email::NewRepo(
                     std::make_shared<vq::models::repo::email::MessageStore>(root, vq::helpers::SystemFileOps()),
                     q.databases->Quarantine())
                     ->SearchLight(&p);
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

    return failed ? 1 : 0;
}
