/*
 * Wraps a handler in layers that recover from its exceptions, report them and keep its answers out
 * of caches. The crash reporter swaps the request body for a copying reader, so that a report can
 * show what the handler had read, and then rethrows. The recovery layer must therefore sit outside
 * it to turn the same exception into a logged 503 and a call sample. AbortHandler crosses both
 * layers without a report or an answer. The reporter's hub travels in the request context, where
 * requestHub finds it.
 */
#include "apiserver/middleware.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

namespace vq::apiserver {

namespace log = instr::log;
namespace sentry = instr::sentry;

namespace {

// Bytes of a request body kept for a crash report; the reporter cuts POST and PUT bodies further.
constexpr size_t kReportedBodyBytes = 10 * 1024;

// Copies the first bytes that the handler reads from the body, for a crash report.
class teeBodyReader final : public core::Reader {
public:
    // Both inner and keep are borrowed and must outlive the reader; a null inner reads as an empty
    // body.
    teeBodyReader(core::Reader* inner, std::string& keep) : inner_(inner), keep_(keep) {}
    core::Result<size_t> Read(char* buf, size_t n) override {
        if (!inner_) return core::Fail(core::ErrEOF);
        auto got = inner_->Read(buf, n);
        // The copy stops at the limit while the handler still gets all its bytes: with 10000 kept,
        // a read of 500 adds only 240.
        if (got && *got > 0 && keep_.size() < kReportedBodyBytes)
            keep_.append(buf, std::min(*got, kReportedBodyBytes - keep_.size()));
        return got;
    }

private:
    core::Reader* inner_;
    std::string& keep_;
};

bool reportableHeader(std::string_view name) {
    for (const char* h : {"Authorization", "Cookie", kUserUIDHeader, kRoleHeader, kAuthViaHeader})
        if (EqualFold(name, h)) return false;
    return true;
}

}  // namespace

sentry::RequestInfo ReportedRequest(const Request& r, std::string body) {
    sentry::RequestInfo info;
    info.method = r.method;
    info.url = "http://" + (r.host.empty() ? std::string("localhost") : r.host) + r.path;
    info.query = r.rawQuery;
    info.data = std::move(body);
    for (const auto& [k, v] : r.header.All()) {
        if (!reportableHeader(k)) continue;
        // A repeated header becomes one entry: the values a and b are reported as "a,b".
        auto [it, fresh] = info.headers.emplace(k, v);
        if (!fresh) it->second += "," + v;
    }
    return info;
}

namespace {

std::string panicText(std::exception_ptr p) {
    try {
        std::rethrow_exception(p);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

std::shared_ptr<sentry::Hub> requestHub(const Request& r) {
    // A null hub in the context counts as none, and the caller then gets a clone rather than the
    // process-wide hub itself.
    if (auto* h = r.ctx.ValueAs<std::shared_ptr<sentry::Hub>>(sentry::kHubContextKey); h && *h) return *h;
    return sentry::Hub::Current()->Clone();
}

std::string currentStackTrace() {
    void* frames[64];
    int n = ::backtrace(frames, 64);
    char** syms = ::backtrace_symbols(frames, n);
    std::string out;
    for (int i = 0; i < n; ++i) {
        // backtrace_symbols returns null when it has no memory; the raw addresses are printed
        // then.
        std::string line = syms ? syms[i] : fmt::format("{}", frames[i]);
        // "binary(mangled+0x1f) [0x...]": show the function's readable name where there is one.
        size_t open = line.find('('), plus = line.find('+', open == std::string::npos ? 0 : open);
        // For "app(_Z3foov+0x1f)", open is 3 and plus is 11, so "_Z3foov" is cut out and the line
        // becomes "app(foo()+0x1f)". A frame without a name, "app(+0x1f)", or one that does not
        // demangle stays as it was.
        if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
            std::string mangled = line.substr(open + 1, plus - open - 1);
            int status = 0;
            char* readable = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
            if (status == 0 && readable) line = line.substr(0, open + 1) + readable + line.substr(plus);
            std::free(readable);
        }
        out += line;
        out += '\n';
    }
    // The strings share one allocation with the array, so a single free releases them all.
    std::free(syms);
    return out;
}

Middleware recoverMiddleware(log::Logger logger, CallSampleSink sink, std::shared_ptr<core::Clock> clock) {
    return [logger = std::move(logger), sink = std::move(sink), clock = std::move(clock)](Handler next) -> Handler {
        return [logger, sink, clock, next = std::move(next)](ResponseWriter& w, Request& r) {
            // Before anything that may end in a call sample here.
            ForgetIdentity(r);
            try {
                next(w, r);
            } catch (const AbortHandler&) {
                throw;
            } catch (...) {
                std::string value = panicText(std::current_exception());
                std::string stack = currentStackTrace();
                logger.Error("panic is recovered in the http handler",
                             {log::String("method", r.method), log::String("URI", LoggedTarget(r)),
                              log::String("recover", value), log::String("stackTrace", stack)});
                std::string readable = fmt::format("panic: {}\n\n{}", value, stack);
                [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, readable.data(), readable.size());
                w.WriteHeader(503);
                // Timed from the recovery itself: the sample's duration is 0.
                grubCallStat(r, 503, clock->Steady(), *clock, sink);
            }
        };
    };
}

Middleware sentryMiddleware() {
    return [](Handler next) -> Handler {
        return [next = std::move(next)](ResponseWriter& w, Request& r) {
            auto hub = sentry::Hub::Current()->Clone();
            // Reports made while the handler runs already describe the request, with no body;
            // after a panic this is replaced by a description with the bytes read so far.
            hub->SetRequest(ReportedRequest(r, {}));
            std::string body;
            teeBodyReader tee(r.body, body);
            // tee lives on this frame, so each way out must put the original reader back, or
            // r.body would dangle.
            core::Reader* original = r.body;
            r.body = &tee;
            r.ctx = core::Context::WithValue(r.ctx, sentry::kHubContextKey, hub);
            try {
                next(w, r);
            } catch (const AbortHandler&) {
                r.body = original;
                throw;
            } catch (...) {
                r.body = original;
                hub->SetRequest(ReportedRequest(r, body));
                hub->RecoverPanic(panicText(std::current_exception()));
                // The request's thread waits here for up to two seconds before the exception goes
                // on to the recovery layer.
                sentry::Flush(std::chrono::seconds(2));
                throw;
            }
            r.body = original;
        };
    };
}

Middleware noCacheMiddleware() {
    return [](Handler next) -> Handler {
        return [next = std::move(next)](ResponseWriter& w, Request& r) {
            for (const char* h : {"ETag", "If-Modified-Since", "If-Match", "If-None-Match", "If-Range", "If-Unmodified-Since"})
                r.header.Del(h);
            // Set before the handler runs, so the headers are in place when it sends the status,
            // and the handler may still replace them.
            auto& h = w.Header();
            static const std::string epoch = HTTPDate(0);
            h.Set("Expires", epoch);
            h.Set("Cache-Control", "no-cache, no-store, no-transform, must-revalidate, private, max-age=0");
            h.Set("Pragma", "no-cache");
            h.Set("X-Accel-Expires", "0");
            next(w, r);
        };
    };
}

}  // namespace vq::apiserver
