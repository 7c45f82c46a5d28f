#include "instr/sentry/sentry.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_info.h"
#include "instr/sentry/dsn.h"
#include "instr/sentry/fake_sentry.h"

using namespace std::chrono_literals;
using namespace vq;
using namespace vq::instr::sentry;
using vqtest::FakeSentry;
namespace json = boost::json;

namespace {

std::string str(const json::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string("<absent>");
}
std::string tag(const json::object& ev, std::string_view key) { return str(ev.at("tags").as_object(), key); }
std::vector<std::string> strings(const json::value* v) {
    std::vector<std::string> out;
    if (v)
        for (const auto& s : v->as_array()) out.emplace_back(s.as_string());
    return out;
}
// The report's main exception (the outermost error) as "type: value".
std::string mainException(const json::object& ev) {
    const auto& values = ev.at("exception").at("values").as_array();
    const auto& last = values.back().as_object();
    return str(last, "type") + ": " + str(last, "value");
}
const json::object* findByException(const std::vector<json::object>& evs, const std::string& value) {
    for (const auto& e : evs)
        if (e.contains("exception") && str(e.at("exception").at("values").as_array().back().as_object(), "value") == value)
            return &e;
    return nullptr;
}

// Every test logs to one file so that what reaches a log line can be checked.
class SentryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
            ::unsetenv(v);
        logPath() = (std::filesystem::temp_directory_path() / fmt::format("vq-sentry-test-{}.log", ::getpid())).string();
        std::filesystem::remove(logPath());
        instr::log::InitLogger("debug", false, {logPath()});
    }
    static void TearDownTestSuite() { std::filesystem::remove(logPath()); }
    void TearDown() override {
        SetReleaseProvider(nullptr);
        Init(false, "", false, "");
    }
    static std::string& logPath() {
        static std::string p;
        return p;
    }
    static std::string readLog() {
        std::ifstream f(logPath());
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    static std::string localIP() {
        auto ip = GetLocalIP();
        return ip ? *ip : "";
    }
};

TEST_F(SentryTest, ReportCarriesReleaseTagsAndFingerprint) {
    FakeSentry srv;
    SetReleaseProvider([] { return std::string("3.1.0"); });
    Init(true, srv.Dsn(), true, "");
    ASSERT_TRUE(ClientConfigured());
    SetTags("srv-1", "vrid-1");

    // A request's own hub keeps its fingerprint for later reports of that request; a clone
    // of the process hub made for one report leaks nothing back.
    auto requestHub = Hub::Current()->Clone();
    auto ctx = core::Context::WithValue(core::Context::Background(), kHubContextKey, requestHub);
    auto deadline = core::Error::Wrap(core::ErrDeadlineExceeded, "failed to commit transaction");
    CaptureExceptionWithFingerprint(&ctx, {"save"}, deadline, {ContextBasedModifier});
    requestHub->CaptureException(core::Error::New("later in the same request"));
    CaptureExceptionWithFingerprint(nullptr, {"job"}, core::Error::New("background failure"));
    LogErrorAndCaptureException(instr::log::Instance(), "non critical error", core::Error::New("attachment row"));
    ASSERT_TRUE(Flush(5s));

    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/api/42/envelope/");
    EXPECT_EQ(reqs[0].headers["content-type"], "application/x-sentry-envelope");
    EXPECT_THAT(reqs[0].headers["x-sentry-auth"], ::testing::HasSubstr("sentry_key=pubkey"));
    EXPECT_THAT(reqs[0].headers["x-sentry-auth"], ::testing::HasSubstr("sentry_version=7"));

    auto evs = srv.Events();
    const std::string fullVersion = fmt::format("version={}, date={}", VQ_BUILD_VERSION, VQ_BUILD_DATE);
    for (const auto& ev : evs) {
        EXPECT_EQ(str(ev, "release"), "3.1.0");
        EXPECT_EQ(str(ev, "environment"), "dev");
        EXPECT_EQ(str(ev, "level"), "error");
        EXPECT_EQ(tag(ev, "ip_address"), localIP());
        EXPECT_EQ(tag(ev, "full_version"), fullVersion);
        EXPECT_EQ(tag(ev, "server_id"), "srv-1");
        EXPECT_EQ(tag(ev, "vrid"), "vrid-1");
        EXPECT_EQ(str(ev, "event_id").size(), 32u);
    }
    EXPECT_EQ(mainException(evs[0]), "error: failed to commit transaction: context deadline exceeded");
    EXPECT_EQ(str(evs[0].at("exception").at("values").at(0).as_object(), "value"), "context deadline exceeded");
    EXPECT_THAT(strings(evs[0].if_contains("fingerprint")), ::testing::ElementsAre("deadline_exceeded", "save"));
    EXPECT_THAT(strings(evs[1].if_contains("fingerprint")), ::testing::ElementsAre("deadline_exceeded", "save"));
    EXPECT_THAT(strings(evs[2].if_contains("fingerprint")), ::testing::ElementsAre("job"));
    EXPECT_FALSE(evs[3].contains("fingerprint"));
    EXPECT_EQ(mainException(evs[3]), "error: attachment row");

    // Without a product version the build version is the release; a path before the project
    // id stays in front of the endpoint.
    FakeSentry prefixed;
    SetReleaseProvider([] { return std::string(); });
    Init(true, prefixed.Dsn("/relay"), false, "staging");
    Hub::Current()->CaptureMessage("migration failed with x, but was fixed successfully");
    ASSERT_TRUE(Flush(5s));
    ASSERT_EQ(prefixed.Requests().size(), 1u);
    EXPECT_EQ(prefixed.Requests()[0].path, "/relay/api/42/envelope/");
    auto msg = prefixed.Events().at(0);
    EXPECT_EQ(str(msg, "release"), VQ_BUILD_VERSION);
    EXPECT_EQ(str(msg, "environment"), "staging");
    EXPECT_EQ(str(msg, "level"), "info");
    EXPECT_EQ(str(msg.at("message").as_object(), "formatted"), "migration failed with x, but was fixed successfully");
    EXPECT_EQ(tag(msg, "server_id"), "srv-1");
}

TEST_F(SentryTest, FullDiskAndEmptyReportsNeverLeave) {
    FakeSentry srv;
    Init(true, srv.Dsn(), false, "");
    auto hub = Hub::Current()->Clone();
    // The C library's own ENOSPC text, wrapped the way a failed write reaches the reporter.
    hub->CaptureException(core::Error::Wrap(core::Error::Sys("write", "/var/quarantine/ab/cd", ENOSPC),
                                            "failed to store email"));
    hub->CaptureException(core::Error::Wrap(core::Error::New("no space left on device"), "sync"));
    hub->CaptureException(core::Error::Wrap(core::Error::New("database or disk is full"), "failed to commit"));
    LogErrorAndCaptureException(instr::log::Instance(), "nothing to report", std::nullopt);
    hub->CaptureMessage("");
    hub->CaptureException(core::Error::New("marker"));
    ASSERT_TRUE(Flush(5s));
    auto evs = srv.Events();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(mainException(evs[0]), "error: marker");
}

TEST_F(SentryTest, RequestBodiesAreCutAndPrivateDataStripped) {
    FakeSentry srv;
    Init(true, srv.Dsn(), false, "");
    const std::string base = "http://localhost/quarantine/api/2";
    const std::string twoByte = "\xC3\xA9";  // é
    struct Case {
        std::string name, method, url, body, want;
    } cases[] = {
        {"put cut", "PUT", base + "/accounts/bob/emails", std::string(5000, 'a'), std::string(4096, 'a')},
        {"post cut before a split character", "POST", base + "/whitelist/sender",
         std::string(4095, 'a') + twoByte + "tail", std::string(4095, 'a')},
        {"post of exactly 4096 kept", "POST", base + "/whitelist/sender", std::string(4096, 'b'),
         std::string(4096, 'b')},
        {"get kept whole", "GET", base + "/accounts", std::string(5000, 'c'), std::string(5000, 'c')},
        {"stored message never sent", "POST", base + "/emails", "BRASK quarantined message", "<absent>"},
    };
    for (const auto& c : cases) {
        auto hub = Hub::Current()->Clone();
        hub->SetRequest({c.method, c.url, "a=1", c.body,
                         {{"Authorization", "Bearer s3cret-token"},
                          {"COOKIE", "session=s3cret-cookie"},
                          {"Tq-Defined-User-Uid", "root"},
                          {"tq-defined-role", "admin"},
                          {"TQ-AUTH-VIA", "jwt"},
                          {"Content-Type", "application/json"}}});
        auto ctx = core::Context::WithValue(core::Context::Background(), kHubContextKey, hub);
        CaptureExceptionWithFingerprint(&ctx, {}, core::Error::New(c.name), {ContextBasedModifier});
    }
    ASSERT_TRUE(Flush(5s));
    auto evs = srv.Events();
    ASSERT_EQ(evs.size(), std::size(cases));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json::object* ev = findByException(evs, c.name);
        ASSERT_NE(ev, nullptr);
        EXPECT_FALSE(ev->contains("fingerprint"));
        const auto& req = ev->at("request").as_object();
        EXPECT_EQ(str(req, "method"), c.method);
        EXPECT_EQ(str(req, "query_string"), "a=1");
        EXPECT_EQ(str(req, "data"), c.want);
        EXPECT_EQ(json::serialize(req.at("headers")), R"({"Content-Type":"application/json"})");
    }
    for (const auto& r : srv.Requests()) {
        EXPECT_EQ(r.body.find("s3cret"), std::string::npos);
        EXPECT_EQ(r.body.find("BRASK"), std::string::npos);
    }
}

TEST_F(SentryTest, FlushGivesUpAtItsTimeoutWhenTheReceiverNeverAnswers) {
    FakeSentry silent(/*answer=*/false);
    Init(true, silent.Dsn(), /*debug=*/true, "");
    auto hub = Hub::Current()->Clone();
    hub->CaptureException(core::Error::New("stuck"));
    ASSERT_TRUE(silent.WaitForRequests(1, 5s));
    // One request hangs; the queue takes 100 more and drops the rest.
    size_t before = readLog().size();
    for (int i = 0; i < 103; ++i) hub->CaptureException(core::Error::New(fmt::format("queued {}", i)));
    std::string log = readLog().substr(before);
    size_t drops = 0;
    for (size_t p = log.find("send queue is full"); p != std::string::npos; p = log.find("send queue is full", p + 1))
        ++drops;
    EXPECT_EQ(drops, 3u);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Flush(300ms));
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 290ms);
    EXPECT_LT(waited, 5s);  // not the request's own 30 s limit
    // Replacing the client aborts the hanging request instead of waiting for it.
    start = std::chrono::steady_clock::now();
    Init(false, "", false, "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(Flush(10ms));
}

TEST_F(SentryTest, PanicIsReportedFlushedAndRaisedAgain) {
    FakeSentry srv;
    Init(true, srv.Dsn(), /*debug=*/true, "");
    EXPECT_THROW(RunCapturingPanic([] { throw std::out_of_range("index 7 out of range"); }), std::out_of_range);
    auto evs = srv.Events();
    ASSERT_EQ(evs.size(), 1u);  // the flush inside CapturePanic already waited for it
    EXPECT_EQ(str(evs[0], "level"), "fatal");
    EXPECT_EQ(mainException(evs[0]), "std::out_of_range: index 7 out of range");
    std::string log = readLog();
    EXPECT_THAT(log, ::testing::HasSubstr("flush panic to sentry\t{\"flush\": true}"));

    // Reporting off: no client, a panic passes untouched and nothing is flushed or logged.
    size_t before = readLog().size();
    Init(false, "", false, "");
    EXPECT_FALSE(ClientConfigured());
    EXPECT_FALSE(Flush(10ms));
    EXPECT_THROW(RunCapturingPanic([] { throw std::runtime_error("quiet"); }), std::runtime_error);
    std::string offLog = readLog().substr(before);
    EXPECT_THAT(offLog, ::testing::EndsWith("\tDEBUG\tsentry disabled\n"));

    // A DSN that does not parse leaves reporting off, and the key stays out of the log.
    Init(true, "https://k3y-in-dsn@sentry.example/", true, "");
    EXPECT_FALSE(ClientConfigured());
    log = readLog();
    EXPECT_THAT(log, ::testing::HasSubstr("failed to initialize sentry\t{\"error\": \"invalid DSN: missing project id\"}"));
    EXPECT_EQ(log.find("k3y-in-dsn"), std::string::npos);
    EXPECT_EQ(log.find("pubkey"), std::string::npos);  // every client so far ran with debug output
    EXPECT_EQ(srv.Requests().size(), 1u);
}

TEST_F(SentryTest, FatalFlushesReportsFirst) {
    // The child is forked while this process runs no other thread; it learns the receiver's
    // port through a pipe. A slow receiver keeps most reports queued when Fatal is called, so
    // only the flush before the exit gets them all out.
    int portPipe[2];
    ASSERT_EQ(::pipe(portPipe), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int port = 0;
        if (::read(portPipe[0], &port, sizeof port) != sizeof port) ::_exit(3);
        Init(true, fmt::format("http://pubkey@127.0.0.1:{}/42", port), false, "");
        auto hub = Hub::Current()->Clone();
        for (int i = 0; i < 30; ++i) hub->CaptureException(core::Error::New(fmt::format("report {}", i)));
        instr::log::Fatal("failed to init DB connection", core::Error::New("disk gone"));
    }
    FakeSentry srv(true, 10ms);
    int port = srv.Port();
    ASSERT_EQ(::write(portPipe[1], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(portPipe[0]);
    ::close(portPipe[1]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    ASSERT_EQ(srv.Requests().size(), 30u);
    EXPECT_EQ(mainException(srv.Events().at(29)), "error: report 29");
}

TEST(SentryDsn, Parsing) {
    struct Case {
        std::string dsn, url, key, error;
    } cases[] = {
        {"https://abc@o1.example.com/42", "https://o1.example.com/api/42/envelope/", "abc", ""},
        {"http://abc:legacy@127.0.0.1:9000/sub/path/7", "http://127.0.0.1:9000/sub/path/api/7/envelope/", "abc", ""},
        {"http://abc@[::1]:9000/7", "http://[::1]:9000/api/7/envelope/", "abc", ""},
        {"ftp://abc@host/1", "", "", "invalid DSN: unsupported scheme"},
        {"https://host/1", "", "", "invalid DSN: missing public key"},
        {"https://abc@/1", "", "", "invalid DSN: missing host"},
        {"https://abc@host:99999/1", "", "", "invalid DSN: invalid port"},
        {"https://abc@host", "", "", "invalid DSN: missing project id"},
        {"abc@host/1", "", "", "invalid DSN: missing scheme"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dsn);
        auto d = ParseDsn(c.dsn);
        if (c.error.empty()) {
            ASSERT_TRUE(d) << d.error().Message();
            EXPECT_EQ(d->EnvelopeUrl(), c.url);
            EXPECT_EQ(d->publicKey, c.key);
        } else {
            ASSERT_FALSE(d);
            EXPECT_EQ(d.error().Message(), c.error);
        }
    }
}

TEST(SentryHelpers, MatchingAndFingerprints) {
    EXPECT_TRUE(StringMatch("disk", "no space left on disk"));
    EXPECT_TRUE(StringMatch("^srv[0-9]+$", "srv12"));
    EXPECT_FALSE(StringMatch("^srv[0-9]+$", "srv12x"));
    EXPECT_FALSE(StringMatch("(unclosed", "(unclosed"));

    const std::string d = kHostingPanelDomain;
    EXPECT_TRUE(IsHostingPanelHost("s123." + d));
    EXPECT_TRUE(IsHostingPanelHost("a.b." + d));
    EXPECT_FALSE(IsHostingPanelHost(d));
    EXPECT_FALSE(IsHostingPanelHost("s123." + d + ".other.org"));
    EXPECT_FALSE(IsHostingPanelHost("s123x" + d));  // the dot is a dot, not any character

    auto wrappedDeadline = core::Error::Wrap(core::ErrDeadlineExceeded, "query");
    auto wrappedCancel = core::Error::Wrap(core::ErrCanceled, "query");
    EXPECT_THAT(ContextBasedModifier({"save"}, wrappedDeadline), ::testing::ElementsAre("deadline_exceeded", "save"));
    EXPECT_THAT(ContextBasedModifier({"save"}, wrappedCancel), ::testing::ElementsAre("context_canceled", "save"));
    EXPECT_THAT(ContextBasedModifier({"save"}, core::Error::New("other")), ::testing::ElementsAre("save"));
}

// A hand-built interface list, in getifaddrs' own order: every link first, then the
// addresses family by family.
class IfList {
public:
    void Add(const char* name, const sockaddr* addr) {
        auto& e = entries_.emplace_back();
        e.ifa_name = const_cast<char*>(name);
        e.ifa_addr = const_cast<sockaddr*>(addr);
    }
    const ifaddrs* Head() {
        for (size_t i = 0; i + 1 < entries_.size(); ++i) entries_[i].ifa_next = &entries_[i + 1];
        return entries_.empty() ? nullptr : &entries_[0];
    }

private:
    std::vector<ifaddrs> entries_;
};

sockaddr_in v4(const char* text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}
sockaddr_in6 v6(const char* text) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return a;
}

TEST(SentryHelpers, FirstNonLoopbackAddress) {
    sockaddr link{};
    link.sa_family = AF_PACKET;
    auto lo4 = v4("127.0.0.1");
    auto lo6 = v6("::1");
    auto mappedLo = v6("::ffff:127.0.0.2");
    auto mapped = v6("::ffff:10.1.2.3");
    auto eth1v4 = v4("192.0.2.10");
    auto global6 = v6("2001:db8::5");

    {
        IfList l;  // eth0 has only IPv6 addresses; they still come before eth1's IPv4 one
        l.Add("lo", &link);
        l.Add("eth0", &link);
        l.Add("eth1", &link);
        l.Add("lo", reinterpret_cast<sockaddr*>(&lo4));
        l.Add("eth1", reinterpret_cast<sockaddr*>(&eth1v4));
        l.Add("lo", reinterpret_cast<sockaddr*>(&lo6));
        l.Add("eth0", reinterpret_cast<sockaddr*>(&mappedLo));
        l.Add("eth0", reinterpret_cast<sockaddr*>(&mapped));
        auto ip = FirstNonLoopbackAddress(l.Head());
        ASSERT_TRUE(ip);
        EXPECT_EQ(*ip, "10.1.2.3");
    }
    {
        IfList l;
        l.Add("eth0", nullptr);
        l.Add("eth0", reinterpret_cast<sockaddr*>(&global6));
        EXPECT_EQ(FirstNonLoopbackAddress(l.Head()).value_or("none"), "2001:db8::5");
    }
    {
        IfList l;
        l.Add("lo", &link);
        l.Add("lo", reinterpret_cast<sockaddr*>(&lo4));
        l.Add("lo", reinterpret_cast<sockaddr*>(&lo6));
        auto ip = FirstNonLoopbackAddress(l.Head());
        ASSERT_FALSE(ip);
        EXPECT_EQ(ip.error().Message(), "could not determine local IP address");
    }
}

}  // namespace
