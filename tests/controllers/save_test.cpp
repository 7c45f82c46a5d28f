// Saving incoming streams through the controller: the stored file and its rows, the streams it
// refuses, a client that goes away mid-body, file modes under a strict umask, the move across
// file systems and a failing sync, concurrent saves.
#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "controllers/fixture.h"
#include "peers/peers.h"
#include "db/sql/group_commit.h"
#include "support/fault_fs.h"

using namespace ctl_test;
using testing::HasSubstr;
using vq::brask::protocol::ErrWrongStreamHeader;

namespace {

// Taken twice from a stored file's path, this gives the two directory levels whose modes are
// checked below.
std::string parentOf(const std::string& p) { return std::filesystem::path(p).parent_path().string(); }

// Sends one stream in both protocol versions and follows each container to where it belongs: mail
// content goes to the file byte for byte, while account, sender, recipients, reasons, subject,
// attachment and script details go to the rows.
TEST_F(ControllerTest, StoredFileHoldsOnlyConnectionContainersAndTheMessage) {
    Umask strict(077);  // the modes must not depend on it
    std::vector<C> in = Incoming("alice", kMessage);
    // Third place puts this container among the ones Incoming made, while the next three go behind
    // them all. Containers that must not reach the file therefore sit both inside the stream and
    // at its end.
    in.insert(in.begin() + 2, {'f', R"({"content_type":"application/pdf","file_name":"invoice.pdf","size":5120})"});
    in.push_back({'p', R"({"raw":"X-PHP-Script: shop.example/mail.php","domain":"shop.example","path":"/var/www/m.php"})"});
    // The received date is checked against the current time further down, so this number must not
    // end up in it.
    in.push_back({'T', "1700000000"});
    // A type the controller does not know must neither fail the save nor appear in the stored
    // file.
    in.push_back({0x01, "unknown type"});

    for (uint8_t version : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "version " << int(version));
        const std::string bytes = brask_test::pack(version, in);
        brask_test::TrickleReader body(bytes, 7);
        auto st = controller().Save(vq::core::Context::Background(), body);
        ASSERT_TRUE(st) << Msg(st);
        // The save has to read on after the message: the script details were appended behind it,
        // and their domain is expected in the record.
        EXPECT_EQ(body.consumed(), bytes.size());

        auto all = stored("alice");
        ASSERT_EQ(all.size(), 1u);
        const Email e = all[0];
        EXPECT_EQ(e.ID.size(), 36u);
        EXPECT_EQ(e.AccountName, "alice");
        EXPECT_EQ(e.Sender, "sender@example.org");
        EXPECT_EQ(e.Recipients, (std::vector<std::string>{"one@example.com", "two@example.com"}));
        EXPECT_EQ(e.Subject, "Invoice");
        EXPECT_EQ(e.Reasons, (std::vector<std::string>{"BAYES_SPAM", "URIBL_BLOCKED"}));
        // Only the message payload counts towards the size, not the packed stream around it.
        EXPECT_EQ(e.SizeBytes, static_cast<int64_t>(kMessage.size()));
        EXPECT_NEAR(static_cast<double>(e.ReceivedDate), static_cast<double>(std::time(nullptr)), 5);
        EXPECT_EQ(e.ScriptHeader.Domain, "shop.example");
        EXPECT_EQ(counts()["at"], 1);

        const std::string path = filePath(e.ID);
        auto file = brask_test::unpack(vqtest::ReadFile(path));
        ASSERT_TRUE(file.complete);
        EXPECT_EQ(file.header, brask_test::header(version));
        // The expected list is filtered from the input in its own order, so the stored containers
        // must keep their sequence as well as their bytes.
        std::vector<C> want;
        for (const auto& c : in)
            if (c.type == 'H' || c.type == 'I' || c.type == 'h' || c.type == 'i' || c.type == 'e') want.push_back(c);
        EXPECT_EQ(file.containers, want);

        EXPECT_EQ(vqtest::ModeOf(path), 0600);
        // Here the umask would show: a directory made with 0750 under 077 comes out as 0700 unless
        // its mode is set explicitly. The file's 0600 has no group or other bits for 077 to
        // remove.
        EXPECT_EQ(vqtest::ModeOf(parentOf(path)), 0750);
        EXPECT_EQ(vqtest::ModeOf(parentOf(parentOf(path))), 0750);
        EXPECT_EQ(FilesBelow(spool), std::vector<std::string>{});
        EXPECT_THAT(logSince(), HasSubstr("data has been saved\t{\"component\": \"EmailController\", \"emailID\": \"" +
                                          e.ID + "\"}"));
        // Removes the record so that the next version again finds exactly one e-mail for alice.
        ASSERT_TRUE(controller().Delete(e.ID, "", true));
    }
}

// What the record gets when containers are missing or their payloads do not decode.
TEST_F(ControllerTest, MissingAndUndecodableMetadata) {
    // Without reasons and recipients both lists get a single placeholder entry, while a missing
    // sender simply stays empty.
    ASSERT_TRUE(save(brask_test::pack(2, {{'U', "alice"}, {'e', kMessage}})));
    Email e = only();
    EXPECT_EQ(e.Reasons, std::vector<std::string>{"not provided"});
    EXPECT_EQ(e.Recipients, std::vector<std::string>{"not provided"});
    EXPECT_EQ(e.Sender, "");
    ASSERT_TRUE(controller().Delete(e.ID, "", true));

    // Moves the mark so that the log checks below see only what the second save wrote.
    mark = log->Mark();
    // Four attachment payloads yield one row. The empty object and the one with a blank type, no
    // name and size 0 describe nothing, "not json" is only logged, and a.txt counts although it
    // has no content type. An empty reasons container is treated like a missing one, and a broken
    // script header costs its own row but not the save.
    auto st = save(brask_test::pack(2, {{'U', "alice"},
                                        {'R', ""},
                                        {'f', "{}"},
                                        {'f', "not json"},
                                        {'f', R"({"content_type":" ","file_name":"","size":0})"},
                                        {'f', R"({"file_name":"a.txt","size":3})"},
                                        {'p', "{broken"},
                                        {'e', kMessage}}));
    ASSERT_TRUE(st) << Msg(st);
    e = only();
    EXPECT_EQ(e.Reasons, std::vector<std::string>{"not provided"});
    EXPECT_EQ(counts()["at"], 1);
    EXPECT_EQ(counts()["script_info"], 0);
    std::string text = logSince();
    // The attachment warning quotes the payload it could not read; the one for the script header
    // is expected to go straight on to the error.
    EXPECT_THAT(text, HasSubstr("WARN\terror unmarshalling attachment payload\t{\"component\": \"EmailController\", "
                                "\"payload\": \"not json\", \"error\": "));
    EXPECT_THAT(text, HasSubstr("WARN\terror unmarshalling script header\t{\"component\": \"EmailController\", \"error\": "));
}

// Every case runs against the same store with no clean-up in between, so anything a refused stream
// left behind would also show in the cases after it.
TEST_F(ControllerTest, RefusedStreamsLeaveNothingInTheStoreOrTheSpool) {
    // The second message comes after a complete first one, so the refusal has to undo a save that
    // already holds a whole message.
    const std::string twoMessages = brask_test::pack(2, {{'U', "alice"}, {'e', "first"}, {'H', "h"}, {'e', "second"}});
    const struct {
        const char* name;
        std::string bytes;
        std::string err;
        std::optional<vq::core::Error> is;
    } cases[] = {
        {"no account", brask_test::pack(2, {{'r', "a@x"}, {'e', kMessage}}),
         "save email transaction failed: account name is empty", {}},
        {"empty message", brask_test::pack(2, {{'U', "alice"}, {'e', ""}}), "save email transaction failed: size is empty", {}},
        {"no message", brask_test::pack(2, {{'U', "alice"}}), "read 0 out of 1 required containers", {}},
        {"second message container", twoMessages,
         "EmailMessage(0x65): failed to write container header: stream holds a second message container: "
         "WriteContainer error",
         ctl::ErrSecondMessageContainer},
        {"not a stream", "From: x\n\nplain", "failed to check magic: wrong stream header", ErrWrongStreamHeader},
        {"container cut short", brask_test::pack(2, {{'U', "alice"}}) + brask_test::container('e', "abc", 10),
         "", vq::core::ErrUnexpectedEOF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh mark for each case keeps a log line from an earlier refusal from satisfying this
        // one.
        mark = log->Mark();
        auto st = save(c.bytes);
        ASSERT_FALSE(st);
        // An empty text leaves the wording open: the container cut short is recognised by its
        // error identity alone.
        if (!c.err.empty()) {
            EXPECT_EQ(st.error().Message(), c.err);
        }
        if (c.is) {
            EXPECT_TRUE(st.error().Is(*c.is)) << st.error().Message();
        }
        EXPECT_EQ(counts(), noRows());
        EXPECT_EQ(FilesBelow(root), std::vector<std::string>{});
        EXPECT_EQ(FilesBelow(spool), std::vector<std::string>{});
        // The log line is asked for only in cases that name an error identity; for the others the
        // log is left unchecked.
        if (c.is) {
            EXPECT_THAT(logSince(), HasSubstr("ERROR\tfailed to read stream\t"));
        }
    }
}

// The client goes away in the middle of the message: the body read fails, and neither a spool
// file nor a row is left behind.
TEST_F(ControllerTest, ClientStoppingMidBodyLeavesNoSpoolFileAndNoRows) {
    // The message dwarfs the two containers before it, so cutting the stream at half its length
    // falls about 100000 bytes into the message payload.
    const std::string big(200000, 'x');
    const std::string bytes = brask_test::pack(2, {{'U', "alice"}, {'r', "a@x"}, {'e', "Subject: s\n\n" + big}});
    // A plain end of stream and a wrapped error must both surface as an unexpected end, because
    // the container was still owed bytes when the reader stopped.
    for (auto err : {vq::core::ErrUnexpectedEOF, vq::core::ErrEOF,
                     vq::core::Error::Wrap(vq::core::ErrUnexpectedEOF, "read body")}) {
        SCOPED_TRACE(err.Message());
        CutReader body(bytes, bytes.size() / 2, err);
        auto st = controller().Save(vq::core::Context::Background(), body);
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().Is(vq::core::ErrUnexpectedEOF)) << st.error().Message();
        // 0x65 is the code of 'e', the message container, which shows that the copy of the payload
        // failed and not an earlier container.
        EXPECT_THAT(st.error().Message(), HasSubstr("EmailMessage(0x65): failed to write,copied"));
        EXPECT_EQ(FilesBelow(spool), std::vector<std::string>{});
        EXPECT_EQ(FilesBelow(root), std::vector<std::string>{});
        EXPECT_EQ(counts(), noRows());
    }
}

using vqtest::FaultFs;

// Counts the sync calls made on directories, or those made on files when dirs is false; each
// matching call adds the comparison's value of 1.
size_t syncsOf(const FaultFs& fs, bool dirs) {
    size_t n = 0;
    for (const auto& c : fs.Calls(FaultFs::Op::Fsync)) n += c.dir == dirs;
    return n;
}

TEST_F(ControllerTest, PlacingAcrossFileSystemsCopiesSyncsAndRenamesInsideTheTarget) {
    Umask strict(077);
    auto ops = std::make_shared<FaultFs>();
    // EXDEV is what the system answers to a hard link between two file systems. Injecting it for
    // links between directories lets one scratch folder play both, while a rename within one
    // directory still works.
    ops->Inject(FaultFs::Op::Link, EXDEV, FaultFs::BetweenDirectories());
    fileOps = ops;
    const std::string bytes = brask_test::pack(1, Incoming("alice", kMessage));
    ASSERT_TRUE(save(bytes));

    Email e = only();
    const std::string path = filePath(e.ID);
    EXPECT_EQ(FilesBelow(root), std::vector<std::string>{path});  // no partial copy left beside it
    EXPECT_EQ(FilesBelow(spool), std::vector<std::string>{});
    EXPECT_EQ(vqtest::ModeOf(path), 0600);
    auto file = brask_test::unpack(vqtest::ReadFile(path));
    ASSERT_TRUE(file.complete);
    EXPECT_EQ(file.header, brask_test::header(1));
    ASSERT_EQ(file.containers.size(), 5u);
    EXPECT_EQ(file.containers[2], (C{'e', kMessage}));

    // The link from the spool was refused; the copy came into its name by a rename inside the
    // target, and the spool file, named after the e-mail, went only after the commit.
    auto links = ops->Calls(FaultFs::Op::Link);
    // One attempt only: after the refusal the save goes over to copying and does not try the link
    // again.
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].path, spool + "/emailctrl" + e.ID);
    auto renames = ops->Calls(FaultFs::Op::Rename);
    ASSERT_EQ(renames.size(), 1u);
    // Source and target share a directory, so the rename cannot cross file systems, and the final
    // name appears only with the finished copy behind it.
    EXPECT_EQ(parentOf(renames[0].path), parentOf(path));
    EXPECT_EQ(renames[0].to, path);
    EXPECT_EQ(syncsOf(*ops, false), 1u);  // the copy: the spool file's bytes need not be on disk
    // The directory has to be synced as well, or the new name could be lost although the file's
    // bytes are on disk. The exact number is left open.
    EXPECT_GE(syncsOf(*ops, true), 1u);
}

// Fails the two kinds of sync in turn. A file sync error comes back without the transaction
// prefix, while a directory sync error surfaces inside the transaction, so there the rows and the
// file already placed must both be undone.
TEST_F(ControllerTest, FailedSyncFailsTheSaveAndLeavesNothing) {
    auto ops = std::make_shared<FaultFs>();
    fileOps = ops;
    const std::string bytes = brask_test::pack(2, Incoming("alice", kMessage));

    ops->Inject(FaultFs::Op::Fsync, EIO, FaultFs::OnFile());
    auto st = save(bytes);
    ASSERT_FALSE(st);
    // Start and end are compared separately because the part between them holds the e-mail's ID,
    // which the save makes up and the test cannot know.
    EXPECT_THAT(st.error().Message(), testing::StartsWith("failed to sync temp file: sync " + spool + "/emailctrl"));
    EXPECT_THAT(st.error().Message(), testing::EndsWith(": Input/output error"));
    EXPECT_EQ(counts(), noRows());
    EXPECT_EQ(FilesBelow(spool), std::vector<std::string>{});

    // Clears the file fault first, so that the next save gets past its file sync and meets only
    // the directory fault.
    ops->Heal();
    ops->Inject(FaultFs::Op::Fsync, EIO, FaultFs::OnDirectory());
    st = save(bytes);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(),
                testing::MatchesRegex("save email transaction failed: operation failed: failed to move file to .* "
                                      "directory: sync .*: Input/output error"));
    EXPECT_EQ(counts(), noRows());
    EXPECT_EQ(FilesBelow(root), std::vector<std::string>{});
    EXPECT_EQ(FilesBelow(spool), std::vector<std::string>{});

    // With the disk well again the same stream is stored.
    ops->Heal();
    ASSERT_TRUE(save(bytes));
    EXPECT_EQ(stored().size(), 1u);
}

// Rows committed whose log then fails to sync may still be lost to a power cut: the save fails,
// but neither the file nor its spool name goes, so nothing the rows name is missing and the next
// start keeps the file when the rows are there (and would remove it if they were lost).
TEST_F(ControllerTest, ASaveWhoseLogCannotBeSyncedFailsAndKeepsItsFileAndSpoolName) {
    auto& group = svc.QuarantineDB()->Group();
    // Replaces just the sync of the database log, so the commit itself succeeds and the failure
    // comes after it.
    group.SetLogSync([](const std::string& path) -> vq::core::Status {
        return vq::core::Fail(vq::core::Error::Sys("sync", path, EIO));
    });
    auto st = save(brask_test::pack(2, Incoming("alice", kMessage)));
    // Taken out again before the first ASSERT, which would otherwise leave the test with the
    // failing sync still in place.
    group.SetLogSync(nullptr);
    ASSERT_FALSE(st);
    EXPECT_TRUE(vq::core::Is(st.error(), vq::models::repo::email::ErrSavedNotDurable)) << st.error().Message();
    // SQLite keeps its write-ahead log beside the database under the same name with "-wal" added,
    // so this is the file whose sync is reported.
    EXPECT_THAT(st.error().Message(),
                testing::MatchesRegex("save email transaction failed: failed to commit transaction: failed to sync "
                                      "the log: sync .*-wal: Input/output error"));
    // The row can be read although the save reported failure: the commit went through and only its
    // durability is in doubt.
    Email e = only();
    EXPECT_EQ(FilesBelow(root), std::vector<std::string>{filePath(e.ID)});
    EXPECT_EQ(FilesBelow(spool), std::vector<std::string>{spool + "/emailctrl" + e.ID});

    // Building a new controller runs the start-up pass over the spool. The rows for this ID exist,
    // so the stored file stays and only the spool name goes.
    ResetController();
    controller();  // the next start
    EXPECT_EQ(FilesBelow(root), std::vector<std::string>{filePath(e.ID)});
    EXPECT_EQ(FilesBelow(spool), std::vector<std::string>{});
}

TEST_F(ControllerTest, ConcurrentSavesEachGetTheirOwnFileAndRows) {
    constexpr int kThreads = 8, kEach = 5;
    // Built before the threads start, so that all eight use one finished controller instead of
    // making it themselves.
    controller();
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // With i below 100 the number is unique for each save: thread 7 in its last round
                // writes n704. The 40 saves therefore carry 40 different subjects.
                std::string msg = "Subject: n" + std::to_string(t * 100 + i) + "\n\nbody\n";
                if (!save(brask_test::pack(2, Incoming("acct" + std::to_string(t), msg)))) ++failures;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    auto all = stored();
    ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
    std::set<std::string> subjects;
    for (const auto& e : all) {
        // The subject is read back from the message behind each row. If two rows led to the same
        // file, the set would end up smaller than the number of rows.
        auto m = controller().GetMessage(e.ID, false);
        ASSERT_TRUE(m) << Msg(m);
        subjects.insert(m->Headers["Subject"].at(0));
    }
    EXPECT_EQ(subjects.size(), all.size());
    EXPECT_EQ(FilesBelow(root).size(), all.size());
    EXPECT_EQ(FilesBelow(spool), std::vector<std::string>{});
}

// Saves that queue for the write connection are committed together. One member whose rows fail
// must not cost the others: a statement refused is rolled back alone inside the group, and a
// failure that takes the whole transaction with it has every member saved again on its own.
TEST_F(ControllerTest, OneFailingMemberOfAGroupLeavesTheOthersStored) {
    struct Case {
        const char* name;
        // The action handed to SQLite's RAISE: ABORT undoes the failing statement and leaves the
        // transaction open, ROLLBACK ends the whole transaction.
        const char* raise;
    };
    for (const Case& c : {Case{"statement refused", "ABORT"}, Case{"transaction lost", "ROLLBACK"}}) {
        SCOPED_TRACE(c.name);
        // The concrete type is kept at hand because the test has to ask it how many saves are
        // waiting; the reset below makes the next controller use it.
        auto impl = std::make_shared<vq::models::repo::email::RepoImpl>(
            std::make_shared<MessageStore>(root, vq::helpers::SystemFileOps()), svc.Quarantine());
        repo = impl;
        ResetController();
        auto& wdb = *svc.QuarantineDB();
        ASSERT_TRUE(wdb.Exec(vq::db::testing::Bg(), std::string("CREATE TRIGGER poison BEFORE INSERT ON eh WHEN NEW.subject = 'poison' "
                                               "BEGIN SELECT RAISE(") + c.raise + ", 'poisoned'); END"));

        constexpr int kMembers = 5;
        // Sized up front so that each thread writes only its own slot, which needs no lock.
        std::vector<vq::core::Status> results(kMembers, vq::core::Ok());
        std::vector<std::thread> savers;
        {
            // Holding the only write connection lines every save up behind it.
            auto hold = wdb.Begin(vq::db::testing::Bg(), vq::db::sql::TxLock::Immediate);
            ASSERT_TRUE(hold);
            controller();
            for (int i = 0; i < kMembers; ++i)
                savers.emplace_back([&, i] {
                    auto in = Incoming("alice", kMessage);
                    // Member 2 gets the subject the trigger refuses; the others become s0, s1, s3
                    // and s4.
                    for (auto& ct : in)
                        if (ct.type == 't') ct.data = i == 2 ? "poison" : "s" + std::to_string(i);
                    results[static_cast<size_t>(i)] = save(brask_test::pack(2, in));
                });
            // The connection may be let go only when all five saves are waiting. Released earlier,
            // the first ones could commit alone and no group would form. Leaving the block ends
            // the hold.
            ASSERT_TRUE(vqtest::WaitUntil([&] { return impl->WaitingSaves() == kMembers; }, std::chrono::seconds(10)));
        }
        for (auto& t : savers) t.join();

        for (int i = 0; i < kMembers; ++i)
            EXPECT_EQ(bool(results[static_cast<size_t>(i)]), i != 2) << i << ": " << Msg(results[static_cast<size_t>(i)]);
        // Both cases expect the same text, since after a lost transaction the refused member fails
        // again on its own with the trigger's message.
        EXPECT_THAT(Msg(results[2]), HasSubstr("insert \"eh\" failed: poisoned"));
        std::set<std::string> subjects;
        for (const auto& e : stored()) subjects.insert(e.Subject);
        EXPECT_EQ(subjects, (std::set<std::string>{"s0", "s1", "s3", "s4"}));
        EXPECT_EQ(FilesBelow(root).size(), 4u);  // the refused one's file went with it
        EXPECT_EQ(FilesBelow(spool), std::vector<std::string>{});

        // The next case creates a trigger of the same name and counts files and subjects from
        // zero, so trigger and e-mails both have to go.
        ASSERT_TRUE(wdb.Exec(vq::db::testing::Bg(), "DROP TRIGGER poison"));
        for (const auto& e : stored()) ASSERT_TRUE(controller().Delete(e.ID, "", true));
    }
}

}  // namespace
