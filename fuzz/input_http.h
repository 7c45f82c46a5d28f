// What the fuzz targets of the API share: a request as the HTTP layer hands it over, a writer
// that records the answer, bearer tokens signed here, and a scratch folder removed at exit.
// One fuzzing thread; nothing here is shared between threads.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "apiserver/http.h"
#include "support/recording_writer.h"
#include "instr/log/log.h"

namespace fuzzin {

[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
    std::abort();
}

using vqtest::RecordingWriter;

// A bodiless request; false when the HTTP layer would have refused its target.
struct Call {
    vq::apiserver::Request r;
    vq::apiserver::StringBodyReader body{""};
    Call(std::string method, std::string target, std::string remote = "127.0.0.1:5555") {
        r.method = std::move(method);
        r.requestURI = std::move(target);
        r.remoteAddr = std::move(remote);
        r.body = &body;
    }
    bool parse() { return static_cast<bool>(vq::apiserver::ParseRequestTarget(r)); }
};

// A scratch folder made once per process and removed when the process exits normally.
inline const std::string& ScratchDir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/vq-fuzz-XXXXXX";
        if (!::mkdtemp(tmpl)) fail("mkdtemp");
        std::string d = tmpl;
        static std::string forAtexit = d;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(forAtexit, ec);
        });
        return d;
    }();
    return dir;
}

// Log lines cost time and say nothing to the fuzzer.
inline void QuietLogs() { vq::instr::log::InitLogger("dpanic", false, {"/dev/null"}); }

inline std::string Base64URL(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
    }
    size_t rest = bytes.size() - i;
    if (rest == 1) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (rest == 2) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

inline std::string HmacSHA256(std::string_view key, std::string_view input) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
         input.size(), mac, &len);
    return std::string(reinterpret_cast<char*>(mac), len);
}

// header.payload.signature of the two JSON texts, signed with key.
inline std::string SignedToken(std::string_view key, std::string_view headerJson, std::string_view payloadJson) {
    std::string input = Base64URL(headerJson) + "." + Base64URL(payloadJson);
    return input + "." + Base64URL(HmacSHA256(key, input));
}

}  // namespace fuzzin
