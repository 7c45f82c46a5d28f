// Strict unpadded URL-safe base64 (RFC 4648 section 5 without "="): only the 64 letters of that
// alphabet are accepted, no padding, no line breaks, and the unused low bits of the last letter
// must be zero, so that every byte string has exactly one accepted text. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace vq::auth {

// Errors read "illegal base64 data at input byte N" (N counts from 0).
core::Result<std::string> DecodeBase64URL(std::string_view text);
std::string EncodeBase64URL(std::string_view bytes);

}  // namespace vq::auth
