#include "apiserver/chain.h"

#include "apiserver/responder.h"

namespace vq::apiserver {

namespace log = instr::log;

void grubCallStat(const Request& r, int status, SteadyTime start, core::Clock& clock, const CallSampleSink& sink) {
    if (!sink) return;
    APICallSample s;
    for (auto& [name, values] : r.Query()) {
        if (values.empty()) continue;
        std::string joined;
        for (size_t i = 0; i < values.size(); ++i) {
            if (i) joined += ',';
            joined += values[i];
        }
        s.params[name] = std::move(joined);
    }
    s.endpoint = r.path;
    s.userName = r.header.Get(kUserUIDHeader);
    s.httpMethod = r.method;
    s.statusCode = status;
    s.duration = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Steady() - start).count();
    sink(s);
}

Handler chain(std::vector<Middlewares> steps, log::Logger logger, CallSampleSink sink,
              std::shared_ptr<core::Clock> clock) {
    return [steps = std::move(steps), logger = std::move(logger), sink = std::move(sink),
            clock = std::move(clock)](ResponseWriter& w, Request& r) {
        // Every request passes here: the fields are built only when debug records are kept.
        const bool debug = logger.Enabled(log::Level::Debug);
        if (debug) logger.Debug("got request", {log::String("method", r.method), log::String("URI", r.requestURI)});
        auto start = clock->Steady();
        HandlerResult res = Pass();
        for (const auto& step : steps) {
            res = step(w, r);
            if (res.err) break;
        }
        if (res.resp) w.Header().Set("Content-Type", "application/json");
        w.WriteHeader(res.status);
        grubCallStat(r, res.status, start, *clock, sink);
        if (res.err) {
            logger.Error("request failed", {log::Err(*res.err), log::String("method", r.method),
                                            log::String("URI", r.requestURI), log::Int("status", res.status)});
            return;
        }
        if (debug) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock->Steady() - start);
            log::Field resp{"resp", nullptr};
            if (res.resp)
                if (auto text = EncodeJSON(*res.resp, 0)) resp = log::Json("resp", std::move(*text));
            logger.Debug("request success", {log::String("method", r.method), log::String("URI", r.requestURI),
                                             log::Int("status", res.status), resp, log::Int("duration", ms.count())});
        }
        if (res.resp) NewJsonResponder(w).Write(*res.resp);
    };
}

}  // namespace vq::apiserver
