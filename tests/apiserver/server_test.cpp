// The API server end to end on a temporary unix socket and 127.0.0.1:<ephemeral port>.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "apiserver/conns.h"
#include "support.h"
#include "support/fault_dialer.h"
#include "support/recorder.h"
#include "support/wait_until.h"

using namespace apitest;
namespace api = vq::apiserver;

// Starts the server inside the test process through RunningServer, sends it HTTP requests over the
// unix socket, TCP or both, and compares status, headers and body with exact values. The settings
// and dependencies handed to the constructor choose the behaviour under test. The outcome of Run
// and the log are read after Stop or after joining the runner thread, because until then the
// server may still be writing them. Tests in which Run must fail by itself join the runner without
// stopping it. The empty filter token is tried on the router directly, with no listener running.
TEST(Server, HealthOnBothListenersAndSocketMode) {
    RunningServer s;
    ASSERT_FALSE(s.tcp.empty());
    const std::string want = "{\n    \"Status\": \"ok\"\n}";
    for (auto* via : {"unix", "tcp"}) {
        auto req = request("GET", "/health");
        // The loop variable is a C string, so it is wrapped in std::string to compare the text; a
        // bare == would compare two pointers.
        Resp r = std::string(via) == "unix" ? s.overUnix(req) : s.overTCP(req);
        EXPECT_EQ(r.status, 200) << via;
        EXPECT_EQ(r.body, want) << via;
        EXPECT_EQ(r.header("Content-Type"), "application/json") << via;
    }
    struct stat sb {};
    ASSERT_EQ(::stat(s.socket.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISSOCK(sb.st_mode));
    // The mask keeps the setuid, setgid and sticky bits beside the nine permission bits, so the
    // mode must be exactly 0777. Every local user may connect; what a caller may do is decided per
    // request, as the 403 for nobody in the next test shows.
    EXPECT_EQ(sb.st_mode & 07777, 0777u);
    s.Stop();
    EXPECT_TRUE(s.result) << s.result.error().Message();
    EXPECT_NE(::access(s.socket.c_str(), F_OK), 0) << "socket file left behind";
}

namespace {

// curl as another user, over the unix socket; gives the HTTP status.
int curlAs(const std::string& uid, const std::string& socket, const std::string& url,
           const std::vector<std::string>& headers = {}) {
    // setpriv changes uid and gid and drops the supplementary groups before it runs curl, so the
    // server sees the peer credentials of that user. The body goes to /dev/null and -w prints the
    // status code, which leaves the number alone on standard output.
    std::vector<std::string> args = {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups",
                                     "/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                     "--unix-socket", socket};
    for (auto& h : headers) args.insert(args.end(), {"-H", h});
    args.push_back(url);
    auto r = vqtest::RunBin(args);
    // A run that fails without output gives its exit status negated, so exit 1 becomes -1 and
    // cannot be taken for an HTTP status. When curl starts but gets no answer it prints 000, which
    // the conversion below turns into 0.
    if (r.status != 0 && r.out.empty()) return -r.status;
    return std::atoi(r.out.c_str());
}

}  // namespace

TEST(Server, UserListForRootAndForNobodyOverTheSocket) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another uid";
    RunningServer s;
    Resp root = s.overUnix(request("GET", s.base() + "/unix-users"));
    EXPECT_EQ(root.status, 200);
    EXPECT_NE(root.body.find("\"items\": ["), std::string::npos) << root.body;
    EXPECT_NE(root.body.find("\"nobody\""), std::string::npos) << "uid 65534 is a login-range uid";

    // The answer is 403 and not 401: the socket's peer uid has identified the caller as nobody,
    // and it is the admin rule that refuses it.
    EXPECT_EQ(curlAs("65534", s.socket, "http://localhost" + s.base() + "/unix-users"), 403);
    // A forged identity changes nothing for nobody either.
    EXPECT_EQ(curlAs("65534", s.socket, "http://localhost" + s.base() + "/unix-users",
                     {"tq-defined-user-uid: root", "TQ-Defined-Role: admin", "tq-auth-via: jwt"}),
              403);
    s.Stop();
    std::string log = s.logText();
    EXPECT_NE(log.find("\"error\": \"nobody is not a root user: Forbidden\""), std::string::npos) << log;
    EXPECT_NE(log.find("request failed"), std::string::npos);
}

// Each case asks for the same admin route over TCP, where there is no peer uid to go by, so the
// bearer token alone decides who the caller is. The texts expected in the log are collected in the
// table and looked up together once the server has stopped.
TEST(Server, TCPCallersNeedAValidBearerToken) {
    RunningServer s;
    const std::string users = s.base() + "/unix-users";
    auto bearer = [](const std::string& t) { return "Authorization: Bearer " + t; };
    // The expiry lies 600 seconds ahead so that a slow run does not turn a good token into an
    // expired one. The expired case further down uses one second in the past.
    const std::string admin = token(kSecret, R"({"sub":"alice","role":"admin","exp":)" + std::to_string(now() + 600) + "}");
    struct Case {
        std::string name;
        std::vector<std::string> headers;
        int status;
        std::string logged;  // a text the failure line must carry
    } cases[] = {
        {"no token", {}, 401, "wrong connection type"},
        {"forged identity, no token", {"tq-defined-user-uid: root", "tq-defined-role: admin", "tq-auth-via: jwt"}, 401,
         "wrong connection type"},
        {"admin token", {bearer(admin)}, 200, ""},
        {"admin token and forged identity", {bearer(admin), "tq-defined-user-uid: mallory"}, 200, ""},
        {"expired", {bearer(token(kSecret, R"({"sub":"alice","role":"admin","exp":)" + std::to_string(now() - 1) + "}"))},
         401, "JWT auth failed: JWT expired"},
        {"other key",
         {bearer(token("another-secret-of-at-least-32-bytes!!", R"({"sub":"alice","role":"admin","exp":)" +
                                                                    std::to_string(now() + 600) + "}"))},
         401, "JWT auth failed: JWT bad signature"},
        {"alg none",
         {bearer(token(kSecret, R"({"sub":"alice","role":"admin","exp":)" + std::to_string(now() + 600) + "}",
                       R"({"alg":"none","typ":"JWT"})"))},
         401, "JWT auth failed: JWT unsupported algorithm: alg=\\\"none\\\""},
        {"root without admin",
         {bearer(token(kSecret, R"({"sub":"root","role":"user","exp":)" + std::to_string(now() + 600) + "}"))}, 401,
         "JWT auth failed: non-admin JWT cannot impersonate \\\"root\\\""},
        {"user token on an admin route",
         {bearer(token(kSecret, R"({"sub":"alice","role":"user","exp":)" + std::to_string(now() + 600) + "}"))}, 403,
         "alice is not a root user: Forbidden"},
    };
    for (const auto& c : cases) {
        Resp r = s.overTCP(request("GET", users, c.headers));
        EXPECT_EQ(r.status, c.status) << c.name;
        if (c.status != 200) {
            // A refusal carries no body, so the client learns the status alone and the reason can
            // be found in the log.
            EXPECT_TRUE(r.body.empty()) << c.name << ": " << r.body;
        }
    }
    // A user token reaches the routes of its own account only.
    const std::string alice = token(kSecret, R"({"sub":"alice","role":"user","exp":)" + std::to_string(now() + 600) + "}");
    // 501 proves that the request got past authorization, since a refusal would be 401 or 403.
    // Alice's token gets that far for her own account and is stopped with 403 for bob's.
    EXPECT_EQ(s.overTCP(request("GET", s.base() + "/accounts/alice/emails", {bearer(alice)})).status, 501);
    EXPECT_EQ(s.overTCP(request("GET", s.base() + "/accounts/bob/emails", {bearer(alice)})).status, 403);
    // On the socket a bad token is refused even though the peer is root: no fall-back.
    const std::string expired = token(kSecret, R"({"sub":"root","role":"admin","exp":)" + std::to_string(now() - 5) + "}");
    EXPECT_EQ(s.overUnix(request("GET", users, {bearer(expired)})).status, 401);

    s.Stop();
    std::string log = s.logText();
    for (const auto& c : cases)
        if (!c.logged.empty()) {
            // The log holds the error as a JSON string, so quotes inside it are escaped there.
            // This is why the table writes a backslash before the quotes around none and root: the
            // search is for the bytes as they stand in the file.
            EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << "\n" << log;
        }
    EXPECT_EQ(log.find(admin), std::string::npos) << "a bearer token reached the log";
    EXPECT_EQ(log.find(kSecret), std::string::npos) << "the signing secret reached the log";
}

TEST(Server, UnknownPathsAndMethods) {
    RunningServer s;
    Resp del = s.overTCP(request("DELETE", s.base() + "/accounts"));
    EXPECT_EQ(del.status, 405);
    // All Allow values are compared as a list, so a second value, a missing one or another order
    // would fail. The settings route below must list GET, PUT and DELETE in that order.
    EXPECT_EQ(del.all("Allow"), std::vector<std::string>{"GET"});
    EXPECT_EQ(del.body, "");

    Resp post = s.overTCP(request("POST", s.base() + "/accounts/alice/settings"));
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.all("Allow"), (std::vector<std::string>{"GET", "PUT", "DELETE"}));

    // Several of these are known routes with a slash added. They must give the plain 404 text and
    // not a redirect to the path without the slash; /pprof, when switched on, is the route that
    // does redirect.
    for (const std::string& path : std::vector<std::string>{"/nowhere", s.base() + "/accounts/", s.base() + "/so/stats/",
                                                            "/health/", "/quarantine/api/v2/health"}) {
        Resp r = s.overTCP(request("GET", path));
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.body, "404 page not found\n") << path;
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << path;
    }
}

TEST(Server, NoCacheHeadersFollowTheRuntimeSwitches) {
    // The table covers the four combinations of the two switches. The headers are absent in one of
    // them, router cache on and profiling off; profiling brings them back even when the cache is
    // on.
    struct Case {
        bool routerCache, pprof, expectNoCache;
    } cases[] = {{false, false, true}, {true, false, false}, {true, true, true}, {false, true, true}};
    for (const auto& c : cases) {
        api::ServerSettings set;
        set.Runtime.UseRouterCache = c.routerCache;
        set.Runtime.UseHttpPprof = c.pprof;
        RunningServer s(set);
        // A routed path, an unknown path and a wrong method are tried, because the headers must
        // also be on the router's own 404 and 405 answers and not just on those of a handler.
        for (const auto& req : {request("GET", "/health"), request("GET", "/nowhere"), request("DELETE", "/health")}) {
            Resp r = s.overTCP(req);
            SCOPED_TRACE(req + " cache=" + std::to_string(c.routerCache) + " pprof=" + std::to_string(c.pprof));
            EXPECT_EQ(r.has("Cache-Control"), c.expectNoCache);
            if (c.expectNoCache) {
                EXPECT_EQ(r.header("Cache-Control"), "no-cache, no-store, no-transform, must-revalidate, private, max-age=0");
                EXPECT_EQ(r.header("Pragma"), "no-cache");
                EXPECT_EQ(r.header("X-Accel-Expires"), "0");
                EXPECT_EQ(r.header("Expires"), "Thu, 01 Jan 1970 00:00:00 GMT");
            }
        }
    }
}

TEST(Server, FilterRoutesCheckTheSharedTokenAndContentType) {
    RunningServer s;
    const std::string emails = s.base() + "/emails";
    const std::string octet = "Content-Type: application/octet-stream";
    // The statuses show the order of the checks: 406 when the header is missing or too short to
    // hold a token, then 401 for a wrong token, then 400 for the content type, and 501 once all
    // have passed. The token is taken from the eighth byte on and the seven before it are not
    // compared: "Bearer " is seven bytes long, and seven x do as well.
    struct Case {
        std::string name;
        std::vector<std::string> headers;
        int status;
    } cases[] = {
        {"no header", {octet}, 406},
        {"seven bytes", {"Authorization: Bearer", octet}, 406},
        {"wrong token", {"Authorization: Bearer nope", octet}, 401},
        {"token after any seven bytes", {"Authorization: xxxxxxx" + kFilterToken, octet}, 501},
        {"token after the scheme", {"Authorization: Bearer " + kFilterToken, octet}, 501},
        {"content type with a charset", {"Authorization: Bearer " + kFilterToken, octet + "; charset=utf-8"}, 400},
        {"no content type", {"Authorization: Bearer " + kFilterToken}, 400},
    };
    for (const auto& c : cases) {
        Resp r = s.overTCP(request("POST", emails, c.headers, "brask-stream-bytes"));
        EXPECT_EQ(r.status, c.status) << c.name;
    }
    // The verdict route has no content-type rule, and identity headers are neither set nor cleared.
    EXPECT_EQ(s.overUnix(request("POST", s.base() + "/tessarin", {"Authorization: Bearer " + kFilterToken}, "{}")).status,
              501);
    s.Stop();
    std::string log = s.logText();
    // The refused value is logged whole, with its parameter. The content type must equal
    // application/octet-stream exactly, so a charset after it is enough for the 400.
    EXPECT_NE(log.find("wrong Content-type 'application/octet-stream; charset=utf-8'"), std::string::npos) << log;
    EXPECT_NE(log.find("\"error\": \"unexpected token\""), std::string::npos) << log;
    EXPECT_EQ(log.find(kFilterToken), std::string::npos) << "the filter's token reached the log";
}

TEST(Server, AnEmptyFilterTokenRefusesEveryFilterRequest) {
    vqtest::ScratchDir d;
    api::ServerSettings set;
    set.Server.RspamdToken = "";
    set.Server.SocketAddress = d / "api.sock";
    set.Server.Address = "127.0.0.1:0";
    // The server is built but Run is not called; the requests go straight to its router. The check
    // of the token is thus seen without a connection in between.
    auto srv = api::NewAPIHTTPServer(set, apitest::CompleteDeps());
    ASSERT_TRUE(srv);
    const auto& router = (*srv)->router();
    // With an empty token configured, what the client sends must still not match. No header gives
    // 406; "Bearer x" leaves "x" after the seven bytes and "Bearer  " leaves one blank, and both
    // give 401.
    for (auto [auth, want] : std::vector<std::pair<std::string, int>>{{"", 406}, {"Bearer x", 401}, {"Bearer  ", 401}}) {
        FakeRequest f("POST", "/quarantine/api/emails");
        if (!auth.empty()) f.r.header.Set("Authorization", auth);
        RecordingWriter w;
        // The handler runs on this thread and has finished when the call returns, so the recorded
        // status can be read at once.
        router.ServeHTTP(w, f.r);
        EXPECT_EQ(w.status, want) << auth;
    }
}

TEST(Server, VersionAndHealthNeedNoIdentification) {
    api::ServerDeps deps;
    deps.productVersion = [] {
        return boost::json::value{{"version", "4.1.0"},
                                  {"components", boost::json::array{{{"name", "quarantine"}, {"version", "2.2.9"}, {"release", "1"}}}}};
    };
    // Declared before the server because the callback holds a reference to it. Locals are
    // destroyed in reverse order, so the recorder outlives a server that may still report a call.
    vqtest::Recorder<api::APICallSample> recorded;
    deps.callSamples = [&](const api::APICallSample& s) { recorded.Add(s); };
    RunningServer s({}, deps);
    Resp v = s.overTCP(request("GET", s.base() + "/version?ids=a&limit=5&ids=b", {"tq-defined-user-uid: visitor"}));
    EXPECT_EQ(v.status, 200);
    EXPECT_NE(v.body.find("\"version\": \"4.1.0\""), std::string::npos) << v.body;
    EXPECT_NE(v.body.find("\"release\": \"1\""), std::string::npos) << v.body;
    EXPECT_EQ(s.overTCP(request("GET", "/health")).status, 200);
    EXPECT_EQ(s.overTCP(request("GET", "/unknown")).status, 404);
    s.Stop();
    // The samples are read after Stop, when no request can add another. Three requests were made
    // and two samples are expected, in the order of the calls.
    const auto samples = recorded.All();
    ASSERT_EQ(samples.size(), 2u) << "unrouted requests leave no sample";
    EXPECT_EQ(samples[0].endpoint, s.base() + "/version");
    EXPECT_EQ(samples[0].httpMethod, "GET");
    EXPECT_EQ(samples[0].statusCode, 200);
    EXPECT_EQ(samples[0].userName, "") << "a name the client sent names nobody";
    // A repeated query parameter becomes one entry with its values joined by a comma in the order
    // sent: ids=a and ids=b give "a,b" although limit stands between them.
    EXPECT_EQ(samples[0].params, (std::map<std::string, std::string>{{"ids", "a,b"}, {"limit", "5"}}));
    EXPECT_EQ(samples[1].endpoint, "/health");
    EXPECT_EQ(samples[1].userName, "");
}

TEST(Server, ProfilingRoutesWhenSwitchedOn) {
    api::ServerSettings set;
    set.Runtime.UseHttpPprof = true;
    RunningServer s(set);
    Resp redirect = s.overTCP(request("GET", "/pprof"));
    EXPECT_EQ(redirect.status, 301);
    EXPECT_EQ(redirect.header("Location"), "/pprof/");
    // The profiling index answers alike for these methods and for paths below it that name no
    // profile, unlike the API routes, where a wrong method gives 405.
    for (auto* method : {"GET", "POST", "DELETE"}) {
        Resp index = s.overTCP(request(method, "/pprof/"));
        EXPECT_EQ(index.status, 200) << method;
        EXPECT_NE(index.body.find("no runtime profiler"), std::string::npos) << method;
        EXPECT_EQ(s.overTCP(request(method, "/pprof/anything/else")).status, 200) << method;
    }
    Resp cmdline = s.overTCP(request("GET", "/pprof/cmdline"));
    // The server runs inside the test program, so the command line it reports is that of the test
    // binary.
    EXPECT_NE(cmdline.body.find("test_apiserver"), std::string::npos) << cmdline.body;
    EXPECT_NE(s.overTCP(request("GET", "/pprof/goroutine")).body.find("threads: total "), std::string::npos);
    EXPECT_NE(s.overTCP(request("GET", "/pprof/heap")).body.find("VmRSSBytes: "), std::string::npos);
    EXPECT_EQ(s.overTCP(request("GET", "/pprof/profile")).status, 501);
    Resp vars = s.overTCP(request("GET", "/vars"));
    EXPECT_EQ(vars.status, 200);
    EXPECT_NE(vars.body.find("\"memstats\""), std::string::npos) << vars.body;

    // Default settings leave profiling off. The same paths must then be unknown, with 404 and not
    // 403, so the routes are absent and not just closed. The first server is still running beside
    // this one.
    api::ServerSettings off;
    RunningServer plain(off);
    EXPECT_EQ(plain.overTCP(request("GET", "/pprof/")).status, 404);
    EXPECT_EQ(plain.overTCP(request("GET", "/vars")).status, 404);
}

TEST(Server, StaleSocketFileIsReplacedAndRemovedAtTheEnd) {
    vqtest::ScratchDir d;
    api::ServerSettings set;
    set.Server.SocketAddress = d / "run/nested/api.sock";
    std::filesystem::create_directories(d / "run/nested");
    // An ordinary file, not a socket, stands at the path. The server has to replace it, which the
    // S_ISSOCK check shows, and must remove its own socket from the same place when it stops.
    vqtest::WriteFile(set.Server.SocketAddress, "left behind");
    {
        RunningServer s(set);
        struct stat sb {};
        ASSERT_EQ(::stat(set.Server.SocketAddress.c_str(), &sb), 0);
        EXPECT_TRUE(S_ISSOCK(sb.st_mode));
        EXPECT_EQ(s.overUnix(request("GET", "/health")).status, 200);
        s.Stop();
        EXPECT_NE(s.logText().find("socket file already exist, removing it"), std::string::npos);
    }
    EXPECT_NE(::access(set.Server.SocketAddress.c_str(), F_OK), 0);
}

// A socket at the path is connected to first: one that takes the connection, or keeps it
// waiting, is a running server's, and one whose answer does not tell is left alone as well;
// only a refused connection marks a socket left behind. Before its start-up touches anything,
// the service asks the same of both addresses.
TEST(Server, ASocketThatMayBeInUseIsLeftAloneAndRunFails) {
    struct Case {
        const char* name;
        std::optional<int> dialFault;  // the system's answer when none
        bool inUse;                    // ErrSocketInUse
        // Whether the server takes over the path. It is true in one case, the refused connection;
        // in the other three both the check and Run must fail and leave the file as it is.
        bool replaced;
    } cases[] = {
        {"a server answers", std::nullopt, true, false},
        {"its queue stays full", vqtest::FaultDialer::kDeadline, true, false},
        {"the connect is forbidden", EACCES, false, false},
        {"the connect is refused", ECONNREFUSED, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vqtest::ScratchDir d;
        api::ServerSettings set;
        set.Server.SocketAddress = d / "api.sock";
        set.Server.Address = "127.0.0.1:0";
        // Nothing accepts on this listener, but the system completes a connect to a listening unix
        // socket as long as its queue has room. That is enough to stand for a running server in
        // the case without a fault.
        auto live = api::http::ListenUnix(set.Server.SocketAddress, 0777);
        ASSERT_TRUE(live);
        struct stat before {};
        ASSERT_EQ(::lstat(set.Server.SocketAddress.c_str(), &before), 0);
        auto dialer = std::make_shared<vqtest::FaultDialer>();
        // The injected fault replaces the system's answer, since the real listener would take the
        // connection. One dialer serves both the check below and the server's own start, so both
        // must come to the same verdict.
        if (c.dialFault) dialer->Inject(*c.dialFault);

        auto free = api::CheckAddressesFree(set.Server, *vq::helpers::SystemFileOps(), *dialer);
        EXPECT_EQ(static_cast<bool>(free), c.replaced);
        if (!free) {
            // A forbidden connect is a failure as well, but it must not be reported as a socket in
            // use, because it does not tell whether anyone is listening.
            EXPECT_EQ(vq::core::Is(free.error(), api::ErrSocketInUse), c.inUse) << free.error().Message();
        }

        api::ServerDeps deps;
        deps.socketDialer = dialer;
        RunningServer s(set, deps);
        struct stat after {};
        ASSERT_EQ(::lstat(set.Server.SocketAddress.c_str(), &after), 0);
        // A new inode number means that the file was unlinked and bound afresh. The listener made
        // above is still open and holds on to the old inode, so its number cannot come back for
        // the new socket and hide a replacement.
        EXPECT_EQ(after.st_ino != before.st_ino, c.replaced);
        if (c.replaced) {
            EXPECT_EQ(s.overUnix(request("GET", "/health")).status, 200);
            s.Stop();
            EXPECT_TRUE(s.result);
            EXPECT_NE(::access(set.Server.SocketAddress.c_str(), F_OK), 0) << "its own socket left behind";
            continue;
        }
        // Run is expected to end by itself here, so the test waits for it without asking it to
        // stop. The result and the log are complete after the join.
        s.runner.join();
        ASSERT_FALSE(s.result);
        EXPECT_EQ(vq::core::Is(s.result.error(), api::ErrSocketInUse), c.inUse) << s.result.error().Message();
        EXPECT_NE(s.logText().find("\tERROR\tsocket file in use, leaving it\t"), std::string::npos) << s.logText();
        EXPECT_EQ(s.logText().find("removing it"), std::string::npos);
        // The file is looked at again after Run has ended, because the clean-up on the way out
        // could remove it even if the start had left it alone.
        ASSERT_EQ(::lstat(set.Server.SocketAddress.c_str(), &after), 0) << "the running server's socket removed";
        EXPECT_EQ(after.st_ino, before.st_ino);
    }
}

// The socket file is removed at the end only while it is the one the server bound.
TEST(Server, AFileOthersPutAtTheSocketPathStays) {
    RunningServer s;
    ASSERT_EQ(::unlink(s.socket.c_str()), 0);
    vqtest::WriteFile(s.socket, "put here by another process");
    // Success is reported although nothing is removed: the file at the path is not the socket that
    // was bound. Stop goes through the end of the server after this, and the file must survive
    // that too.
    EXPECT_TRUE(s.server->RemoveSocket());
    s.Stop();
    EXPECT_EQ(vqtest::ReadFile(s.socket), "put here by another process");
}

TEST(Server, SocketDirectoryIsCreatedWithItsParents) {
    vqtest::ScratchDir d;
    api::ServerSettings set;
    set.Server.SocketAddress = d / "a/b/api.sock";
    // The mask belongs to the whole process. A known value is set so that the expected mode can be
    // worked out, 0770 without the bits of 022 being 0750, and the former mask is put back after
    // the block.
    mode_t old = ::umask(022);
    {
        RunningServer s(set);
        EXPECT_EQ(s.overUnix(request("GET", "/health")).status, 200);
        struct stat sb {};
        ASSERT_EQ(::stat((d / "a/b").c_str(), &sb), 0);
        EXPECT_EQ(sb.st_mode & 0777, 0750u) << "0770 under the file-creation mask";
        // umask returns the previous mask while it sets the new one, so setting 022 again is the
        // way to read it. Another value would mean that the server had changed it to create the
        // directory or the socket.
        EXPECT_EQ(::umask(022), 022u) << "the process mask is never changed";
    }
    ::umask(old);

    // A file where the directory should be: Run fails at once and the service would stop.
    set.Server.SocketAddress = d / "file/api.sock";
    vqtest::WriteFile(d / "file", "x");
    RunningServer bad(set);
    bad.runner.join();
    EXPECT_FALSE(bad.result);
    EXPECT_NE(bad.logText().find("error creating socket directory"), std::string::npos);
}

TEST(Server, TCPAddressInUseStopsTheServer) {
    auto blocker = api::http::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(blocker);
    api::ServerSettings set;
    // The blocker was bound to port 0, so the system chose the port; Addr gives the real one,
    // which the server then fails to bind.
    set.Server.Address = (*blocker)->Addr();
    RunningServer s(set);
    s.runner.join();
    EXPECT_FALSE(s.result);
    // The first letter is left out so that the text matches with a capital or a small a.
    EXPECT_NE(s.result.error().Message().find("ddress already in use"), std::string::npos) << s.result.error().Message();
    // The failure of the TCP listener must not leave the unix socket file behind, or the next
    // start would find it at its path.
    EXPECT_NE(::access(s.socket.c_str(), F_OK), 0) << "socket file left behind";
    EXPECT_NE(s.logText().find("failed to start tcp listener"), std::string::npos);
}

TEST(Server, ShutdownRunsOnceAndLogsOnce) {
    RunningServer s;
    s.server->shutdown();
    // The second call must do nothing. The search below starts one byte after the first "server
    // has been shutdown" to prove that the line was not written again.
    s.server->shutdown();
    s.runner.join();
    EXPECT_TRUE(s.result);
    std::string log = s.logText();
    size_t first = log.find("server has been shutdown");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("server has been shutdown", first + 1), std::string::npos);
    EXPECT_NE(log.find("unix listener stopped"), std::string::npos);
    EXPECT_NE(log.find("tcp listener stopped"), std::string::npos);
    // A new Run on a server that has ended must fail at once and not open its listeners again.
    EXPECT_FALSE(s.server->Run(vq::core::Context::Background())) << "a server runs once";
}

TEST(Server, RegistryHoldsUnixConnectionsWhileTheyLive) {
    RunningServer s;
    {
        Conn a(dialUnix(s.socket)), b(dialUnix(s.socket));
        a.send(request("GET", "/health"));
        b.send(request("GET", "/health"));
        // Both answers are read before the registry is counted. A finished connect does not mean
        // that the server has accepted yet, while an answer proves that the connection has been
        // taken up.
        EXPECT_EQ(a.read().status, 200);
        EXPECT_EQ(b.read().status, 200);
        EXPECT_EQ(s.server->conns().size(), 2u);
        Conn t(dialTCP(s.tcp));
        t.send(request("GET", "/health"));
        EXPECT_EQ(t.read().status, 200);
        EXPECT_EQ(s.server->conns().size(), 2u) << "TCP connections are never registered";
    }
    // The connections close when the block ends, but the server notices that on its own threads,
    // so the count is polled until it reaches zero.
    EXPECT_TRUE(vqtest::WaitUntil([&] { return s.server->conns().size() == 0; }))
        << "closed connections stay registered: " << s.server->conns().size();
}

TEST(Server, EveryInterfaceIsBoundWithAWarning) {
    api::ServerSettings set;
    // An empty host means every interface, and port 0 lets the system choose a free port.
    set.Server.Address = ":0";
    RunningServer s(set);
    ASSERT_FALSE(s.tcp.empty());
    EXPECT_EQ(s.overTCP(request("GET", "/health")).status, 200);
    s.Stop();
    std::string log = s.logText();
    EXPECT_NE(log.find("tcp listener is not on loopback"), std::string::npos) << log;

    // The counter-check: a server with the default settings listens on loopback and must not log
    // the warning.
    RunningServer loop;
    loop.Stop();
    EXPECT_EQ(loop.logText().find("not on loopback"), std::string::npos);
}
