// Load benchmark of the verdict route: POST /tessarin over TCP from N keep-alive connections,
// each sending its next request as soon as the answer is in, for 1,000 distinct senders (100
// accounts, 100 domains) with all six verdict plugins configured, against the built service on
// a real WAL database, pinned to two cores. It runs with the sender-object cache on, then off,
// at 1 and 8 connections, then runs the peer baseline script on the same two cores and prints
// the ratio of the rates at 8 connections. Once per run it also measures the floor: the health
// route over the same 8 connections, which costs the HTTP layer and the kernel and no verdict.
//
//   cmake --build build --target bench_verdict && build/bench/bench_verdict [seconds]
//
// The read pools get 16 connections, so that no verdict waits for one at 8 connections.
//
// Environment: SERVICE_CPUS (default 0,1) for the service, LOAD_CPUS (default 4-7) for this
// client, PEER_SCRIPT (default <source>/../shared/perf/run-postfwd.sh, "none" skips the peer),
// PERF_DIR: when set, `perf record -g` samples the service during each 8-connection run into
// PERF_DIR/verdict-cache-<on|off>.data.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/waitgroup.h"
#include "db/db.h"
#include "instr/log/log.h"
#include "load_client.h"

using Clock = std::chrono::steady_clock;

namespace {

const std::string kToken = "bench-filter-token";
constexpr int kSenders = 1000;
// The peer's rule: 450 messages per user and hour. The same for each sender e-mail here, so that
// neither side limits anybody during a run.
constexpr int kSenderLimit = 450;

std::string env(const char* name, std::string def) {
    const char* v = std::getenv(name);
    return v && *v ? v : def;
}

int freePort() {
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

int dial(int port) {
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

// The request of sender u, in the peer client's numbering (user<u>@d<u%100>.example.com).
std::string request(int u, long k) {
    const std::string domain = "d" + std::to_string(u % 100) + ".example.com";
    const std::string address = "user" + std::to_string(u) + "@" + domain;
    const std::string body = R"({"accounts":[{"name":"acct)" + std::to_string(u % 100) +
                             R"(","sender_info":[{"domain_name":")" + domain + R"(","mail_from":")" + address +
                             R"("}]}],"auth_name":")" + address +
                             R"(","rcpt_emails":["rcpt@example.net"],"rcpt_count":1})";
    return "POST /quarantine/api/v1/tessarin HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + kToken +
           "\r\nContent-Type: application/json\r\nMTA-ID: 1qBench-" + std::to_string(k) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Run {
    double rate = 0, p50 = 0, p99 = 0;
    long errors = 0;
    double cpuPerRequestMs = 0;  // the service's user and system time per answered request
};

// The process's user plus system time in seconds.
double cpuSeconds(pid_t pid) {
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

// What a connection sends: the verdict requests, or the floor (the health route's request,
// which costs the HTTP layer and the kernel's loopback and nothing of the verdict).
enum class Kind { Verdict, Health };

std::string healthRequest() { return "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"; }

void client(int port, int id, Clock::time_point end, std::vector<uint32_t>& lat, std::atomic<long>& errors,
            Kind kind) {
    int fd = dial(port);
    if (fd < 0) {
        ++errors;
        return;
    }
    std::string buf;
    long k = 0;
    while (Clock::now() < end) {
        const std::string req = kind == Kind::Health
                                    ? healthRequest()
                                    : request(static_cast<int>((id * 7919 + k) % kSenders), id * 100000000L + k);
        ++k;
        auto t0 = Clock::now();
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()) ||
            !benchload::ReadAnswer(fd, buf, 200)) {
            ++errors;
            ::close(fd);
            buf.clear();
            if ((fd = dial(port)) < 0) return;
            continue;
        }
        lat.push_back(static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count()));
    }
    ::close(fd);
}

Run load(int port, int conns, double seconds, pid_t service, Kind kind = Kind::Verdict) {
    const double cpu0 = cpuSeconds(service);
    std::vector<std::vector<uint32_t>> lat(static_cast<size_t>(conns));
    std::atomic<long> errors{0};
    auto start = Clock::now();
    auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int i = 0; i < conns; ++i)
        threads.emplace_back(client, port, i, end, std::ref(lat[static_cast<size_t>(i)]), std::ref(errors), kind);
    for (auto& t : threads) t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const benchload::Latencies all(lat);
    const double cpu = cpuSeconds(service) - cpu0;
    const double n = static_cast<double>(all.Count());
    return {n / elapsed, all.Ms(0.50), all.Ms(0.99), errors.load(), all.Count() ? cpu * 1000.0 / n : 0.0};
}

// The activity database with the server's limits set before the service loads them.
void prepareDatabases(const std::string& root) {
    auto [ctx, cancel] = vq::core::Context::WithCancel(vq::core::Context::Background());
    vq::core::WaitGroup wg;
    if (auto st = vq::db::Init(ctx, wg, root, "quarantine.db", "", "am.db", "", 8, 4); !st) {
        std::fprintf(stderr, "database init: %s\n", st.error().Message().c_str());
        std::exit(1);
    }
    auto r = vq::db::AMDB()->Exec(ctx, "UPDATE so_server_settings SET account_limit = 0, domain_limit = 0, "
                                       "sender_email_limit = ?, script_limit = 0 WHERE id = 0",
                                  kSenderLimit);
    if (!r) std::abort();
    cancel();
    wg.Wait();
}

struct Service {
    pid_t pid = -1;
    int port = 0;
};

Service start(const std::string& dir, bool cache, const std::string& cpus) {
    Service s;
    s.port = freePort();
    const std::string root = dir + "/storage";
    std::filesystem::create_directories(root);
    prepareDatabases(root);
    {
        std::ofstream c(dir + "/c.yaml");
        c << "logger:\n  level: info\n  outputpaths: [" << dir << "/service.log]\n"
          << "storage:\n  rootdir: " << root << "\n  quarantineindexname: quarantine.db\n"
          << "  activitymonitorindexname: am.db\n  maxconnections: 16\n  maxidleconnections: 16\n"
          << "cleaner:\n  rootdir: " << root << "\n  ttlhours: 720\n  interval: 1h\n"
          << "server:\n  apiversion: v1\n  address: 127.0.0.1:" << s.port << "\n  socketaddress: " << dir
          << "/run/api.sock\n  rspamdtoken: " << kToken << "\n"
          << "tessarin:\n  plugins: [whitelist, rate, spbl, pbl, age, burst]\n"
          << "senderobject:\n  cacheenabled: " << (cache ? "true" : "false") << "\n";
    }
    s.pid = ::fork();
    if (s.pid == 0) {
        ::setenv("TQ_PROCESSES_TO_RUN", "apiServer", 1);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        std::string cfg = dir + "/c.yaml";
        ::execlp("taskset", "taskset", "-c", cpus.c_str(), VQ_BINARY, "run", "--config", cfg.c_str(),
                 static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 2000; ++i) {
        int fd = dial(s.port);
        if (fd >= 0) {
            ::close(fd);
            return s;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "the service did not start; see %s/service.log\n", dir.c_str());
    std::exit(1);
}

void stop(Service& s) {
    ::kill(s.pid, SIGTERM);
    int st = 0;
    ::waitpid(s.pid, &st, 0);
}

// Runs a shell command and returns its standard output.
std::string capture(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// "1234 req/s" in the peer's line for the given connection count.
std::optional<double> peerRate(const std::string& out, const std::string& label) {
    size_t at = out.find(label);
    if (at == std::string::npos) return std::nullopt;
    return std::atof(out.c_str() + at + label.size());
}

bool pinSelf(const std::string& cpus) {
    // "a-b" or "a,b,..."; enough for the forms the environment uses.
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

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    if (seconds <= 0) seconds = 20.0;
    const std::string serviceCpus = env("SERVICE_CPUS", "0,1");
    const std::string loadCpus = env("LOAD_CPUS", "4-7");
    const std::string peerScript = env("PEER_SCRIPT", std::string(VQ_SOURCE_DIR) + "/../shared/perf/run-postfwd.sh");
    const std::string perfDir = env("PERF_DIR", "");
    if (!pinSelf(loadCpus)) std::fprintf(stderr, "could not pin the client to %s\n", loadCpus.c_str());
    // The migrations this process runs to prepare each database log only failures.
    vq::instr::log::InitLogger("error", false, {"stderr"});

    std::printf("POST /tessarin over TCP, %d senders, plugins whitelist,rate,spbl,pbl,age,burst, service on cpus %s, "
                "client on %s, %.0f s per run\n",
                kSenders, serviceCpus.c_str(), loadCpus.c_str(), seconds);
    double ours8 = 0, p99at8 = 0;
    for (bool cache : {true, false}) {
        std::string dir = (std::filesystem::temp_directory_path() /
                           ("vq-bench-verdict-" + std::to_string(::getpid()) + (cache ? "-on" : "-off")))
                              .string();
        std::filesystem::create_directories(dir);
        Service s = start(dir, cache, serviceCpus);
        // Every sender's rows exist before the clock starts, as on a server that has been running.
        Run warm = load(s.port, 8, 2.0, s.pid);
        if (warm.errors) std::fprintf(stderr, "warm-up: %ld errors\n", warm.errors);
        for (int conns : {1, 8}) {
            pid_t perf = -1;
            if (conns == 8 && !perfDir.empty()) {
                std::string out = perfDir + "/verdict-cache-" + (cache ? "on" : "off") + ".data";
                perf = ::fork();
                if (perf == 0) {
                    std::string pid = std::to_string(s.pid), secs = std::to_string(static_cast<int>(seconds) - 2);
                    int null = ::open("/dev/null", O_WRONLY);
                    ::dup2(null, 1);
                    ::dup2(null, 2);
                    ::execlp("perf", "perf", "record", "-F", "499", "--call-graph", "dwarf,16384", "-p", pid.c_str(), "-o", out.c_str(),
                             "--", "sleep", secs.c_str(), static_cast<char*>(nullptr));
                    _exit(127);
                }
            }
            Run r = load(s.port, conns, seconds, s.pid);
            if (perf > 0) ::waitpid(perf, nullptr, 0);
            std::printf("ours cache %-3s %d conn%s: %.0f req/s p50=%.2fms p99=%.2fms errors=%ld service-cpu=%.3fms/req\n",
                        cache ? "on" : "off", conns, conns == 1 ? " " : "s", r.rate, r.p50, r.p99, r.errors,
                        r.cpuPerRequestMs);
            std::fflush(stdout);
            if (conns == 8 && (ours8 == 0 || r.rate < ours8)) {
                ours8 = r.rate;  // the slower of the two cache settings counts
                p99at8 = r.p99;
            }
        }
        if (cache) {
            // Once: what 8 connections cost the service without any verdict work.
            Run f = load(s.port, 8, seconds, s.pid, Kind::Health);
            std::printf("floor (GET /health)  8 conns: %.0f req/s p50=%.2fms p99=%.2fms errors=%ld service-cpu=%.3fms/req\n",
                        f.rate, f.p50, f.p99, f.errors, f.cpuPerRequestMs);
            std::fflush(stdout);
        }
        stop(s);
        std::filesystem::remove_all(dir);
    }

    if (peerScript == "none") return 0;
    std::string out = capture("PEER_CPUS=" + serviceCpus + " LOAD_CPUS=" + loadCpus +
                              " SECS=" + std::to_string(static_cast<int>(seconds)) + " bash " + peerScript + " 2>&1");
    std::fputs(out.c_str(), stdout);
    auto peer8 = peerRate(out, "postfwd2 8 conns: ");
    if (!peer8 || *peer8 <= 0) {
        std::fprintf(stderr, "no peer figure at 8 connections\n");
        return 1;
    }
    std::printf("ratio at 8 connections (slower cache setting / peer): %.2f  (target >= 5, p99 %.2f ms, target < 5)\n",
                ours8 / *peer8, p99at8);
    return 0;
}
