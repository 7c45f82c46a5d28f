#include "auth/jwt.h"

#include "helpers/strings.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <vector>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "auth/base64url.h"
#include "core/gofmt.h"
#include "helpers/json.h"

namespace vq::auth {

using core::Error;
using core::Fail;

namespace {

// "fixed: detail": the fixed value stays the one callers match, the detail its cause.
Error wrapFixed(const Error& fixed, std::string_view detail) {
    return Error::WithCause(fixed, Error::New(std::string(detail)));
}

// "fixed: what: cause": both the fixed value and what the cause matches stay reachable.
Error wrapFixed(const Error& fixed, std::string_view what, const Error& cause) {
    return Error::WithCause(fixed, core::Wrap(cause, what));
}

// Token segments are read the way every JSON reader of the service reads: exact member names
// first, else without regard to case; a member of the wrong kind is an error.
core::Result<tokenHeader> readHeader(std::string_view text) {
    auto v = VQ_TRY(helpers::ParseJson(text));
    const auto* obj = VQ_TRY(helpers::AsObject(v, "tokenHeader"));
    tokenHeader th;
    VQ_TRY(helpers::ReadMember(*obj, "alg", th.Alg));
    VQ_TRY(helpers::ReadMember(*obj, "typ", th.Typ));
    return th;
}

core::Result<Claims> readClaims(std::string_view text) {
    auto v = VQ_TRY(helpers::ParseJson(text));
    const auto* obj = VQ_TRY(helpers::AsObject(v, "Claims"));
    Claims c;
    VQ_TRY(helpers::ReadMember(*obj, "sub", c.Sub));
    VQ_TRY(helpers::ReadMember(*obj, "role", c.Role));
    VQ_TRY(helpers::ReadMember(*obj, "exp", c.Exp));
    VQ_TRY(helpers::ReadMember(*obj, "iat", c.Iat));
    return c;
}


}  // namespace

core::Result<std::string> LoadSecret(helpers::FileOps& fs, const std::string& path) {
    if (path.empty()) return std::string{};
    auto read = helpers::ReadWholeFile(fs, path);
    if (!read) return Fail(core::Wrapf(read.error(), "read JWT secret {}", core::Quote(path)));
    std::string data = std::move(*read);
    size_t end = data.find_last_not_of(" \t\r\n");
    data.resize(end == std::string::npos ? 0 : end + 1);
    if (data.size() < kMinSecretBytes)
        return Fail(wrapFixed(ErrJWTSecretTooShort, fmt::format("got {} bytes, need >= {}", data.size(), kMinSecretBytes)));
    return data;
}

core::Result<Claims> ValidateBearer(std::string_view header, std::string_view secret, core::Clock& clock) {
    auto now = std::chrono::floor<std::chrono::seconds>(clock.Now()).time_since_epoch().count();
    return ValidateBearerAt(header, secret, static_cast<int64_t>(now));
}

core::Result<Claims> ValidateBearerAt(std::string_view header, std::string_view secret, int64_t nowUnix) {
    constexpr std::string_view kPrefix = "Bearer ";
    if (header.substr(0, kPrefix.size()) != kPrefix) return Fail(ErrJWTNoBearerPrefix);
    std::string_view token = helpers::TrimSpace(header.substr(kPrefix.size()));
    if (token.empty()) return Fail(wrapFixed(ErrJWTMalformed, "empty token"));

    std::vector<std::string> seg = helpers::Split(token, '.');
    if (seg.size() != 3)
        return Fail(wrapFixed(ErrJWTMalformed, fmt::format("expected {} segments, got {}", 3, seg.size())));

    auto headerBytes = DecodeBase64URL(seg[0]);
    if (!headerBytes) return Fail(wrapFixed(ErrJWTMalformed, "header base64", headerBytes.error()));
    auto headerRead = readHeader(*headerBytes);
    if (!headerRead) return Fail(wrapFixed(ErrJWTMalformed, "header json", headerRead.error()));
    const tokenHeader& th = *headerRead;
    // The algorithm is pinned before anything depends on the token's own choice of it.
    if (th.Alg != "HS256") return Fail(wrapFixed(ErrJWTUnsupportedAlgorithm, "alg=" + core::Quote(th.Alg)));

    auto sig = DecodeBase64URL(seg[2]);
    if (!sig) return Fail(wrapFixed(ErrJWTMalformed, "signature base64", sig.error()));

    // The signed input is the two segments exactly as received, not a re-encoding of them.
    std::string_view signingInput = token.substr(0, seg[0].size() + 1 + seg[1].size());
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
              reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size(), mac, &macLen))
        return Fail(ErrJWTBadSignature);
    if (sig->size() != macLen || CRYPTO_memcmp(sig->data(), mac, macLen) != 0) return Fail(ErrJWTBadSignature);

    auto payload = DecodeBase64URL(seg[1]);
    if (!payload) return Fail(wrapFixed(ErrJWTMalformed, "payload base64", payload.error()));
    auto claimsRead = readClaims(*payload);
    if (!claimsRead) return Fail(wrapFixed(ErrJWTMalformed, "payload json", claimsRead.error()));
    Claims c = std::move(*claimsRead);

    if (c.Sub.empty()) return Fail(wrapFixed(ErrJWTInvalidClaims, "sub is empty"));
    if (c.Exp == 0) return Fail(wrapFixed(ErrJWTInvalidClaims, "exp is missing"));
    if (nowUnix >= c.Exp) return Fail(ErrJWTExpired);
    return c;
}

}  // namespace vq::auth
