// A unix-socket dialer for the tests: it dials through the system's, records every dial, and
// fails the dials a test chooses with an errno (as a refused or forbidden connect) or with the
// deadline (as a listener whose backlog stays full). Safe from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "helpers/unix_socket.h"
#include "support/recorder.h"

namespace vqtest {

class FaultDialer : public vq::helpers::UnixDialer {
public:
    using When = std::function<bool(const std::string& path)>;
    // Errno 0 stands for the deadline.
    static constexpr int kDeadline = 0;

    // Every later dial for which when holds (every one without it) fails with err.
    void Inject(int err, When when = {}) {
        std::lock_guard lk(mu_);
        faults_.push_back({err, std::move(when)});
    }
    std::vector<std::string> Dials() const { return dials_.All(); }

    vq::core::Result<vq::helpers::UniqueFd> Dial(const std::string& path,
                                                 vq::core::SteadyClock::time_point deadline) override {
        std::optional<int> err;
        dials_.Add(path);
        {
            std::lock_guard lk(mu_);
            for (const auto& f : faults_)
                if (!f.when || f.when(path)) err = f.err;
        }
        if (!err) return vq::helpers::SystemUnixDialer()->Dial(path, deadline);
        if (*err == kDeadline) return vq::core::Fail(vq::core::ErrDeadlineExceeded);
        return vq::core::Fail(vq::core::Error::Wrap(vq::core::Error::FromErrno(*err), "connect"));
    }

private:
    struct fault {
        int err;
        When when;
    };
    mutable std::mutex mu_;
    std::vector<fault> faults_;
    Recorder<std::string> dials_;
};

}  // namespace vqtest
