// The RFC 5322 header reader: unfolding, canonical names, repeated names, LF and CRLF, where
// the body starts, and the malformed blocks it refuses.
#include <gtest/gtest.h>

#include "mail/message.h"

namespace {

using vq::mail::Header;

// Drives the header reader and the name canonicaliser through tables. Accepted inputs are compared
// with the full header map and the exact body, refused ones with the exact error text. Names are
// expected in canonical form, with repeated names gathered under one key in order of arrival.
struct Case {
    const char* name;
    std::string in;
    Header header;
    std::string body;
};

TEST(ReadMessage, HeaderBlockAndBody) {
    // A fold becomes one space: "a", "  long" and "\tsubject  " join to "a long subject". A fold
    // line of blanks still adds its space, which gives "a ". Input may end inside the block once a
    // header has been read, and the body is then empty. A blank first line is a valid empty
    // header. A name with a space, such as "subject ", is kept but not canonicalised, while an
    // empty name is dropped without an error.
    const Case cases[] = {
        {"LF lines", "From: a@example.org\nTo: b@example.net\n\nbody\n",
         {{"From", {"a@example.org"}}, {"To", {"b@example.net"}}}, "body\n"},
        {"CRLF lines, body kept byte for byte", "From: a\r\nSubject: hi\r\n\r\nline 1\r\n\r\nline 2\r\n",
         {{"From", {"a"}}, {"Subject", {"hi"}}}, "line 1\r\n\r\nline 2\r\n"},
        {"LF and CRLF mixed", "A: 1\r\nB: 2\n\r\nrest", {{"A", {"1"}}, {"B", {"2"}}}, "rest"},
        {"folded with blanks and tabs", "Subject: a\r\n  long\r\n\tsubject  \r\nX: y\r\n\r\n",
         {{"Subject", {"a long subject"}}, {"X", {"y"}}}, ""},
        {"fold line of blanks only", "Subject: a\n \nX: y\n\n", {{"Subject", {"a "}}, {"X", {"y"}}}, ""},
        {"repeated names in order, any case", "Received: one\nreceived: two\nRECEIVED: three\n\n",
         {{"Received", {"one", "two", "three"}}}, ""},
        {"canonical names",
         "content-type: text/plain\nX-SPAM-FLAG: YES\nmessage-id: <1@x>\nmime-version: 1.0\ndkim-signature: v=1\n\n",
         {{"Content-Type", {"text/plain"}},
          {"X-Spam-Flag", {"YES"}},
          {"Message-Id", {"<1@x>"}},
          {"Mime-Version", {"1.0"}},
          {"Dkim-Signature", {"v=1"}}},
         ""},
        {"blanks around the value dropped, empty value kept", "Subject:    hi  there   \nX-Empty:\n\n",
         {{"Subject", {"hi  there"}}, {"X-Empty", {""}}}, ""},
        {"value split at the first colon only", "Date: Mon, 1 Jan 2024 10:00:00 +0000\n\n",
         {{"Date", {"Mon, 1 Jan 2024 10:00:00 +0000"}}}, ""},
        {"8-bit value", "Subject: Gr\xC3\xBC\xC3\x9F" "e\n\n", {{"Subject", {"Gr\xC3\xBC\xC3\x9F" "e"}}}, ""},
        {"header-like lines in the body are body", "A: 1\n\nB: 2\n", {{"A", {"1"}}}, "B: 2\n"},
        {"ends inside the header block", "Subject: only\nX: last", {{"Subject", {"only"}}, {"X", {"last"}}}, ""},
        {"ends after a folded line", "Subject: a\n b", {{"Subject", {"a b"}}}, ""},
        {"no header at all", "\nbody only", {}, "body only"},
        {"space before the colon: accepted, name left as written", "subject : spaced\n\n",
         {{"subject ", {"spaced"}}}, ""},
        {"empty name dropped", ": nameless\nA: 1\n\n", {{"A", {"1"}}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = vq::mail::ReadMessage(c.in);
        // Fatal, since the lines below read the result; a failing row also ends the loop, and the
        // trace names it.
        ASSERT_TRUE(m) << m.error().Message();
        EXPECT_EQ(m->Header, c.header);
        EXPECT_EQ(m->Body, c.body);
    }
}

// Nameless lines do not count as headers, so ": x" followed by the end gives EOF just as empty
// input does. Each other error quotes the offending line, even when a good line came before it. A
// space in a name passes the reader, but a parenthesis does not.
TEST(ReadMessage, MalformedBlocks) {
    const struct {
        const char* name;
        std::string in;
        std::string err;
    } cases[] = {
        {"empty input", "", "EOF"},
        {"only nameless lines before the end", ": x\n", "EOF"},
        {"first line folded", " Subject: x\n\n", "malformed MIME header initial line:  Subject: x"},
        {"missing colon", "Subject x\n\n", "malformed MIME header: missing colon: \"Subject x\""},
        {"missing colon after a good line", "A: 1\nnot a header\n\n", "malformed MIME header: missing colon: \"not a header\""},
        {"bad byte in the name", "Bad(Name): x\n\n", "malformed MIME header line: Bad(Name): x"},
        {"control byte in the value", "Subject: a\x01z\n\n", "malformed MIME header line: Subject: a\x01z"},
        {"stray CR in the value", "Subject: a\rb\n\n", "malformed MIME header line: Subject: a\rb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = vq::mail::ReadMessage(c.in);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().Message(), c.err);
    }
    // The table compares only text; this checks that the error also matches ErrEOF itself, which
    // callers can test for.
    EXPECT_TRUE(vq::mail::ReadMessage("").error().Is(vq::core::ErrEOF));
}

TEST(CanonicalMIMEHeaderKey, Forms) {
    // Only a hyphen starts a new capital, so "x_y" becomes "X_y" and "foo--bar" becomes
    // "Foo--Bar". A space, a colon or a non-ASCII byte leaves the whole name unchanged. The
    // literal before "ber" is split because the hex escape would otherwise take in the letters
    // "be".
    const std::pair<std::string, std::string> cases[] = {
        {"content-type", "Content-Type"}, {"CONTENT-TYPE", "Content-Type"}, {"Content-Type", "Content-Type"},
        {"x-mailer", "X-Mailer"},         {"a1-b2", "A1-B2"},               {"foo--bar", "Foo--Bar"},
        {"-foo", "-Foo"},                 {"x_y", "X_y"},                   {"", ""},
        {"with space", "with space"},     {"\xC3\xBC" "ber", "\xC3\xBC" "ber"}, {"a:b", "a:b"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(vq::mail::CanonicalMIMEHeaderKey(in), want) << in;
}

}  // namespace
