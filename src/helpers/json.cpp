/*
 * Turns Boost.JSON values into text and text or streams into values, then hands single values to
 * typed fields. Encode walks a value recursively through Encoder into one string, with
 * AppendString escaping strings and member names. Reading goes through ParseJsonWith, with
 * valueHandler building the tree, or through DecodeFirstValue, which feeds a stream chunk by
 * chunk; ParseJson and DecodeFirstValue pass the result to sanitized before a caller sees it. The
 * record readers then look members up with FindMember and convert them with ReadValue, whose
 * errors share typeError and numberError.
 */
#include "helpers/json.h"

#include "core/utf8.h"
#include "helpers/strings.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/stream_parser.hpp>
#include <fmt/format.h>

namespace vq::helpers {

namespace json = boost::json;

namespace {

// Go's strconv.FormatFloat(f, 'f' or 'e', -1, 64) as encoding/json chooses and trims it.
std::string formatFloat(double f) {
    // 64 bytes are ample, so the result of to_chars needs no check: the fixed form is only used
    // below 1e21, at most 21 digits and a sign, and a small value adds just a few leading zeros to
    // its 17 digits.
    char buf[64];
    double a = std::fabs(f);
    // Zero is excluded by hand because it would otherwise count as below 1e-6. The bounds are
    // uneven: 1e-6 itself is written 0.000001, while 1e21 is already written 1e+21.
    bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
    auto r = std::to_chars(buf, buf + sizeof buf, f, exp ? std::chars_format::scientific : std::chars_format::fixed);
    std::string s(buf, r.ptr);
    if (exp) {
        size_t n = s.size();
        // to_chars pads the exponent to two digits, Go does not: 1e-07 becomes 1e-7, while 1e-10
        // has no zero to drop. Positive exponents start at 21 here and so are never padded.
        if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    }
    return s;
}

// Appends to `out` as it descends, so after an error `out` holds a cut-off text; Encode returns
// the error and drops it.
class Encoder {
public:
    // A negative indent becomes 0, so newline can cast it to size_t and every test of indent_
    // simply means "not compact".
    Encoder(int indent, KeyOrder order) : indent_(indent > 0 ? indent : 0), order_(order) {}

    // An empty optional means success. `depth` counts the containers already open around v; each
    // nested element or member is written by a recursive call with depth + 1, and the first error
    // unwinds through all levels. There is no depth limit here.
    std::optional<core::Error> write(const json::value& v, int depth) {
        switch (v.kind()) {
            case json::kind::null: out += "null"; return {};
            case json::kind::bool_: out += v.get_bool() ? "true" : "false"; return {};
            case json::kind::int64: out += std::to_string(v.get_int64()); return {};
            case json::kind::uint64: out += std::to_string(v.get_uint64()); return {};
            case json::kind::double_: {
                double d = v.get_double();
                if (std::isnan(d)) return core::Error::New("json: unsupported value: NaN");
                if (std::isinf(d)) return core::Error::New(d > 0 ? "json: unsupported value: +Inf"
                                                                 : "json: unsupported value: -Inf");
                out += formatFloat(d);
                return {};
            }
            case json::kind::string: AppendString(out, v.get_string()); return {};
            case json::kind::array: {
                const auto& a = v.get_array();
                // Without this case an indented empty list would be split over two lines by the
                // closing newline call.
                if (a.empty()) {
                    out += "[]";
                    return {};
                }
                out += '[';
                for (size_t i = 0; i < a.size(); ++i) {
                    if (i) out += ',';
                    // Elements sit one level deeper than the closing bracket: [1,2] with indent 2
                    // at depth 0 puts two spaces before 1 and before 2, and none before the
                    // bracket.
                    newline(depth + 1);
                    if (auto e = write(a[i], depth + 1)) return e;
                }
                newline(depth);
                out += ']';
                return {};
            }
            case json::kind::object: {
                const auto& o = v.get_object();
                if (o.empty()) {
                    out += "{}";
                    return {};
                }
                // Sorting pointers leaves the const object in its stored order and copies no
                // member; they stay good because nothing changes the object during the loop.
                std::vector<const json::key_value_pair*> members;
                members.reserve(o.size());
                for (const auto& kv : o) members.push_back(&kv);
                if (order_ == KeyOrder::Sorted)
                    std::stable_sort(members.begin(), members.end(),
                                     [](auto* a, auto* b) { return a->key() < b->key(); });
                out += '{';
                for (size_t i = 0; i < members.size(); ++i) {
                    if (i) out += ',';
                    newline(depth + 1);
                    AppendString(out, members[i]->key());
                    out += indent_ ? ": " : ":";
                    if (auto e = write(members[i]->value(), depth + 1)) return e;
                }
                newline(depth);
                out += '}';
                return {};
            }
        }
        return {};
    }

    std::string out;

private:
    void newline(int depth) {
        if (!indent_) return;
        out += '\n';
        out.append(static_cast<size_t>(indent_) * static_cast<size_t>(depth), ' ');
    }
    int indent_;
    KeyOrder order_;
};

// Strings and member names as Go's decoder leaves them: bad UTF-8 becomes U+FFFD. Numbers
// beyond the range of a double (1e400) come out of the parser as infinities; they are noted
// so that the text is refused, as Go refuses to read them.
void sanitize(json::value& v, bool& outOfRange) {
    // The flag is only ever raised, never cleared, so one bad number anywhere in the tree is
    // enough, and the walk still goes on to repair the strings after it.
    switch (v.kind()) {
        case json::kind::double_:
            if (!std::isfinite(v.get_double())) outOfRange = true;
            return;
        case json::kind::string:
            // A valid string is left in place; only a broken one is replaced by a new string.
            if (!core::IsValidUtf8(v.get_string())) v = json::string(core::ToValidUtf8(v.get_string()));
            return;
        case json::kind::array:
            for (auto& e : v.get_array()) sanitize(e, outOfRange);
            return;
        case json::kind::object: {
            auto& o = v.get_object();
            bool badKey = false;
            for (auto& kv : o) {
                // Values are repaired here, before a bad name causes them to be moved into the
                // rebuilt object below.
                sanitize(kv.value(), outOfRange);
                if (!core::IsValidUtf8(kv.key())) badKey = true;
            }
            // A name cannot be changed inside a json::object, so the whole object is built again,
            // in the same order, when at least one name is broken.
            if (badKey) {
                json::object fixed;
                fixed.reserve(o.size());
                // Names that become equal through the replacement fall together: the bytes FF and
                // FE as two names both become U+FFFD, and the member keeps the first one's place
                // and the last one's value.
                for (auto& kv : o) fixed[core::ToValidUtf8(kv.key())] = std::move(kv.value());
                v = std::move(fixed);
            }
            return;
        }
        default: return;
    }
}

// A parsed value as the readers take it, or the refusal of a number out of range.
core::Result<json::value> sanitized(json::value v) {
    bool outOfRange = false;
    sanitize(v, outOfRange);
    if (outOfRange) return core::Fail("invalid JSON: number out of range");
    return v;
}

// v must hold a number, as get_double is the last resort. Both infinities are given as NaN too.
std::string numberText(const json::value& v) {
    if (v.is_int64()) return std::to_string(v.get_int64());
    if (v.is_uint64()) return std::to_string(v.get_uint64());
    double d = v.get_double();
    if (!std::isfinite(d)) return "NaN";
    return formatFloat(d);
}

// For numbers of the right kind but the wrong range or form, so the message shows the number
// itself: 300 read into an int8 field n gives "json: cannot unmarshal number 300 into field n of
// type int8".
core::Error numberError(const json::value& v, std::string_view field, std::string_view typeName) {
    return core::Error::New(fmt::format("json: cannot unmarshal number {} into field {} of type {}", numberText(v),
                                        field, typeName));
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    out += '"';
    // `start` is the first byte not yet copied. Bytes that need no escape are only stepped over,
    // and flush copies the whole run at once: for a<b it copies "a" before the escape, and "b"
    // goes out with the final flush.
    size_t start = 0;
    auto flush = [&](size_t i) {
        if (i > start) out.append(s.substr(start, i - start));
    };
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            // DEL (0x7F) passes as it is; only bytes below 0x20 and the five listed characters are
            // escaped.
            bool safe = c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
            if (safe) {
                ++i;
                continue;
            }
            flush(i);
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
            }
            start = ++i;
            continue;
        }
        uint32_t rune = 0;
        size_t n = core::DecodeRune(s, i, rune);
        // A length of 0 marks bytes that do not decode. Only one byte is skipped, so decoding
        // resumes at the very next one and each bad byte gets an escape of its own.
        if (!n) {
            flush(i);
            out += "\\ufffd";
            start = ++i;
            continue;
        }
        // Line and paragraph separators end a line in JavaScript source.
        if (rune == 0x2028 || rune == 0x2029) {
            // The run before the separator must go out first; `start` then moves past its n bytes
            // so that they are not copied raw as well.
            flush(i);
            out += rune == 0x2028 ? "\\u2028" : "\\u2029";
            start = i + n;
        }
        i += n;
    }
    flush(s.size());
    out += '"';
}

std::string Base64Std(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds up to whole groups of four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // The step through unsigned char keeps bytes from 0x80 up from being sign-extended, which
    // would set bits belonging to their neighbours.
    auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes make 24 bits, read out as four groups of six: "Man" is 0x4D616E, giving 19,
        // 22, 5 and 46, thus "TWFu".
        uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    // One or two bytes are left over; the missing ones count as zero bits and "=" fills the group:
    // "M" gives "TQ==", "Ma" gives "TWE=".
    if (size_t rest = bytes.size() - i) {
        uint32_t n = at(i) << 16;
        if (rest == 2) n |= at(i + 1) << 8;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

core::Result<std::string> Encode(const json::value& v, int indent, KeyOrder order) {
    try {
        Encoder enc(indent, order);
        if (auto e = enc.write(v, 0)) return core::Fail(*e);
        // `out` is a member, not a local variable, so without std::move the whole text would be
        // copied into the result.
        return std::move(enc.out);
    } catch (const std::exception& e) {
        return core::Fail(fmt::format("json: encoding failed: {}", e.what()));
    } catch (...) {
        return core::Fail("json: encoding failed");
    }
}

namespace {

// The reader's handler: Boost.JSON's value stack, with floats converted again from their text
// when asked.
struct valueHandler {
    using error_code = boost::system::error_code;
    // basic_parser requires these four limits of its handler and stops with an error when a text
    // exceeds one.
    static constexpr size_t max_object_size = json::object::max_size();
    static constexpr size_t max_array_size = json::array::max_size();
    static constexpr size_t max_key_size = json::string::max_size();
    static constexpr size_t max_string_size = json::string::max_size();

    // Finished values wait here until their container closes: on_array_end(n) folds the last n
    // values into one array, on_object_end(n) the last n name and value pairs into one object.
    // Every callback returns true, since false would stop the parser.
    json::value_stack st;
    bool exactFloats = false;
    std::string number;  // the parts of a number that the input split

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_object_begin(error_code&) { return true; }
    bool on_object_end(size_t n, error_code&) { return st.push_object(n), true; }
    bool on_array_begin(error_code&) { return true; }
    bool on_array_end(size_t n, error_code&) { return st.push_array(n), true; }
    // Pieces of a name or string are gathered on the stack until on_key or on_string brings the
    // last piece and closes it.
    bool on_key_part(json::string_view s, size_t, error_code&) { return st.push_chars(s), true; }
    bool on_key(json::string_view s, size_t, error_code&) { return st.push_key(s), true; }
    bool on_string_part(json::string_view s, size_t, error_code&) { return st.push_chars(s), true; }
    bool on_string(json::string_view s, size_t, error_code&) { return st.push_string(s), true; }
    bool on_number_part(json::string_view s, error_code&) {
        if (exactFloats) number.append(s.data(), s.size());
        return true;
    }
    bool on_int64(int64_t i, json::string_view, error_code&) {
        // The parser's integer is already exact, so the gathered parts are dropped; left in place,
        // they would be put in front of the next float's digits.
        number.clear();
        return st.push_int64(i), true;
    }
    bool on_uint64(uint64_t u, json::string_view, error_code&) {
        number.clear();
        return st.push_uint64(u), true;
    }
    bool on_double(double d, json::string_view s, error_code&) {
        if (exactFloats) {
            number.append(s.data(), s.size());
            double exact = 0;
            // The converted value counts only when the entire text was consumed without error. For
            // 1e400 from_chars reports out of range and `exact` stays 0, so the infinity in d is
            // kept.
            auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), exact);
            // Out of range, the parser's own value (an infinity or zero) stands.
            if (ec == std::errc() && p == number.data() + number.size()) d = exact;
            number.clear();
        }
        return st.push_double(d), true;
    }
    bool on_bool(bool b, error_code&) { return st.push_bool(b), true; }
    bool on_null(error_code&) { return st.push_null(), true; }
    bool on_comment_part(json::string_view, error_code&) { return true; }
    bool on_comment(json::string_view, error_code&) { return true; }
};

}  // namespace

std::expected<json::value, JsonSyntaxError> ParseJsonWith(std::string_view text, const JsonReadOptions& opts) {
    json::parse_options po;
    po.max_depth = opts.maxDepth;
    po.allow_invalid_utf8 = opts.allowInvalidUtf8;
    json::basic_parser<valueHandler> p(po);
    p.handler().exactFloats = opts.exactFloats;
    // value_stack has to be reset before the first value of a document is pushed.
    p.handler().st.reset();
    boost::system::error_code ec;
    // The `false` says that no more input follows, so a cut-off text ends in
    // json::error::incomplete instead of a parser waiting for the rest.
    size_t used = p.write_some(false, text.data(), text.size(), ec);
    // write_some stops after one value and the white space behind it without calling the remainder
    // an error. For "{} x" it uses 3 bytes of 4, so the leftover is reported as extra_data at
    // offset 3.
    if (!ec && used < text.size()) ec = json::error::extra_data;
    if (ec) return std::unexpected(JsonSyntaxError{ec, used});
    return p.handler().st.release();
}

core::Result<json::value> ParseJson(std::string_view text) {
    try {
        auto v = ParseJsonWith(text, JsonReadOptions{});
        // Tested ahead of the general case because input that ends too early has a message of its
        // own, without an offset.
        if (!v && v.error().code == json::error::incomplete) return core::Fail("unexpected end of JSON input");
        if (!v) return core::Fail(fmt::format("invalid JSON at offset {}: {}", v.error().offset, v.error().code.message()));
        return sanitized(std::move(*v));
    } catch (const std::exception& e) {
        return core::Fail(fmt::format("invalid JSON: {}", e.what()));
    }
}

core::Result<json::value> DecodeFirstValue(core::Reader& in) {
    try {
        json::parse_options opts;
        // The same depth and UTF-8 settings as the defaults of JsonReadOptions, so a streamed
        // value is accepted under the same limits as a text given to ParseJson.
        opts.allow_invalid_utf8 = true;
        opts.max_depth = 10000;
        json::stream_parser p(json::storage_ptr(), opts);
        boost::system::error_code ec;
        // Reads take up to 4096 bytes, so bytes behind the value that arrived in the same chunk
        // are gone from the stream when this returns.
        char buf[4096];
        size_t offset = 0;
        bool started = false;  // a byte other than white space has been seen
        while (!p.done()) {
            auto got = in.Read(buf, sizeof buf);
            if (!got) {
                if (!got.error().Is(core::ErrEOF)) return core::Fail(got.error());
                // Nothing but white space came before the end: the caller gets ErrEOF and can tell
                // an empty body from a cut-off one.
                if (!started) return core::Fail(core::ErrEOF);
                // A number at the very end is complete only now.
                p.finish(ec);
                if (ec) return core::Fail(core::ErrUnexpectedEOF);
                break;
            }
            std::string_view chunk(buf, *got);
            if (!started) started = chunk.find_first_not_of(" \t\r\n") != std::string_view::npos;
            // write_some, unlike write, does not treat bytes after the complete value as an error,
            // which is what lets a second object be ignored.
            size_t used = p.write_some(chunk.data(), chunk.size(), ec);
            // `offset` sums the chunks before this one, so the position counts from the start of
            // the stream: 10 bytes into the second chunk after a full first one is 4106.
            if (ec) return core::Fail(fmt::format("invalid JSON at offset {}: {}", offset + used, ec.message()));
            offset += used;
        }
        return sanitized(p.release());
    } catch (const std::exception& e) {
        return core::Fail(fmt::format("invalid JSON: {}", e.what()));
    }
}

std::string_view KindName(const json::value& v, KindWords words) {
    struct Names {
        std::string_view go, prose;
    };
    auto named = [&](Names n) { return words == KindWords::Go ? n.go : n.prose; };
    switch (v.kind()) {
        case json::kind::null: return named({"null", "null"});
        case json::kind::bool_: return named({"bool", "a boolean"});
        // The three number kinds share one name, so a message does not depend on how the parser
        // stored the number.
        case json::kind::int64:
        case json::kind::uint64:
        case json::kind::double_: return named({"number", "a number"});
        case json::kind::string: return named({"string", "a text"});
        case json::kind::array: return named({"array", "a list"});
        case json::kind::object: return named({"object", "a map"});
    }
    return named({"value", "a value"});
}

// The pointer leads into v, which must outlive its use, or for null to one constant empty object
// that lives as long as the process.
core::Result<const json::object*> AsObject(const json::value& v, std::string_view typeName) {
    static const json::object empty;
    if (v.is_object()) return &v.get_object();
    if (v.is_null()) return &empty;
    return core::Fail(fmt::format("json: cannot unmarshal {} into value of type {}", KindName(v), typeName));
}

const json::value* FindMember(const json::object& obj, std::string_view name) {
    if (auto it = obj.find(name); it != obj.end()) return &it->value();
    // The scan does not stop at the first match, so the last one wins: looking for "id" in
    // {"ID":1,"Id":2} gives 2. The pointer leads into obj and is good only while obj stays
    // unchanged.
    const json::value* found = nullptr;
    for (const auto& kv : obj)
        if (EqualFold(kv.key(), name)) found = &kv.value();
    return found;
}

namespace detail {

core::Error typeError(const json::value& v, std::string_view field, std::string_view typeName) {
    return core::Error::New(
        fmt::format("json: cannot unmarshal {} into field {} of type {}", KindName(v), field, typeName));
}

// `lo` and `hi` are the limits of the caller's narrower type, which makes its later cast lossless.
// `out` is written only on success.
core::Status readSigned(const json::value& v, std::string_view field, int64_t lo, int64_t hi,
                        std::string_view typeName, int64_t& out) {
    if (v.is_int64()) {
        int64_t x = v.get_int64();
        if (x < lo || x > hi) return core::Fail(numberError(v, field, typeName));
        out = x;
        return core::Ok();
    }
    // The parser uses uint64 only for numbers above the int64 maximum, which fit no signed field.
    // Doubles are refused even when whole: 1.0 and 1e3 both fail.
    if (v.is_uint64() || v.is_double()) return core::Fail(numberError(v, field, typeName));
    return core::Fail(typeError(v, field, typeName));
}

core::Status readUnsigned(const json::value& v, std::string_view field, uint64_t hi, std::string_view typeName,
                          uint64_t& out) {
    // The sign is tested before the cast: -1 would turn into 18446744073709551615 and pass as a
    // uint64. A number up to the int64 maximum arrives as int64, a larger one as uint64, hence the
    // two branches.
    if (v.is_int64() && v.get_int64() >= 0 && static_cast<uint64_t>(v.get_int64()) <= hi) {
        out = static_cast<uint64_t>(v.get_int64());
        return core::Ok();
    }
    if (v.is_uint64() && v.get_uint64() <= hi) {
        out = v.get_uint64();
        return core::Ok();
    }
    // What is left among numbers is negative, above `hi` or a double, and the message names the
    // number; any other kind is named by its kind alone.
    if (v.is_number()) return core::Fail(numberError(v, field, typeName));
    return core::Fail(typeError(v, field, typeName));
}

}  // namespace detail

core::Status ReadValue(const json::value& v, std::string_view field, std::string& out) {
    if (v.is_null()) return core::Ok();
    if (!v.is_string()) return core::Fail(detail::typeError(v, field, "string"));
    out.assign(v.get_string().data(), v.get_string().size());
    return core::Ok();
}

core::Status ReadValue(const json::value& v, std::string_view field, bool& out) {
    if (v.is_null()) return core::Ok();
    if (!v.is_bool()) return core::Fail(detail::typeError(v, field, "bool"));
    out = v.get_bool();
    return core::Ok();
}

core::Status ReadValue(const json::value& v, std::string_view field, double& out) {
    if (v.is_null()) return core::Ok();
    if (!v.is_number()) return core::Fail(detail::typeError(v, field, "float64"));
    // Integers are accepted too and rounded to the nearest double above 2^53: 9007199254740993
    // reads as 9007199254740992.
    out = v.to_number<double>();
    return core::Ok();
}

// Takes any kind and cannot refuse one. Unlike the other overloads here, null is stored and
// replaces what the field held.
core::Status ReadValue(const json::value& v, std::string_view, json::value& out) {
    out = v;
    return core::Ok();
}

}  // namespace vq::helpers
