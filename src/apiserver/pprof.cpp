// Diagnostics at the router's root, switched on by the runtime setting. The service has no
// runtime profiler: these routes show the command line, the threads and the memory figures
// that the process and the allocator offer, and say so for the profiles they cannot give.
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <memory>
#include <sstream>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "apiserver/responder.h"
#include "apiserver/system_routes.h"
#include "helpers/fs.h"

namespace vq::apiserver {

namespace json = boost::json;

namespace {

// What the process offers of itself; a file it cannot read shows as empty.
std::string readFile(helpers::FileOps& fs, const std::string& path) {
    auto data = helpers::ReadWholeFile(fs, path);
    return data ? std::move(*data) : std::string();
}

// Each argument ends in a NUL: "app", NUL, "-v", NUL gives "app" and "-v". Bytes after the last
// NUL are not returned, and an unreadable file gives an empty list.
std::vector<std::string> commandLine(helpers::FileOps& fs) {
    std::vector<std::string> args;
    std::string raw = readFile(fs, "/proc/self/cmdline");
    size_t start = 0;
    for (size_t i = 0; i < raw.size(); ++i)
        if (raw[i] == '\0') {
            args.push_back(raw.substr(start, i - start));
            start = i + 1;
        }
    return args;
}

// The headers go in before WriteHeader, since they no longer count once the status is out; nosniff
// keeps a browser from treating process text as HTML.
void text(ResponseWriter& w, int status, const std::string& body) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(status);
    (void)w.Write(body);
}

// Walks /proc/self/task, which has one directory for each thread. If it cannot be opened, the
// answer is a total of 0 with no rows.
std::string threadList(helpers::FileOps& fs) {
    std::string out;
    int count = 0;
    std::string rows;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::string base = std::string("/proc/self/task/") + e->d_name;
            std::string comm = readFile(fs, base + "/comm");
            if (!comm.empty() && comm.back() == '\n') comm.pop_back();
            // The state letter follows the parenthesised name in stat.
            std::string stat = readFile(fs, base + "/stat");
            // A thread's name may itself hold a parenthesis, so the last one counts: in "42 (a) b)
            // S 1" it is at 8 and the state at 10. A stat that could not be read is empty and
            // shows as "?".
            size_t close = stat.rfind(')');
            char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
            rows += fmt::format("thread {} [{}] state {}\n", e->d_name, comm, state);
            ++count;
        }
        ::closedir(d);
    }
    out = fmt::format("threads: total {}\n\n", count) + rows;
    return out;
}

// Joins the kernel's view of the process with the allocator's counters. A key missing from the
// status file is simply absent from the result.
json::object memoryFigures(helpers::FileOps& fs) {
    json::object m;
    std::istringstream status(readFile(fs, "/proc/self/status"));
    for (std::string line; std::getline(status, line);) {
        for (const char* key : {"VmPeak", "VmSize", "VmHWM", "VmRSS", "VmData", "VmStk", "Threads"}) {
            std::string k = std::string(key) + ":";
            if (line.rfind(k, 0) != 0) continue;
            std::istringstream v(line.substr(k.size()));
            int64_t n = 0;
            v >> n;
            // The kernel gives sizes in kB, so "VmRSS: 1234 kB" is stored as VmRSSBytes 1263616;
            // Threads is a plain count and keeps its name and value.
            m[key == std::string("Threads") ? "Threads" : std::string(key) + "Bytes"] =
                key == std::string("Threads") ? n : n * 1024;
        }
    }
    struct mallinfo2 mi = ::mallinfo2();
    m["HeapArenaBytes"] = mi.arena;
    m["HeapMmapBytes"] = mi.hblkhd;
    m["HeapInUseBytes"] = mi.uordblks;
    m["HeapFreeBytes"] = mi.fordblks;
    m["HeapReleasableBytes"] = mi.keepcost;
    return m;
}

std::string memoryText(helpers::FileOps& fs) {
    std::string out = "memory (the process and its allocator; no allocation profile is kept)\n\n";
    // The object keeps insertion order, so the process figures come first and the allocator's
    // follow.
    for (const auto& kv : memoryFigures(fs)) out += fmt::format("{}: {}\n", std::string(kv.key()), json::serialize(kv.value()));
    return out;
}

// The relative links resolve only below "/pprof/", which is why the path without the slash is
// redirected.
const char* kIndex = R"(<html>
<head><title>/pprof/</title></head>
<body>
/pprof/<br>
<p>This service has no runtime profiler. What the process offers:</p>
<ul>
<li><a href="cmdline">cmdline</a>: the command line</li>
<li><a href="goroutine">goroutine</a>, <a href="threadcreate">threadcreate</a>: the threads of the process</li>
<li><a href="heap">heap</a>, <a href="allocs">allocs</a>: memory figures</li>
<li><a href="/vars">/vars</a>: the command line and the memory figures as JSON</li>
</ul>
<p>profile, trace, symbol, mutex and block are not available.</p>
</body>
</html>
)";

}  // namespace

void setupHttpPprofEndpoints(Router& r, std::shared_ptr<helpers::FileOps> fs) {
    r.Handle("", "/pprof", [](ResponseWriter& w, Request& req) {
        std::string to = req.requestURI + "/";
        w.Header().Set("Location", to);
        if (req.method == "GET" || req.method == "HEAD") w.Header().Set("Content-Type", "text/html; charset=utf-8");
        w.WriteHeader(301);
        if (req.method == "GET") (void)w.Write("<a href=\"" + to + "\">Moved Permanently</a>.\n\n");
    });
    r.Handle("", "/pprof/*", [](ResponseWriter& w, Request&) {
        w.Header().Set("Content-Type", "text/html; charset=utf-8");
        w.WriteHeader(200);
        (void)w.Write(kIndex);
    });
    r.Handle("", "/pprof/cmdline", [fs](ResponseWriter& w, Request&) {
        std::string joined;
        // The separator is built as a string of one NUL, because the literal "\0" would convert to
        // an empty string.
        for (const auto& a : commandLine(*fs)) joined += (joined.empty() ? "" : std::string(1, '\0')) + a;
        text(w, 200, joined);
    });
    for (const char* name : {"goroutine", "threadcreate"})
        r.Handle("", std::string("/pprof/") + name, [fs](ResponseWriter& w, Request&) { text(w, 200, threadList(*fs)); });
    for (const char* name : {"heap", "allocs"})
        r.Handle("", std::string("/pprof/") + name, [fs](ResponseWriter& w, Request&) { text(w, 200, memoryText(*fs)); });
    // name points at a string literal, which lives for the whole run, so capturing the pointer is
    // enough.
    for (const char* name : {"profile", "symbol", "trace", "mutex", "block"})
        r.Handle("", std::string("/pprof/") + name, [name](ResponseWriter& w, Request&) {
            text(w, 501, fmt::format("{}: not available, this service has no runtime profiler\n", name));
        });
    r.Handle("", "/vars", [fs](ResponseWriter& w, Request&) {
        json::array args;
        for (auto& a : commandLine(*fs)) args.emplace_back(a);
        // The responder sets neither the type nor the status, so both are settled before it
        // writes.
        w.Header().Set("Content-Type", "application/json; charset=utf-8");
        w.WriteHeader(200);
        NewJsonResponder(w).Write(json::object{{"cmdline", std::move(args)}, {"memstats", memoryFigures(*fs)}});
    });
}

}  // namespace vq::apiserver
