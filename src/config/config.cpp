/*
 * Builds the process-wide settings in one pass: environment file, settings tree, environment
 * overrides, decoding, then publication and validation. The raw tree is kept beside the decoded
 * record, because DumpConfig encodes the tree and not the record. A missing environment file is
 * tolerated, while the other failures end the process, so later steps can rely on the earlier
 * ones.
 */
#include "config/config.h"

#include <optional>

#include <boost/json.hpp>

#include "config/decode.h"
#include "config/dotenv.h"
#include "config/dump.h"
#include "config/settings.h"
#include "instr/log/log.h"

namespace vq::config {

namespace log = instr::log;

QuarantineConfig& Instance() {
    // A function-local static is initialised once even under concurrent first calls; it is
    // never destroyed, since threads may still read it while the process exits.
    static auto* cfg = new QuarantineConfig{};
    return *cfg;
}

void initConfig(const std::string& configFlag, const std::string& envFileFlag) {
    if (configFlag.empty()) log::PrintFatalAndExit(1, "Config file hasn't been provided");

    log::PrintInfo("loading variables from {}", envFileFlag);
    if (auto st = LoadEnvFile(envFileFlag); !st) {
        if (core::Is(st.error(), core::ErrNotExist))
            log::PrintInfo("{} isn't exists, skip", envFileFlag);
        else
            log::PrintFatalAndExit(2, "failed to read '{}': {}", envFileFlag, st.error().Message());
    }

    log::PrintInfo("read config from {}", configFlag);
    auto tree = ReadSettingsFile(configFlag);
    if (!tree) log::PrintFatalAndExit(11, "failed to read config from the dir {}: {}", configFlag, tree.error().Message());

    // The overrides go into the tree before decoding, so a value from the environment passes the
    // same type checks as one from the file.
    ApplyEnvOverrides(*tree);
    QuarantineConfig cfg;
    if (auto st = Decode(*tree, cfg); !st) log::PrintFatalAndExit(12, "failed to init config: {}", st.error().Message());

    // checkRequired reads the record through Instance(), so this assignment has to come before
    // that call.
    Instance() = std::move(cfg);
    SetEffectiveSettings(std::move(*tree));
    checkRequired();
}

void checkRequired() {
    using namespace std::chrono_literals;
    QuarantineConfig& c = Instance();
    log::Logger logger = log::Instance();
    bool wrong = false;

    // Byte for byte: the cleaner must delete under the very root that the store writes to.
    if (c.Storage.RootDir != c.Cleaner.RootDir) {
        logger.Error("storage root dir and cleaner root dir must be the same");
        wrong = true;
    }
    if (c.Sentry.Enabled && c.Sentry.Dsn.empty()) {
        logger.Error("sentry enabled but 'dsn' is missing");
        wrong = true;
    }
    // Exactly 24 passes; 23 fails, and so does the 0 that a missing key leaves.
    if (c.Cleaner.TTLHours < 24) {
        logger.Error("cleaner TTL must be greater than 24 hours");
        wrong = true;
    }
    // An empty type is filled in, not refused; other values are compared exactly, so "Exim" is an
    // error.
    if (c.MTA.Type.empty()) {
        c.MTA.Type = "exim";
    } else if (c.MTA.Type != "exim" && c.MTA.Type != "postfix") {
        logger.Error("unknown mta.type", {log::String("value", c.MTA.Type)});
        wrong = true;
    }
    if (c.MTA.Timeout == 0ns) c.MTA.Timeout = 10s;

    // The exit waits until here so that one start logs the errors of all failed rules.
    if (wrong) log::Fatal("wrong config, see error(s) above", std::nullopt);
}

bool IsSupportedDumpExtension(std::string_view extension) {
    return extension == "yaml" || extension == "yml" || extension == "json" || extension == "env";
}

core::Status DumpConfig(helpers::FileOps& fs, const std::string& path, std::string_view extension) {
    std::string content = VQ_TRY(EncodeSettings(EffectiveSettings(), extension));
    return WriteSettingsFile(fs, path, content);
}

}  // namespace vq::config
