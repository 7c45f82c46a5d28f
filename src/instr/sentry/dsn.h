// The address of a Sentry-protocol project: "scheme://publickey[:secret]@host[:port]/[path/]projectid".
// A Dsn is a plain value; the parser is a pure function, safe from any thread. The DSN holds the
// project's key, so neither the text nor the key ever goes into an error text or a log line.
#pragma once

#include <string>

#include "core/result.h"

namespace vq::instr::sentry {

struct Dsn {
    std::string scheme;     // "http" or "https"
    std::string publicKey;
    std::string secretKey;  // legacy, usually empty
    std::string host;       // as written, IPv6 in brackets
    int port = 0;           // 0: the scheme's default
    std::string path;       // "" or "/prefix" without trailing "/"
    std::string projectId;

    // "{scheme}://{host}[:{port}]{path}/api/{project}/envelope/".
    std::string EnvelopeUrl() const;
    // The value of the "X-Sentry-Auth" header.
    std::string AuthHeader(const std::string& client) const;
};

core::Result<Dsn> ParseDsn(const std::string& text);

}  // namespace vq::instr::sentry
