// The service's JSON kit over Boost.JSON: an encoder that writes the same bytes as the Go
// services it talks to, and the reading rules every JSON reader follows (members matched
// exactly, else without regard to case; unknown members ignored; a wrong type is an error).
// Pure functions, safe from any thread; none of them throws.
#pragma once

#include <concepts>
#include <expected>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>

#include "core/error.h"
#include "core/io.h"
#include "core/result.h"

namespace vq::helpers {

// ---- Encoding ----------------------------------------------------------------------------

enum class KeyOrder {
    Sorted,    // object members by name, bytewise (how Go writes a map)
    AsStored,  // object members as they were inserted (how Go writes a record's fields)
};

// The value as JSON: compact when indent <= 0, else one member or element per line, indented
// by `indent` spaces per level, no prefix and no final newline. Inside strings "<", ">", "&",
// U+2028 and U+2029 are written as \u escapes, control characters as \n, \t, ... or \u00XX,
// and every byte that is not valid UTF-8 as \ufffd. Numbers: integers in decimal, floats in
// their shortest exact form (exponent only below 1e-6 or from 1e21 on). NaN and infinities
// fail with "json: unsupported value: NaN" ("+Inf", "-Inf").
//
// The API's JSON responder is this encoder with indent 4; it lives with the HTTP response
// writer. On an encoding error it reports the error, logs "error encoding response" with the
// field "error" and answers a plain 500 (a body of one newline, "X-Content-Type-Options:
// nosniff"); a failed write is logged as "error writing response".
core::Result<std::string> Encode(const boost::json::value& v, int indent,
                                 KeyOrder order = KeyOrder::Sorted);

// A text as a JSON string literal, escaped as above (quotes included).
void AppendString(std::string& out, std::string_view s);

// Bytes the way they appear in JSON: standard base64 (RFC 4648 alphabet, "=" padding).
std::string Base64Std(std::string_view bytes);

// ---- Reading -----------------------------------------------------------------------------

// Parses one JSON text (nothing but white space may follow it). Strings holding bytes that
// are not valid UTF-8 get U+FFFD in their place. Errors: "unexpected end of JSON input" for
// empty or cut-off input, "invalid JSON: number out of range" for a number beyond a double,
// otherwise "invalid JSON at offset N: <reason>".
core::Result<boost::json::value> ParseJson(std::string_view text);

// How ParseJsonWith reads a text.
struct JsonReadOptions {
    size_t maxDepth = 10000;       // maps and lists inside each other
    bool allowInvalidUtf8 = true;  // otherwise such bytes are a syntax error
    // Floats are converted again, exactly, from their text: Boost.JSON's own reader (before
    // 1.83) may take the digits to a neighbour of the nearest double.
    bool exactFloats = false;
};

// Where and why a text did not parse: the reader's code and the offset it stopped at.
struct JsonSyntaxError {
    boost::system::error_code code;
    size_t offset = 0;
};

// Parses one JSON text (nothing but white space may follow it) as opts say, the values as the
// reader gives them (no U+FFFD replacement). The reader under ParseJson and every other one.
std::expected<boost::json::value, JsonSyntaxError> ParseJsonWith(std::string_view text, const JsonReadOptions& opts);

// Reads the first JSON value from a stream, as a decoder of a request body does: reading stops
// once that value is complete and whatever follows it is ignored (a body of two objects reads
// as its first). Fails with core::ErrEOF when the stream holds nothing but white space,
// core::ErrUnexpectedEOF when it ends inside the value, the stream's own error when a read
// fails, and otherwise as ParseJson does.
core::Result<boost::json::value> DecodeFirstValue(core::Reader& in);

// The object a record is read from. JSON null reads as an empty object (the record stays as
// it is); any other non-object fails with "json: cannot unmarshal <kind> into value of type
// <typeName>".
core::Result<const boost::json::object*> AsObject(const boost::json::value& v, std::string_view typeName);

// The member called `name`: an exact match first; otherwise one whose name differs only in
// ASCII case (the last such member when there are several); nullptr when there is none.
const boost::json::value* FindMember(const boost::json::object& obj, std::string_view name);

// The words a kind is named in.
enum class KindWords {
    Go,     // as Go's errors name it: "string", "number", "bool", "array", "object", "null"
    Prose,  // as messages to a person do: "a text", "a number", "a boolean", "a list", "a map", "null"
};

// The JSON kind of v, in the words asked for.
std::string_view KindName(const boost::json::value& v, KindWords words = KindWords::Go);

// Reads one value into a field. JSON null leaves the field as it is (an optional becomes
// empty, a list empty). A value of another kind fails with
// "json: cannot unmarshal <kind> into field <field> of type <type>"; an integer field refuses
// fractions, exponents and numbers out of its range ("... number 1.5 into field ...").
core::Status ReadValue(const boost::json::value& v, std::string_view field, std::string& out);
core::Status ReadValue(const boost::json::value& v, std::string_view field, bool& out);
core::Status ReadValue(const boost::json::value& v, std::string_view field, double& out);
core::Status ReadValue(const boost::json::value& v, std::string_view field, boost::json::value& out);

namespace detail {
core::Status readSigned(const boost::json::value& v, std::string_view field, int64_t lo, int64_t hi,
                        std::string_view typeName, int64_t& out);
core::Status readUnsigned(const boost::json::value& v, std::string_view field, uint64_t hi,
                          std::string_view typeName, uint64_t& out);
core::Error typeError(const boost::json::value& v, std::string_view field, std::string_view typeName);

template <typename T>
constexpr std::string_view intTypeName() {
    constexpr bool s = std::is_signed_v<T>;
    switch (sizeof(T)) {
        case 1: return s ? "int8" : "uint8";
        case 2: return s ? "int16" : "uint16";
        case 4: return s ? "int32" : "uint32";
        default: return s ? "int64" : "uint64";
    }
}
}  // namespace detail

template <std::integral T>
    requires(!std::same_as<T, bool>)
core::Status ReadValue(const boost::json::value& v, std::string_view field, T& out);
template <typename T>
core::Status ReadValue(const boost::json::value& v, std::string_view field, std::optional<T>& out);
template <typename T>
core::Status ReadValue(const boost::json::value& v, std::string_view field, std::vector<T>& out);

template <std::integral T>
    requires(!std::same_as<T, bool>)
core::Status ReadValue(const boost::json::value& v, std::string_view field, T& out) {
    if (v.is_null()) return core::Ok();
    if constexpr (std::is_signed_v<T>) {
        int64_t x = 0;
        VQ_TRY(detail::readSigned(v, field, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                  detail::intTypeName<T>(), x));
        out = static_cast<T>(x);
    } else {
        uint64_t x = 0;
        VQ_TRY(detail::readUnsigned(v, field, std::numeric_limits<T>::max(), detail::intTypeName<T>(), x));
        out = static_cast<T>(x);
    }
    return core::Ok();
}

template <typename T>
core::Status ReadValue(const boost::json::value& v, std::string_view field, std::optional<T>& out) {
    if (v.is_null()) {
        out.reset();
        return core::Ok();
    }
    T item{};
    if (out) item = *out;
    VQ_TRY(ReadValue(v, field, item));
    out = std::move(item);
    return core::Ok();
}

// Lists: the field is emptied and refilled; a record type T reads through its own
// ReadValue(const boost::json::value&, std::string_view, T&), found by argument lookup.
template <typename T>
core::Status ReadValue(const boost::json::value& v, std::string_view field, std::vector<T>& out) {
    if (v.is_null()) {
        out.clear();
        return core::Ok();
    }
    if (!v.is_array()) return core::Fail(detail::typeError(v, field, "array"));
    out.clear();
    out.reserve(v.get_array().size());
    for (const auto& e : v.get_array()) {
        T item{};
        VQ_TRY(ReadValue(e, field, item));
        out.push_back(std::move(item));
    }
    return core::Ok();
}

// One member of a record: a missing member leaves the field as it is.
template <typename T>
core::Status ReadMember(const boost::json::object& obj, std::string_view name, T& out) {
    const boost::json::value* v = FindMember(obj, name);
    if (!v) return core::Ok();
    return ReadValue(*v, name, out);
}

// Parses one JSON text and reads it into `out` through the ReadValue for T (a record's own one
// is found by argument lookup). Members missing from the text leave their fields as they are.
template <typename T>
core::Status Unmarshal(std::string_view text, T& out) {
    auto v = VQ_TRY(ParseJson(text));
    return ReadValue(v, "", out);
}

}  // namespace vq::helpers
