// The API's response convention. Every route step and handler has the Middlewares shape and
// returns a response object (or none), a status and an error (or none); they never write to the
// response themselves. chain runs them in order, stops at the first error, and then writes the
// status, the "Content-Type" and the JSON body, logs the outcome and records one call sample.
// A chain keeps no state between requests and runs on the request's connection thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "apiserver/http.h"
#include "core/clock.h"
#include "core/error.h"
#include "instr/log/log.h"

namespace vq::apiserver {

struct HandlerResult {
    std::optional<boost::json::value> resp;
    int status = 200;
    std::optional<core::Error> err;
};

using Middlewares = std::function<HandlerResult(ResponseWriter&, Request&)>;

// What a step returns to let the request go on.
inline HandlerResult Pass() { return {std::nullopt, 200, std::nullopt}; }
// A refusal or a failure without a response object.
inline HandlerResult Refuse(int status, core::Error err) { return {std::nullopt, status, std::move(err)}; }

// The identity headers that identification writes for the later steps and handlers.
inline constexpr const char* kUserUIDHeader = "tq-defined-user-uid";
inline constexpr const char* kRoleHeader = "tq-defined-role";
inline constexpr const char* kAuthViaHeader = "tq-auth-via";

// Removes the identity headers, every value the client sent under their names. Every routed
// request starts so (the outermost middleware and every chain call it): only identification
// writes them, so a route without it (the filter's, the version and health routes) carries no
// identity, and a header the client sent never names anyone in a step, a handler, a log line
// or a call sample.
void ForgetIdentity(Request& r);

// What one call sample keeps of what the caller sent: a request head may hold a megabyte, and
// samples wait in memory until telemetry takes them. Each text (the path, the user name, each
// parameter's name and its joined values) is cut to kMaxCallSampleText bytes, and only the first
// kMaxCallSampleParams parameters by name are kept.
inline constexpr size_t kMaxCallSampleText = 256;
inline constexpr size_t kMaxCallSampleParams = 32;
// How much of the request target a log line carries; a longer one is cut and marked as cut.
inline constexpr size_t kMaxLoggedTarget = 2048;

// One routed API call as the telemetry counts it.
struct APICallSample {
    std::string endpoint;                       // "endpoint": the URL path without the query
    std::string userName;                       // "user_name"
    std::string httpMethod;                     // "http_method"
    int statusCode = 0;                         // "status_code"
    std::map<std::string, std::string> params;  // "params": repeated values joined by ","
    int64_t duration = 0;                       // "duration": whole milliseconds
};
// Receives the samples (the telemetry's call counter); may be empty, then samples are dropped.
using CallSampleSink = std::function<void(const APICallSample&)>;

using SteadyTime = std::chrono::steady_clock::time_point;

// Records one sample for the request with the status, timed from start to the clock's now, its
// texts bounded as above.
void grubCallStat(const Request& r, int status, SteadyTime start, core::Clock& clock, const CallSampleSink& sink);

// The steps and handler of one route as one HTTP handler; the clock times the request.
// The request target as a log line carries it.
std::string LoggedTarget(const Request& r);

Handler chain(std::vector<Middlewares> steps, instr::log::Logger logger, CallSampleSink sink,
              std::shared_ptr<core::Clock> clock);

}  // namespace vq::apiserver
