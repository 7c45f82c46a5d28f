// What the verdict benchmarks that drive the built service share: the verdict request of one of
// a set of senders (1,000 of 100 domains and 100 accounts unless a benchmark picks another), the
// activity database migrated with the server's limits set, the configuration file, the service
// started pinned to its cores (or on all of them) and stopped, and the closed-loop keep-alive
// clients. A Load runs one thread per connection between its Start and its Stop; everything
// else is for the benchmark's main thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/context.h"
#include "core/waitgroup.h"
#include "db/db.h"
#include "load_client.h"

namespace benchverdict {

using Clock = std::chrono::steady_clock;

inline const std::string kToken = "bench-filter-token";
inline constexpr int kSenders = 1000;  // of the default SenderSet

inline std::string Env(const char* name, std::string def) {
    const char* v = std::getenv(name);
    return v && *v ? v : def;
}

inline int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        std::abort();
    int port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

inline int Dial(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The senders the verdicts name, numbered 0..senders-1: sender u is user<u>@d<u % domains> of
// account acct<(u % domains) % accounts>, so that a domain always belongs to the same account.
// The default is the peer client's numbering (user<u>@d<u%100>.example.com of acct<u%100>): what
// a verdict creates, or finds when a seed made them first.
struct SenderSet {
    int senders = kSenders, domains = 100, accounts = 100;

    int Domain(int u) const { return u % domains; }
    int Account(int u) const { return Domain(u) % accounts; }
    std::string AccountName(int u) const { return "acct" + std::to_string(Account(u)); }
    std::string DomainName(int u) const { return "d" + std::to_string(Domain(u)) + ".example.com"; }
    std::string SenderAddress(int u) const { return "user" + std::to_string(u) + "@" + DomainName(u); }

    // The verdict request of sender u; k makes its MTA id unique.
    std::string Request(int u, long k) const {
        const std::string domain = DomainName(u);
        const std::string address = SenderAddress(u);
        const std::string body = R"({"accounts":[{"name":")" + AccountName(u) +
                                 R"(","sender_info":[{"domain_name":")" + domain + R"(","mail_from":")" + address +
                                 R"("}]}],"auth_name":")" + address +
                                 R"(","rcpt_emails":["rcpt@example.net"],"rcpt_count":1})";
        return "POST /quarantine/api/v1/tessarin HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + kToken +
               "\r\nContent-Type: application/json\r\nMTA-ID: 1qBench-" + std::to_string(k) +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
};

// The health route's request: it costs the HTTP layer and the kernel's loopback and nothing of
// the verdict.
inline std::string HealthRequest() { return "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"; }

// Whether a SERVICE_CPUS or LOAD_CPUS value asks for no pinning: every core the machine gives.
inline bool AllCpus(const std::string& cpus) { return cpus.empty() || cpus == "all"; }

// Every core this process may be given: a pinned parent's affinity is not inherited then. The
// kernel keeps only the cores that exist and that the process's cpuset allows.
inline bool UnpinSelf() {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = 0; c < CPU_SETSIZE; ++c) CPU_SET(c, &set);
    return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

// "a-b" or "a,b,..."; enough for the forms the environment uses. "all" or "" unpins.
inline bool PinSelf(const std::string& cpus) {
    if (AllCpus(cpus)) return UnpinSelf();
    cpu_set_t set;
    CPU_ZERO(&set);
    size_t pos = 0;
    while (pos < cpus.size()) {
        size_t end = cpus.find(',', pos);
        std::string part = cpus.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        size_t dash = part.find('-');
        int lo = std::atoi(part.c_str()), hi = dash == std::string::npos ? lo : std::atoi(part.c_str() + dash + 1);
        for (int c = lo; c <= hi; ++c) CPU_SET(c, &set);
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

// The process's user plus system time in seconds.
inline double CpuSeconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> fields;
    size_t pos = close + 2;
    while (pos < stat.size()) {
        size_t end = stat.find(' ', pos);
        fields.push_back(stat.substr(pos, end - pos));
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    if (fields.size() < 13) return 0;
    return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The process's peak resident set (VmHWM) in KiB; 0 when it cannot be read.
inline long PeakRssKiB(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// Both databases under root migrated as the service would, with the server's limits set before
// the service loads them: no limit for accounts, domains and scripts, senderLimit per sender
// e-mail and hour.
inline void PrepareDatabases(const std::string& root, int senderLimit) {
    auto [ctx, cancel] = vq::core::Context::WithCancel(vq::core::Context::Background());
    vq::core::WaitGroup wg;
    std::filesystem::create_directories(root);
    auto dbs = vq::db::Open(ctx, wg, root, "quarantine.db", "", "am.db", "", 8, 4, nullptr);
    if (!dbs) {
        std::fprintf(stderr, "database init: %s\n", dbs.error().Message().c_str());
        std::exit(1);
    }
    auto r = (*dbs)->AMWrite()->Exec(ctx, "UPDATE so_server_settings SET account_limit = 0, domain_limit = 0, "
                                       "sender_email_limit = ?, script_limit = 0 WHERE id = 0",
                                  senderLimit);
    if (!r) std::abort();
    cancel();
    wg.Wait();
}

[[noreturn]] inline void seedFailed(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

// A running server's folds, on a database whose senders exist (the service stopped): the
// finished hours of today in hourly rows and `days` earlier days in daily rows (as many as the
// midnight fold keeps), for every account, domain and sender e-mail, with the marks those folds
// leave. A run in the first two hours of a UTC day has no hourly rows.
inline void SeedFolds(const std::string& root, int days = 29) {
    auto [ctx, cancel] = vq::core::Context::WithCancel(vq::core::Context::Background());
    vq::core::WaitGroup wg;
    auto dbs = vq::db::Open(ctx, wg, root, "quarantine.db", "", "am.db", "", 2, 2, nullptr);
    if (!dbs) seedFailed("database open: " + dbs.error().Message());
    auto tx = (*dbs)->AMWrite()->Begin(ctx);
    if (!tx) seedFailed("seed: " + tx.error().Message());
    auto exec = [&](const std::string& sql, auto... args) {
        if (auto r = tx->Exec(ctx, sql, args...); !r) seedFailed("seed: " + r.error().Message() + " in " + sql);
    };
    const int64_t t = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    const int64_t hour = t / 3600 * 3600, day = t / 86400 * 86400;
    const int64_t foldedBefore = hour - 3600;  // the fold at the hour's start moved the hour before the last
    for (const char* o : {"accounts", "domains", "sender_emails"}) {
        for (int64_t h = day; h < foldedBefore; h += 3600)
            exec(fmt::format("INSERT INTO so_{0}_stat_hourly (id, datetime, ham_count_by_senders, "
                             "ham_count_by_recipients) SELECT id, datetime(?, 'unixepoch'), 3, 5 FROM so_{0}",
                             o),
                 h);
        for (int d = 1; d <= days; ++d)
            exec(fmt::format("INSERT INTO so_{0}_stat_daily (id, day, ham_count_by_senders, "
                             "ham_count_by_recipients) SELECT id, date(?, 'unixepoch'), 40, 70 FROM so_{0}",
                             o),
                 day - d * 86400);
    }
    const std::string mark =
        "INSERT INTO so_aggregation_marks (name, value) VALUES (?, ?) ON CONFLICT (name) DO UPDATE SET value = excluded.value";
    exec(mark, std::string("daily_version"), int64_t{7});
    exec(mark, std::string("folded_before"), foldedBefore);
    exec(mark, std::string("daily_before"), day);
    exec(mark, std::string("late_rows"), int64_t{0});
    if (auto st = tx->Commit(); !st) seedFailed("seed: " + st.error().Message());
    cancel();
    wg.Wait();
}

struct ServiceConfig {
    std::string binary;
    std::string dir;  // the run's folder: the configuration, the log, storage/ and run/
    std::string cpus;  // taskset's list; "all" or "" runs the service on every core
    std::string processes = "apiServer";  // TQ_PROCESSES_TO_RUN
    std::string logLevel = "info";
    bool cache = false;  // senderobject.cacheenabled
    // The cleaner's settings; an empty one is left out of the file.
    std::string cleanerInterval = "1h";
    std::string cleanerFactor;
    std::string optimizeDBInterval;
    // A program and its arguments that the service runs under (valgrind, say), on every core;
    // empty runs it directly. Such a start may take long: it waits up to startSeconds.
    std::vector<std::string> wrapper;
    int startSeconds = 20;
};

struct Service {
    pid_t pid = -1;
    int port = 0;
    std::string log;  // the service's log file
};

inline std::string StorageRoot(const ServiceConfig& c) { return c.dir + "/storage"; }

// Writes <dir>/c.yaml and starts the service on it under taskset (or on every core); returns
// once its TCP port accepts. The read pools get 16 connections, so that no verdict waits for one at 8 connections.
inline Service Start(const ServiceConfig& cfg) {
    Service s;
    s.port = FreePort();
    s.log = cfg.dir + "/service.log";
    const std::string root = StorageRoot(cfg);
    std::filesystem::create_directories(root);
    {
        std::ofstream c(cfg.dir + "/c.yaml");
        c << "logger:\n  level: " << cfg.logLevel << "\n  outputpaths: [" << s.log << "]\n"
          << "storage:\n  rootdir: " << root << "\n  quarantineindexname: quarantine.db\n"
          << "  activitymonitorindexname: am.db\n  maxconnections: 16\n  maxidleconnections: 16\n"
          << "cleaner:\n  rootdir: " << root << "\n  ttlhours: 720\n";
        if (!cfg.cleanerInterval.empty()) c << "  interval: " << cfg.cleanerInterval << "\n";
        if (!cfg.cleanerFactor.empty()) c << "  factor: " << cfg.cleanerFactor << "\n";
        if (!cfg.optimizeDBInterval.empty()) c << "  optimizedbinterval: " << cfg.optimizeDBInterval << "\n";
        c << "server:\n  apiversion: v1\n  address: 127.0.0.1:" << s.port << "\n  socketaddress: " << cfg.dir
          << "/run/api.sock\n  rspamdtoken: " << kToken << "\n"
          << "tessarin:\n  plugins: [whitelist, rate, spbl, pbl, age, burst]\n"
          << "senderobject:\n  cacheenabled: " << (cfg.cache ? "true" : "false") << "\n";
    }
    s.pid = ::fork();
    if (s.pid == 0) {
        ::setenv("TQ_PROCESSES_TO_RUN", cfg.processes.c_str(), 1);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        std::string file = cfg.dir + "/c.yaml";
        if (!cfg.wrapper.empty()) {
            UnpinSelf();
            std::vector<std::string> args = cfg.wrapper;
            args.insert(args.end(), {cfg.binary, "run", "--config", file});
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            _exit(127);
        }
        if (AllCpus(cfg.cpus)) {
            // The benchmark's own pinning would otherwise be the service's as well.
            UnpinSelf();
            ::execl(cfg.binary.c_str(), cfg.binary.c_str(), "run", "--config", file.c_str(),
                    static_cast<char*>(nullptr));
            _exit(127);
        }
        ::execlp("taskset", "taskset", "-c", cfg.cpus.c_str(), cfg.binary.c_str(), "run", "--config", file.c_str(),
                 static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < cfg.startSeconds * 100; ++i) {
        int st = 0;
        if (::waitpid(s.pid, &st, WNOHANG) == s.pid) {
            std::fprintf(stderr, "the service ended before it served (wait status %d); see %s\n", st, s.log.c_str());
            std::exit(1);
        }
        int fd = Dial(s.port);
        if (fd >= 0) {
            ::close(fd);
            return s;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "the service did not start; see %s\n", s.log.c_str());
    std::exit(1);
}

// SIGTERM, then waits for the service to end: what it logs at its stop is in the log then.
// Returns its wait status.
inline int Stop(Service& s) {
    ::kill(s.pid, SIGTERM);
    int st = 0;
    while (::waitpid(s.pid, &st, 0) < 0 && errno == EINTR) {
    }
    return st;
}

// What a connection sends: the verdict requests, or the floor's health request.
enum class Kind { Verdict, Health };

// What a Load saw: per connection, each answer's round trip in microseconds and when its request
// was sent, in milliseconds after the Load started.
struct LoadResult {
    std::vector<std::vector<uint32_t>> latencyUs;
    std::vector<std::vector<uint32_t>> sentAtMs;
    long non200 = 0;  // whole answers of another status
    long broken = 0;  // requests whose connection failed before a whole answer
    double seconds = 0;
    std::chrono::system_clock::time_point startedWall;
};

// N keep-alive connections, each sending its next request as soon as the answer is in, from
// Start until Stop.
class Load {
public:
    Load(int port, int conns, Kind kind = Kind::Verdict, SenderSet senders = {})
        : port_(port), kind_(kind), senders_(senders) {
        r_.latencyUs.resize(static_cast<size_t>(conns));
        r_.sentAtMs.resize(static_cast<size_t>(conns));
        r_.startedWall = std::chrono::system_clock::now();
        start_ = Clock::now();
        for (int i = 0; i < conns; ++i) threads_.emplace_back([this, i] { client(i); });
    }
    ~Load() {
        if (!threads_.empty()) Stop();
    }
    Clock::time_point Started() const { return start_; }
    LoadResult Stop() {
        stop_ = true;
        for (auto& t : threads_) t.join();
        threads_.clear();
        r_.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        r_.non200 = non200_.load();
        r_.broken = broken_.load();
        return std::move(r_);
    }

private:
    void client(int id) {
        auto& lat = r_.latencyUs[static_cast<size_t>(id)];
        auto& at = r_.sentAtMs[static_cast<size_t>(id)];
        int fd = Dial(port_);
        if (fd < 0) {
            ++broken_;
            return;
        }
        std::string buf;
        long k = 0;
        while (!stop_.load(std::memory_order_relaxed)) {
            const std::string req = kind_ == Kind::Health
                                        ? HealthRequest()
                                        : senders_.Request(static_cast<int>((id * 7919 + k) % senders_.senders),
                                                           id * 100000000L + k);
            ++k;
            auto t0 = Clock::now();
            const int status = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())
                                   ? benchload::ReadStatus(fd, buf)
                                   : 0;
            if (status == 0) {
                ++broken_;
                ::close(fd);
                buf.clear();
                if ((fd = Dial(port_)) < 0) return;
                continue;
            }
            if (status != 200) ++non200_;
            using std::chrono::duration_cast;
            auto t1 = Clock::now();
            lat.push_back(static_cast<uint32_t>(duration_cast<std::chrono::microseconds>(t1 - t0).count()));
            at.push_back(static_cast<uint32_t>(duration_cast<std::chrono::milliseconds>(t0 - start_).count()));
        }
        ::close(fd);
    }

    int port_;
    Kind kind_;
    SenderSet senders_;
    Clock::time_point start_;
    std::atomic<bool> stop_{false};
    std::atomic<long> non200_{0}, broken_{0};
    LoadResult r_;
    std::vector<std::thread> threads_;
};

}  // namespace benchverdict
