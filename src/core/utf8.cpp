/*
 * Decodes one sequence at a time; the check and the replacing copy step through a text by the
 * length returned, and handle a 0 themselves, since adding it would loop forever.
 */
#include "core/utf8.h"

namespace vq::core {

size_t DecodeRune(std::string_view s, size_t i, uint32_t& rune) {
    if (i >= s.size()) return 0;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
        rune = static_cast<unsigned char>(s[i]);
        return 1;
    }
    auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = at(i);
    size_t n;
    // Bounds for the second byte only, narrowed by some lead bytes: E0 80 would be overlong, ED A0
    // is the surrogate U+D800, F4 90 is U+110000.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        rune = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        rune = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        rune = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // From here a 0 leaves partial bits in rune.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        unsigned char b = at(i + k);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
        // E2 82 AC: 0x2, then 0x82, then 0x20AC.
        rune = (rune << 6) | (b & 0x3F);
    }
    return n;
}

bool IsValidUtf8(std::string_view s) {
    uint32_t r;
    for (size_t i = 0; i < s.size();) {
        size_t n = DecodeRune(s, i, r);
        if (!n) return false;
        i += n;
    }
    return true;
}

std::string ToValidUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    uint32_t r;
    for (size_t i = 0; i < s.size();) {
        size_t n = DecodeRune(s, i, r);
        if (n) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            // One byte only, so a valid sequence right after is kept: E2 82 41 gives two U+FFFD,
            // then A.
            ++i;
        }
    }
    return out;
}

}  // namespace vq::core
