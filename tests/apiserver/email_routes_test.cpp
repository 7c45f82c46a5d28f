// The statuses of the e-mail routes, with the server and a real controller in this process and
// recording doubles for the MTA and rspamd: every row of the routes' failure table that a
// client can bring about.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <thread>

#include "models/repo/email/release_claims.h"
#include "apiserver/support.h"
#include "db/dbutil.h"
#include "peers/peers.h"
#include "instr/sentry/sentry.h"
#include "controllers/release_fixture.h"
#include "instr/sentry/fake_sentry.h"

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
namespace json = boost::json;
namespace ctl = vq::controllers;

namespace {

class EmailRoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        vq::instr::log::InitLogger("info", false, {dir.path() + "/setup.log"});
        ASSERT_TRUE(svc.Init(root)) << "database init";
        vq::models::AccountDefaultSettings s{{{"releases_limit", 5}}};
        ASSERT_TRUE(defaults->Update(s));
        brask.Reply(201);
        ctl::ControllerDeps deps;
        deps.store = store;
        deps.repo = repo;
        deps.spamCounter = std::make_shared<ctl_fixture::NoSpamCount>();
        deps.rspamdClient = rspamd;
        deps.httpClient = vq::helpers::DefaultHTTPClient();
        deps.stats = std::make_shared<const vq::models::Stats>(
            svc.Quarantine(), vq::core::SystemClock(),
            [d = defaults] { return d->ReleasesLimit(); });
        deps.clock = std::make_shared<vqtest::FakeClock>(std::chrono::system_clock::now());
        deps.detachedTasks = &tasks;
        deps.claims = std::make_shared<const vq::models::repo::email::ReleaseClaims>(
            svc.Quarantine(), vq::core::SystemClock(), vq::helpers::SystemProcessTable());
        auto c = ctl::NewDefaultEmailController(brask.Url("/upload"), "t", root, mta, deps);
        ASSERT_TRUE(c);
        controller = *c;
        vq::apiserver::ServerDeps sd;
        sd.emailController = controller;
        sd.emailRepo = repo;
        server = std::make_unique<apitest::RunningServer>(vq::apiserver::ServerSettings{}, sd);
    }

    apitest::Resp call(const std::string& method, const std::string& target, std::vector<std::string> headers = {},
                       const std::string& body = "") {
        return server->overUnix(apitest::request(method, server->base() + target, headers, body));
    }
    std::string bearer(const std::string& user) {
        return "Authorization: Bearer " + apitest::token(apitest::kSecret, R"({"sub":")" + user +
                                                                               R"(","role":"user","exp":)" +
                                                                               std::to_string(apitest::now() + 600) + "}");
    }
    std::vector<std::string> filterHeaders() {
        return {"Authorization: Bearer " + apitest::kFilterToken, "Content-Type: application/octet-stream"};
    }
    std::string save(const std::string& account) {
        auto r = call("POST", "/emails", filterHeaders(), brask_test::pack(2, release_test::Incoming(account, release_test::kMessage)));
        EXPECT_EQ(r.status, 201);
        vq::models::repo::email::SearchParams p;
        p.AccountName = account;
        p.OrderBy = "id_int-";
        auto found = repo->Search(vq::core::Context::Background(), &p);
        EXPECT_TRUE(found && !found->Items.empty());
        return found && !found->Items.empty() ? found->Items[0].ID : "";
    }
    std::string ids(std::initializer_list<std::string> list) {
        std::string q;
        for (const auto& id : list) q += "&ids=" + id;
        return q;
    }
    size_t stored() {
        vq::models::repo::email::SearchParams p;
        auto r = repo->SearchLight(&p);
        return r ? r->Items.size() : 0;
    }

    vqtest::ScratchDir dir;
    std::string root = dir.path() + "/storage";
    vq::db::testing::Service svc;
    // The server defaults of the account settings on the test's database.
    std::shared_ptr<vq::models::WTCAccountDefaultSettings> defaults =
        std::make_shared<vq::models::WTCAccountDefaultSettings>(svc.Quarantine());
    std::shared_ptr<vq::models::repo::email::MessageStore> store =
        std::make_shared<vq::models::repo::email::MessageStore>(root, vq::helpers::SystemFileOps());
    std::shared_ptr<vq::models::repo::email::Repo> repo =
        vq::models::repo::email::NewRepo(store, svc.Quarantine());
    vq::core::WaitGroup tasks;
    release_test::FakeBraskNode brask;
    std::shared_ptr<release_test::RecordingMTA> mta = std::make_shared<release_test::RecordingMTA>();
    std::shared_ptr<release_test::RecordingRspamd> rspamd = std::make_shared<release_test::RecordingRspamd>();
    std::shared_ptr<ctl::DefaultEmailController> controller;
    std::unique_ptr<apitest::RunningServer> server;
};

TEST_F(EmailRoutesTest, BatchOperationStatuses) {
    std::string a = save("alice");
    std::string c = save("carol");
    const std::string unknown = "00000000-0000-4000-8000-000000000000";
    struct Case {
        std::string name, target;
        int status;
        std::string logged;
    } cases[] = {
        {"no ids, any operation", "/accounts/root/emails?operation=frobnicate", 200, ""},
        {"operation in capitals", "/accounts/root/emails?operation=Delete" + ids({a}), 400,
         "unknown operation 'Delete' for email"},
        {"release of ids that do not exist", "/accounts/root/emails?operation=release" + ids({unknown}), 422,
         "nothing to release, check the ids"},
        {"every delete failed", "/accounts/root/emails?operation=delete" + ids({"bad-1", "bad-2"}), 500,
         "failed to delete all of the 2 emails"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto r = call("PUT", k.target);
        EXPECT_EQ(r.status, k.status);
        EXPECT_TRUE(r.body.empty()) << r.body;
        if (!k.logged.empty()) {
            EXPECT_THAT(server->logText(), HasSubstr(k.logged));
        }
    }
    EXPECT_EQ(stored(), 2u);

    // An owner deleting another account's mail deletes nothing, and that counts as done.
    EXPECT_EQ(call("PUT", "/accounts/alice/emails?operation=delete" + ids({c}), {bearer("alice")}).status, 200);
    EXPECT_EQ(stored(), 2u);

    // A release of three ids of which one is found: the others count for nothing.
    EXPECT_EQ(call("PUT", "/accounts/root/emails?operation=release" + ids({a, unknown, "x"})).status, 200);
    EXPECT_EQ(stored(), 1u);

    // Every found e-mail failed.
    mta->FailWith(vq::core::Error::New("no"));
    auto r = call("PUT", "/accounts/root/emails?operation=release" + ids({c}));
    EXPECT_EQ(r.status, 500);
    EXPECT_THAT(server->logText(), HasSubstr("failed to release all of the 1 emails"));
}

TEST_F(EmailRoutesTest, LimitAnswers429EvenWhenSomeWereReleased) {
    std::string one = save("alice"), two = save("alice"), three = save("alice");
    auto& w = *svc.QuarantineDB();
    vq::db::testing::Exec(w, "INSERT INTO al (account_name, releases_limit) VALUES ('alice', 1)");
    auto r = call("PUT", "/accounts/alice/emails?operation=release" + ids({one, two, three}), {bearer("alice")});
    EXPECT_EQ(r.status, 429);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(mta->sent().size(), 1u);
    EXPECT_EQ(stored(), 2u);
    EXPECT_THAT(server->logText(), HasSubstr("release blocked due to limit exceeded"));
}

// Clients racing on the same ids: a read or a release that loses to a delete is answered as
// for an unknown id, never 500, nothing is reported as a fault and nothing is sent twice.
TEST_F(EmailRoutesTest, ReadOrReleaseRacingDeleteAnswersAsForAnUnknownId) {
    vqtest::FakeSentry sentry;
    vq::instr::sentry::Init(true, sentry.Dsn(), false, "test");
    constexpr int kPairs = 50;
    std::vector<std::string> readIds, releaseIds;
    for (int i = 0; i < kPairs; ++i) readIds.push_back(save("alice"));
    for (int i = 0; i < kPairs; ++i) releaseIds.push_back(save("alice"));

    std::mutex mu;
    std::map<std::string, std::map<int, int>> statuses;  // client kind -> status -> count
    auto record = [&](const std::string& kind, int status) {
        std::lock_guard lk(mu);
        ++statuses[kind][status];
    };
    std::vector<std::thread> clients;
    for (int i = 0; i < kPairs; ++i) {
        clients.emplace_back([&, id = readIds[i]] { record("read", call("GET", "/accounts/root/emails/" + id).status); });
        clients.emplace_back([&, id = readIds[i]] {
            record("delete", call("PUT", "/accounts/root/emails?operation=delete" + ids({id})).status);
        });
        clients.emplace_back([&, id = releaseIds[i]] {
            record("release", call("PUT", "/accounts/root/emails?operation=release" + ids({id})).status);
        });
        clients.emplace_back([&, id = releaseIds[i]] {
            record("delete", call("PUT", "/accounts/root/emails?operation=delete" + ids({id})).status);
        });
    }
    for (auto& t : clients) t.join();

    auto only = [](const std::map<int, int>& got, std::set<int> allowed) {
        for (const auto& [status, n] : got)
            if (!allowed.count(status)) return false;
        return true;
    };
    EXPECT_TRUE(only(statuses["read"], {200, 404})) << testing::PrintToString(statuses["read"]);
    EXPECT_TRUE(only(statuses["release"], {200, 422})) << testing::PrintToString(statuses["release"]);
    EXPECT_EQ(statuses["delete"], (std::map<int, int>{{200, 4 * kPairs / 2}}));
    // Each answered release delivered its message once; the losers delivered nothing.
    EXPECT_EQ(mta->sent().size(), static_cast<size_t>(statuses["release"][200]));
    EXPECT_EQ(stored(), 0u);
    vq::instr::sentry::Flush(5s);
    EXPECT_TRUE(sentry.Requests().empty()) << sentry.Requests().front().body;
    vq::instr::sentry::Init(false, "", false, "");
}

// Opens n connections to the server in a child process (as uid, when given) and keeps them
// until the pipe closes; the parent learns through the pipe when all are open.
struct ConnectionHoarder {
    pid_t pid = -1;
    int ready = -1, release = -1;

    ConnectionHoarder(int n, std::function<int()> dial, std::optional<uid_t> uid = std::nullopt) {
        int up[2], down[2];
        if (::pipe(up) != 0 || ::pipe(down) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(up[0]);
            ::close(down[1]);
            rlimit rl{static_cast<rlim_t>(n + 100), static_cast<rlim_t>(n + 100)};
            if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(10);
            if (uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(11);
            int opened = 0;
            for (int i = 0; i < n; ++i)
                if (dial() >= 0) ++opened;
            [[maybe_unused]] ssize_t w = ::write(up[1], &opened, sizeof opened);
            char c;
            [[maybe_unused]] ssize_t r = ::read(down[0], &c, 1);
            ::_exit(0);
        }
        ::close(up[1]);
        ::close(down[0]);
        ready = up[0];
        release = down[1];
    }
    // The connections it opened, once all are.
    int WaitOpened(std::chrono::seconds within) {
        pollfd p{ready, POLLIN, 0};
        int opened = -1;
        if (::poll(&p, 1, static_cast<int>(within.count() * 1000)) == 1 &&
            ::read(ready, &opened, sizeof opened) != sizeof opened)
            opened = -1;
        return opened;
    }
    ~ConnectionHoarder() {
        if (release >= 0) ::close(release);
        if (ready >= 0) ::close(ready);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
};

// A local user and a TCP client hoarding connections take at most their own share: root, the
// filter and other TCP addresses are answered as quickly as ever.
TEST_F(EmailRoutesTest, HoardingPeersLeaveRootAndTheFilterAnswering) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another uid";
    using Steady = std::chrono::steady_clock;
    const std::string sock = server->socket, tcp = server->tcp;
    ConnectionHoarder local(10000, [&] { return apitest::dialUnix(sock); }, uid_t{65534});
    // Loopback clients are told apart by the uid that owns their socket, whichever 127.x.y.z
    // they come from.
    ConnectionHoarder remote(5000, [&] { return apitest::dialTCPFrom("127.0.0.2", tcp); }, uid_t{65533});
    auto hoardStart = Steady::now();
    EXPECT_EQ(local.WaitOpened(60s), 10000);
    EXPECT_EQ(remote.WaitOpened(60s), 5000);
    auto hoardTook = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - hoardStart);
    // A connect returns once the kernel has queued it; the server still takes and closes the
    // queued ones of the hoarders, and whatever arrives now waits behind them. Measured is the
    // hoarding that follows.
    std::this_thread::sleep_for(300ms);

    auto timed = [](auto&& call) {
        auto t = Steady::now();
        int status = call();
        return std::make_pair(status, std::chrono::duration_cast<std::chrono::microseconds>(Steady::now() - t));
    };
    std::chrono::microseconds worst[3]{};
    for (int i = 0; i < 5; ++i) {
        auto health = timed([&] { return server->overUnix(apitest::request("GET", "/health")).status; });
        auto save = timed([&] {
            return call("POST", "/emails", filterHeaders(),
                        brask_test::pack(2, release_test::Incoming("alice", release_test::kMessage)))
                .status;
        });
        auto overTcp = timed([&] { return server->overTCP(apitest::request("GET", "/health")).status; });
        EXPECT_EQ(health.first, 200);
        EXPECT_EQ(save.first, 201);
        EXPECT_EQ(overTcp.first, 200);
        int k = 0;
        // Starved by the hoarders, a request would wait for their head timeout (30 s); the bound
        // stays far from it and from a save's own syncs on a busy disk.
        for (auto d : {health.second, save.second, overTcp.second}) {
            EXPECT_LT(d, 2s);
            worst[k] = std::max(worst[k], d);
            ++k;
        }
    }
    std::cout << "[ figures  ] 10000 unix connections of uid 65534 and 5000 TCP ones of uid 65533 from 127.0.0.2 opened in "
              << hoardTook.count() << " ms; slowest of five: root's /health " << worst[0].count() << " us, the filter's POST "
              << worst[1].count() << " us, /health over TCP " << worst[2].count() << " us\n";
    EXPECT_EQ(stored(), 5u);
    std::string log = server->logText();
    EXPECT_THAT(log, HasSubstr("too many connections from one peer"));
    EXPECT_THAT(log, HasSubstr("uid 65534"));
    EXPECT_THAT(log, HasSubstr("uid 65533"));
}

TEST_F(EmailRoutesTest, SaveStatuses) {
    vqtest::FakeSentry sentry;
    vq::instr::sentry::Init(true, sentry.Dsn(), false, "test");

    // Without an MTA id the message is still stored.
    auto h = filterHeaders();
    EXPECT_EQ(call("POST", "/emails", h, brask_test::pack(2, release_test::Incoming("alice", "m\n"))).status, 201);
    EXPECT_EQ(stored(), 1u);

    // A stream the store refuses is a failure of the service's, and reported.
    auto noAccount = release_test::Incoming("", "m\n");
    auto bad = call("POST", "/emails", h, brask_test::pack(2, noAccount));
    EXPECT_EQ(bad.status, 500);
    EXPECT_THAT(server->logText(), HasSubstr("save message failed: save email transaction failed: account name is empty"));
    ASSERT_TRUE(sentry.WaitForRequests(1, 5s));
    size_t reports = sentry.Requests().size();

    // A client that goes away in the middle of its body: 499, nothing reported.
    std::string body = brask_test::pack(2, release_test::Incoming("alice", std::string(200000, 'x')));
    {
        apitest::Conn conn(apitest::dialUnix(server->socket));
        std::string head = "POST " + server->base() + "/emails HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
                           apitest::kFilterToken + "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
        conn.send(head + body.substr(0, body.size() / 2));
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(vqtest::WaitUntil([&] { return server->logText().find("\"status\": 499") != std::string::npos; }, 5s))
        << server->logText();
    vq::instr::sentry::Flush(2s);
    EXPECT_EQ(sentry.Requests().size(), reports);
    EXPECT_EQ(stored(), 1u);
    vq::instr::sentry::Init(false, "", false, "");
}

TEST_F(EmailRoutesTest, SearchAndReadStatuses) {
    std::string a = save("alice");
    save("carol");
    auto all = call("GET", "/accounts/anyone/emails?limit=12abc");
    ASSERT_EQ(all.status, 200);
    EXPECT_EQ(json::parse(all.body).at("max_count").as_int64(), 2);
    EXPECT_THAT(server->logText(), HasSubstr("failed to convert param to int"));

    auto own = call("GET", "/accounts/alice/emails", {bearer("alice")});
    ASSERT_EQ(own.status, 200);
    EXPECT_EQ(json::parse(own.body).at("max_count").as_int64(), 1);

    // A listed e-mail whose file is gone cannot be read: 500, while it stays listed. An id that
    // is not listed stays a 404.
    std::filesystem::remove(*vq::helpers::BuildFilePath(root, a));
    auto r = call("GET", "/accounts/alice/emails/" + a, {bearer("alice")});
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.body.empty());
    EXPECT_THAT(server->logText(), HasSubstr("failed to get email body"));
    EXPECT_THAT(server->logText(), HasSubstr("failed to open file: "));
    EXPECT_EQ(json::parse(call("GET", "/accounts/alice/emails", {bearer("alice")}).body).at("max_count").as_int64(), 1);
    EXPECT_EQ(call("GET", "/accounts/alice/emails/00000000-0000-4000-8000-000000000000", {bearer("alice")}).status, 404);
}

}  // namespace
