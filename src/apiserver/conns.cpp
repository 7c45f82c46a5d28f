/*
 * Registers each accepted connection under a fresh decimal key and hands it on with that key as
 * its address, so a request can be traced back to its socket.
 */
#include "apiserver/conns.h"

#include <atomic>

namespace vq::apiserver {

// An unknown key gives null. The shared pointer keeps the entry alive for its holder after another
// thread's del.
std::shared_ptr<users::UnixConn> connRegistry::get(const std::string& key) const {
    std::lock_guard lk(mu_);
    auto it = m_.find(key);
    return it == m_.end() ? nullptr : it->second;
}

void connRegistry::set(const std::string& key, std::shared_ptr<users::UnixConn> conn) {
    std::lock_guard lk(mu_);
    m_[key] = std::move(conn);
}

void connRegistry::del(const std::string& key) {
    std::lock_guard lk(mu_);
    m_.erase(key);
}

size_t connRegistry::size() const {
    std::lock_guard lk(mu_);
    return m_.size();
}

core::Result<http::AcceptedConn> connSaveListener::Accept() {
    auto c = VQ_TRY(inner_->Accept());
    // A counter never repeats, so a key is unique among the live connections (and the dead).
    static std::atomic<uint64_t> next{0};
    std::string key = std::to_string(++next);
    auto entry = std::make_shared<users::UnixConn>();
    entry->fd = c.fd;
    entry->cred = users::ReadPeerCred(c.fd);
    // Registered only once filled in, so no reader finds an entry without its credentials.
    registry_->set(key, std::move(entry));
    c.remoteAddr = key;
    return c;
}

}  // namespace vq::apiserver
