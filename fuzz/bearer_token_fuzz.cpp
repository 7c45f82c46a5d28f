// libFuzzer target for bearer tokens: auth::ValidateBearer and the identification step that
// uses it. The first input byte picks the mode:
//  - raw: the rest is an "Authorization" value as it comes (optionally behind "Bearer ");
//  - built: the rest describes a token that the target writes and signs itself: header and
//    claims JSON member by member (names in any case, values of every JSON kind, times around
//    now), the key it is signed with, padding, white space, a changed signature, a cut segment;
//  - signed JSON: the rest is split into a header and a claims JSON text, signed with the secret.
// Besides crashes and sanitizer reports it checks what must hold for any input:
//  - every refusal is one of the fixed errors, with the documented text;
//  - nothing is accepted whose signature, decoded by a strict decoder written here, is not the
//    HMAC-SHA-256 of its first two segments under the secret, or whose "alg" is not "HS256";
//  - a built token is accepted exactly when the checks, in their documented order, pass for
//    what the target put in it, and the claims then are the ones it wrote;
//  - the identification step gives the identity its claims name ("root" for the role "admin",
//    a refusal for the subject "root" without it), refuses with the validation's cause
//    otherwise, never keeps identity headers a client sent, and the account guards agree;
//  - with bearer tokens off, no token identifies anybody.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiserver/chain.h"
#include "apiserver/conns.h"
#include "apiserver/steps.h"
#include "auth/jwt.h"
#include "core/gofmt.h"
#include "helpers/json.h"
#include "input_http.h"
#include "users/provider.h"

namespace api = vq::apiserver;
namespace auth = vq::auth;
using fuzzin::fail;

namespace {

const std::string kSecret = "0123456789abcdef0123456789abcdef-fuzz-secret";
// "Now" for the validations whose outcome is predicted: the process's start, so that the built
// tokens' times (now plus a fixed offset) give the same outcome whenever an input is replayed,
// and the identification step, which reads the clock itself, sees mostly the same.
const int64_t kNow = static_cast<int64_t>(std::time(nullptr));

// No unix peer is ever registered here, so every caller without a token is refused.
class noPeers : public vq::users::UserProvider {
public:
    vq::core::Result<std::string> LookupUser(const vq::users::UnixConn*) const override {
        return vq::core::Fail(vq::users::ErrWrongConnectionType);
    }
};

// ---- A strict unpadded URL-safe base64 decoder, written apart from the service's ----------
std::optional<std::string> decode64(std::string_view s) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '-') return 62;
        if (c == '_') return 63;
        return -1;
    };
    if (s.size() % 4 == 1) return std::nullopt;
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (char c : s) {
        int v = val(c);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    // The bits left over must be zero, so that every byte string has one text.
    if (bits && (acc & ((1u << bits) - 1))) return std::nullopt;
    return out;
}

std::vector<std::string_view> splitDots(std::string_view s) {
    std::vector<std::string_view> out;
    size_t at = 0;
    for (;;) {
        size_t dot = s.find('.', at);
        if (dot == std::string_view::npos) {
            out.push_back(s.substr(at));
            return out;
        }
        out.push_back(s.substr(at, dot - at));
        at = dot + 1;
    }
}

std::string_view trimAsciiSpace(std::string_view s) {
    constexpr std::string_view ws = " \t\n\v\f\r";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// ---- Outcomes -----------------------------------------------------------------------------
enum class Outcome { Ok, NoPrefix, Malformed, Unsupported, BadSignature, InvalidClaims, Expired };

const char* name(Outcome o) {
    switch (o) {
        case Outcome::Ok: return "accepted";
        case Outcome::NoPrefix: return "no prefix";
        case Outcome::Malformed: return "malformed";
        case Outcome::Unsupported: return "unsupported algorithm";
        case Outcome::BadSignature: return "bad signature";
        case Outcome::InvalidClaims: return "invalid claims";
        case Outcome::Expired: return "expired";
    }
    return "?";
}

const vq::core::Error& fixedOf(Outcome o) {
    switch (o) {
        case Outcome::NoPrefix: return auth::ErrJWTNoBearerPrefix;
        case Outcome::Malformed: return auth::ErrJWTMalformed;
        case Outcome::Unsupported: return auth::ErrJWTUnsupportedAlgorithm;
        case Outcome::BadSignature: return auth::ErrJWTBadSignature;
        case Outcome::InvalidClaims: return auth::ErrJWTInvalidClaims;
        default: return auth::ErrJWTExpired;
    }
}

Outcome outcomeOf(const vq::core::Result<auth::Claims>& r) {
    if (r) return Outcome::Ok;
    const auto& e = r.error();
    const std::string msg = e.Message();
    // Each fixed value, with its text, and a detail only where one is documented.
    auto is = [&](const vq::core::Error& fixed, bool detail) {
        if (!vq::core::Is(e, fixed)) return false;
        if (detail ? msg.rfind(fixed.Message() + ": ", 0) != 0 : msg != fixed.Message())
            fail("error text of " + fixed.Message() + ": " + msg);
        return true;
    };
    if (is(auth::ErrJWTNoBearerPrefix, false)) return Outcome::NoPrefix;
    if (is(auth::ErrJWTMalformed, true)) return Outcome::Malformed;
    if (is(auth::ErrJWTUnsupportedAlgorithm, true)) return Outcome::Unsupported;
    if (is(auth::ErrJWTBadSignature, false)) return Outcome::BadSignature;
    if (is(auth::ErrJWTInvalidClaims, true)) return Outcome::InvalidClaims;
    if (is(auth::ErrJWTExpired, false)) return Outcome::Expired;
    fail("refusal that is none of the fixed errors: " + msg);
}

// What must hold for anything that was accepted, whatever made it.
void checkAccepted(std::string_view value, const auth::Claims& c, int64_t now) {
    if (value.substr(0, 7) != "Bearer ") fail("accepted without the Bearer prefix");
    auto seg = splitDots(trimAsciiSpace(value.substr(7)));
    if (seg.size() != 3) fail("accepted without three segments");
    auto sig = decode64(seg[2]);
    std::string input = std::string(seg[0]) + "." + std::string(seg[1]);
    if (!sig || *sig != fuzzin::HmacSHA256(kSecret, input)) fail("accepted a token not signed with the secret");
    if (fuzzin::HmacSHA256(kSecret + "x", input) == *sig) fail("secret collision");
    auto header = decode64(seg[0]);
    if (!header) fail("accepted an undecodable header");
    auto hv = vq::helpers::ParseJson(*header);
    if (!hv) fail("accepted a header that is not JSON");
    const boost::json::object* ho = hv->if_object();
    const boost::json::value* alg = ho ? vq::helpers::FindMember(*ho, "alg") : nullptr;
    if (!alg || !alg->is_string() || alg->get_string() != "HS256") fail("accepted another algorithm than HS256");
    if (c.Sub.empty()) fail("accepted an empty subject");
    if (c.Exp == 0 || now >= c.Exp) fail("accepted an expired token");
    // The same token under another key is never good.
    if (auth::ValidateBearerAt(value, kSecret + "x", now)) fail("accepted under another key");
}

// ---- Built tokens -------------------------------------------------------------------------
// One JSON member as the target writes it, and what a reader of the right type gets from it.
struct Member {
    std::string name;
    std::string json;                 // the value's JSON text
    enum Kind { Str, Int, Null, Other } kind = Other;
    std::string str;                  // Str: the decoded text
    int64_t num = 0;                  // Int
};

void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// A JSON string of the given text (valid UTF-8), each character written plainly or escaped.
std::string jsonString(FuzzedDataProvider& in, const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
        for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        bool escape = cp < 0x20 || cp == '"' || cp == '\\' || (in.remaining_bytes() && in.ConsumeIntegral<uint8_t>() < 40);
        if (!escape) {
            out.append(text, i, len);
        } else if (cp == '"' || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else {
            auto u = [&](uint32_t x) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", x);
                out += buf;
            };
            if (cp >= 0x10000) {
                uint32_t v = cp - 0x10000;
                u(0xD800 + (v >> 10));
                u(0xDC00 + (v & 0x3FF));
            } else {
                u(cp);
            }
        }
        i += len;
    }
    return out + "\"";
}

// A short text of valid UTF-8: mostly from a list, else made of fuzzed characters.
std::string someText(FuzzedDataProvider& in) {
    static const char* kTexts[] = {"alice", "bob", "root", "admin", "user", "", "Admin", "ROOT", "al ice", "HS256"};
    uint8_t pick = in.ConsumeIntegral<uint8_t>();
    if (pick < 160) return kTexts[pick % std::size(kTexts)];
    static const uint32_t kWide[] = {0xE9, 0x2028, 0x1F600, 0x7F, 0x0, 0xFFFD};
    std::string out;
    size_t n = in.ConsumeIntegralInRange<size_t>(0, 12);
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = in.ConsumeIntegral<uint8_t>();
        if (b >= 0xF0) appendUtf8(out, kWide[b % std::size(kWide)]);
        else appendUtf8(out, 0x20 + (b % 0x5F));
    }
    return out;
}

Member someValue(FuzzedDataProvider& in, int64_t now) {
    Member m;
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
        case 0: case 1: case 2:
            m.kind = Member::Str;
            m.str = someText(in);
            m.json = jsonString(in, m.str);
            break;
        case 3: case 4: case 5: {
            static const int64_t kOffsets[] = {-1, 0, 1, 2, 3600, -3600, 86400 * 365};
            m.kind = Member::Int;
            uint8_t pick = in.ConsumeIntegral<uint8_t>();
            if (pick < 200) m.num = now + kOffsets[pick % std::size(kOffsets)];
            else if (pick < 230) m.num = 0;
            else m.num = in.ConsumeIntegral<int64_t>();
            m.json = std::to_string(m.num);
            break;
        }
        case 6:
            m.kind = Member::Null;
            m.json = "null";
            break;
        default: {
            static const char* kOthers[] = {"true", "false", "1.5", "1e9", "18446744073709551615", "[]", "{}",
                                            "[\"a\"]", "1.0", "-9223372036854775809"};
            m.json = kOthers[in.ConsumeIntegral<uint8_t>() % std::size(kOthers)];
            break;
        }
    }
    return m;
}

std::string spellName(FuzzedDataProvider& in, const char* const* spellings, size_t n) {
    return spellings[in.ConsumeIntegral<uint8_t>() % n];
}

// What a reader of a text or an integer field gets from the members: exact name first, else
// the last one whose name differs only in ASCII case; null and absence leave the zero value.
struct FieldRead {
    bool typeError = false;
    std::string str;
    int64_t num = 0;
};
bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}
FieldRead readField(const std::vector<Member>& members, std::string_view field, bool text) {
    const Member* found = nullptr;
    for (const auto& m : members)
        if (m.name == field) found = &m;
    if (!found)
        for (const auto& m : members)
            if (equalFold(m.name, field)) found = &m;
    FieldRead r;
    if (!found || found->kind == Member::Null) return r;
    if (text && found->kind == Member::Str) r.str = found->str;
    else if (!text && found->kind == Member::Int) r.num = found->num;
    else r.typeError = true;
    return r;
}

// An object of members whose names (exact spellings) are all different.
std::string writeObject(const std::vector<Member>& members) {
    std::string out = "{";
    for (size_t i = 0; i < members.size(); ++i) {
        if (i) out += ",";
        out += "\"" + members[i].name + "\":" + members[i].json;
    }
    return out + "}";
}

bool addMember(std::vector<Member>& members, Member m) {
    for (const auto& o : members)
        if (o.name == m.name) return false;
    members.push_back(std::move(m));
    return true;
}

struct Built {
    std::string value;             // the "Authorization" value
    Outcome expect = Outcome::Ok;  // at kNow
    auth::Claims claims;           // when accepted
};

Built buildToken(FuzzedDataProvider& in) {
    // Header members.
    static const char* kAlgNames[] = {"alg", "alg", "alg", "ALG", "Alg", "aLg"};
    static const char* kTypNames[] = {"typ", "TYP", "Typ"};
    static const char* kAlgs[] = {"HS256", "HS256", "HS256", "HS256", "hs256", "HS384", "none", "RS256", "", " HS256", "HS256 "};
    std::vector<Member> hm;
    int headerTop = in.ConsumeIntegralInRange<int>(0, 15);  // 0 null, 1 array, 2 string, else an object
    size_t nh = in.ConsumeIntegralInRange<size_t>(0, 3);
    for (size_t i = 0; i < nh; ++i) {
        Member m;
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
            case 0: case 1:
                m.name = spellName(in, kAlgNames, std::size(kAlgNames));
                if (in.ConsumeIntegral<uint8_t>() < 220) {
                    m.kind = Member::Str;
                    m.str = kAlgs[in.ConsumeIntegral<uint8_t>() % std::size(kAlgs)];
                    m.json = jsonString(in, m.str);
                } else {
                    std::string n = std::move(m.name);
                    m = someValue(in, kNow);
                    m.name = std::move(n);
                }
                break;
            case 2:
                m = someValue(in, kNow);
                m.name = spellName(in, kTypNames, std::size(kTypNames));
                break;
            default:
                m = someValue(in, kNow);
                m.name = in.ConsumeBool() ? "kid" : "cty";
                break;
        }
        addMember(hm, std::move(m));
    }
    std::string headerJson = headerTop == 0 ? "null" : headerTop == 1 ? "[]" : headerTop == 2 ? "\"HS256\"" : writeObject(hm);

    // Claims members.
    static const char* kClaimNames[] = {"sub", "role", "exp", "iat", "SUB", "Role", "EXP", "Iat", "sUb", "nbf", "aud"};
    std::vector<Member> cm;
    int claimsTop = in.ConsumeIntegralInRange<int>(0, 15);
    size_t nc = in.ConsumeIntegralInRange<size_t>(0, 7);
    for (size_t i = 0; i < nc; ++i) {
        Member m = someValue(in, kNow);
        m.name = spellName(in, kClaimNames, std::size(kClaimNames));
        addMember(cm, std::move(m));
    }
    std::string claimsJson = claimsTop == 0 ? "null" : claimsTop == 1 ? "[1]" : claimsTop == 2 ? "7" : writeObject(cm);

    // How the token is put together.
    std::string seg0 = fuzzin::Base64URL(headerJson), seg1 = fuzzin::Base64URL(claimsJson);
    uint8_t pad = in.ConsumeIntegral<uint8_t>();  // 1..3: "=" after that segment
    if (pad == 1) seg0 += "=";
    if (pad == 2) seg1 += "=";
    uint8_t keyPick = in.ConsumeIntegral<uint8_t>();
    std::string key = keyPick < 200 ? kSecret : keyPick < 220 ? kSecret.substr(0, 31) : keyPick < 240 ? kSecret + "x" : "";
    std::string seg2 = fuzzin::Base64URL(fuzzin::HmacSHA256(key, seg0 + "." + seg1));
    if (pad == 3) seg2 += "=";
    uint8_t change = in.ConsumeIntegral<uint8_t>();
    if (change >= 240 && !seg2.empty()) {
        static const char kLetters[] = "AQgw-_09aZ";
        seg2[change % seg2.size()] = kLetters[in.ConsumeIntegral<uint8_t>() % (sizeof kLetters - 1)];
    }
    std::string token = seg0 + "." + seg1 + "." + seg2;
    uint8_t cut = in.ConsumeIntegral<uint8_t>();
    if (cut == 255) token = seg0 + "." + seg1;
    if (cut == 254) token += ".x";
    static const char* kBlanks[] = {"", "", "", "", " ", "\t", "  ", " \r\n"};
    std::string lead = kBlanks[in.ConsumeIntegral<uint8_t>() % std::size(kBlanks)];
    std::string trail = kBlanks[in.ConsumeIntegral<uint8_t>() % std::size(kBlanks)];
    static const char* kSchemes[] = {"Bearer ", "Bearer ", "Bearer ", "Bearer ", "Bearer ", "Bearer ",
                                     "bearer ", "Bearer",  "Basic ",  "BEARER "};
    std::string scheme = kSchemes[in.ConsumeIntegral<uint8_t>() % std::size(kSchemes)];

    Built b;
    b.value = scheme + lead + token + trail;

    // The checks in their documented order.
    auto expect = [&]() -> Outcome {
        if (scheme != "Bearer ") {
            // "Bearer" followed by the blanks of lead is still the prefix when lead starts with one.
            if (!(scheme == "Bearer" && !lead.empty() && lead[0] == ' ')) return Outcome::NoPrefix;
        }
        auto seg = splitDots(token);
        if (seg.size() != 3) return Outcome::Malformed;
        if (pad == 1) return Outcome::Malformed;
        if (headerTop == 1 || headerTop == 2) return Outcome::Malformed;
        std::string alg;
        if (headerTop != 0) {
            auto a = readField(hm, "alg", true);
            auto t = readField(hm, "typ", true);
            if (a.typeError || t.typeError) return Outcome::Malformed;
            alg = a.str;
        }
        if (alg != "HS256") return Outcome::Unsupported;
        auto sig = decode64(seg[2]);
        if (!sig) return Outcome::Malformed;
        if (*sig != fuzzin::HmacSHA256(kSecret, std::string(seg[0]) + "." + std::string(seg[1])))
            return Outcome::BadSignature;
        if (pad == 2) return Outcome::Malformed;
        if (claimsTop == 1 || claimsTop == 2) return Outcome::Malformed;
        if (claimsTop != 0) {
            auto sub = readField(cm, "sub", true), role = readField(cm, "role", true);
            auto exp = readField(cm, "exp", false), iat = readField(cm, "iat", false);
            if (sub.typeError || role.typeError || exp.typeError || iat.typeError) return Outcome::Malformed;
            b.claims = auth::Claims{sub.str, role.str, exp.num, iat.num};
        }
        if (b.claims.Sub.empty()) return Outcome::InvalidClaims;
        if (b.claims.Exp == 0) return Outcome::InvalidClaims;
        if (kNow >= b.claims.Exp) return Outcome::Expired;
        return Outcome::Ok;
    };
    b.expect = expect();
    return b;
}

// ---- The identification step --------------------------------------------------------------
const api::Steps& stepsOn() {
    static const api::Steps s("filter-token", kSecret, std::make_shared<noPeers>(), "/nonexistent/quarantine.env",
                              std::make_shared<api::connRegistry>(), vq::core::SystemClock());
    return s;
}
const api::Steps& stepsOff() {
    static const api::Steps s("filter-token", "", std::make_shared<noPeers>(), "/nonexistent/quarantine.env",
                              std::make_shared<api::connRegistry>(), vq::core::SystemClock());
    return s;
}

void checkNoIdentity(const api::Request& r, const char* what) {
    if (r.header.Has(api::kUserUIDHeader) || r.header.Has(api::kRoleHeader) || r.header.Has(api::kAuthViaHeader))
        fail(std::string("identity headers left after ") + what);
}

void identify(const std::string& value, uint8_t forge, const std::string& account) {
    auto newCall = [&] {
        auto c = std::make_unique<fuzzin::Call>("GET", "/quarantine/api/v1/accounts/" + account + "/emails");
        c->r.header.Set("Authorization", value);
        // Identity headers that a client made up, in any case.
        if (forge & 1) c->r.header.Add("tq-defined-user-uid", "root");
        if (forge & 2) c->r.header.Add("TQ-Defined-Role", "admin");
        if (forge & 4) c->r.header.Add("Tq-Auth-Via", "jwt");
        if (forge & 8) c->r.header.Add("TQ-DEFINED-USER-UID", "alice");
        c->r.params.emplace_back("accountName", account);
        return c;
    };
    fuzzin::RecordingWriter w;

    // Bearer tokens off: nobody is identified without a unix peer.
    {
        auto c = newCall();
        auto res = stepsOff().propagateAccountName(w, c->r);
        if (res.status != 401 || !res.err || !vq::core::Is(*res.err, vq::users::ErrWrongConnectionType))
            fail("a bearer token identified a caller with bearer tokens off");
        checkNoIdentity(c->r, "a refusal with bearer tokens off");
    }

    auto c = newCall();
    int64_t before = static_cast<int64_t>(std::time(nullptr));
    auto want = auth::ValidateBearerAt(value, kSecret, before);
    auto res = stepsOn().propagateAccountName(w, c->r);
    int64_t after = static_cast<int64_t>(std::time(nullptr));
    // A token that expires while the step runs may go either way.
    if (static_cast<bool>(want) != static_cast<bool>(auth::ValidateBearerAt(value, kSecret, after))) return;

    if (value.rfind("Bearer ", 0) != 0) {
        if (res.status != 401 || !res.err || !vq::core::Is(*res.err, vq::users::ErrWrongConnectionType))
            fail("a value without the Bearer prefix was taken as a token");
        checkNoIdentity(c->r, "a refusal");
        return;
    }
    if (!want) {
        if (res.status != 401 || !res.err) fail("a refused token passed identification");
        if (!vq::core::Is(*res.err, api::ErrJWTAuthFailed) || !vq::core::Is(*res.err, fixedOf(outcomeOf(want))) ||
            res.err->Message() != "JWT auth failed: " + want.error().Message())
            fail("identification refused with another cause: " + res.err->Message());
        checkNoIdentity(c->r, "a refused token");
        return;
    }
    const auth::Claims& cl = *want;
    if (cl.Role != "admin" && cl.Sub == "root") {
        if (res.status != 401 || !res.err ||
            res.err->Message() != "JWT auth failed: non-admin JWT cannot impersonate \"root\"")
            fail("a non-admin token acted as root");
        checkNoIdentity(c->r, "an impersonation");
        return;
    }
    if (res.status != 200 || res.err) fail("a valid token was refused: " + (res.err ? res.err->Message() : ""));
    const std::string user = cl.Role == "admin" ? "root" : cl.Sub;
    if (c->r.header.Values(api::kUserUIDHeader) != std::vector<std::string>{user}) fail("identity is not the claims'");
    if (c->r.header.Values(api::kRoleHeader) != std::vector<std::string>{cl.Role}) fail("role is not the claim");
    if (c->r.header.Values(api::kAuthViaHeader) != std::vector<std::string>{"jwt"}) fail("auth-via is not jwt");

    bool root = user == "root";
    if ((stepsOn().isRoot(w, c->r).status == 200) != root) fail("isRoot disagrees with the identity");
    if ((stepsOn().isPermit(w, c->r).status == 200) != (root || user == account))
        fail("isPermit disagrees with the identity");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        fuzzin::QuietLogs();
        return true;
    }();
    (void)once;
    if (size == 0) return 0;
    FuzzedDataProvider in(data + 1, size - 1);
    const uint8_t forge = size > 1 ? data[size - 1] : 0;
    static const char* kAccounts[] = {"alice", "bob", "root"};
    std::string value;

    switch (data[0] % 3) {
        case 0: {
            value = in.ConsumeBool() ? "Bearer " : "";
            value += in.ConsumeRemainingBytesAsString();
            auto r = auth::ValidateBearerAt(value, kSecret, kNow);
            outcomeOf(r);
            if (r) checkAccepted(value, *r, kNow);
            break;
        }
        case 1: {
            Built b = buildToken(in);
            value = b.value;
            auto r = auth::ValidateBearerAt(value, kSecret, kNow);
            Outcome got = outcomeOf(r);
            if (got != b.expect)
                fail(std::string("built token: expected ") + name(b.expect) + ", got " + name(got) +
                     (r ? "" : " (" + r.error().Message() + ")"));
            if (r) {
                checkAccepted(value, *r, kNow);
                if (r->Sub != b.claims.Sub || r->Role != b.claims.Role || r->Exp != b.claims.Exp || r->Iat != b.claims.Iat)
                    fail("accepted claims are not the ones written");
                // Valid while now is before "exp", and expired from that second on.
                if (!auth::ValidateBearerAt(value, kSecret, r->Exp - 1)) fail("refused a second before exp");
                if (outcomeOf(auth::ValidateBearerAt(value, kSecret, r->Exp)) != Outcome::Expired)
                    fail("accepted at exp");
            }
            break;
        }
        default: {
            std::string both = in.ConsumeRemainingBytesAsString();
            size_t cut = both.find('\x01');
            std::string header = cut == std::string::npos ? R"({"alg":"HS256"})" : both.substr(0, cut);
            std::string claims = cut == std::string::npos ? both : both.substr(cut + 1);
            value = "Bearer " + fuzzin::SignedToken(kSecret, header, claims);
            auto r = auth::ValidateBearerAt(value, kSecret, kNow);
            outcomeOf(r);
            if (r) checkAccepted(value, *r, kNow);
            // A token signed with the secret never fails on its signature.
            if (outcomeOf(r) == Outcome::BadSignature) fail("bad signature on a token signed with the secret");
            break;
        }
    }
    identify(value, forge, kAccounts[(forge >> 4) % 3]);
    return 0;
}
