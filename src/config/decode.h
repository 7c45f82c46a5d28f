// Decoding the settings tree into the record, with loose conversions, and what the decoder
// knows about each key. Pure functions, safe from any thread.
//
// A key matches a field when the names are equal without regard to case; other keys are
// ignored, and a null value leaves the field at zero. Conversions by field type:
//   text      a text; a number as its decimal text
//   integer   an integer; a text of decimal digits (optional sign); a whole float; "" is 0
//   float     a number; a text that reads as a number; "" is 0
//   boolean   a boolean; the integers 0 and 1; the texts 1 t T TRUE true True and
//             0 f F FALSE false False; "" is false
//   duration  a whole number of nanoseconds; a duration text such as "10s" or "1h30m"; "0" is
//             zero; "" and a text of digits without a unit fail
//   list      a list of texts (numbers as decimal text); one text split at every "," without
//             trimming, "" giving the empty list
// Everything else fails. All failures are reported together, each naming its key; values of
// secret keys are never shown.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "config/config.h"
#include "core/result.h"

namespace vq::config {

core::Status Decode(const boost::json::value& tree, QuarantineConfig& out);

// What the key path (lower case) names: a field of one of the types above, a section, or
// nothing that the decoder reads.
enum class FieldType { None, Section, Text, Integer, Float, Boolean, Duration, List };
FieldType FieldTypeOf(const std::vector<std::string>& keyPath);
// The key path names a duration field, such as {"mta", "timeout"}.
bool IsDurationKey(const std::vector<std::string>& keyPath);
// When the key names a field that takes no value of v's kind (a boolean or a list for a text,
// a float for a boolean, a map for any field, a list item other than a text or a number), the
// decoder's complaint about it; otherwise nothing. A value of a kind that the field takes may
// still fail ("x" for an integer).
std::optional<std::string> KindNotTaken(const std::vector<std::string>& keyPath, const boost::json::value& v);
// A float as its shortest decimal text without exponent ("1.5", "100", "NaN", "+Inf").
std::string DecimalText(double v);

// server.rspamdtoken, brasknode.token and sentry.dsn: their values are never logged.
bool IsSecretKey(std::string_view dottedKey);

}  // namespace vq::config
