// Test support: an incoming-filtration config manager. It answers reads with the config a test
// gave it (or a read failure), records the accounts it was asked to enable or disable
// ("enable x", "disable x") and can be made to fail those. Header only; every operation may be
// called from any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "models/incoming/config.h"
#include "support/recorder.h"

namespace vq::testing {

class FakeConfigManager : public models::incoming::ConfigManager {
public:
    explicit FakeConfigManager(models::incoming::Config answer = {}) : answer_(std::move(answer)) {}

    core::Result<models::incoming::Config> GetIncomingConfig() override {
        std::lock_guard lk(mu_);
        if (readFailure_) return core::Fail(*readFailure_);
        return answer_;
    }
    core::Status DisableAccount(const std::string& account) override { return record("disable " + account); }
    core::Status EnableAccount(const std::string& account) override { return record("enable " + account); }

    std::vector<std::string> Calls() const { return calls_.All(); }
    // What every later read answers; a read failure set before is gone.
    void SetConfig(models::incoming::Config c) {
        std::lock_guard lk(mu_);
        answer_ = std::move(c);
        readFailure_.reset();
    }
    // Every later read fails with this error.
    void FailReadsWith(core::Error e) {
        std::lock_guard lk(mu_);
        readFailure_ = std::move(e);
    }
    // Every later enable or disable fails with this text (none when empty).
    void FailWith(const std::string& text) {
        std::lock_guard lk(mu_);
        failure_ = text;
    }

private:
    core::Status record(std::string call) {
        calls_.Add(std::move(call));
        std::lock_guard lk(mu_);
        if (!failure_.empty()) return core::Fail(failure_);
        return core::Ok();
    }
    std::mutex mu_;
    vqtest::Recorder<std::string> calls_;
    models::incoming::Config answer_;
    std::optional<core::Error> readFailure_;
    std::string failure_;
};

}  // namespace vq::testing
