// libFuzzer target for the RFC 5322 header reader (mail::ReadMessage). The reader takes the whole
// message as one text, not a stream, so there is no chunking to vary. Besides crashes, hangs
// and sanitizer reports it checks what must hold for any input:
//  - a read is a pure function of the text: the same text reads the same twice, and the error
//    texts are the documented ones;
//  - the body is the input's tail, byte for byte, and the header block before it reads the same
//    with any other body behind it;
//  - every name is in canonical form (or holds a space and is left as written), never empty;
//    every value holds no line break or control byte, and starts with no blank;
//  - writing the header back ("Name: value" per value, CRLF lines, a trailing blank of a value
//    written as a fold line of blanks, an inner blank optionally written as a fold) and reading
//    that gives the same names, values and body again;
//  - for input without CR, the same message with CRLF line ends reads the same header, and the
//    body with CRLF line ends.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/error.h"
#include "mail/message.h"

using vq::mail::Header;
using vq::mail::ReadMessage;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string errorText(const vq::core::Result<vq::mail::Message>& m) { return m ? std::string() : m.error().Message(); }

// The header written back. foldSeed picks which inner blanks become folds: a blank between two
// non-blank bytes may be written as CRLF + blank, which unfolds to the same single blank.
std::string writeHeader(const Header& h, uint8_t foldSeed) {
    std::string out;
    unsigned n = 0;
    for (const auto& [name, values] : h) {
        for (const auto& v : values) {
            out += name;
            out += ": ";
            size_t end = v.size();
            while (end > 0 && v[end - 1] == ' ') --end;
            for (size_t i = 0; i < end; ++i) {
                bool lone = v[i] == ' ' && i > 0 && !isBlank(v[i - 1]) && i + 1 < end && !isBlank(v[i + 1]);
                if (lone && foldSeed && ((++n * 7 + foldSeed) % 5 == 0)) {
                    out += "\r\n ";
                    continue;
                }
                out += v[i];
            }
            // Each fold line of blanks only adds one blank to the value.
            for (size_t i = end; i < v.size(); ++i) out += "\r\n ";
            out += "\r\n";
        }
    }
    return out;
}

std::string withCRLF(std::string_view s) {
    std::string out;
    out.reserve(s.size() + s.size() / 8);
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

void checkError(const std::string& err) {
    static constexpr std::string_view kKnown[] = {
        "malformed MIME header initial line: ",
        "malformed MIME header: missing colon: ",
        "malformed MIME header line: ",
    };
    if (err == vq::core::ErrEOF.Message()) return;
    for (auto p : kKnown)
        if (err.compare(0, p.size(), p) == 0) return;
    fail("undocumented error text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const uint8_t seed = size ? data[0] : 0;

    auto m = ReadMessage(in);
    auto again = ReadMessage(in);
    if (errorText(m) != errorText(again)) fail("two reads of one text differ");
    if (m && (m->Header != again->Header || m->Body != again->Body)) fail("two reads of one text differ");

    // CRLF line ends are line ends like LF; without a CR in the input nothing else changes.
    if (in.find('\r') == std::string_view::npos) {
        const std::string crlf = withCRLF(in);
        auto mc = ReadMessage(crlf);
        if (errorText(m) != errorText(mc)) fail("CRLF line ends change the outcome");
        if (m) {
            if (mc->Header != m->Header) fail("CRLF line ends change the header");
            if (mc->Body != withCRLF(m->Body)) fail("CRLF line ends change the body");
        }
    }

    if (!m) {
        checkError(m.error().Message());
        return 0;
    }

    // The body is the tail of the input, and what comes before it is independent of it.
    const std::string_view body = m->Body;
    if (body.size() > in.size() || in.substr(in.size() - body.size()) != body) fail("body is not the input's tail");
    if (!body.empty() && body.data() != in.data() + (in.size() - body.size())) fail("body does not point into the input");
    const std::string_view block = in.substr(0, in.size() - body.size());
    {
        std::string other(block);
        other += "X-Other: body\r\n\r\nmore";
        auto mo = ReadMessage(other);
        // Without the blank line the header block had not ended, so another body could only
        // continue it; the claim holds for a block that the blank line closed.
        bool closed = block.ends_with("\n\n") || block.ends_with("\r\n\r\n") || block.ends_with("\n\r\n") ||
                      block == "\n" || block == "\r\n";
        if (closed) {
            if (!mo) fail("the same header block fails with another body");
            if (mo->Header != m->Header) fail("the header depends on the body");
            if (mo->Body != "X-Other: body\r\n\r\nmore") fail("another body is not read back");
        }
    }

    for (const auto& [name, values] : m->Header) {
        if (name.empty()) fail("empty header name");
        if (values.empty()) fail("header name without values");
        if (name.find(' ') == std::string::npos && vq::mail::CanonicalMIMEHeaderKey(name) != name)
            fail("header name not in canonical form");
        for (unsigned char c : name)
            if (c <= ' ' && c != ' ') fail("control byte in a header name");
        if (name.find(':') != std::string::npos) fail("colon in a header name");
        for (const auto& v : values) {
            if (!v.empty() && isBlank(v[0])) fail("value starts with a blank");
            for (unsigned char c : v)
                if ((c < 0x20 && c != '\t') || c == 0x7f) fail("control byte in a value");
        }
    }

    // Written back and read again: the same header and body.
    for (uint8_t foldSeed : {uint8_t{0}, static_cast<uint8_t>(seed | 1)}) {
        std::string written = writeHeader(m->Header, foldSeed);
        written += "\r\n";
        written += body;
        auto back = ReadMessage(written);
        if (!back) fail("the header written back does not read");
        if (back->Header != m->Header) fail("the header written back reads differently");
        if (back->Body != body) fail("the body written back reads differently");
    }
    return 0;
}
