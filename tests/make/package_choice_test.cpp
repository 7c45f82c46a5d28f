// What `make run` and `make test` install on a host whose mail server is Exim. make runs for
// real on the checkout, with a build tree in a scratch folder and a PATH that holds only a few
// plain tools and stand-ins for the package tools, which record what they are asked and change
// nothing. The cmake stand-in stops make at its build step, right after the installs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/proc.h"
#include "support/scratch.h"

using testing::Contains;
using testing::HasSubstr;
using testing::Not;

namespace {

// What dpkg-query reports installed: the host's own mail server, and make; every other package
// is missing.
const char* kInstalled = "exim4-base exim4-config exim4-daemon-light make";

// Every Debian 12 package that provides mail-transport-agent (any two conflict), and the
// packages that serve only as test peers.
const std::set<std::string> kMailServers = {
    "postfix",        "exim4",      "exim4-base",  "exim4-config", "exim4-daemon-light", "exim4-daemon-heavy",
    "sendmail",       "sendmail-bin", "ssmtp",     "opensmtpd",    "nullmailer",         "msmtp-mta",
    "esmtp-run",      "dma",        "courier-mta",
};

// The plain tools make and the peer set-up script may use, linked from the host.
const char* kTools[] = {"bash", "sh",    "env",  "grep", "mkdir", "rm",   "cat",     "nproc", "sed",
                        "ls",   "chmod", "chown", "cp",  "mv",    "touch", "dirname", "tr",    "true", "false"};

struct Call {
    std::string tool;
    std::vector<std::string> args;
    std::string line;
};

class PackageChoiceTest : public testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directory(bin_);
        const char* path = std::getenv("PATH");
        for (auto tool : kTools) {
            std::stringstream dirs(path ? path : "/usr/bin:/bin");
            for (std::string d; std::getline(dirs, d, ':');) {
                if (!d.empty() && std::filesystem::exists(d + "/" + tool)) {
                    std::filesystem::create_symlink(d + "/" + tool, bin_ + "/" + tool);
                    break;
                }
            }
        }
        // One line a call: the tool's name and its arguments.
        std::string record = "printf '%s' \"${0##*/}\" >> " + calls_ + "; printf ' %s' \"$@\" >> " + calls_ +
                             "; echo >> " + calls_ + "\n";
        for (auto tool : {"apt-get", "apt", "apt-cache", "aptitude", "dpkg", "dpkg-deb", "debconf-set-selections",
                          "adduser", "addgroup", "useradd", "groupadd"})
            vqtest::WriteScript(bin_ + "/" + tool, record);
        // The package is the last argument.
        vqtest::WriteScript(bin_ + "/dpkg-query", record + "for last; do :; done\nfor p in " + kInstalled +
                                                      "; do [ \"$p\" = \"$last\" ] && { printf 'install ok installed'; "
                                                      "exit 0; }; done\nexit 1\n");
        // No system user exists yet, as on a fresh machine.
        vqtest::WriteScript(bin_ + "/getent", record + "exit 2\n");
        vqtest::WriteScript(bin_ + "/cmake", record + "[ \"$1\" = --build ] || exit 0\n"
                                                      "echo 'stand-in cmake: stopped at the build' >&2\nexit 3\n");
    }

    // Runs a make target to its build step and gives the calls of the stand-ins; vars are more
    // NAME=value arguments of make.
    std::vector<Call> make(const std::string& target, const std::vector<std::string>& vars = {}) {
        std::vector<std::string> argv = {"/usr/bin/make", "-C", VQ_SOURCE_DIR, target, "BUILD=" + build_, "JOBS=2"};
        argv.insert(argv.end(), vars.begin(), vars.end());
        auto r = vqtest::RunBin(argv,
                                {{"PATH", bin_},
                                 {"MAKEFLAGS", std::nullopt},
                                 {"MFLAGS", std::nullopt},
                                 {"MAKELEVEL", std::nullopt},
                                 {"DEPS_PACKAGES", std::nullopt},
                                 {"WERROR", std::nullopt}});
        EXPECT_THAT(r.err, HasSubstr("stand-in cmake: stopped at the build")) << r.out << r.err;
        std::vector<Call> calls;
        std::stringstream lines(vqtest::ReadFile(calls_));
        for (std::string line; std::getline(lines, line);) {
            Call c{.tool = {}, .args = {}, .line = line};
            std::stringstream words(line);
            words >> c.tool;
            for (std::string w; words >> w;) c.args.push_back(w);
            calls.push_back(c);
        }
        return calls;
    }

    // The packages of every `apt-get install`, each of which must leave out the recommended
    // ones (rspamd's is a redis server).
    static std::set<std::string> installed(const std::vector<Call>& calls) {
        std::set<std::string> out;
        for (auto& c : calls) {
            if (c.tool != "apt-get" || c.args.empty() || c.args[0] != "install") continue;
            EXPECT_THAT(c.args, Contains("--no-install-recommends")) << c.line;
            for (size_t i = 1; i < c.args.size(); ++i)
                if (c.args[i][0] != '-') out.insert(c.args[i]);
        }
        return out;
    }

    static std::vector<std::string> lines(const std::vector<Call>& calls, const std::string& tool) {
        std::vector<std::string> out;
        for (auto& c : calls)
            if (c.tool == tool) out.push_back(c.line);
        return out;
    }

    static void expectNothingRemoved(const std::vector<Call>& calls) {
        for (auto& c : calls) {
            SCOPED_TRACE(c.line);
            EXPECT_FALSE(c.tool == "apt-get" && !c.args.empty() &&
                         (c.args[0] == "remove" || c.args[0] == "purge" || c.args[0] == "autoremove"));
            EXPECT_NE(c.tool, "dpkg");
            EXPECT_NE(c.tool, "debconf-set-selections");
        }
    }

    vqtest::ScratchDir dir_;
    std::string bin_ = dir_ / "bin";
    std::string calls_ = dir_ / "calls";
    std::string build_ = dir_ / "build";
};

TEST_F(PackageChoiceTest, RunInstallsTheBuildAloneAndBuildsOnlyTheService) {
    auto calls = make("run");
    auto packages = installed(calls);
    EXPECT_THAT(packages, Contains("g++"));
    EXPECT_THAT(packages, Contains("libboost1.81-dev"));
    EXPECT_THAT(packages, Not(Contains("make"))) << "it is installed";
    for (auto& p : packages) {
        EXPECT_FALSE(kMailServers.count(p)) << p << " would replace the host's Exim";
        EXPECT_NE(p, "rspamd") << "a test peer";
    }
    expectNothingRemoved(calls);
    // No peer is fetched and no system user is made.
    EXPECT_THAT(lines(calls, "apt-get"), Not(Contains(HasSubstr("download"))));
    EXPECT_THAT(lines(calls, "dpkg-deb"), testing::IsEmpty());
    EXPECT_THAT(lines(calls, "adduser"), testing::IsEmpty());
    EXPECT_THAT(lines(calls, "addgroup"), testing::IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(build_ + "/peers"));
    auto cmake = lines(calls, "cmake");
    ASSERT_FALSE(cmake.empty());
    EXPECT_THAT(cmake.back(), HasSubstr("--build " + build_));
    EXPECT_THAT(cmake.back(), HasSubstr("--target ve-quarantine"));
}

TEST_F(PackageChoiceTest, TestInstallsNoMailServerAndUnpacksItsOwn) {
    auto calls = make("test");
    auto packages = installed(calls);
    EXPECT_THAT(packages, Contains("g++"));
    // rspamd provides no mail server and conflicts with none, so it is installed as it is.
    EXPECT_THAT(packages, Contains("rspamd"));
    for (auto& p : packages) EXPECT_FALSE(kMailServers.count(p)) << p << " would replace the host's Exim";
    expectNothingRemoved(calls);
    // Both mail servers of the tests are fetched and unpacked under the build tree.
    auto apt = lines(calls, "apt-get");
    EXPECT_THAT(apt, Contains("apt-get download postfix"));
    EXPECT_THAT(apt, Contains("apt-get download exim4-daemon-light"));
    EXPECT_THAT(lines(calls, "dpkg-deb"), Contains("dpkg-deb -x postfix_*.deb root"));
    EXPECT_THAT(lines(calls, "dpkg-deb"), Contains("dpkg-deb -x exim4-daemon-light_*.deb root"));
    EXPECT_TRUE(std::filesystem::is_directory(build_ + "/peers/postfix"));
    EXPECT_TRUE(std::filesystem::is_directory(build_ + "/peers/exim"));
    // Their system users, as the packages' scripts would have made them.
    EXPECT_THAT(lines(calls, "adduser"), Contains(HasSubstr(" postfix")));
    EXPECT_THAT(lines(calls, "adduser"), Contains(HasSubstr(" Debian-exim")));
    EXPECT_THAT(lines(calls, "addgroup"), Contains(HasSubstr(" postdrop")));
    // The whole tree, with warnings as errors.
    auto cmake = lines(calls, "cmake");
    ASSERT_GE(cmake.size(), 2u);
    EXPECT_THAT(cmake[cmake.size() - 2], HasSubstr("-DVQ_WERROR=ON"));
    EXPECT_THAT(cmake.back(), HasSubstr("--build " + build_));
    EXPECT_THAT(cmake.back(), Not(HasSubstr("--target")));
}

// The warnings switch holds in every tree make configures, the fuzz tree included, and a changed
// switch takes effect in a tree that is configured already: each target configures its tree
// with the switch before it builds.
TEST_F(PackageChoiceTest, EveryTargetConfiguresItsTreeWithTheWarningsSwitch) {
    struct Target {
        std::string name;
        std::string tree;
        std::vector<std::string> vars;
    };
    const std::string asan = dir_ / "build-asan", tsan = dir_ / "build-tsan", fuzz = dir_ / "build-fuzz";
    const std::vector<Target> targets = {
        {"build", build_, {}},
        {"run", build_, {}},
        {"bench", build_, {}},
        {"test", build_, {}},
        {"test-asan", asan, {"ASAN_BUILD=" + asan}},
        {"test-tsan", tsan, {"TSAN_BUILD=" + tsan}},
        {"fuzz", fuzz, {"FUZZ_BUILD=" + fuzz}},
    };
    for (const auto& t : targets) {
        // A tree configured before, as a second make finds it.
        std::filesystem::create_directories(t.tree);
        vqtest::WriteFile(t.tree + "/build.ninja", "");
        for (const std::string werror : {"", "OFF", "ON"}) {
            SCOPED_TRACE(t.name + (werror.empty() ? std::string(" by default") : " WERROR=" + werror));
            std::filesystem::remove(calls_);
            auto vars = t.vars;
            if (!werror.empty()) vars.push_back("WERROR=" + werror);
            auto cmake = lines(make(t.name, vars), "cmake");
            ASSERT_GE(cmake.size(), 2u);
            EXPECT_THAT(cmake.back(), HasSubstr("--build " + t.tree));
            const std::string& configure = cmake[cmake.size() - 2];
            EXPECT_THAT(configure, HasSubstr("-B " + t.tree));
            EXPECT_THAT(configure, HasSubstr("-DVQ_WERROR=" + (werror.empty() ? std::string("ON") : werror)));
        }
    }
}

}  // namespace
