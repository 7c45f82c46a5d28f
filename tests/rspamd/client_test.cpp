// The rspamd controller client against a fake controller on a unix socket: the requests on
// the wire, reply decoding, failure statuses, transport failures and the caller's context;
// and against a fake HTTP client for the exact texts of transport faults.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "fake_http_server.h"
#include "support/fake_http_client.h"
#include "support/log_capture.h"
#include "config/config.h"
#include "rspamd/client.h"
#include "support/proc.h"
#include "support/scratch.h"

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;
using vq::core::Context;
using vqtest::FakeReply;

namespace {

// Each test gets its own fixture object, so its own scratch directory. A test that wants a
// controller starts a FakeHttpServer on sock(); without one, the same path gives a connection
// failure.
class RspamdClientTest : public testing::Test {
protected:
    void SetUp() override { vqtest::LogCapture::Get(); }
    std::string sock() const { return dir_ / "controller.sock"; }
    // The URL supplies only the scheme, host and path seen in requests and error texts. The
    // connection itself goes to the socket path.
    vq::rspamd::client newClient() { return vq::rspamd::client("http://localhost", sock(), vq::helpers::DefaultHTTPClient()); }
    vqtest::ScratchDir dir_;
    Context bg = Context::Background();
};

TEST_F(RspamdClientTest, RequestsOnTheWire) {
    vqtest::FakeHttpServer srv(sock());
    srv.Reply("/learnham", {200, "{\"success\":true}"});
    srv.Reply("/plugins/ve/attachment_filter", {200, "{\"allow_windows_executable_attachments\":false}"});
    srv.Reply("/ve/out_stat", {200, "{\"no_action\":0,\"reject\":0}"});
    srv.Reply("/ve/in_stat", {200, "[]"});
    // Taken once the server is up and before the client exists, so descriptors the server left
    // inheritable belong to the baseline and later ones are put down to the client.
    auto before = vqtest::InheritableFds();
    auto c = newClient();
    // The length is passed because the literal holds a NUL: built from the pointer alone, the
    // string would end after "binary ". The header and blank line take 14 bytes and the rest 17,
    // giving 31.
    std::string msg("Subject: x\r\n\r\nbinary \0 bytes\n.\n", 31);
    ASSERT_TRUE(c.LearnHam(bg, "/var/quarantine/ab/cd/id", msg));
    ASSERT_TRUE(c.PostExecutableAttachmentsFilteringSettings(bg, true));
    ASSERT_TRUE(c.GetFilteringSettings(bg));
    ASSERT_TRUE(c.GetOutgoingStats(bg));
    ASSERT_TRUE(c.GetIncomingStats(bg));

    // The calls above run one after another on one thread, so the index of a recorded request is
    // the position of its call.
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/learnham");
    EXPECT_EQ(reqs[0].headers["content-type"], "application/x-www-form-urlencoded");
    // Compares all 31 bytes, so a body cut at the NUL, or with its line endings or lone dot line
    // rewritten, fails here.
    EXPECT_EQ(reqs[0].body, msg);
    // With an Expect header a client may hold the body back until an interim reply arrives, which
    // would delay every report.
    EXPECT_FALSE(reqs[0].headers.contains("expect"));
    EXPECT_EQ(reqs[1].method, "POST");
    EXPECT_EQ(reqs[1].target, "/plugins/ve/attachment_filter");
    EXPECT_EQ(reqs[1].headers["content-type"], "application/json");
    EXPECT_EQ(reqs[1].body, "{\"allow_windows_executable_attachments\":true}");
    EXPECT_EQ(reqs[2].method, "GET");
    // Reading and writing the setting share one path; only the method tells them apart.
    EXPECT_EQ(reqs[2].target, "/plugins/ve/attachment_filter");
    EXPECT_EQ(reqs[3].target, "/ve/out_stat");
    EXPECT_EQ(reqs[4].target, "/ve/in_stat");
    for (int i = 2; i < 5; ++i) EXPECT_EQ(reqs[i].body, "");
    // The server replaces this set on each request, so it describes the moment of the last one,
    // /ve/in_stat. A descriptor outside the baseline would leak into any child process started at
    // that moment.
    for (int fd : srv.inheritableDuringRequest()) EXPECT_TRUE(before.contains(fd)) << "fd " << fd << " (" << srv.targetOf(fd) << ") lacks close-on-exec";
}

TEST_F(RspamdClientTest, RepliesAreDecoded) {
    vqtest::FakeHttpServer srv(sock());
    // One client serves the whole test. Scripting a path again replaces its earlier reply, so each
    // step below sets the answer just before the call that reads it.
    auto c = newClient();
    // Names match exactly first, then in any case; unknown members are ignored.
    srv.Reply("/plugins/ve/attachment_filter", {200, "{\"Allow_Windows_Executable_Attachments\":true,\"x\":[1]}"});
    auto fs = c.GetFilteringSettings(bg);
    ASSERT_TRUE(fs) << fs.error().Message();
    EXPECT_TRUE(fs->AllowWindowsExecutableAttachments);

    srv.Reply("/ve/out_stat", {200, "{\"no_action\":12,\"reject\":3,\"greylist\":7}"});
    auto out = c.GetOutgoingStats(bg);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->NoAction, 12);
    EXPECT_EQ(out->Reject, 3);

    srv.Reply("/ve/in_stat", {200, R"([{"account":"acc1","domains":[{"domain":"a.test","reject":1,"no_action":2},
                                      {"domain":"b.test","reject":0,"no_action":5}]},{"account":"acc2","domains":null}])"});
    auto in = c.GetIncomingStats(bg);
    ASSERT_TRUE(in) << in.error().Message();
    ASSERT_EQ(in->size(), 2u);
    EXPECT_EQ((*in)[0].Account, "acc1");
    ASSERT_EQ((*in)[0].Domains.size(), 2u);
    EXPECT_EQ((*in)[0].Domains[1].Domain, "b.test");
    EXPECT_EQ((*in)[0].Domains[0].Reject, 1);
    EXPECT_EQ((*in)[0].Domains[0].NoAction, 2);
    // A null list decodes to an empty vector and is not a type error, so an account without
    // domains does not fail the whole reply.
    EXPECT_TRUE((*in)[1].Domains.empty());

    srv.Reply("/ve/in_stat", {200, "null"});
    in = c.GetIncomingStats(bg);
    // The variable still held the two accounts of the previous reply, so an empty list here shows
    // that a null reply counts as success and yields a fresh, empty result.
    ASSERT_TRUE(in);
    EXPECT_TRUE(in->empty());
}

TEST_F(RspamdClientTest, FailureStatusesAndBadReplies) {
    // One row is a scripted reply and the exact error it must produce; target also selects which
    // client method is called.
    struct Case {
        std::string target;
        FakeReply reply;
        std::string error;
    };
    const std::string out = "GET http://localhost/ve/out_stat";
    // The rows follow the order of the client's checks. A failure status is reported first, with
    // the "error" member appended if the body is an object that has one. 204 is not a failure
    // status, so its empty body goes on to the decoder and fails there. 302 is reported as a
    // failure and not followed. In the last row the mismatch is at the top level, where there is
    // no field to name, hence the two spaces in "field  of type".
    std::vector<Case> cases = {
        {"/ve/out_stat", {500, "{\"error\":\"backend is down\"}"},
         out + " request to rspamd finished with status code 500, error: backend is down"},
        {"/ve/out_stat", {404, "Not found"}, out + " request to rspamd finished with status code 404"},
        {"/ve/out_stat", {302, ""}, out + " request to rspamd finished with status code 302"},
        // A reply that is JSON but no object is no error body either.
        {"/ve/out_stat", {400, "[\"error\"]"}, out + " request to rspamd finished with status code 400"},
        {"/ve/out_stat", {204, ""}, "failed to decode response body: unexpected end of JSON input"},
        {"/ve/out_stat", {200, "[1]"},
         "failed to decode response body: json: cannot unmarshal array into value of type stat.RspamdOutgoingStatResp"},
        {"/ve/out_stat", {200, "{\"reject\":1.5}"}, "failed to decode response body: json: cannot unmarshal number 1.5 into field reject of type int64"},
        {"/plugins/ve/attachment_filter", {200, "{\"allow_windows_executable_attachments\":\"yes\"}"},
         "failed to decode response body: json: cannot unmarshal string into field allow_windows_executable_attachments of type bool"},
        {"/ve/in_stat", {200, "{}"}, "failed to decode response body: json: cannot unmarshal object into field  of type array"},
    };
    auto c = newClient();
    for (auto& cs : cases) {
        SCOPED_TRACE(cs.error);
        // The server lives for one row, so only that row's reply is scripted. The client outlives
        // it and has to reach the next server on the same path.
        vqtest::FakeHttpServer srv(sock());
        srv.Reply(cs.target, cs.reply);
        // The three getters return different result types, so the error is copied out into one
        // optional that the checks below can share.
        std::optional<vq::core::Error> err;
        if (cs.target == "/ve/out_stat") {
            auto r = c.GetOutgoingStats(bg);
            if (!r) err = r.error();
        } else if (cs.target == "/ve/in_stat") {
            auto r = c.GetIncomingStats(bg);
            if (!r) err = r.error();
        } else {
            auto r = c.GetFilteringSettings(bg);
            if (!r) err = r.error();
        }
        // Guards the dereference below. When it fails it leaves the whole test, so the remaining
        // rows are not run.
        ASSERT_TRUE(err);
        EXPECT_EQ(err->Message(), cs.error);
    }
}

TEST_F(RspamdClientTest, SettingsPostFailsOnlyOnAFailureStatus) {
    vqtest::FakeHttpServer srv(sock());
    auto c = newClient();
    // This call has no result to decode, so a body that would fail the getters is accepted as long
    // as the status is good.
    srv.Reply("/plugins/ve/attachment_filter", {200, "not json at all"});
    EXPECT_TRUE(c.PostExecutableAttachmentsFilteringSettings(bg, false));
    srv.Reply("/plugins/ve/attachment_filter", {403, "{\"error\":\"read only\"}"});
    auto s = c.PostExecutableAttachmentsFilteringSettings(bg, false);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(),
              "POST http://localhost/plugins/ve/attachment_filter request to rspamd finished with status code 403, "
              "error: read only");
}

TEST_F(RspamdClientTest, LearnHamSucceedsWhateverTheStatus) {
    vqtest::FakeHttpServer srv(sock());
    auto c = newClient();
    // 500 and 404 make the getters fail, but a ham report counts as delivered once a reply
    // arrives. The status is only logged, which is why the log is checked below.
    for (int status : {500, 404, 208}) {
        srv.Reply("/learnham", {status, "{\"error\":\"already learned\"}"});
        // The mark limits the search to this round. Without it, the "learnHam results" line of an
        // earlier status would satisfy the check.
        auto mark = vqtest::LogCapture::Get().Mark();
        EXPECT_TRUE(c.LearnHam(bg, "/q/11/22/file", "Subject: x\n\nbody\n"));
        auto log = vqtest::LogCapture::Get().Since(mark);
        EXPECT_THAT(log, HasSubstr("learnHam results"));
        EXPECT_THAT(log, HasSubstr("\"fullPath\": \"/q/11/22/file\""));
        EXPECT_THAT(log, HasSubstr("\"statusCode\": " + std::to_string(status)));
        EXPECT_THAT(log, HasSubstr("\"component\": \"rspamdClient\""));
    }
}

TEST_F(RspamdClientTest, TransportFailures) {
    auto c = newClient();  // nothing listens on the socket
    auto out = c.GetOutgoingStats(bg);
    ASSERT_FALSE(out);
    // Only the prefix is compared because the rest is the real transport's own wording. The fault
    // tests below pin the full text with a fake transport.
    EXPECT_THAT(out.error().Message(), StartsWith("GET http://localhost/ve/out_stat request failed: "));
    auto post = c.PostExecutableAttachmentsFilteringSettings(bg, true);
    ASSERT_FALSE(post);
    EXPECT_THAT(post.error().Message(), StartsWith("POST http://localhost/plugins/ve/attachment_filter request failed: "));
    auto learn = c.LearnHam(bg, "/q/f", "x");
    ASSERT_FALSE(learn);
    // The ham report wraps its errors in its own words, without the method and URL that the other
    // calls put in front.
    EXPECT_THAT(learn.error().Message(), StartsWith("failed to get response from /learnham endpoint: "));

    // The bracket opens an IPv6 host and is never closed, so the URL cannot be parsed and the call
    // fails while building the request, before any connection is tried.
    vq::rspamd::client bad("http://[bad", sock(), vq::helpers::DefaultHTTPClient());
    auto b = bad.GetIncomingStats(bg);
    ASSERT_FALSE(b);
    EXPECT_THAT(b.error().Message(), StartsWith("faield to build GET request: "));
    auto bl = bad.LearnHam(bg, "/q/f", "x");
    ASSERT_FALSE(bl);
    EXPECT_THAT(bl.error().Message(), StartsWith("failed to construct a NewRequestWithContext: "));

    // The reply's head arrived, its body was cut short.
    vqtest::FakeHttpServer srv(sock());
    // The third value would withhold the reply, as the context test below does; here it is false
    // and the 5 cuts the body short.
    srv.Reply("/ve/out_stat", {200, "{\"no_action\":1,\"reject\":2}", false, 5});
    // The client whose calls failed above is used again, so a refused connection must not leave it
    // unusable once a server listens.
    auto cut = c.GetOutgoingStats(bg);
    ASSERT_FALSE(cut);
    EXPECT_THAT(cut.error().Message(), StartsWith("GET http://localhost/ve/out_stat, failed to read body: "));
}

// An empty URL base (stat.rspamdctladdress, as config/dev.yaml has it) builds no request: each
// call keeps its outer text and its cause names the empty setting, and nothing is sent.
TEST(RspamdClientFaultTest, AnEmptyAddressIsTheCauseOfEveryCall) {
    using Call = std::function<std::optional<vq::core::Error>(vq::rspamd::client&)>;
    // Turns each call's own result type into one optional error, empty on success, so that calls
    // with different results fit in one table. The return type is spelled out because the two
    // returns differ in type.
    auto errOf = [](const auto& r) -> std::optional<vq::core::Error> {
        if (r) return std::nullopt;
        return r.error();
    };
    Context bg = Context::Background();
    const std::vector<std::pair<Call, std::string>> cases = {
        {[&](auto& c) { return errOf(c.LearnHam(bg, "/q/f", "x")); }, "failed to construct a NewRequestWithContext: "},
        {[&](auto& c) { return errOf(c.GetOutgoingStats(bg)); }, "faield to build GET request: "},
        {[&](auto& c) { return errOf(c.GetIncomingStats(bg)); }, "faield to build GET request: "},
        {[&](auto& c) { return errOf(c.GetFilteringSettings(bg)); }, "faield to build GET request: "},
        {[&](auto& c) { return errOf(c.PostExecutableAttachmentsFilteringSettings(bg, true)); },
         "faield to build POST request: "},
    };
    for (const auto& [call, prefix] : cases) {
        SCOPED_TRACE(prefix);
        // A new fake for each row, so the check that no request was recorded speaks for this call
        // alone.
        auto http = std::make_shared<vqtest::FakeHTTPClient>();
        // The socket path is filled in, so the empty URL is the only thing that can stop the call.
        vq::rspamd::client c("", "/run/rspamd/controller.sock", http);
        auto err = call(c);
        ASSERT_TRUE(err);
        EXPECT_EQ(err->Message(), prefix + "stat.rspamdctladdress is empty: no rspamd controller URL");
        // The cause can still be matched through the outer text, so a caller can tell a missing
        // setting from an unreachable controller without comparing strings.
        EXPECT_TRUE(vq::core::Is(*err, vq::rspamd::ErrEmptyCtlAddress));
        EXPECT_TRUE(http->Requests().empty());
    }
}

// The texts of a request that got no reply, whatever the transport's reason; the cause stays
// recognisable through the wrapping.
TEST(RspamdClientFaultTest, TransportFailureTexts) {
    using Call = std::function<std::optional<vq::core::Error>(vq::rspamd::client&)>;
    auto errOf = [](const auto& r) -> std::optional<vq::core::Error> {
        if (r) return std::nullopt;
        return r.error();
    };
    struct Case {
        std::string name;
        Call call;
        std::string prefix;
    };
    Context bg = Context::Background();
    std::vector<Case> cases = {
        {"learn ham", [&](auto& c) { return errOf(c.LearnHam(bg, "/q/f", "x")); },
         "failed to get response from /learnham endpoint: "},
        {"outgoing stats", [&](auto& c) { return errOf(c.GetOutgoingStats(bg)); },
         "GET http://localhost/ve/out_stat request failed: "},
        {"incoming stats", [&](auto& c) { return errOf(c.GetIncomingStats(bg)); },
         "GET http://localhost/ve/in_stat request failed: "},
        {"filter settings", [&](auto& c) { return errOf(c.GetFilteringSettings(bg)); },
         "GET http://localhost/plugins/ve/attachment_filter request failed: "},
        {"filter switch", [&](auto& c) { return errOf(c.PostExecutableAttachmentsFilteringSettings(bg, true)); },
         "POST http://localhost/plugins/ve/attachment_filter request failed: "},
    };
    const auto refused = vq::core::Error::Fixed("connection refused");
    // Two causes times five calls give ten runs: an ordinary error and the deadline error must be
    // wrapped in the same way.
    for (const auto& cause : {refused, vq::core::ErrDeadlineExceeded}) {
        for (const auto& cs : cases) {
            SCOPED_TRACE(cs.name + ", " + cause.Message());
            auto http = std::make_shared<vqtest::FakeHTTPClient>();
            http->FailWith(cause);
            vq::rspamd::client c("http://localhost", "/run/rspamd/controller.sock", http);
            auto err = cs.call(c);
            ASSERT_TRUE(err);
            EXPECT_EQ(err->Message(), cs.prefix + cause.Message());
            EXPECT_TRUE(vq::core::Is(*err, cause));
            // The request was built and handed over exactly once, so a failed call is not retried.
            EXPECT_EQ(http->Requests().size(), 1u);
        }
    }
}

// What the transport is asked for: the controller's socket whatever the URL's host, the time
// limit of each kind of call, and the message as the body of the ham report.
TEST(RspamdClientFaultTest, RequestsGoToTheSocketUnderTheirTimeLimits) {
    auto http = std::make_shared<vqtest::FakeHTTPClient>();
    // The one answer serves both calls below: the statistics call decodes it, while the ham report
    // does not need a body of any particular form.
    http->Answer(200, "{\"no_action\":1,\"reject\":0}");
    vq::rspamd::client c("http://localhost", "/run/rspamd/controller.sock", http);
    Context bg = Context::Background();
    // The explicit length keeps the NUL and what follows it: 14 bytes of header and blank line,
    // the NUL, and 5 bytes of body make 20.
    std::string msg("Subject: x\r\n\r\n\0body\n", 20);
    ASSERT_TRUE(c.LearnHam(bg, "/q/f", msg));
    ASSERT_TRUE(c.GetOutgoingStats(bg));
    auto reqs = http->Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].url, "http://localhost/learnham");
    EXPECT_EQ(reqs[0].body, msg);
    // A ham report uploads a whole message and gets 60 seconds; a statistics read gets 5.
    EXPECT_EQ(reqs[0].timeout, 60s);
    EXPECT_EQ(reqs[1].url, "http://localhost/ve/out_stat");
    EXPECT_EQ(reqs[1].timeout, 5s);
    for (const auto& r : reqs) EXPECT_EQ(r.unixSocket, "/run/rspamd/controller.sock");

    // A reply whose body was cut short fails a read, not the ham report.
    vq::helpers::HTTPResponse cut;
    // The status is good and part of the body is present, with the read error set beside it. The
    // client has to look at that error before decoding, or the caller would get a JSON syntax
    // error in place of the real cause.
    cut.statusCode = 200;
    cut.body = "{\"no_a";
    cut.bodyErr = vq::core::ErrUnexpectedEOF;
    http->Answer(cut);
    auto out = c.GetOutgoingStats(bg);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), "GET http://localhost/ve/out_stat, failed to read body: unexpected EOF");
    EXPECT_TRUE(vq::core::Is(out.error(), vq::core::ErrUnexpectedEOF));
    EXPECT_TRUE(c.LearnHam(bg, "/q/f", msg));
}

TEST_F(RspamdClientTest, CallersContextEndsTheRequestAtOnce) {
    vqtest::FakeHttpServer srv(sock());
    // The last value makes the server take the request and stay silent, so only the caller's
    // context or the client's own time limit can end the call.
    srv.Reply("/ve/in_stat", {200, "", true});
    srv.Reply("/learnham", {200, "", true});
    auto c = newClient();

    auto [ctx, cancel] = Context::WithTimeout(bg, 200ms);
    auto start = std::chrono::steady_clock::now();
    auto r = c.GetIncomingStats(ctx);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "GET http://localhost/ve/in_stat request failed: context deadline exceeded");
    EXPECT_TRUE(vq::core::Is(r.error(), vq::core::ErrDeadlineExceeded));
    // The client's own limit for this call is 5 seconds, so returning within 900 ms shows that the
    // 200 ms context ended it.
    EXPECT_LT(took, 900ms);
    cancel();

    auto [ctx2, cancel2] = Context::WithCancel(bg);
    // The pause lets the request get under way before it is cancelled. The cancel function is
    // copied into the thread under its own name.
    std::thread canceller([&, cancel2 = cancel2] {
        std::this_thread::sleep_for(100ms);
        cancel2();
    });
    start = std::chrono::steady_clock::now();
    auto s = c.LearnHam(ctx2, "/q/f", "Subject: x\n\nbody\n");
    took = std::chrono::steady_clock::now() - start;
    // Joined before the assertions, because a failing ASSERT returns from the test and destroying
    // a thread that is still joinable terminates the program.
    canceller.join();
    ASSERT_FALSE(s);
    // Cancelling and running out of time stay distinct: the first call reported the deadline, this
    // one the cancellation.
    EXPECT_EQ(s.error().Message(), "failed to get response from /learnham endpoint: context canceled");
    EXPECT_TRUE(vq::core::Is(s.error(), vq::core::ErrCanceled));
    // Without the cancel, this call could wait for its full 60 seconds.
    EXPECT_LT(took, 900ms);

    // An already ended context sends nothing.
    size_t seen = srv.requests().size();
    // The context was cancelled above. No reply is scripted for this path, so a request that was
    // sent would fail too, with 404; the unchanged request count is what proves nothing went out.
    EXPECT_FALSE(c.GetOutgoingStats(ctx2));
    EXPECT_EQ(srv.requests().size(), seen);
}

TEST(RspamdStatTest, OutgoingEmpty) {
    struct Case {
        int64_t noAction, reject;
        bool empty;
    };
    // Either counter alone is enough to make the statistics non-empty; only two zeros count as
    // empty.
    for (auto c : {Case{0, 0, true}, Case{1, 0, false}, Case{0, 1, false}, Case{4, 9, false}}) {
        vq::rspamd::RspamdOutgoingStatResp r{c.noAction, c.reject};
        EXPECT_EQ(r.Empty(), c.empty) << c.noAction << "," << c.reject;
    }
}

TEST(MemoryClientTest, KeepsTheSwitchAndReportsNothing) {
    vqtest::LogCapture::Get();
    // Taken before the client is built, so the log read at the end covers every call in this test.
    auto mark = vqtest::LogCapture::Get().Mark();
    vq::rspamd::MemoryClient m;
    Context bg = Context::Background();
    auto fs = m.GetFilteringSettings(bg);
    ASSERT_TRUE(fs);
    // The switch starts off; the next two calls show that a posted value is kept and read back
    // from the same object.
    EXPECT_FALSE(fs->AllowWindowsExecutableAttachments);
    ASSERT_TRUE(m.PostExecutableAttachmentsFilteringSettings(bg, true));
    fs = m.GetFilteringSettings(bg);
    ASSERT_TRUE(fs);
    EXPECT_TRUE(fs->AllowWindowsExecutableAttachments);
    auto out = m.GetOutgoingStats(bg);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->Empty());
    auto in = m.GetIncomingStats(bg);
    ASSERT_TRUE(in);
    EXPECT_TRUE(in->empty());
    EXPECT_TRUE(m.LearnHam(bg, "/q/aa/bb/id", "x"));
    auto log = vqtest::LogCapture::Get().Since(mark);
    EXPECT_THAT(log, HasSubstr("\"component\": \"rspamd.MemoryClient\""));
    EXPECT_THAT(log, HasSubstr("GetExecutableFileFilteringSettings"));
    EXPECT_THAT(log, HasSubstr("\"allowWindowsExecutableAttachments\": true"));
    // The result is logged as compact JSON under its wire name, while the posted value appears as
    // a separate field in camel case.
    EXPECT_THAT(log, HasSubstr("\"response\": {\"allow_windows_executable_attachments\":true}"));
    EXPECT_THAT(log, HasSubstr("GetOutgoingStats"));
    EXPECT_THAT(log, HasSubstr("GetIncomingStats"));
    EXPECT_THAT(log, HasSubstr("\"fullPath\": \"/q/aa/bb/id\""));
}

TEST(NewClientTest, MockSwitchPicksTheMemoryClient) {
    vqtest::LogCapture::Get();
    auto mark = vqtest::LogCapture::Get().Mark();
    vq::config::StatConfig stat;
    // Both addresses are set for both calls, so the second argument alone decides which client is
    // built.
    stat.RspamdCtlAddress = "http://localhost";
    stat.RspamdSocketAddress = "/run/rspamd/controller.sock";
    auto m = vq::rspamd::detail::newClient(stat, "yes");
    // The factory returns a base pointer; the cast gives null for any other class and for a null
    // result, so one check covers both.
    EXPECT_NE(dynamic_cast<vq::rspamd::MemoryClient*>(m.get()), nullptr);
    EXPECT_THAT(vqtest::LogCapture::Get().Since(mark), HasSubstr("initializing mock rspamd client"));
    auto r = vq::rspamd::detail::newClient(stat, "");
    EXPECT_NE(dynamic_cast<vq::rspamd::client*>(r.get()), nullptr);
}

// Each call builds its own client from the settings it is given; nothing is kept from an
// earlier call.
TEST_F(RspamdClientTest, NewClientSpeaksToTheSocketOfItsOwnSettings) {
    vqtest::FakeHttpServer first(dir_ / "first.sock");
    vqtest::FakeHttpServer second(dir_ / "second.sock");
    first.Reply("/ve/out_stat", {200, "{\"no_action\":1,\"reject\":0}"});
    second.Reply("/ve/out_stat", {200, "{\"no_action\":2,\"reject\":0}"});
    vq::config::StatConfig stat;
    stat.RspamdCtlAddress = "http://localhost";
    stat.RspamdSocketAddress = dir_ / "first.sock";
    auto a = vq::rspamd::detail::newClient(stat, "");
    // The same settings object is changed after the first client was built from it, so that client
    // must have kept its own socket path.
    stat.RspamdSocketAddress = dir_ / "second.sock";
    auto b = vq::rspamd::detail::newClient(stat, "");
    // Both clients exist before either is used. If they shared a client or a socket path, both
    // counts would be equal instead of 1 and 2.
    auto ra = a->GetOutgoingStats(bg);
    auto rb = b->GetOutgoingStats(bg);
    ASSERT_TRUE(ra);
    ASSERT_TRUE(rb);
    EXPECT_EQ(ra->NoAction, 1);
    EXPECT_EQ(rb->NoAction, 2);
}

}  // namespace
