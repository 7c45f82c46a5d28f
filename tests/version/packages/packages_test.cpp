/*
 * Checks how package versions are read from a tool's output, kept for the whole process and
 * refreshed in the background. The parsing cases hand pkgVersion a fixed text through a
 * ToolRunner, while the process cases run small shell scripts from a scratch directory through
 * NewToolRunner. reloadPkgVersions stores what pkgVersion made of a run, failures included, and VE
 * and VEVersion read that shared state. Init does one load before it returns and then repeats it
 * until its context is cancelled.
 */
#include <atomic>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "helpers/json.h"
#include "support/log_capture.h"
#include "support/scratch.h"
#include "support/wait_until.h"
#include "version/packages/packages.h"
#include "version/version.h"

using namespace vq;
using namespace vq::version::packages;
using vqtest::ScratchDir;
using vqtest::WriteScript;

namespace {

// Refuses any argument but version-packages, so each parsing case also checks what the parser asks
// the tool for.
ToolRunner fixedOutput(std::string out) {
    return [out](const std::string& arg) -> core::Result<std::string> {
        if (arg != "version-packages") return core::Fail("unexpected argument " + arg);
        return out;
    };
}

// An empty text means that no error was set.
std::string errText(const PkgVersions& v) { return v.err ? v.err->Message() : ""; }

// Runs the reload task until the predicate holds or ten seconds passed.
template <typename F>
bool eventually(F f) {
    // This only polls, with the default limit of ten seconds; the reloading is done by the task
    // that Init started.
    return vqtest::WaitUntil(f);
}

}  // namespace

TEST(BuildIdentity, FullVersion) {
    EXPECT_EQ(version::FullVersion(), std::string("version=") + VQ_BUILD_VERSION + ", date=" + VQ_BUILD_DATE);
    // A literal, so it has to be changed together with the version itself.
    EXPECT_EQ(version::Version, "2.2.9-1");
}

TEST(PkgVersion, ParsesLines) {
    struct Case {
        std::string name, out, version, err;
        std::vector<Component> components;
    };
    // A line is either "name: version-release", split at the first dash, or "name: version:
    // release". The overall version comes from the velskmail line, with the part of the release
    // before its dot: 3.0 and 7.el9 give 3.0-7, while a release of plain 1 adds nothing and leaves
    // 2.2.9. Without that line it is "undefined", which is not an error by itself. The first bad
    // line ends the parsing and sets the error, but the components before it are kept.
    const Case cases[] = {
        {"empty output", "", "undefined", "", {}},
        {"blank lines and spaces", "\n  \n\t\n", "undefined", "", {}},
        {"two parts, build-version form",
         "velskmail: 2.2.9-1\n",
         "2.2.9",
         "",
         {{"velskmail", "2.2.9", "1"}}},
        {"three parts, dotted release",
         "velskmail: 2.2.9: 1.el8\n",
         "2.2.9-1",
         "",
         {{"velskmail", "2.2.9", "1.el8"}}},
        {"release keeps later dashes, trailing colons and extra parts",
         "  ve-quarantine : 2.2.9-1-deb12u1 ::\r\nrspamd:3.4:2.el9:x86_64\n",
         "undefined",
         "",
         {{"ve-quarantine", "2.2.9", "1-deb12u1"}, {"rspamd", "3.4", "2.el9"}}},
        {"missing dash stops, earlier kept",
         "velskmail: 3.0: 7.el9\nexim: 4.96\nlater: 1-1\n",
         "3.0-7",
         "failed to parse version-packages output line for debian, missing '-' in the version: exim: 4.96",
         {{"velskmail", "3.0", "7.el9"}}},
        {"name and three colons is one part",
         "a: 1-1\nbroken:::\n",
         "undefined",
         "failed to parse version-packages output line: broken",
         {{"a", "1", "1"}}},
        {"line without colon", "junk\n", "undefined", "failed to parse version-packages output line: junk", {}},
        {"overlong line stops the reading",
         "a: 1-1\nb: " + std::string(70000, '1') + "-1\n",
         "undefined",
         "reading version-packages output failed: line too long",
         {{"a", "1", "1"}}},
    };
    for (const auto& c : cases) {
        auto v = pkgVersion(fixedOutput(c.out));
        EXPECT_EQ(v.version, c.version) << c.name;
        EXPECT_EQ(errText(v), c.err) << c.name;
        EXPECT_EQ(v.components, c.components) << c.name;
    }
    // An error from the runner comes through with its message unchanged and no components.
    auto failing = [](const std::string&) -> core::Result<std::string> { return core::Fail("tool failed"); };
    auto v = pkgVersion(failing);
    EXPECT_EQ(v.version, "undefined");
    EXPECT_TRUE(v.components.empty());
    EXPECT_EQ(errText(v), "tool failed");
}

TEST(ToolRunner, RealProcessCases) {
    ScratchDir dir;
    auto ctx = core::Context::Background();
    auto tool = dir / "ve-config";
    // Makes a new runner for each use; the limit of 500 ms is what ends the sleeping script below.
    auto runner = [&] {
        return NewToolRunner(ctx, {.path = tool, .timeLimit = std::chrono::milliseconds(500)});
    };

    // The script exits with 9 unless it is given the expected argument, so a wrong call would show
    // as a failure.
    WriteScript(tool, "[ \"$1\" = version-packages ] || exit 9\necho 'velskmail: 2.2.9: 1.el8'\necho 'exim: 4.96-1'\n");
    auto v = pkgVersion(runner());
    EXPECT_EQ(errText(v), "");
    EXPECT_EQ(v.version, "2.2.9-1");
    EXPECT_EQ(v.components, (std::vector<Component>{{"velskmail", "2.2.9", "1.el8"}, {"exim", "4.96", "1"}}));

    // The message of a failed run quotes both streams as written, with their final line feeds.
    WriteScript(tool, "echo partial; echo 'no licence' >&2; exit 3\n");
    auto out = runner()("version-packages");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(),
              "ve-config version-packages failed with: exit status 3, Stdout: partial\n, Stderr: no licence\n");

    // exec makes sleep take over the shell's process, so killing that one process ends the script.
    // What it printed before the kill still appears in the message.
    WriteScript(tool, "echo started; exec sleep 40\n");
    out = runner()("version-packages");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), "ve-config version-packages failed with: signal: killed, Stdout: started\n, Stderr: ");

    // Without any execute bit the start itself fails, even for root, so both streams are empty.
    WriteScript(tool, "echo 'a: 1-1'\n", 0644);
    out = runner()("version-packages");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), "ve-config version-packages failed with: fork/exec " + tool +
                                         ": Permission denied, Stdout: , Stderr: ");
    // The kind of error survives the wrapping, so callers can test for it without reading the
    // text.
    EXPECT_TRUE(core::Is(out.error(), core::ErrPermission));
}

TEST(Versions, ReloadStoresFailuresToo) {
    ScratchDir dir;
    vqtest::LogCapture log(dir);
    reloadPkgVersions(fixedOutput("velskmail: 3.1: 2.el9\nexim: 4.96-1\n"));
    auto [ver, comps] = VE();
    EXPECT_EQ(ver, "3.1-2");
    EXPECT_EQ(VEVersion(), "3.1-2");
    EXPECT_EQ(comps.size(), 2u);
    // No such line yet, so the counts of one and two below come from the two failing reloads.
    EXPECT_TRUE(log.WithMessage("failed to get package versions").empty());

    // A killed tool: logged, and the values become "undefined" with nothing in the list.
    reloadPkgVersions([](const std::string&) -> core::Result<std::string> {
        return core::Fail("ve-config version-packages failed with: signal: killed, Stdout: , Stderr: ");
    });
    auto lines = log.WithMessage("failed to get package versions");
    ASSERT_EQ(lines.size(), 1u);
    // The match starts at the field's opening quote, so the logged error has to begin with the
    // tool's message.
    EXPECT_NE(lines[0].find(R"("error": "ve-config version-packages failed with: signal: killed)"), std::string::npos);
    EXPECT_EQ(VE(), (std::pair<std::string, std::vector<Component>>{"undefined", {}}));

    // A malformed line keeps what came before it.
    reloadPkgVersions(fixedOutput("exim: 4.96-1\nbad\n"));
    // exim was read before the bad line and stays; with no velskmail line the version is
    // "undefined".
    EXPECT_EQ(VE(), (std::pair<std::string, std::vector<Component>>{"undefined", {{"exim", "4.96", "1"}}}));
    EXPECT_EQ(log.WithMessage("failed to get package versions").size(), 2u);
}

TEST(Versions, InitLoadsThenReloadsUntilTheContextEnds) {
    ScratchDir dir;
    auto tool = dir / "ve-config";
    auto calls = dir / "calls";
    // Each run adds one short line to the calls file, so its size shows whether the tool has run
    // again.
    WriteScript(tool, "echo x >> " + calls + "\necho 'velskmail: 1.0: 1.el8'\n");
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    Options opts;
    opts.tool.path = tool;
    opts.reloadPeriod = std::chrono::milliseconds(30);
    Init(ctx, opts);
    // The first load happened in Init's own thread.
    EXPECT_EQ(VEVersion(), "1.0-1");

    // WriteScript swaps the file in by a rename, so a reload that starts meanwhile finds either
    // the old script or the new one, not half of one.
    WriteScript(tool, "echo x >> " + calls + "\necho 'velskmail: 2.0: 5.el9'\necho 'exim: 4.96-1'\n");
    EXPECT_TRUE(eventually([] { return VEVersion() == "2.0-5"; }));
    EXPECT_EQ(VE().second.size(), 2u);

    cancel();
    auto countCalls = [&] { return vqtest::ReadFile(calls).size(); };
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a reload under way may finish
    auto after = countCalls();
    // About six reload periods of 30 ms, long enough for a task that was still running to add to
    // the file.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(countCalls(), after);
}

TEST(Versions, ReadersNeverSeeAMixOfTwoLoads) {
    // The two outputs differ in version and in number of components, one against three, so a
    // version from one load paired with the list of the other is recognisable.
    const auto a = fixedOutput("velskmail: 1.0: 1.el8\n");
    const auto b = fixedOutput("velskmail: 2.0: 2.el8\nexim: 4.96-1\nrspamd: 3.4-1\n");
    std::atomic<bool> stop = false;
    std::thread writer([&] {
        // Starts with b, as i is 0, then alternates until the reader is done.
        for (int i = 0; !stop; ++i) reloadPkgVersions(i % 2 ? a : b);
    });
    int mixed = 0;
    for (int i = 0; i < 20000; ++i) {
        auto [ver, comps] = VE();
        // An empty version is accepted for reads that come before the first load.
        bool ok = (ver == "1.0-1" && comps.size() == 1) || (ver == "2.0-2" && comps.size() == 3) || ver.empty();
        if (!ok) ++mixed;
    }
    // The flag has to be set before the join, since the writer loops until it sees it.
    stop = true;
    writer.join();
    EXPECT_EQ(mixed, 0);
}

TEST(Versions, ProductRecordJson) {
    VelskMail m{"2.2.9-1", {{"velskmail", "2.2.9", "1.el8"}}};
    // AsStored keeps the order in which the fields were added: version stands before components,
    // which sorting by name would turn round. The 4 is the indent of each level.
    auto text = helpers::Encode(boost::json::value_from(m), 4, helpers::KeyOrder::AsStored);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "{\n"
              "    \"version\": \"2.2.9-1\",\n"
              "    \"components\": [\n"
              "        {\n"
              "            \"name\": \"velskmail\",\n"
              "            \"version\": \"2.2.9\",\n"
              "            \"release\": \"1.el8\"\n"
              "        }\n"
              "    ]\n"
              "}");
}
