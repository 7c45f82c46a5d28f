// The whole road of one incoming e-mail through the repository: a Brask stream packed by hand
// from the byte layout is read with FillFromAndWrite into a spool file, indexed with Save
// (the move into the store being the save's operation), found again, and deleted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "brask/protocol/stream.h"
#include "brask/protocol/stream_fixture.h"
#include "models/repo/email/fixture.h"
#include "helpers/json.h"

using namespace email_test;
using namespace vq::brask::protocol;
using vq::core::FdWriter;
using vq::core::Reader;
using brask_test::C;
using brask_test::kOptional;
using brask_test::kRequired;
using brask_test::kToDest;

namespace {

// Cuts at each comma and keeps empty pieces: "a,b" gives two parts, "a," gives "a" and an empty
// one, and an empty text gives one empty part.
std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t pos; (pos = s.find(',', start)) != std::string::npos; start = pos + 1)
        out.push_back(s.substr(start, pos - start));
    out.push_back(s.substr(start));
    return out;
}

class StreamSaveTest : public RepoTest {
protected:
    // Adds a spool directory to the base fixture. It has to be on the same file system as the
    // store, because rename cannot move a file between two.
    void SetUp() override {
        RepoTest::SetUp();
        spool = dir.path() + "/spool";
        std::filesystem::create_directories(spool);
    }

    // What the e-mail controller does around the repository: stream to a spool file, record
    // from the Stream, and the move into the store as the save's operation.
    vq::core::Status saveStream(Reader& body, Email& e) {
        // mkstemp replaces the six X in place, so tmp holds the real name afterwards. It also
        // creates the file with mode 0600, which the rename keeps and a test checks.
        std::string tmp = spool + "/emailctrlXXXXXX";
        int fd = ::mkstemp(tmp.data());
        if (fd < 0) return vq::core::Fail("mkstemp failed");
        FdWriter out(fd, tmp);
        Stream s = NewStream();
        // Reads the stream once, collecting the containers and writing the chosen ones to the file
        // on the way. The descriptor is closed before the status is looked at, so a failed read
        // does not leave it open.
        auto st = s.FillFromAndWrite(body, kRequired, kOptional, &out, kToDest);
        ::close(fd);
        if (!st) return st;

        // The id is set before the checks because both the directory and the file name in the
        // store are made from it.
        e.ID = NewUUIDText();
        e.ReceivedDate = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        // Of several senders in a stream the last one counts: the tests send two and expect the
        // second in the row.
        e.Sender = s.GetSingleContainerValue(CType::SMTPMailFrom);
        e.AccountName = s.GetSingleContainerValue(CType::RspamdUID);
        e.Subject = s.GetSingleContainerValue(CType::EmailSubject);
        e.SizeBytes = s.EmailMessageSize;
        const auto& reasons = s.GetSingleContainerValue(CType::ClassificationReason);
        // A stream without reasons still gets a list with one placeholder, so the split never sees
        // an empty text.
        e.Reasons = reasons.empty() ? std::vector<std::string>{"not provided"} : split(reasons);
        e.Recipients = s.GetMultipleContainerValue(CType::SMTPRecipients);
        if (e.Recipients.empty()) e.Recipients = {"not provided"};
        for (const auto& payload : s.GetMultipleContainerValue(CType::AttachmentInfo)) {
            Attachment a;
            // A payload that cannot be parsed, or that holds nothing of use, is passed over and
            // does not fail the save. Of the four that incoming() sends, two are kept.
            if (vq::helpers::Unmarshal(payload, a) && !a.Empty()) e.Attachments.push_back(a);
        }
        // The result is dropped on purpose: unreadable script information does not stop the e-mail
        // from being saved.
        if (const auto& p = s.GetSingleContainerValue(CType::SenderScriptInfo); !p.empty())
            (void)vq::helpers::Unmarshal(p, e.ScriptHeader);

        // Checked, filed and then indexed, as the controller does; a file without rows goes again.
        auto checked = ValidateForSave(e);
        // Nothing is in the store yet at this point, so removing the spool file is enough.
        if (!checked) {
            std::remove(tmp.c_str());
            return checked;
        }
        auto dirPath = VQ_TRY(vq::helpers::BuildDirPath(root, e.ID));
        std::filesystem::create_directories(dirPath);
        const std::string filed = dirPath + "/" + e.ID;
        if (std::rename(tmp.c_str(), filed.c_str()) != 0) {
            std::remove(tmp.c_str());
            return vq::core::Fail("failed to move file");
        }
        // The rows are written after the file is in place, so an indexed e-mail has its file. If
        // the save fails, the file is taken out again.
        auto saved = repo().Save(Bg(), e);
        if (!saved) std::remove(filed.c_str());
        return saved;
    }

    std::string spool;
};

// Its length is what size_bytes must hold after the save, headers and line ends included.
const std::string kMessage =
    "From: boss@example.org\r\nTo: one@example.com\r\nSubject: Invoice\r\n\r\n" + std::string(70000, 'x') + "\r\n";

// The order matters to the tests: the senders are apart so that the last one can win, the
// recipients are spread to show that they are gathered in order, and one attachment has keys in
// another case. Types 0x01 and 0x80 must not disturb the rest.
std::vector<C> incoming() {
    return {
        {'"', "fingerprint"},
        {'H', "mx.example.net"},
        {'U', "alice"},
        {'s', "first@example.org"},
        {'r', "one@example.com"},
        {'T', "1700000000"},
        {'I', "192.0.2.7"},
        {'e', kMessage},
        {0x01, "unknown type"},
        {'r', "two@example.com"},
        {'i', "authuser"},
        {'t', "Invoice"},
        {'f', R"({"content_type":"application/pdf","file_name":"invoice.pdf","size":5120})"},
        {'f', "not json"},
        {'f', R"({"content_type":"  ","file_name":"","size":0})"},
        {'R', "BAYES_SPAM,URIBL_BLOCKED"},
        {0x80, "encrypted host"},
        {'p', R"({"raw":"X-PHP-Script: shop.example/mail.php","domain":"shop.example","path":"/var/www/mail.php"})"},
        {'u', R"({"direction":"out"})"},
        {'h', "helo.example.net"},
        {'f', R"({"Content_Type":"text/plain","FILE_NAME":"notes.txt","size":12})"},
        {'s', "second@example.org"},
        {'H', "mx2.example.net"},
        {'r', "three@example.com"},
    };
}

}  // namespace

TEST_F(StreamSaveTest, StoredFileAndRowsMatchTheStreamAndDeleteRemovesBoth) {
    const std::vector<C> in = incoming();
    // Each round deletes its e-mail at the end, so the second version starts from the same state
    // as the first.
    for (uint8_t version : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "version " << int(version));
        const std::string bytes = brask_test::pack(version, in);
        brask_test::TrickleReader body(bytes, 7);
        Email e;
        auto saved = saveStream(body, e);
        ASSERT_TRUE(saved) << Msg(saved);
        // The stream is read to its end, including the containers that come after the message.
        EXPECT_EQ(body.consumed(), bytes.size());

        // The file: the incoming version's header, then H, I, h, i and e in arrival order.
        auto stored = brask_test::unpack(vqtest::ReadFile(filePath(e.ID)));
        ASSERT_TRUE(stored.complete);
        EXPECT_EQ(stored.header, brask_test::header(version));
        // Built by filtering the input, which keeps its order. Here that gives six containers: H,
        // I, e, i, h and the second H.
        std::vector<C> want;
        for (const auto& c : in)
            if (c.type == 'H' || c.type == 'I' || c.type == 'h' || c.type == 'i' || c.type == 'e') want.push_back(c);
        EXPECT_EQ(stored.containers, want);
        EXPECT_EQ(vqtest::ModeOf(filePath(e.ID)), 0600);

        // The rows.
        int64_t id = idInt(e.ID);
        // The numeric id is fetched while the e-mail exists; after the delete it is the one way
        // left to ask for its child rows.
        auto& db = wdb();
        const std::string key = std::to_string(id);
        EXPECT_EQ(dbt::Text(db, "SELECT email_id || '|' || size_bytes || '|' || subject || '|' || reasons FROM eh "
                                "WHERE id_int = " + key),
                  e.ID + "|" + std::to_string(kMessage.size()) + "|Invoice|BAYES_SPAM,URIBL_BLOCKED");
        EXPECT_EQ(dbt::Text(db, "SELECT account_name FROM ea WHERE eh_id_int = " + key), "alice");
        EXPECT_EQ(dbt::Text(db, "SELECT sender FROM es WHERE eh_id_int = " + key), "second@example.org");
        EXPECT_EQ(dbt::Text(db, "SELECT recipients FROM er WHERE eh_id_int = " + key),
                  "one@example.com,two@example.com,three@example.com");
        // Ordered by rowid, which follows the order of insertion. The payload that is not JSON and
        // the blank one have left no row.
        EXPECT_EQ(dbt::Column(db, "SELECT name || '|' || content_type || '|' || size FROM at WHERE eh_id_int = " +
                                      key + " ORDER BY rowid"),
                  (std::vector<std::string>{"invoice.pdf|application/pdf|5120", "notes.txt|text/plain|12"}));
        EXPECT_EQ(dbt::Text(db, "SELECT script_header || '|' || script_domain || '|' || script_path FROM script_info "
                                "WHERE eh_id_int = " + key),
                  "X-PHP-Script: shop.example/mail.php|shop.example|/var/www/mail.php");

        // Found again by id, as the API shows it (attachments are not read back).
        SearchParams p;
        p.EmailIDs = {e.ID};
        auto found = repo().Search(vq::core::Context::Background(), &p);
        ASSERT_TRUE(found) << Msg(found);
        ASSERT_EQ(found->Items.size(), 1u);
        // The expected record is the saved one without its attachments, so the other fields have
        // to survive the way through the database unchanged.
        Email back = e;
        back.Attachments.clear();
        EXPECT_EQ(found->Items[0], back);

        // Deleting it takes every row through the cascades, and the file.
        ASSERT_TRUE(repo().DeleteByEmailId(e.ID));
        EXPECT_EQ(rowsOf(id), (std::map<std::string, int64_t>{
                                  {"eh", 0}, {"ea", 0}, {"es", 0}, {"er", 0}, {"at", 0}, {"script_info", 0}}));
        EXPECT_FALSE(vqtest::Exists(filePath(e.ID)));
    }
}

// Streams the save refuses: the reader's errors, and the repository's checks on what it read.
TEST_F(StreamSaveTest, RefusedStreamsLeaveNoRowsAndNoFile) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* wantPrefix;
    };
    // The first two streams read well and are stopped by the checks before filing; the other three
    // fail in the reader. In the last one the container announces 10 bytes and only 3 follow, and
    // the error names both numbers.
    const Case cases[] = {
        {"no account", brask_test::pack(2, {{'r', "a@x"}, {'e', "m"}}), "account name is empty"},
        {"empty message", brask_test::pack(2, {{'U', "alice"}, {'e', ""}}), "size is empty"},
        {"no message", brask_test::pack(2, {{'U', "alice"}}), "read 0 out of 1 required containers"},
        {"wrong magic", "\xEA\xFF\xE7\x02", "failed to check magic: wrong stream header"},
        {"message cut short", brask_test::header(2) + brask_test::container('e', "abc", 10),
         "EmailMessage(0x65): failed to write,copied 3 bytes, expected 10: unexpected EOF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        brask_test::TrickleReader body(c.bytes, 3);
        Email e;
        auto st = saveStream(body, e);
        ASSERT_FALSE(st);
        // Only the beginning is compared, so an error may carry more detail after the expected
        // text.
        EXPECT_EQ(st.error().Message().rfind(c.wantPrefix, 0), 0u) << st.error().Message();
    }
    EXPECT_EQ(counts()["eh"], 0);
    // A stored e-mail is named by its id, a UUID text of 36 characters. Counting names of that
    // length leaves out other files that lie under the root.
    size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file() && entry.path().filename().string().size() == 36) ++files;
    EXPECT_EQ(files, 0u);
}
