#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "instr/sentry/sentry.h"

namespace vq::instr::sentry {

namespace {

std::string dotted(const unsigned char* b) { return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]); }

// The address in text form, or nothing when it is not an IP address or is a loopback one.
std::optional<std::string> nonLoopbackText(const sockaddr* sa) {
    if (!sa) return std::nullopt;
    if (sa->sa_family == AF_INET) {
        const auto* b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
        if (b[0] == 127) return std::nullopt;
        return dotted(b);
    }
    if (sa->sa_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&a)) return std::nullopt;
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
            const unsigned char* b = a.s6_addr + 12;
            if (b[0] == 127) return std::nullopt;
            return dotted(b);
        }
        char buf[INET6_ADDRSTRLEN] = {};
        if (!inet_ntop(AF_INET6, &a, buf, sizeof buf)) return std::nullopt;
        return std::string(buf);
    }
    return std::nullopt;
}

}  // namespace

core::Result<std::string> FirstNonLoopbackAddress(const ::ifaddrs* list) {
    // getifaddrs lists all link entries first and then the addresses family by family; walk
    // the interfaces in the order they first appear, each with all its addresses, so that an
    // interface's IPv6 address comes before the next interface's IPv4 one.
    std::vector<std::string> order;
    for (const ifaddrs* p = list; p; p = p->ifa_next) {
        std::string name = p->ifa_name ? p->ifa_name : "";
        if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
    }
    for (const auto& name : order)
        for (const ifaddrs* p = list; p; p = p->ifa_next)
            if (name == (p->ifa_name ? p->ifa_name : ""))
                if (auto text = nonLoopbackText(p->ifa_addr)) return *text;
    return core::Fail("could not determine local IP address");
}

core::Result<std::string> GetLocalIP() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return core::Fail(core::Error::Wrap(core::Error::FromErrno(errno), "getifaddrs"));
    auto result = FirstNonLoopbackAddress(list);
    ::freeifaddrs(list);
    return result;
}

}  // namespace vq::instr::sentry
