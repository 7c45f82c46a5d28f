// The Exim client: one run of the Exim program per message, the message on its standard
// input. Holds no mutable state; concurrent SendEmail calls each run their own program.
#pragma once

#include <memory>

#include "helpers/exec.h"
#include "instr/log/log.h"
#include "mta/mta.h"

namespace vq::mta {

// Refusal of a recipient that Exim would read as an option.
extern const core::Error ErrRecipientIsOption;

class eximClient : public Client {
public:
    eximClient(std::string binary, std::chrono::nanoseconds timeout, std::shared_ptr<helpers::CommandRunner> runner);
    // Runs `binary -bm -oep -oi -oMr spam-scanner -f <sender or "<>"> <recipients...>`, killed
    // at `timeout`; a failed run reads "error running exim command: <cause>, stdErr: <text>".
    core::Status SendEmail(std::string_view message, const std::string& sender,
                           const std::vector<std::string>& recipients) override;

    // The argument vector after the program name.
    static std::vector<std::string> Args(const std::string& sender, const std::vector<std::string>& recipients);

private:
    std::string binary_;
    std::chrono::nanoseconds timeout_;
    std::shared_ptr<helpers::CommandRunner> runner_;
    instr::log::Logger logger_;
};

// The Exim client with the process runner of the service.
std::shared_ptr<Client> NewEximClient(std::string binary, std::chrono::nanoseconds timeout);

}  // namespace vq::mta
