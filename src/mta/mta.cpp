/*
 * Chooses the mail client from the settings. New passes the build's mock switch to newClient,
 * which tests it before looking at the section, so a mock build accepts even an unknown type. For
 * the real clients, defaults replace empty or non-positive settings here, before construction.
 */
#include "mta/mta.h"

#include "build_info.h"
#include "core/gofmt.h"
#include "instr/log/log.h"
#include "mta/exim.h"
#include "mta/mock.h"
#include "mta/postfix.h"

namespace vq::mta {

core::Result<std::shared_ptr<Client>> New(const MTA& section) { return detail::newClient(section, VQ_BUILD_MOCK); }

namespace detail {

core::Result<std::shared_ptr<Client>> newClient(const MTA& section, std::string_view mockSwitch) {
    if (mockSwitch == "yes") {
        instr::log::Instance().Info("initializing mock mta client");
        return std::make_shared<mockClient>();
    }
    // A negative limit is treated like zero: -1 s becomes 10 s, so either client starts with a
    // positive one.
    auto timeout = section.Timeout > std::chrono::nanoseconds::zero() ? section.Timeout
                                                                     : std::chrono::nanoseconds(kDefaultTimeout);
    if (section.Type.empty() || section.Type == "exim") {
        std::string binary = section.Exim.Binary.empty() ? kDefaultEximBinary : section.Exim.Binary;
        return NewEximClient(std::move(binary), timeout);
    }
    if (section.Type == "postfix") {
        std::string socket =
            section.Postfix.ReinjectSocket.empty() ? kDefaultPostfixReinjectSocket : section.Postfix.ReinjectSocket;
        return std::make_shared<postfixClient>(std::move(socket), timeout, helpers::SystemUnixDialer());
    }
    // The comparison is exact, so "Exim" with a capital ends here too.
    return core::Fail(core::Error::New("unknown mta.type " + core::Quote(section.Type)));
}

}  // namespace detail

}  // namespace vq::mta
