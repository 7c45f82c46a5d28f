/*
 * Logs the sender and recipients and returns success; the message parameter stays unnamed because
 * its text is neither read nor logged.
 */
#include "mta/mock.h"

#include "instr/log/log.h"

namespace vq::mta {

namespace log = instr::log;

core::Status mockClient::SendEmail(std::string_view, const std::string& sender,
                                   const std::vector<std::string>& recipients) {
    log::Instance()
        .With({log::String("component", "mockMTA")})
        .Info("request to sendEmail", {log::String("sender", sender), log::Strings("recipients", recipients)});
    return core::Ok();
}

}  // namespace vq::mta
