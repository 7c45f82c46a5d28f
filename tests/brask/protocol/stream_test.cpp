/*
 * Runs container streams through reading, splitting and writing, and compares the results byte for
 * byte with streams packed by the fixture. FillFromAndWrite takes one pass over a source: it
 * checks the header, repeats it to the destination, forwards the message and the connection
 * containers, and keeps the requested metadata in the Stream. FillFrom keeps the requested
 * containers and puts the bare message into memory or a writer, while Write produces a whole
 * stream from the fields. Errors gain a prefix at each level on the way up, so the failure tests
 * check both the full text and the cause that callers can still match.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "brask/protocol/container.h"
#include "core/io.h"
#include "brask/protocol/stream.h"
#include "brask/protocol/stream_fixture.h"
#include "core/error.h"
#include "instr/log/log.h"
#include "support/scratch.h"

using namespace vq::brask::protocol;
using vq::core::FdReader;
using vq::core::FdWriter;
using vq::core::MemoryReader;
using vq::core::Reader;
using vq::core::StringWriter;
using namespace brask_test;
using vq::core::ErrEOF;
using vq::core::ErrUnexpectedEOF;
using vq::core::Error;
using vq::core::Is;

namespace {

// The readers treat the message as opaque bytes. Its own subject, "hi", differs from the text of
// the 't' container, so a subject taken from the message instead of the metadata would be noticed.
const std::string kMessage = "From: a@example.org\r\nSubject: hi\r\n\r\nbody\r\n";

// An incoming stream as the filter sends it: connection containers around the message, metadata,
// containers this system skips, an unknown code and repeated types.
std::vector<C> incoming() {
    // The repeated types lie on both sides of the message. This separates types that keep their
    // last value, such as 's', from those that collect all values, such as 'r' and 'f', and shows
    // that reading goes on after the message.
    return {
        {'"', "fingerprint"},
        {'H', "mx.example.net"},
        {'s', "first@example.org"},
        {'r', "one@example.com"},
        {'T', "1700000000"},
        {'e', kMessage},
        {0x01, "unknown"},
        {'r', "two@example.com"},
        {'i', "authuser"},
        {'U', "account1"},
        {'t', "Subject line"},
        {'f', R"({"content_type":"text/plain","file_name":"a.txt","size":3})"},
        {'R', "BAYES_SPAM,URIBL"},
        {0x80, "encrypted host"},
        {'f', R"({"content_type":"image/png","file_name":"b.png","size":9})"},
        {'p', R"({"raw":"x","domain":"d","path":"/p"})"},
        {'u', R"({"direction":"out"})"},
        {'I', "192.0.2.7"},
        {'h', "helo.example.net"},
        {'s', "second@example.org"},
        {'r', "three@example.com"},
    };
}

// Lets a test compare an error's text without first asserting failure. An unexpected success
// yields "<no error>" and shows up as an ordinary mismatch, where calling error() on a successful
// status would not be valid.
Error errOf(const vq::core::Status& st) { return st ? Error::New("<no error>") : st.error(); }

}  // namespace

// A stream built by hand is read back the way the controller stores it: the destination gets the
// incoming version's header and only the connection containers and the message, in arrival
// order; the metadata stays in the Stream; whatever the reader's chunking.
TEST(StreamFillFromAndWrite, KeepsMetadataAndPassesOnConnectionContainers) {
    for (uint8_t version : {1, 2}) {
        // One byte at a time splits the stream header and every size field. Three bytes fit
        // neither the 4-byte stream header nor the 5-byte container header evenly, and the largest
        // step hands over whatever is asked for.
        for (size_t step : {size_t{1}, size_t{3}, size_t{1} << 20}) {
            SCOPED_TRACE(testing::Message() << "version " << int(version) << " step " << step);
            std::string in = pack(version, incoming());
            TrickleReader src(in, step);
            std::string out;
            StringWriter dst(out);
            Stream s = NewStream();
            ASSERT_TRUE(s.FillFromAndWrite(src, kRequired, kOptional, &dst, kToDest));

            // Containers after the message have to be consumed too, because metadata may follow
            // it.
            EXPECT_EQ(src.consumed(), in.size());
            EXPECT_EQ(out, pack(version, {{'H', "mx.example.net"},
                                          {'e', kMessage},
                                          {'i', "authuser"},
                                          {'I', "192.0.2.7"},
                                          {'h', "helo.example.net"}}));

            EXPECT_EQ(s.ProtocolVersion, version);
            // The size is recorded although the message only passed through and EmailMessage stays
            // empty.
            EXPECT_EQ(s.EmailMessageSize, static_cast<int64_t>(kMessage.size()));
            EXPECT_TRUE(s.EmailMessage.empty());
            // The sender arrives twice and the later value replaces the earlier one, while the
            // recipients below are all kept in arrival order.
            EXPECT_EQ(s.GetSingleContainerValue(CType::SMTPMailFrom), "second@example.org");
            EXPECT_EQ(s.GetSingleContainerValue(CType::RspamdUID), "account1");
            EXPECT_EQ(s.GetSingleContainerValue(CType::EmailSubject), "Subject line");
            EXPECT_EQ(s.GetSingleContainerValue(CType::ClassificationReason), "BAYES_SPAM,URIBL");
            EXPECT_EQ(s.GetSingleContainerValue(CType::SenderScriptInfo), R"({"raw":"x","domain":"d","path":"/p"})");
            EXPECT_EQ(s.GetSingleContainerValue(CType::SenderObject), R"({"direction":"out"})");
            EXPECT_EQ(s.GetMultipleContainerValue(CType::SMTPRecipients),
                      (std::vector<std::string>{"one@example.com", "two@example.com", "three@example.com"}));
            // The size must hold before element 1 is read, so this check stops the test on
            // failure.
            ASSERT_EQ(s.GetMultipleContainerValue(CType::AttachmentInfo).size(), 2u);
            EXPECT_NE(s.GetMultipleContainerValue(CType::AttachmentInfo)[1].find("b.png"), std::string::npos);
            // Neither the passed-on containers nor the skipped ones are kept.
            for (CType t : {CType::RemoteClientHostname, CType::RemoteClientIP, CType::SMTPHelo, CType::SMTPAuth,
                            CType::EmailIngestionTime, CType::EncryptedRemoteClientHostname, static_cast<CType>(1)})
                EXPECT_EQ(s.SingleValueContainers.count(t), 0u) << CTypeStr(t);
            // The fingerprint was in the input, but none of the three sets names it, so it is
            // skipped like an unknown type.
            EXPECT_TRUE(s.PublicKeyFp.empty());
        }
    }
}

TEST(StreamFillFromAndWrite, WithoutDestinationReadsNothing) {
    std::string in = pack(2, {{'e', "x"}});
    TrickleReader src(in, 1);
    Stream s = NewStream();
    auto st = s.FillFromAndWrite(src, kRequired, kOptional, nullptr, kToDest);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrDstIsNil));
    EXPECT_EQ(st.error().Message(), "dst is nil");
    // The destination is checked before the first read, so the source is left untouched after this
    // error.
    EXPECT_EQ(src.calls, 0u);
}

TEST(StreamFillFromAndWrite, RepeatedMessageContainersAreAllPassedOn) {
    std::string in = pack(1, {{'e', "first"}, {'H', "h"}, {'e', "second!"}});
    MemoryReader src(in);
    std::string out;
    StringWriter dst(out);
    Stream s = NewStream();
    ASSERT_TRUE(s.FillFromAndWrite(src, kRequired, kOptional, &dst, kToDest));
    // Every container here is of a type that is passed on and the version is repeated, so the
    // output equals the input.
    EXPECT_EQ(out, in);
    // The size is that of the last message, "second!" with 7 bytes, not the sum of both, which
    // would be 12.
    EXPECT_EQ(s.EmailMessageSize, 7);
}

// With at most one message container, the second is refused before any byte of it goes out;
// what came before it has been passed on.
TEST(StreamFillFromAndWrite, AtMostOneMessageRefusesTheSecondBeforeWritingIt) {
    std::string in = pack(1, {{'e', "first"}, {'H', "h"}, {'e', "second!"}});
    MemoryReader src(in);
    std::string out;
    StringWriter dst(out);
    Stream s = NewStream();
    auto st = s.FillFromAndWrite(src, kRequired, kOptional, &dst, kToDest, MessageContainers::AtMostOne);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrSecondMessageContainer));
    // The refusal comes at the step that would write the container's header, which is why the text
    // carries that step's prefix and ends in the general write error.
    EXPECT_EQ(st.error().Message(),
              "EmailMessage(0x65): failed to write container header: stream holds a second message container: "
              "WriteContainer error");
    // The first message and the host container have already gone out, so after this error the
    // destination holds a partial result that still looks like a complete stream.
    EXPECT_EQ(out, pack(1, {{'e', "first"}, {'H', "h"}}));
}

// The message goes through in chunks: no single write to the destination carries it whole.
TEST(StreamReaders, CopyTheMessageInChunks) {
    // At 1 MiB the message is 16 times the 64 KiB allowed for one write, so copying it takes at
    // least 16 writes.
    std::string big(1 << 20, 'm');
    std::string in = pack(2, {{'s', "a@b"}, {'e', big}, {'h', "helo"}});
    {
        MemoryReader src(in);
        LimitedWriter dst;
        Stream s = NewStream();
        ASSERT_TRUE(s.FillFromAndWrite(src, kRequired, kOptional, &dst, kToDest));
        // The sender is missing from the output because it is metadata, and the helo container
        // after the message still arrives.
        EXPECT_EQ(dst.out, pack(2, {{'e', big}, {'h', "helo"}}));
        EXPECT_LE(dst.largest, 64u * 1024);
        EXPECT_TRUE(s.EmailMessage.empty());
    }
    {
        MemoryReader src(in);
        LimitedWriter dst;
        // Text already in the destination shows that FillFrom appends the bare message, with
        // neither a stream header nor a container header. FillFromAndWrite above keeps both.
        dst.out = "Prefix-Line: 1\r\n";
        Stream s = NewStream();
        ASSERT_TRUE(s.FillFrom(src, kRequired, kToDest, &dst));
        EXPECT_EQ(dst.out, "Prefix-Line: 1\r\n" + big);
        EXPECT_LE(dst.largest, 64u * 1024);
        EXPECT_TRUE(s.EmailMessage.empty());
        // Only the message's own bytes are counted, not the text that stood in the destination
        // before it.
        EXPECT_EQ(s.EmailMessageSize, 1 << 20);
        EXPECT_EQ(s.GetSingleContainerValue(CType::SMTPHelo), "helo");
    }
}

// How a stored file is read back: connection containers kept, message into memory or a buffer.
TEST(StreamFillFrom, ReadsStoredFile) {
    // The fingerprint and the sender are present in the file but not requested by the first reads,
    // so they must be skipped without disturbing what follows.
    std::string stored = pack(1, {{'H', "mx"}, {'"', "fp"}, {'e', kMessage}, {'i', "auth"}, {'s', "skipped"}});
    for (size_t step : {size_t{1}, size_t{4096}}) {
        TrickleReader src(stored, step);
        Stream s = NewStream();
        // With a null destination the message is collected in EmailMessage; with a writer, that
        // field stays empty.
        ASSERT_TRUE(s.FillFrom(src, kRequired, kToDest, nullptr));
        EXPECT_EQ(s.ProtocolVersion, 1);
        EXPECT_EQ(s.EmailMessage, kMessage);
        EXPECT_EQ(s.EmailMessageSize, static_cast<int64_t>(kMessage.size()));
        EXPECT_EQ(s.GetSingleContainerValue(CType::RemoteClientHostname), "mx");
        EXPECT_EQ(s.GetSingleContainerValue(CType::SMTPAuth), "auth");
        EXPECT_EQ(s.SingleValueContainers.count(CType::SMTPMailFrom), 0u);
        EXPECT_TRUE(s.PublicKeyFp.empty());  // not asked for
    }
    // A fingerprint that a caller does ask for lands in its own field.
    MemoryReader src(stored);
    Stream s = NewStream();
    ASSERT_TRUE(s.FillFrom(src, kRequired, NewContainersSet({CType::PublicKeyFingerprint})));
    EXPECT_EQ(s.PublicKeyFp, "fp");
    // The fingerprint does not appear in the map as well, so code that looks it up there would
    // find nothing. The other containers were not requested this time.
    EXPECT_TRUE(s.SingleValueContainers.empty());
}

TEST(StreamHeader, Errors) {
    struct Case {
        const char* name;
        std::string input;
        std::string text;  // of ReadAndCheckStreamHeader
        bool wrongHeader;
        // Set only for inputs that end too early. Wrong magic or an unsupported version has no
        // underlying read error to match.
        std::optional<Error> cause;
    };
    // An empty input is a plain end of input, while one to three bytes are an unexpected end.
    // Neither counts as a wrong header, so a caller can tell a source that delivered too little
    // from one that delivered something else. An ordinary mail text is recognised as foreign by
    // its first four bytes.
    const std::vector<Case> cases = {
        {"empty", "", "failed to read stream magic and version (4 bytes): EOF", false, ErrEOF},
        {"three bytes", "\xEA\xFF\xE6", "failed to read stream magic and version (4 bytes): unexpected EOF", false,
         ErrUnexpectedEOF},
        {"wrong magic", "\xEA\xFF\xE7\x02", "wrong stream header", true, {}},
        {"plain message", "From: x\r\n\r\n", "wrong stream header", true, {}},
        {"version 0", header(0), "wrong stream header: unsupported protocol version: 0x0", true, {}},
        {"version 3", header(3), "wrong stream header: unsupported protocol version: 0x3", true, {}},
        {"version 0xAB", header(0xAB), "wrong stream header: unsupported protocol version: 0xab", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryReader r(c.input);
        auto h = ReadAndCheckStreamHeader(r);
        ASSERT_FALSE(h);
        EXPECT_EQ(h.error().Message(), c.text);
        EXPECT_EQ(Is(h.error(), ErrWrongStreamHeader), c.wrongHeader);
        if (c.cause) {
            EXPECT_TRUE(Is(h.error(), *c.cause));
        }

        // Both readers report it under the same prefix and keep it matchable.
        std::string out;
        StringWriter w(out);
        // Reading consumes the source, so each attempt needs a new reader over the same input.
        MemoryReader r1(c.input);
        auto st = NewStream().FillFromAndWrite(r1, kRequired, kOptional, &w, kToDest);
        EXPECT_EQ(errOf(st).Message(), "failed to check magic: " + c.text);
        EXPECT_EQ(Is(errOf(st), ErrWrongStreamHeader), c.wrongHeader);
        // The header is written to the destination only after the incoming one has been accepted,
        // so a rejected stream leaves no bytes behind.
        EXPECT_TRUE(out.empty());
        MemoryReader r2(c.input);
        auto st2 = NewStream().FillFrom(r2, kRequired, kOptional);
        EXPECT_EQ(errOf(st2).Message(), "failed to check magic: " + c.text);
        EXPECT_EQ(Is(errOf(st2), ErrWrongStreamHeader), c.wrongHeader);
    }
}

TEST(StreamHeader, VersionHelpers) {
    for (uint8_t v : {1, 2}) {
        auto got = GetProtocolVersion(header(v));
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, v);
        std::string out;
        StringWriter w(out);
        ASSERT_TRUE(WriteStreamHeader(v, w));
        EXPECT_EQ(out, header(v));
    }
    // The length is checked before the content: these three bytes are a correct magic, yet the
    // error is about the missing fourth.
    EXPECT_EQ(GetProtocolVersion("\xEA\xFF\xE6").error().Message(), "wrong stream magic and version length: 3");
    EXPECT_FALSE(GetProtocolVersion(header(7)));

    std::string out;
    StringWriter w(out);
    // Versions 1 and 2 are supported, so 3 is the first one above the range. The check comes
    // before the write, and the destination stays empty.
    auto st = WriteStreamHeader(3, w);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "3: unsupported protocol version");
    EXPECT_TRUE(Is(st.error(), ErrUnsupportedProtocolVersion));
    EXPECT_TRUE(out.empty());
}

TEST(StreamContainerHeader, EndOfInputAtOnceOrInside) {
    // A size of 258 is 00 00 01 02 in big-endian order. The two different low bytes would reveal a
    // swapped order, and no data is needed because only the header is read.
    std::string five = container('s', "", 258);
    for (size_t n = 0; n <= 5; ++n) {
        SCOPED_TRACE(n);
        MemoryReader r(std::string_view(five).substr(0, n));
        auto h = ReadContainerHeader(r);
        // No byte at all is a plain end of input, which lets a read loop recognise that the stream
        // ended between containers. One to four bytes mean that it ended inside a header and must
        // not look the same.
        if (n == 0) {
            ASSERT_FALSE(h);
            EXPECT_TRUE(Is(h.error(), ErrEOF));
            EXPECT_FALSE(Is(h.error(), ErrUnexpectedEOF));
        } else if (n < 5) {
            ASSERT_FALSE(h);
            EXPECT_TRUE(Is(h.error(), ErrUnexpectedEOF));
        } else {
            ASSERT_TRUE(h);
            EXPECT_EQ(h->type, CType::SMTPMailFrom);
            EXPECT_EQ(h->size, 258u);
        }
    }
}

// Input that stops inside a container fails with a matchable unexpected end; input that stops
// right after one is a complete stream.
TEST(StreamReaders, CutShortContainers) {
    // This stream is complete and satisfies the required set, so in the cases that extend it the
    // error can come only from the damaged tail.
    const std::string good = pack(2, {{'e', "0123456789"}, {'s', "sender"}});
    struct Case {
        const char* name;
        std::string input;
        std::string andWrite;  // FillFromAndWrite's error
        std::string fill;      // FillFrom's error, message to a destination
    };
    // Declares ten bytes but carries none, so each case decides how much of the message follows.
    const std::string e10 = container('e', "", 10);
    const std::vector<Case> cases = {
        {"1 byte of a header", good + "s", "failed to read container header: unexpected EOF",
         "failed to read container header: unexpected EOF"},
        {"4 bytes of a header", good + container('s', "x").substr(0, 4),
         "failed to read container header: unexpected EOF", "failed to read container header: unexpected EOF"},
        // FillFrom here keeps only the connection containers, so it skips the subject.
        {"metadata without its data", good + container('t', "", 5), "failed to read container data: unexpected EOF",
         "failed to discard bytes: unexpected EOF"},
        {"metadata half there", good + container('t', "ab", 5), "failed to read container data: unexpected EOF",
         "failed to discard bytes: unexpected EOF"},
        {"passed-on container cut", good + container('H', "ab", 5), "failed to read container data: unexpected EOF",
         "failed to read container data: unexpected EOF"},
        {"skipped container cut", good + container('T', "ab", 5), "failed to discard bytes: unexpected EOF",
         "failed to discard bytes: unexpected EOF"},
        {"message cut", header(2) + e10 + "012",
         "EmailMessage(0x65): failed to write,copied 3 bytes, expected 10: unexpected EOF",
         "failed to write email message from stream to dst: unexpected EOF"},
        {"message without data", header(2) + e10,
         "EmailMessage(0x65): failed to write,copied 0 bytes, expected 10: unexpected EOF",
         "failed to write email message from stream to dst: unexpected EOF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The error must not depend on how the bytes arrive, so every case runs with single bytes
        // and with large reads.
        for (size_t step : {size_t{1}, size_t{1} << 16}) {
            std::string out;
            StringWriter w(out);
            TrickleReader r1(c.input, step);
            auto st = NewStream().FillFromAndWrite(r1, kRequired, kOptional, &w, kToDest);
            EXPECT_EQ(errOf(st).Message(), c.andWrite);
            EXPECT_TRUE(Is(errOf(st), ErrUnexpectedEOF));
            // A plain end of input stands for a complete stream. If a cut stream matched it too, a
            // caller could take a truncated message for a whole one.
            EXPECT_FALSE(Is(errOf(st), ErrEOF));

            std::string buf;
            StringWriter bw(buf);
            TrickleReader r2(c.input, step);
            auto st2 = NewStream().FillFrom(r2, kRequired, kToDest, &bw);
            EXPECT_EQ(errOf(st2).Message(), c.fill);
            EXPECT_TRUE(Is(errOf(st2), ErrUnexpectedEOF));
        }
    }
    // The message read into memory reports the same end as other data.
    std::string cut = header(2) + e10 + "012";
    // Three of ten bytes arrive again, but without a destination the message is read like any
    // other kept container, so the text names no destination and gives no count.
    MemoryReader r(cut);
    EXPECT_EQ(errOf(NewStream().FillFrom(r, kRequired, kToDest)).Message(),
              "failed to read container data: unexpected EOF");

    MemoryReader ok(good);
    // Without a damaged tail the same stream is accepted, so an end of input right after a
    // container is no error.
    EXPECT_TRUE(NewStream().FillFrom(ok, kRequired, kOptional));
}

// A source whose own error says the input was cut short keeps that error matchable.
TEST(StreamReaders, SourceErrorsStayMatchable) {
    // Delivers its data and then fails with an error of its own, where the other readers here
    // report a plain end of input.
    class DroppingReader : public Reader {
    public:
        explicit DroppingReader(std::string data) : data_(std::move(data)) {}
        vq::core::Result<size_t> Read(char* buf, size_t n) override {
            if (data_.empty()) return vq::core::Fail(Error::Wrap(ErrUnexpectedEOF, "client went away"));
            size_t k = std::min(n, data_.size());
            std::copy_n(data_.data(), k, buf);
            // Removing the bytes handed out leaves the remainder for the next call; once nothing
            // is left, each further call fails.
            data_.erase(0, k);
            return k;
        }

    private:
        std::string data_;
    };
    DroppingReader r(header(2) + container('e', "", 100) + "abc");
    std::string out;
    StringWriter w(out);
    auto st = NewStream().FillFromAndWrite(r, kRequired, kOptional, &w, kToDest);
    // Three of the 100 declared bytes were copied. The source's text appears once and in full, so
    // its error was kept and not replaced by a general unexpected end.
    EXPECT_EQ(errOf(st).Message(),
              "EmailMessage(0x65): failed to write,copied 3 bytes, expected 100: client went away: unexpected EOF");
    EXPECT_TRUE(Is(errOf(st), ErrUnexpectedEOF));
}

TEST(StreamReaders, RequiredContainersCounted) {
    struct Case {
        std::string input;
        ContainersSet required;
        std::string text;  // empty: success
    };
    // The sender's account is required here and also listed as optional in the set passed along;
    // it still has to count as required.
    const ContainersSet eAndU = NewContainersSet({CType::EmailMessage, CType::RspamdUID});
    // Required types are counted once each, not once per container: two messages against a set of
    // message and account still give 1 out of 2. An empty message counts as read, the order does
    // not matter, and with an empty required set a bare header is a valid stream.
    const std::vector<Case> cases = {
        {header(2), kRequired, "read 0 out of 1 required containers"},
        {pack(2, {{'s', "x"}}), kRequired, "read 0 out of 1 required containers"},
        {pack(2, {{'e', "m"}}), eAndU, "read 1 out of 2 required containers"},
        {pack(2, {{'e', "m"}, {'e', "n"}}), eAndU, "read 1 out of 2 required containers"},
        {pack(2, {{'U', "a"}, {'e', "m"}}), eAndU, ""},
        {pack(2, {{'e', ""}}), kRequired, ""},
        {header(1), NewContainersSet({}), ""},
    };
    for (const auto& c : cases) {
        // Both readers apply the same count and report it in the same words, so they share one
        // table.
        for (bool andWrite : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.text << " andWrite=" << andWrite);
            MemoryReader r(c.input);
            std::string out;
            StringWriter w(out);
            Stream s = NewStream();
            auto st = andWrite ? s.FillFromAndWrite(r, c.required, kOptional, &w, kToDest)
                               : s.FillFrom(r, c.required, kOptional);
            if (c.text.empty())
                EXPECT_TRUE(st) << errOf(st).Message();
            else
                EXPECT_EQ(errOf(st).Message(), c.text);
        }
    }
}

TEST(StreamReaders, EmptyAndRepeatedContainers) {
    std::string in = pack(2, {{'s', "first"},
                              {'t', ""},
                              {'r', "a"},
                              {'s', "second"},
                              {'r', ""},
                              {'r', "c"},
                              {'H', ""},
                              {'U', "acc"},
                              {'U', ""},
                              {'e', ""}});
    MemoryReader r(in);
    std::string out;
    StringWriter w(out);
    Stream s = NewStream();
    ASSERT_TRUE(s.FillFromAndWrite(r, kRequired, kOptional, &w, kToDest));
    EXPECT_EQ(s.GetSingleContainerValue(CType::SMTPMailFrom), "second");
    // An empty container leaves an entry in the map. The getter returns an empty string for absent
    // types as well, so only the map can tell the two apart.
    EXPECT_EQ(s.SingleValueContainers.count(CType::EmailSubject), 1u);
    EXPECT_EQ(s.GetSingleContainerValue(CType::EmailSubject), "");
    EXPECT_EQ(s.GetSingleContainerValue(CType::RspamdUID), "");  // the later empty value wins
    // The empty recipient keeps its place between the others; reading does not filter empty
    // values.
    EXPECT_EQ(s.GetMultipleContainerValue(CType::SMTPRecipients), (std::vector<std::string>{"a", "", "c"}));
    EXPECT_EQ(s.EmailMessageSize, 0);
    // Containers without data are forwarded with a size of zero and not dropped.
    EXPECT_EQ(out, pack(2, {{'H', ""}, {'e', ""}}));
    // Asking for a type that never arrived gives an empty result and no failure, so callers need
    // no check beforehand.
    EXPECT_TRUE(s.GetMultipleContainerValue(CType::AttachmentInfo).empty());
    EXPECT_TRUE(s.GetSingleContainerValue(CType::SenderObject).empty());
}

TEST(StreamReaders, UnknownAndUnaskedTypesAreSkipped) {
    // One skipped container holds 70000 bytes, more than 64 KiB, and others stand directly before
    // and after the message. An error in the skipped length would make the next header start at
    // the wrong byte.
    std::vector<C> cs = {{0x01, "one"}, {0x00, ""}, {0x7f, std::string(70000, 'z')}, {'E', "enc"},
                         {0xF0, "cc"},  {0xFF, "uc"}, {'e', "m"},                     {0x99, "x"}};
    std::string in = pack(2, cs);
    MemoryReader r(in);
    std::string out;
    StringWriter w(out);
    Stream s = NewStream();
    ASSERT_TRUE(s.FillFromAndWrite(r, kRequired, kOptional, &w, kToDest));
    // The unknown container at the very end is consumed as well, although everything required was
    // read before it.
    EXPECT_EQ(r.Remaining(), 0u);
    EXPECT_TRUE(s.SingleValueContainers.empty());
    EXPECT_TRUE(s.MultipleValuesContainers.empty());
    EXPECT_EQ(out, pack(2, {{'e', "m"}}));
}

TEST(StreamCTypeStr, NamesAndUnknownCodes) {
    const std::vector<std::pair<uint8_t, std::string>> cases = {
        {0x65, "EmailMessage(0x65)"},
        {0x22, "PublicKeyFingerprint(0x22)"},
        {0x72, "SMTPRecipients(0x72)"},
        {0x90, "EncryptedEmailDirection(0x90)"},
        {0xFF, "UnencryptedContOfCont(0xff)"},
        {0x01, "UNKNOWN(0x1)"},
        {0x00, "UNKNOWN(0x0)"},
        {0x24, "UNKNOWN(0x24)"},
    };
    // The code is printed in lower-case hex without leading zeros, so 0x01 becomes 0x1 and 0xFF
    // becomes 0xff. Codes without a name keep their number, which leaves log and error texts
    // usable for them.
    for (const auto& [code, text] : cases) EXPECT_EQ(CTypeStr(static_cast<CType>(code)), text);
    // The helper puts the container's name in front and keeps the cause matchable, which the
    // container errors in the other tests rely on.
    auto e = errForCType(CType::SMTPHelo, "failed to write container", ErrEOF);
    EXPECT_EQ(e.Message(), "SMTPHelo(0x68): failed to write container: EOF");
    EXPECT_TRUE(Is(e, ErrEOF));
}

// The decided bound on metadata held in memory: refused at the header, before the data is
// waited for, while skipped containers and the message are not bounded.
TEST(StreamReaders, OversizedMetadataContainerRefused) {
    // The limit is 16777216 bytes, so this declared size of 16777217 is the smallest one refused.
    const uint32_t over = MaxMetadataContainerSize + 1;
    // The types stand for the different places a value can go: a single value, a list, the
    // destination and the separate fingerprint field. The limit has to hold for each of them.
    for (uint8_t type : {'s', 'r', 'H', '"'}) {
        SCOPED_TRACE(type);
        // Only 16 bytes follow the oversized header. A reader that went on to the data would
        // report an unexpected end, so the size error shows that the decision was made on the
        // header alone. The message comes first so that the required set is already satisfied.
        std::string in = pack(2, {{'e', "m"}}) + container(type, "only a few bytes", over);
        ContainersSet optional = NewContainersSet({CType::SMTPMailFrom, CType::SMTPRecipients,
                                                   CType::PublicKeyFingerprint, CType::RemoteClientHostname});
        TrickleReader r(in, 1 << 20);
        std::string out;
        StringWriter w(out);
        auto st = NewStream().FillFromAndWrite(r, kRequired, optional, &w, kToDest);
        ASSERT_FALSE(st);
        EXPECT_TRUE(Is(st.error(), ErrContainerTooLarge));
        EXPECT_EQ(st.error().Message(),
                  fmt::format("failed to read container data: {}: declared size 16777217 is over the limit of "
                              "16777216 bytes: container too large",
                              CTypeStr(static_cast<CType>(type))));
        TrickleReader r2(in, 1 << 20);
        // FillFrom receives no separate set for the destination, so here the host container is a
        // kept value and is bounded as such.
        EXPECT_TRUE(Is(errOf(NewStream().FillFrom(r2, kRequired, optional)), ErrContainerTooLarge));
    }

    // Exactly 16777216 bytes are still accepted. In the same stream a skipped container is one
    // byte over the limit and the message ten bytes over, and neither is refused because they are
    // not held in memory as metadata.
    std::string atLimit(MaxMetadataContainerSize, 's');
    std::string bigMessage(MaxMetadataContainerSize + 10, 'm');
    std::string in = pack(2, {{'s', atLimit}, {'E', std::string(MaxMetadataContainerSize + 1, 'x')},
                              {'e', bigMessage}});
    MemoryReader r(in);
    LimitedWriter w;
    Stream s = NewStream();
    ASSERT_TRUE(s.FillFromAndWrite(r, kRequired, kOptional, &w, kToDest));
    EXPECT_EQ(s.GetSingleContainerValue(CType::SMTPMailFrom).size(), MaxMetadataContainerSize);
    EXPECT_EQ(w.out, pack(2, {{'e', bigMessage}}));
}

TEST(StreamReaders, DestinationFailures) {
    const std::string in = pack(2, {{'H', "host"}, {'e', "0123456789"}});
    struct Case {
        size_t budget;
        std::string text;
    };
    // The budgets follow the output layout: the stream header ends at byte 4, the host container's
    // header at 9, its data at 13, the message's header at 18. A budget of 11 thus stops after 2
    // of the 4 bytes of "host", 15 stops inside the message's header, and 19 lets 1 of its 10
    // bytes through. Budgets 4 and 9 fail exactly at a boundary, before any byte of the next part.
    const std::vector<Case> cases = {
        {0, "failed to write stream header: disk full"},
        {4, "RemoteClientHostname(0x48): failed to write container: disk full: WriteContainer error"},
        {9, "RemoteClientHostname(0x48): failed to write container: "
            "wirtten 0 bytes but expect - 4; error - disk full; WriteContainer error"},
        {11, "RemoteClientHostname(0x48): failed to write container: "
             "wirtten 2 bytes but expect - 4; error - disk full; WriteContainer error"},
        {15, "EmailMessage(0x65): failed to write container header: disk full: WriteContainer error"},
        {19, "EmailMessage(0x65): failed to write,copied 1 bytes, expected 10: disk full"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.budget);
        MemoryReader r(in);
        LimitedWriter w(c.budget);
        auto st = NewStream().FillFromAndWrite(r, kRequired, kOptional, &w, kToDest);
        EXPECT_EQ(errOf(st).Message(), c.text);
        // Failures of the stream header and of the message's data carry a different text and are
        // left out of this match.
        if (c.text.find("WriteContainer error") != std::string::npos) {
            EXPECT_TRUE(Is(errOf(st), ErrWriteContainer));
        }
    }
    MemoryReader r(in);
    // FillFrom writes no headers, so the three bytes are all message data, and the failure comes
    // in the middle of the message.
    LimitedWriter w(3);
    EXPECT_EQ(errOf(NewStream().FillFrom(r, kRequired, kToDest, &w)).Message(),
              "failed to write email message from stream to dst: disk full");
}

TEST(StreamWrite, WritesCompleteStream) {
    Stream s = NewStream();
    // The version has to be set before writing, because a new Stream is not given one here and
    // Write rejects values other than 1 and 2.
    s.ProtocolVersion = 2;
    s.PublicKeyFp = "fp";
    s.EmailMessage = "X-Released: yes\r\n" + kMessage;
    s.SetContainerValue(CType::RemoteClientHostname, "mx");
    s.SetContainerValue(CType::SMTPMailFrom, "s@example.org");
    s.SetContainerValue(CType::EmailSubject, "");  // empty: not written
    s.MultipleValuesContainers[CType::SMTPRecipients] = {"a@x", "", "b@x"};
    std::string out;
    StringWriter w(out);
    ASSERT_TRUE(s.Write(w));

    Unpacked u = unpack(out);
    ASSERT_TRUE(u.complete);
    EXPECT_EQ(u.header, header(2));
    // Six containers remain: fingerprint, host, sender, two recipients and the message. The empty
    // subject and the empty recipient are left out. The check also guards the iterator arithmetic
    // below, which needs at least two elements.
    ASSERT_EQ(u.containers.size(), 6u);
    EXPECT_EQ(u.containers.front(), (C{'"', "fp"}));
    EXPECT_EQ(u.containers.back(), (C{'e', s.EmailMessage}));
    // Only the ends are fixed, with the fingerprint first and the message last. The order of the
    // types in between is not something callers may rely on, so the test searches for them;
    // recipients do keep their order among themselves.
    std::vector<C> middle(u.containers.begin() + 1, u.containers.end() - 1);
    std::vector<C> recipients;
    for (const auto& c : middle)
        if (c.type == 'r') recipients.push_back(c);
    EXPECT_EQ(recipients, (std::vector<C>{{'r', "a@x"}, {'r', "b@x"}}));
    EXPECT_NE(std::find(middle.begin(), middle.end(), C{'H', "mx"}), middle.end());
    EXPECT_NE(std::find(middle.begin(), middle.end(), C{'s', "s@example.org"}), middle.end());

    // What Write produced reads back into the same values.
    MemoryReader r(out);
    Stream back = NewStream();
    // Fingerprint and metadata have to be requested by name, or the reader would skip them even
    // though they are in the stream.
    ASSERT_TRUE(back.FillFrom(r, kRequired,
                              NewContainersSet({CType::PublicKeyFingerprint, CType::RemoteClientHostname,
                                                CType::SMTPMailFrom, CType::SMTPRecipients})));
    EXPECT_EQ(back.EmailMessage, s.EmailMessage);
    EXPECT_EQ(back.PublicKeyFp, "fp");
    EXPECT_EQ(back.GetMultipleContainerValue(CType::SMTPRecipients), (std::vector<std::string>{"a@x", "b@x"}));
}

TEST(StreamWrite, EmptyStreamAndErrors) {
    Stream s = NewStream();
    s.ProtocolVersion = 1;
    std::string out;
    StringWriter w(out);
    ASSERT_TRUE(s.Write(w));
    EXPECT_EQ(out, pack(1, {{'e', ""}}));  // the message container is always there

    // These are the values directly outside the supported range. The error comes before the first
    // byte is written, so the destination stays empty.
    for (uint8_t v : {0, 3}) {
        Stream bad = NewStream();
        bad.ProtocolVersion = v;
        std::string o;
        StringWriter bw(o);
        EXPECT_EQ(errOf(bad.Write(bw)).Message(), fmt::format("invalid protocol version {}", v));
        EXPECT_TRUE(o.empty());
    }

    s.SetContainerValue(CType::SMTPMailFrom, "abc");
    // Two bytes are less than the 4-byte stream header, so writing stops there.
    LimitedWriter full(2);
    EXPECT_EQ(errOf(s.Write(full)).Message(), "faield to write magic: disk full");
    // The budget covers the stream header (4), the sender's container header (5) and one byte of
    // data. One of the three bytes of "abc" is written, which also shows that the empty
    // fingerprint takes up no space ahead of it.
    LimitedWriter mid(4 + 5 + 1);
    auto st = s.Write(mid);
    EXPECT_EQ(errOf(st).Message(), "SMTPMailFrom(0x73): failed to write container: "
                                   "wirtten 1 bytes but expect - 3; error - disk full; WriteContainer error");
    EXPECT_TRUE(Is(errOf(st), ErrWriteContainer));
}

TEST(StreamWriteContainer, HeaderAloneThenData) {
    std::string out;
    StringWriter w(out);
    // Without data only the five header bytes are written, with the size taken on trust. The
    // caller must then write exactly that many bytes itself, or the next container would be read
    // from the wrong place; this is what allows a message to be sent in chunks.
    ASSERT_TRUE(WriteContainer(w, CType::EmailMessage, 0x01020304));
    // Four different size bytes make the big-endian order visible.
    EXPECT_EQ(out, std::string("\x65\x01\x02\x03\x04", 5));
    out.clear();
    // A code without a name is written like any other; the writer does not restrict types.
    ASSERT_TRUE(WriteContainer(w, static_cast<CType>(0x01), 3, std::string_view("abc")));
    EXPECT_EQ(out, container(0x01, "abc"));
}

// The descriptor adapters against a real file: a stream written to disk and read back.
TEST(StreamFdAdapters, FileRoundTrip) {
    vqtest::ScratchDir dir;
    const std::string path = dir / "stream";
    // One descriptor serves for writing and reading, so it is opened for both.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string in = pack(1, incoming());
    MemoryReader src(in);
    FdWriter fw(fd, path);
    Stream s = NewStream();
    ASSERT_TRUE(s.FillFromAndWrite(src, kRequired, kOptional, &fw, kToDest));
    // The descriptor has a single file offset, which stands at the end after writing. Without
    // going back to the start, the reader would find an end of input at once.
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);

    FdReader fr(fd, path);
    std::string msg = "Prefix\r\n";
    StringWriter mw(msg);
    Stream back = NewStream();
    // The file contains only what was passed on, so the message and the connection containers can
    // be read back but none of the metadata.
    ASSERT_TRUE(back.FillFrom(fr, kRequired, kToDest, &mw));
    EXPECT_EQ(back.ProtocolVersion, 1);
    EXPECT_EQ(msg, "Prefix\r\n" + kMessage);
    EXPECT_EQ(back.GetSingleContainerValue(CType::SMTPHelo), "helo.example.net");
    ::close(fd);
    ::unlink(path.c_str());

    // The descriptor was closed above and nothing has been opened since, so its number is invalid
    // and the system call fails. The adapter puts the operation and the path it was given in front
    // of the system's text.
    FdReader closed(fd, path);
    char b[4];
    auto r = closed.Read(b, sizeof b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), std::string("read ") + path + ": Bad file descriptor");
    FdWriter closedW(fd);
    auto wr = closedW.Write("x", 1);
    ASSERT_TRUE(wr.err);
    // A failed write reports its byte count along with the error, and here nothing was written.
    EXPECT_EQ(wr.n, 0u);
}

TEST(StreamLogging, DebugRecordsNameTheContainer) {
    vqtest::ScratchDir dir;
    const std::string path = dir / "log";
    // The logger is shared by the whole process, so it is set up first and fetched with Instance()
    // afterwards; the debug level is needed for the records checked below.
    vq::instr::log::InitLogger("debug", false, {path});
    // The message is requested and the 'T' container is not, so one short stream produces both a
    // read record and a discard record.
    std::string in = pack(2, {{'e', "abc"}, {'T', "12"}});
    MemoryReader r(in);
    Stream s = NewStreamWithLogger(vq::instr::log::Instance());
    ASSERT_TRUE(s.FillFrom(r, kRequired, kOptional));
    // Sends logging back to standard output at the info level before the file is examined, so
    // tests that run later do not write into this scratch directory.
    vq::instr::log::InitLogger("info", false, {"stdout"});

    std::ifstream f(path);
    std::stringstream text;
    text << f.rdbuf();
    // Searching for a part of the line leaves out whatever stands before the message text, while
    // the field names, their order and the size must match exactly.
    EXPECT_NE(text.str().find("read container data\t{\"component\": \"Stream\", \"container\": "
                              "\"EmailMessage(0x65)\", \"size\": 3}"),
              std::string::npos)
        << text.str();
    EXPECT_NE(text.str().find("discard container data\t{\"component\": \"Stream\", \"container\": "
                              "\"EmailIngestionTime(0x54)\", \"size\": 2}"),
              std::string::npos)
        << text.str();
}
