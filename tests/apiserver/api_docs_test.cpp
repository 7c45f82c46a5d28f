// The API's reference against what the service serves: the route table of docs/api.md against
// the router's own routes, and the README's first requests and the stream example of docs/api.md
// run as written against the built binary on the development configuration, which holds every
// key of docs/configuration.md.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "config/settings.h"
#include "support.h"

using namespace std::chrono_literals;
namespace api = vq::apiserver;

namespace {

const std::string kSource = VQ_SOURCE_DIR;
const std::string kBase = "/quarantine/api/v1";
// What a row's method "any" stands for: every method the router tells a route apart by.
const std::vector<std::string> kEveryMethod = {"CONNECT", "DELETE", "GET",  "HEAD", "OPTIONS",
                                               "PATCH",   "POST",   "PUT",  "TRACE"};

using Route = std::pair<std::string, std::string>;  // method, full path

struct DocRow {
    std::string method;
    std::vector<std::string> paths;  // full paths, "B" replaced by the base path
    std::string caller;
    bool profiling = false;
};

std::string trim(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.erase(0, 1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
}

// The cells of a table line; "\|" stays inside its cell.
std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> out;
    std::string cur;
    for (size_t i = 1; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
            cur += '|';
            ++i;
        } else if (line[i] == '|') {
            out.push_back(trim(cur));
            cur.clear();
        } else {
            cur += line[i];
        }
    }
    return out;
}

std::vector<std::string> codeSpans(const std::string& cell) {
    std::vector<std::string> out;
    for (size_t at = cell.find('`'); at != std::string::npos; at = cell.find('`', at)) {
        size_t end = cell.find('`', at + 1);
        if (end == std::string::npos) break;
        out.push_back(cell.substr(at + 1, end - at - 1));
        at = end + 1;
    }
    return out;
}

// The rows of the "Routes" section, its profiling table included.
std::vector<DocRow> documentedRoutes(const std::string& doc) {
    std::vector<DocRow> rows;
    std::istringstream in(doc);
    std::string line;
    bool inRoutes = false, profiling = false;
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0) {
            inRoutes = line == "## Routes";
            profiling = false;
            continue;
        }
        if (!inRoutes) continue;
        if (line.rfind("### ", 0) == 0) profiling = line.find("Profiling") != std::string::npos;
        if (line.rfind("|", 0) != 0) continue;
        auto c = cells(line);
        if (c.size() < 3 || c[0] == "Method" || c[0].rfind("---", 0) == 0) continue;
        DocRow row{c[0], {}, c[2], profiling};
        for (auto p : codeSpans(c[1])) {
            if (p == "B" || p.rfind("B/", 0) == 0) p = kBase + p.substr(1);
            row.paths.push_back(p);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::set<Route> expand(const std::vector<DocRow>& rows, bool withProfiling) {
    std::set<Route> out;
    for (const auto& r : rows) {
        if (r.profiling && !withProfiling) continue;
        for (const auto& p : r.paths) {
            if (r.method == "any")
                for (const auto& m : kEveryMethod) out.emplace(m, p);
            else
                out.emplace(r.method, p);
        }
    }
    return out;
}

std::shared_ptr<api::APIHTTPServer> buildServer(bool profiling, std::shared_ptr<vq::users::UserProvider> users = {}) {
    api::ServerSettings set;
    set.Server.APIVersion = "v1";
    set.Server.RspamdToken = apitest::kFilterToken;
    set.Runtime.UseHttpPprof = profiling;
    api::ServerDeps deps;
    deps.userProvider = std::move(users);
    auto srv = api::NewAPIHTTPServer(set, apitest::CompleteDeps(deps));
    if (!srv) {
        ADD_FAILURE() << srv.error().Message();
        return nullptr;
    }
    return *srv;
}

std::set<Route> servedRoutes(const api::APIHTTPServer& srv) {
    std::set<Route> out;
    EXPECT_TRUE(srv.router().Walk([&](const std::string& m, const std::string& p) {
        out.emplace(m, p);
        return vq::core::Ok();
    }));
    return out;
}

std::string missing(const std::set<Route>& from, const std::set<Route>& in) {
    std::string out;
    for (const auto& r : from)
        if (!in.count(r)) out += "  " + r.first + " " + r.second + "\n";
    return out;
}

class ApiDocs : public ::testing::Test {
protected:
    void SetUp() override {
        vq::instr::log::InitLogger("info", false, {dir / "log"});
        rows = documentedRoutes(vqtest::ReadFile(kSource + "/docs/api.md"));
        ASSERT_FALSE(rows.empty()) << "no route table under \"## Routes\" in docs/api.md";
    }
    vqtest::ScratchDir dir;
    std::vector<DocRow> rows;
};

TEST_F(ApiDocs, RouteTableHoldsEveryServedRouteAndNoOther) {
    for (bool profiling : {false, true}) {
        SCOPED_TRACE(profiling ? "profiling routes on" : "profiling routes off");
        auto srv = buildServer(profiling);
        ASSERT_TRUE(srv);
        auto served = servedRoutes(*srv);
        auto documented = expand(rows, profiling);
        EXPECT_EQ(missing(served, documented), "") << "served but not in docs/api.md's route table";
        EXPECT_EQ(missing(documented, served), "") << "in docs/api.md's route table but not served";
    }
}

// A heading's anchor as the rendered page makes it: lower case, blanks to "-", other marks dropped.
std::string slug(const std::string& heading) {
    std::string out;
    for (unsigned char c : heading) {
        if (std::isalnum(c)) out += static_cast<char>(std::tolower(c));
        else if (c == ' ' || c == '-') out += '-';
        else if (c == '_') out += '_';
    }
    return out;
}

TEST_F(ApiDocs, EveryLinkInThePageReachesOneOfItsSections) {
    const std::string doc = vqtest::ReadFile(kSource + "/docs/api.md");
    std::set<std::string> anchors;
    std::istringstream in(doc);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("#", 0) == 0) anchors.insert(slug(trim(line.substr(line.find(' ')))));
    for (size_t at = doc.find("](#"); at != std::string::npos; at = doc.find("](#", at + 1)) {
        std::string target = doc.substr(at + 3, doc.find(')', at) - at - 3);
        EXPECT_TRUE(anchors.count(target)) << "no section for the link #" << target;
    }
}

// The table's caller column says who passes each route's guards.
TEST_F(ApiDocs, CallerColumnMatchesEachRoutesGuard) {
    // Every caller is alice, whatever the connection.
    struct alice : vq::users::UserProvider {
        vq::core::Result<std::string> LookupUser(const vq::users::UnixConn*) const override {
            return std::string("alice");
        }
    };
    auto srv = buildServer(true, std::make_shared<alice>());
    ASSERT_TRUE(srv);
    auto status = [&](const std::string& method, std::string path, const std::string& account) {
        for (const char* param : {"{emailID}", "{who}", "{operation}", "{id}", "{sender_object_type}"})
            if (auto at = path.find(param); at != std::string::npos) path.replace(at, std::strlen(param), "x");
        if (auto at = path.find("{accountName}"); at != std::string::npos) path.replace(at, 13, account);
        if (auto at = path.find('*'); at != std::string::npos) path.replace(at, 1, "index");
        apitest::FakeRequest f(method, path);
        apitest::RecordingWriter w;
        srv->router().ServeHTTP(w, f.r);
        return w.status;
    };
    const std::set<std::string> callers = {"filter", "admin", "owner", "anyone"};
    for (const auto& row : rows) {
        ASSERT_TRUE(callers.count(row.caller)) << "unknown caller \"" << row.caller << "\"";
        const std::string method = row.method == "any" ? "GET" : row.method;
        for (const auto& p : row.paths) {
            SCOPED_TRACE(row.method + " " + p + " (" + row.caller + ")");
            int own = status(method, p, "alice");
            if (row.caller == "filter") {
                EXPECT_EQ(own, 406);  // no token at all
            } else if (row.caller == "admin") {
                EXPECT_EQ(own, 403);
            } else if (row.caller == "owner") {
                EXPECT_NE(own, 401);
                EXPECT_NE(own, 403);
                EXPECT_EQ(status(method, p, "bob"), 403);
            } else {
                EXPECT_TRUE(own != 401 && own != 403 && own != 406) << own;
            }
        }
    }
}

// ---- the README's first requests ----------------------------------------------------------

struct FirstRequest {
    std::string command;  // as the README shows it
    std::string answer;
};

// The "Commands" section's indented blocks: each block that starts with "curl" and the block
// after it, its answer.
std::vector<FirstRequest> firstRequests(const std::string& readme) {
    std::vector<std::string> blocks;
    std::istringstream in(readme);
    std::string line, block;
    bool inCommands = false;
    auto close = [&] {
        while (!block.empty() && block.back() == '\n') block.pop_back();
        if (!block.empty()) blocks.push_back(block);
        block.clear();
    };
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0) {
            close();
            inCommands = line == "## Commands";
            continue;
        }
        if (!inCommands) continue;
        if (line.rfind("    ", 0) == 0) {
            block += line.substr(4) + "\n";
        } else if (!trim(line).empty()) {
            close();
        } else if (!block.empty()) {
            block += "\n";
        }
    }
    close();
    std::vector<FirstRequest> out;
    for (size_t i = 0; i + 1 < blocks.size(); ++i)
        if (blocks[i].rfind("curl ", 0) == 0) out.push_back({blocks[i], blocks[i + 1]});
    return out;
}

int freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    int port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// Standard output of the command, run by the shell in dir.
std::string shell(const std::string& command, const std::string& dir, int& status) {
    std::string out;
    FILE* p = ::popen(("cd '" + dir + "' && " + command).c_str(), "r");
    if (!p) {
        status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = ::pclose(p);
    status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// The service as make run starts it: config/dev.yaml, all processes unless env says otherwise,
// state in ./var of the folder it runs in. Only the TCP port moves, so that a service already on
// 8080 (or another test) is not the one answering.
class DevService {
public:
    static constexpr const char* kAddress = "127.0.0.1:8080";

    explicit DevService(std::map<std::string, std::optional<std::string>> env = {}) {
        std::string config = vqtest::ReadFile(kSource + "/config/dev.yaml");
        if (config.find(kAddress) == std::string::npos) {
            ADD_FAILURE() << "config/dev.yaml no longer listens on " << kAddress;
            return;
        }
        int port = freeLoopbackPort();
        if (port <= 0) {
            ADD_FAILURE() << "no free loopback port";
            return;
        }
        address = "127.0.0.1:" + std::to_string(port);
        replaceAll(config, kAddress, address);
        std::filesystem::create_directories(dir / "config");
        std::filesystem::create_directories(dir / "var");
        vqtest::WriteFile(dir / "config/dev.yaml", config);
        env.try_emplace("TQ_PROCESSES_TO_RUN", "");
        proc = std::make_unique<vqtest::Proc>(std::vector<std::string>{VQ_BINARY, "run", "--config", "config/dev.yaml"},
                                              std::move(env), dir.path());
        ready = vqtest::WaitUntil(
            [&] {
                return apitest::roundTrip(apitest::dialTCP(address), apitest::request("GET", "/health")).status == 200;
            },
            30s);
        if (!ready) ADD_FAILURE() << "the service did not answer /health\n" << proc->out << proc->err;
    }

    // A text the docs show, with the service's own port in place of the development one.
    std::string Moved(std::string text) const {
        replaceAll(text, kAddress, address);
        return text;
    }
    vqtest::ProcResult Stop() {
        proc->Signal(SIGTERM);
        return proc->Wait(30s);
    }

    vqtest::ScratchDir dir;
    std::string address;
    std::unique_ptr<vqtest::Proc> proc;
    bool ready = false;
};

TEST(ReadmeFirstRequests, AnswerAsShownAgainstTheDevelopmentConfiguration) {
    auto requests = firstRequests(vqtest::ReadFile(kSource + "/README.md"));
    auto find = [&](const std::string& text) -> const FirstRequest* {
        for (const auto& r : requests)
            if (r.command.find(text) != std::string::npos) return &r;
        return nullptr;
    };
    const FirstRequest* health = find("/health");
    const FirstRequest* list = find("--unix-socket");
    const FirstRequest* verdict = find("/tessarin");
    ASSERT_TRUE(health && list && verdict) << "the README's Commands section lacks a first request";

    DevService service;
    ASSERT_TRUE(service.ready);
    for (const FirstRequest* r : {health, list, verdict}) {
        SCOPED_TRACE(r->command);
        int status = 0;
        std::string got = shell(service.Moved(r->command), service.dir.path(), status);
        EXPECT_EQ(status, 0);
        while (!got.empty() && got.back() == '\n') got.pop_back();
        EXPECT_EQ(got, r->answer);
    }

    auto end = service.Stop();
    EXPECT_EQ(end.status, 0) << end.err;
}

// The README's list of what a development machine logs and answers: with stat.rspamdctladdress
// empty, as config/dev.yaml has it, rspamd's filter switch answers 500 both ways, and the log
// names the empty setting as the cause, in the words the README quotes.
TEST(ReadmeDevelopmentMachine, FilterSwitchAnswers500NamingTheEmptyControllerAddress) {
    const std::string cause = "stat.rspamdctladdress is empty: no rspamd controller URL";
    const std::string readme = vqtest::ReadFile(kSource + "/README.md");
    EXPECT_NE(readme.find("`faield to build GET request: " + cause + "`"), std::string::npos)
        << "the README no longer quotes the settings routes' error";

    DevService service;
    ASSERT_TRUE(service.ready);
    const auto sock = service.dir / "var/run/quarantine.sock";
    auto got = apitest::roundTrip(apitest::dialUnix(sock), apitest::request("GET", kBase + "/settings"));
    EXPECT_EQ(got.status, 500);
    EXPECT_TRUE(got.body.empty()) << got.body;
    auto put = apitest::roundTrip(apitest::dialUnix(sock),
                                  apitest::request("PUT", kBase + "/settings", {"Content-Type: application/json"},
                                                   R"({"allow_windows_executable_attachments": true})"));
    EXPECT_EQ(put.status, 500);
    EXPECT_TRUE(put.body.empty()) << put.body;

    auto end = service.Stop();
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_NE(end.out.find("faield to build GET request: " + cause), std::string::npos) << end.out;
    EXPECT_NE(end.out.find("faield to build POST request: " + cause), std::string::npos) << end.out;
    EXPECT_EQ(end.out.find("Bad scheme"), std::string::npos) << end.out;
}

// ---- the stream example of docs/api.md ----------------------------------------------------

struct Fenced {
    std::string info;  // what follows the opening ``` ("sh", "json", ...)
    std::string text;
};

// The fenced blocks of the section under the heading, in order.
std::vector<Fenced> fencedBlocks(const std::string& doc, const std::string& heading) {
    std::vector<Fenced> out;
    std::istringstream in(doc);
    std::string line;
    bool inSection = false, inBlock = false;
    while (std::getline(in, line)) {
        if (!inBlock && line.rfind("## ", 0) == 0) {
            inSection = line == heading;
            continue;
        }
        if (!inSection) continue;
        if (line.rfind("```", 0) == 0) {
            if (!inBlock) out.push_back({trim(line.substr(3)), ""});
            inBlock = !inBlock;
        } else if (inBlock) {
            out.back().text += line + "\n";
        }
    }
    return out;
}

// The example builds a stream from an .eml file with shell tools and posts it as the filter
// does; the message must then be held as the text after it says. Run once by bash and once by
// the system's POSIX sh, as the docs promise both.
TEST(ApiDocsStreamExample, QuarantinesTheMessageOfTheEmlFileAsShown) {
    auto blocks = fencedBlocks(vqtest::ReadFile(kSource + "/docs/api.md"), "## Quarantining a message");
    size_t at = 0;
    while (at < blocks.size() && blocks[at].info != "sh") ++at;
    ASSERT_LT(at + 1, blocks.size()) << "docs/api.md's \"Quarantining a message\" lacks a sh example and its output";
    const std::string answer = trim(blocks[at + 1].text);

    DevService service;
    ASSERT_TRUE(service.ready);
    vqtest::WriteFile(service.dir / "example.sh", service.Moved(blocks[at].text));
    const std::vector<std::string> shells = {"bash", "sh"};
    for (const auto& sh : shells) {
        SCOPED_TRACE(sh);
        int status = 0;
        std::string got = shell(sh + " ./example.sh", service.dir.path(), status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(trim(got), answer);
    }

    const auto eml = std::filesystem::file_size(service.dir / "message.eml");
    auto listed = apitest::roundTrip(apitest::dialUnix(service.dir / "var/run/quarantine.sock"),
                                     apitest::request("GET", kBase + "/accounts/root/emails"));
    ASSERT_EQ(listed.status, 200) << listed.body;
    auto items = boost::json::parse(listed.body).at("items").as_array();
    ASSERT_EQ(items.size(), shells.size()) << listed.body;
    for (const auto& item : items) {
        const auto& e = item.as_object();
        EXPECT_EQ(e.at("account_name"), "alice");
        EXPECT_EQ(e.at("sender"), "alice@example.org");
        EXPECT_EQ(e.at("recipients"), boost::json::array({"bob@example.com"}));
        EXPECT_EQ(e.at("subject"), "Cheap pills");
        EXPECT_EQ(e.at("reasons"), boost::json::array({"BAYES_SPAM", "MISSING_MID"}));
        EXPECT_EQ(e.at("size_bytes").to_number<uint64_t>(), eml);
    }

    auto end = service.Stop();
    EXPECT_EQ(end.status, 0) << end.err;
}

// ---- config/dev.yaml against docs/configuration.md ----------------------------------------

// The keys of docs/configuration.md's key table.
std::set<std::string> documentedKeys(const std::string& doc) {
    std::set<std::string> out;
    std::istringstream in(doc);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("| `", 0) != 0) continue;
        auto spans = codeSpans(cells(line).at(0));
        if (!spans.empty()) out.insert(spans.front());
    }
    return out;
}

void flattenKeys(const boost::json::value& v, const std::string& prefix, std::set<std::string>& out) {
    if (!v.is_object()) {
        out.insert(prefix);
        return;
    }
    for (const auto& m : v.as_object()) {
        std::string key = prefix.empty() ? std::string(m.key()) : prefix + "." + std::string(m.key());
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        flattenKeys(m.value(), key, out);
    }
}

std::string listed(const std::set<std::string>& from, const std::set<std::string>& in) {
    std::string out;
    for (const auto& k : from)
        if (!in.count(k)) out += "  " + k + "\n";
    return out;
}

// An environment variable overrides only a key that the file holds, so the example file must
// hold every key for each to be overridable under make run; one that was missing proves it:
// with the head timeout at 1 s, a request head that never ends is cut long before the 30 s of
// the default.
TEST(DevConfig, HoldsEveryDocumentedKeySoThatItsVariableOverridesIt) {
    auto documented = documentedKeys(vqtest::ReadFile(kSource + "/docs/configuration.md"));
    ASSERT_FALSE(documented.empty()) << "no key table in docs/configuration.md";
    auto tree = vq::config::ReadSettingsFile(kSource + "/config/dev.yaml");
    ASSERT_TRUE(tree) << tree.error().Message();
    std::set<std::string> held;
    flattenKeys(*tree, "", held);
    EXPECT_EQ(listed(documented, held), "") << "documented but not in config/dev.yaml";
    EXPECT_EQ(listed(held, documented), "") << "in config/dev.yaml but not documented";

    DevService service({{"SERVER_HEADERTIMEOUT", "1s"}, {"TQ_PROCESSES_TO_RUN", "apiServer"}});
    ASSERT_TRUE(service.ready);
    apitest::Conn conn(apitest::dialTCP(service.address));
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.send("GET /health HTTP/1.1\r\nHost: localhost\r\n"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(conn.peerClosed(15000)) << "a head still open after 15 s: SERVER_HEADERTIMEOUT had no effect";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);

    auto end = service.Stop();
    EXPECT_EQ(end.status, 0) << end.err;
}

}  // namespace
