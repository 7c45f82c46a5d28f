// Routes requests by method and path. Patterns are slash-separated; a segment "{name}" matches
// one whole path segment and a last segment "*" matches the rest of the path. Static segments
// win over parameters and parameters over "*". A path that no pattern matches gets 404 with
// "404 page not found"; a path matched only for other methods gets 405, one "Allow" per
// method and no body. Global middlewares wrap every request, those two answers included.
// Built once, then only read: ServeHTTP may run on any number of threads.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "apiserver/http.h"
#include "core/result.h"

namespace vq::apiserver {

class Router {
public:
    Router() = default;
    // The dispatching closures point at their own router, so copies and moves rebuild them.
    Router(const Router& o) : middlewares_(o.middlewares_), routes_(o.routes_) { rebuild(); }
    Router(Router&& o) : middlewares_(std::move(o.middlewares_)), routes_(std::move(o.routes_)) { rebuild(); }
    Router& operator=(Router o) {
        middlewares_ = std::move(o.middlewares_);
        routes_ = std::move(o.routes_);
        rebuild();
        return *this;
    }

    // The first middleware added is the outermost.
    void Use(Middleware mw);
    // An empty method matches every method.
    void Handle(std::string method, std::string pattern, Handler h);

    void ServeHTTP(ResponseWriter& w, Request& r) const;
    // The router as one handler (copies nothing; the router must outlive it).
    Handler AsHandler() const;

    using WalkFunc = std::function<core::Status(const std::string& method, const std::string& route)>;
    // Every route in registration order; a route for every method is visited once per method.
    core::Status Walk(const WalkFunc& fn) const;

private:
    struct Route {
        std::string method;
        std::string pattern;
        std::vector<std::string> segments;
        std::vector<int> rank;  // per segment: 0 static, 1 parameter, 2 rest
        Handler handler;
    };
    void route(ResponseWriter& w, Request& r) const;
    void rebuild();

    std::vector<Middleware> middlewares_;
    std::vector<Route> routes_;        // registration order
    std::vector<const Route*> order_;  // match order
    Handler entry_;
};

// The answers of unknown paths and methods.
void NotFound(ResponseWriter& w, Request& r);

}  // namespace vq::apiserver
