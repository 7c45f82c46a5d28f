// The e-mail routes of the built binary's apiServer process, end to end: the filter's save, the
// search and read as root and as an account's owner with a bearer token, a release through the
// real Exim with the upload and the ham report, the hourly limit, and a partly failed delete.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "apiserver/support.h"
#include "helpers/json.h"
#include "brask/protocol/stream_fixture.h"
#include "db/dbutil.h"
#include "peers/exim_peer.h"
#include "controllers/fake_brask_node.h"
#include "controllers/release_fixture.h"
#include "rspamd/fake_http_server.h"
#include "support/proc.h"
#include "support/scratch.h"

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
namespace json = boost::json;

namespace {

const std::string kBin = VQ_BINARY;
const std::string kBase = "/quarantine/api/v1";

class ServiceRoutesTest : public ::testing::Test {
protected:
    // The peers are set up before the service, because their socket path, URL and program path go
    // into the configuration file that it reads at its start. The service comes last and is then
    // polled until it answers.
    void SetUp() override {
        d = dir.path();
        ::chmod(d.c_str(), 0755);
        root = d + "/storage";
        exim = std::make_unique<vqtest::EximPeer>(d + "/exim");
        ASSERT_TRUE(exim->ok()) << exim->error;
        rspamd = std::make_unique<vqtest::FakeHttpServer>(d + "/rspamd.sock");
        rspamd->Reply("/learnham", {200, "{\"success\":true}"});
        vqtest::WriteFile(d + "/jwt.secret", apitest::kSecret + "\n");
        // The two time-outs are short for the sake of the connection test but hold for every test
        // of the fixture: a client must send its head within a second and must not pause for 600
        // ms within a body.
        apitest::ServiceConfig cfg{.dir = d,
                                   .logLevel = "debug",
                                   .serverLines = "  jwtsecretfile: " + d + "/jwt.secret\n"
                                                  "  headertimeout: 1s\n  bodytimeout: 600ms\n",
                                   .rspamdSocket = rspamd->path(),
                                   .braskNodeUrl = brask.Url("/upload"),
                                   .eximBinary = exim->wrapper};
        // The environment variable limits the binary to its apiServer process.
        service = std::make_unique<vqtest::Proc>(std::vector<std::string>{kBin, "run", "--config", cfg.Write()},
                                                 std::map<std::string, std::optional<std::string>>{
                                                     {"TQ_PROCESSES_TO_RUN", "apiServer"}});
        socket = cfg.Socket();
        // Starting the program does not mean that it listens yet. Polling the health route keeps
        // the first real request from meeting a missing socket; if the wait runs out, the
        // service's output is printed.
        ASSERT_TRUE(vqtest::WaitUntil([&] { return call("GET", "/health").status == 200; }, 20s))
            << service->out << service->err;
    }
    void TearDown() override {
        // SetUp may have stopped at an assertion before the service existed, and TearDown still
        // runs then. Otherwise each test also checks that the process ends with status 0 after
        // SIGTERM.
        if (!service) return;
        service->Signal(SIGTERM);
        auto r = service->Wait(30s);
        EXPECT_EQ(r.status, 0) << r.err;
    }

    apitest::Resp call(const std::string& method, const std::string& target, std::vector<std::string> headers = {},
                       const std::string& body = "") {
        // Each call opens a connection of its own, so calls from several threads share nothing
        // here but the socket path.
        return apitest::roundTrip(apitest::dialUnix(socket), apitest::request(method, target, headers, body));
    }
    // No token is sent, so the service goes by the peer uid of the test process. The account named
    // in the path does not make the caller that account.
    apitest::Resp asRoot(const std::string& method, const std::string& target) {
        return call(method, kBase + target);
    }
    // Makes a token of the role user, signed with the secret that SetUp wrote to the file named in
    // the configuration and valid for ten minutes.
    std::string userToken(const std::string& user) {
        return "Authorization: Bearer " +
               apitest::token(apitest::kSecret, R"({"sub":")" + user + R"(","role":"user","exp":)" +
                                                    std::to_string(apitest::now() + 600) + "}");
    }
    apitest::Resp asUser(const std::string& user, const std::string& method, const std::string& target) {
        return call(method, kBase + target, {userToken(user)});
    }

    // Posts one message as the filter does; the id is found through root's search.
    std::string post(const std::string& account, const std::string& message = release_test::kMessage) {
        // The answer to a save has no body and so does not name the id. The ids listed before are
        // compared with those listed after, and the one that is new is returned; this needs that
        // no other message is saved in between.
        auto before = idsOf("");
        auto r = call("POST", kBase + "/emails",
                      {"Authorization: Bearer " + apitest::kFilterToken, "Content-Type: application/octet-stream",
                       "MTA-ID: 1qXyZ-000abc-Q1"},
                      brask_test::pack(2, release_test::Incoming(account, message)));
        EXPECT_EQ(r.status, 201) << r.body;
        EXPECT_TRUE(r.body.empty());
        for (const auto& id : idsOf(""))
            if (std::find(before.begin(), before.end(), id) == before.end()) return id;
        // This marks the test as failed but does not end it, so the caller goes on with an empty
        // id.
        ADD_FAILURE() << "posted e-mail not found";
        return "";
    }
    // Ids of root's search, of one account or of all.
    std::vector<std::string> idsOf(const std::string& account) {
        // The limit is set because a listing without one gives at most 120 entries, and post would
        // then miss a new message beyond that page. An empty account leaves the filter out and
        // lists all accounts.
        auto r = asRoot("GET", "/accounts/root/emails?limit=500" + (account.empty() ? "" : "&account_name=" + account));
        EXPECT_EQ(r.status, 200);
        return ids(r);
    }
    static std::vector<std::string> ids(const apitest::Resp& r) {
        std::vector<std::string> out;
        // An answer other than 200 gives an empty list. A test that expects no entries must
        // therefore check the status as well, as idsOf does.
        if (r.status != 200) return out;
        json::value v = json::parse(r.body);
        for (const auto& e : v.at("items").as_array())
            out.emplace_back(e.at("email_id").as_string());
        return out;
    }
    // The first two pairs of characters of the id name two directory levels: 00000001-aaaa-… lies
    // at 00/00/00000001-aaaa-… below the storage root. An id shorter than two characters makes the
    // second substr throw.
    std::string filePath(const std::string& id) {
        return root + "/" + id.substr(0, 2) + "/" + id.substr(2, 2) + "/" + id;
    }

    // Members are destroyed in reverse order. The directory stands first and the service last, so
    // the process goes before the peers it talks to, and the files go after all of them.
    vqtest::ScratchDir dir;
    std::string d, root, socket;
    release_test::FakeBraskNode brask;
    std::unique_ptr<vqtest::EximPeer> exim;
    std::unique_ptr<vqtest::FakeHttpServer> rspamd;
    std::unique_ptr<vqtest::Proc> service;
};

TEST_F(ServiceRoutesTest, SavedMailIsListedAndReadByItsOwnerOnly) {
    std::string mine = post("alice");
    std::string other = post("carol");

    // The file lies at <root>/ab/cd/<id>, readable by the service alone.
    struct stat st {};
    ASSERT_EQ(::stat(filePath(mine).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600);

    // Root sees every account; a search may narrow it to one.
    EXPECT_THAT(idsOf(""), testing::UnorderedElementsAre(mine, other));
    EXPECT_THAT(idsOf("carol"), testing::ElementsAre(other));
    auto all = asRoot("GET", "/accounts/anyone/emails");
    // For root the account in the path does not narrow the search: "anyone" owns nothing, yet both
    // messages are counted. Narrowing is done with account_name, as above.
    EXPECT_EQ(json::parse(all.body).at("max_count").as_int64(), 2);

    // The owner sees its own mail only, whatever it asks for.
    auto own = asUser("alice", "GET", "/accounts/alice/emails?account_name=carol");
    EXPECT_EQ(own.status, 200);
    // The account_name parameter is overruled for an owner: asking for carol still gives alice's
    // message, and not an empty list or an error.
    EXPECT_THAT(ids(own), testing::ElementsAre(mine));
    EXPECT_EQ(asUser("alice", "GET", "/accounts/carol/emails").status, 403);
    auto foreign = asUser("alice", "GET", "/accounts/alice/emails/" + other);
    // Within her own path, another account's id is answered like an unknown one, with 404 and no
    // body. A path that names the other account is refused earlier, with 403.
    EXPECT_EQ(foreign.status, 404);
    EXPECT_TRUE(foreign.body.empty());

    // The word true is taken in any case for the raw parameter, while 1 further down does not
    // count as true and leaves the raw field out.
    auto read = asUser("alice", "GET", "/accounts/alice/emails/" + mine + "?raw=TRUE");
    ASSERT_EQ(read.status, 200);
    EXPECT_EQ(read.header("Content-Type"), "application/json");
    auto e = json::parse(read.body).as_object();
    EXPECT_EQ(e.at("email_id").as_string(), mine);
    EXPECT_EQ(e.at("account_name").as_string(), "alice");
    EXPECT_EQ(e.at("header").at("Subject").at(0).as_string(), "Invoice");
    EXPECT_TRUE(e.contains("raw"));
    EXPECT_TRUE(e.contains("body"));
    auto notRaw = json::parse(asUser("alice", "GET", "/accounts/alice/emails/" + mine + "?raw=1").body).as_object();
    EXPECT_FALSE(notRaw.contains("raw"));
    EXPECT_TRUE(notRaw.contains("header"));
}

TEST_F(ServiceRoutesTest, RootReleaseReachesTheMailboxAndLeavesTheQuarantine) {
    std::string id = post("alice", "From: boss@example.org\nSubject: Invoice\n\nPay now.\n");
    auto r = asRoot("PUT", "/accounts/root/emails?operation=release&ids=" + id);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.empty());

    // A released message is handed to Exim and lies in its queue; it has to be delivered before
    // the mailboxes can be read.
    exim->deliverQueue();
    for (auto user : {"bob", "alice"}) {
        auto box = exim->mailbox(user);
        // One release delivers one copy to each of the two mailboxes, and the header names the
        // user who released it.
        ASSERT_EQ(box.size(), 1u) << user;
        EXPECT_THAT(box[0], HasSubstr("\nX-VelskMail-Quarantine-Action: released by root; "));
        EXPECT_THAT(box[0], HasSubstr("\n\nPay now.\n"));
    }
    // One release gives one upload with the configured token and one ham report, even though two
    // mailboxes received the message.
    ASSERT_EQ(brask.Requests().size(), 1u);
    EXPECT_EQ(brask.Requests()[0].headers["authorization"], "Bearer node-token");
    ASSERT_EQ(rspamd->requests().size(), 1u);
    EXPECT_EQ(rspamd->requests()[0].target, "/learnham");

    EXPECT_TRUE(idsOf("").empty());
    EXPECT_FALSE(std::filesystem::exists(filePath(id)));
    // The message left the index with its release, so a second release of the same id finds
    // nothing and is answered with 422 instead of delivering again.
    EXPECT_EQ(asRoot("PUT", "/accounts/root/emails?operation=release&ids=" + id).status, 422);
}

TEST_F(ServiceRoutesTest, HourlyLimitLetsTwoOfFiveThrough) {
    std::vector<std::string> five;
    for (int i = 0; i < 5; ++i) five.push_back(post("alice"));
    {
        // The limit is written straight into the database of the running service. The block closes
        // this second connection before the release request is made.
        auto db = vq::db::testing::OpenFile(root + "/quarantine.db");
        ASSERT_TRUE(db);
        vq::db::testing::Exec(*db, "INSERT INTO al (account_name, releases_limit) VALUES ('alice', 2)");
    }
    std::string target = "/accounts/alice/emails?operation=release";
    for (const auto& id : five) target += "&ids=" + id;
    auto r = asUser("alice", "PUT", target);
    // The status is 429 even though part of the work was done. Of five ids two are released, which
    // uses up the limit of 2, and the other three stay listed.
    EXPECT_EQ(r.status, 429);
    EXPECT_TRUE(r.body.empty());

    exim->deliverQueue();
    EXPECT_EQ(exim->mailbox("bob").size(), 2u);
    EXPECT_EQ(idsOf("alice").size(), 3u);
    EXPECT_THAT(vqtest::ReadFile(d + "/service.log"), HasSubstr("release blocked due to limit exceeded"));
}

TEST_F(ServiceRoutesTest, DeleteOfAGoodAndABadIdIsPartial) {
    std::string good = post("alice");
    auto r = asRoot("PUT", "/accounts/root/emails?operation=delete&ids=" + good + "&ids=not-an-id");
    EXPECT_EQ(r.status, 207);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // The bad id does not hold up the good one: one success and one failure make a total of 2. The
    // two documents are compared as parsed JSON, so spacing and key order do not matter.
    EXPECT_EQ(json::parse(r.body), json::parse(R"({"successItemCount": 1, "failItemCount": 1, "total": 2})"));
    EXPECT_TRUE(idsOf("").empty());
    EXPECT_FALSE(std::filesystem::exists(filePath(good)));
}

// A listed e-mail whose file is missing, or is a directory, cannot be released: alone it
// answers 500, beside a readable one 207, and it stays listed; the readable one is delivered.
TEST_F(ServiceRoutesTest, ReleaseOfListedMailWithoutAReadableFileFailsThatId) {
    std::string missing = post("alice"), directory = post("alice"), good = post("alice");
    std::filesystem::remove(filePath(missing));
    std::filesystem::remove(filePath(directory));
    // A directory now stands where the file was, so the path exists but holds no message that
    // could be read.
    std::filesystem::create_directories(filePath(directory) + "/busy");
    const std::string release = "/accounts/root/emails?operation=release&ids=";

    for (const auto& id : {missing, directory}) {
        auto alone = asRoot("PUT", release + id);
        EXPECT_EQ(alone.status, 500) << id;
        EXPECT_TRUE(alone.body.empty()) << alone.body;
    }
    auto all = asRoot("PUT", release + missing + "&ids=" + directory + "&ids=" + good);
    EXPECT_EQ(all.status, 207);
    // The counts are per id: the two that cannot be read fail, the good one succeeds, and 1 + 2
    // gives the total of 3. The order matters as well, since the good id comes after both bad ones
    // and must still be handled.
    EXPECT_EQ(json::parse(all.body), json::parse(R"({"successItemCount": 1, "failItemCount": 2, "total": 3})"));

    exim->deliverQueue();
    EXPECT_EQ(exim->mailbox("bob").size(), 1u);
    EXPECT_THAT(idsOf("alice"), testing::UnorderedElementsAre(missing, directory));
    std::string log = vqtest::ReadFile(d + "/service.log");
    EXPECT_THAT(log, HasSubstr("failed to prepare stream for email " + missing + ": failed to open file: "));
    EXPECT_THAT(log, HasSubstr("failed to prepare stream for email " + directory + ": "));
    // That text belongs to a release that lost a race with a delete. Here the rows are still in
    // the index, so the missing file has to be reported as a failure.
    EXPECT_THAT(log, Not(HasSubstr("email was removed meanwhile")));
}

// Deletes whose rows go but whose files cannot be removed (a directory in each file's place)
// are done: root's, on every retry, two ids at once, the owner's, and an account's delete over
// more than one batch, which goes through every batch and removes the account.
TEST_F(ServiceRoutesTest, DeletesWhoseFilesCannotBeRemovedAreDone) {
    // Puts a directory with an entry inside in the file's place. A directory that is not empty can
    // be removed neither as a file nor as an empty directory, so the delete of the file fails even
    // for root.
    auto wedge = [&](const std::string& id) {
        std::filesystem::remove(filePath(id));
        std::filesystem::create_directories(filePath(id) + "/busy");
    };
    const std::string del = "/accounts/root/emails?operation=delete&ids=";
    std::string rootsOne = post("alice");
    wedge(rootsOne);
    // The second attempt finds no row any more and must still give 200 with no body. Repeating a
    // delete is therefore harmless for the client.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        auto r = asRoot("PUT", del + rootsOne);
        EXPECT_EQ(r.status, 200) << "attempt " << attempt;
        EXPECT_TRUE(r.body.empty()) << r.body;
    }
    std::string wedged = post("alice"), plain = post("alice");
    wedge(wedged);
    EXPECT_EQ(asRoot("PUT", del + wedged + "&ids=" + plain).status, 200);
    EXPECT_FALSE(std::filesystem::exists(filePath(plain)));
    std::string owners = post("alice");
    wedge(owners);
    EXPECT_EQ(asUser("alice", "PUT", "/accounts/alice/emails?operation=delete&ids=" + owners).status, 200);
    EXPECT_TRUE(idsOf("alice").empty());

    // More mail than one batch of the account delete takes, each with a directory for its file.
    constexpr int kMails = 1100;
    // A message of another account, which must be the one thing left after the account's delete.
    std::string keep = post("carol");
    {
        auto db = vq::db::testing::OpenFile(root + "/quarantine.db");
        ASSERT_TRUE(db);
        // The recursive query counts from 1 to 1100 and builds each id from the number in
        // hexadecimal, so 1 gives 00000001-aaaa-4bbb-8ccc-000000000001. The wedge loop below uses
        // the same pattern and must be changed together with it.
        vq::db::testing::Exec(*db,
                              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                  std::to_string(kMails) +
                                  ") INSERT INTO eh (email_id, size_bytes, received_date, subject, reasons) "
                                  "SELECT printf('%08x-aaaa-4bbb-8ccc-%012x', i, i), 10, 1700000000 + i, 's', 'r' FROM n");
        // The child rows are picked by the id pattern, so carol's message keeps its own rows and
        // does not come to belong to the big account.
        for (const char* child :
             {"INSERT INTO ea (eh_id_int, account_name) SELECT id_int, 'big' FROM eh WHERE email_id LIKE '%-aaaa-4bbb-8ccc-%'",
              "INSERT INTO es (eh_id_int, sender) SELECT id_int, 'snd' FROM eh WHERE email_id LIKE '%-aaaa-4bbb-8ccc-%'",
              "INSERT INTO er (eh_id_int, recipients) SELECT id_int, 'rcp' FROM eh WHERE email_id LIKE '%-aaaa-4bbb-8ccc-%'"})
            vq::db::testing::Exec(*db, child);
        vq::db::testing::Exec(*db, "INSERT INTO al (account_name) VALUES ('big')");
    }
    // No file was ever written for these rows. Removing a missing file is not an error, so wedge
    // just creates the directories.
    for (int i = 1; i <= kMails; ++i) wedge(fmt::format("{:08x}-aaaa-4bbb-8ccc-{:012x}", i, i));
    auto gone = asRoot("DELETE", "/accounts/big/settings");
    EXPECT_EQ(gone.status, 200) << gone.body;
    {
        auto db = vq::db::testing::OpenFile(root + "/quarantine.db");
        ASSERT_TRUE(db);
        EXPECT_EQ(vq::db::testing::Int(*db, "SELECT count(*) FROM ea WHERE account_name = 'big'"), 0);
        EXPECT_EQ(vq::db::testing::Int(*db, "SELECT count(*) FROM al WHERE account_name = 'big'"), 0);
    }
    EXPECT_THAT(idsOf(""), testing::ElementsAre(keep));

    std::string log = vqtest::ReadFile(d + "/service.log");
    // Counts how often a text occurs in the log read above. Lines written after that read are not
    // seen, so all requests have to be done before it.
    auto lines = [&](const std::string& part) {
        size_t n = 0;
        for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
        return n;
    };
    // Four lines: two for the first id, which was deleted twice, one for the wedged id of the
    // pair, and one for the owner's delete.
    EXPECT_EQ(lines("deleted email's file left for the orphan sweep"), 4u);
    // The account's delete logs one line for a whole batch and not one for each file; 1100
    // messages take two batches.
    EXPECT_EQ(lines("deleted emails' files left for the orphan sweep"), 2u);
    for (const auto& id : {rootsOne, wedged, owners}) EXPECT_THAT(log, HasSubstr(filePath(id) + ": "));
    EXPECT_EQ(lines("failed to delete email"), 0u);
    EXPECT_EQ(lines("account has been removed successfully"), 1u);
}

// The connection time-outs come from the server section: a body that pauses for a third of
// its time-out between pieces is stored whole, however long it takes in all; a client that
// trickles its head is closed after the head time-out.
TEST_F(ServiceRoutesTest, ConnectionTimeOutsComeFromTheConfigFile) {
    using Steady = std::chrono::steady_clock;
    std::string message = release_test::kMessage;
    for (int i = 0; i < 2000; ++i) message += "a line of the body that makes the message large enough to cut\n";
    std::string body = brask_test::pack(2, release_test::Incoming("alice", message));
    // The head is written by hand because it must go out alone, with the length of the whole body,
    // while the body follows in pieces.
    std::string head = "POST " + kBase + "/emails HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
                       apitest::kFilterToken + "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n";
    apitest::Conn c(apitest::dialUnix(socket));
    ASSERT_TRUE(c.send(head));
    auto start = Steady::now();
    constexpr size_t kPieces = 6;
    // Adding one to the rounded-down quotient keeps the number of pieces at six or below. With 100
    // bytes the step is 100 / 6 + 1 = 17 and the pieces start at 0, 17, 34, 51, 68 and 85, the
    // last one having 15 bytes.
    size_t step = body.size() / kPieces + 1;
    for (size_t at = 0; at < body.size(); at += step) {
        // Each pause is 200 ms, within the limit of 600 ms, but six of them make 1.2 s. The save
        // would fail if the time-out ran over the whole body instead of starting anew with each
        // piece.
        std::this_thread::sleep_for(200ms);
        ASSERT_TRUE(c.send(std::string_view(body).substr(at, step)));
    }
    auto r = c.read();
    EXPECT_EQ(r.status, 201) << r.body;
    EXPECT_GT(Steady::now() - start, 1s) << "longer in all than the body time-out";
    auto found = idsOf("alice");
    ASSERT_EQ(found.size(), 1u);
    auto read = asRoot("GET", "/accounts/root/emails/" + found[0] + "?raw=true");
    ASSERT_EQ(read.status, 200);
    // The stored message must equal the one sent byte for byte, which shows that no piece was lost
    // or repeated.
    EXPECT_EQ(json::parse(read.body).at("raw").as_string(), vq::helpers::Base64Std(message));

    // A pause longer than the body time-out ends the request; nothing is stored.
    apitest::Conn paused(apitest::dialUnix(socket));
    ASSERT_TRUE(paused.send(head + body.substr(0, body.size() / 2)));
    std::this_thread::sleep_for(900ms);
    // The result of this send is ignored, because the service may already have closed the
    // connection.
    paused.send(body.substr(body.size() / 2));
    // The client may get an error status or no answer at all, depending on how the connection
    // ends; the rule is that it is not told the message was saved. The listing then shows the
    // first message alone.
    EXPECT_NE(paused.read().status, 201);
    EXPECT_EQ(idsOf("alice").size(), 1u);

    apitest::Conn trickle(apitest::dialUnix(socket));
    start = Steady::now();
    std::atomic<bool> stop{false};
    // The sender adds one byte about every 50 ms, so the connection is never idle for long. A
    // time-out that started anew with each byte would not fire; the head as a whole has to be
    // limited. A thread is needed because this one waits for the close meanwhile.
    std::thread sender([&] {
        trickle.send("GET /health HTTP/1.1\r\n");
        while (!stop && Steady::now() - start < 5s && trickle.send("X")) std::this_thread::sleep_for(50ms);
    });
    EXPECT_TRUE(trickle.peerClosed(4000));
    auto closedAfter = Steady::now() - start;
    // The flag ends the sender before the join. It would also end by itself, on a failed send or
    // after five seconds.
    stop = true;
    sender.join();
    // The configured second is checked with a margin of 50 ms below, while the upper bound leaves
    // room for a busy machine.
    EXPECT_GE(closedAfter, 950ms);
    EXPECT_LT(closedAfter, 2500ms);
}

// 200 clients racing on the same ids: reads and releases that lose to a delete are answered as
// for an unknown id, nothing is logged as a failure, and no message reaches the mailbox twice.
TEST_F(ServiceRoutesTest, ReadsAndReleasesRacingDeletesAnswerAsForUnknownIds) {
    // Fifty messages are read against a delete and fifty others released against a delete, which
    // makes 100 messages and 200 client threads.
    constexpr int kPairs = 50;
    std::vector<std::string> readIds, releaseIds;
    for (int i = 0; i < kPairs; ++i) readIds.push_back(post("alice"));
    for (int i = 0; i < kPairs; ++i)
        releaseIds.push_back(post("alice", "From: boss@example.org\nSubject: Race\n\nmarker-" + std::to_string(i) + "-end\n"));

    std::mutex mu;
    std::map<std::string, std::map<int, int>> statuses;
    auto record = [&](const std::string& kind, int status) {
        // All client threads write to the one map, and an entry may be created by any of them, so
        // each update is made under the lock.
        std::lock_guard lk(mu);
        ++statuses[kind][status];
    };
    const std::string batch = "/accounts/root/emails?operation=";
    std::vector<std::thread> clients;
    for (int i = 0; i < kPairs; ++i) {
        // The id is copied into the closure. The thread may start after the loop has moved on,
        // when a reference to the loop variable would no longer be valid.
        clients.emplace_back([&, id = readIds[i]] { record("read", asRoot("GET", "/accounts/root/emails/" + id).status); });
        clients.emplace_back([&, id = readIds[i]] { record("delete", asRoot("PUT", batch + "delete&ids=" + id).status); });
        clients.emplace_back([&, id = releaseIds[i]] { record("release", asRoot("PUT", batch + "release&ids=" + id).status); });
        clients.emplace_back([&, id = releaseIds[i]] { record("delete", asRoot("PUT", batch + "delete&ids=" + id).status); });
    }
    for (auto& t : clients) t.join();

    for (const auto& [status, n] : statuses["read"]) EXPECT_TRUE(status == 200 || status == 404) << status << " x" << n;
    // A release either wins and gives 200, or finds its message gone and gives 422, as for an id
    // that is not listed. A 500 would mean that losing the race was taken for a failure.
    for (const auto& [status, n] : statuses["release"]) EXPECT_TRUE(status == 200 || status == 422) << status << " x" << n;
    // Every one of the 100 deletes gives 200, also where the release came first and had already
    // removed the message.
    EXPECT_EQ(statuses["delete"], (std::map<int, int>{{200, 2 * kPairs}}));
    std::cout << "[ figures  ] reads " << testing::PrintToString(statuses["read"]) << ", releases "
              << testing::PrintToString(statuses["release"]) << "\n";

    exim->deliverQueue();
    auto box = exim->mailbox("alice");
    // As many messages arrive as releases were answered with 200: none was reported as released
    // and then lost, and none was delivered after a 422. If no release won, the lookup gives 0.
    EXPECT_EQ(box.size(), static_cast<size_t>(statuses["release"][200]));
    for (int i = 0; i < kPairs; ++i) {
        // The ending keeps one marker from being part of another: without it, marker-1 would also
        // be found in the message of marker-10.
        std::string marker = "marker-" + std::to_string(i) + "-end";
        EXPECT_LE(std::count_if(box.begin(), box.end(), [&](const std::string& m) { return m.find(marker) != std::string::npos; }),
                  1)
            << marker;
    }
    EXPECT_TRUE(idsOf("").empty());
    std::string log = vqtest::ReadFile(d + "/service.log");
    EXPECT_EQ(log.find("failed to get email body"), std::string::npos);
    EXPECT_EQ(log.find("failed to release email"), std::string::npos);
    auto count = [&](const std::string& part) {
        size_t n = 0;
        for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
        return n;
    };
    // The release's line contains the shorter text too, so searching for the short text counts
    // both kinds. Subtracting the releases leaves the reads.
    std::cout << "[ figures  ] found in the index, file gone by the time it was read: reads "
              << count("email was removed meanwhile") - count("email was removed meanwhile, nothing to release") << ", releases "
              << count("email was removed meanwhile, nothing to release") << "\n";
}

}  // namespace

namespace {

// The built binary's answers where the listing, the reading and the account routes meet data
// they once mishandled: a negative page size, e-mail rows without their joined rows, a listed
// e-mail without its file, a NUL in the account filter, an incoming switch below -1.
TEST(EmailRoutesService, PagesTotalsUnreadableMailAndAccountFilters) {
    vqtest::ScratchDir dir;
    const std::string d = dir.path();
    ::chmod(d.c_str(), 0755);
    const std::string incoming = d + "/incoming.json";
    // The file starts with the state alone and no account. The last check of the test needs it to
    // come back to just that.
    vqtest::WriteFile(incoming, R"({"state": "enabled"})");
    apitest::ServiceConfig cfg{.dir = d};
    cfg.moreSections = "environment:\n  incomingconfigfile: " + incoming + "\n";
    apitest::ServiceProcess running(cfg);
    auto& service = running.proc();
    ASSERT_TRUE(running.ok()) << service.out << service.err;
    auto get = [&](const std::string& target) { return running.Call("GET", target); };
    {
        auto db = vq::db::testing::OpenFile(d + "/storage/quarantine.db");
        ASSERT_TRUE(db);
        // 130 listed e-mails of alice (no files), then one e-mail row without its other rows.
        vq::db::testing::Exec(*db,
                              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 130) "
                              "INSERT INTO eh (email_id, size_bytes, received_date, subject, reasons) "
                              "SELECT printf('%08x-aaaa-4bbb-8ccc-%012x', i, i), 10, 1700000000 + i, 's', 'r' FROM n");
        // These statements take every row of eh, so they have to run before the next insert; the
        // row added there is meant to stay without child rows.
        for (const char* child : {"INSERT INTO ea (eh_id_int, account_name) SELECT id_int, 'alice' FROM eh",
                                  "INSERT INTO es (eh_id_int, sender) SELECT id_int, 'snd' FROM eh",
                                  "INSERT INTO er (eh_id_int, recipients) SELECT id_int, 'rcp' FROM eh"})
            vq::db::testing::Exec(*db, child);
        vq::db::testing::Exec(*db, "INSERT INTO eh (email_id, size_bytes, received_date) VALUES "
                                   "('ffffffff-aaaa-4bbb-8ccc-ffffffffffff', 10, 1700000000)");
        // An account without mail. It contains "ali" just as alice does, so the name filter has
        // two names to find.
        vq::db::testing::Exec(*db, "INSERT INTO al (account_name) VALUES ('xali')");
    }

    for (std::string q : {"?limit=-1", "?limit=-1&offset=5", "?limit=0", ""}) {
        auto r = get("/accounts/root/emails" + q);
        ASSERT_EQ(r.status, 200) << q;
        auto v = json::parse(r.body);
        // A negative limit, a limit of 0 and no limit all give the page of 120. With offset 5
        // there are still 125 entries left, enough to fill it. The total stays 130, because the
        // row without its joined rows is not counted.
        EXPECT_EQ(v.at("items").as_array().size(), 120u) << q;
        EXPECT_EQ(v.at("max_count").as_int64(), 130) << q;
    }
    auto tail = json::parse(get("/accounts/root/emails?limit=-1&offset=125&order_by=received_date+").body);
    // The offset still works with a negative limit: 130 entries less the 125 skipped leave five.
    EXPECT_EQ(tail.at("items").as_array().size(), 5u);

    // Listed but without a file: it cannot be read. Not listed: unknown.
    const std::string listed = "00000001-aaaa-4bbb-8ccc-000000000001";
    EXPECT_EQ(get("/accounts/root/emails/" + listed).status, 500);
    // This id has a row in eh but no joined rows, so it is not listed and counts as unknown: 404
    // like the made-up id below, and not 500 like a listed message without its file.
    EXPECT_EQ(get("/accounts/root/emails/ffffffff-aaaa-4bbb-8ccc-ffffffffffff").status, 404);
    EXPECT_EQ(get("/accounts/root/emails/00000000-0000-4000-8000-000000000000").status, 404);
    EXPECT_THAT(vqtest::ReadFile(d + "/service.log"), HasSubstr("failed to get email body"));

    // A NUL in the account filter matches nothing; the text before it alone would match.
    auto names = [&](const std::string& target) {
        std::vector<std::string> out;
        auto r = get(target);
        EXPECT_EQ(r.status, 200) << target;
        if (r.status != 200) return out;
        auto v = json::parse(r.body);
        // The items field need not be an array when nothing matches, so its type is checked first
        // and anything else gives an empty list.
        if (v.at("items").is_array())
            for (const auto& a : v.at("items").as_array()) out.emplace_back(a.at("name").as_string());
        return out;
    };
    EXPECT_THAT(names("/accounts?account_name=ali"), testing::UnorderedElementsAre("alice", "xali"));
    // %00 in the query decodes to a NUL byte. Were the filter cut off there, "ali" would be left
    // and both accounts would come back as in the line above.
    EXPECT_THAT(names("/accounts?account_name=ali%00zzz"), testing::IsEmpty());

    // An incoming switch below -1 follows the default (on) in the answer, the row and the file.
    auto put = running.Call("PUT", "/accounts/carol/settings", {}, R"({"incoming_filtration_enabled": -5})");
    ASSERT_EQ(put.status, 200) << put.body;
    // The type auto makes a copy of the inner value. A reference would point into the parsed
    // document, which is gone at the end of the statement.
    auto in = json::parse(put.body).at("incoming_filtration_enabled");
    EXPECT_TRUE(in.at("default").as_bool());
    // For -5 the answer shows the default flag set and the effective value 1, not the number that
    // was sent. Since the account follows the default, it gets no entry in the file.
    EXPECT_EQ(in.at("value").as_int64(), 1);
    EXPECT_THAT(vqtest::ReadFile(incoming), testing::Not(HasSubstr("carol")));
    ASSERT_EQ(running.Call("PUT", "/accounts/dave/settings", {}, R"({"incoming_filtration_enabled": 0})").status, 200);
    // With the switch at 0 dave must be written to the file. This is the ground for the next step,
    // where there has to be an entry to take out again.
    ASSERT_THAT(vqtest::ReadFile(incoming), HasSubstr("dave"));
    auto upd = running.Call("PUT", "/accounts/dave/settings", {}, R"({"incoming_filtration_enabled": -3})");
    ASSERT_EQ(upd.status, 200) << upd.body;
    EXPECT_TRUE(json::parse(upd.body).at("incoming_filtration_enabled").at("default").as_bool());
    // The update to -3 removes dave's entry, and no empty container stays behind: the text must
    // match exactly, including the indentation by four spaces and the missing newline at the end.
    EXPECT_EQ(vqtest::ReadFile(incoming), "{\n    \"state\": \"enabled\"\n}");

    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(30s).status, 0);
}

}  // namespace
