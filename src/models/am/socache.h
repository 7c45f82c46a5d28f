// The process-wide cache of populated sender e-mails and scripts with their parents (ids,
// names, types, effective limits, white-list flags; never counts), so that a known sender skips
// find-or-create. Every operation may be called from any thread: two reader/writer locks, the
// sender-e-mail lock always taken first; only private copies go in and out.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "core/clock.h"
#include "core/context.h"
#include "instr/log/log.h"
#include "models/am/constants/constants.h"

namespace vq::models::am {

class SenderEmail;
class Script;

inline constexpr std::chrono::seconds soCacheTTL{600};

class SoCache {
public:
    // `enabled` is asked at every call: when it gives false, lookups miss and stores and drops
    // do nothing.
    SoCache(std::function<bool()> enabled, std::shared_ptr<core::Clock> clock, core::Duration ttl = soCacheTTL);
    ~SoCache();

    // Every drop moves the epoch on. A populate reads it before it reads the database and
    // passes it to its put, which stores nothing when a drop came in between: a limit change
    // is never undone by a verdict that read the old limit.
    uint64_t Epoch() const;

    std::unique_ptr<SenderEmail> getSenderEmail(const std::string& address) const;
    void putSenderEmail(const SenderEmail& se, uint64_t epoch);
    std::unique_ptr<Script> getScript(const std::string& scriptName, const std::string& accountName) const;
    void putScript(const Script& s, uint64_t epoch);

    void dropSenderObjectByName(const std::string& name, constants::SoType t);
    void dropAll();

    // One expiry pass: removes the entries stored more than ttl ago (when enabled).
    void Sweep();
    // Sweeps every ttl until ctx ends.
    void RunExpiry(const core::Context& ctx);

private:
    template <typename T>
    struct Item {
        // Published once and never changed: readers copy it under the shared lock.
        std::unique_ptr<const T> ptr;
        core::SysTime createdAt;
    };
    bool on() const { return enabled_(); }
    void bump() { epoch_.fetch_add(1); }

    std::function<bool()> enabled_;
    std::shared_ptr<core::Clock> clock_;
    core::Duration ttl_;
    instr::log::Logger logger_;
    std::atomic<uint64_t> epoch_{0};
    std::unordered_map<std::string, Item<SenderEmail>> senderEmails_;
    mutable std::shared_mutex seMu_;
    std::unordered_map<std::string, Item<Script>> scripts_;
    mutable std::shared_mutex scriptMu_;
};

// The process's one cache, switched by SenderObject.CacheEnabled; its expiry task starts with
// the first use and runs until the process exits. Built by the composition root (src/cmd),
// which alone calls it and gives it the setting.
SoCache& ProcessSoCache();

}  // namespace vq::models::am
