/*
 * Turns the incoming-filtration file into a Config and back. Each public method of the manager
 * takes mu once and holds it over the whole read, check, change and write, so two calls in this
 * process cannot lose each other's change. Nothing is cached: every call reads the file again and
 * so sees edits made by other programs. The private helpers take no lock themselves and rely on
 * the caller holding it.
 */
#include "models/incoming/config.h"

#include <fcntl.h>

#include <algorithm>
#include <stdexcept>

#include <boost/json.hpp>

#include "core/gofmt.h"
#include "helpers/json.h"
#include "helpers/strings.h"
#include "shutdown/shutdown.h"

namespace vq::models::incoming {

namespace log = instr::log;

namespace {
// How much of a malformed file the stop's reason quotes.
constexpr size_t kMaxQuotedContent = 1024;
}  // namespace

core::Status ReadValue(const boost::json::value& v, std::string_view field, Config& out) {
    const auto* obj = VQ_TRY(helpers::AsObject(v, "Config"));
    VQ_TRY(helpers::ReadMember(*obj, "state", out.State));
    VQ_TRY(helpers::ReadMember(*obj, "disabled_accounts", out.DisabledAccounts));
    return core::Ok();
}

core::Result<std::string> EncodeConfig(const Config& cfg) {
    boost::json::object o;
    if (!cfg.State.empty()) o["state"] = cfg.State;
    if (!cfg.DisabledAccounts.empty()) {
        boost::json::array list;
        for (const auto& a : cfg.DisabledAccounts) list.emplace_back(a);
        o["disabled_accounts"] = std::move(list);
    }
    // AsStored keeps the order of the assignments above, so moving them changes the layout of the
    // file.
    return helpers::Encode(o, 4, helpers::KeyOrder::AsStored);
}

defaultConfigManager::defaultConfigManager(std::string configFile, log::Logger logger,
                                           std::shared_ptr<helpers::FileOps> fs)
    : configFile(std::move(configFile)), logger(std::move(logger)), fs(std::move(fs)) {
    // The parameter fs hides the member of the same name and has been moved from by now, hence the
    // explicit this.
    if (!this->fs) throw std::invalid_argument("incoming config manager: no file operations");
}

core::Result<Config> defaultConfigManager::readConfigFromFile() {
    auto text = helpers::ReadWholeFile(*fs, configFile);
    // The wrapped error must keep its cause: getIncomingConfigLocked looks for ErrNotExist in it.
    if (!text) return core::Fail(core::Wrapf(text.error(), "failed to read file {}", core::Quote(configFile)));
    Config cfg;
    // Empty text is not valid JSON. Without this branch it would reach Unmarshal and ask for a
    // shutdown.
    if (text->empty()) {
        cfg.State = defaultState;
        return cfg;
    }
    if (auto st = helpers::Unmarshal(*text, cfg); !st) {
        // The file may be anything at all: the reason quotes only its start.
        shutdown::Shutdown(fmt::format("unmarshal incoming config failed: {}, content: {}", st.error().Message(),
                                       helpers::CutMarked(*text, kMaxQuotedContent)));
        // Failing here as well keeps DisableAccount and EnableAccount from writing over the
        // malformed file.
        return core::Fail(st.error());
    }
    return cfg;
}

// Expects mu held. The account methods call this rather than GetIncomingConfig, because std::mutex
// cannot be locked twice by one thread.
core::Result<Config> defaultConfigManager::getIncomingConfigLocked() {
    auto cfg = readConfigFromFile();
    // Only a missing file becomes the default; other read errors, such as a refused permission, go
    // to the caller.
    if (!cfg && core::Is(cfg.error(), core::ErrNotExist)) return Config{defaultState, {}};
    return cfg;
}

core::Result<Config> defaultConfigManager::GetIncomingConfig() {
    std::lock_guard lk(mu);
    return getIncomingConfigLocked();
}

core::Status defaultConfigManager::DisableAccount(const std::string& account) {
    std::lock_guard lk(mu);
    auto cfg = getIncomingConfigLocked();
    if (!cfg) return core::Fail(core::Wrap(cfg.error(), "disable account failed"));
    // A missing or empty file reads as "disabled", so it also ends here and is never opened for
    // writing.
    if (cfg->State != kStateEnabled) {
        logger.Debug("incoming filtration is disabled for server, skip disabling account",
                     {log::String("account", account)});
        return core::Ok();
    }
    auto& list = cfg->DisabledAccounts;
    if (std::find(list.begin(), list.end(), account) != list.end()) {
        logger.Debug("account already disabled", {log::String("account", account)});
        return core::Ok();
    }
    list.push_back(account);
    return dumpConfigToFile(*cfg);
}

core::Status defaultConfigManager::EnableAccount(const std::string& account) {
    std::lock_guard lk(mu);
    auto cfg = getIncomingConfigLocked();
    if (!cfg) return core::Fail(core::Wrap(cfg.error(), "enable account failed"));
    if (cfg->State != kStateEnabled) {
        logger.Debug("incoming filtration is disabled for server, skip enabling account",
                     {log::String("account", account)});
        return core::Ok();
    }
    auto& list = cfg->DisabledAccounts;
    if (std::find(list.begin(), list.end(), account) == list.end()) {
        logger.Debug("account is not disabled, skip file changes", {log::String("account", account)});
        return core::Ok();
    }
    // Removes every equal entry, so a hand-edited list a, b, a becomes b when a is enabled.
    std::erase(list, account);
    return dumpConfigToFile(*cfg);
}

// Expects mu held. The text is encoded before the file is opened, since O_TRUNC discards the old
// content at once; a failed encoding thus leaves the file as it was. Without O_CREAT, a file that
// has vanished since the read makes the open fail.
core::Status defaultConfigManager::dumpConfigToFile(const Config& cfg) {
    auto text = EncodeConfig(cfg);
    if (!text) return core::Fail(core::Wrap(text.error(), "failed to marshal config"));
    // Rewritten in place, never replaced: a peer may be watching this inode, and the file's owner
    // and mode stay what the administrator gave it.
    auto fd = fs->Open(configFile, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (!fd)
        return core::Fail(core::Wrapf(core::Error::Sys("open", configFile, fd.error()), "failed to open file {}",
                                      core::Quote(configFile)));
    // A short write would leave a cut JSON text that stops the service at its next read.
    if (auto st = helpers::WriteAllAndSync(*fs, fd->get(), *text, configFile); !st)
        return core::Fail(core::Wrapf(st.error(), "failed to write to file {}", core::Quote(configFile)));
    return core::Ok();
}

std::shared_ptr<ConfigManager> ManagerInstance(const std::string& configFile, std::shared_ptr<helpers::FileOps> fs) {
    // Initialising a local static is thread-safe. If the constructor throws on a null fs, nothing
    // is kept and the next call tries again with its own arguments.
    static const std::shared_ptr<ConfigManager> instance = std::make_shared<defaultConfigManager>(
        configFile, log::Instance().With({log::String("component", "incomingConfigMgr")}), std::move(fs));
    return instance;
}

}  // namespace vq::models::incoming
