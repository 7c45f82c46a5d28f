#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/commands.h"
#include "cmd/parts.h"
#include "cmd/root.h"
#include "activitymonitor/http_api.h"
#include "apiserver/server.h"
#include "cleaner/cleaner.h"
#include "config/config.h"
#include "controllers/email_controller.h"
#include "controllers/spam_count.h"
#include "core/clock.h"
#include "core/exit.h"
#include "cron/cron.h"
#include "db/db.h"
#include "helpers/child_guard.h"
#include "helpers/fs.h"
#include "helpers/http_client.h"
#include "helpers/root_lock.h"
#include "helpers/strings.h"
#include "helpers/unix_socket.h"
#include "models/accounts.h"
#include "models/am/aggregator/jobs.h"
#include "models/am/aggregator/script_tracking.h"
#include "models/am/sender_object.h"
#include "models/am/serverlimits/serverlimits.h"
#include "models/defaults.h"
#include "models/incoming/config.h"
#include "models/repo/email/repo.h"
#include "models/stats.h"
#include "mta/mta.h"
#include "notifications/notifier.h"
#include "notifications/sl_notifier.h"
#include "rspamd/client.h"
#include "shutdown/shutdown.h"
#include "version/packages/packages.h"
#include "instr/log/log.h"
#include "instr/sentry/sentry.h"
#include "instr/stat/collector.h"
#include "instr/stat/environment/environment.h"
#include "instr/stat/heartbeat.h"
#include "instr/stat/metrics/api_calls.h"
#include "instr/stat/metrics/cleaner_stat.h"
#include "version/version.h"

namespace vq::cmd {

namespace {

std::atomic<bool> underRun{false};

// The API servers this process runs: at a stop signal each removes the socket file it bound,
// and none removes a file that another process put at the path.
std::mutex apiServersMu;
std::vector<std::weak_ptr<apiserver::APIHTTPServer>> apiServers;

// Whether TQ_PROCESSES_TO_RUN chooses the "apiServer" process.
bool runsAPIServer() {
    const char* env = std::getenv("TQ_PROCESSES_TO_RUN");
    std::string value = env ? env : "";
    if (value.empty()) return true;
    for (const auto& item : helpers::Split(value, ','))
        if (item == "apiServer") return true;
    return false;
}

using Runner = void (*)(const Parts&);

void prepareAndRunAPIServer(const Parts& p) {
    const auto& cfg = config::Instance();
    if (!p.mta) log::Fatal("failed to init mta client", p.mta.error());
    controllers::ControllerDeps controllerDeps;
    controllerDeps.store = p.store;
    controllerDeps.repo = p.emailRepo;
    controllerDeps.rspamdClient = p.rspamd;
    controllerDeps.spamCounter = controllers::NewActivitySpamCounter(p.activity);
    controllerDeps.httpClient = p.http;
    controllerDeps.stats = p.stats;
    controllerDeps.clock = p.clock;
    controllerDeps.detachedTasks = p.detachedTasks;
    controllerDeps.claims = p.releaseClaims;
    // At the stop no release hands over another e-mail.
    controllerDeps.releaseStop = startup().serviceContext;
    auto controller = controllers::NewDefaultEmailController(cfg.BraskNode.Url, cfg.BraskNode.Token,
                                                             cfg.Storage.RootDir, *p.mta, controllerDeps);
    if (!controller) log::Fatal("error initializing email controller", controller.error());

    apiserver::ServerSettings settings{cfg.Server, cfg.Runtime};
    apiserver::ServerDeps deps;
    deps.clock = p.clock;
    deps.fileOps = p.fs;
    deps.socketOwners = apiserver::http::KernelSocketOwners();
    deps.userProvider = users::NewUserProvider();
    deps.accountDefaults = p.accountDefaults;
    deps.emailController = *controller;
    deps.emailRepo = p.emailRepo;
    deps.rspamdClient = p.rspamd;
    deps.dailyStats = [stats = p.stats](int days, bool withDomains, bool withAccounts,
                                        const std::optional<std::string>& accountName) {
        return stats->GetDailyStats(days, withDomains, withAccounts, accountName);
    };
    deps.incomingConfig = p.incomingConfig;
    models::AccountsDeps accountsDeps;
    accountsDeps.db = p.quarantine;
    accountsDeps.defaults = p.accountDefaults;
    accountsDeps.incoming = p.incomingConfig;
    accountsDeps.emails = p.emailRepo;
    deps.accounts = std::make_shared<models::Accounts>(std::move(accountsDeps));
    deps.callSamples = [calls = p.apiCalls](const apiserver::APICallSample& call) {
        instr::stat::metrics::APICallSample s;
        s.Endpoint = call.endpoint;
        s.UserName = call.userName;
        s.Method = call.httpMethod;
        s.StatusCode = call.statusCode;
        s.Params.emplace();
        for (const auto& [name, values] : call.params) (*s.Params)[name] = values;
        s.Duration = call.duration;
        calls->AddSample(std::move(s));
    };
    deps.productVersion = [] {
        auto [v, components] = version::packages::VE();
        return boost::json::value_from(version::packages::VelskMail{v, components});
    };
    // The verdict chain of the configured plugins: a name it does not know is a server that
    // cannot be built.
    auto env = p.activity();
    auto facade = activitymonitor::HewHTTPAPI(env, *p.notifier, cfg.Tessarin.Plugins);
    if (!facade) log::Fatal("error initializing API server", facade.error());
    deps.activityAPI = *facade;
    deps.activityEnv = env;
    auto server = apiserver::NewAPIHTTPServer(settings, deps);
    if (!server) log::Fatal("error initializing API server", server.error());

    {
        std::lock_guard lk(apiServersMu);
        apiServers.push_back(*server);
    }
    // Run returns after its drain; a listener that failed is a failure of the whole service.
    auto s = (*server)->Run(startup().serviceContext);
    if (s) cancelService();
    else failService();
    // A release that outlived the drain still removes what it handed over: the databases close
    // only after this runner returns. The wait covers a hand-over as long as the mail server's
    // time limit, so that no mail server still runs behind a claim that the next start takes
    // over; a child still running when the process ends ends with it.
    const auto releaseWait = controllers::ReleaseStopWait(cfg.MTA.Timeout);
    if (!(*controller)->WaitReleases(releaseWait))
        log::Instance().Error("releases still running at stop", {log::Duration("waited", releaseWait)});
    markReleasesAtEnd(*p.releaseClaims);
    // The spam counts of the last saves still write to the databases, which close only after
    // every runner has returned.
    p.detachedTasks->WaitFor(std::chrono::seconds(15));
    // Every count that a verdict answered for is committed before the databases close.
    if (auto st = p.writer->Stop(); !st)
        log::Instance().Error("failed to commit every count at stop", {log::Err(st.error())});
}
void prepareAndRunCleaner(const Parts& p) {
    const auto& c = config::Instance().Cleaner;
    auto deps = cleaner::StoreDeps(p.quarantine, p.activity(), *p.cleanerStat, p.accountDefaults(), p.store,
                                   p.emailRepo, p.releaseClaims);
    auto cleaner = cleaner::NewCleaner(c.RootDir, c.Interval, c.AvgMailSizeBytes, c.TTLHours, c.BatchSize,
                                       c.OptimizeDBInterval, c.Factor, std::move(deps));
    if (!cleaner) log::Fatal("failed to init cleaner", cleaner.error());
    (*cleaner)->Run(startup().serviceContext);
}
void prepareAndRunCollector(const Parts& p) {
    const auto& cfg = config::Instance();
    instr::stat::CollectorDeps deps;
    deps.stat = cfg.Stat;
    deps.environment = cfg.Environment;
    deps.identity = p.identity;
    deps.clock = p.clock;
    deps.incomingConfig = p.incomingConfig;
    // The collector makes its one client on its first payload.
    deps.rspamdClient = [stat = cfg.Stat] { return rspamd::NewClient(stat); };
    deps.quarantine = p.quarantine;
    deps.am = p.am;
    deps.apiCalls = p.apiCalls;
    deps.cleanerStat = p.cleanerStat;
    deps.pusher.http = p.http;
    deps.pusher.clock = p.clock;
    instr::stat::RunCollector(startup().serviceContext, std::move(deps));
}
void prepareAndRunHeartBeat(const Parts& p) {
    instr::stat::HeartBeat(p.clock, *p.apiCalls).RunHeartBeat(startup().serviceContext);
}
void prepareAndRunAggregations(const Parts& p) {
    // The folds first commit what this process's verdicts have queued.
    auto flush = [writer = p.writer](const core::Context& ctx) { return writer->Flush(ctx); };
    auto jobs = std::make_shared<models::am::aggregator::AggregationJobs>(p.am, p.clock, *p.aggregations, flush);
    auto scripts = std::make_shared<models::am::aggregator::ScriptTrackingAggregation>(p.am, p.clock, flush);
    auto manager = cron::NewManager(
        {{cron::kDailyAggregation, [jobs](const core::Context& ctx) { return jobs->RunDailyAggregation(ctx); }},
         {cron::kHourlyAggregation, [jobs](const core::Context& ctx) { return jobs->RunHourlyAggregation(ctx); }},
         {cron::kScriptTrackingAggregation,
          [scripts](const core::Context& ctx) { return scripts->RunScriptTrackingAggregation(ctx); }}},
        p.clock);
    if (!manager) log::Fatal("failed to create cron manager", manager.error());
    manager->Run(startup().serviceContext);
}

struct Process {
    const char* name;
    Runner runner;
    bool reportsPanics;
};

constexpr Process kProcesses[] = {
    {"apiServer", prepareAndRunAPIServer, true},     {"cleaner", prepareAndRunCleaner, true},
    {"stat", prepareAndRunCollector, false},         {"heartbeat", prepareAndRunHeartBeat, false},
    {"aggregation", prepareAndRunAggregations, false},
};

void startRunner(const Process& p, const Parts& parts) {
    std::thread([&p, &parts] {
        auto& st = startup();
        try {
            p.runner(parts);
        } catch (...) {
            st.processesWaitGroup.Done();
            st.runnersWaitGroup.Done();
            if (p.reportsPanics) instr::sentry::CapturePanic(std::current_exception());
            throw;  // the process still ends with the panic
        }
        st.processesWaitGroup.Done();
        st.runnersWaitGroup.Done();
    }).detach();
}

void runProcesses(const Parts& parts) {
    auto& st = startup();
    auto logger = log::Instance();
    instr::sentry::RunCapturingPanic([&] {
        const char* env = std::getenv("TQ_PROCESSES_TO_RUN");
        std::string value = env ? env : "";
        if (value == "none") return;
        if (value.empty()) {
            st.processesWaitGroup.Add(5);
            st.runnersWaitGroup.Add(5);
            for (const auto& p : kProcesses) startRunner(p, parts);
            logger.Info("ve-quarantine started", {log::String("version", version::FullVersion())});
            return;
        }
        logger.Info("running processes", {log::String("processes", value)});
        const std::vector<std::string> items = helpers::Split(value, ',');
        st.processesWaitGroup.Add(static_cast<int>(items.size()));
        st.runnersWaitGroup.Add(static_cast<int>(items.size()));
        for (const auto& item : items) {
            const Process* found = nullptr;
            for (const auto& p : kProcesses)
                if (item == p.name) found = &p;
            if (!found) logger.Fatal("unknown process", {log::String("process", item)});
            startRunner(*found, parts);
        }
    });
}

}  // namespace

void markReleasesAtEnd(const models::repo::email::ReleaseClaims& claims) {
    if (auto st = claims.RetryMarks(); !st)
        instr::sentry::LogErrorAndCaptureException(log::Instance(), "released emails left without their delivered mark",
                                                   st.error());
}

void removeAPISocketOnStop() {
    // Only the socket that this process bound is its own: an aggregation-only sibling, or a
    // second start that found a running service, must never delete that service's socket.
    if (!underRun) return;
    std::lock_guard lk(apiServersMu);
    for (const auto& weak : apiServers)
        if (auto server = weak.lock())
            if (auto st = server->RemoveSocket(); !st) log::Instance().Error("error removing UDS", {log::Err(st.error())});
}

namespace {

// Takes the storage root's lock for the rest of the process, or ends it: status 1, a fatal line
// that names the root, nothing touched.
void lockStorageRoot(const std::string& root) {
    auto lock = helpers::LockRoot(*helpers::SystemFileOps(), root);
    if (!lock) {
        const bool taken = core::Is(lock.error(), helpers::ErrRootLocked);
        log::Instance().Fatal(taken ? "a service is running on the storage root, not starting"
                                    : "failed to lock the storage root, not starting",
                              {log::String("root", root), log::Err(lock.error())});
    }
    // Never released: the kernel drops the lock with the process, however it ends.
    static const helpers::RootLock* held = new helpers::RootLock(std::move(*lock));
    (void)held;
}

}  // namespace

core::Status openDatabases(bool serving) {
    auto& st = startup();
    const auto& cfg = config::Instance();
    return db::Init(st.serviceContext, st.processesWaitGroup, cfg.Storage.RootDir, cfg.Storage.QuarantineIndexName,
                    cfg.Storage.QuarantineConnSuffix, cfg.Storage.ActivityMonitorIndexName,
                    cfg.Storage.ActivityMonitorConnSuffix, static_cast<int>(cfg.Storage.MaxConnections),
                    static_cast<int>(cfg.Storage.MaxIdleConnections), &st.runnersWaitGroup,
                    db::OpenOptions{.changeVacuumMode = serving});
}

void runCommand() {
    auto& st = startup();
    underRun = true;
    // Tests run the service at a midnight of its own clock: milliseconds added to the wall time.
    // Anything but a whole number within ten years either way is no shift.
    if (const char* shift = std::getenv("TQ_WALL_CLOCK_SHIFT_MS"); shift && *shift) {
        constexpr long long kMaxShiftMs = 10LL * 366 * 24 * 3600 * 1000;
        long long ms = 0;
        const char* end = shift + std::strlen(shift);
        auto [at, ec] = std::from_chars(shift, end, ms);
        if (ec == std::errc() && at == end && ms >= -kMaxShiftMs && ms <= kMaxShiftMs)
            core::ShiftSystemWallClock(std::chrono::milliseconds(ms));
    }
    config::initConfig(st.configFlag, st.envFileFlag);
    const auto& cfg = config::Instance();
    log::InitLogger(cfg.Logger.Level, cfg.Logger.AddCaller, cfg.Logger.OutputPaths);
    // A second start on the configuration of a running service ends here, before it touches
    // anything that service uses (its databases and their upgrade, its spool, its socket).
    if (runsAPIServer())
        if (auto s = apiserver::CheckAddressesFree(cfg.Server, *helpers::SystemFileOps(), *helpers::SystemUnixDialer()); !s)
            log::Fatal("the API's addresses are in use, not starting", s.error());
    // The addresses prove only that no service answers yet: one may be starting (upgrading its
    // index) or draining its last saves after a stop. The storage root's lock, held from here
    // to the end of the process, makes this the root's only API process.
    if (runsAPIServer()) lockStorageRoot(cfg.Storage.RootDir);
    // The watcher that ends the mail server's program with this process is a copy of the
    // process: taken now, before the databases and their caches, it stays small.
    if (runsAPIServer())
        if (auto s = helpers::ChildGuard::Instance().Start(); !s)
            log::Instance().Warn("failed to start the child watcher, the first child starts it", {log::Err(s.error())});
    version::packages::Init(st.serviceContext);
    instr::sentry::SetReleaseProvider(version::packages::VEVersion);
    instr::sentry::Init(cfg.Sentry.Enabled, cfg.Sentry.Dsn, cfg.Sentry.Debug, cfg.Sentry.Environment);
    // The hook stops the service on a failure it cannot survive; the exit status says so.
    shutdown::SetCallback(failService);
    namespace environment = instr::stat::environment;
    if (auto s = environment::Init(st.serviceContext, cfg.Environment.ServerRecordFile, cfg.Environment.VRIDFile,
                                   cfg.Environment.VRIDTokenFile, cfg.Environment.CheckInterval,
                                   {helpers::SystemFileOps(), core::SystemClock()});
        !s) {
        // A host without the Velskguard agent has none of the files: telemetry simply waits.
        if (environment::allErrorsAreNotExist(s.error()))
            log::Instance().Warn("velskguard environment files not present, telemetry will stay disabled until they appear",
                                 {log::Err(s.error())});
        else
            instr::sentry::LogErrorAndCaptureException(log::Instance(), "failed to initialize environment variables",
                                                       s.error());
    }
    instr::sentry::SetTags(environment::ServerID(), environment::VRID());

    // Start-up counts as a runner until the runners are started: the database closer, which
    // waits for the runners once the service context has ended, must not close the handles
    // under the warm-up and the runners' set-up when a stop comes during start-up.
    st.runnersWaitGroup.Add(1);
    if (auto s = openDatabases(true); !s) {
        // A stop during the upgrade's backup copy: the files are as they were, and the next
        // start takes the copy again. This is a stop like any other, not a failure.
        if (st.serviceContext.Done() && core::Is(s.error(), core::ErrCanceled)) {
            log::Instance().Info("stopped while opening the databases, the next start goes on from there",
                                 {log::Err(s.error())});
            st.runnersWaitGroup.Done();
            st.processesWaitGroup.Wait();
            instr::sentry::Flush(std::chrono::seconds(5));
            core::Exit(st.failed ? 1 : 0);
        }
        instr::sentry::Hub::Current()->CaptureException(s.error());
        instr::sentry::Flush(std::chrono::seconds(5));
        log::Fatal("failed to init DB connection", s.error());
    }
    // Loaded now, with their retries and fatal end, so that no request ever waits for them.
    models::CachedAccountDefaults().GetAll();
    models::am::serverlimits::CachedInstance().GetServerLimits();
    notifications::InitNotifier(st.serviceContext, cfg.Notifications, *helpers::SystemFileOps(),
                                {.dialer = helpers::SystemUnixDialer(),
                                 .clock = core::SystemClock(),
                                 .addSample = [](instr::stat::metrics::APICallSample s) {
                                     instr::stat::metrics::APICallsInstance().AddSample(std::move(s));
                                 }});

    log::Instance().Info("quarantine is starting", {log::String("version", version::FullVersion())});
    // The one record of the service's parts, kept until the process exits: the runners' threads
    // outlive this frame only by the exit itself.
    static const Parts parts = ServiceParts(cfg);
    runProcesses(parts);
    st.runnersWaitGroup.Done();

    st.processesWaitGroup.Wait();
    instr::sentry::Flush(std::chrono::seconds(5));
    core::Exit(st.failed ? 1 : 0);
}

}  // namespace vq::cmd
