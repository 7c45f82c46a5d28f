// The installed product's version and its component packages, as the suite's configuration
// tool reports them: loaded once by Init, then again every hour until the context ends.
// VE and VEVersion may be called from any thread; they never see a half-stored reload.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value_from.hpp>

#include "core/context.h"
#include "core/result.h"
#include "helpers/exec.h"

namespace vq::version::packages {

struct Component {
    std::string Name;     // "name"
    std::string Version;  // "version"
    std::string Release;  // "release"
    friend bool operator==(const Component&, const Component&) = default;
};

// The product record that the version route answers.
struct VelskMail {
    std::string Version;               // "version"
    std::vector<Component> Components; // "components", in the tool's order
};

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Component& c);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const VelskMail& m);

inline constexpr const char* kToolPath = "/usr/sbin/ve-config";
inline constexpr std::chrono::seconds kToolTimeLimit{30};
inline constexpr std::chrono::hours kReloadPeriod{1};
// The product version when the tool gave none.
inline constexpr const char* kUndefinedVersion = "undefined";

// Runs the configuration tool with one argument and gives its standard output.
using ToolRunner = std::function<core::Result<std::string>(const std::string& arg)>;

struct ToolOptions {
    std::string path = kToolPath;
    std::chrono::nanoseconds timeLimit = kToolTimeLimit;
    std::shared_ptr<helpers::CommandRunner> runner{};  // the real one when empty
};

// The tool under its time limit, with no input; the end of ctx kills it too. Failures read
// "ve-config <arg> failed with: <cause>, Stdout: <out>, Stderr: <err>".
ToolRunner NewToolRunner(const core::Context& ctx, ToolOptions opts = {});

struct Options {
    ToolOptions tool;
    std::chrono::nanoseconds reloadPeriod = kReloadPeriod;
};

// Loads the versions in the caller's thread (up to the tool's time limit), then starts the
// reload task, which ends with ctx.
void Init(const core::Context& ctx, Options opts = {});

// The current product version and a copy of the component list, taken together.
std::pair<std::string, std::vector<Component>> VE();
// The current product version; empty before the first load.
std::string VEVersion();

struct PkgVersions {
    std::string version = kUndefinedVersion;
    std::vector<Component> components;
    std::optional<core::Error> err;  // on a parse error the fields hold what was read before it
};

// Runs "version-packages" and parses its lines: "name: version-release" or
// "name: version: release[: ...]". The component named "velskmail" gives the product version.
PkgVersions pkgVersion(const ToolRunner& runTool);

// One load: logs "failed to get package versions" on an error, reports it unless the tool was
// killed ("signal: " in the text), and stores the result, failed or not.
void reloadPkgVersions(const ToolRunner& runTool);

}  // namespace vq::version::packages
