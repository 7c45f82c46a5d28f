#include "auth/base64url.h"

#include <array>

#include <fmt/format.h>

namespace vq::auth {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> makeTable() {
    std::array<int8_t, 256> t{};
    for (auto& x : t) x = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
}
constexpr auto kTable = makeTable();

core::Error illegalAt(size_t at) { return core::Error::New(fmt::format("illegal base64 data at input byte {}", at)); }

}  // namespace

core::Result<std::string> DecodeBase64URL(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        int v = kTable[static_cast<unsigned char>(text[i])];
        if (v < 0) return core::Fail(illegalAt(i));
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // A lone letter in the last group carries fewer than 8 bits: no byte can end there.
    if (text.size() % 4 == 1) return core::Fail(illegalAt(text.size() - 1));
    // The bits left over must be zero; otherwise several texts would decode to the same bytes.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return core::Fail(illegalAt(text.size() - 1));
    return out;
}

std::string EncodeBase64URL(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += kAlphabet[(acc >> bits) & 0x3F];
        }
    }
    if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3F];
    return out;
}

}  // namespace vq::auth
