// The identification and guard steps on requests made in process, with a user provider of the
// test's own where the peer matters.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apiserver/conns.h"
#include "auth/jwt.h"
#include "support.h"

using namespace apitest;
namespace api = vq::apiserver;

namespace {

// Maps the registry entry's uid to a name, like the host database would.
class fakeProvider : public vq::users::UserProvider {
public:
    // A null connection stands for a peer that is not on the unix socket and gives the "wrong
    // connection type" error the tests look for. Of the uids, only 0 and 1001 have names; any
    // other, such as 4242, fails with the uid in the message.
    vq::core::Result<std::string> LookupUser(const vq::users::UnixConn* c) const override {
        if (!c) return vq::core::Fail(vq::users::ErrWrongConnectionType);
        if (c->cred->uid == 0) return std::string("root");
        if (c->cred->uid == 1001) return std::string("alice");
        return vq::core::Fail("failed to get user by uid " + std::to_string(c->cred->uid) + ": user: unknown userid");
    }
};

// Calls the steps directly, without a server or a router. The fixture and the steps share one
// connection registry, so an entry added by fromUnix() is what a step finds when it looks up the
// request's peer.
struct Guards : ::testing::Test {
    // The order matters: the secret must be on disk before it is loaded, and the loaded value goes
    // into the steps when they are built.
    void SetUp() override {
        vq::instr::log::InitLogger("info", false, {dir / "log"});
        vqtest::WriteFile(dir / "secret", kSecret);
        // An empty path is how tokens are switched off, so the derived fixture only has to change
        // jwtOn.
        std::string secret = api::LoadJWTSecret(*vq::helpers::SystemFileOps(), jwtOn ? dir / "secret" : "",
                                                vq::instr::log::Instance());
        steps = std::make_unique<api::Steps>(kFilterToken, secret, std::make_shared<fakeProvider>(), dir / "quarantine.env",
                                             conns, vq::core::SystemClock());
    }
    // A request from a unix peer with this uid (registered like an accepted connection).
    FakeRequest fromUnix(uid_t uid, const std::string& target = "/x") {
        // The same key goes into the registry and into the request, which ties the two together:
        // uid 1001 gives "guard-1001" in both places.
        std::string key = "guard-" + std::to_string(uid);
        auto c = std::make_shared<vq::users::UnixConn>();
        // No socket is opened for this number; the provider above looks only at the uid in the
        // credentials.
        c->fd = 99;
        c->cred = vq::users::PeerCred{1, uid, uid};
        conns->set(key, c);
        return FakeRequest("GET", target, "", key);
    }
    // Signed with the secret that SetUp wrote to the file, so the signature is valid and the
    // claims alone decide the outcome.
    std::string bearer(const std::string& payload) { return "Bearer " + token(kSecret, payload); }
    // The token expires 300 seconds from now, well after the test ends. The values are pasted in
    // unescaped, so they must not contain quotes or backslashes.
    std::string claims(const std::string& sub, const std::string& role) {
        return R"({"sub":")" + sub + R"(","role":")" + role + R"(","exp":)" + std::to_string(now() + 300) + "}";
    }

    // Read once in SetUp, so it has to be changed before that runs.
    bool jwtOn = true;
    vqtest::ScratchDir dir;
    std::shared_ptr<api::connRegistry> conns = std::make_shared<api::connRegistry>();
    std::unique_ptr<api::Steps> steps;
    RecordingWriter w;
};

// Sets the flag before the base SetUp, which has already loaded the secret by the time it returns.
struct GuardsWithoutJWT : Guards {
    void SetUp() override {
        jwtOn = false;
        Guards::SetUp();
    }
};

}  // namespace

// The word before the token is not compared, only its length counts. "1234567" is exactly seven
// bytes and leaves no token, hence 406; "Bearer x" leaves "x" and gets 401; "anyth!n" is also
// seven bytes, so the right token after it passes. The rest must match to the byte, and a trailing
// space is enough to refuse it.
TEST_F(Guards, FilterTokenTakesEverythingAfterTheFirstSevenBytes) {
    struct Case {
        std::string header;
        int status;
        std::string err;
    } cases[] = {
        {"", 406, "wrong auth header size"},
        {"1234567", 406, "wrong auth header size"},
        {"Bearer x", 401, "unexpected token"},
        {"Bearer " + kFilterToken, 200, ""},
        {"anyth!n" + kFilterToken, 200, ""},
        {"Bearer " + kFilterToken + " ", 401, "unexpected token"},
        {"Bearer " + kFilterToken.substr(1), 401, "unexpected token"},
    };
    for (const auto& c : cases) {
        FakeRequest f("POST", "/emails");
        // An empty string in the table means the header is absent, not present with an empty
        // value.
        if (!c.header.empty()) f.r.header.Set("Authorization", c.header);
        auto res = steps->isRspamd(w, f.r);
        EXPECT_EQ(res.status, c.status) << c.header;
        EXPECT_EQ(res.err ? res.err->Message() : "", c.err) << c.header;
    }
}

// The value is compared as it stands: letter case, a parameter or a leading space each make it
// wrong. The PUT row shows that another method passes with a different type.
TEST_F(Guards, ContentTypeMustBeExactlyOctetStreamForPost) {
    struct Case {
        std::string method, type;
        int status;
    } cases[] = {
        {"POST", "application/octet-stream", 200},
        {"POST", "Application/Octet-Stream", 400},
        {"POST", "application/octet-stream; charset=utf-8", 400},
        {"POST", " application/octet-stream", 400},
        {"POST", "", 400},
        {"PUT", "text/plain", 200},
    };
    for (const auto& c : cases) {
        FakeRequest f(c.method, "/emails");
        if (!c.type.empty()) f.r.header.Set("Content-Type", c.type);
        auto res = steps->isValidContentType(w, f.r);
        EXPECT_EQ(res.status, c.status) << c.method << " " << c.type;
        // A missing header is reported like a wrong one, with nothing between the quotes.
        if (c.status == 400) {
            EXPECT_EQ(res.err->Message(), "wrong Content-type '" + c.type + "'");
        }
    }
}

TEST_F(Guards, PeerIdentityAndForgedHeaders) {
    auto root = fromUnix(0);
    // Two spellings of the user header are added so that the check on Values() proves replacement:
    // had the step only appended its name, or removed one spelling, more than "root" would be
    // left.
    root.r.header.Add("TQ-Defined-User-Uid", "mallory");
    root.r.header.Add("tq-defined-user-uid", "mallory2");
    root.r.header.Add("Tq-Defined-Role", "admin");
    root.r.header.Add("TQ-AUTH-VIA", "jwt");
    EXPECT_EQ(steps->propagateAccountName(w, root.r).status, 200);
    EXPECT_EQ(root.r.header.Values(api::kUserUIDHeader), std::vector<std::string>{"root"});
    EXPECT_FALSE(root.r.header.Has(api::kRoleHeader));
    EXPECT_FALSE(root.r.header.Has(api::kAuthViaHeader));
    // isRoot reads the headers that propagateAccountName left, so the order of the two calls
    // matters. The role header is gone by now, so the name alone lets this request through.
    EXPECT_EQ(steps->isRoot(w, root.r).status, 200);

    auto alice = fromUnix(1001);
    // The forged "root" is overwritten with the peer's real name, and the refusal below therefore
    // speaks of alice.
    alice.r.header.Set(api::kUserUIDHeader, "root");
    ASSERT_EQ(steps->propagateAccountName(w, alice.r).status, 200);
    auto refused = steps->isRoot(w, alice.r);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.err->Message(), "alice is not a root user: Forbidden");

    // A uid without a name is refused with 401, and the provider's own text stays inside the
    // step's message.
    auto unknown = fromUnix(4242);
    auto res = steps->propagateAccountName(w, unknown.r);
    EXPECT_EQ(res.status, 401);
    EXPECT_NE(res.err->Message().find("failed to get user by uid 4242"), std::string::npos);

    // Made without a registry key, as for a TCP peer, so there are no credentials to look up and
    // no token either.
    FakeRequest tcp("GET", "/x");
    auto t = steps->propagateAccountName(w, tcp.r);
    EXPECT_EQ(t.status, 401);
    EXPECT_EQ(t.err->Message(), "wrong connection type");
}

// The admin role turns any subject into root, so alice with "admin" acts as "root". The subject
// "root" without that role is refused, while "Root" passes because the comparison respects letter
// case.
TEST_F(Guards, BearerTokenDecidesAlone) {
    struct Case {
        std::string name, claims;
        int identify;  // status of propagateAccountName
        // The values expected in the headers afterwards; left empty in the refused rows, where
        // they are not checked.
        std::string user, role;
    } cases[] = {
        {"admin alice acts as root", claims("alice", "admin"), 200, "root", "admin"},
        {"plain user", claims("alice", "user"), 200, "alice", "user"},
        {"no role", claims("alice", ""), 200, "alice", ""},
        {"root without admin", claims("root", "user"), 401, "", ""},
        {"root with empty role", claims("root", ""), 401, "", ""},
        {"Root is just a name", claims("Root", "user"), 200, "Root", "user"},
    };
    for (const auto& c : cases) {
        auto f = fromUnix(0);  // even the root peer does not fall back to its credentials
        f.r.header.Set("Authorization", bearer(c.claims));
        auto res = steps->propagateAccountName(w, f.r);
        EXPECT_EQ(res.status, c.identify) << c.name;
        if (c.identify != 200) {
            EXPECT_EQ(res.err->Message(), "JWT auth failed: non-admin JWT cannot impersonate \"root\"") << c.name;
            // The error must also be recognisable by its identity, not only by its text, so that
            // callers can test for it.
            EXPECT_TRUE(vq::core::Is(*res.err, api::ErrJWTAuthFailed));
            continue;
        }
        EXPECT_EQ(f.r.header.Get(api::kUserUIDHeader), c.user) << c.name;
        EXPECT_EQ(f.r.header.Get(api::kRoleHeader), c.role) << c.name;
        EXPECT_EQ(f.r.header.Get(api::kAuthViaHeader), "jwt") << c.name;
    }
    auto expired = fromUnix(0);
    // An expiry of 1 is one second after the epoch. The claims would otherwise be accepted and the
    // peer is root, so a 200 here would mean that the expiry was ignored or that the step fell
    // back to the peer.
    expired.r.header.Set("Authorization", bearer(R"({"sub":"root","role":"admin","exp":1})"));
    auto res = steps->propagateAccountName(w, expired.r);
    EXPECT_EQ(res.status, 401);
    // Both errors must be found in the same result: the specific cause and the general failure
    // around it.
    EXPECT_TRUE(vq::core::Is(*res.err, vq::auth::ErrJWTExpired));
    EXPECT_TRUE(vq::core::Is(*res.err, api::ErrJWTAuthFailed));
}

TEST_F(Guards, PermitIsForRootAndTheOwner) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string account;
        int status;
    } cases[] = {
        {"root", {{api::kUserUIDHeader, "root"}}, "bob", 200},
        {"owner", {{api::kUserUIDHeader, "alice"}}, "alice", 200},
        {"other", {{api::kUserUIDHeader, "alice"}}, "bob", 403},
        {"case differs", {{api::kUserUIDHeader, "alice"}}, "Alice", 403},
        {"nobody identified", {}, "alice", 403},
    };
    for (const auto& c : cases) {
        FakeRequest f("GET", "/accounts/" + c.account + "/emails");
        // No router runs here, so the path parameter is set by hand; isPermit compares this value
        // with the user header.
        f.r.params = {{"accountName", c.account}};
        // Written directly instead of through propagateAccountName, so each row controls exactly
        // what isPermit sees.
        for (auto& [k, v] : c.headers) f.r.header.Set(k, v);
        auto res = steps->isPermit(w, f.r);
        EXPECT_EQ(res.status, c.status) << c.name;
        // The message names the account first and the user second, as in 'bob', 'alice'; with
        // nobody identified the second is empty.
        if (c.status == 403) {
            EXPECT_EQ(res.err->Message(), "accountName and userName are not equal: '" + c.account + "', '" +
                                              (c.headers.empty() ? "" : c.headers[0].second) + "'");
        }
    }
    // An admin token passes isRoot by its role as well as by its user name.
    FakeRequest jwt("GET", "/x");
    jwt.r.header.Set(api::kUserUIDHeader, "somebody");
    jwt.r.header.Set(api::kRoleHeader, "admin");
    jwt.r.header.Set(api::kAuthViaHeader, "jwt");
    EXPECT_EQ(steps->isRoot(w, jwt.r).status, 200);
    // The role counts only together with the "jwt" mark. Without it the same request is judged by
    // its name, and "somebody" is refused.
    jwt.r.header.Del(api::kAuthViaHeader);
    EXPECT_EQ(steps->isRoot(w, jwt.r).status, 403);
}

// The token is validly signed and claims root with the admin role, yet the peer's uid decides and
// gives alice. Over TCP there is no peer to fall back on, so the same token ends in an error.
TEST_F(GuardsWithoutJWT, BearerHeaderIsIgnoredWhenTokensAreOff) {
    auto f = fromUnix(1001);
    f.r.header.Set("Authorization", bearer(claims("root", "admin")));
    EXPECT_EQ(steps->propagateAccountName(w, f.r).status, 200);
    EXPECT_EQ(f.r.header.Get(api::kUserUIDHeader), "alice");
    FakeRequest tcp("GET", "/x");
    tcp.r.header.Set("Authorization", bearer(claims("root", "admin")));
    EXPECT_EQ(steps->propagateAccountName(w, tcp.r).err->Message(), "wrong connection type");
}

TEST(GuardsSecret, HowTheSecretFileStandsIsLogged) {
    vqtest::ScratchDir d;
    vq::instr::log::InitLogger("info", false, {d / "log"});
    // Nine bytes, the count that the message checked at the end must report.
    vqtest::WriteFile(d / "short", "too short");
    // The line ending after the secret must not keep it from being loaded.
    vqtest::WriteFile(d / "good", kSecret + "\r\n");
    struct Case {
        std::string path, line;
    } cases[] = {
        {"", "JWT auth disabled: jwtSecretFile is empty"},
        {d / "missing", "JWT auth disabled: secret file not yet provisioned"},
        {d / "short", "JWT auth disabled: failed to load secret"},
        {d / "good", "JWT auth enabled"},
    };
    for (const auto& c : cases) {
        api::ServerSettings set;
        set.Server.RspamdToken = kFilterToken;
        set.Server.JWTSecretFile = c.path;
        // A missing or short secret only turns tokens off; the server must still be created in
        // every row.
        ASSERT_TRUE(api::NewAPIHTTPServer(set, apitest::CompleteDeps()));
        // The log grows from row to row, but no expected line is contained in another, so an
        // earlier row cannot satisfy a later one.
        EXPECT_NE(vqtest::ReadFile(d / "log").find(c.line), std::string::npos) << c.path;
    }
    std::string log = vqtest::ReadFile(d / "log");
    EXPECT_NE(log.find("JWT secret too short: got 9 bytes, need >= 32"), std::string::npos) << log;
    // The secret itself must not appear anywhere in the log, even after it has been loaded.
    EXPECT_EQ(log.find(kSecret), std::string::npos);
}

// Whoever may read the file can sign an admin's token; whoever may write it can put in a secret
// of their own for the next start. Each is warned about with the file's mode.
TEST(GuardsSecret, ASecretOthersCanReadOrWriteIsWarnedAboutWithItsMode) {
    vqtest::ScratchDir d;
    vq::instr::log::InitLogger("info", false, {d / "log"});
    struct Case {
        mode_t mode;
        // Readable means a read bit for group or others (044), writable a write bit (022). So 0640
        // is only readable, 0602 only writable and 0660 both; the owner's bits never count.
        bool readable, writable;
    } cases[] = {{0600, false, false}, {0400, false, false}, {0640, true, false}, {0604, true, false},
                 {0644, true, false},  {0602, false, true},  {0620, false, true}, {0622, false, true},
                 {0666, true, true},   {0660, true, true}};
    for (const auto& c : cases) {
        std::string path = d / fmt::format("secret-{:o}", c.mode);
        vqtest::WriteFile(path, kSecret);
        // The mode is set explicitly because the one a new file gets depends on the umask.
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        // Marks the end of the log so far, so that only the lines this row adds are searched.
        size_t before = vqtest::ReadFile(d / "log").size();
        // The warning does not stop the loading: the secret comes back whole whatever the mode.
        EXPECT_EQ(api::LoadJWTSecret(*vq::helpers::SystemFileOps(), path, vq::instr::log::Instance()), kSecret);
        std::string logged = vqtest::ReadFile(d / "log").substr(before);
        // The mode is padded to four octal digits, as in "0640", and the newline at the end ties
        // the match to the end of the log line.
        const std::string fields = fmt::format("\t{{\"path\": \"{}\", \"mode\": \"{:04o}\"}}\n", path, c.mode);
        SCOPED_TRACE(fmt::format("{:o}\n{}", c.mode, logged));
        // Compared with the flag instead of merely expected, so a warning that should not be there
        // fails the row too.
        EXPECT_EQ(logged.find("\tWARN\tJWT secret file is readable by group or others" + fields) != std::string::npos,
                  c.readable);
        EXPECT_EQ(logged.find("\tWARN\tJWT secret file is writable by group or others" + fields) != std::string::npos,
                  c.writable);
    }
}
