/*
 * Runs a route's steps on one request and keeps only the last result, which decides the status,
 * the body and the log record. The head goes out first, then the call sample is taken, then the
 * outcome is logged, and a body follows only on success. The sample reads the request after the
 * steps have run, so it carries the user name a step wrote into the headers.
 */
#include "apiserver/chain.h"

#include "apiserver/responder.h"
#include "helpers/strings.h"

namespace vq::apiserver {

namespace log = instr::log;

void ForgetIdentity(Request& r) {
    for (const char* h : {kUserUIDHeader, kRoleHeader, kAuthViaHeader}) r.header.Del(h);
}

void grubCallStat(const Request& r, int status, SteadyTime start, core::Clock& clock, const CallSampleSink& sink) {
    if (!sink) return;
    APICallSample s;
    for (auto& [name, values] : r.Query()) {
        if (values.empty()) continue;
        // Two names with the same first 256 bytes share one entry: they take one place, and the
        // later one's values stay.
        if (s.params.size() == kMaxCallSampleParams) break;
        std::string joined;
        // At most 256 bytes are held on entry and a comma makes 257, so the room left, 257 minus
        // the size, cannot wrap below zero. A first value of 300 ASCII bytes leaves 257 here and
        // 256 in the sample.
        for (size_t i = 0; i < values.size() && joined.size() <= kMaxCallSampleText; ++i) {
            if (i) joined += ',';
            joined += helpers::PrefixAtRune(values[i], kMaxCallSampleText + 1 - joined.size());
        }
        s.params[std::string(helpers::PrefixAtRune(name, kMaxCallSampleText))] =
            std::string(helpers::PrefixAtRune(joined, kMaxCallSampleText));
    }
    s.endpoint = helpers::PrefixAtRune(r.path, kMaxCallSampleText);
    s.userName = helpers::PrefixAtRune(r.header.Get(kUserUIDHeader), kMaxCallSampleText);
    s.httpMethod = r.method;
    s.statusCode = status;
    s.duration = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Steady() - start).count();
    sink(s);
}

std::string LoggedTarget(const Request& r) { return helpers::CutMarked(r.requestURI, kMaxLoggedTarget); }

// The clock must be set, as it is used without a test. An empty list of steps answers 200 without
// a body.
Handler chain(std::vector<Middlewares> steps, log::Logger logger, CallSampleSink sink,
              std::shared_ptr<core::Clock> clock) {
    return [steps = std::move(steps), logger = std::move(logger), sink = std::move(sink),
            clock = std::move(clock)](ResponseWriter& w, Request& r) {
        // Every request passes here: the fields are built only when debug records are kept.
        ForgetIdentity(r);
        const bool debug = logger.Enabled(log::Level::Debug);
        if (debug) logger.Debug("got request", {log::String("method", r.method), log::String("URI", LoggedTarget(r))});
        auto start = clock->Steady();
        HandlerResult res = Pass();
        for (const auto& step : steps) {
            res = step(w, r);
            if (res.err) break;
        }
        if (res.resp) w.Header().Set("Content-Type", "application/json");
        w.WriteHeader(res.status);
        // Failed requests are sampled too. The duration leaves out encoding and writing the body,
        // which come later.
        grubCallStat(r, res.status, start, *clock, sink);
        if (res.err) {
            // An error may quote what the caller sent (a parameter that does not parse): the
            // logger bounds it as it bounds every value.
            logger.Error("request failed", {log::String("error", res.err->Message()),
                                            log::String("method", r.method),
                                            log::String("URI", LoggedTarget(r)), log::Int("status", res.status)});
            return;
        }
        if (debug) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock->Steady() - start);
            log::Field resp{"resp", nullptr};
            // A response that cannot be encoded leaves the field null and does not fail the
            // request.
            if (res.resp)
                if (auto text = EncodeJSON(*res.resp, 0)) resp = log::Json("resp", std::move(*text));
            logger.Debug("request success", {log::String("method", r.method), log::String("URI", LoggedTarget(r)),
                                             log::Int("status", res.status), resp, log::Int("duration", ms.count())});
        }
        // The success record is logged before this write, so it does not show that the client
        // received the body.
        if (res.resp) NewJsonResponder(w).Write(*res.resp);
    };
}

}  // namespace vq::apiserver
