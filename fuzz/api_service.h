// What the API's fuzz targets share: the service built once per process on real SQLite
// databases in a temporary folder (quarantine index, activity monitor, the incoming-filtration
// config file), its router served in process, and a caller that is root on every route.
// One fuzzing thread uses it; nothing here is meant for several threads at once.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "activitymonitor/http_api.h"
#include "notifications/notifier.h"
#include "apiserver/http.h"
#include "support/recording_writer.h"
#include "apiserver/server.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/waitgroup.h"
#include "db/db.h"
#include "helpers/fs.h"
#include "helpers/json.h"
#include "instr/log/log.h"
#include "models/accounts.h"
#include "models/am/aggregator/aggregator.h"
#include "models/am/recent_counts.h"
#include "models/am/sender_object.h"
#include "models/am/serverlimits/serverlimits.h"
#include "models/am/socache.h"
#include "models/defaults.h"
#include "models/incoming/config.h"
#include "support/scratch.h"

namespace apifuzz {

namespace api = vq::apiserver;
namespace json = boost::json;

[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
    std::abort();
}

// Set-up steps cannot fail in a sound build; when one does, no run means anything.
template <typename R>
void must(const R& r, const char* what) {
    if (!r) fail(std::string(what) + ": " + r.error().Message());
}

inline const std::string kFilterToken = "fuzz-filter-token";
inline const std::string kBase = "/quarantine/api/v1";

// Every caller is root, whatever the connection: the guards are not what these targets test.
struct RootProvider : vq::users::UserProvider {
    vq::core::Result<std::string> LookupUser(const vq::users::UnixConn*) const override { return std::string("root"); }
};

// What the chain wrote.
struct Answer {
    int status = 0;
    std::string contentType;
    std::string body;
    bool hasBody() const { return !body.empty(); }
};

// What a recorded answer holds for the properties.
inline Answer answerOf(const vqtest::RecordingWriter& w) { return {w.status, w.sent.Get("Content-Type"), w.body}; }

struct Call {
    std::string method;
    std::string target;  // below the base path
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;  // none: a request without a body (length 0)
};

// The service of the process. The folder is removed at exit; a crash leaves it for a look.
class Service {
public:
    static Service& Get() {
        static Service* s = [] {
            // The databases sync on every commit; in memory a run costs a fraction of it. A
            // TMPDIR set by the caller wins.
            if (std::filesystem::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 0);
            auto* made = new Service();
            std::atexit([] {
                std::error_code ec;
                std::filesystem::remove_all(Get().dir_->path(), ec);
            });
            return made;
        }();
        return *s;
    }

    // Builds the server on first use, so a target can set its collaborators first.
    void Start() {
        if (server_) return;
        api::ServerSettings set;
        set.Server.APIVersion = "v1";
        set.Server.RspamdToken = kFilterToken;
        set.Server.SocketAddress = dir_->path() + "/api.sock";
        set.Server.Address = "127.0.0.1:0";
        api::ServerDeps deps;
        deps.clock = vq::core::SystemClock();
        deps.fileOps = vq::helpers::SystemFileOps();
        deps.accountDefaults = [d = defaults_.get()]() -> vq::models::WTCAccountDefaultSettings& { return *d; };
        deps.userProvider = std::make_shared<RootProvider>();
        deps.envFile = dir_->path() + "/quarantine.env";
        deps.accounts = accounts_;
        deps.activityAPI = facade_;
        deps.activityEnv = env_;
        deps.incomingConfig = incoming_;
        deps.rspamdClient = rspamd;
        auto srv = api::NewAPIHTTPServer(set, deps);
        must(srv, "API server");
        server_ = *srv;
    }

    // One request through the router, as the HTTP layer would hand it over.
    Answer Serve(const Call& c) {
        Start();
        api::Request r;
        r.method = c.method;
        r.requestURI = kBase + c.target;
        if (!api::ParseRequestTarget(r)) fail("bad target " + r.requestURI);
        r.remoteAddr = "fuzz:1";
        for (const auto& [k, v] : c.headers) r.header.Add(k, v);
        api::StringBodyReader body(c.body.value_or(""));
        r.body = &body;
        r.contentLength = c.body ? static_cast<int64_t>(c.body->size()) : 0;
        vqtest::RecordingWriter w;
        server_->router().ServeHTTP(w, r);
        return answerOf(w);
    }

    // A JSON answer body, or a broken invariant.
    static json::value Parse(const Answer& a, const std::string& route) {
        if (a.contentType != "application/json") fail(route + ": a body without the JSON content type");
        boost::system::error_code ec;
        json::value v = json::parse(a.body, ec);
        if (ec) fail(route + ": the answer is not JSON: " + a.body);
        return v;
    }

    vq::db::sql::DB& AMDB() { return *dbs_->AMWrite(); }
    void ExecAM(const std::string& q) { must(AMDB().Exec(bg_, q), q.c_str()); }

    // Empties the activity monitor's objects, counts and lists, and every cache that holds them,
    // so a long run does not grow the database without bound.
    void WipeActivity() {
        for (const char* t : {"so_stats", "so_rate_limited", "so_sync", "so_white_black_list", "so_scripts",
                              "so_sender_emails", "so_domains", "so_accounts", "so_accounts_stat_hourly",
                              "so_domains_stat_hourly", "so_scripts_stat_hourly", "so_sender_emails_stat_hourly",
                              "so_accounts_stat_daily", "so_domains_stat_daily", "so_scripts_stat_daily",
                              "so_sender_emails_stat_daily"})
            ExecAM(std::string("DELETE FROM ") + t);
        cache_->dropAll();
        aggregations_->Drop();
        recent_.Clear();
    }

    const std::string& Dir() const { return dir_->path(); }
    const std::string& IncomingFile() const { return incomingFile_; }
    std::shared_ptr<const vq::models::am::Env> Env() const { return env_; }
    vq::models::am::serverlimits::CachedServerLimits& Limits() { return *limits_; }

    // Collaborators a target may add before the first Serve; the server is built then.
    std::shared_ptr<vq::rspamd::Client> rspamd;

private:
    Service() : dir_(std::make_unique<vqtest::ScratchDir>()) {
        // Refusals are the common case here; their log lines would only fill the disk.
        vq::instr::log::InitLogger("dpanic", false, {dir_->path() + "/service.log"});
        const std::string root = dir_->path() + "/storage";
        std::filesystem::create_directories(root);
        auto [ctx, cancel] = vq::core::Context::WithCancel(vq::core::Context::Background());
        ctx_ = std::make_unique<vq::core::Context>(ctx);
        cancel_ = cancel;
        auto dbs = vq::db::Open(*ctx_, wg_, root, "quarantine.db", "", "am.db", "", 0, 0, nullptr);
        must(dbs, "database init");
        dbs_ = *dbs;

        auto clock = vq::core::SystemClock();
        limits_ = std::make_unique<vq::models::am::serverlimits::CachedServerLimits>(dbs_->AM(), clock);
        must(limits_->sync(), "server limits");
        cache_ = std::make_unique<vq::models::am::SoCache>([] { return true; }, clock);
        aggregations_ = std::make_unique<vq::models::am::aggregator::AggregationCache>(clock);
        env_ = std::make_shared<const vq::models::am::Env>(vq::models::am::Env{
            dbs_->AM(), clock, limits_.get(), cache_.get(), aggregations_.get(), &recent_});

        incomingFile_ = dir_->path() + "/incoming.json";
        vqtest::WriteFile(incomingFile_, "{\n    \"state\": \"enabled\"\n}");
        incoming_ = std::make_shared<vq::models::incoming::defaultConfigManager>(
            incomingFile_, vq::instr::log::Instance(), vq::helpers::SystemFileOps());
        vq::models::AccountsDeps accountsDeps;
        defaults_ = vq::models::LoadAccountDefaults({}, dbs_->Quarantine());
        accountsDeps.db = dbs_->Quarantine();
        accountsDeps.defaults = [d = defaults_.get()]() -> vq::models::WTCAccountDefaultSettings& { return *d; };
        accountsDeps.incoming = incoming_;
        accountsDeps.emails = vq::models::repo::email::NewRepo(
            std::make_shared<vq::models::repo::email::MessageStore>(root, vq::helpers::SystemFileOps()),
            dbs_->Quarantine());
        accounts_ = std::make_shared<vq::models::Accounts>(std::move(accountsDeps));

        auto facade =
            vq::activitymonitor::HewHTTPAPI(env_, notifier_, {"whitelist", "rate", "spbl", "pbl", "age", "burst"});
        must(facade, "activity facade");
        facade_ = *facade;
    }

private:
    std::unique_ptr<vqtest::ScratchDir> dir_;
    std::unique_ptr<vq::core::Context> ctx_;
    vq::core::CancelFunc cancel_;
    vq::core::WaitGroup wg_;
    std::shared_ptr<vq::db::Databases> dbs_;
    std::unique_ptr<vq::models::WTCAccountDefaultSettings> defaults_;
    vq::core::Context bg_ = vq::core::Context::Background();
    std::unique_ptr<vq::models::am::serverlimits::CachedServerLimits> limits_;
    std::unique_ptr<vq::models::am::SoCache> cache_;
    std::unique_ptr<vq::models::am::aggregator::AggregationCache> aggregations_;
    vq::models::am::RecentCounts recent_;
    std::shared_ptr<const vq::models::am::Env> env_;
    std::string incomingFile_;
    std::shared_ptr<vq::models::incoming::ConfigManager> incoming_;
    std::shared_ptr<vq::models::Accounts> accounts_;
    vq::notifications::NoOpNotifier notifier_;
    std::shared_ptr<vq::activitymonitor::API> facade_;
    std::shared_ptr<api::APIHTTPServer> server_;
};

}  // namespace apifuzz
