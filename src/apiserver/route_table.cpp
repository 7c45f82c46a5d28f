/*
 * Turns each list of steps into one handler through chain and registers it with the router. Add
 * only joins the path to the base and hands over to AddAtRoot, so both kinds of route get the same
 * logger, sample sink and clock.
 */
#include "apiserver/route_table.h"

namespace vq::apiserver {

std::string BasePath(const std::string& apiVersion) { return JoinPath("/quarantine/api/", apiVersion); }

RouteTable::RouteTable(Router& router, std::string basePath, instr::log::Logger logger, CallSampleSink sink,
                       std::shared_ptr<core::Clock> clock)
    : router_(router),
      base_(std::move(basePath)),
      logger_(std::move(logger)),
      sink_(std::move(sink)),
      clock_(std::move(clock)) {}

void RouteTable::Add(const char* method, std::string_view path, std::vector<Middlewares> steps) {
    AddAtRoot(method, JoinPath(base_, path), std::move(steps));
}

void RouteTable::AddAtRoot(const char* method, std::string path, std::vector<Middlewares> steps) {
    router_.Handle(method, std::move(path), chain(std::move(steps), logger_, sink_, clock_));
}

}  // namespace vq::apiserver
