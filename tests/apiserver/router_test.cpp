// Routing, the chain's response convention, panic recovery and the route table, in process.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "apiserver/middleware.h"
#include "apiserver/responder.h"
#include "support.h"
#include "support/fake_clock.h"

using namespace apitest;
namespace api = vq::apiserver;
using vq::core::Error;

namespace {

// Builds a handler that answers 200 with its own name followed by " key=value" for each bound path
// parameter. One body check therefore shows both which route won and what it captured:
// "/accounts/bob/emails/e-1" gives "email accountName=bob emailID=e-1".
api::Handler tag(std::string name) {
    // The name is captured by copy because the router keeps the handler after tag() has returned.
    return [name](api::ResponseWriter& w, api::Request& r) {
        std::string out = name;
        for (auto& [k, v] : r.params) out += " " + k + "=" + v;
        w.WriteHeader(200);
        (void)w.Write(out);
    };
}

// Sends one request through the router without a socket and returns the recorder by value, so
// status, body and sent headers can be inspected after the request object is gone. An exception
// that the router lets through reaches the caller, which the abort check in the panic test relies
// on.
RecordingWriter serve(const api::Router& router, const std::string& method, const std::string& target) {
    FakeRequest f(method, target);
    RecordingWriter w;
    router.ServeHTTP(w, f.r);
    return w;
}

}  // namespace

TEST(Router, MatchesSegmentsStaticFirstAndAnswers404And405) {
    api::Router r;
    r.Handle("GET", "/accounts", tag("list"));
    r.Handle("GET", "/accounts/settings/default", tag("defaults"));
    // This route overlaps the static one above. "/accounts/settings/default" must go to the static
    // route, while "/accounts/settings/settings" shares its first two segments, fails on the last
    // and must still land here with accountName=settings. A router that commits to the static
    // branch without falling back would answer 404.
    r.Handle("GET", "/accounts/{accountName}/settings", tag("get"));
    r.Handle("PUT", "/accounts/{accountName}/settings", tag("put"));
    r.Handle("GET", "/accounts/{accountName}/emails/{emailID}", tag("email"));
    // The empty method accepts GET and POST alike in the cases below. "*" binds the rest of the
    // path, slashes included, and may be empty: "/pprof/" gives "*=", but "/pprof" without the
    // slash is a 404.
    r.Handle("", "/pprof/*", tag("rest"));
    // The table also fixes how parameters are decoded and how misses look. "b%20b" is bound as "b
    // b", whereas "a%2Fb" stays encoded. A trailing slash makes a different path, so "/accounts/"
    // is a 404. A 404 carries a text body; a 405, where the path exists under another method,
    // carries none.
    struct Case {
        std::string method, target;
        int status;
        std::string body;
    } cases[] = {
        {"GET", "/accounts", 200, "list"},
        {"GET", "/accounts/settings/default", 200, "defaults"},
        {"GET", "/accounts/settings/settings", 200, "get accountName=settings"},
        {"GET", "/accounts/bob/settings", 200, "get accountName=bob"},
        {"PUT", "/accounts/bob/settings?x=1", 200, "put accountName=bob"},
        {"GET", "/accounts/bob/emails/e-1", 200, "email accountName=bob emailID=e-1"},
        {"GET", "/accounts/b%20b/settings", 200, "get accountName=b b"},
        {"GET", "/accounts/a%2Fb/settings", 200, "get accountName=a%2Fb"},  // an escaped "/" never splits a segment
        {"POST", "/pprof/heap/deep", 200, "rest *=heap/deep"},
        {"GET", "/pprof/", 200, "rest *="},
        {"GET", "/accounts/", 404, "404 page not found\n"},
        {"GET", "/accounts/bob/settings/", 404, "404 page not found\n"},
        {"GET", "/pprof", 404, "404 page not found\n"},
        {"GET", "/nowhere", 404, "404 page not found\n"},
        {"DELETE", "/accounts", 405, ""},
        {"DELETE", "/accounts/bob/settings", 405, ""},
    };
    for (const auto& c : cases) {
        auto w = serve(r, c.method, c.target);
        EXPECT_EQ(w.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(w.body, c.body) << c.method << " " << c.target;
    }
    // A 405 names the methods the path does have. Comparing whole vectors also fixes the order and
    // the form: GET and PUT come as two separate header values, not as one joined string.
    EXPECT_EQ(serve(r, "DELETE", "/accounts").sent.Values("Allow"), std::vector<std::string>{"GET"});
    EXPECT_EQ(serve(r, "POST", "/accounts/x/settings").sent.Values("Allow"), (std::vector<std::string>{"GET", "PUT"}));
}

TEST(Router, GlobalMiddlewaresWrapUnmatchedRequestsToo) {
    api::Router r;
    std::vector<std::string> seen;
    // Makes a middleware that notes its name before calling the next handler, so the order of the
    // entries is the order of nesting. The name is copied into both inner lambdas, which outlive
    // this call; only the vector is shared by reference.
    auto mw = [&](std::string name) -> api::Middleware {
        return [&seen, name](api::Handler next) -> api::Handler {
            return [&seen, name, next](api::ResponseWriter& w, api::Request& req) {
                seen.push_back(name);
                next(w, req);
            };
        };
    };
    // The middleware added first is the outermost, hence "outer" is noted before "inner".
    r.Use(mw("outer"));
    r.Use(mw("inner"));
    r.Handle("GET", "/x", tag("x"));
    serve(r, "GET", "/x");
    // No route has this path, and the next request uses a method "/x" lacks. Both must still pass
    // through the two middlewares, so three requests leave six entries.
    serve(r, "GET", "/missing");
    serve(r, "POST", "/x");
    EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner", "outer", "inner", "outer", "inner"}));
    api::Router copy = r;  // copies route through their own tables
    EXPECT_EQ(serve(copy, "GET", "/x").body, "x");
}

TEST(Router, PathsJoinAndClean) {
    // The version is joined to "/quarantine/api" and the result is cleaned: a trailing slash goes,
    // an empty version leaves no slash behind, and ".." is resolved, so "../v1" removes the "api"
    // segment.
    EXPECT_EQ(api::BasePath("v1"), "/quarantine/api/v1");
    EXPECT_EQ(api::BasePath("v1/"), "/quarantine/api/v1");
    EXPECT_EQ(api::BasePath(""), "/quarantine/api");
    EXPECT_EQ(api::BasePath("2"), "/quarantine/api/2");
    EXPECT_EQ(api::BasePath("../v1"), "/quarantine/v1");
    // JoinPath puts exactly one slash between the parts, whether or not the second one brings its
    // own, as the next check without a leading slash shows.
    EXPECT_EQ(api::JoinPath(api::BasePath("2"), "/emails"), "/quarantine/api/2/emails");
    EXPECT_EQ(api::JoinPath(api::BasePath("v1"), "settings"), "/quarantine/api/v1/settings");
    EXPECT_EQ(api::JoinPath(api::BasePath(""), "/emails"), "/quarantine/api/emails");
}

// The table cases and the refusal after them feed one vector of samples, which is checked by index
// at the end. Reordering or inserting cases therefore means adjusting those indexes and the
// expected count.
TEST(Chain, WritesStatusTypeAndBodyByTheConvention) {
    vqtest::ScratchDir d;
    vq::instr::log::InitLogger("info", false, {d / "log"});
    std::vector<api::APICallSample> samples;
    auto sink = [&](const api::APICallSample& s) { samples.push_back(s); };
    auto obj = boost::json::value{{"a", "<&>"}, {"b", 1}};
    // The cases spell out the convention: an object without an error is sent as indented JSON; an
    // object with an error sends the status and the content type but an empty body; a result
    // without an object sends the status alone, with no content type.
    struct Case {
        std::string name;
        api::HandlerResult result;
        int status;
        std::string contentType, body;
    } cases[] = {
        {"object", {obj, 200, std::nullopt}, 200, "application/json", "{\n    \"a\": \"\\u003c\\u0026\\u003e\",\n    \"b\": 1\n}"},
        {"object with an error", {obj, 500, Error::New("boom")}, 500, "application/json", ""},
        {"refusal", api::Refuse(403, Error::New("no")), 403, "", ""},
        {"no object", {std::nullopt, 201, std::nullopt}, 201, "", ""},
    };
    // Each request takes 7 ms of the clock that times it.
    auto clock = std::make_shared<vqtest::FakeClock>();
    for (const auto& c : cases) {
        bool stepRan = false;
        // The step identifies the caller; the name the client sent is gone before it runs.
        auto h = api::chain({[&](api::ResponseWriter&, api::Request& req) {
                                 stepRan = true;
                                 EXPECT_FALSE(req.header.Has(api::kUserUIDHeader)) << c.name;
                                 // The name set here is what the call sample must report as
                                 // userName, in place of the "mallory" sent with the request.
                                 req.header.Set(api::kUserUIDHeader, "alice");
                                 clock->Advance(std::chrono::milliseconds(7));
                                 return api::Pass();
                             },
                             [&](api::ResponseWriter&, api::Request&) { return c.result; }},
                            vq::instr::log::Instance(), sink, clock);
        // "ids" is given twice, with another parameter in between, to show that the sample joins
        // repeated values in order: "a,b". The endpoint in the sample is the path without this
        // query.
        FakeRequest f("GET", "/x?ids=a&limit=5&ids=b");
        f.r.header.Set(api::kUserUIDHeader, "mallory");
        RecordingWriter w;
        h(w, f.r);
        EXPECT_EQ(w.status, c.status) << c.name;
        EXPECT_EQ(w.sent.Get("Content-Type"), c.contentType) << c.name;
        EXPECT_EQ(w.body, c.body) << c.name;
        EXPECT_TRUE(stepRan) << c.name;
    }
    // A refusing step ends the chain: its status goes out and the handler never runs.
    bool handlerRan = false;
    auto refused = api::chain({[](api::ResponseWriter&, api::Request&) { return api::Refuse(406, Error::New("size")); },
                               [&](api::ResponseWriter&, api::Request&) {
                                   handlerRan = true;
                                   return api::HandlerResult{boost::json::value{{"x", 1}}, 200, std::nullopt};
                               }},
                              vq::instr::log::Instance(), sink, clock);
    FakeRequest f("GET", "/y");
    RecordingWriter w;
    refused(w, f.r);
    EXPECT_EQ(w.status, 406);
    EXPECT_FALSE(handlerRan);
    EXPECT_FALSE(w.sent.Has("Content-Type"));
    // Four table cases and one refusal. This is an ASSERT because the checks below index up to
    // samples[4], which would read past the end of a shorter vector.
    ASSERT_EQ(samples.size(), 5u);
    EXPECT_EQ(samples[0].endpoint, "/x");
    EXPECT_EQ(samples[0].userName, "alice");
    EXPECT_EQ(samples[0].params, (std::map<std::string, std::string>{{"ids", "a,b"}, {"limit", "5"}}));
    EXPECT_EQ(samples[0].duration, 7);
    EXPECT_EQ(samples[4].duration, 0) << "the refusal took no time of the clock";
    EXPECT_EQ(samples[2].statusCode, 403);
    std::string log = vqtest::ReadFile(d / "log");
    // Unlike the sample's endpoint, the log line keeps the query. It must also hold the error
    // text, which the client did not get in the body.
    EXPECT_NE(log.find("\"error\": \"boom\", \"method\": \"GET\", \"URI\": \"/x?ids=a&limit=5&ids=b\", \"status\": 500"),
              std::string::npos)
        << log;
}

// The recovery middleware and the chain share one sink and one logger, so a panic accounted for in
// both places would show up here as a second sample or a second log line.
TEST(Chain, PanicAnswers503WithOneLogLineAndOneSample) {
    vqtest::ScratchDir d;
    vq::instr::log::InitLogger("info", false, {d / "log"});
    std::vector<api::APICallSample> samples;
    auto sink = [&](const api::APICallSample& s) { samples.push_back(s); };
    api::Router r;
    auto clock = vq::core::SystemClock();
    // Added first, so it encloses the sentry middleware as well as the handler, and an exception
    // from the handler crosses the sentry layer before it is turned into the 503.
    r.Use(api::recoverMiddleware(vq::instr::log::Instance(), sink, clock));
    r.Use(api::sentryMiddleware());
    r.Handle("GET", "/boom", api::chain({[](api::ResponseWriter&, api::Request&) -> api::HandlerResult {
                                            throw std::runtime_error("nil map");
                                        }},
                                        vq::instr::log::Instance(), sink, clock));
    // Registered without a chain, so just the two middlewares stand between this throw and the
    // caller of serve().
    r.Handle("GET", "/abort", [](api::ResponseWriter&, api::Request&) { throw api::AbortHandler{}; });
    auto w = serve(r, "GET", "/boom");
    EXPECT_EQ(w.status, 503);
    EXPECT_EQ(w.body, "");
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].statusCode, 503);
    EXPECT_EQ(samples[0].duration, 0);
    std::string log = vqtest::ReadFile(d / "log");
    size_t at = log.find("panic is recovered in the http handler");
    ASSERT_NE(at, std::string::npos) << log;
    // Searching again from one character past the first match finds nothing if the message was
    // logged exactly once.
    EXPECT_EQ(log.find("panic is recovered in the http handler", at + 1), std::string::npos);
    EXPECT_NE(log.find("\"recover\": \"nil map\""), std::string::npos);
    EXPECT_NE(log.find("\"stackTrace\": \""), std::string::npos);

    EXPECT_THROW(serve(r, "GET", "/abort"), api::AbortHandler) << "the abort signal passes to the HTTP layer";
}

// A head may hold a megabyte of target and headers: each log line that carries the target,
// and each call sample, keeps a bounded part of it, and the log says where it was cut.
TEST(Chain, HugeTargetsAreCutInSamplesAndLogLines) {
    vqtest::ScratchDir d;
    vq::instr::log::InitLogger("debug", false, {d / "log"});
    std::vector<api::APICallSample> samples;
    auto sink = [&](const api::APICallSample& s) { samples.push_back(s); };
    auto clock = vq::core::SystemClock();
    // One mebibyte, 1,048,576 bytes. It serves as the path segment, as both values of "v" and as
    // the caller's name, so the target alone exceeds three mebibytes.
    const std::string huge(1 << 20, 'v');
    std::string target = "/x/" + huge + "?v=" + huge + "&v=" + huge;
    // A hundred more names of over 300 characters each. Together with "v" that makes 101 distinct
    // parameters, which exercises the limit on their number as well as the one on the length of a
    // name.
    for (int i = 0; i < 100; ++i) target += "&w" + std::to_string(i) + std::string(300, 'k') + "=1";
    api::Router r;
    r.Use(api::recoverMiddleware(vq::instr::log::Instance(), sink, clock));
    // Identified by a name of a megabyte (a bearer token's subject may be one).
    auto identify = [&](api::ResponseWriter&, api::Request& req) {
        req.header.Set(api::kUserUIDHeader, huge);
        return api::Pass();
    };
    r.Handle("GET", "/x/{p}", api::chain({identify, [](api::ResponseWriter&, api::Request&) { return api::Pass(); }},
                                         vq::instr::log::Instance(), sink, clock));
    // The query parsers quote a value that does not parse.
    r.Handle("GET", "/y/{p}", api::chain({identify, [&](api::ResponseWriter&, api::Request& req) {
                                             // Puts the whole value into the error text, so the
                                             // log line's error field has to be bounded too, not
                                             // just its target.
                                             return api::Refuse(400, Error::New("parsing " + req.Query()["v"][0]));
                                         }},
                                         vq::instr::log::Instance(), sink, clock));
    // Throws so that what is logged and sampled for a recovered panic is held to the same limits.
    r.Handle("GET", "/z/{p}", api::chain({identify, [](api::ResponseWriter&, api::Request&) -> api::HandlerResult {
                                             throw std::runtime_error("boom");
                                         }},
                                         vq::instr::log::Instance(), sink, clock));
    for (const char* route : {"/x/", "/y/", "/z/"}) {
        // Swaps the leading "/x/" for the route's own prefix. The three prefixes are equally long,
        // so target.size() is the right total for every request, and the single cut mark built
        // below fits them all.
        FakeRequest f("GET", route + target.substr(3));
        RecordingWriter w;
        r.ServeHTTP(w, f.r);
    }
    ASSERT_EQ(samples.size(), 3u);
    for (const auto& s : samples) {
        // Equality, not an upper bound: the path and the name are both far longer than the limit,
        // so each must be cut to precisely that length. Parameter names and values may be shorter,
        // as "1" is, and get an upper bound instead.
        EXPECT_EQ(s.endpoint.size(), api::kMaxCallSampleText);
        EXPECT_EQ(s.userName.size(), api::kMaxCallSampleText);
        ASSERT_EQ(s.params.size(), api::kMaxCallSampleParams);
        for (const auto& [name, value] : s.params) {
            EXPECT_LE(name.size(), api::kMaxCallSampleText);
            EXPECT_LE(value.size(), api::kMaxCallSampleText);
        }
    }
    // The two values of "v", each cut, joined and cut again.
    EXPECT_EQ(samples[0].params.at("v"), std::string(api::kMaxCallSampleText, 'v'));

    std::string log = vqtest::ReadFile(d / "log");
    std::vector<std::string> lines;
    // Splits the log at newlines; text after the last newline, if there were some, would not be
    // kept as a line.
    for (size_t at = 0, nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(log.substr(at, nl - at));
    const std::string mark = "... [cut, " + std::to_string(target.size()) + " bytes in all]";
    for (const char* message : {"got request", "request success", "request failed", "panic is recovered"}) {
        SCOPED_TRACE(message);
        auto line = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.find(message) != l.npos; });
        ASSERT_NE(line, lines.end());
        EXPECT_NE(line->find(mark), std::string::npos);
    }
    // Holds every line to less than 16,384 bytes, not just the four looked up above, so a field
    // that escapes the cutting anywhere is noticed. The failure message prints only the first 200
    // characters.
    for (const auto& l : lines) EXPECT_LT(l.size(), 16u << 10) << l.substr(0, 200);
}

// The handler stores the hub in a shared pointer that outlives the request. The hub is thus still
// alive when it is compared with the current one outside the request, and the inequality means two
// distinct objects.
TEST(Chain, RequestHubIsTheRequestsOwn) {
    api::Router r;
    std::shared_ptr<vq::instr::sentry::Hub> inside;
    r.Use(api::sentryMiddleware());
    r.Handle("GET", "/x", [&](api::ResponseWriter& w, api::Request& req) {
        inside = api::requestHub(req);
        w.WriteHeader(204);
    });
    serve(r, "GET", "/x");
    ASSERT_TRUE(inside);
    EXPECT_NE(inside, vq::instr::sentry::Hub::Current());
}

TEST(Routes, EveryRouteIsRegisteredAndIdentifiesItsCallers) {
    vqtest::ScratchDir d;
    vq::instr::log::InitLogger("debug", false, {d / "log"});
    api::ServerSettings set;
    set.Server.APIVersion = "v1";
    set.Server.RspamdToken = kFilterToken;
    auto srv = api::NewAPIHTTPServer(set, apitest::CompleteDeps());
    ASSERT_TRUE(srv);
    std::vector<std::pair<std::string, std::string>> routes;
    ASSERT_TRUE((*srv)->router().Walk([&](const std::string& m, const std::string& p) {
        routes.emplace_back(m, p);
        return vq::core::Ok();
    }));
    // The count pins the route table: adding or removing a route has to be matched here. The
    // positions checked next also fix parts of the order in which Walk visits.
    ASSERT_EQ(routes.size(), 27u);
    EXPECT_EQ(routes.front(), (std::pair<std::string, std::string>{"POST", "/quarantine/api/v1/emails"}));
    EXPECT_EQ(routes[2], (std::pair<std::string, std::string>{"GET", "/quarantine/api/v1/settings"}));
    EXPECT_EQ(routes.back(), (std::pair<std::string, std::string>{"GET", "/health"}));
    EXPECT_NE(vqtest::ReadFile(d / "log").find("\tregistered\t{\"component\": \"APIHTTPServer\", \"method\": \"GET\", \"route\": \"/health\"}"), std::string::npos);

    // A caller that is not on the socket and has no token is refused on every user route, and
    // the filter's routes refuse a missing token; only version and health are open.
    std::set<std::string> open = {"/quarantine/api/v1/version", "/health"};
    // Fills each placeholder with "x" to get a target that matches the route, while the
    // expectations are chosen by the pattern p, since that is what the set of open routes holds.
    for (auto& [m, p] : routes) {
        std::string target = p;
        for (auto* param : {"{accountName}", "{emailID}", "{who}", "{operation}", "{id}", "{sender_object_type}"})
            if (auto at = target.find(param); at != std::string::npos) target.replace(at, std::strlen(param), "x");
        auto w = serve((*srv)->router(), m, target);
        // The suffix "/emails" alone does not single out the filter's route, because an account's
        // e-mail list ends the same way under GET and PUT. The method check sends those on to the
        // 401 branch.
        if (open.count(p)) EXPECT_EQ(w.status, 200) << m << " " << p;
        else if (p.ends_with("/emails") && m == "POST") EXPECT_EQ(w.status, 406) << m << " " << p;
        else if (p.ends_with("/tessarin")) EXPECT_EQ(w.status, 406) << m << " " << p;
        else EXPECT_EQ(w.status, 401) << m << " " << p;
    }
}

TEST(Routes, EachRouteKeepsItsGuardForAnIdentifiedCaller) {
    // Every caller is alice, whatever the connection.
    struct alice : vq::users::UserProvider {
        vq::core::Result<std::string> LookupUser(const vq::users::UnixConn*) const override { return std::string("alice"); }
    };
    vqtest::ScratchDir d;
    vq::instr::log::InitLogger("info", false, {d / "log"});
    api::ServerSettings set;
    set.Server.APIVersion = "v1";
    set.Server.RspamdToken = kFilterToken;
    api::ServerDeps deps;
    deps.userProvider = std::make_shared<alice>();
    auto srv = api::NewAPIHTTPServer(set, apitest::CompleteDeps(deps));
    ASSERT_TRUE(srv);
    const std::string base = "/quarantine/api/v1";
    // The routes of an account's owner; every other user route is the administrator's.
    const std::set<std::pair<std::string, std::string>> owners = {
        {"GET", base + "/accounts/{accountName}/emails"},
        {"GET", base + "/accounts/{accountName}/emails/{emailID}"},
        {"PUT", base + "/accounts/{accountName}/emails"},
        {"GET", base + "/accounts/{accountName}/incoming-stat"},
    };
    const std::set<std::string> open = {base + "/version", "/health"};
    const std::set<std::string> filter = {base + "/emails", base + "/tessarin"};
    std::vector<std::pair<std::string, std::string>> routes;
    ASSERT_TRUE((*srv)->router().Walk([&](const std::string& m, const std::string& p) {
        routes.emplace_back(m, p);
        return vq::core::Ok();
    }));
    int ownerRoutes = 0;
    for (auto& [m, p] : routes) {
        // Builds a target for a chosen account, so that the same route can be tried by alice on
        // her own account and on bob's. 13 is the length of "{accountName}", braces included.
        auto target = [&](const std::string& account) {
            std::string t = p;
            for (auto* param : {"{emailID}", "{who}", "{operation}", "{id}", "{sender_object_type}"})
                if (auto at = t.find(param); at != std::string::npos) t.replace(at, std::strlen(param), "x");
            if (auto at = t.find("{accountName}"); at != std::string::npos) t.replace(at, 13, account);
            return t;
        };
        // On an administrator's route even her own account name does not help: alice is
        // identified, so the answer is 403 rather than 401.
        int got = serve((*srv)->router(), m, target("alice")).status;
        if (open.count(p)) EXPECT_EQ(got, 200) << m << " " << p;
        else if (filter.count(p) && m == "POST") EXPECT_EQ(got, 406) << m << " " << p;
        else if (owners.count({m, p})) {
            ++ownerRoutes;
            // Past the guard the handler answers: these are not built, or have no store here.
            EXPECT_EQ(got, 501) << m << " " << p;
            EXPECT_EQ(serve((*srv)->router(), m, target("bob")).status, 403) << m << " " << p;
        } else EXPECT_EQ(got, 403) << m << " " << p;
    }
    // The loop checks just the routes that Walk yields, so an owner route missing from the table
    // would pass unnoticed without this count.
    EXPECT_EQ(ownerRoutes, 4);
}

TEST(Responder, EncodesWithFourSpacesAndEscapes) {
    RecordingWriter w;
    // Empty arrays and objects stay on one line as [] and {}, without inner line breaks, and no
    // newline follows the closing brace.
    api::NewJsonResponder(w).Write(boost::json::value{{"items", boost::json::array{}}, {"s", "a<b"}, {"o", boost::json::object{}}});
    // Members keep the order in which the record was built, as a record's fields do.
    EXPECT_EQ(w.body, "{\n    \"items\": [],\n    \"s\": \"a\\u003cb\",\n    \"o\": {}\n}");
}

TEST(Chain, CrashReportsCarryNoCredentialsOrIdentity) {
    FakeRequest f("PUT", "/quarantine/api/v1/accounts/a/emails?x=1");
    f.r.host = "localhost";
    // The names come in mixed case on purpose: they must be left out of the report however they
    // are written.
    for (auto* h : {"Authorization", "cookie", "TQ-Defined-User-Uid", "tq-defined-role", "Tq-Auth-Via"}) f.r.header.Add(h, "secret");
    f.r.header.Add("User-Agent", "curl");
    f.r.header.Add("X-Many", "a");
    f.r.header.Add("X-Many", "b");
    auto info = api::ReportedRequest(f.r, "body");
    EXPECT_EQ(info.method, "PUT");
    // The URL is put together from the host and the path alone; the query goes into its own field.
    EXPECT_EQ(info.url, "http://localhost/quarantine/api/v1/accounts/a/emails");
    EXPECT_EQ(info.query, "x=1");
    EXPECT_EQ(info.data, "body");
    // Comparing the whole map means that a single header too many fails the test. It also shows
    // that repeated headers are joined with a comma, "a" and "b" becoming "a,b".
    EXPECT_EQ(info.headers, (std::map<std::string, std::string>{{"User-Agent", "curl"}, {"X-Many", "a,b"}}));
}
