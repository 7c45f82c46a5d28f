// libFuzzer target for the e-mail routes' queries: the list route's search, paging, ordering and
// filters, and the read route, driven through the API server's real router, identification,
// guards and handlers against a real quarantine index in a scratch folder (36 e-mails of four
// accounts, saved once per process). The first input byte picks the request:
//  - a list query built from the rest (parameters by name, values near the stored ones, numbers
//    that do and do not parse), encoded as a client would;
//  - a list query whose query string is the rest, as it comes;
//  - a read of one e-mail by id, plain or raw.
// The caller is the administrator or one of the accounts' owners (a user provider of the
// target's own names it). Besides crashes and sanitizer reports it checks what must hold:
//  - the status is 200, or 403 for an owner asking under another account's name, or 404 for a
//    read of an e-mail the caller may not see or that does not exist; never anything else;
//  - a 200 is JSON of the documented shape, and every e-mail in it is the stored record exactly;
//  - every e-mail listed matches the filters asked for (text filters as the database's LIKE
//    matches them, written here), belongs to the caller's account unless the caller is the
//    administrator; "max_count" is the number of all matching e-mails; the page holds as many
//    as the limit and offset leave, in the order asked for; a search by ids finds exactly the
//    caller's e-mails among the ids;
//  - the query string decodes to the values that were encoded, and the number and switch parsers
//    read each value as a parser written here does;
//  - no query changes the index: the same rows in every table and the same stored files.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include <sys/stat.h>

#include "models/repo/email/release_claims.h"
#include "apiserver/server.h"
#include "apiserver/util/parse.h"
#include "controllers/email_controller.h"
#include "core/context.h"
#include "core/gofmt.h"
#include "core/waitgroup.h"
#include "db/db.h"
#include "helpers/fs.h"
#include "helpers/json.h"
#include "helpers/paths.h"
#include "input_http.h"
#include "models/am/aggregator/aggregator.h"
#include "models/am/counting_writer.h"
#include "models/am/recent_counts.h"
#include "models/am/sender_object.h"
#include "models/am/serverlimits/serverlimits.h"
#include "models/am/socache.h"
#include "models/defaults.h"
#include "models/repo/email/repo.h"
#include "users/provider.h"

namespace api = vq::apiserver;
namespace email = vq::models::repo::email;
namespace json = boost::json;
namespace fs = std::filesystem;
using fuzzin::fail;

namespace {

const std::string kBase = "/quarantine/api/v1";

// ---- The stored e-mails -------------------------------------------------------------------
struct Stored {
    std::string id;
    size_t order = 0;  // save order: the order of eh.id_int
    int64_t size = 0;
    std::string account, sender, recipients, subject, reasons;  // as the index holds them
    int64_t received = 0;
    email::ScriptHeader script;
    std::string file;  // the stored message
};

const char* const kAccounts[] = {"alice", "bob", "Alice", "a_ice"};
const char* const kSubjects[] = {"Hello world", "hello WORLD", "abc",     "a_c",       "100% sure",
                                 "Invoice #12", "",            "Re: abc", "x'); DROP", "ABC-abc"};
const char* const kSenders[] = {"a@example.org", "B@Example.ORG", "x_y@z.net", "100%@pct.io", "", "o'neil@q.com"};
const std::vector<std::vector<std::string>> kRecipients = {
    {"r1@x.org"}, {"r1@x.org", "r2@x.org"}, {"R2@X.org"}, {"r3@y.net", "r1@x.org"}, {"boss@corp"}};
const std::vector<std::optional<std::vector<std::string>>> kReasons = {
    std::vector<std::string>{"spam"}, std::vector<std::string>{"spam", "virus"}, std::nullopt,
    std::vector<std::string>{"rate limit"}, std::vector<std::string>{}};

std::string joinComma(const std::vector<std::string>& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
    return out;
}

struct Fixture {
    std::string root;
    vq::db::Handles quarantine;  // the index the fixture opened
    std::vector<Stored> mail;
    std::shared_ptr<api::APIHTTPServer> server;
    std::map<std::string, int64_t> rows;
    std::vector<std::string> paths;  // the root, each stored file and the folders between
    std::map<std::string, uintmax_t> files;
};

// The caller that the user provider names; set before each request.
std::string gCaller;

class callerProvider : public vq::users::UserProvider {
public:
    vq::core::Result<std::string> LookupUser(const vq::users::UnixConn*) const override { return gCaller; }
};

const char* const kTables[] = {"eh", "ea", "es", "er", "at", "script_info"};

std::map<std::string, int64_t> rowCounts(const vq::db::Handles& quarantine) {
    auto db = quarantine.read();
    if (!db) fail("no read handle: " + db.error().Message());
    std::map<std::string, int64_t> out;
    for (const char* t : kTables) {
        int64_t n = -1;
        auto st = (*db)->QueryRow(vq::core::Context::Background(), std::string("SELECT count(*) FROM ") + t).Scan(n);
        if (!st) fail("count failed: " + st.error().Message());
        out[t] = n;
    }
    return out;
}

// The stored message files and the folders that hold them: size and modification time of each,
// and of each folder, whose time moves when an entry is added or removed. The databases' own
// files are left out: reading may touch them.
std::map<std::string, uintmax_t> storedFiles(const std::vector<std::string>& paths) {
    std::map<std::string, uintmax_t> out;
    for (const auto& p : paths) {
        struct stat sb {};
        if (::stat(p.c_str(), &sb) != 0) {
            out[p] = UINTMAX_MAX;
            continue;
        }
        out[p] = static_cast<uintmax_t>(sb.st_size) ^ (static_cast<uintmax_t>(sb.st_mtim.tv_sec) << 20) ^
                 static_cast<uintmax_t>(sb.st_mtim.tv_nsec) ^ (static_cast<uintmax_t>(sb.st_nlink) << 50);
    }
    return out;
}

Fixture& fixture() {
    static Fixture* f = [] {
        fuzzin::QuietLogs();
        auto* fx = new Fixture;
        fx->root = fuzzin::ScratchDir() + "/storage";
        static vq::core::WaitGroup wg, runners;
        static auto ctx = vq::core::Context::WithCancel(vq::core::Context::Background());
        auto dbs = vq::db::Open(ctx.first, wg, fx->root, "quarantine.db", "", "am.db", "", 0, 0, &runners);
        if (!dbs) fail("db init: " + dbs.error().Message());
        static const std::shared_ptr<vq::db::Databases> databases = *dbs;
        auto store = std::make_shared<email::MessageStore>(fx->root, vq::helpers::SystemFileOps());
        fx->quarantine = databases->Quarantine();
        auto repo = email::NewRepo(store, databases->Quarantine());
        for (size_t i = 0; i < 36; ++i) {
            email::Email e;
            e.ID = email::NewUUIDText();
            e.SizeBytes = 100 + static_cast<int64_t>(i);
            e.AccountName = kAccounts[i % std::size(kAccounts)];
            e.Sender = kSenders[i % std::size(kSenders)];
            e.Recipients = kRecipients[i % kRecipients.size()];
            e.ReceivedDate = 1000 + static_cast<int64_t>((i * 37) % 29);  // ties on purpose
            e.Subject = kSubjects[(i * 7) % std::size(kSubjects)];
            e.Reasons = kReasons[i % kReasons.size()];
            if (i % 3 == 0) e.ScriptHeader = {"/usr/bin/php x.php", "example.org", "/var/www/x.php"};
            Stored s{e.ID, i, e.SizeBytes, e.AccountName, e.Sender, joinComma(e.Recipients), e.Subject,
                     e.Reasons ? joinComma(*e.Reasons) : "", e.ReceivedDate, e.ScriptHeader, ""};
            s.file = "From: " + e.Sender + "\r\nSubject: " + e.Subject + "\r\nX-Index: " + std::to_string(i) +
                     "\r\n\r\nBody " + std::to_string(i) + "\r\n";
            auto dir = vq::helpers::BuildDirPath(fx->root, e.ID);
            auto path = vq::helpers::BuildFilePath(fx->root, e.ID);
            if (!dir || !path) fail("path");
            fs::create_directories(*dir);
            FILE* out = std::fopen(path->c_str(), "wb");
            if (!out) fail("open");
            std::fwrite(s.file.data(), 1, s.file.size(), out);
            std::fclose(out);
            if (auto st = repo->Save(vq::core::Context::Background(), e); !st) fail("save: " + st.error().Message());
            fx->mail.push_back(std::move(s));
        }
        static const auto defaults = vq::models::LoadAccountDefaults({}, databases->Quarantine());
        static vq::core::WaitGroup tasks;
        vq::controllers::ControllerDeps cdeps;
        cdeps.store = store;
        cdeps.repo = repo;
        // The activity monitor's parts on the fixture's own database, as the service builds them.
        auto clock = vq::core::SystemClock();
        static auto limits = vq::models::am::serverlimits::Load(databases->AM(), clock);
        static vq::models::am::SoCache cache([] { return true; }, clock);
        static vq::models::am::aggregator::AggregationCache aggregations(clock);
        static vq::models::am::RecentCounts recent;
        static vq::models::am::CountingWriter writer(databases->AM(), &recent, clock);
        static const auto env = std::make_shared<const vq::models::am::Env>(
            vq::models::am::Env{databases->AM(), clock, limits.get(), &cache, &aggregations, &recent, &writer});
        cdeps.spamCounter = vq::controllers::NewActivitySpamCounter([] { return env; });
        cdeps.rspamdClient = std::make_shared<vq::rspamd::MemoryClient>();
        cdeps.httpClient = vq::helpers::DefaultHTTPClient();
        cdeps.stats = std::make_shared<const vq::models::Stats>(
            databases->Quarantine(), vq::core::SystemClock(), [] { return defaults->ReleasesLimit(); });
        cdeps.clock = vq::core::SystemClock();
        cdeps.detachedTasks = &tasks;
        cdeps.claims = std::make_shared<const vq::models::repo::email::ReleaseClaims>(
            databases->Quarantine(), vq::core::SystemClock(), vq::helpers::SystemProcessTable());
        auto controller =
            vq::controllers::NewDefaultEmailController("http://127.0.0.1:9/upload", "t", fx->root, nullptr, cdeps);
        if (!controller) fail("controller: " + controller.error().Message());
        api::ServerSettings set;
        set.Server.APIVersion = "v1";
        set.Server.RspamdToken = "filter-token";
        api::ServerDeps deps;
        deps.clock = vq::core::SystemClock();
        deps.fileOps = vq::helpers::SystemFileOps();
        deps.accountDefaults = []() -> vq::models::WTCAccountDefaultSettings& { return *defaults; };
        deps.activityEnv = std::make_shared<vq::models::am::Env>();
        deps.userProvider = std::make_shared<callerProvider>();
        deps.emailController = *controller;
        deps.emailRepo = repo;
        deps.envFile = "/nonexistent/quarantine.env";
        auto srv = api::NewAPIHTTPServer(set, deps);
        if (!srv) fail("server: " + srv.error().Message());
        fx->server = *srv;
        fx->rows = rowCounts(fx->quarantine);
        fx->paths.push_back(fx->root);
        for (const auto& m : fx->mail) {
            fx->paths.push_back(fx->root + "/" + m.id.substr(0, 2));
            fx->paths.push_back(fx->root + "/" + m.id.substr(0, 2) + "/" + m.id.substr(2, 2));
            fx->paths.push_back(*vq::helpers::BuildFilePath(fx->root, m.id));
        }
        fx->files = storedFiles(fx->paths);
        if (fx->rows.at("eh") != 36) fail("fixture not saved");
        return fx;
    }();
    return *f;
}

// ---- What the index should answer, computed here --------------------------------------------
// The database's LIKE: "%" any run, "_" any one character, ASCII letters without regard to case.
// Stored texts are ASCII, so a pattern byte outside ASCII matches nothing.
bool likeMatch(std::string_view p, std::string_view s) {
    // The search cannot compare past a NUL byte with LIKE, so a filter holding one matches nothing.
    if (p.find('\0') != std::string_view::npos) return false;
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    // Classic two-pointer wildcard match.
    size_t i = 0, j = 0, star = std::string_view::npos, mark = 0;
    while (j < s.size()) {
        if (i < p.size() && p[i] == '%') {
            star = i++;
            mark = j;
        } else if (i < p.size() && static_cast<unsigned char>(p[i]) < 0x80 &&
                   (p[i] == '_' || lower(static_cast<unsigned char>(p[i])) == lower(static_cast<unsigned char>(s[j])))) {
            ++i;
            ++j;
        } else if (star != std::string_view::npos) {
            i = star + 1;
            j = ++mark;
        } else {
            return false;
        }
    }
    while (i < p.size() && p[i] == '%') ++i;
    return i == p.size();
}
bool contains(const std::string& text, const std::string& filter) { return likeMatch("%" + filter + "%", text); }

// A base-10 signed 64-bit integer with an optional sign; anything else is 0.
int64_t parseInt(const std::string& s) {
    size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i == s.size()) return 0;
    unsigned __int128 v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return 0;
        v = v * 10 + static_cast<unsigned>(s[i] - '0');
        if (v > (static_cast<unsigned __int128>(1) << 63)) return 0;
    }
    if (!neg && v == (static_cast<unsigned __int128>(1) << 63)) return 0;
    return neg ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
}

using Query = std::map<std::string, std::vector<std::string>>;

std::string first(const Query& q, const std::string& k) {
    auto it = q.find(k);
    return it == q.end() || it->second.empty() ? "" : it->second.front();
}
const std::vector<std::string>& all(const Query& q, const std::string& k) {
    static const std::vector<std::string> none;
    auto it = q.find(k);
    return it == q.end() ? none : it->second;
}

bool matchesGeneral(const Stored& m, const Query& q, const std::string& account) {
    if (auto s = first(q, "subject"); !s.empty() && !contains(m.subject, s)) return false;
    if (auto s = first(q, "reason"); !s.empty() && !contains(m.reasons, s)) return false;
    if (auto s = first(q, "sender"); !s.empty() && !contains(m.sender, s)) return false;
    if (!account.empty() && m.account != account) return false;
    const auto& rc = all(q, "recipients");
    if (rc.size() == 1 && !contains(m.recipients, rc[0])) return false;
    if (rc.size() > 1 && std::find(rc.begin(), rc.end(), m.recipients) == rc.end()) return false;
    int64_t at = parseInt(first(q, "received_date")), since = parseInt(first(q, "since"));
    int64_t from = parseInt(first(q, "received_date_from")), to = parseInt(first(q, "received_date_to"));
    if (at > 0) return m.received == at;
    if (since > 0) return m.received >= since;
    if (from > 0) return m.received >= from && (to <= 0 || m.received <= to);
    return true;
}

json::value expectedJson(const Stored& m) {
    json::object o;
    o["email_id"] = m.id;
    o["size_bytes"] = m.size;
    o["account_name"] = m.account;
    if (!m.sender.empty()) o["sender"] = m.sender;
    json::array rc;
    size_t at = 0;
    for (;;) {
        size_t c = m.recipients.find(',', at);
        rc.emplace_back(m.recipients.substr(at, c == std::string::npos ? std::string::npos : c - at));
        if (c == std::string::npos) break;
        at = c + 1;
    }
    o["recipients"] = std::move(rc);
    o["received_date"] = m.received;
    if (!m.subject.empty()) o["subject"] = m.subject;
    if (m.reasons.empty()) {
        o["reasons"] = nullptr;
    } else {
        json::array rs;
        size_t a = 0;
        for (;;) {
            size_t c = m.reasons.find(',', a);
            rs.emplace_back(m.reasons.substr(a, c == std::string::npos ? std::string::npos : c - a));
            if (c == std::string::npos) break;
            a = c + 1;
        }
        o["reasons"] = std::move(rs);
    }
    o["script_header"] = json::object{{"raw", m.script.Raw}, {"domain", m.script.Domain}, {"path", m.script.Path}};
    return o;
}

// The order key of a column that prepare() knows; the rest order by id_int (save order).
std::string orderKey(const Stored& m, const std::string& col) {
    if (col == "sender") return m.sender;
    if (col == "subject") return m.subject;
    if (col == "recipients") return m.recipients;
    if (col == "account_name") return m.account;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%020lld",
                  static_cast<long long>(col == "received_date" ? m.received : static_cast<int64_t>(m.order)));
    return buf;
}

const Stored* byId(const std::string& id) {
    for (const auto& m : fixture().mail)
        if (m.id == id) return &m;
    return nullptr;
}

// ---- Requests -----------------------------------------------------------------------------
// Unix user names: none needs escaping in a path. "al_ce" would find alice and Alice were the
// account compared with LIKE.
const char* const kCallers[] = {"root", "alice", "bob", "Alice", "a_ice", "dave", "al_ce"};

bool unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}
std::string encode(std::string_view s, bool plusForBlank) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (unreserved(c)) out += static_cast<char>(c);
        else if (c == ' ' && plusForBlank) out += '+';
        else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

struct Answer {
    int status = 0;
    std::string body;
    std::string contentType;
};

Answer serve(const std::string& caller, const std::string& target) {
    gCaller = caller;
    fuzzin::Call c("GET", target);
    if (!c.parse()) return {-1, "", ""};
    fuzzin::RecordingWriter w;
    fixture().server->router().ServeHTTP(w, c.r);
    return {w.status, w.body, w.sent.Get("Content-Type")};
}

json::object parseObject(const Answer& a, const char* what) {
    if (a.contentType != "application/json") fail(std::string(what) + ": 200 without a JSON type");
    boost::system::error_code ec;
    json::value v = json::parse(a.body, ec);
    if (ec) fail(std::string(what) + ": 200 body is not JSON: " + a.body);
    if (!v.is_object()) fail(std::string(what) + ": 200 body is not an object");
    return v.get_object();
}

// A value near what is stored, or a number, a wildcard or fuzzed bytes.
std::string someValue(FuzzedDataProvider& in, const std::string& name) {
    const auto& mail = fixture().mail;
    uint8_t pick = in.ConsumeIntegral<uint8_t>();
    const Stored& m = mail[in.ConsumeIntegralInRange<size_t>(0, mail.size() - 1)];
    auto piece = [&](const std::string& s) {
        if (s.empty()) return s;
        size_t a = in.ConsumeIntegralInRange<size_t>(0, s.size() - 1);
        size_t n = in.ConsumeIntegralInRange<size_t>(1, s.size() - a);
        return s.substr(a, n);
    };
    if (name == "ids" && pick < 200) return pick < 20 ? "00000000-0000-4000-8000-000000000000" : m.id;
    if (name == "order_by" && pick < 200) {
        static const char* kCols[] = {"received_date", "subject", "sender", "recipients", "account_name", "id_int", "xx", "s"};
        static const char* kDirs[] = {"-", "+", "", "x"};
        return std::string(kCols[pick % std::size(kCols)]) + kDirs[(pick / 8) % std::size(kDirs)];
    }
    if (pick < 120) {
        if (name == "subject") return piece(m.subject);
        if (name == "sender") return piece(m.sender);
        if (name == "reason") return piece(m.reasons);
        if (name == "recipients") return pick < 60 ? m.recipients : piece(m.recipients);
        if (name == "account_name") return m.account;
        if (name == "received_date" || name == "since" || name == "received_date_from" || name == "received_date_to")
            return std::to_string(m.received + (pick % 3) - 1);
        if (name == "limit" || name == "offset") return std::to_string(pick % 40);
    }
    static const std::string_view kOdd[] = {
        "%", "_", "%%", "a%c", "-1", "-5", "0", "+3", " 3", "3 ", "12abc", "1e3", "9223372036854775807",
        "9223372036854775808", "-9223372036854775808", "121", "500", "", "A", std::string_view("ab\0c", 4),
        "\xC3\xA9", "'", "\"", ";", "\\"};
    if (pick < 200) return std::string(kOdd[pick % std::size(kOdd)]);
    return in.ConsumeRandomLengthString(12);
}

void checkUnchanged() {
    auto& fx = fixture();
    if (rowCounts(fx.quarantine) != fx.rows) fail("a query changed the index rows");
    if (storedFiles(fx.paths) != fx.files) fail("a query changed the stored files");
}

void checkList(const std::string& caller, const std::string& pathAccount, const std::string& rawQuery,
               const Query* encoded) {
    Answer a = serve(caller,
                     kBase + "/accounts/" + encode(pathAccount, false) + "/emails" + (rawQuery.empty() ? "" : "?" + rawQuery));
    if (a.status == -1) return;  // a target the HTTP layer refuses never reaches a route
    const bool root = caller == "root";
    if (!root && pathAccount != caller) {
        if (a.status != 403 || !a.body.empty()) fail("an owner listed under another account: " + std::to_string(a.status));
        return;
    }
    if (a.status != 200) fail("list answered " + std::to_string(a.status) + " for ?" + rawQuery);

    const Query q = api::ParseQuery(rawQuery);
    if (encoded && q != *encoded) fail("the query string does not decode to what was encoded");

    json::object body = parseObject(a, "list");
    if (body.size() != 2 || !body.contains("items") || !body.contains("max_count")) fail("list body keys");
    if (!body["items"].is_array() || !body["max_count"].is_int64()) fail("list body kinds");
    const json::array& items = body["items"].get_array();
    const int64_t maxCount = body["max_count"].get_int64();

    const std::string account = root ? first(q, "account_name") : caller;
    std::vector<const Stored*> matching;
    for (const auto& m : fixture().mail)
        if (matchesGeneral(m, q, account)) matching.push_back(&m);
    if (maxCount != static_cast<int64_t>(matching.size()))
        fail("max_count " + std::to_string(maxCount) + ", matching " + std::to_string(matching.size()) + " for ?" + rawQuery);

    std::vector<const Stored*> got;
    std::set<std::string> seen;
    for (const auto& it : items) {
        if (!it.is_object() || !it.get_object().contains("email_id") || !it.get_object().at("email_id").is_string())
            fail("an item without its id");
        std::string id(it.get_object().at("email_id").get_string());
        const Stored* m = byId(id);
        if (!m) fail("an item that is not stored");
        if (!seen.insert(id).second) fail("an e-mail listed twice");
        if (it != expectedJson(*m)) fail("an item differs from the stored record: " + json::serialize(it));
        if (!root && m->account != caller) fail("an owner got another account's e-mail");
        got.push_back(m);
    }

    const auto& ids = all(q, "ids");
    if (!ids.empty()) {
        // By ids: every stored e-mail among them that the account filter lets through, and no page.
        std::set<std::string> want;
        for (const auto& id : ids)
            if (const Stored* m = byId(id); m && (account.empty() || m->account == account)) want.insert(id);
        if (seen != want) fail("a search by ids found other e-mails than the caller's among the ids");
        return;
    }

    for (const Stored* m : got)
        if (!matchesGeneral(*m, q, account)) fail("an item that does not match the filters of ?" + rawQuery);

    // A limit that is absent, 0, negative or above the default page is the default page (the
    // index holds fewer e-mails than that, so only the limits below it cut a page short).
    int64_t limit = parseInt(first(q, "limit")), offset = parseInt(first(q, "offset"));
    if (limit <= 0 || limit > email::kDefaultSearchLimit) limit = email::kDefaultSearchLimit;
    const int64_t total = static_cast<int64_t>(matching.size());
    const int64_t skip = offset > 0 ? std::min(offset, total) : 0;
    const int64_t want = std::min(limit, total - skip);
    if (static_cast<int64_t>(got.size()) != want)
        fail("page of " + std::to_string(got.size()) + ", expected " + std::to_string(want) + " for ?" + rawQuery);

    const std::string orderBy = first(q, "order_by");
    if (orderBy.size() < 3) return;  // the database's own order: any page of the right size
    const bool desc = orderBy.back() == '-';
    std::string col = orderBy.substr(0, orderBy.size() - 1);
    static const std::set<std::string> kKnown = {"sender", "subject", "recipients", "account_name", "received_date"};
    if (!kKnown.count(col)) col = "id_int";
    std::vector<std::string> keys;
    for (const Stored* m : matching) keys.push_back(orderKey(*m, col));
    std::sort(keys.begin(), keys.end());
    if (desc) std::reverse(keys.begin(), keys.end());
    for (size_t i = 0; i < got.size(); ++i)
        if (orderKey(*got[i], col) != keys[static_cast<size_t>(skip) + i])
            fail("page not in the order of " + orderBy + " for ?" + rawQuery);
}

void checkRead(const std::string& caller, const std::string& pathAccount, const std::string& id, const std::string& raw) {
    std::string target = kBase + "/accounts/" + encode(pathAccount, false) + "/emails/" + encode(id, false);
    if (!raw.empty()) target += "?raw=" + encode(raw, true);
    Answer a = serve(caller, target);
    if (a.status == -1) return;
    const bool root = caller == "root";
    if (!root && pathAccount != caller) {
        if (a.status != 403 || !a.body.empty()) fail("an owner read under another account");
        return;
    }
    const Stored* m = byId(id);
    if (!m || (!root && m->account != caller)) {
        if (a.status != 404 || !a.body.empty())
            fail("read of an e-mail the caller may not see: " + std::to_string(a.status) + " for " + caller + " " + target);
        return;
    }
    if (a.status != 200) fail("read answered " + std::to_string(a.status));
    json::object body = parseObject(a, "read");
    json::object want = expectedJson(*m).get_object();
    const std::string bodyText = "Body " + std::to_string(m->order) + "\r\n";
    want["header"] = json::object{{"From", json::array{json::string(m->sender)}},
                                  {"Subject", json::array{json::string(m->subject)}},
                                  {"X-Index", json::array{json::string(std::to_string(m->order))}}};
    want["body"] = vq::helpers::Base64Std(bodyText);
    std::string lowered = raw;
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lowered == "true") want["raw"] = vq::helpers::Base64Std(m->file);
    if (json::value(body) != json::value(want)) fail("read answered another record: " + a.body);
}

// The query-parameter parsers on their own: a number or 0, a switch or false.
void checkParsers(const std::string& value) {
    static const vq::instr::log::Logger logger = vq::instr::log::Instance();
    int64_t want = parseInt(value);
    if (api::util::ParseInt(value, "limit", logger) != want || api::util::ParseInt64(value, "since", logger) != want)
        fail("a number parser read " + vq::core::Quote(value) + " otherwise");
    std::string lowered = value;
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bool on = lowered == "1" || lowered == "t" || lowered == "true";
    if (api::util::ParseBoolean(value, "raw", logger) != on) fail("the switch parser read " + vq::core::Quote(value) + " otherwise");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fixture& fx = fixture();
    if (size < 2) return 0;
    FuzzedDataProvider in(data + 1, size - 1);
    const std::string caller = kCallers[in.ConsumeIntegral<uint8_t>() % std::size(kCallers)];
    // Mostly the caller's own path, where the handler is reached.
    uint8_t p = in.ConsumeIntegral<uint8_t>();
    const std::string pathAccount = p < 200 ? caller : kCallers[p % std::size(kCallers)];

    switch (data[0] % 4) {
        case 0:
        case 1: {
            static const char* kNames[] = {"sender", "subject", "reason", "received_date", "since",
                                           "received_date_from", "received_date_to", "limit", "offset",
                                           "order_by", "ids", "recipients", "account_name", "Subject", "junk"};
            Query encoded;
            std::string raw;
            size_t n = in.ConsumeIntegralInRange<size_t>(0, 8);
            for (size_t i = 0; i < n; ++i) {
                std::string name = kNames[in.ConsumeIntegral<uint8_t>() % std::size(kNames)];
                std::string value = someValue(in, name);
                bool plus = in.ConsumeBool();
                if (!raw.empty()) raw += '&';
                raw += encode(name, plus) + "=" + encode(value, plus);
                encoded[name].push_back(value);
                checkParsers(value);
            }
            checkList(caller, pathAccount, raw, &encoded);
            break;
        }
        case 2:
            checkList(caller, pathAccount, in.ConsumeRemainingBytesAsString(), nullptr);
            break;
        default: {
            uint8_t pick = in.ConsumeIntegral<uint8_t>();
            std::string id = pick < 220 ? fx.mail[pick % fx.mail.size()].id
                             : pick < 240 ? "00000000-0000-4000-8000-000000000000"
                                          : in.ConsumeRandomLengthString(40);
            if (id.empty()) id = "x";
            static const char* kRaw[] = {"", "true", "TRUE", "True", "1", "false", "yes", " true"};
            checkRead(caller, pathAccount, id, kRaw[in.ConsumeIntegral<uint8_t>() % std::size(kRaw)]);
            break;
        }
    }
    checkUnchanged();
    return 0;
}
