// Building the controller (directories, modes, the spool of the API process and of the release
// command), the detached spam count, reading stored and legacy plain messages, and deletes.
#include <sys/stat.h>

#include <boost/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controllers/fixture.h"
#include "instr/sentry/fake_sentry.h"
#include "instr/sentry/sentry.h"
#include "support/fault_fs.h"

using namespace ctl_test;
using namespace std::chrono_literals;
using testing::HasSubstr;

namespace {

// Exercises the e-mail controller against files on disk: build makes one through either factory,
// api choosing the one that clears the spool over the one that keeps it. The other tests go
// through the fixture, saving packed streams and then comparing index rows, files on disk and log
// text. logSince reads the log from mark, so a test interested in one step's lines sets mark just
// before it. The spam count runs outside Save, so tests wait on tasks before they look at counter
// or at what the count logged.
auto build(const std::string& root, bool api, const ctl::ControllerDeps& deps) {
    auto mta = std::make_shared<vq::mta::mockClient>();
    return api ? ctl::NewDefaultEmailController("u", "t", root, mta, deps)
               : ctl::NewDefaultEmailControllerKeepingSpool("u", "t", root, mta, deps);
}

// ---- construction -------------------------------------------------------------------------

TEST(SpoolDirFor, BesideTheRoot) {
    // The spool is a sibling of the root, not a child: the last path component is replaced.
    EXPECT_EQ(ctl::SpoolDirFor("/var/lib/q/storage"), "/var/lib/q/spool");
    // A trailing slash or "/." must not count as a component. A plain parent of
    // "/var/lib/q/storage/" is "/var/lib/q/storage", which would put the spool inside the root.
    EXPECT_EQ(ctl::SpoolDirFor("/var/lib/q/storage/"), "/var/lib/q/spool");
    EXPECT_EQ(ctl::SpoolDirFor("/var/lib/q//storage/."), "/var/lib/q/spool");
    EXPECT_EQ(ctl::SpoolDirFor("/storage"), "/spool");
    // A relative root without a parent gives a bare relative name, not "/spool".
    EXPECT_EQ(ctl::SpoolDirFor("storage"), "spool");
    EXPECT_EQ(ctl::SpoolDirFor("a/storage"), "a/spool");
}

TEST_F(ControllerTest, ConstructionMakesTheTreeWithExplicitModes) {
    // Under this umask a plain mkdir with 0750 would end up as 0700, so finding 0750 below shows
    // that the modes are set explicitly.
    Umask strict(077);
    // Three levels below the temporary directory, so the parents' modes are checked as well as
    // those of the root and the spool.
    root = dir.path() + "/a/b/storage";
    mark = log->Mark();
    auto c = build(root, true, Complete({}, root));
    ASSERT_TRUE(c) << Msg(c);
    for (auto d : {"/a", "/a/b", "/a/b/storage", "/a/b/spool"}) EXPECT_EQ(vqtest::ModeOf(dir.path() + d), 0750) << d;
    EXPECT_EQ((*c)->SpoolDir(), dir.path() + "/a/b/spool");
    EXPECT_THAT(logSince(), HasSubstr("INFO\tEmailController initialized\t{\"component\": \"EmailController\", "
                                      "\"path\": \"" + root + "\"}"));

    // A file where the root should be.
    std::string blocked = dir.path() + "/file";
    // A regular file used as a parent makes mkdir fail with "Not a directory". The message names
    // both the tree that was wanted and the component that stopped it.
    vqtest::WriteFile(blocked, "x");
    auto bad = build(blocked + "/storage", true, Complete({}, blocked + "/storage"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(),
              "failed to creat dir tree " + blocked + "/storage: mkdir " + blocked + ": Not a directory");
}

// Only the API process clears what earlier runs left in the spool; the release command's
// controller leaves a running service's saves alone. Neither touches files that are not the
// spool's own.
TEST_F(ControllerTest, OnlyTheApiProcessEmptiesTheSpool) {
    std::filesystem::create_directories(spool);
    // The prefix alone does not make a file the spool's own. Digits after it do, up to the largest
    // 32-bit value here, but the trailing letter in emailctrl12x makes it foreign, just as
    // notes.txt is.
    for (auto f : {"emailctrl123", "emailctrl4294967295", "notes.txt", "emailctrl12x"})
        vqtest::WriteFile(spool + "/" + f, "left over");

    // This has to run before the API build, which removes two of the four files and would leave
    // nothing to show that this controller keeps them.
    ASSERT_TRUE(build(root, false, Complete({}, root)));
    EXPECT_EQ(FilesBelow(spool).size(), 4u);

    ASSERT_TRUE(build(root, true, Complete({}, root)));
    EXPECT_EQ(FilesBelow(spool), (std::vector<std::string>{spool + "/emailctrl12x", spool + "/notes.txt"}));
}

// A save cut short leaves its spool file, named after the e-mail. At the next start the file it
// filed goes too when the index has no row for it; a committed e-mail keeps its file.
TEST_F(ControllerTest, StartUpRemovesFilesOfSavesThatNeverCommitted) {
    ASSERT_TRUE(save(brask_test::pack(2, Incoming("alice", kMessage))));
    const std::string committed = only().ID;
    const std::string uncommitted = vq::models::repo::email::NewUUIDText();
    const std::string neverFiled = vq::models::repo::email::NewUUIDText();
    // Puts a message file in its final place by hand, without an index row, as a save would that
    // stopped between filing and committing. The directory for this id may not exist yet, so it is
    // made first.
    std::filesystem::create_directories(std::filesystem::path(filePath(uncommitted)).parent_path());
    vqtest::WriteFile(filePath(uncommitted), "filed, never indexed");
    // The id in the spool name is what leads start-up from a leftover to the filed message.
    // neverFiled has only a spool file, so start-up also has to cope with finding nothing filed.
    for (const auto& id : {committed, uncommitted, neverFiled}) vqtest::WriteFile(spool + "/emailctrl" + id, "spooled");

    ASSERT_TRUE(build(root, false, Complete({}, root)));  // the release command's controller touches none of it
    EXPECT_EQ(FilesBelow(spool).size(), 3u);
    // The committed and the uncommitted message; neverFiled has no file here.
    EXPECT_EQ(FilesBelow(root).size(), 2u);

    // All three leftovers leave the spool. Of the filed messages, uncommitted goes because it has
    // no row and committed stays because it has one.
    ASSERT_TRUE(build(root, true, Complete({}, root)));
    EXPECT_EQ(FilesBelow(spool), std::vector<std::string>{});
    EXPECT_EQ(FilesBelow(root), std::vector<std::string>{filePath(committed)});
    EXPECT_EQ(stored().size(), 1u);
    EXPECT_TRUE(controller().GetMessage(committed, false));
}

// ---- spam count ---------------------------------------------------------------------------

const char* kSenderObjects =
    R"({"accounts":[{"name":"alice","sender_info":[{"domain_name":"example.org","mail_from":"s@example.org"}]}],)"
    R"("direction":"out","rcpt_count":2,"script_name":"mail.php"})";

TEST_F(ControllerTest, SpamCountRunsDetachedWithTheRequestValuesButNotItsEnd) {
    // Holds the count back until Release, so that the cancel below comes before the count has
    // finished.
    counter->Hold();
    std::vector<C> in = Incoming("alice", kMessage);
    in.push_back({'u', kSenderObjects});
    const std::string bytes = brask_test::pack(2, in);
    vq::core::MemoryReader body(bytes);
    // The MTA id reaches the count only as a context value, so the detached context has to carry
    // values over while dropping the cancellation.
    auto [reqCtx, cancel] = vq::core::Context::WithCancel(
        vq::core::Context::WithValue(vq::core::Context::Background(), ctl::kMtaIDContextKey, std::string("mta-42")));
    ASSERT_TRUE(controller().Save(reqCtx, body));
    // The request is answered and its context ends while the count still runs.
    cancel();
    counter->Release();
    ASSERT_TRUE(tasks.WaitFor(5s));

    auto calls = counter->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].mtaID, "mta-42");
    EXPECT_FALSE(calls[0].doneAfterRelease);
    // The request context has no deadline, so this one is the count's own: at most 10 seconds,
    // with just under a second allowed for slow scheduling.
    EXPECT_GT(calls[0].deadlineIn, 9s);
    EXPECT_LE(calls[0].deadlineIn, 10s);
    ctl::TessarinReq want;
    want.Accounts = {{"alice", {{"example.org", "s@example.org"}}}};
    want.Direction = "out";
    want.RcptCount = 2;
    want.ScriptName = "mail.php";
    EXPECT_EQ(calls[0].req, want);
    // This warning belongs to requests that cannot be counted and must stay away when the count is
    // made.
    EXPECT_THAT(logSince(), testing::Not(HasSubstr("no SenderObjectType container provided")));
}

TEST_F(ControllerTest, FailedSpamCountIsLoggedAndKeepsTheMessage) {
    counter->FailWith(vq::core::Error::New("counting broke"));
    std::vector<C> in = Incoming("alice", kMessage);
    in.push_back({'u', kSenderObjects});
    // Save succeeds although the count fails: the error surfaces only in the log.
    ASSERT_TRUE(save(brask_test::pack(2, in)));
    ASSERT_TRUE(tasks.WaitFor(5s));
    EXPECT_THAT(logSince(), HasSubstr("ERROR\tfailed to increment spam\t{\"component\": \"EmailController\", "
                                      "\"error\": \"counting broke\"}"));
    EXPECT_EQ(stored().size(), 1u);
}

TEST_F(ControllerTest, NoSpamCountWithoutAnAccountInTheSenderObjects) {
    // An unset u packs no such container at all, which has no warning of its own. JSON null
    // parses, so it is reported as a missing account name and not as a parse error.
    const struct {
        const char* name;
        std::optional<std::string> u;
        std::string warning;
    } cases[] = {
        {"no u container", std::nullopt, ""},
        {"no account", R"({"accounts":[],"direction":"out"})", "WARN\tmalformed request, no AccountName provided"},
        {"JSON null", "null", "WARN\tmalformed request, no AccountName provided"},
        {"not JSON", "{not json", "WARN\terror sender object type\t{\"component\": \"EmailController\", \"error\": "},
        {"wrong type", R"({"accounts":"alice"})", "WARN\terror sender object type\t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh mark for each case keeps an earlier case's warning from satisfying this one.
        mark = log->Mark();
        std::vector<C> in = Incoming("alice", kMessage);
        if (c.u) in.push_back({'u', *c.u});
        ASSERT_TRUE(save(brask_test::pack(2, in)));
        // No count is expected, but one started by mistake has to finish here to show up in the
        // check after the loop.
        ASSERT_TRUE(tasks.WaitFor(5s));
        std::string text = logSince();
        if (!c.warning.empty()) {
            EXPECT_THAT(text, HasSubstr(c.warning));
        }
        // Logged in all five cases, after the specific warning where there is one.
        EXPECT_THAT(text, HasSubstr("WARN\tno SenderObjectType container provided or parsing failed"));
    }
    EXPECT_EQ(counter->Calls().size(), 0u);
    // One message per case: an unusable sender container costs the count, not the mail.
    EXPECT_EQ(stored().size(), 5u);
}

// ---- reading ------------------------------------------------------------------------------

TEST_F(ControllerTest, GetMessageOfAStoredStream) {
    ASSERT_TRUE(save(brask_test::pack(1, Incoming("alice", kMessage))));
    const std::string id = only().ID;

    auto m = controller().GetMessage(id, false);
    ASSERT_TRUE(m) << Msg(m);
    // The whole map is compared, so an extra header fails too. The repeated Received header keeps
    // both values in their order.
    EXPECT_EQ(m->Headers, (std::map<std::string, std::vector<std::string>>{
                              {"From", {"boss@example.org"}},
                              {"To", {"one@example.com"}},
                              {"Subject", {"Invoice for March"}},
                              {"X-Spam-Flag", {"YES"}},
                              {"Received", {"one", "two"}},
                          }));
    // The body starts after the blank line and keeps its CRLF line ends and the signature
    // separator's trailing space.
    EXPECT_EQ(m->Body, "Pay now.\r\n\r\n-- \r\nBoss\r\n");
    // The raw text is filled in only when the second argument asks for it, as below.
    EXPECT_EQ(m->RawContent, "");

    auto raw = controller().GetMessage(id, true);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->RawContent, kMessage);
}

// Files kept from before streams were stored hold the bare message.
TEST_F(ControllerTest, GetMessageOfALegacyPlainFile) {
    const std::string id = "0a1b2c3d-0000-4000-8000-000000000001";
    // Lower-case header names and bare LF line ends: the names come back as Subject and From,
    // while the raw content keeps the file's own spelling.
    const std::string plain = "subject: old one\nfrom: x@example.org\n\nkept as it was\n";
    std::filesystem::create_directories(*vq::helpers::BuildDirPath(root, id));
    // Has the controller in place before the mark is taken and the file written, so that its
    // start-up can affect neither.
    controller();
    mark = log->Mark();
    vqtest::WriteFile(filePath(id), plain);

    auto m = controller().GetMessage(id, true);
    ASSERT_TRUE(m) << Msg(m);
    EXPECT_EQ(m->Headers, (std::map<std::string, std::vector<std::string>>{{"Subject", {"old one"}},
                                                                           {"From", {"x@example.org"}}}));
    EXPECT_EQ(m->Body, "kept as it was\n");
    EXPECT_EQ(m->RawContent, plain);
    EXPECT_THAT(logSince(), HasSubstr("INFO\tquarantined is a plain email, read it\t{\"component\": "
                                      "\"EmailController\", \"fullPath\": \"" + filePath(id) + "\"}"));
}

TEST_F(ControllerTest, GetMessageFailures) {
    controller();
    const std::string missing = "0a1b2c3d-0000-4000-8000-000000000002";
    auto m = controller().GetMessage(missing, false);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), "GetMessage failed to prepare stream for email " + missing +
                                       ": failed to open file: open " + filePath(missing) +
                                       ": No such file or directory");
    // The added text wraps the cause without hiding it, so callers can still tell a missing file
    // from other failures.
    EXPECT_TRUE(m.error().Is(vq::core::ErrNotExist));
    // A failed read must not leave an empty file or a new directory behind.
    EXPECT_FALSE(vqtest::Exists(filePath(missing)));
    EXPECT_FALSE(vqtest::Exists(*vq::helpers::BuildDirPath(root, missing)));

    // The id becomes part of a path, so its form matters: this one has 22 characters and fails the
    // length check of 36.
    auto bad = controller().GetMessage("../../../../etc/passwd", false);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "wrong hash '../../../../etc/passwd', should be size of 36");

    // Three stages of reading, each with its own error: the stream header, the message container,
    // of which one is wanted and none found, and the headers inside the message.
    const struct {
        const char* name;
        std::string content;
        std::string err;
    } cases[] = {
        {"shorter than a stream header", "abc", "failed to fill stream: failed to check magic: "},
        {"stream without its message", brask_test::pack(2, {{'H', "h"}}), "failed to fill stream: read 0 out of 1"},
        {"header block without colon", brask_test::pack(2, {{'e', "no colon here\n\nbody"}}),
         "failed to interpret email body: malformed MIME header: missing colon: \"no colon here\""},
    };
    const std::string id = "0a1b2c3d-0000-4000-8000-000000000003";
    std::filesystem::create_directories(*vq::helpers::BuildDirPath(root, id));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vqtest::WriteFile(filePath(id), c.content);
        auto r = controller().GetMessage(id, false);
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error().Message(), HasSubstr(c.err));
    }
}

// What the release reads: the message after the caller's prefix, the connection containers,
// version 2 whatever the file's version.
TEST_F(ControllerTest, PrepareStreamKeepsConnectionContainersAfterThePrefix) {
    // Stored as version 1, while the prepared stream below reports version 2.
    ASSERT_TRUE(save(brask_test::pack(1, Incoming("alice", kMessage))));
    auto s = controller().prepareStream(filePath(only().ID), "X-Line: 1\n");
    ASSERT_TRUE(s) << Msg(s);
    using vq::brask::protocol::CType;
    EXPECT_EQ(s->ProtocolVersion, 2);
    // The prefix is joined on with nothing in between, so it has to bring its own line end;
    // without one it would run into the first header.
    EXPECT_EQ(s->EmailMessage, "X-Line: 1\n" + kMessage);
    EXPECT_EQ(s->GetSingleContainerValue(CType::RemoteClientHostname), "mx.example.net");
    EXPECT_EQ(s->GetSingleContainerValue(CType::RemoteClientIP), "192.0.2.7");
    EXPECT_EQ(s->GetSingleContainerValue(CType::SMTPHelo), "helo.example.net");
    EXPECT_EQ(s->GetSingleContainerValue(CType::SMTPAuth), "authuser");

    // prepareStream takes a path, not an id, so a file outside the root will do.
    const std::string plainPath = dir.path() + "/plain";
    vqtest::WriteFile(plainPath, "Subject: p\n\nbody");
    auto p = controller().prepareStream(plainPath, "X-Line: 1\n");
    ASSERT_TRUE(p) << Msg(p);
    EXPECT_EQ(p->EmailMessage, "X-Line: 1\nSubject: p\n\nbody");
    EXPECT_EQ(p->ProtocolVersion, 2);
    // A bare message records nothing about the connection it came in on.
    EXPECT_TRUE(p->SingleValueContainers.empty());
}

// ---- delete -------------------------------------------------------------------------------

TEST_F(ControllerTest, DeleteHoldsCallersToTheirOwnAccount) {
    ASSERT_TRUE(save(brask_test::pack(2, Incoming("alice", kMessage))));
    ASSERT_TRUE(save(brask_test::pack(2, Incoming("bob", kMessage))));
    const std::string alices = only("alice").ID, bobs = only("bob").ID;

    // Another account's mail, or no account at all: nothing happens, and nothing is reported.
    EXPECT_TRUE(controller().Delete(bobs, "alice", false));
    // An empty account name is not a wildcard.
    EXPECT_TRUE(controller().Delete(bobs, "", false));
    EXPECT_EQ(stored("bob").size(), 1u);
    EXPECT_TRUE(vqtest::Exists(filePath(bobs)));

    // An id that is not stored.
    EXPECT_TRUE(controller().Delete("0a1b2c3d-0000-4000-8000-000000000009", "alice", false));

    EXPECT_TRUE(controller().Delete(alices, "alice", false));
    EXPECT_EQ(stored("alice").size(), 0u);
    EXPECT_FALSE(vqtest::Exists(filePath(alices)));

    // Root reaches every account; the account name is not looked at.
    EXPECT_TRUE(controller().Delete(bobs, "alice", true));
    EXPECT_EQ(counts(), noRows());
    EXPECT_FALSE(vqtest::Exists(filePath(bobs)));

    // A malformed id is an error even for root, whereas the well-formed but unknown id above
    // counts as done.
    auto bad = controller().Delete("not-an-id", "", true);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "delete transaction failed: wrong email ID");
}

// A delete whose rows went but whose file stayed is done, by root and by the owner, and so is
// a retry: the e-mail is out of the quarantine and the folder pass collects the file. The
// file left is logged and reported.
TEST_F(ControllerTest, DeleteWhoseFileCannotBeRemovedIsDone) {
    // Installed before the first save so that the controller's file removals go through ops, which
    // can be told to fail for one path.
    auto ops = std::make_shared<vqtest::FaultFs>();
    fileOps = ops;
    vqtest::FakeSentry sentry;
    // Reporting is process-wide state, pointed at the fake here and switched off again at the end
    // of the test.
    vq::instr::sentry::Init(true, sentry.Dsn(), false, "test");
    struct Case {
        std::string name;
        bool root;
        // Makes the file at path one that cannot be removed.
        std::function<void(const std::string& path)> spoil;
        // Deletes that meet the file: root's retry tries it again, the owner's finds no mail.
        int tried;
    } cases[] = {
        {"root, a directory in the file's place", true,
         [](const std::string& path) {
             // A directory with an entry in it cannot be removed by a plain, non-recursive remove,
             // so no injected fault is needed.
             std::filesystem::remove(path);
             std::filesystem::create_directories(path + "/busy");
         },
         2},
        {"owner, the disk refuses the removal", false,
         [&](const std::string& path) { ops->Inject(vqtest::FaultFs::Op::Remove, EIO, vqtest::FaultFs::PathIs(path)); },
         1},
    };
    std::vector<std::pair<std::string, int>> left;  // each file left, and how often it was met
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(save(brask_test::pack(2, Incoming("alice", kMessage))));
        const std::string id = only("alice").ID;
        k.spoil(filePath(id));
        // The first attempt removes the rows and leaves the file. On the second, root tries the
        // file again and logs a second line, while the owner's delete finds no mail and stops,
        // leaving one line.
        for (int attempt = 1; attempt <= 2; ++attempt) {
            auto st = controller().Delete(id, "alice", k.root);
            EXPECT_TRUE(st) << "attempt " << attempt << ": " << Msg(st);
        }
        EXPECT_TRUE(stored("alice").empty());
        // Matching on the id keeps the cases apart, as the mark is not moved between them.
        EXPECT_EQ(logLines({"deleted email's file left for the orphan sweep", id, filePath(id)}).size(),
                  static_cast<size_t>(k.tried))
            << logSince();
        left.push_back({filePath(id), k.tried});
    }
    EXPECT_EQ(counts(), noRows());
    // Events may still be on their way, so they are flushed before they are counted.
    vq::instr::sentry::Flush(5s);
    auto events = sentry.Events();
    // Two from root's attempts and one from the owner's.
    EXPECT_EQ(events.size(), 3u);
    for (const auto& [path, n] : left)
        EXPECT_EQ(std::count_if(events.begin(), events.end(),
                                [&](const auto& e) { return boost::json::serialize(e).find(path) != std::string::npos; }),
                  n)
            << path;
    vq::instr::sentry::Init(false, "", false, "");
}

}  // namespace
