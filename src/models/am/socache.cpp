/*
 * Keeps copies of sender e-mails and scripts in two maps, each with its own lock. A lookup copies
 * an entry out under the shared lock; a store checks the epoch under the exclusive lock. A drop
 * takes the locks of the maps it touches, moves the epoch on and then erases, so a store based on
 * an earlier read cannot bring an old entry back. Expiry removes entries by age alone.
 */
#include "models/am/socache.h"

#include <fmt/format.h>

#include <mutex>

#include "models/am/script.h"
#include "models/am/sender_email.h"

namespace vq::models::am {

namespace log = instr::log;

namespace {
// The account is part of the key, so scripts of the same name under two accounts stay apart:
// "bob/send.php" and "eve/send.php".
std::string scriptKey(const std::string& accountName, const std::string& scriptName) {
    return fmt::format("{}/{}", accountName, scriptName);
}
}  // namespace

SoCache::SoCache(std::function<bool()> enabled, std::shared_ptr<core::Clock> clock, core::Duration ttl)
    : enabled_(std::move(enabled)), clock_(std::move(clock)), ttl_(ttl), logger_(log::Instance()) {}

// Defined here because the header only declares SenderEmail and Script, and destroying the maps'
// unique_ptrs needs the complete types.
SoCache::~SoCache() = default;

uint64_t SoCache::Epoch() const { return epoch_.load(); }

// The key is the address alone, so the copy may belong to another account than the caller's. Age
// is not checked either: an entry is served until a sweep or a drop removes it.
std::unique_ptr<SenderEmail> SoCache::getSenderEmail(const std::string& address) const {
    if (!on()) return nullptr;
    std::shared_lock lk(seMu_);
    auto it = senderEmails_.find(address);
    if (it == senderEmails_.end()) return nullptr;
    if (logger_.Enabled(log::Level::Debug)) logger_.Debug("getting sender email from cache", {log::String("name", address)});
    // Copied while the shared lock is held, since a drop may destroy the entry as soon as it is
    // released.
    return it->second.ptr->cacheCopy();
}

void SoCache::putSenderEmail(const SenderEmail& se, uint64_t epoch) {
    if (!on()) return;
    std::unique_lock lk(seMu_);
    // The epoch must be compared under the lock that drops hold while moving it. If a populate
    // read 5 and a drop made it 6, nothing is stored. An existing entry stays as it is, so
    // repeated stores do not extend its life.
    if (epoch != epoch_.load() || senderEmails_.contains(se.Name)) return;
    senderEmails_.emplace(se.Name, Item<SenderEmail>{se.cacheCopy(), clock_->Now()});
    if (logger_.Enabled(log::Level::Debug)) logger_.Debug("putting sender email to cache", {log::String("name", se.Name)});
}

std::unique_ptr<Script> SoCache::getScript(const std::string& scriptName, const std::string& accountName) const {
    if (!on()) return nullptr;
    std::string key = scriptKey(accountName, scriptName);
    std::shared_lock lk(scriptMu_);
    auto it = scripts_.find(key);
    if (it == scripts_.end()) return nullptr;
    if (logger_.Enabled(log::Level::Debug)) logger_.Debug("getting script from cache", {log::String("account/script", key)});
    return it->second.ptr->cacheCopy();
}

void SoCache::putScript(const Script& s, uint64_t epoch) {
    // Without an account name the key would not tell accounts apart, so such a script is not
    // cached.
    if (!on() || s.account().Name.empty()) return;
    std::string key = scriptKey(s.account().Name, s.Name);
    std::unique_lock lk(scriptMu_);
    if (epoch != epoch_.load() || scripts_.contains(key)) return;
    scripts_.emplace(key, Item<Script>{s.cacheCopy(), clock_->Now()});
    if (logger_.Enabled(log::Level::Debug)) logger_.Debug("putting script to cache", {log::String("account/script", key)});
}

// Entries carry copies of their parents, so a changed account or domain must take the entries
// below it along.
void SoCache::dropSenderObjectByName(const std::string& name, constants::SoType t) {
    if (!on()) return;
    logger_.Debug("dropping sender object", {log::String("name", name), log::String("type", std::string(constants::String(t)))});
    auto eraseIf = [](auto& map, auto pred) {
        for (auto it = map.begin(); it != map.end();) it = pred(*it->second.ptr) ? map.erase(it) : std::next(it);
    };
    switch (t) {
        case constants::SoTypeAccount: {
            std::unique_lock se(seMu_);
            // Both locks are held before the epoch moves, so no store can slip into either map
            // between the bump and the erasing.
            std::unique_lock sc(scriptMu_);
            bump();
            eraseIf(senderEmails_, [&](const SenderEmail& e) { return e.domain().account().Name == name; });
            eraseIf(scripts_, [&](const Script& s) { return s.account().Name == name; });
            break;
        }
        case constants::SoTypeDomain: {
            std::unique_lock se(seMu_);
            // The epoch is shared by both maps, so a script store begun earlier is refused too;
            // that costs only a later database read.
            bump();
            eraseIf(senderEmails_, [&](const SenderEmail& e) { return e.domain().Name == name; });
            break;
        }
        case constants::SoTypeSenderEmail: {
            std::unique_lock se(seMu_);
            bump();
            senderEmails_.erase(name);
            break;
        }
        case constants::SoTypeScript: {
            // Entries are keyed by account and script; a change names the script only, so every
            // account's copy of that script goes.
            std::unique_lock sc(scriptMu_);
            bump();
            eraseIf(scripts_, [&](const Script& s) { return s.Name == name; });
            break;
        }
        default: break;
    }
}

void SoCache::dropAll() {
    if (!on()) return;
    std::unique_lock se(seMu_);
    std::unique_lock sc(scriptMu_);
    bump();
    senderEmails_.clear();
    scripts_.clear();
}

// An entry aged exactly ttl stays, as the comparison is strict. The locks are taken one after the
// other, and the epoch stands still because expiry changes no limit.
void SoCache::Sweep() {
    if (!on()) return;
    auto now = clock_->Now();
    auto sweep = [&](auto& map, auto& mu, const char* message) {
        std::unique_lock lk(mu);
        for (auto it = map.begin(); it != map.end();) {
            if (now - it->second.createdAt > ttl_) {
                logger_.Debug(message, {log::String("name", it->first)});
                it = map.erase(it);
            } else {
                ++it;
            }
        }
    };
    sweep(senderEmails_, seMu_, "cache: deleting sender email");
    sweep(scripts_, scriptMu_, "cache: deleting script");
}

// Blocks its thread until Sleep reports the end of ctx. With a ttl of 600 seconds, an entry stored
// just after one pass survives the next and goes at the one after, nearly 1200 seconds old.
void SoCache::RunExpiry(const core::Context& ctx) {
    while (!clock_->Sleep(ctx, ttl_)) Sweep();
}

}  // namespace vq::models::am
