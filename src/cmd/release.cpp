// `release`: every quarantined e-mail (up to 5000 a run) released as the administrator, from
// the command line, possibly beside a running service on the same store and databases.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/commands.h"
#include "cmd/parts.h"
#include "cmd/root.h"
#include "cmd/signals.h"
#include "config/config.h"
#include "controllers/email_controller.h"
#include "core/clock.h"
#include "core/gofmt.h"
#include "db/db.h"
#include "helpers/child_guard.h"
#include "helpers/fs.h"
#include "helpers/http_client.h"
#include "instr/log/log.h"
#include "instr/sentry/sentry.h"
#include "models/defaults.h"
#include "models/repo/email/repo.h"
#include "models/stats.h"
#include "mta/mta.h"
#include "rspamd/client.h"

namespace vq::cmd {

namespace {

constexpr int64_t kMaxReleasePerRun = 5000;

// The command only releases: nothing it does saves a message, so nothing is counted as spam.
class noSpamCount : public controllers::SpamCounter {
public:
    core::Status IncrSpam(const core::Context&, const controllers::TessarinReq&) override { return core::Ok(); }
};

void print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

core::Status release(bool dryRun) {
    const auto& cfg = config::Instance();
    // One store and index for the controller and the selection, as in the service. The spool
    // stays as it is: a running service may be saving into it.
    const Parts parts = QuarantineParts(cfg);
    if (!parts.mta) return core::Fail(core::Wrap(parts.mta.error(), "failed to init mta client"));

    controllers::ControllerDeps deps;
    deps.store = parts.store;
    deps.repo = parts.emailRepo;
    deps.spamCounter = std::make_shared<noSpamCount>();
    deps.rspamdClient = parts.rspamd;
    deps.httpClient = parts.http;
    deps.stats = parts.stats;
    deps.clock = parts.clock;
    deps.claims = parts.releaseClaims;
    // The command saves nothing, so no count is ever started.
    deps.detachedTasks = parts.detachedTasks;
    auto ctl = controllers::NewDefaultEmailControllerKeepingSpool(cfg.BraskNode.Url, cfg.BraskNode.Token,
                                                                  cfg.Storage.RootDir, *parts.mta, deps);
    if (!ctl) return core::Fail(core::Wrap(ctl.error(), "failed to create controller"));

    models::repo::email::SearchParams p;
    p.Limit = kMaxReleasePerRun;
    p.ForceLimit = true;
    auto selected = parts.emailRepo->SearchLight(&p);
    if (!selected) return core::Fail(core::Wrap(selected.error(), "error selecting emails"));
    if (selected->Items.empty()) {
        print("Quarantine is empty\n");
        return core::Ok();
    }

    std::vector<std::string> ids;
    ids.reserve(selected->Items.size());
    for (const auto& e : selected->Items) ids.push_back(e.EmailID);
    if (dryRun) {
        print(fmt::format("Dry-Run: releasing email(s) with id(s): {}\n", core::ListV(ids)));
        return core::Ok();
    }

    auto results = (*ctl)->BatchRelease(controllers::kRootDoer, ids);
    markReleasesAtEnd(*parts.releaseClaims);
    if (!results) return core::Fail(core::Wrap(results.error(), "release failed"));

    std::vector<std::string> failed;
    for (const auto& r : *results) {
        if (r.Err)
            failed.push_back(fmt::format("{}\tFAIL\t{}", r.EmailId, r.Err->Message()));
        else
            print(fmt::format("{}\tSUCCESS\n", r.EmailId));
    }
    for (const auto& line : failed) print(line + "\n");
    if (!failed.empty())
        print("Some email(s) hasn't been released, see info above\n");
    else
        print(fmt::format("All emails have been released, count {}\n", results->size()));
    return core::Ok();
}

}  // namespace

std::string releaseCommand(bool dryRun) {
    auto& st = startup();
    config::initConfig(st.configFlag, st.envFileFlag);
    const auto& cfg = config::Instance();
    log::InitLogger(cfg.Logger.Level, cfg.Logger.AddCaller, cfg.Logger.OutputPaths);
    // Component versions are not loaded here: reports carry the build version as release.
    instr::sentry::Init(cfg.Sentry.Enabled, cfg.Sentry.Dsn, cfg.Sentry.Debug, cfg.Sentry.Environment);
    // The mail server's watcher is a copy of this process: taken before the databases open.
    if (auto s = helpers::ChildGuard::Instance().Start(); !s)
        log::Instance().Warn("failed to start the child watcher, the first child starts it", {log::Err(s.error())});

    // The start-up context is never cancelled under `release`, so the handles stay open until
    // the process exits.
    if (auto s = openDatabases(false); !s) {
        instr::sentry::Hub::Current()->CaptureException(s.error());
        // The process ends right after this: the report leaves now or never.
        instr::sentry::Flush(std::chrono::seconds(5));
        return core::Wrap(s.error(), "failed to init DB connection").Message();
    }

    // From here on this watcher alone handles stop signals; a signal is logged and ends only
    // this context, which no step of the release watches, so the release runs to its end.
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    core::WaitGroup wg;
    wg.Add(1);
    signalHandler(ctx, cancel, wg);

    auto result = release(dryRun);

    cancel();
    wg.Wait();
    if (instr::sentry::ClientConfigured()) instr::sentry::Flush(std::chrono::seconds(5));
    return result ? std::string() : result.error().Message();
}

}  // namespace vq::cmd
