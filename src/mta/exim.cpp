/*
 * Hands a message to Exim by running the program once for it. SendEmail first refuses recipients
 * that look like options, then has Args build the argument vector and gives the runner a command
 * with the message as its input. The runner's error and the program's stderr are joined into the
 * failure returned to the caller.
 */
#include "mta/exim.h"

#include "core/gofmt.h"

namespace vq::mta {

using core::Error;
using core::Fail;
namespace log = instr::log;

const Error ErrRecipientIsOption = Error::Fixed("recipient must not begin with \"-\"");

eximClient::eximClient(std::string binary, std::chrono::nanoseconds timeout,
                       std::shared_ptr<helpers::CommandRunner> runner)
    : binary_(std::move(binary)), timeout_(timeout), runner_(std::move(runner)),
      logger_(log::Instance().With({log::String("component", "eximMTA")})) {}

// The recipients come last and unchecked; SendEmail tests them beforehand. An empty sender and
// recipient "a@b" give -bm -oep -oi -oMr spam-scanner -f <> a@b. -oi keeps a line holding a single
// dot from ending the message early.
std::vector<std::string> eximClient::Args(const std::string& sender, const std::vector<std::string>& recipients) {
    std::vector<std::string> args = {"-bm", "-oep", "-oi", "-oMr", "spam-scanner", "-f",
                                     sender.empty() ? "<>" : sender};
    args.insert(args.end(), recipients.begin(), recipients.end());
    return args;
}

core::Status eximClient::SendEmail(std::string_view message, const std::string& sender,
                                   const std::vector<std::string>& recipients) {
    // Exim takes every argument that begins with "-" for an option, wherever it stands; a
    // recipient such as "-be" would change what the program does.
    for (const auto& rcpt : recipients)
        if (!rcpt.empty() && rcpt.front() == '-')
            return Fail(core::Wrapf(ErrRecipientIsOption, "refusing recipient {}", core::Quote(rcpt)));

    helpers::Command cmd;
    cmd.path = binary_;
    cmd.args = Args(sender, recipients);
    cmd.stdinData = message;  // written straight from the caller's copy
    cmd.timeLimit = timeout_;

    // The joined line serves the log alone; the runner receives the arguments as separate strings,
    // so a space inside one does not split it.
    if (logger_.Enabled(log::Level::Debug)) {
        std::string line = binary_;
        for (const auto& a : cmd.args) line += " " + a;
        logger_.Debug("command to execute", {log::String("cmd", line)});
    }

    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), timeout_);
    helpers::CommandResult res = runner_->Run(ctx, cmd);
    cancel();
    if (res.err)
        return Fail(Error::WrapText(*res.err, fmt::format("error running exim command: {}, stdErr: {}",
                                                          res.err->Message(), res.stderrText)));
    return core::Ok();
}

std::shared_ptr<Client> NewEximClient(std::string binary, std::chrono::nanoseconds timeout) {
    return std::make_shared<eximClient>(std::move(binary), timeout, helpers::NewCommandRunner());
}

}  // namespace vq::mta
