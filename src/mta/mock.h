// The stand-in MTA of mock builds: logs the envelope and accepts every message unread.
// Stateless; safe from any thread.
#pragma once

#include "mta/mta.h"

namespace vq::mta {

class mockClient : public Client {
public:
    core::Status SendEmail(std::string_view message, const std::string& sender,
                           const std::vector<std::string>& recipients) override;
};

}  // namespace vq::mta
