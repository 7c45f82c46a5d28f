#include "auth/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <limits>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "auth/base64url.h"
#include "core/gofmt.h"

namespace vq::auth {

namespace json = boost::json;
using core::Error;
using core::Fail;

namespace {

Error wrapFixed(const Error& fixed, std::string_view detail) {
    return Error::WrapText(fixed, fixed.Message() + ": " + std::string(detail));
}

bool asciiFoldEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Member lookup as every JSON reader of the service does it: the exact name first, otherwise
// the last member whose name differs only in case.
const json::value* findMember(const json::object& obj, std::string_view name) {
    if (auto it = obj.find(name); it != obj.end()) return &it->value();
    const json::value* found = nullptr;
    for (const auto& kv : obj)
        if (asciiFoldEqual(kv.key(), name)) found = &kv.value();
    return found;
}

std::string_view kindName(const json::value& v) {
    switch (v.kind()) {
        case json::kind::string: return "string";
        case json::kind::bool_: return "bool";
        case json::kind::array: return "array";
        case json::kind::object: return "object";
        case json::kind::null: return "null";
        default: return "number";
    }
}

Error typeError(const json::value& v, std::string_view field, std::string_view type) {
    if (v.is_number())
        return Error::New(fmt::format("json: cannot unmarshal number {} into field {} of type {}",
                                      json::serialize(v), field, type));
    return Error::New(fmt::format("json: cannot unmarshal {} into field {} of type {}", kindName(v), field, type));
}

core::Status readString(const json::object& obj, std::string_view name, std::string& out) {
    const json::value* v = findMember(obj, name);
    if (!v || v->is_null()) return core::Ok();
    if (!v->is_string()) return Fail(typeError(*v, name, "string"));
    out = std::string(v->get_string());
    return core::Ok();
}

core::Status readInt64(const json::object& obj, std::string_view name, int64_t& out) {
    const json::value* v = findMember(obj, name);
    if (!v || v->is_null()) return core::Ok();
    if (v->is_int64()) {
        out = v->get_int64();
        return core::Ok();
    }
    if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        out = static_cast<int64_t>(v->get_uint64());
        return core::Ok();
    }
    // Fractions, exponents and numbers outside the range are refused, like any other kind.
    return Fail(typeError(*v, name, "int64"));
}

core::Result<json::object> parseObject(std::string_view text, std::string_view typeName) {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec) {
        if (ec == json::error::incomplete || text.find_first_not_of(" \t\r\n") == std::string_view::npos)
            return Fail("unexpected end of JSON input");
        return Fail(fmt::format("invalid JSON: {}", ec.message()));
    }
    if (v.is_null()) return json::object{};
    if (!v.is_object()) return Fail(fmt::format("json: cannot unmarshal {} into value of type {}", kindName(v), typeName));
    return std::move(v.get_object());
}

std::string_view trimSpace(std::string_view s) {
    constexpr std::string_view ws = " \t\n\v\f\r";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

}  // namespace

core::Result<std::string> LoadSecret(const std::string& path) {
    if (path.empty()) return std::string{};
    auto fail = [&](const Error& cause) {
        return Fail(Error::WrapText(cause, fmt::format("read JWT secret {}: {}", core::Quote(path), cause.Message())));
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::Sys("open", path, errno));
    std::string data;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int code = errno;
            ::close(fd);
            return fail(Error::Sys("read", path, code));
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    size_t end = data.find_last_not_of(" \t\r\n");
    data.resize(end == std::string::npos ? 0 : end + 1);
    if (data.size() < kMinSecretBytes)
        return Fail(wrapFixed(ErrJWTSecretTooShort, fmt::format("got {} bytes, need >= {}", data.size(), kMinSecretBytes)));
    return data;
}

core::Result<Claims> ValidateBearer(std::string_view header, std::string_view secret) {
    return ValidateBearerAt(header, secret, static_cast<int64_t>(std::time(nullptr)));
}

core::Result<Claims> ValidateBearerAt(std::string_view header, std::string_view secret, int64_t nowUnix) {
    constexpr std::string_view kPrefix = "Bearer ";
    if (header.substr(0, kPrefix.size()) != kPrefix) return Fail(ErrJWTNoBearerPrefix);
    std::string_view token = trimSpace(header.substr(kPrefix.size()));
    if (token.empty()) return Fail(wrapFixed(ErrJWTMalformed, "empty token"));

    std::vector<std::string_view> seg;
    for (size_t start = 0;;) {
        size_t dot = token.find('.', start);
        seg.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (seg.size() != 3)
        return Fail(wrapFixed(ErrJWTMalformed, fmt::format("expected {} segments, got {}", 3, seg.size())));

    auto headerBytes = DecodeBase64URL(seg[0]);
    if (!headerBytes) return Fail(wrapFixed(ErrJWTMalformed, "header base64: " + headerBytes.error().Message()));
    auto headerObj = parseObject(*headerBytes, "tokenHeader");
    if (!headerObj) return Fail(wrapFixed(ErrJWTMalformed, "header json: " + headerObj.error().Message()));
    tokenHeader th;
    if (auto s = readString(*headerObj, "alg", th.Alg); !s)
        return Fail(wrapFixed(ErrJWTMalformed, "header json: " + s.error().Message()));
    if (auto s = readString(*headerObj, "typ", th.Typ); !s)
        return Fail(wrapFixed(ErrJWTMalformed, "header json: " + s.error().Message()));
    // The algorithm is pinned before anything depends on the token's own choice of it.
    if (th.Alg != "HS256") return Fail(wrapFixed(ErrJWTUnsupportedAlgorithm, "alg=" + core::Quote(th.Alg)));

    auto sig = DecodeBase64URL(seg[2]);
    if (!sig) return Fail(wrapFixed(ErrJWTMalformed, "signature base64: " + sig.error().Message()));

    // The signed input is the two segments exactly as received, not a re-encoding of them.
    std::string_view signingInput = token.substr(0, seg[0].size() + 1 + seg[1].size());
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
              reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size(), mac, &macLen))
        return Fail(ErrJWTBadSignature);
    if (sig->size() != macLen || CRYPTO_memcmp(sig->data(), mac, macLen) != 0) return Fail(ErrJWTBadSignature);

    auto payload = DecodeBase64URL(seg[1]);
    if (!payload) return Fail(wrapFixed(ErrJWTMalformed, "payload base64: " + payload.error().Message()));
    auto claimsObj = parseObject(*payload, "Claims");
    if (!claimsObj) return Fail(wrapFixed(ErrJWTMalformed, "payload json: " + claimsObj.error().Message()));
    Claims c;
    for (auto s : {readString(*claimsObj, "sub", c.Sub), readString(*claimsObj, "role", c.Role),
                   readInt64(*claimsObj, "exp", c.Exp), readInt64(*claimsObj, "iat", c.Iat)})
        if (!s) return Fail(wrapFixed(ErrJWTMalformed, "payload json: " + s.error().Message()));

    if (c.Sub.empty()) return Fail(wrapFixed(ErrJWTInvalidClaims, "sub is empty"));
    if (c.Exp == 0) return Fail(wrapFixed(ErrJWTInvalidClaims, "exp is missing"));
    if (nowUnix >= c.Exp) return Fail(ErrJWTExpired);
    return c;
}

}  // namespace vq::auth
