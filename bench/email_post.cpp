// Load benchmark of the filter's save: POST /emails of a 50 KiB message in a Brask stream over
// the unix socket, from 8 keep-alive connections that each send the next message as soon as the
// answer is in, for 20 s (or the given number of seconds). The service is the built binary (or
// the one given with --binary, to compare builds on the same load), run as its own apiServer
// process on a scratch folder, so that its peak RSS (VmHWM) is its own. With --large MIB it
// instead streams one message of that many MiB and reports the service's peak RSS meanwhile.
// With --warm-store every message folder exists before the run, as on a store in use, so that
// saves no longer make and sync new folders. The last line ("RESULT ...") is for scripts such
// as bench/save_route.sh.
//
//   cmake --build build --target bench_email_post &&
//   build/bench/bench_email_post [seconds] [clients] [--binary PATH] [--large MIB]
//                                [--quarantine-suffix "?...&_synchronous=1&..."] [--warm-store]
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/io.h"
#include "brask/protocol/stream.h"
#include "load_client.h"

using Clock = std::chrono::steady_clock;
namespace protocol = vq::brask::protocol;

namespace {

constexpr size_t kMessageSize = 50 * 1024;
const std::string kToken = "bench-filter-token";

int dial(const std::string& path) {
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

// A plain message of exactly kMessageSize bytes: a header block and base64-looking lines.
std::string message() {
    std::string m =
        "From: Sender <sender@example.org>\r\nTo: bob@example.net\r\nSubject: Quarterly report\r\n"
        "Message-ID: <bench@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n";
    const std::string line = "QmVuY2htYXJrIGJvZHkgbGluZSBvZiBhIHF1YXJhbnRpbmVkIG1lc3NhZ2UgZm9yIGxvYWQgdGVzdHMu\r\n";
    while (m.size() + line.size() <= kMessageSize) m += line;
    m.append(kMessageSize - m.size(), 'x');
    return m;
}

std::string streamBody() {
    protocol::Stream s;
    s.ProtocolVersion = 2;
    s.SetContainerValue(protocol::CType::RspamdUID, "alice");
    s.SetContainerValue(protocol::CType::SMTPMailFrom, "sender@example.org");
    s.SetContainerValue(protocol::CType::EmailSubject, "Quarterly report");
    s.SetContainerValue(protocol::CType::ClassificationReason, "BAYES_SPAM");
    s.SetContainerValue(protocol::CType::RemoteClientIP, "192.0.2.7");
    s.SetContainerValue(protocol::CType::SMTPHelo, "mx.example.org");
    s.MultipleValuesContainers[protocol::CType::SMTPRecipients] = {"bob@example.net"};
    s.EmailMessage = message();
    std::string out;
    vq::core::StringWriter w(out);
    if (!s.Write(w)) std::abort();
    return out;
}

void client(const std::string& socket, const std::string& req, Clock::time_point end, std::vector<uint32_t>& lat,
            std::atomic<int>& errors) {
    int fd = dial(socket);
    if (fd < 0) {
        ++errors;
        return;
    }
    std::string buf;
    while (Clock::now() < end) {
        auto t0 = Clock::now();
        size_t off = 0;
        while (off < req.size()) {
            ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        if (off < req.size() || !benchload::ReadAnswer(fd, buf, 201)) {
            ++errors;
            ::close(fd);
            fd = dial(socket);
            buf.clear();
            if (fd < 0) return;
            continue;
        }
        lat.push_back(static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count()));
    }
    ::close(fd);
}

// One message of `mib` MiB, generated while it is sent: the client holds a piece at a time.
bool streamLarge(const std::string& socket, size_t mib) {
    const size_t size = mib << 20;
    std::string prefix;
    vq::core::StringWriter w(prefix);
    if (!protocol::WriteStreamHeader(2, w)) return false;
    auto meta = [&](protocol::CType t, const std::string& v) {
        return bool(protocol::WriteContainer(w, t, static_cast<uint32_t>(v.size()), v));
    };
    if (!meta(protocol::CType::RspamdUID, "alice") || !meta(protocol::CType::SMTPRecipients, "bob@example.net") ||
        !protocol::WriteContainer(w, protocol::CType::EmailMessage, static_cast<uint32_t>(size)))
        return false;
    int fd = dial(socket);
    if (fd < 0) return false;
    std::string head = "POST /quarantine/api/v1/emails HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + kToken +
                       "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                       std::to_string(prefix.size() + size) + "\r\n\r\n" + prefix +
                       "Subject: large\r\n\r\n";
    auto sendAll = [&](const char* p, size_t n) {
        while (n) {
            ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
            if (k <= 0) return false;
            p += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    };
    size_t bodyLeft = size - (head.size() - (head.find("\r\n\r\n") + 4 + prefix.size()));
    bool ok = sendAll(head.data(), head.size());
    std::string piece(1 << 20, 'x');
    for (size_t i = 0; i < piece.size(); i += 78) piece[i] = '\n';
    while (ok && bodyLeft) {
        size_t n = std::min(bodyLeft, piece.size());
        ok = sendAll(piece.data(), n);
        bodyLeft -= n;
    }
    std::string buf;
    ok = ok && benchload::ReadAnswer(fd, buf, 201);
    ::close(fd);
    return ok;
}

long statusKiB(pid_t pid, const char* field) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string l; std::getline(f, l);)
        if (l.rfind(field, 0) == 0) return std::atol(l.c_str() + std::strlen(field));
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string binary = VQ_BINARY;
    size_t largeMiB = 0;
    std::string qSuffix;  // storage.quarantineconnsuffix, e.g. to weigh the synchronous mode
    bool warmStore = false;  // every message folder made beforehand, as on a store in use
    std::vector<std::string> pos;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--binary" && i + 1 < argc) binary = argv[++i];
        else if (a == "--large" && i + 1 < argc) largeMiB = std::strtoul(argv[++i], nullptr, 10);
        else if (a == "--quarantine-suffix" && i + 1 < argc) qSuffix = argv[++i];
        else if (a == "--warm-store") warmStore = true;
        else pos.push_back(a);
    }
    double seconds = pos.size() > 0 ? std::atof(pos[0].c_str()) : 20.0;
    int clients = pos.size() > 1 ? std::atoi(pos[1].c_str()) : 8;
    if (seconds <= 0) seconds = 20.0;
    if (clients <= 0) clients = 8;

    std::string dir = (std::filesystem::temp_directory_path() / ("vq-bench-post-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(dir);
    if (warmStore) {
        // Ids are lower-case hexadecimal: their first two pairs of digits name the folders.
        const char* hex = "0123456789abcdef";
        for (int a = 0; a < 256; ++a)
            for (int b = 0; b < 256; ++b)
                std::filesystem::create_directories(dir + "/storage/" + hex[a >> 4] + hex[a & 15] + "/" + hex[b >> 4] +
                                                    hex[b & 15]);
        ::sync();
    }
    std::string socket = dir + "/run/api.sock";
    {
        std::ofstream c(dir + "/c.yaml");
        c << "logger:\n  level: info\n  outputpaths: [" << dir << "/service.log]\n"
          << "storage:\n  rootdir: " << dir << "/storage\n  quarantineindexname: quarantine.db\n"
          << "  activitymonitorindexname: am.db\n  maxconnections: 8\n  maxidleconnections: 4\n"
          << (qSuffix.empty() ? "" : "  quarantineconnsuffix: \"" + qSuffix + "\"\n")
          << "cleaner:\n  rootdir: " << dir << "/storage\n  ttlhours: 720\n  interval: 1h\n"
          << "server:\n  apiversion: v1\n  address: 127.0.0.1:0\n  socketaddress: " << socket << "\n"
          << "  rspamdtoken: " << kToken << "\n";
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("TQ_PROCESSES_TO_RUN", "apiServer", 1);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        std::string cfg = dir + "/c.yaml";
        ::execl(binary.c_str(), binary.c_str(), "run", "--config", cfg.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 2000; ++i) {
        int fd = dial(socket);
        if (fd >= 0) {
            ::close(fd);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    long rssIdle = statusKiB(pid, "VmRSS:");

    if (largeMiB > 0) {
        auto t0 = Clock::now();
        bool ok = streamLarge(socket, largeMiB);
        double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        long peak = statusKiB(pid, "VmHWM:");
        std::printf("one %zu MiB message: %s in %.1f s (%.0f MiB/s); service RSS KiB idle %ld peak (VmHWM) %ld\n",
                    largeMiB, ok ? "stored" : "FAILED", secs, static_cast<double>(largeMiB) / secs, rssIdle, peak);
        std::printf("RESULT large_mib=%zu ok=%d secs=%.2f peak_kib=%ld\n", largeMiB, ok ? 1 : 0, secs, peak);
        ::kill(pid, SIGTERM);
        int st = 0;
        ::waitpid(pid, &st, 0);
        std::filesystem::remove_all(dir);
        return ok ? 0 : 1;
    }

    std::string body = streamBody();
    std::string req = "POST /quarantine/api/v1/emails HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + kToken +
                      "\r\nContent-Type: application/octet-stream\r\nMTA-ID: 1qBench-000001-AB\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;

    std::vector<std::vector<uint32_t>> lat(static_cast<size_t>(clients));
    std::atomic<int> errors{0};
    auto start = Clock::now();
    auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back(client, std::cref(socket), std::cref(req), end, std::ref(lat[static_cast<size_t>(i)]),
                             std::ref(errors));
    for (auto& t : threads) t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    long peak = statusKiB(pid, "VmHWM:");

    const benchload::Latencies all(lat);
    auto pct = [&](double p) { return all.Ms(p); };
    std::printf("POST /emails over the unix socket: %zu-byte message (%zu-byte stream), %d keep-alive clients, %.1f s\n",
                kMessageSize, body.size(), clients, elapsed);
    std::printf("stored messages   %zu (%d errors)\n", all.Count(), errors.load());
    std::printf("messages/s        %.1f\n", static_cast<double>(all.Count()) / elapsed);
    std::printf("latency ms        p50 %.2f  p99 %.2f  max %.2f\n", pct(0.50), pct(0.99), pct(1.0));
    std::printf("service RSS KiB   idle %ld  peak (VmHWM) %ld\n", rssIdle, peak);
    std::printf("RESULT clients=%d msgs_per_s=%.1f p50_ms=%.2f p99_ms=%.2f peak_kib=%ld errors=%d\n", clients,
                static_cast<double>(all.Count()) / elapsed, pct(0.50), pct(0.99), peak, errors.load());

    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
    std::filesystem::remove_all(dir);
    return errors.load() == 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : 1;
}
