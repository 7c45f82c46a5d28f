// The set-up of the release benchmarks: an in-process MTA that takes every message at once, a
// Brask node on 127.0.0.1 that reads each upload in small pieces, keeps none of it, and answers
// 201 (both may be used from any number of release workers at once), and a migrated quarantine
// in a scratch folder with a controller over them.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "brask/protocol/stream.h"
#include "controllers/email_controller.h"
#include "core/io.h"
#include "core/context.h"
#include "core/waitgroup.h"
#include "db/db.h"
#include "helpers/fs.h"
#include "helpers/http_client.h"
#include "models/am/aggregator/aggregator.h"
#include "models/am/counting_writer.h"
#include "models/am/recent_counts.h"
#include "models/am/sender_object.h"
#include "models/am/serverlimits/serverlimits.h"
#include "models/am/socache.h"
#include "models/defaults.h"
#include "models/repo/email/release_claims.h"
#include "models/stats.h"
#include "instr/log/log.h"
#include "mta/mta.h"
#include "rspamd/client.h"
#include "load_client.h"
#include "support/scratch.h"
#include "peers/socket_server.h"

namespace release_bench {

// One request over the unix socket; the answer's status (0 when none came).
inline int call(const std::string& socket, const std::string& method, const std::string& target) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket.c_str());
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        return 0;
    }
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    vqtest::SendAll(fd, req);
    std::string buf;
    int status = benchload::ReadStatus(fd, buf);
    ::close(fd);
    return status;
}

inline void die(const std::string& what, const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", what.c_str(), why.c_str());
    std::exit(1);
}

// The Brask stream of e-mail i of an account as the filter posts it: a 10 KiB message whose
// subject is "Report <i>".
inline std::string StreamOf(const std::string& account, int i) {
    namespace protocol = vq::brask::protocol;
    protocol::Stream s;
    s.ProtocolVersion = 2;
    s.SetContainerValue(protocol::CType::RspamdUID, account);
    s.SetContainerValue(protocol::CType::SMTPMailFrom, "sender@example.org");
    s.SetContainerValue(protocol::CType::EmailSubject, "Report " + std::to_string(i));
    s.SetContainerValue(protocol::CType::RemoteClientIP, "192.0.2.7");
    s.MultipleValuesContainers[protocol::CType::SMTPRecipients] = {"bob@example.net", "alice@example.net"};
    std::string m = "From: sender@example.org\r\nTo: bob@example.net\r\nSubject: Report " + std::to_string(i) + "\r\n\r\n";
    while (m.size() < 10 * 1024) m += "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod.\r\n";
    s.EmailMessage = m;
    std::string out;
    vq::core::StringWriter w(out);
    if (!s.Write(w)) die("stream", "write failed");
    return out;
}

class StubMTA : public vq::mta::Client {
public:
    vq::core::Status SendEmail(std::string_view m, const std::string&, const std::vector<std::string>&) override {
        ++sent;
        bytes += m.size();
        return vq::core::Ok();
    }
    std::atomic<int> sent{0};
    std::atomic<size_t> bytes{0};
};

class NodeStub {
public:
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/upload"; }
    int uploads() const { return uploads_; }
    size_t bytes() const { return bytes_; }

private:
    // Reads each upload in pieces and keeps none of it, so the benchmark's peak memory is the
    // release's alone.
    void serve(int c) {
        std::string head;
        char tmp[65536];
        size_t end;
        while ((end = head.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
            if (n <= 0) return;
            head.append(tmp, static_cast<size_t>(n));
        }
        size_t cl = head.find("Content-Length: ");
        size_t want = cl < end ? std::strtoul(head.c_str() + cl + 16, nullptr, 10) : 0;
        size_t got = head.size() - end - 4;
        while (got < want) {
            ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
            if (n <= 0) return;
            got += static_cast<size_t>(n);
        }
        ++uploads_;
        bytes_ += got;
        vqtest::SendAll(c, "HTTP/1.1 201 Created\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    }
    std::atomic<int> uploads_{0};
    std::atomic<size_t> bytes_{0};
    vqtest::SocketServer server_{{.backlog = 128}, [this](int c) { serve(c); }};
};

// The storage root below a scratch folder, both databases migrated, the log (warnings only) in
// the folder, and a controller over the stubs. The databases close when this goes away.
struct Quarantine {
    vqtest::ScratchDir scratch;
    std::string root = scratch / "storage";
    vq::core::Context ctx;
    vq::core::CancelFunc cancel;
    vq::core::WaitGroup wg, runners;
    NodeStub node;
    std::shared_ptr<StubMTA> mta = std::make_shared<StubMTA>();
    std::shared_ptr<vq::models::repo::email::MessageStore> store =
        std::make_shared<vq::models::repo::email::MessageStore>(root, vq::helpers::SystemFileOps());
    std::shared_ptr<vq::db::Databases> databases;
    std::shared_ptr<vq::models::repo::email::Repo> repo;
    // The server defaults of the account settings, and the activity monitor's parts the spam
    // count uses, on the databases opened here.
    std::unique_ptr<vq::models::WTCAccountDefaultSettings> defaults;
    std::unique_ptr<vq::models::am::serverlimits::CachedServerLimits> limits;
    std::unique_ptr<vq::models::am::SoCache> soCache;
    std::unique_ptr<vq::models::am::aggregator::AggregationCache> aggregations;
    vq::models::am::RecentCounts recent;
    std::unique_ptr<vq::models::am::CountingWriter> writer;
    vq::core::WaitGroup tasks;
    vq::controllers::ControllerDeps deps;
    std::shared_ptr<vq::controllers::DefaultEmailController> controller;

    Quarantine() : ctx(vq::core::Context::Background()) {
        std::filesystem::create_directories(root);
        vq::instr::log::InitLogger("warn", false, {scratch / "bench.log"});
        std::tie(ctx, cancel) = vq::core::Context::WithCancel(vq::core::Context::Background());
        auto opened = vq::db::Open(ctx, wg, root, "quarantine.db", "", "am.db", "", 8, 4, &runners);
        if (!opened) die("db", opened.error().Message());
        databases = *opened;
        repo = vq::models::repo::email::NewRepo(store, databases->Quarantine());
        defaults = vq::models::LoadAccountDefaults({}, databases->Quarantine());
        auto clock = vq::core::SystemClock();
        limits = vq::models::am::serverlimits::Load(databases->AM(), clock);
        soCache = std::make_unique<vq::models::am::SoCache>([] { return true; }, clock);
        aggregations = std::make_unique<vq::models::am::aggregator::AggregationCache>(clock);
        writer = std::make_unique<vq::models::am::CountingWriter>(databases->AM(), &recent, clock);
        deps.store = store;
        deps.repo = repo;
        auto env = std::make_shared<const vq::models::am::Env>(vq::models::am::Env{
            databases->AM(), clock, limits.get(), soCache.get(), aggregations.get(), &recent, writer.get()});
        deps.spamCounter = vq::controllers::NewActivitySpamCounter([env] { return env; });
        deps.rspamdClient = std::make_shared<vq::rspamd::MemoryClient>();
        deps.httpClient = vq::helpers::DefaultHTTPClient();
        deps.stats = std::make_shared<const vq::models::Stats>(
            databases->Quarantine(), vq::core::SystemClock(), [d = defaults.get()] { return d->ReleasesLimit(); });
        deps.clock = vq::core::SystemClock();
        deps.detachedTasks = &tasks;
        deps.claims = std::make_shared<const vq::models::repo::email::ReleaseClaims>(
            databases->Quarantine(), vq::core::SystemClock(), vq::helpers::SystemProcessTable());
        auto made = vq::controllers::NewDefaultEmailController(node.url(), "bench-token", root, mta, deps);
        if (!made) die("controller", made.error().Message());
        controller = *made;
    }
    ~Quarantine() {
        tasks.Wait();
        cancel();
        wg.Wait();
    }
};

// The configuration of the built service over a Quarantine's storage: its unix socket at
// socket, the ham reports to the rspamd stand-in at rspamdSocket, uploads to the node stub,
// releases handed to the mail-server program mta. Written to cfg, whose path it returns.
inline std::string WriteServiceConfig(const std::string& cfg, const std::string& dir, const Quarantine& q,
                                      const std::string& socket, const std::string& rspamdSocket,
                                      const std::string& mta) {
    std::ofstream f(cfg);
    f << "logger:\n  level: warn\n  outputpaths: [" << dir << "/service.log]\n"
      << "storage:\n  rootdir: " << q.root << "\n  quarantineindexname: quarantine.db\n"
      << "  activitymonitorindexname: am.db\n"
      << "cleaner:\n  rootdir: " << q.root << "\n  ttlhours: 24\n  interval: 1h\n"
      << "server:\n  apiversion: v1\n  address: 127.0.0.1:0\n  socketaddress: " << socket << "\n"
      << "stat:\n  rspamdctladdress: http://localhost\n  rspamdsocketaddress: " << rspamdSocket << "\n"
      << "brasknode:\n  url: " << q.node.url() << "\n  token: bench-token\n"
      << "mta:\n  type: exim\n  timeout: 30s\n  exim:\n    binary: " << mta << "\n";
    return cfg;
}

// How often each of the e-mails "Subject: Report 0" to "Report n-1" reached the mail server,
// from the stand-in's file of delivered Subject lines.
struct Deliveries {
    int once = 0, twice = 0, never = 0;
};
inline Deliveries CountDeliveries(const std::string& delivered, int n) {
    std::map<std::string, int> times;
    {
        std::ifstream in(delivered);
        for (std::string l; std::getline(in, l);) ++times[l];
    }
    Deliveries d;
    for (int i = 0; i < n; ++i) {
        auto it = times.find("Subject: Report " + std::to_string(i));
        int k = it == times.end() ? 0 : it->second;
        if (k == 0) ++d.never;
        else if (k == 1) ++d.once;
        else ++d.twice;
    }
    return d;
}

}  // namespace release_bench
