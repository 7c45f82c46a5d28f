// The Postfix client: one SMTP conversation per message over the re-inject unix socket.
// Holds no mutable state; concurrent SendEmail calls each run their own conversation.
#pragma once

#include "helpers/unix_socket.h"
#include "instr/log/log.h"
#include "mta/mta.h"

namespace vq::mta {

// Refusal of an envelope address that holds CR, LF or NUL.
extern const core::Error ErrLineBreakInAddress;

class postfixClient : public Client {
public:
    postfixClient(std::string socketPath, std::chrono::nanoseconds timeout,
                  std::shared_ptr<helpers::UnixDialer> dialer);
    // Every step's failure reads "postfix release: <step>: <cause>"; the whole conversation,
    // connect included, ends at one deadline `timeout` after the start.
    core::Status SendEmail(std::string_view message, const std::string& sender,
                           const std::vector<std::string>& recipients) override;

private:
    std::string socketPath_;
    std::chrono::nanoseconds timeout_;
    std::shared_ptr<helpers::UnixDialer> dialer_;
    instr::log::Logger logger_;
};

}  // namespace vq::mta
