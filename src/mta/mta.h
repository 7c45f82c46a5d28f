// Hands a released message back to the host's mail transfer agent. Client hides which MTA that
// is; New picks the implementation once from the "mta" settings. Every client holds no mutable
// state, so one instance serves any number of concurrent SendEmail calls.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/result.h"

namespace vq::mta {

inline constexpr const char* kDefaultEximBinary = "/usr/sbin/exim";
inline constexpr const char* kDefaultPostfixReinjectSocket = "/var/spool/postfix/public/ve-reinject";
// What the configuration check writes when no time limit is configured; New uses it too, so a
// section that skipped the check still gets a bounded hand-over.
inline constexpr std::chrono::seconds kDefaultTimeout{10};

// The "mta" settings section as the configuration decodes it: Type "exim", "postfix", or empty
// for Exim; Timeout the limit of one hand-over (zero: kDefaultTimeout); Exim.Binary the Exim
// program (empty: kDefaultEximBinary); Postfix.ReinjectSocket the re-inject SMTP unix socket
// (empty: kDefaultPostfixReinjectSocket).
using MTA = config::MTAConfig;

class Client {
public:
    virtual ~Client() = default;
    // Hands one message to the MTA with the given envelope. Success means the MTA accepted it
    // for delivery; nothing is retried. An empty sender is the null reverse path.
    virtual core::Status SendEmail(std::string_view message, const std::string& sender,
                                   const std::vector<std::string>& recipients) = 0;
};

// Picks the client from the section: the mock client when the build's mock switch is "yes",
// otherwise Exim for "exim" or an empty type, Postfix for "postfix"; any other type fails with
// `unknown mta.type "<type>"`.
core::Result<std::shared_ptr<Client>> New(const MTA& section);

namespace detail {
// New with the mock switch given, so both settings of the build switch can be tested.
core::Result<std::shared_ptr<Client>> newClient(const MTA& section, std::string_view mockSwitch);
}  // namespace detail

}  // namespace vq::mta
