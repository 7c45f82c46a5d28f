// Test support: an incoming-filtration config manager that records the accounts it was asked to
// enable or disable ("enable x", "disable x") and can be made to fail. Header only; every
// operation may be called from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "models/incoming/config.h"

namespace vq::testing {

class FakeConfigManager : public models::incoming::ConfigManager {
public:
    core::Result<models::incoming::Config> GetIncomingConfig() override { return models::incoming::Config{}; }
    core::Status DisableAccount(const std::string& account) override { return record("disable " + account); }
    core::Status EnableAccount(const std::string& account) override { return record("enable " + account); }

    std::vector<std::string> Calls() {
        std::lock_guard lk(mu_);
        return calls_;
    }
    // Every later call fails with this text (none when empty).
    void FailWith(const std::string& text) {
        std::lock_guard lk(mu_);
        failure_ = text;
    }

private:
    core::Status record(std::string call) {
        std::lock_guard lk(mu_);
        calls_.push_back(std::move(call));
        if (!failure_.empty()) return core::Fail(failure_);
        return core::Ok();
    }
    std::mutex mu_;
    std::vector<std::string> calls_;
    std::string failure_;
};

}  // namespace vq::testing
