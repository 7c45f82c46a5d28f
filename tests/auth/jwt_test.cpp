// Bearer tokens: the strict base64url decoder, the secret file and validation in its order.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include "auth/base64url.h"
#include "auth/jwt.h"
#include "support/proc.h"
#include "support/scratch.h"

using namespace vq::auth;
using vq::core::Is;

namespace {

// The key is 33 bytes long, one more than the 32-byte minimum that LoadSecret enforces.
// ValidateBearerAt takes it as an argument, so the token tests need no secret file.
const std::string kKey = "k3y-k3y-k3y-k3y-k3y-k3y-k3y-k3y-!";
// Validation receives the time as an argument, which makes every expiry result repeatable. Literal
// exp values are chosen around it: 1900000000 lies ahead of it and 1 far behind.
constexpr int64_t kNow = 1'800'000'000;

// Returns the raw 32-byte digest, not hex. The string is built with the length HMAC reports
// because a digest may contain zero bytes, at which a C-string constructor would stop.
std::string mac(const std::string& key, const std::string& in) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(in.data()),
         in.size(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
}

// Encodes the text without looking at it, so a test can also build segments such as "{alg" that
// decode correctly and then fail as JSON.
std::string seg(const std::string& json) { return EncodeBase64URL(json); }

// header.payload.signature with the signature over the first two segments as given.
std::string signedToken(const std::string& h, const std::string& p, const std::string& key = kKey) {
    // The signature covers the encoded segments exactly as passed in. A payload with "=" appended
    // is therefore correctly signed, passes the signature check and fails only when the payload
    // itself is decoded.
    return h + "." + p + "." + EncodeBase64URL(mac(key, h + "." + p));
}

const std::string kHS256 = seg(R"({"alg":"HS256","typ":"JWT"})");

// The extra text is spliced in between sub and exp with a comma on each side, so it has to be at
// least one complete member without outer commas. An empty string would give ",," and invalid
// JSON.
std::string payload(const std::string& extra = R"("role":"admin")") {
    return seg(R"({"sub":"alice",)" + extra + R"(,"exp":)" + std::to_string(kNow + 60) + "}");
}

}  // namespace

TEST(Base64URL, StrictDecoding) {
    struct Case {
        std::string in;
        bool ok;
        std::string out;
    } cases[] = {
        {"", true, ""},
        {"YQ", true, "a"},
        {"YWI", true, "ab"},
        {"YWJj", true, "abc"},
        {"-_-_", true, "\xfb\xff\xbf"},
        {"YQ==", false, ""},      // padding
        {"YR", false, ""},        // bits after the last byte must be zero
        {"Y", false, ""},         // one letter carries no byte
        {"YW+j", false, ""},      // the standard alphabet's "+" and "/" are not URL-safe
        {"YW/j", false, ""},
        {"YW\nJj", false, ""},    // no line breaks
        {"YW Jj", false, ""},
    };
    for (const auto& c : cases) {
        auto r = DecodeBase64URL(c.in);
        EXPECT_EQ(r.has_value(), c.ok) << c.in;
        // The decoded value is read only when decoding succeeded, since the EXPECT above does not
        // stop the test on a mismatch.
        if (c.ok && r) {
            EXPECT_EQ(*r, c.out) << c.in;
        }
    }
    // The reported offset counts from zero: in "YQ==" the letters are bytes 0 and 1, and the first
    // padding sign is byte 2.
    EXPECT_EQ(DecodeBase64URL("YQ==").error().Message(), "illegal base64 data at input byte 2");
    // Lengths 0 to 69 cover all three remainders modulo 3, that is, endings without a partial
    // group, with one spare byte (two letters) and with two spare bytes (three letters).
    for (size_t n = 0; n < 70; ++n) {
        std::string bytes;
        // The cast wraps the values, so bytes above 127 occur as well: i = 4 gives 159, and i = 7
        // gives 270, which becomes 14.
        for (size_t i = 0; i < n; ++i) bytes += static_cast<char>(i * 37 + 11);
        auto back = DecodeBase64URL(EncodeBase64URL(bytes));
        ASSERT_TRUE(back) << n;
        EXPECT_EQ(*back, bytes);
    }
}

TEST(Secret, LoadingAndItsLimits) {
    vqtest::ScratchDir d;
    auto fs = vq::helpers::SystemFileOps();
    std::string k32(32, 'k');
    vqtest::WriteFile(d / "ok", k32 + "\n");
    // The file holds 35 bytes, but only 31 remain once the trailing blanks are removed. This shows
    // that the length is checked after trimming.
    vqtest::WriteFile(d / "short", std::string(31, 'k') + " \t\r\n");
    // Two blanks and 30 letters make exactly 32 bytes. Trimming the front as well would leave 30
    // and turn this into a too-short secret.
    vqtest::WriteFile(d / "lead", "  " + std::string(30, 'k') + "\n\n");
    EXPECT_EQ(LoadSecret(*fs, d / "ok").value(), k32);
    EXPECT_EQ(LoadSecret(*fs, d / "lead").value(), "  " + std::string(30, 'k')) << "leading blanks are key bytes";
    auto shortOne = LoadSecret(*fs, d / "short");
    ASSERT_FALSE(shortOne);
    EXPECT_TRUE(Is(shortOne.error(), ErrJWTSecretTooShort));
    EXPECT_EQ(shortOne.error().Message(), "JWT secret too short: got 31 bytes, need >= 32");
    auto missing = LoadSecret(*fs, d / "none");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(Is(missing.error(), vq::core::ErrNotExist));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves the system's own error text open.
    EXPECT_EQ(missing.error().Message().rfind("read JWT secret \"" + (d / "none") + "\": ", 0), 0u);
    // A directory exists but cannot be read as a file, so its error must stay distinguishable from
    // a missing secret.
    auto dir = LoadSecret(*fs, d.path());
    ASSERT_FALSE(dir);
    EXPECT_FALSE(Is(dir.error(), vq::core::ErrNotExist));
    // An empty path succeeds with an empty secret; the minimum length applies to a secret that was
    // read from a file.
    EXPECT_EQ(LoadSecret(*fs, "").value(), "");
}

// Tokens with several defects pin the order: prefix, segment count, header, algorithm, signature
// encoding, signature, payload, claims, expiry. For instance, a token that is both expired and
// badly signed must report the signature, so nothing in the payload is acted on before it is
// authenticated.
TEST(Bearer, ChecksInTheirOrder) {
    const std::string good = signedToken(kHS256, payload());
    // This signature belongs to the good token only. Attached to another payload it still decodes,
    // so those cases reach the comparison and fail there.
    const std::string sig = good.substr(good.rfind('.') + 1);
    struct Case {
        std::string name, header;
        std::string err;  // empty: valid
    } cases[] = {
        {"valid", "Bearer " + good, ""},
        {"two blanks", "Bearer  " + good, ""},
        {"trailing blank", "Bearer " + good + " ", ""},
        {"no prefix", good, "JWT no Bearer prefix"},
        {"lower-case scheme", "bearer " + good, "JWT no Bearer prefix"},
        {"empty", "Bearer    ", "JWT malformed: empty token"},
        {"two segments", "Bearer a.b", "JWT malformed: expected 3 segments, got 2"},
        {"four segments", "Bearer a.b.c.d", "JWT malformed: expected 3 segments, got 4"},
        {"padded header", "Bearer " + kHS256 + "=." + payload() + "." + sig,
         "JWT malformed: header base64: illegal base64 data at input byte " + std::to_string(kHS256.size())},
        {"header not json", "Bearer " + seg("{alg") + "." + payload() + "." + sig, "JWT malformed: header json: "},
        {"header an array", "Bearer " + seg("[1]") + "." + payload() + "." + sig,
         "JWT malformed: header json: json: cannot unmarshal array into value of type tokenHeader"},
        {"alg none", "Bearer " + signedToken(seg(R"({"alg":"none"})"), payload()),
         "JWT unsupported algorithm: alg=\"none\""},
        {"alg lower case", "Bearer " + signedToken(seg(R"({"alg":"hs256"})"), payload()),
         "JWT unsupported algorithm: alg=\"hs256\""},
        {"alg missing", "Bearer " + signedToken(seg(R"({"typ":"JWT"})"), payload()), "JWT unsupported algorithm: alg=\"\""},
        {"alg HS512, bad signature too", "Bearer " + seg(R"({"alg":"HS512"})") + "." + payload() + ".AAAA",
         "JWT unsupported algorithm: alg=\"HS512\""},
        {"padded signature", "Bearer " + good + "=", "JWT malformed: signature base64: "},
        {"other key", "Bearer " + signedToken(kHS256, payload(), kKey + "x"), "JWT bad signature"},
        {"payload changed", "Bearer " + kHS256 + "." + payload(R"("role":"root")") + "." + sig, "JWT bad signature"},
        {"expired and badly signed",
         "Bearer " + kHS256 + "." + seg(R"({"sub":"a","exp":1})") + "." + sig, "JWT bad signature"},
        {"padded payload", "Bearer " + signedToken(kHS256, payload() + "="), "JWT malformed: payload base64: "},
        {"exp as text", "Bearer " + signedToken(kHS256, seg(R"({"sub":"a","exp":"1900000000"})")),
         "JWT malformed: payload json: json: cannot unmarshal string into field exp of type int64"},
        {"exp a fraction", "Bearer " + signedToken(kHS256, seg(R"({"sub":"a","exp":1900000000.5})")),
         "JWT malformed: payload json: json: cannot unmarshal number"},
        {"no sub", "Bearer " + signedToken(kHS256, seg(R"({"exp":1900000000})")), "JWT invalid claims: sub is empty"},
        {"no exp", "Bearer " + signedToken(kHS256, seg(R"({"sub":"a"})")), "JWT invalid claims: exp is missing"},
        {"exp zero", "Bearer " + signedToken(kHS256, seg(R"({"sub":"a","exp":0})")), "JWT invalid claims: exp is missing"},
        {"exp now", "Bearer " + signedToken(kHS256, seg(R"({"sub":"a","exp":)" + std::to_string(kNow) + "}")),
         "JWT expired"},
        {"exp a second ahead", "Bearer " + signedToken(kHS256, seg(R"({"sub":"a","exp":)" + std::to_string(kNow + 1) + "}")),
         ""},
        {"iat ahead, any typ",
         "Bearer " + signedToken(seg(R"({"alg":"HS256","typ":"whatever"})"),
                                 seg(R"({"sub":"a","iat":9999999999,"exp":)" + std::to_string(kNow + 9) + "}")),
         ""},
    };
    for (const auto& c : cases) {
        // Expiry is exclusive: exp equal to kNow is already expired, while kNow + 1 is still
        // valid.
        auto r = ValidateBearerAt(c.header, kKey, kNow);
        if (c.err.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().Message());
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        // Only the start of the message is compared, so a case may end at "header json: " and
        // leave the parser's wording open.
        EXPECT_EQ(r.error().Message().substr(0, c.err.size()), c.err) << c.name << ": " << r.error().Message();
    }
    auto r = ValidateBearerAt("Bearer " + good, kKey, kNow);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Sub, "alice");
    EXPECT_EQ(r->Role, "admin");
    EXPECT_EQ(r->Exp, kNow + 60);
    EXPECT_TRUE(Is(ValidateBearerAt("Bearer a.b", kKey, kNow).error(), ErrJWTMalformed));
    // The good token expires at kNow + 60, and validating it at exactly that second already fails.
    EXPECT_TRUE(Is(ValidateBearerAt("Bearer " + good, kKey, kNow + 60).error(), ErrJWTExpired));
    // What made a token malformed stays its cause, below the fixed value callers match.
    auto padded = ValidateBearerAt("Bearer " + kHS256 + "=." + payload() + "." + sig, kKey, kNow).error();
    EXPECT_TRUE(Is(padded, ErrJWTMalformed));
    // The single cause starts at "header base64", without the "JWT malformed" text, which belongs
    // to the outer error.
    ASSERT_EQ(padded.Causes().size(), 1u);
    EXPECT_EQ(padded.Causes().front().Message().rfind("header base64: illegal base64 data", 0), 0u);
}

TEST(Bearer, MemberNamesMatchExactlyFirstThenInAnyCase) {
    // Each JSON text is properly signed, so a failure can come only from how its members are read.
    auto claims = [&](const std::string& json) {
        return ValidateBearerAt("Bearer " + signedToken(kHS256, seg(json)), kKey, kNow);
    };
    // Success alone proves that "EXP" was recognised, because a token without exp is rejected.
    auto folded = claims(R"({"SUB":"alice","Role":"admin","EXP":1900000000})");
    ASSERT_TRUE(folded) << folded.error().Message();
    EXPECT_EQ(folded->Sub, "alice");
    EXPECT_EQ(folded->Role, "admin");
    // The folded spelling comes first in the text and must not keep the field from the exact name
    // after it.
    auto exact = claims(R"({"Sub":"folded","sub":"exact","exp":1900000000})");
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->Sub, "exact");
    auto unknown = claims(R"({"sub":"a","exp":1900000000,"nbf":9999999999,"aud":["x"]})");
    EXPECT_TRUE(unknown) << "other claims are not looked at";
    // A null leaves the role empty and is not a type error, unlike an exp given as text.
    auto nullRole = claims(R"({"sub":"a","role":null,"exp":1900000000})");
    ASSERT_TRUE(nullRole);
    EXPECT_EQ(nullRole->Role, "");
}
