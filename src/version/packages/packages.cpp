/*
 * Keeps the product version and its component list in one mutex-guarded record, refilled by
 * running the configuration tool. Init does the first load in the caller's thread, then starts a
 * detached thread that reloads on a schedule until the context ends. A load runs the tool and
 * parses its output before taking the lock, then stores both fields together, so VE returns a
 * version and a list from the same load. A failed load is stored too and replaces earlier good
 * data.
 */
#include "version/packages/packages.h"

#include "helpers/strings.h"

#include <mutex>
#include <string_view>
#include <thread>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "instr/log/log.h"
#include "instr/sentry/sentry.h"

namespace vq::version::packages {

namespace {

// A line this long or longer ends the reading, as with a line scanner of 64 KiB.
constexpr size_t kMaxLine = 64 * 1024;

struct Current {
    std::mutex mu;
    std::string version;
    std::vector<Component> components;
};

Current& current() {
    static auto* c = new Current;  // reload tasks may outlive static destruction
    return *c;
}

// Parses one non-empty trimmed line into a component.
core::Result<Component> parseLine(std::string_view line) {
    while (!line.empty() && line.back() == ':') line.remove_suffix(1);
    // Trailing colons are already gone, so "a: 1-2:" counts as two parts, not three.
    auto parts = helpers::Split(line, ':');
    if (parts.size() < 2)
        return core::Fail(fmt::format("failed to parse version-packages output line: {}", line));
    Component c;
    // Two parts hold version and release joined by a dash, and the first dash splits them:
    // "1.0-2-3" gives version 1.0 and release 2-3. With three or more parts the release has its
    // own field, and anything after the third is ignored.
    if (parts.size() == 2) {
        c.Name = std::string(helpers::TrimSpace(parts[0]));
        std::string_view vr = helpers::TrimSpace(parts[1]);
        size_t dash = vr.find('-');
        if (dash == std::string_view::npos)
            return core::Fail(fmt::format(
                "failed to parse version-packages output line for debian, missing '-' in the version: {}", line));
        c.Version = std::string(vr.substr(0, dash));
        c.Release = std::string(vr.substr(dash + 1));
    } else {
        c.Name = std::string(helpers::TrimSpace(parts[0]));
        c.Version = std::string(helpers::TrimSpace(parts[1]));
        c.Release = std::string(helpers::TrimSpace(parts[2]));
    }
    return c;
}

// Adds the release up to its first dot: version 2.2.9 with release "1.el8" gives "2.2.9-1". A
// release without a dot is left out, giving "2.2.9".
std::string productVersion(const Component& c) {
    size_t dot = c.Release.find('.');
    if (!c.Release.empty() && dot != std::string::npos) return c.Version + "-" + c.Release.substr(0, dot);
    return c.Version;
}

}  // namespace

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Component& c) {
    // Boost.JSON makes an object from a list of pairs that each begin with a string.
    jv = {{"name", c.Name}, {"version", c.Version}, {"release", c.Release}};
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const VelskMail& m) {
    boost::json::array list;
    for (const auto& c : m.Components) list.push_back(boost::json::value_from(c));
    boost::json::object o;
    o["version"] = m.Version;
    o["components"] = std::move(list);
    jv = std::move(o);
}

ToolRunner NewToolRunner(const core::Context& ctx, ToolOptions opts) {
    if (!opts.runner) opts.runner = helpers::NewCommandRunner();
    // The context and options are captured by copy, so the runner can be called after
    // NewToolRunner has returned, as the reload thread does.
    return [ctx, opts](const std::string& arg) -> core::Result<std::string> {
        helpers::Command cmd;
        cmd.path = opts.path;
        cmd.args = {arg};
        cmd.timeLimit = opts.timeLimit;
        helpers::CommandResult r = opts.runner->Run(ctx, cmd);
        if (r.err)
            return core::Fail(core::Error::WrapText(
                *r.err, fmt::format("ve-config {} failed with: {}, Stdout: {}, Stderr: {}", arg, r.err->Message(),
                                    r.stdoutText, r.stderrText)));
        return std::move(r.stdoutText);
    };
}

PkgVersions pkgVersion(const ToolRunner& runTool) {
    PkgVersions res;
    auto out = runTool("version-packages");
    if (!out) {
        res.err = out.error();
        return res;
    }
    helpers::LineSplitter lines(*out);
    while (auto next = lines.Next()) {
        std::string_view raw = *next;
        // Stopping here keeps the components and version read so far next to the error.
        if (raw.size() >= kMaxLine) {
            res.err = core::Error::New("reading version-packages output failed: line too long");
            return res;
        }
        std::string_view line = helpers::TrimSpace(raw);
        if (line.empty()) continue;
        auto c = parseLine(line);
        if (!c) {
            res.err = c.error();
            return res;
        }
        // If the name occurs twice the last one wins; if it never occurs, version stays
        // kUndefinedVersion.
        if (c->Name == "velskmail") res.version = productVersion(*c);
        res.components.push_back(std::move(*c));
    }
    return res;
}

void reloadPkgVersions(const ToolRunner& runTool) {
    PkgVersions v = pkgVersion(runTool);
    if (v.err) {
        instr::log::Instance().Error("failed to get package versions", {instr::log::Err(*v.err)});
        // A killed tool (hung, or stopped at shutdown) is not worth a report.
        if (v.err->Message().find("signal: ") == std::string::npos)
            instr::sentry::Hub::Current()->CaptureException(core::Error::Wrap(*v.err, "failed to build VelskMail"));
    }
    // The lock is taken only now, so readers do not wait while the tool runs.
    auto& c = current();
    std::lock_guard lk(c.mu);
    c.version = std::move(v.version);
    c.components = std::move(v.components);
}

void Init(const core::Context& ctx, Options opts) {
    ToolRunner runTool = NewToolRunner(ctx, opts.tool);
    reloadPkgVersions(runTool);
    auto period = opts.reloadPeriod;
    // The thread is detached and outlives this call, so it must capture copies, never references
    // to the parameters.
    std::thread([ctx, runTool, period] {
        using SteadyClock = std::chrono::steady_clock;
        auto next = SteadyClock::now() + period;
        for (;;) {
            if (ctx.WaitFor(next - SteadyClock::now())) return;
            reloadPkgVersions(runTool);
            // Counting from the planned time, not from the end of the load, keeps the schedule
            // from drifting. With a one-hour period, a load that runs from 1:00 to 3:30 leaves
            // next at 2:00; it is moved to 3:30, so one reload follows at once and the next is due
            // at 4:30.
            next += period;
            if (auto now = SteadyClock::now(); next < now) next = now;  // a slow load skips ticks
        }
    }).detach();
}

std::pair<std::string, std::vector<Component>> VE() {
    auto& c = current();
    std::lock_guard lk(c.mu);
    // The copies are made before lk is released, so the caller can use them without locking.
    return {c.version, c.components};
}

std::string VEVersion() {
    auto& c = current();
    std::lock_guard lk(c.mu);
    return c.version;
}

}  // namespace vq::version::packages
