// BatchRelease against a real database and store, with recording doubles of the MTA and rspamd
// and a fake Brask node reached through the real HTTP client (or, for transport faults and a
// held upload, a fake HTTP client in its place).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include <boost/json.hpp>
#include <re2/re2.h>

#include "core/test_tz.h"
#include "db/dbutil.h"
#include "helpers/processes.h"
#include "controllers/release_fixture.h"
#include "instr/sentry/fake_sentry.h"
#include "instr/sentry/sentry.h"
#include "support/db_faults.h"
#include "support/fake_http_client.h"
#include "support/fault_fs.h"
#include "support/wait_until.h"

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

namespace release_test {
namespace {

const RE2 kReleaseLine(
    "X-VelskMail-Quarantine-Action: released by ([^;]*); (?:Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
    "(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [+-][0-9]{4}\n");

// The release line and the rest of a released message.
std::pair<std::string, std::string> splitReleased(const std::string& m) {
    size_t nl = m.find('\n');
    if (nl == std::string::npos) return {m, ""};
    return {m.substr(0, nl + 1), m.substr(nl + 1)};
}

using ReleaseResults = std::vector<ctl::ReleaseResult>;

std::map<std::string, std::string> errorsById(const ReleaseResults& rs) {
    std::map<std::string, std::string> out;
    for (const auto& r : rs) out[r.EmailId] = r.Err ? r.Err->Message() : "";
    return out;
}

TEST_F(ReleaseTest, NoIdsReleaseNothing) {
    auto r = controller().BatchRelease("root", {});
    ASSERT_TRUE(r) << Msg(r);
    EXPECT_TRUE(r->empty());
    EXPECT_THAT(logSince(), HasSubstr("nothing to release: ids is empty"));
}

TEST_F(ReleaseTest, RootReleaseDeliversUploadsReportsAndRemoves) {
    std::string id = save("alice");
    std::string path = filePath(id);
    auto r = controller().BatchRelease("root", {id});
    ASSERT_TRUE(r) << Msg(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].EmailId, id);
    EXPECT_FALSE((*r)[0].Err) << (*r)[0].Err->Message();

    // The MTA: the release line, then the stored message unchanged; the envelope of the index.
    auto sent = mta->sent();
    ASSERT_EQ(sent.size(), 1u);
    auto [line, rest] = splitReleased(sent[0].message);
    std::string by;
    ASSERT_TRUE(RE2::FullMatch(line, kReleaseLine, &by)) << line;
    EXPECT_EQ(by, "root");
    EXPECT_EQ(rest, kMessage);
    EXPECT_EQ(sent[0].sender, "sender@example.org");
    EXPECT_EQ(sent[0].recipients, (std::vector<std::string>{"bob@example.net", "alice@example.net"}));

    // The Brask node: a version 2 stream with the connection containers, the index's envelope and
    // the released message last.
    auto reqs = brask.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/upload");
    EXPECT_EQ(reqs[0].headers["content-type"], "application/octet-stream");
    EXPECT_EQ(reqs[0].headers["authorization"], "Bearer node-token");
    auto u = brask_test::unpack(reqs[0].body);
    ASSERT_TRUE(u.complete);
    EXPECT_EQ(u.header, brask_test::header(2));
    ASSERT_FALSE(u.containers.empty());
    EXPECT_EQ(u.containers.back(), (C{'e', sent[0].message}));
    std::vector<C> others(u.containers.begin(), u.containers.end() - 1);
    EXPECT_THAT(others, testing::UnorderedElementsAre(C{'H', "mx.example.net"}, C{'I', "192.0.2.7"},
                                                      C{'i', "authuser"}, C{'h', "helo.example.net"},
                                                      C{'s', "sender@example.org"}, C{'r', "bob@example.net"},
                                                      C{'r', "alice@example.net"}));
    EXPECT_THAT(logSince(), HasSubstr("successfully dump the message to the brask-node"));

    // rspamd: the same message, under the 15 s limit.
    auto learned = rspamd->learned();
    ASSERT_EQ(learned.size(), 1u);
    EXPECT_EQ(learned[0].path, path);
    EXPECT_EQ(learned[0].message, sent[0].message);
    EXPECT_TRUE(learned[0].hadDeadline);

    // Gone from the index and the store; root is never counted.
    EXPECT_FALSE(stored(id));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(count("SELECT count(*) FROM releases_stats"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM al"), 0);
    // The token is a secret.
    EXPECT_THAT(logSince(), testing::Not(HasSubstr("node-token")));

    // Released once: a second release finds nothing.
    auto again = controller().BatchRelease("root", {id});
    ASSERT_FALSE(again);
    EXPECT_TRUE(vq::core::Is(again.error(), ctl::ErrNothingToRelease));
    EXPECT_EQ(again.error().Message(), "nothing to release, check the ids");
}

TEST_F(ReleaseTest, PlainStoredMessageIsReleasedWithoutConnectionContainers) {
    const std::string plain = "From: old@example.org\nSubject: kept from long ago\n\nold body\n";
    std::string id = savePlain("alice", plain);
    auto r = controller().BatchRelease("root", {id});
    ASSERT_TRUE(r) << Msg(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_FALSE((*r)[0].Err);
    ASSERT_EQ(mta->sent().size(), 1u);
    EXPECT_EQ(splitReleased(mta->sent()[0].message).second, plain);
    auto u = brask_test::unpack(brask.Requests().at(0).body);
    EXPECT_THAT(u.containers, testing::UnorderedElementsAre(C{'s', "old@example.org"}, C{'r', "bob@example.net"},
                                                            C{'e', mta->sent()[0].message}));
    EXPECT_FALSE(stored(id));
}

TEST_F(ReleaseTest, UserReachesOnlyOwnAccountsMail) {
    std::string own = save("alice");
    std::string other = save("carol");

    auto none = controller().BatchRelease("alice", {other});
    ASSERT_FALSE(none);
    EXPECT_TRUE(vq::core::Is(none.error(), ctl::ErrNothingToRelease));

    auto r = controller().BatchRelease("alice", {other, own, "00000000-0000-4000-8000-000000000000"});
    ASSERT_TRUE(r) << Msg(r);
    EXPECT_EQ(errorsById(*r), (std::map<std::string, std::string>{{own, ""}}));
    EXPECT_EQ(mta->sent().size(), 1u);
    EXPECT_FALSE(stored(own));
    EXPECT_TRUE(stored(other));
    // The user's release is counted against its account.
    EXPECT_EQ(releasesOf("alice"), 1);
    EXPECT_EQ(releasesOf("carol"), 0);
}

TEST_F(ReleaseTest, HourlyLimitBlocksTheRestWithoutReportingIt) {
    vqtest::FakeSentry sentry;
    vq::instr::sentry::Init(true, sentry.Dsn(), false, "test");
    SetDefaultReleasesLimit(2);
    std::vector<std::string> mine;
    for (int i = 0; i < 5; ++i) mine.push_back(save("alice"));

    auto r = controller().BatchRelease("alice", mine);
    ASSERT_TRUE(r) << Msg(r);
    ASSERT_EQ(r->size(), 5u);
    int ok = 0;
    for (const auto& res : *r) {
        if (!res.Err) {
            ++ok;
            EXPECT_FALSE(stored(res.EmailId));
            continue;
        }
        EXPECT_TRUE(vq::core::Is(*res.Err, ctl::ErrReleaseBlocked));
        EXPECT_EQ(res.Err->Message(),
                  "release is prophibitted for account alice, hourly limit 2: release blocked due to limit exceeded");
        EXPECT_TRUE(stored(res.EmailId));
    }
    EXPECT_EQ(ok, 2);
    EXPECT_EQ(mta->sent().size(), 2u);
    EXPECT_EQ(brask.Requests().size(), 2u);
    EXPECT_EQ(releasesOf("alice"), 2);
    EXPECT_EQ(logLines({"failed to release email", "release is prophibitted"}).size(), 3u);

    vq::instr::sentry::Flush(5s);
    EXPECT_TRUE(sentry.Requests().empty()) << "a blocked release is expected behaviour, not a fault";

    // Root is never limited.
    auto rootRun = controller().BatchRelease("root", ids("alice"));
    ASSERT_TRUE(rootRun) << Msg(rootRun);
    EXPECT_EQ(errorsById(*rootRun).size(), 3u);
    for (const auto& [id, err] : errorsById(*rootRun)) EXPECT_EQ(err, "") << id;
    EXPECT_TRUE(ids("alice").empty());
    vq::instr::sentry::Init(false, "", false, "");
}

// Parallel requests of one account share one hourly limit.
TEST_F(ReleaseTest, ParallelCallsNeverPassTheLimitTogether) {
    SetDefaultReleasesLimit(2);
    std::vector<std::string> a, b;
    for (int i = 0; i < 4; ++i) a.push_back(save("alice"));
    for (int i = 0; i < 4; ++i) b.push_back(save("alice"));
    auto& c = controller();
    ReleaseResults ra, rb;
    std::thread t1([&] { ra = *c.BatchRelease("alice", a); });
    std::thread t2([&] { rb = *c.BatchRelease("alice", b); });
    t1.join();
    t2.join();
    EXPECT_EQ(ra.size() + rb.size(), 8u);
    EXPECT_EQ(mta->sent().size(), 2u);
    EXPECT_EQ(ids("alice").size(), 6u);
    EXPECT_EQ(releasesOf("alice"), 2);
}

TEST_F(ReleaseTest, AccountWithoutSettingsRowIsCounted) {
    std::string id = save("dave");
    ASSERT_EQ(count("SELECT count(*) FROM al WHERE account_name = 'dave'"), 0);
    auto r = controller().BatchRelease("dave", {id});
    ASSERT_TRUE(r) << Msg(r);
    EXPECT_FALSE(r->at(0).Err);
    EXPECT_EQ(count("SELECT count(*) FROM al WHERE account_name = 'dave'"), 1);
    EXPECT_EQ(releasesOf("dave"), 1);
    EXPECT_TRUE(logLines({"failed to update release stat table"}).empty());
}

TEST_F(ReleaseTest, RefusedByTheMtaStaysAndGivesItsCountBack) {
    vqtest::FakeSentry sentry;
    vq::instr::sentry::Init(true, sentry.Dsn(), false, "test");
    std::string id = save("alice");
    mta->FailWith(vq::core::Error::New("exim said no"));
    auto r = controller().BatchRelease("alice", {id});
    ASSERT_TRUE(r) << Msg(r);
    ASSERT_EQ(r->size(), 1u);
    ASSERT_TRUE(r->at(0).Err);
    EXPECT_EQ(r->at(0).Err->Message(), "failed to send email " + id + ": exim said no");
    EXPECT_TRUE(stored(id));
    EXPECT_TRUE(std::filesystem::exists(filePath(id)));
    EXPECT_TRUE(brask.Requests().empty());
    EXPECT_TRUE(rspamd->learned().empty());
    EXPECT_EQ(releasesOf("alice"), 0);
    // A failed release is a fault and is reported.
    EXPECT_TRUE(sentry.WaitForRequests(1, 5s));
    vq::instr::sentry::Init(false, "", false, "");
}

// A hand-over that ends in an exception took nothing either: the count goes back as for a refusal.
TEST_F(ReleaseTest, MtaFaultStaysAndGivesItsCountBack) {
    std::string id = save("alice");
    mta->ThrowWith("exim client fault");
    auto r = controller().BatchRelease("alice", {id});
    ASSERT_TRUE(r) << Msg(r);
    ASSERT_EQ(r->size(), 1u);
    ASSERT_TRUE(r->at(0).Err);
    EXPECT_THAT(r->at(0).Err->Message(), HasSubstr("exim client fault"));
    EXPECT_TRUE(stored(id));
    EXPECT_TRUE(std::filesystem::exists(filePath(id)));
    EXPECT_EQ(releasesOf("alice"), 0);
}

// Only the index says an e-mail is gone. One that a delete took between the claim and the read
// (its rows first, then its file) counts as not found, and is no fault; one still listed whose
// file is missing, or is a directory, fails its id, alone or beside a readable one, stays listed
// and gives its claim and its count back.
TEST_F(ReleaseTest, ListedMailWhoseFileCannotBeReadFailsItsIdAndOnlyUnlistedMailIsGone) {
    // The store on a file system through which the test deletes an e-mail as its file is opened.
    auto fs = std::make_shared<vqtest::FaultFs>();
    store = std::make_shared<MessageStore>(root, fs);
    realRepo = vq::models::repo::email::NewRepo(store, svc.Quarantine());
    repo = std::make_shared<FlakyDeleteRepo>(realRepo);

    vqtest::FakeSentry sentry;
    vq::instr::sentry::Init(true, sentry.Dsn(), false, "test");
    std::string goneAlone = save("alice"), gone = save("alice"), kept = save("alice");
    std::set<std::string> toDelete = {filePath(goneAlone), filePath(gone)};
    fs->Inject(vqtest::FaultFs::Op::Open, EIO, [&](const vqtest::FaultFs::Call& c) {
        if (toDelete.erase(c.path) == 0) return false;
        std::string id = c.path.substr(c.path.rfind('/') + 1);
        dbt::Exec(*svc.QuarantineDB(), "DELETE FROM eh WHERE email_id = '" + id + "'");
        std::filesystem::remove(c.path);
        return false;
    });
    auto alone = controller().BatchRelease("alice", {goneAlone});
    ASSERT_FALSE(alone);
    EXPECT_TRUE(vq::core::Is(alone.error(), ctl::ErrNothingToRelease)) << alone.error().Message();
    auto both = controller().BatchRelease("alice", {gone, kept});
    ASSERT_TRUE(both) << Msg(both);
    EXPECT_EQ(errorsById(*both), (std::map<std::string, std::string>{{kept, ""}}));
    EXPECT_TRUE(toDelete.empty());
    EXPECT_EQ(mta->sent().size(), 1u);
    EXPECT_EQ(releasesOf("alice"), 1);
    EXPECT_EQ(logLines({"email was removed meanwhile, nothing to release"}).size(), 2u);
    EXPECT_TRUE(logLines({"failed to release email"}).empty());
    vq::instr::sentry::Flush(5s);
    EXPECT_TRUE(sentry.Requests().empty()) << "a message removed by another request is no fault";
    vq::instr::sentry::Init(false, "", false, "");

    struct Case {
        std::string name;
        std::function<void(const std::string& path)> spoil;
    } cases[] = {
        {"missing file", [](const std::string& path) { std::filesystem::remove(path); }},
        {"directory in the file's place",
         [](const std::string& path) {
             std::filesystem::remove(path);
             std::filesystem::create_directories(path + "/busy");
         }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::string bad = save("bob"), good = save("bob");
        k.spoil(filePath(bad));
        size_t sent = mta->sent().size();

        auto one = controller().BatchRelease("bob", {bad});
        ASSERT_TRUE(one) << Msg(one);
        ASSERT_EQ(one->size(), 1u);
        EXPECT_THAT(errorsById(*one)[bad], StartsWith("failed to prepare stream for email " + bad + ": "));
        auto two = controller().BatchRelease("bob", {bad, good});
        ASSERT_TRUE(two) << Msg(two);
        auto errs = errorsById(*two);
        EXPECT_EQ(errs.size(), 2u);
        EXPECT_EQ(errs[good], "");
        EXPECT_THAT(errs[bad], StartsWith("failed to prepare stream for email " + bad + ": "));

        EXPECT_EQ(mta->sent().size(), sent + 1);
        EXPECT_EQ(ids("bob"), std::vector<std::string>{bad});
        EXPECT_EQ(count("SELECT count(*) FROM release_claims"), 0) << "the failed release gives its claim back";
        EXPECT_EQ(logLines({"failed to release email", bad}).size(), 2u);
        if (k.name == "missing file") {
            EXPECT_THAT(errs[bad], HasSubstr(": failed to open file: "));
            EXPECT_FALSE(std::filesystem::exists(filePath(bad))) << "reading must not create the file";
        }
        dbt::Exec(*svc.QuarantineDB(), "DELETE FROM eh WHERE email_id = '" + bad + "'");
    }
    EXPECT_EQ(releasesOf("bob"), 2) << "only the delivered ones are counted";
}

// The upload and the ham report are best effort: their failures are logged and the release
// goes on to delete the e-mail.
TEST_F(ReleaseTest, SideTaskFailuresDoNotStopTheRelease) {
    std::shared_ptr<vqtest::FakeHTTPClient> http;  // the real client when unset
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string logMessage, logError;
    };
    std::vector<Case> cases = {
        {"node answers 200", [this] { brask.Reply(200); }, "failed to dump email to the brask-node",
         "post request to brask-node finished with unexpected status code - 200(OK)"},
        {"node answers 503", [this] { brask.Reply(503); }, "failed to dump email to the brask-node",
         "post request to brask-node finished with unexpected status code - 503(Service Unavailable)"},
        {"rspamd fails", [this] { rspamd->FailWith(vq::core::Error::New("rspamd is down")); },
         "learn ham failed", "rspamd is down"},
        // In place of the node: a transport that failed before any reply, and one whose reply
        // was cut short after its status.
        {"node unreachable",
         [&] {
             http = std::make_shared<vqtest::FakeHTTPClient>();
             http->FailWith(vq::core::Error::New("POST \"http://node/upload\": Couldn't connect to server"));
         },
         "failed to dump email to the brask-node",
         R"(post request to brask-node failed with error: POST \"http://node/upload\": Couldn't connect to server)"},
        {"node reply cut short",
         [&] {
             http = std::make_shared<vqtest::FakeHTTPClient>();
             vq::helpers::HTTPResponse cut;
             cut.statusCode = 201;
             cut.bodyErr = vq::core::ErrUnexpectedEOF;
             http->Answer(cut);
         },
         "failed to dump email to the brask-node", "post request to brask-node failed with error: unexpected EOF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        brask.Reply(201);
        rspamd = std::make_shared<RecordingRspamd>();
        http.reset();
        c.arrange();
        // A fresh controller per case, so that it takes this case's doubles.
        auto made = ctl::NewDefaultEmailController(
            brask.Url("/upload"), "node-token", root, mta,
            Complete({.store = store, .repo = repo, .rspamdClient = rspamd, .httpClient = http}));
        ASSERT_TRUE(made) << Msg(made);
        std::string id = save("alice");
        size_t at = log->Mark();
        auto r = (*made)->BatchRelease("root", {id});
        ASSERT_TRUE(r) << Msg(r);
        EXPECT_FALSE(r->at(0).Err);
        EXPECT_FALSE(stored(id));
        std::string text = log->Since(at);
        EXPECT_THAT(text, HasSubstr(c.logMessage));
        EXPECT_THAT(text, HasSubstr(c.logError));
    }
}

// The upload and the ham report overlap: a node that does not answer keeps neither the ham
// report nor, once it lets go, the delete from happening.
TEST_F(ReleaseTest, HamReportGoesOnWhileTheUploadIsHeld) {
    auto http = std::make_shared<vqtest::FakeHTTPClient>();
    http->Answer(201);
    http->gate.Hold();
    auto made = ctl::NewDefaultEmailController(
        "http://node/upload", "node-token", root, mta,
        Complete({.store = store, .repo = repo, .rspamdClient = rspamd, .httpClient = http}));
    ASSERT_TRUE(made) << Msg(made);
    std::string id = save("alice");
    std::optional<vq::core::Result<ReleaseResults>> r;
    std::thread release([&] { r = (*made)->BatchRelease("root", {id}); });
    // Let go and joined on every way out, so that a failed expectation never leaves it hanging.
    EXPECT_TRUE(http->gate.WaitEntered(1));
    EXPECT_TRUE(vqtest::WaitUntil([&] { return !rspamd->learned().empty(); }))
        << "the ham report waited for the upload";
    EXPECT_TRUE(stored(id));
    http->gate.Release();
    release.join();
    ASSERT_TRUE(*r) << Msg(*r);
    EXPECT_FALSE((*r)->at(0).Err);
    EXPECT_FALSE(stored(id));

    // The whole stream went through its reader, and the client's own failures name the request.
    auto reqs = http->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].url, "http://node/upload");
    EXPECT_TRUE(reqs[0].namedErrors);
    auto u = brask_test::unpack(reqs[0].body);
    EXPECT_TRUE(u.complete);
    EXPECT_THAT(u.containers, testing::Contains(C{'e', mta->sent().at(0).message}));
}

TEST_F(ReleaseTest, UnreachableNodeIsLoggedWithTheRequestError) {
    auto made = ctl::NewDefaultEmailController("http://127.0.0.1:1/upload", "t", root, mta,
                                               Complete({.store = store, .repo = repo, .rspamdClient = rspamd}));
    ASSERT_TRUE(made);
    std::string id = save("alice");
    auto r = (*made)->BatchRelease("root", {id});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->at(0).Err);
    EXPECT_EQ(logLines({"failed to dump email to the brask-node", "post request to brask-node failed with error: "}).size(),
              1u);

    auto bad = ctl::NewDefaultEmailController("not a url", "t", root, mta,
                                              Complete({.store = store, .repo = repo, .rspamdClient = rspamd}));
    ASSERT_TRUE(bad);
    id = save("alice");
    r = (*bad)->BatchRelease("root", {id});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->at(0).Err);
    EXPECT_EQ(logLines({"failed to build http request for url not a url: "}).size(), 1u);
}

TEST_F(ReleaseTest, DeleteIsRetriedWithPausesUnderTwoSeconds) {
    repo->failures = 3;
    std::string id = save("alice");
    auto r = controller().BatchRelease("alice", {id});
    ASSERT_TRUE(r) << Msg(r);
    EXPECT_FALSE(r->at(0).Err);
    EXPECT_EQ(repo->attempts, 4);
    ASSERT_EQ(pauses().size(), 3u);
    for (auto p : pauses()) {
        EXPECT_GE(p.count(), 0);
        EXPECT_LE(p.count(), 1999);
    }
    auto lines = logLines({"failed to remove email from DB, sleep and retry"});
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[0], HasSubstr("\"attempt\": 1"));
    EXPECT_THAT(lines[2], HasSubstr("\"attempt\": 3"));
    EXPECT_THAT(lines[2], HasSubstr("database is locked"));
    EXPECT_FALSE(stored(id));
}

TEST_F(ReleaseTest, DeliveredButNotDeletedIsNeverHandedOverAgain) {
    repo->failures = -1;
    std::string id = save("alice");
    auto r = controller().BatchRelease("alice", {id});
    ASSERT_TRUE(r) << Msg(r);
    ASSERT_TRUE(r->at(0).Err);
    EXPECT_EQ(r->at(0).Err->Message(), "email has been released, but failed to remove email from DB: database is locked");
    EXPECT_EQ(repo->attempts, 10);
    EXPECT_EQ(pauses().size(), 10u) << "a pause follows every failed attempt, the tenth too";
    EXPECT_EQ(mta->sent().size(), 1u);
    EXPECT_TRUE(stored(id));
    // It was delivered, so it counts.
    EXPECT_EQ(releasesOf("alice"), 1);

    // Still listed, but marked as delivered: the next release, while the deletes keep failing,
    // by this process or another one, hands nothing over again.
    auto other = ctl::NewDefaultEmailControllerKeepingSpool(brask.Url("/upload"), "node-token", root, mta,
                                                            Complete({.store = store, .repo = repo, .rspamdClient = rspamd}));
    ASSERT_TRUE(other);
    for (auto* c : {&controller(), other->get()}) {
        auto again = c->BatchRelease("root", {id});
        ASSERT_TRUE(again) << Msg(again);
        ASSERT_TRUE(again->at(0).Err);
        EXPECT_THAT(again->at(0).Err->Message(), StartsWith("email has been released, but failed to remove email"));
    }
    EXPECT_EQ(mta->sent().size(), 1u);
    // Once the deletes work it leaves the quarantine, still without a second hand-over, and is
    // not counted twice.
    repo->failures = 0;
    auto last = controller().BatchRelease("alice", {id});
    ASSERT_TRUE(last) << Msg(last);
    EXPECT_FALSE(last->at(0).Err);
    EXPECT_EQ(mta->sent().size(), 1u);
    EXPECT_FALSE(stored(id));
    EXPECT_EQ(releasesOf("alice"), 1);
    EXPECT_EQ(logLines({"email was delivered by an earlier release, remove it", id}).size(), 3u);
}

// The mail server took the message, but its delivered mark failed as well as every delete
// (another process held the index's write lock): the process never hands it over again, by
// any of its releasers, while the index stays unwritable; the next release that finds the
// index writable writes the mark, so that another process (or this one after a restart) sees
// it delivered too, and a release then only removes it.
TEST_F(ReleaseTest, DeliveredWhoseMarkFailedIsNeverHandedOverAgain) {
    repo->failures = -1;
    std::string id = save("alice");
    std::string other = save("alice");
    std::optional<vqtest::RefuseOn> locked;
    locked.emplace(*svc.QuarantineDB(), "UPDATE", "release_claims", "database is locked", "NEW.delivered = 1");
    auto r = controller().BatchRelease("root", {id});
    ASSERT_TRUE(r) << Msg(r);
    ASSERT_TRUE(r->at(0).Err);
    EXPECT_THAT(r->at(0).Err->Message(), StartsWith("email has been released, but failed to remove email from DB"));
    EXPECT_EQ(logLines({"failed to mark released email as delivered", "database is locked"}).size(), 1u);
    EXPECT_EQ(count("SELECT count(*) FROM release_claims WHERE delivered = 0"), 1);
    EXPECT_EQ(claims->Unmarked(), std::vector<std::string>{id});

    // The same releaser (which holds the claim), then another one of the process.
    ctl::ControllerDeps deps;
    deps.store = store;
    deps.repo = repo;
    deps.rspamdClient = rspamd;
    auto second =
        ctl::NewDefaultEmailControllerKeepingSpool(brask.Url("/upload"), "node-token", root, mta, Complete(deps));
    ASSERT_TRUE(second);
    for (auto* c : {&controller(), second->get()}) {
        auto again = c->BatchRelease("root", {id});
        ASSERT_TRUE(again) << Msg(again);
        ASSERT_TRUE(again->at(0).Err);
        EXPECT_THAT(again->at(0).Err->Message(), StartsWith("email has been released, but failed to remove email"));
        EXPECT_EQ(mta->sent().size(), 1u);
        EXPECT_TRUE(stored(id));
    }

    // The index takes writes again: a release of another e-mail writes the mark first.
    locked.reset();
    repo->failures = 0;
    auto next = controller().BatchRelease("root", {other});
    ASSERT_TRUE(next) << Msg(next);
    EXPECT_EQ(errorsById(*next), (std::map<std::string, std::string>{{other, ""}}));
    EXPECT_TRUE(claims->Unmarked().empty());
    EXPECT_EQ(count("SELECT count(*) FROM release_claims WHERE delivered = 1"), 1);
    // A process that never saw the hand-over (claims of its own) only removes it.
    auto fresh = std::make_shared<const vq::models::repo::email::ReleaseClaims>(svc.Quarantine(), vq::core::SystemClock(),
                                                                                 vq::helpers::SystemProcessTable());
    deps.claims = fresh;
    auto elsewhere =
        ctl::NewDefaultEmailControllerKeepingSpool(brask.Url("/upload"), "node-token", root, mta, Complete(deps));
    ASSERT_TRUE(elsewhere);
    auto last = (*elsewhere)->BatchRelease("root", {id});
    ASSERT_TRUE(last) << Msg(last);
    EXPECT_EQ(errorsById(*last), (std::map<std::string, std::string>{{id, ""}}));
    EXPECT_EQ(mta->sent().size(), 2u) << "one hand-over each";
    EXPECT_FALSE(stored(id));
}

// Two calls of one process on the same e-mail: the second waits for the first and is told
// success only when the first delivered it; when the first failed it tries itself.
TEST_F(ReleaseTest, SecondCallSharesOnlyTheFirstCallsSuccess) {
    auto& c = controller();
    for (bool firstFails : {false, true}) {
        SCOPED_TRACE(firstFails ? "the first fails" : "the first delivers");
        std::string id = save("alice");
        size_t sentBefore = mta->sent().size();
        int entered = mta->Entered();
        size_t at = log->Mark();
        mta->Hold();
        ReleaseResults first, second;
        std::thread t1([&] { first = *c.BatchRelease("root", {id}); });
        ASSERT_TRUE(mta->WaitEntered(entered + 1));
        std::thread t2([&] { second = *c.BatchRelease("root", {id}); });
        // (The fault: the second answers at once, without waiting.)
        EXPECT_TRUE(vqtest::WaitUntil(
            [&] { return log->Since(at).find("release for email is in progress, wait for it") != std::string::npos; },
            10s));
        if (firstFails) mta->FailWith(vq::core::Error::New("mailbox full"));
        mta->Release();
        t1.join();
        t2.join();
        if (!firstFails) {
            EXPECT_EQ(errorsById(first), (std::map<std::string, std::string>{{id, ""}}));
            EXPECT_EQ(errorsById(second), (std::map<std::string, std::string>{{id, ""}}));
            EXPECT_EQ(mta->sent().size(), sentBefore + 1);
            EXPECT_EQ(mta->Entered(), entered + 1) << "the second never reached the mail server";
            EXPECT_FALSE(stored(id));
        } else {
            ASSERT_EQ(first.size(), 1u);
            ASSERT_EQ(second.size(), 1u);
            ASSERT_TRUE(first[0].Err);
            ASSERT_TRUE(second[0].Err) << "told success for a mail that was not released";
            EXPECT_THAT(second[0].Err->Message(), HasSubstr("mailbox full"));
            EXPECT_EQ(mta->Entered(), entered + 2) << "the second tried itself";
            EXPECT_TRUE(stored(id));
            // Its claim was given back: a later release may try again.
            EXPECT_EQ(count("SELECT count(*) FROM release_claims"), 0);
        }
    }
}

// A releaser of another process (the `release` command beside the service) meets the claim of
// a release in progress: it neither hands the e-mail over nor says it was released.
TEST_F(ReleaseTest, AnotherReleaserNeverHandsOverAClaimedEmail) {
    std::string id = save("alice");
    auto other = ctl::NewDefaultEmailControllerKeepingSpool(brask.Url("/upload"), "node-token", root, mta,
                                                            Complete({.store = store, .repo = repo, .rspamdClient = rspamd}));
    ASSERT_TRUE(other);
    mta->Hold();
    ReleaseResults first;
    std::thread t([&] { first = *controller().BatchRelease("root", {id}); });
    ASSERT_TRUE(mta->WaitEntered(1));
    std::atomic<bool> secondDone{false};
    vq::core::Result<ReleaseResults> second = vq::core::Fail("not run");
    std::thread t2([&] {
        second = (*other)->BatchRelease("root", {id});
        secondDone = true;
    });
    // Done without the mail server, or (the fault) waiting in it beside the first.
    EXPECT_TRUE(vqtest::WaitUntil([&] { return secondDone || mta->Entered() > 1; }, 10s));
    mta->Release();
    t.join();
    t2.join();
    ASSERT_TRUE(second) << Msg(second);
    ASSERT_EQ(second->size(), 1u);
    ASSERT_TRUE(second->at(0).Err);
    EXPECT_TRUE(vq::core::Is(*second->at(0).Err, ctl::ErrReleaseInProgress));
    EXPECT_EQ(second->at(0).Err->Message(), "release of the email is in progress elsewhere");
    EXPECT_EQ(errorsById(first), (std::map<std::string, std::string>{{id, ""}}));
    EXPECT_EQ(mta->Entered(), 1);
    EXPECT_FALSE(stored(id));
}

// A process killed between its claim and the hand-over leaves the claim behind; the next
// release finds its owner gone, takes the claim over and delivers the e-mail once.
TEST_F(ReleaseTest, ClaimOfAProcessThatIsGoneIsTakenOver) {
    std::string id = save("alice");
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    int64_t start = vq::helpers::ProcStartTime(child);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    auto self = vq::helpers::SystemProcessTable()->Self();
    vq::db::testing::Exec(*svc.QuarantineDB(),
                          "INSERT INTO release_claims (eh_id_int, owner_host, owner_pid, owner_start, owner_instance, "
                          "claimed_at) SELECT id_int, '" + self.host + "', " + std::to_string(child) + ", " +
                              std::to_string(start) + ", 'killed', strftime('%s', 'now') FROM eh WHERE email_id = '" +
                              id + "'");
    auto r = controller().BatchRelease("root", {id});
    ASSERT_TRUE(r) << Msg(r);
    EXPECT_EQ(errorsById(*r), (std::map<std::string, std::string>{{id, ""}}));
    EXPECT_EQ(mta->sent().size(), 1u);
    EXPECT_FALSE(stored(id));
    EXPECT_EQ(logLines({"took over the release claim of a process that is gone", std::to_string(child)}).size(), 1u);
}

// At the stop the workers start no more e-mails; those already handed over are still removed.
TEST_F(ReleaseTest, StopLetsHandedOverMailFinishAndStartsNoMore) {
    auto [stop, cancel] = vq::core::Context::WithCancel(vq::core::Context::Background());
    auto made = ctl::NewDefaultEmailController(
        brask.Url("/upload"), "node-token", root, mta,
        Complete({.store = store, .repo = repo, .rspamdClient = rspamd, .releaseStop = stop}));
    ASSERT_TRUE(made);
    auto& c = **made;
    std::vector<std::string> six;
    for (int i = 0; i < 6; ++i) six.push_back(save("alice"));
    mta->Hold();
    ReleaseResults results;
    std::thread t([&] { results = *c.BatchRelease("root", six); });
    ASSERT_TRUE(mta->WaitEntered(4));
    cancel();
    EXPECT_FALSE(c.WaitReleases(0ms)) << "the hand-overs are not finished";
    mta->Release();
    EXPECT_TRUE(c.WaitReleases(10s));
    t.join();

    ASSERT_EQ(results.size(), 6u);
    std::vector<std::string> left;
    for (const auto& r : results) {
        if (!r.Err) {
            EXPECT_FALSE(stored(r.EmailId));
            continue;
        }
        EXPECT_TRUE(vq::core::Is(*r.Err, ctl::ErrReleaseStopped)) << r.Err->Message();
        left.push_back(r.EmailId);
    }
    EXPECT_EQ(left.size(), 2u);
    EXPECT_EQ(mta->sent().size(), 4u);
    std::sort(left.begin(), left.end());
    auto kept = ids();
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, left);
    EXPECT_EQ(count("SELECT count(*) FROM release_claims"), 0) << "nothing claimed is left behind";
}

// A stop that comes while the mail server holds a message whose deletes then fail: the
// delivered mark keeps it from being sent again, so the release gives up the deletes at once
// rather than pause through all its attempts while the stop waits for it.
TEST_F(ReleaseTest, AStopDuringTheHandOverEndsTheDeleteRetries) {
    auto [stop, cancel] = vq::core::Context::WithCancel(vq::core::Context::Background());
    auto made = ctl::NewDefaultEmailController(
        brask.Url("/upload"), "node-token", root, mta,
        Complete({.store = store, .repo = repo, .rspamdClient = rspamd, .releaseStop = stop}));
    ASSERT_TRUE(made);
    repo->failures = -1;
    std::string id = save("alice");
    mta->Hold();
    ReleaseResults results;
    std::thread t([&] { results = *(*made)->BatchRelease("root", {id}); });
    ASSERT_TRUE(mta->WaitEntered(1));
    cancel();
    mta->Release();
    t.join();
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0].Err);
    EXPECT_THAT(results[0].Err->Message(), StartsWith("email has been released, but failed to remove email from DB"));
    EXPECT_TRUE(logLines({"failed to remove email from DB, sleep and retry"}).empty());
    EXPECT_EQ(count("SELECT count(*) FROM release_claims WHERE delivered = 1"), 1);
    EXPECT_EQ(mta->sent().size(), 1u);
    EXPECT_TRUE(stored(id));
}

TEST_F(ReleaseTest, AtMostFourWorkers) {
    for (auto [n, workers] : std::vector<std::pair<int, size_t>>{{1, 1}, {3, 3}, {9, 4}}) {
        SCOPED_TRACE(n);
        std::vector<std::string> batch;
        for (int i = 0; i < n; ++i) batch.push_back(save("alice"));
        size_t at = log->Mark();
        auto r = controller().BatchRelease("root", batch);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->size(), static_cast<size_t>(n));
        std::string text = log->Since(at);
        size_t exits = 0;
        for (size_t p = 0; (p = text.find("exit release worker", p)) != std::string::npos; ++p) ++exits;
        EXPECT_EQ(exits, workers);
    }
}

TEST_F(ReleaseTest, MoreIdsThanOneSearchPageAreAllReleased) {
    std::vector<std::string> many;
    for (int i = 0; i < 130; ++i) many.push_back(save("alice"));
    auto r = controller().BatchRelease("root", many);
    ASSERT_TRUE(r) << Msg(r);
    EXPECT_EQ(r->size(), 130u);
    EXPECT_TRUE(ids().empty());
}

TEST_F(ReleaseTest, DoerWithControlBytesOrNoNameIsRefused) {
    std::string id = save("alice");
    for (std::string doer : {std::string("alice\r\nBcc: eve@example.org"), std::string("alice\n"),
                             std::string("ali\tce"), std::string("al\x7f") + "ice", std::string("a\0b", 3)}) {
        SCOPED_TRACE(vq::core::Quote(doer));
        auto r = controller().BatchRelease(doer, {id});
        ASSERT_FALSE(r);
        EXPECT_TRUE(vq::core::Is(r.error(), ctl::ErrWrongDoerName));
    }
    // No name is no account filter: a nameless caller owns no mail.
    auto nameless = controller().BatchRelease("", {id});
    ASSERT_FALSE(nameless);
    EXPECT_TRUE(vq::core::Is(nameless.error(), ctl::ErrNothingToRelease));
    EXPECT_TRUE(mta->sent().empty());
    EXPECT_TRUE(stored(id));
}

TEST(ReleasedHeader, EnglishRfc1123WithNumericZone) {
    // 2024-02-29 21:07:09 UTC, a Thursday.
    auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1709240829));
    struct Case {
        std::string zone, want;
    };
    std::string missing;  // zones the machine has no data for: their cases cannot run
    for (const auto& c : std::vector<Case>{
             {"UTC", "Thu, 29 Feb 2024 21:07:09 +0000"},
             {"Asia/Kolkata", "Fri, 01 Mar 2024 02:37:09 +0530"},
             {"America/St_Johns", "Thu, 29 Feb 2024 17:37:09 -0330"},
         }) {
        ScopedTZ tz(c.zone);
        if (!tz.Available()) {
            missing += (missing.empty() ? "" : ", ") + c.zone;
            continue;
        }
        EXPECT_EQ(ctl::buildReleasedHeader("bob", t), "X-VelskMail-Quarantine-Action: released by bob; " + c.want + "\n")
            << c.zone;
    }
    if (!missing.empty()) GTEST_SKIP() << "no zone data for " << missing << "; the other zones were checked";
}

}  // namespace
}  // namespace release_test
