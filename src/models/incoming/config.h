// The incoming-filtration config file: whether incoming filtration is on for the server, and
// the accounts for which it is off. The service reads and rewrites the file but never creates
// it. A ConfigManager serialises every operation on its file under one lock and may be called
// from any thread; other programs that touch the file are not coordinated with.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.h"
#include "helpers/fs.h"
#include "instr/log/log.h"

namespace vq::models::incoming {

// "enabled" or "disabled"; only the exact text "enabled" counts as on.
inline constexpr const char* kStateEnabled = "enabled";
inline constexpr const char* kStateDisabled = "disabled";

struct Config {
    std::string State;                          // "state", left out when empty
    std::vector<std::string> DisabledAccounts;  // "disabled_accounts", left out when empty
    bool operator==(const Config&) const = default;
};

class ConfigManager {
public:
    virtual ~ConfigManager() = default;
    // The file's content; a missing or empty file reads as state "disabled" with no list.
    virtual core::Result<Config> GetIncomingConfig() = 0;
    // Adds / removes the account in the list of disabled accounts while the state is
    // "enabled"; otherwise, or when nothing would change, the file is left alone.
    virtual core::Status DisableAccount(const std::string& account) = 0;
    virtual core::Status EnableAccount(const std::string& account) = 0;
};

// The one implementation, over the file at configFile.
class defaultConfigManager : public ConfigManager {
public:
    // fs (required) reads and rewrites the file.
    defaultConfigManager(std::string configFile, instr::log::Logger logger, std::shared_ptr<helpers::FileOps> fs);

    core::Result<Config> GetIncomingConfig() override;
    core::Status DisableAccount(const std::string& account) override;
    core::Status EnableAccount(const std::string& account) override;

private:
    core::Result<Config> readConfigFromFile();
    core::Result<Config> getIncomingConfigLocked();
    core::Status dumpConfigToFile(const Config& cfg);

    std::string defaultState = kStateDisabled;
    std::string configFile;
    instr::log::Logger logger;
    std::shared_ptr<helpers::FileOps> fs;
    std::mutex mu;
};

// The file's text: indented JSON (four spaces), "state" then "disabled_accounts", no final
// line feed; empty fields left out.
core::Result<std::string> EncodeConfig(const Config& cfg);

// The process-wide manager of the file at configFile (environment.incomingconfigfile), through
// fs; built on the first call, which alone decides the file: later calls get the same manager.
std::shared_ptr<ConfigManager> ManagerInstance(const std::string& configFile, std::shared_ptr<helpers::FileOps> fs);

}  // namespace vq::models::incoming
