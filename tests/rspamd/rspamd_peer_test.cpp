// The rspamd client against a real rspamd: a private instance with its controller on a unix
// socket and a sqlite Bayes backend, started on first use and stopped when the binary ends.
// Its compiled hyperscan databases are kept under the build tree, so only the very first
// start pays for compiling them; a lock lets parallel test processes share that work.
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "support/log_capture.h"
#include "peers/peers.h"
#include "rspamd/client.h"
#include "helpers/http_client.h"
#include "support/proc.h"
#include "support/scratch.h"

using namespace std::chrono_literals;
using testing::HasSubstr;
using vq::core::Context;

namespace {

constexpr const char* kRspamd = "/usr/bin/rspamd";

class RspamdPeer {
public:
    // The running peer, started on the first call; nullptr with error() set when it cannot run.
    static RspamdPeer* Get() {
        static std::unique_ptr<RspamdPeer> peer = [] {
            auto p = std::unique_ptr<RspamdPeer>(new RspamdPeer());
            p->error_ = p->start();
            return p;
        }();
        instance_ = peer.get();
        return peer.get();
    }
    static void StopIfStarted() {
        if (instance_) instance_->stop();
    }
    const std::string& error() const { return error_; }
    std::string socket() const { return dir_ / "run/controller.sock"; }
    std::string log() const { return vqtest::ReadFile(dir_ / "log/rspamd.log"); }

    // A GET on the controller with the client's own transport, for the test's checks.
    std::string get(const std::string& path) const {
        auto req = vq::helpers::NewRequest(Context::Background(), "GET", "http://localhost" + path);
        if (!req) return "";
        req->unixSocket = socket();
        req->timeout = 2s;
        auto resp = vq::helpers::DefaultHTTPClient()->Do(*req);
        return resp && resp->statusCode == 200 ? resp->body : "";
    }

private:
    RspamdPeer() = default;
    std::string start() {
        if (!std::filesystem::exists(kRspamd) || !vqtest::UserExists("_rspamd"))
            return "rspamd is not installed: run `make deps`";
        std::string d = dir_.path();
        std::string cache = vqtest::PeersDir() + "/rspamd-hs";
        std::filesystem::create_directories(cache);
        ::chmod(d.c_str(), 0755);
        for (auto sub : {"run", "db", "log"}) {
            std::filesystem::create_directory(d + "/" + sub);
            vqtest::ChownToUser(d + "/" + sub, "_rspamd");
        }
        vqtest::ChownToUser(cache, "_rspamd");
        vqtest::WriteFile(d + "/rspamd.conf", "options {\n"
                                             "  pidfile = \"" + d + "/run/rspamd.pid\";\n"
                                             "  filters = \"\";\n"
                                             "  hs_cache_dir = \"" + cache + "/\";\n"
                                             "  dns { nameserver = [\"127.0.0.1:53\"]; timeout = 1s; retransmits = 1; }\n"
                                             "}\n"
                                             "logging { type = \"file\"; filename = \"" + d + "/log/rspamd.log\"; level = \"info\"; }\n"
                                             "worker \"controller\" {\n"
                                             "  bind_socket = \"" + d + "/run/controller.sock mode=0666\";\n"
                                             "  count = 1; password = \"s3cret-test\"; secure_ip = \"192.0.2.1\";\n"
                                             "}\n"
                                             "worker \"normal\" { bind_socket = \"" + d + "/run/normal.sock mode=0666\"; count = 1; }\n"
                                             "classifier \"bayes\" {\n"
                                             "  tokenizer { name = \"osb\"; }\n"
                                             "  backend = \"sqlite3\"; new_schema = true; min_tokens = 11; min_learns = 0;\n"
                                             "  cache { type = \"sqlite3\"; file = \"" + d + "/db/learn_cache.sqlite\"; }\n"
                                             "  statfile { symbol = \"BAYES_HAM\";  spam = false; path = \"" + d + "/db/bayes.ham.sqlite\"; }\n"
                                             "  statfile { symbol = \"BAYES_SPAM\"; spam = true;  path = \"" + d + "/db/bayes.spam.sqlite\"; }\n"
                                             "}\n");
        // A cold start compiles the hyperscan databases into the cache; another test process
        // starting at the same time waits here and then starts warm.
        int lock = ::open((cache + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (lock >= 0) ::flock(lock, LOCK_EX);
        proc_ = std::make_unique<vqtest::Proc>(
            std::vector<std::string>{kRspamd, "-f", "-c", d + "/rspamd.conf", "-u", "_rspamd", "-g", "_rspamd"});
        bool up = vqtest::WaitUntil([&] { return get("/ping").starts_with("pong"); }, 90s, 50ms);
        if (lock >= 0) ::close(lock);
        if (!up) return "rspamd did not answer /ping: " + proc_->err + log();
        return "";
    }
    void stop() {
        if (!proc_) return;
        proc_->Signal(SIGTERM);
        proc_->Wait(10s);
        proc_.reset();
    }

    vqtest::ScratchDir dir_;
    std::unique_ptr<vqtest::Proc> proc_;
    std::string error_;
    static inline RspamdPeer* instance_ = nullptr;
};

class StopRspamd : public testing::Environment {
public:
    void TearDown() override { RspamdPeer::StopIfStarted(); }
};
const auto* const kStopRspamd = testing::AddGlobalTestEnvironment(new StopRspamd);

class RspamdPeerTest : public testing::Test {
protected:
    void SetUp() override {
        vqtest::LogCapture::Get();
        peer = RspamdPeer::Get();
        ASSERT_EQ(peer->error(), "") << "the rspamd peer did not start";
    }
    int64_t learned() {
        std::string stat = peer->get("/stat");
        auto p = stat.find("\"learned\":");
        return p == std::string::npos ? -1 : std::atoll(stat.c_str() + p + 10);
    }
    RspamdPeer* peer = nullptr;
    Context bg = Context::Background();
};

TEST_F(RspamdPeerTest, LearnHamIsReportedWhateverRspamdAnswers) {
    vq::rspamd::client c("http://localhost", peer->socket(), vq::helpers::DefaultHTTPClient());
    std::string msg = "From: sender@example.org\nTo: bob@example.net\nSubject: quarterly report\n"
                      "Message-ID: <learn-1@example.org>\n\n"
                      "Please find the quarterly figures for the northern region attached below, together with "
                      "the notes from the planning meeting and the revised schedule for the next review.\n";
    struct Step {
        std::string name;
        std::string message;
        int status;
        int64_t learned;
    };
    // New message; the same one again (sqlite backend: 404 "already learned"); an empty body.
    std::vector<Step> steps = {{"new", msg, 200, 1}, {"again", msg, 404, 1}, {"empty", "", 400, 1}};
    for (auto& st : steps) {
        SCOPED_TRACE(st.name);
        auto mark = vqtest::LogCapture::Get().Mark();
        auto s = c.LearnHam(bg, "/var/quarantine/aa/bb/id", st.message);
        ASSERT_TRUE(s) << s.error().Message();
        auto log = vqtest::LogCapture::Get().Since(mark);
        EXPECT_THAT(log, HasSubstr("learnHam results"));
        EXPECT_THAT(log, HasSubstr("\"statusCode\": " + std::to_string(st.status)));
        EXPECT_EQ(learned(), st.learned);
    }
}

// The suite's plugin endpoints are not part of rspamd itself: a plain rspamd answers them with
// its plain-text 404, which every call reports without an error text.
TEST_F(RspamdPeerTest, PluginEndpointsMissingFromRspamdAreErrors) {
    vq::rspamd::client c("http://localhost", peer->socket(), vq::helpers::DefaultHTTPClient());
    auto out = c.GetOutgoingStats(bg);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), "GET http://localhost/ve/out_stat request to rspamd finished with status code 404");
    auto in = c.GetIncomingStats(bg);
    ASSERT_FALSE(in);
    EXPECT_EQ(in.error().Message(), "GET http://localhost/ve/in_stat request to rspamd finished with status code 404");
    auto fs = c.GetFilteringSettings(bg);
    ASSERT_FALSE(fs);
    EXPECT_EQ(fs.error().Message(),
              "GET http://localhost/plugins/ve/attachment_filter request to rspamd finished with status code 404");
}

}  // namespace
