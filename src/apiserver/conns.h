// The registry of accepted unix-socket connections, by a key unique among the live ones (a
// decimal number). The key is the remote address of every request on its connection, so the
// identification step finds the socket, and the peer credentials read at accept, behind a
// request. get, set and del may be called from any thread; each holds the mutex for one map
// operation only.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "apiserver/http/listener.h"
#include "users/provider.h"

namespace vq::apiserver {

class connRegistry {
public:
    std::shared_ptr<users::UnixConn> get(const std::string& key) const;
    void set(const std::string& key, std::shared_ptr<users::UnixConn> conn);
    // Removing an absent key is no error.
    void del(const std::string& key);
    size_t size() const;

private:
    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<users::UnixConn>> m_;
};

// Wraps the unix listener: every accepted connection is registered in the registry under a
// fresh key, with its peer credentials, and carries that key as its remote address.
class connSaveListener final : public http::Listener {
public:
    connSaveListener(std::unique_ptr<http::Listener> inner, std::shared_ptr<connRegistry> registry)
        : inner_(std::move(inner)), registry_(std::move(registry)) {}
    core::Result<http::AcceptedConn> Accept() override;
    void Close() override { inner_->Close(); }
    std::string Addr() const override { return inner_->Addr(); }

private:
    std::unique_ptr<http::Listener> inner_;
    std::shared_ptr<connRegistry> registry_;
};

}  // namespace vq::apiserver
