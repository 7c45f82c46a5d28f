// Bearer tokens: the signing secret, read once when the API server is built, and validation of
// HS256 compact tokens (header.payload.signature, unpadded URL-safe base64). The service only
// validates tokens; their issuer is outside it. ValidateBearer may be called from any thread.
// The secret is never logged, reported or answered.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"
#include "helpers/fs.h"

namespace vq::auth {

inline const core::Error ErrJWTMalformed = core::Error::Fixed("JWT malformed");
inline const core::Error ErrJWTUnsupportedAlgorithm = core::Error::Fixed("JWT unsupported algorithm");
inline const core::Error ErrJWTBadSignature = core::Error::Fixed("JWT bad signature");
inline const core::Error ErrJWTExpired = core::Error::Fixed("JWT expired");
inline const core::Error ErrJWTInvalidClaims = core::Error::Fixed("JWT invalid claims");
inline const core::Error ErrJWTNoBearerPrefix = core::Error::Fixed("JWT no Bearer prefix");
inline const core::Error ErrJWTSecretTooShort = core::Error::Fixed("JWT secret too short");

inline constexpr size_t kMinSecretBytes = 32;

// The decoded first segment.
struct tokenHeader {
    std::string Alg;  // "alg": must be "HS256"
    std::string Typ;  // "typ": not examined
};

// The decoded second segment.
struct Claims {
    std::string Sub;   // "sub": the subject, never empty in a valid token
    std::string Role;  // "role": may be empty
    int64_t Exp = 0;   // "exp": unix seconds, present and not zero in a valid token
    int64_t Iat = 0;   // "iat": not examined
};

// The secret from the file: trailing blanks, tabs, CR and LF cut, at least 32 bytes left.
// An empty path gives an empty secret and no error; a missing file gives an error that
// matches core::ErrNotExist. The file is read through fs.
core::Result<std::string> LoadSecret(helpers::FileOps& fs, const std::string& path);

// Validates the whole "Authorization" value ("Bearer <token>") against the secret. The
// algorithm is checked before the signature and the signature before the payload is decoded.
core::Result<Claims> ValidateBearer(std::string_view header, std::string_view secret, core::Clock& clock);
// The same with the current time given, in unix seconds.
core::Result<Claims> ValidateBearerAt(std::string_view header, std::string_view secret, int64_t nowUnix);

}  // namespace vq::auth
