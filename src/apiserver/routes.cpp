// The route table: the global middlewares, then every route group's routes. The mail filter's
// routes lead the table and the health route closes it.
#include "apiserver/middleware.h"
#include "apiserver/not_implemented_routes.h"
#include "apiserver/server.h"

namespace vq::apiserver {

namespace log = instr::log;

core::Result<Router> SetupRouter(const ServerSettings& settings, const RouteGroups& groups, log::Logger logger,
                                 CallSampleSink callSamples, std::shared_ptr<helpers::FileOps> fileOps,
                                 std::shared_ptr<core::Clock> clock) {
    Router r;
    // Order matters: the first middleware added is the outermost, so this one encloses the two
    // below, the dispatch and the router's own 404 and 405 answers.
    r.Use(recoverMiddleware(logger, callSamples, clock));
    r.Use(sentryMiddleware());
    // Left out only with the router cache on and profiling off; with both switches on it is still
    // added.
    if (!(settings.Runtime.UseRouterCache && !settings.Runtime.UseHttpPprof)) r.Use(noCacheMiddleware());
    if (settings.Runtime.UseHttpPprof) setupHttpPprofEndpoints(r, std::move(fileOps));

    // The table only adds routes to r, so it may end with this function.
    RouteTable table(r, BasePath(settings.Server.APIVersion), logger, callSamples, clock);
    const Steps& steps = groups.steps;
    groups.emails.RegisterFilterRoutes(table, steps);
    groups.tessarin.RegisterFilterRoutes(table, steps);
    groups.small.Register(table, steps);
    groups.tessarin.Register(table, steps);
    groups.settings.Register(table, steps);
    groups.emails.Register(table, steps);
    groups.activity.Register(table, steps);
    groups.system.Register(table, steps);

    // The walk only feeds debug lines, so it is skipped at other levels, and its failure is logged
    // without failing the setup.
    if (logger.Enabled(log::Level::Debug)) {
        auto walked = r.Walk([&](const std::string& method, const std::string& route) {
            logger.Debug("registered", {log::String("method", method), log::String("route", route)});
            return core::Ok();
        });
        if (!walked) logger.Debug("logging error", {log::Err(walked.error())});
    }
    // Moving a Router rebuilds its closures, which would otherwise still point at this local one.
    return r;
}

}  // namespace vq::apiserver
