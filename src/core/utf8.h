// UTF-8 decoding as Go's unicode/utf8 does it, shared by every encoder that must replace
// invalid bytes (JSON, log fields, crash reports, quoted texts). Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vq::core {

// The length of the valid sequence at s[i] (1 for ASCII) with its code point in rune, or 0 when
// the byte at s[i] starts no valid sequence. Overlong forms, surrogates and code points past
// U+10FFFF are invalid.
size_t DecodeRune(std::string_view s, size_t i, uint32_t& rune);
bool IsValidUtf8(std::string_view s);
// s with every byte that starts no valid sequence replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);

}  // namespace vq::core
