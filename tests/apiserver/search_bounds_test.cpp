// The built service's mail search against a local user who makes it slow on purpose: one held
// message whose subject is 1 MiB of "a", searched for 20,000 "a" and a "b", which a plain match
// of every place against the whole pattern takes minutes for. The search ends within a second of
// its caller's hang-up, ends with its error at the deadline when the caller waits, and the
// user's many such searches leave root's listing served. The user is nobody (uid 65534), on the
// unix socket; the service runs as the apiServer process alone, with a read pool of 4.
#include <signal.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "apiserver/email_routes.h"
#include "apiserver/support.h"
#include "db/dbutil.h"
#include "support/proc.h"
#include "support/scratch.h"

using namespace std::chrono_literals;
using testing::HasSubstr;

namespace {

using Steady = std::chrono::steady_clock;

// User plus system time the process has used so far.
std::chrono::milliseconds cpuTime(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // After the command name in parentheses, which may hold blanks: state is field 3, utime 14.
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) stime = std::stoll(field);
    }
    return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}

const std::string kSlowSearch = "/quarantine/api/v1/accounts/nobody/emails?subject=" + std::string(20000, 'a') + "b";

// One request over the unix socket by a child running as nobody. With hangUp the child closes
// the connection then and exits; otherwise it waits up to 40 s for the answer.
class NobodyRequest {
public:
    NobodyRequest(const std::string& socket, const std::string& req, std::optional<std::chrono::milliseconds> hangUp) {
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(out[0]);
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
            int fd = apitest::dialUnix(socket);
            if (fd < 0) ::_exit(11);
            auto start = Steady::now();
            int reply[2] = {0, 0};
            if (hangUp) {
                (void)vqtest::SendAll(fd, req);
                std::this_thread::sleep_for(*hangUp);
                ::close(fd);
            } else {
                timeval tv{40, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                reply[0] = apitest::roundTrip(fd, req).status;
            }
            reply[1] = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count());
            [[maybe_unused]] ssize_t w = ::write(out[1], reply, sizeof reply);
            ::_exit(0);
        }
        ::close(out[1]);
        out_ = out[0];
    }
    ~NobodyRequest() { (void)Wait(); }
    // The answer's status (0 for none) and how long the child waited, once it has exited.
    std::pair<int, std::chrono::milliseconds> Wait() {
        if (pid_ > 0) {
            int reply[2] = {0, 0};
            if (::read(out_, reply, sizeof reply) == sizeof reply) result_ = {reply[0], std::chrono::milliseconds(reply[1])};
            ::close(out_);
            int ws = 0;
            ::waitpid(pid_, &ws, 0);
            pid_ = -1;
        }
        return result_;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::pair<int, std::chrono::milliseconds> result_{0, 0ms};
};

class SearchBoundsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another uid";
        d = dir.path();
        ::chmod(d.c_str(), 0755);
        ASSERT_EQ(::mkdir((d + "/run").c_str(), 0755), 0);  // nobody reaches the socket
        cfg.dir = d;
        service = std::make_unique<apitest::ServiceProcess>(cfg);
        ASSERT_TRUE(service->ok()) << service->proc().out << service->proc().err;
        // The held mail, written beside the running service: nobody's slow message and one of
        // alice's for root to list.
        auto db = vq::db::testing::OpenFile(d + "/storage/quarantine.db");
        auto put = [&](int n, const std::string& account, const std::string& subject) {
            char id[64];
            std::snprintf(id, sizeof id, "%08x-aaaa-4bbb-8ccc-%012x", n, n);
            auto bg = vq::core::Context::Background();
            ASSERT_TRUE(db->Exec(bg, "INSERT INTO eh (email_id, received_date, size_bytes, subject, reasons) "
                                     "VALUES (?, 1700000000, 100, ?, '')", std::string(id), subject));
            for (const auto& [table, column, value] :
                 {std::tuple{"ea", "account_name", account}, {"es", "sender", std::string("s@example.org")},
                  {"er", "recipients", account + "@example.org"}})
                ASSERT_TRUE(db->Exec(bg, std::string("INSERT INTO ") + table + " (eh_id_int, " + column +
                                             ") SELECT id_int, ? FROM eh WHERE email_id = ?",
                                     value, std::string(id)));
        };
        put(1, "nobody", std::string(1 << 20, 'a'));
        put(2, "alice", "hello");
    }
    void TearDown() override {
        if (!service) return;
        service->proc().Signal(SIGTERM);
        EXPECT_EQ(service->proc().Wait(30s).status, 0);
    }
    std::string log() const { return vqtest::ReadFile(d + "/service.log"); }
    pid_t pid() { return service->proc().Pid(); }

    vqtest::ScratchDir dir;
    std::string d;
    apitest::ServiceConfig cfg;
    std::unique_ptr<apitest::ServiceProcess> service;
};

TEST_F(SearchBoundsTest, ASearchEndsWithinASecondOfItsCallersHangUp) {
    NobodyRequest caller(cfg.Socket(), apitest::request("GET", kSlowSearch), 2500ms);
    std::this_thread::sleep_for(1s);
    auto busy = cpuTime(pid());
    std::this_thread::sleep_for(1s);
    busy = cpuTime(pid()) - busy;
    caller.Wait();  // hung up
    std::this_thread::sleep_for(1s);
    auto after = cpuTime(pid());
    std::this_thread::sleep_for(1s);
    auto idle = cpuTime(pid()) - after;
    std::cout << "[ figures  ] CPU " << busy.count() << " ms in a second of the search, " << idle.count()
              << " ms in the second after the one that followed the hang-up\n";
    EXPECT_GT(busy, 500ms) << "the search was not running";
    EXPECT_LT(idle, 150ms) << "the search went on after its caller hung up";
    ASSERT_TRUE(vqtest::WaitUntil([&] { return log().find("\"status\": 499") != std::string::npos; }, 5s)) << log();
}

TEST_F(SearchBoundsTest, ASearchKeptOpenPastTheDeadlineEndsWithItsError) {
    NobodyRequest caller(cfg.Socket(), apitest::request("GET", kSlowSearch), std::nullopt);
    auto [status, took] = caller.Wait();
    std::cout << "[ figures  ] answered " << status << " after " << took.count() << " ms\n";
    EXPECT_EQ(status, 500);
    EXPECT_GE(took, vq::apiserver::kSearchTimeout - 500ms);
    EXPECT_LT(took, vq::apiserver::kSearchTimeout + 5s);
    EXPECT_THAT(log(), HasSubstr("failed to select emails: context deadline exceeded"));
    // The pool is whole afterwards: nobody's own quick search answers.
    auto quick = NobodyRequest(cfg.Socket(), apitest::request("GET", "/quarantine/api/v1/accounts/nobody/emails?subject=aaa"),
                               std::nullopt)
                     .Wait();
    EXPECT_EQ(quick.first, 200);
}

// Eight such searches by nobody, twice the read pool: root's listing of another account is
// served while they run, long before the first of them ends (its caller hangs up at 12 s), so
// it never waits for a connection that nobody's searches hold.
TEST_F(SearchBoundsTest, OneUsersSlowSearchesLeaveRootsListingServed) {
    std::vector<std::unique_ptr<NobodyRequest>> callers;
    for (int i = 0; i < 8; ++i)
        callers.push_back(std::make_unique<NobodyRequest>(cfg.Socket(), apitest::request("GET", kSlowSearch), 12s));
    std::this_thread::sleep_for(1s);
    int fd = apitest::dialUnix(cfg.Socket());
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto start = Steady::now();
    auto r = apitest::roundTrip(fd, apitest::request("GET", "/quarantine/api/v1/accounts/root/emails?account_name=alice"));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start);
    std::cout << "[ figures  ] root's listing beside 8 slow searches took " << took.count() << " ms\n";
    EXPECT_EQ(r.status, 200);
    EXPECT_THAT(r.body, HasSubstr("\"max_count\": 1"));
    EXPECT_LT(took, 5s);
    for (auto& c : callers) c->Wait();
}

}  // namespace
