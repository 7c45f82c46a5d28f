/*
 * Matches request paths against registered patterns, segment by segment, and runs the first route
 * that fits both path and method. Use and Handle each rebuild the sorted route list and the
 * middleware chain; ServeHTTP enters that chain, whose innermost step is route. Middlewares
 * therefore also see requests that end in 404 or 405. Register everything before serving, since
 * nothing here locks.
 */
#include "apiserver/router.h"

#include <algorithm>

namespace vq::apiserver {

namespace {

constexpr const char* kAllMethods[] = {"CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT", "TRACE"};

// "/a/b/" gives "a", "b" and an empty segment, so a trailing slash makes a different path. The
// views point into p, which must outlive them.
std::vector<std::string_view> splitPath(std::string_view p) {
    std::vector<std::string_view> out;
    if (!p.empty() && p[0] == '/') p.remove_prefix(1);
    for (;;) {
        size_t s = p.find('/');
        out.push_back(p.substr(0, s));
        if (s == std::string_view::npos) break;
        p.remove_prefix(s + 1);
    }
    return out;
}

}  // namespace

void NotFound(ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(404);
    (void)w.Write("404 page not found\n");
}

void Router::Use(Middleware mw) {
    middlewares_.push_back(std::move(mw));
    rebuild();
}

void Router::Handle(std::string method, std::string pattern, Handler h) {
    Route r{std::move(method), std::move(pattern), {}, {}, std::move(h)};
    for (auto seg : splitPath(r.pattern)) {
        std::string s(seg);
        r.rank.push_back(s == "*" ? 2 : (s.size() >= 2 && s.front() == '{' && s.back() == '}') ? 1 : 0);
        if (r.rank.back() == 1) s = s.substr(1, s.size() - 2);
        r.segments.push_back(std::move(s));
    }
    routes_.push_back(std::move(r));
    rebuild();
}

// order_ points into routes_ and entry_ captures this, so the list is refilled after each addition
// and the router must stay at its address. Each rebuild also calls every middleware again to wrap
// the new chain.
void Router::rebuild() {
    order_.clear();
    for (const auto& r : routes_) order_.push_back(&r);
    // Static before parameter before rest, segment by segment; ties keep registration order.
    std::stable_sort(order_.begin(), order_.end(), [](const Route* a, const Route* b) { return a->rank < b->rank; });
    Handler h = [this](ResponseWriter& w, Request& r) { route(w, r); };
    // Wrapped from the last to the first, so the middleware added first runs outermost.
    for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) h = (*it)(std::move(h));
    entry_ = std::move(h);
}

void Router::route(ResponseWriter& w, Request& r) const {
    auto segs = splitPath(r.routePath);
    std::vector<std::string> allowed;
    bool pathKnown = false;
    for (const Route* rt : order_) {
        std::vector<std::pair<std::string, std::string>> params;
        bool match = true;
        size_t i = 0;
        for (; i < rt->segments.size(); ++i) {
            if (rt->rank[i] == 2) {
                // The rest of the path, slashes included.
                std::string rest;
                for (size_t k = i; k < segs.size(); ++k) {
                    if (k > i) rest += '/';
                    rest += segs[k];
                }
                if (i >= segs.size()) match = false;
                else params.emplace_back("*", std::move(rest));
                i = segs.size();
                break;
            }
            if (i >= segs.size()) {
                match = false;
                break;
            }
            if (rt->rank[i] == 1) params.emplace_back(rt->segments[i], std::string(segs[i]));
            else if (rt->segments[i] != segs[i]) {
                match = false;
                break;
            }
        }
        if (!match || i != segs.size()) continue;
        if (rt->method.empty() || rt->method == r.method) {
            r.params = std::move(params);
            rt->handler(w, r);
            return;
        }
        // The search goes on, as a less specific route may accept the method: POST /a/b can still
        // reach "/a/{id}" after a GET-only "/a/b".
        pathKnown = true;
        if (std::find(allowed.begin(), allowed.end(), rt->method) == allowed.end()) allowed.push_back(rt->method);
    }
    if (!pathKnown) {
        NotFound(w, r);
        return;
    }
    for (const auto& m : allowed) w.Header().Add("Allow", m);
    w.WriteHeader(405);
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const { entry_(w, r); }

Handler Router::AsHandler() const {
    return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

core::Status Router::Walk(const WalkFunc& fn) const {
    for (const auto& r : routes_) {
        if (!r.method.empty()) {
            VQ_TRY(fn(r.method, r.pattern));
            continue;
        }
        // A route for any method is passed to fn once for each listed method.
        for (const char* m : kAllMethods) VQ_TRY(fn(m, r.pattern));
    }
    return core::Ok();
}

}  // namespace vq::apiserver
