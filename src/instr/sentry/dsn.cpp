#include "instr/sentry/dsn.h"

#include <charconv>

#include <fmt/format.h>

namespace vq::instr::sentry {

namespace {
core::Error dsnError(std::string_view what) { return core::Error::New(fmt::format("invalid DSN: {}", what)); }
}  // namespace

std::string Dsn::EnvelopeUrl() const {
    std::string url = scheme + "://" + host;
    if (port != 0) url += fmt::format(":{}", port);
    return fmt::format("{}{}/api/{}/envelope/", url, path, projectId);
}

std::string Dsn::AuthHeader(const std::string& client) const {
    std::string h = fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}", client, publicKey);
    if (!secretKey.empty()) h += ", sentry_secret=" + secretKey;
    return h;
}

core::Result<Dsn> ParseDsn(const std::string& text) {
    Dsn d;
    std::string_view s = text;
    size_t p = s.find("://");
    if (p == std::string_view::npos) return core::Fail(dsnError("missing scheme"));
    d.scheme = std::string(s.substr(0, p));
    if (d.scheme != "http" && d.scheme != "https") return core::Fail(dsnError("unsupported scheme"));
    s.remove_prefix(p + 3);

    // Query and fragment carry no meaning for the protocol; they are ignored.
    if (size_t q = s.find_first_of("?#"); q != std::string_view::npos) s = s.substr(0, q);

    size_t slash = s.find('/');
    std::string_view authority = s.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view{} : s.substr(slash);

    size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return core::Fail(dsnError("missing public key"));
    std::string_view userinfo = authority.substr(0, at);
    std::string_view hostport = authority.substr(at + 1);
    size_t colon = userinfo.find(':');
    d.publicKey = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) d.secretKey = std::string(userinfo.substr(colon + 1));
    if (d.publicKey.empty()) return core::Fail(dsnError("missing public key"));

    std::string_view portText;
    if (!hostport.empty() && hostport.front() == '[') {
        size_t close = hostport.find(']');
        if (close == std::string_view::npos) return core::Fail(dsnError("malformed host"));
        d.host = std::string(hostport.substr(0, close + 1));
        std::string_view rest = hostport.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return core::Fail(dsnError("malformed host"));
            portText = rest.substr(1);
            if (portText.empty()) return core::Fail(dsnError("invalid port"));
        }
    } else {
        size_t c = hostport.rfind(':');
        d.host = std::string(hostport.substr(0, c));
        if (c != std::string_view::npos) {
            portText = hostport.substr(c + 1);
            if (portText.empty()) return core::Fail(dsnError("invalid port"));
        }
    }
    if (d.host.empty() || d.host == "[]") return core::Fail(dsnError("missing host"));
    if (!portText.empty()) {
        int port = 0;
        auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
        if (ec != std::errc{} || end != portText.data() + portText.size() || port < 1 || port > 65535)
            return core::Fail(dsnError("invalid port"));
        d.port = port;
    }

    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    size_t last = path.rfind('/');
    if (path.empty() || last == std::string_view::npos) return core::Fail(dsnError("missing project id"));
    d.projectId = std::string(path.substr(last + 1));
    d.path = std::string(path.substr(0, last));
    if (d.projectId.empty()) return core::Fail(dsnError("missing project id"));
    return d;
}

}  // namespace vq::instr::sentry
