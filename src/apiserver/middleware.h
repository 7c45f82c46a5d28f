// The global middlewares that every request passes, outermost first: recovery from a handler
// panic (503), the crash reporter's per-request hub, and the no-cache headers.
#pragma once

#include <memory>

#include "apiserver/chain.h"
#include "apiserver/http.h"
#include "instr/log/log.h"
#include "instr/sentry/sentry.h"

namespace vq::apiserver {

// A panic (an exception escaping the rest of the request) is logged as "panic is recovered in
// the http handler" with its stack, the stack also goes to standard error, and the request gets
// 503 with no body and a call sample with status 503 and duration 0. AbortHandler passes through.
Middleware recoverMiddleware(instr::log::Logger logger, CallSampleSink sink, std::shared_ptr<core::Clock> clock);

// Gives each request a hub of its own, cloned from the process-wide one and describing the
// request (never its "Authorization", "Cookie" or identity headers), in the request's context
// under kHubContextKey. A panic is reported there, delivered for at most 2 s, and raised again.
Middleware sentryMiddleware();

// Drops the request's cache-validation headers and marks every answer as not cacheable.
Middleware noCacheMiddleware();

// The request as a crash report describes it: without "Authorization", "Cookie" and the identity
// headers, so that no token and no claimed identity ever reaches a report.
instr::sentry::RequestInfo ReportedRequest(const Request& r, std::string body);

// The request's own hub, or a clone of the process-wide one when it carries none.
std::shared_ptr<instr::sentry::Hub> requestHub(const Request& r);

// The stack of the calling thread as text, one frame a line.
std::string currentStackTrace();

}  // namespace vq::apiserver
